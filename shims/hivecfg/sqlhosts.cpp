// The server-connection table over the registry shim, and the owner-only
// credential store of per-host login names and passwords.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/hivecfg.h"
#include "ntshim/registry.h"

namespace reg = ntshim::reg;

struct hivecfg_key {
  reg::Key key;
};

namespace {

constexpr const char* kCompanyKey = "SOFTWARE\\Daltrix";
constexpr const char* kSqlHosts = "SQLHOSTS";

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A store that was never written is not made by reading it.
bool local_store_exists() {
  struct stat st;
  std::string dir = ntshim::root() + "/registry";
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HKLM of the source's machine.
reg::Error machine_root(const char* source, reg::Key& out) {
  std::string_view m = source ? source : "";
  if (m.empty()) {
    if (!local_store_exists()) return reg::kFileNotFound;
    out = reg::local_root(reg::Root::LocalMachine);
    return reg::kOk;
  }
  reg::Error e = reg::connect(m, reg::Root::LocalMachine, out);
  if (e == reg::kOk && out.machine().empty() && !local_store_exists()) return reg::kFileNotFound;
  return e;
}

reg::Error open_table(const char* source, reg::Key& table) {
  reg::Key root, company;
  if (reg::Error e = machine_root(source, root)) return e;
  if (reg::Error e = reg::open_key(root, kCompanyKey, reg::kRead, company)) return e;
  return reg::open_key(company, kSqlHosts, reg::kRead, table);
}

bool put(char* field, size_t width, const std::string& v) {
  if (v.size() >= width || v.find('\0') != std::string::npos) return false;
  std::memcpy(field, v.c_str(), v.size() + 1);
  return true;
}

// Reads the four values of one entry key; a missing value is empty.
struct Values {
  std::string host, service, nettype, options;
};
void read_values(const reg::Key& k, Values& v) {
  reg::get_string(k, "HOST", v.host);
  reg::get_string(k, "SERVICE", v.service);
  reg::get_string(k, "PROTOCOL", v.nettype);
  reg::get_string(k, "OPTIONS", v.options);
}

// Whether an options text holds the item g=<group> (case ignored). Items
// are cut as the runtime's parser cuts them: white space and ',' between
// items, '#' ends the text, parentheses keep their inside in the item.
bool names_group(std::string_view text, std::string_view group) {
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == ',' || text[i] == '\n' ||
                     text[i] == '\r'))
      ++i;
    if (i >= n || text[i] == '#') return false;
    size_t start = i;
    int depth = 0;
    while (i < n && text[i] != '#') {
      char c = text[i];
      if (depth == 0 && (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r')) break;
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
    std::string_view item = text.substr(start, i - start);
    if (item.size() > 2 && item[0] == 'g' && item[1] == '=' && iequal(item.substr(2), group))
      return true;
    if (i < n && text[i] == '#') return false;
  }
  return false;
}

// Walks the entries of the table in key order.
template <class F>
reg::Error for_each_entry(const reg::Key& table, F&& f) {
  std::string name;
  for (uint32_t i = 0;; ++i) {
    reg::Error e = reg::enum_key(table, i, name);
    if (e == reg::kNoMoreItems) return reg::kOk;
    if (e) return e;
    reg::Key k;
    if (reg::open_key(table, name, reg::kRead, k) != reg::kOk) continue;
    Values v;
    read_values(k, v);
    if (!f(name, v)) return reg::kOk;
  }
}

}  // namespace

extern "C" {

int32_t OpenSqlHosts(const char* source, DLTXHKEY* key) {
  if (!key) return reg::kInvalidParameter;
  *key = nullptr;
  reg::Key root, company;
  if (reg::Error e = machine_root(source, root)) return e;
  if (reg::Error e = reg::open_key(root, kCompanyKey, reg::kRead, company)) return e;
  *key = new hivecfg_key{company};
  return reg::kOk;
}

int32_t DltxOpenRegSubHive(DLTXHKEY key, int32_t hive, int32_t access, DLTXHKEY* sub) {
  if (!key || !sub || hive != HIVECFG_SQLHOSTS_HIVE || access != 1) return reg::kInvalidParameter;
  *sub = nullptr;
  reg::Key k;
  if (reg::Error e = reg::open_key(key->key, kSqlHosts, reg::kRead, k)) return e;
  *sub = new hivecfg_key{k};
  return reg::kOk;
}

int32_t DltxRegCloseKey(DLTXHKEY key) {
  if (!key) return reg::kInvalidHandle;
  delete key;
  return reg::kOk;
}

int32_t DltxRegSqlHostsEx(const char* source, int32_t, int32_t, int32_t, hivecfg_srvrec* rec) {
  if (!rec) return reg::kInvalidParameter;
  rec->server[sizeof rec->server - 1] = 0;
  std::string server(rec->server);
  std::memset(rec->host, 0, sizeof *rec - sizeof rec->server);
  if (server.empty() || server.find('\\') != std::string::npos) return reg::kFileNotFound;
  reg::Key table, k;
  if (reg::Error e = open_table(source, table)) return e;
  if (reg::Error e = reg::open_key(table, server, reg::kRead, k)) return e;
  Values v;
  read_values(k, v);
  if (!put(rec->host, sizeof rec->host, v.host) ||
      !put(rec->service, sizeof rec->service, v.service) ||
      !put(rec->nettype, sizeof rec->nettype, v.nettype) ||
      !put(rec->options, sizeof rec->options, v.options)) {
    std::memset(rec->host, 0, sizeof *rec - sizeof rec->server);
    return reg::kMoreData;
  }
  return reg::kOk;
}

int32_t DltxRegSqlHosts(const char* source, int32_t kind, int32_t hive, int32_t access,
                        hivecfg_memrec* rec) {
  if (!rec) return reg::kInvalidParameter;
  hivecfg_srvrec full{};
  std::memcpy(full.server, rec->server, sizeof full.server);
  full.server[sizeof full.server - 1] = 0;
  std::memset(rec->host, 0, sizeof *rec - sizeof rec->server);
  if (int32_t e = DltxRegSqlHostsEx(source, kind, hive, access, &full)) return e;
  if (std::strlen(full.options) >= sizeof rec->options) return reg::kMoreData;
  std::memcpy(rec->host, full.host, sizeof rec->host);
  std::memcpy(rec->service, full.service, sizeof rec->service);
  std::memcpy(rec->nettype, full.nettype, sizeof rec->nettype);
  std::memcpy(rec->options, full.options, std::strlen(full.options) + 1);
  return reg::kOk;
}

int32_t DltxRegSqlHostsEnum(const char* source, int32_t hive, char* buf, int32_t* size,
                            int32_t* count) {
  if (!size || !count || hive != HIVECFG_SQLHOSTS_HIVE) return reg::kInvalidParameter;
  reg::Key table;
  if (reg::Error e = open_table(source, table)) return e;
  std::string all;
  int32_t n = 0;
  if (reg::Error e = for_each_entry(table, [&](const std::string& name, const Values&) {
        all.append(name).push_back('\0');
        ++n;
        return true;
      }))
    return e;
  int32_t need = static_cast<int32_t>(all.size());
  bool fits = buf && *size >= need;
  *count = n;
  if (!fits) {
    *size = need;
    return buf ? reg::kMoreData : reg::kOk;
  }
  std::memcpy(buf, all.data(), all.size());
  *size = need;
  return reg::kOk;
}

int32_t DltxRegNoGroups(const char* source, int32_t* count) {
  if (!count) return reg::kInvalidParameter;
  *count = 0;
  reg::Key table;
  if (reg::Error e = open_table(source, table)) return e;
  return for_each_entry(table, [&](const std::string&, const Values& v) {
    if (iequal(v.nettype, "group")) ++*count;
    return true;
  });
}

int32_t DltxRegGroupsEnum(const char* source, char* buf, int32_t size, int32_t* count) {
  if (!count || (!buf && size > 0) || size < 0) return reg::kInvalidParameter;
  reg::Key table;
  if (reg::Error e = open_table(source, table)) return e;
  std::vector<std::string> names;
  if (reg::Error e = for_each_entry(table, [&](const std::string& name, const Values& v) {
        if (iequal(v.nettype, "group")) names.push_back(name);
        return true;
      }))
    return e;
  *count = static_cast<int32_t>(names.size());
  if (static_cast<size_t>(size) < names.size() * 20) return reg::kMoreData;
  std::memset(buf, 0, static_cast<size_t>(size));
  for (size_t i = 0; i < names.size(); ++i)
    std::snprintf(buf + i * 20, 20, "%s", names[i].c_str());
  return reg::kOk;
}

int32_t DltxRegGetNoGroupMembers(DLTXHKEY sub, const char* group) {
  if (!sub || !group || !*group) return 0;
  int32_t n = 0;
  for_each_entry(sub->key, [&](const std::string&, const Values& v) {
    if (!iequal(v.nettype, "group") && names_group(v.options, group)) ++n;
    return true;
  });
  return n;
}

int32_t DltxRegGetGroupMembers(DLTXHKEY sub, const char* group, hivecfg_memrec* recs, int32_t* n) {
  if (!sub || !group || !*group || !n || *n < 0 || (!recs && *n > 0)) return reg::kInvalidParameter;
  int32_t room = *n, written = 0;
  reg::Error rc = reg::kOk;
  reg::Error e = for_each_entry(sub->key, [&](const std::string& name, const Values& v) {
    if (iequal(v.nettype, "group") || !names_group(v.options, group)) return true;
    if (written >= room) {
      rc = reg::kMoreData;
      return false;
    }
    hivecfg_memrec& r = recs[written];
    std::memset(&r, 0, sizeof r);
    if (!put(r.server, sizeof r.server, name) || !put(r.host, sizeof r.host, v.host) ||
        !put(r.service, sizeof r.service, v.service) ||
        !put(r.nettype, sizeof r.nettype, v.nettype) ||
        !put(r.options, sizeof r.options, v.options)) {
      rc = reg::kMoreData;
      return false;
    }
    ++written;
    return true;
  });
  *n = written;
  return e ? e : rc;
}

}  // extern "C"

// --- Credential store ---------------------------------------------------------

namespace {

constexpr const char* kCredHeader = "ntshim-credentials 1";

std::string cred_path() {
  return ntshim::root() + "/hivecfg/credentials." + std::to_string(static_cast<unsigned>(geteuid()));
}

std::string escape(std::string_view s) {
  std::string out = ":";
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == '%' || c == ':') {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view s, std::string& out) {
  out.clear();
  if (s.empty() || s[0] != ':') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (s[i] == ':') return false;
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

struct Cred {
  std::string host, login, password, ask;
};

// Reads the store. kOk (also when there is no file: no entries),
// kAccessDenied when the file is refused, kInvalidData when damaged.
reg::Error load(std::vector<Cred>& out) {
  out.clear();
  std::string path = cred_path();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? reg::kOk : reg::kAccessDenied;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > (1 << 20)) {
    ::close(fd);
    return reg::kAccessDenied;
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return reg::kInvalidData;
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
    if (data.size() > (1u << 20)) break;
  }
  ::close(fd);
  std::string_view rest = data;
  bool first = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return reg::kInvalidData;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (first) {
      if (line != kCredHeader) return reg::kInvalidData;
      first = false;
      continue;
    }
    // C :host :login :password :ask
    if (line.size() < 2 || line[0] != 'C' || line[1] != ' ') return reg::kInvalidData;
    line.remove_prefix(2);
    std::string f[4];
    for (int i = 0; i < 4; ++i) {
      size_t sp = line.find(' ');
      std::string_view w = line.substr(0, sp);
      if (!unescape(w, f[i])) return reg::kInvalidData;
      if (i < 3 && sp == std::string_view::npos) return reg::kInvalidData;
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (!line.empty()) return reg::kInvalidData;
    out.push_back(Cred{f[0], f[1], f[2], f[3]});
  }
  if (first && !data.empty()) return reg::kInvalidData;
  return reg::kOk;
}

reg::Error store(const std::vector<Cred>& all) {
  std::string path = cred_path();
  std::string dir = ntshim::root() + "/hivecfg";
  if (!ntshim::make_dirs(dir, 0700)) return reg::kCantWrite;
  std::string text = std::string(kCredHeader) + "\n";
  for (const Cred& c : all)
    text += "C " + escape(c.host) + " " + escape(c.login) + " " + escape(c.password) + " " +
            escape(c.ask) + "\n";
  std::string tmpl = dir + "/.credentials.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // 0600
  if (fd < 0) return reg::kCantWrite;
  bool ok = fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  ok = ok && fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    unlink(name.data());
    return reg::kCantWrite;
  }
  return reg::kOk;
}

std::string field(const char* p, size_t width) {
  size_t n = strnlen(p, width);
  return std::string(p, n < width ? n : width - 1);
}

}  // namespace

extern "C" {

int32_t DltxRegNetrc(int32_t, hivecfg_netrc* rec) {
  if (!rec) return reg::kInvalidParameter;
  std::string host = field(rec->host, sizeof rec->host);
  std::memset(rec->login, 0, sizeof *rec - sizeof rec->host);
  if (host.empty()) return reg::kFileNotFound;
  std::vector<Cred> all;
  if (reg::Error e = load(all)) return e;
  for (const Cred& c : all) {
    if (!iequal(c.host, host)) continue;
    if (!put(rec->login, sizeof rec->login, c.login) ||
        !put(rec->password, sizeof rec->password, c.password) ||
        !put(rec->askpass, sizeof rec->askpass, c.ask)) {
      std::memset(rec->login, 0, sizeof *rec - sizeof rec->host);
      return reg::kInvalidData;
    }
    return reg::kOk;
  }
  return reg::kFileNotFound;
}

int32_t DltxRegSetNetrc(const hivecfg_netrc* rec) {
  if (!rec) return reg::kInvalidParameter;
  Cred c{field(rec->host, sizeof rec->host), field(rec->login, sizeof rec->login),
         field(rec->password, sizeof rec->password), field(rec->askpass, sizeof rec->askpass)};
  if (c.host.empty()) return reg::kInvalidParameter;
  std::vector<Cred> all;
  reg::Error e = load(all);
  if (e == reg::kAccessDenied) return e;
  if (e) all.clear();  // a damaged store is replaced
  std::vector<Cred> next;
  for (Cred& o : all)
    if (!iequal(o.host, c.host)) next.push_back(std::move(o));
  if (!c.login.empty() || !c.password.empty()) next.push_back(c);
  return store(next);
}

}  // extern "C"
