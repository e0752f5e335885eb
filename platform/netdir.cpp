// Network directory: table readers of the services, hosts and IPX hosts
// files, host lookups by name and address over the system resolver, those
// files, literal IPX addresses and SAP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hb_internal.h"
#include "hb_net.h"
#include "hostbase/netdir.h"
#include "hostbase/sockets.h"
#include "ntshim/files.h"

namespace {

// Answers service and host lookups from text tables, the system resolver, literal IPX addresses
// and SAP. A table lookup goes through walk, which splits and converts one line at a time into an
// Entry and stops at the first one the caller's match accepts. Results are copied into storage
// kept per thread, so a returned servent or hostent holds until that thread's next successful
// lookup of the same kind. Internet names and addresses go to the system resolver first; IPX ones
// start at their table and fall back to the other sources.
constexpr int kMaxTokens = 32;
constexpr size_t kLine = 256;

enum class Kind { services, hosts, ipxhosts };

// One entry of a table, as converted from one line.
struct Entry {
  std::string name;
  int port = 0;  // services
  std::string proto;
  uint8_t addr[10] = {};  // hosts: 4 bytes (IP) or 10 (IPX)
  int addrlen = 0;
  std::vector<std::string> aliases;
};

// Splits a line at separator characters; '#' ends it. Within one run of
// separators, a non-blank separator after another non-blank one marks an
// empty token.
std::vector<std::string> split(const std::string& line, const char* seps) {
  std::vector<std::string> toks;
  size_t i = 0, n = line.size();
  // strchr also finds the terminating NUL of seps, so a NUL in the line has to be ruled out first.
  auto is_sep = [&](char c) { return c != '\0' && std::strchr(seps, c) != nullptr; };
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (toks.size() < kMaxTokens) {
    bool nonwhite = false;
    while (i < n && is_sep(line[i])) {
      if (!white(line[i])) {
        // Separators before the first token add nothing. A blank does not reset nonwhite, so "a,
        // ,b" gives "a", an empty token and "b", while "a , b" gives just two.
        if (nonwhite && toks.size() < kMaxTokens && !toks.empty()) toks.emplace_back();
        nonwhite = true;
      }
      ++i;
    }
    if (i >= n || line[i] == '#') break;
    size_t j = i;
    while (j < n && !is_sep(line[j]) && line[j] != '#') ++j;
    toks.push_back(line.substr(i, j - i));
    i = j;
  }
  // The separator loop can fill the list to 32 and the push after it then makes 33, so the surplus
  // is cut here.
  if (toks.size() > kMaxTokens) toks.resize(kMaxTokens);
  return toks;
}

bool decimal(const std::string& t, int* out) {
  // Five digits are enough for 65535 and keep v from overflowing; 99999 passes here but fails the
  // range test below. The output is written only on success.
  if (t.empty() || t.size() > 5) return false;
  long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

// A "-" holds the place of a column that has no value, so that later columns keep their position.
bool unset(const std::string& t) { return t.empty() || t == "-"; }

// Converts the tokens of a line; false when a column does not convert.
bool convert(Kind k, const std::vector<std::string>& t, Entry* e) {
  size_t ncols = k == Kind::services ? 4 : 3;
  // The last of the ncols columns is for aliases and may be missing: a services line needs three
  // tokens and a host line two. This also makes the fixed indexes below valid.
  if (t.size() + 1 < ncols) return false;
  *e = Entry{};
  size_t i = 0;
  if (k == Kind::services) {
    if (!unset(t[0])) e->name = t[0];
    // An unset port is accepted and stays 0; one that is present but not a number from 0 to 65535
    // rejects the line.
    if (!unset(t[1]) && !decimal(t[1], &e->port)) return false;
    if (!unset(t[2])) e->proto = t[2];
    i = 3;
  } else {
    if (!unset(t[0])) {
      if (k == Kind::hosts) {
        in_addr a{};
        if (inet_aton(t[0].c_str(), &a) == 0) return false;
        // inet_aton stores the address in network byte order, so these bytes compare directly with
        // the address passed to vrdn_gethostbyaddr.
        std::memcpy(e->addr, &a, 4);
        e->addrlen = 4;
      } else {
        if (!hb::net::parse_ipx_text(t[0].c_str(), e->addr)) return false;
        e->addrlen = 10;
      }
    }
    if (t.size() > 1 && !unset(t[1])) e->name = t[1];
    i = 2;
  }
  // An unset token is dropped only in the first alias column; in later columns it is kept as it
  // stands, even when empty.
  for (; i < t.size(); ++i)
    if (!unset(t[i]) || i > ncols - 1) e->aliases.push_back(t[i]);
  return true;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string table_path(Kind k) {
  std::string sys = ntshim::files::system_dir() + "/drivers/etc/";
  switch (k) {
    case Kind::services: return exists(sys + "services") ? sys + "services" : std::string("/etc/services");
    case Kind::hosts: return exists(sys + "hosts") ? sys + "hosts" : std::string("/etc/hosts");
    // A non-empty environment variable replaces the default path. Neither path is checked here; if
    // the file does not open, walk just finds nothing.
    case Kind::ipxhosts: {
      const char* e = std::getenv("NWIPXHost");
      return e && *e ? std::string(e) : sys + "hosts.ipx";
    }
  }
  return {};
}

// The slash lets "80/tcp" fall into port and protocol. The IPX table does not split at commas,
// because a comma may stand inside an address there.
const char* separators(Kind k) {
  switch (k) {
    case Kind::services: return " \r\t,/";
    case Kind::hosts: return " \r\t,";
    case Kind::ipxhosts: return " \r\t";
  }
  return " ";
}

// Walks a table from its start; calls `match` for each entry until it
// returns true. Lines longer than the line buffer are cut there.
template <class F>
bool walk(Kind k, Entry* out, F match) {
  FILE* f = vdfopen(table_path(k).c_str(), "r");
  if (!f) return false;
  char buf[kLine];
  bool found = false;
  bool continuing = false;  // inside the rest of an over-long line
  while (vdfgets(buf, static_cast<int>(kLine), f)) {
    size_t n = std::strlen(buf);
    bool whole = n > 0 && buf[n - 1] == '\n';
    // The old flag decides about this piece, while the new one tells whether the next piece still
    // belongs to the same line. The first piece of a long line is converted and the rest skipped.
    bool skip = continuing;
    // A last line without a newline is complete, so the end of the file does not count as a cut.
    continuing = !whole && !std::feof(f);
    if (skip) continue;
    if (whole) buf[--n] = '\0';
    if (n == 0 || buf[0] == '#') continue;
    Entry e;
    // A line that does not convert is passed over, so one bad line does not hide the entries after
    // it.
    if (!convert(k, split(buf, separators(k)), &e)) continue;
    if (match(e)) {
      *out = std::move(e);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The thread's results: a servent and a hostent with storage of their own.
struct HostResult {
  // The hostent points into the members below, which must therefore live as long as it does. The
  // pointer arrays have ten slots for nine entries and the closing null.
  hostent h{};
  char name[64] = {};
  std::vector<std::string> aliases;
  std::vector<std::vector<char>> addrs;
  char* alias_ptrs[10] = {};
  char* addr_ptrs[10] = {};
};

struct NetdirArea {
  servent s{};
  std::string s_name, s_proto;
  std::vector<std::string> s_aliases;
  std::vector<char*> s_alias_ptrs;
  HostResult host;
};

void netdir_dtor(void* p) { delete static_cast<NetdirArea*>(p); }

// Hands the matching destructor back through the slot, so the area can be deleted with its strings
// and vectors.
void* netdir_ctor(dataarea_dtor* slot) {
  *slot = netdir_dtor;
  return new NetdirArea;
}

NetdirArea* area() { return static_cast<NetdirArea*>(T_GetDataAreaPtr(netdir_ctor)); }

servent* fill_servent(const Entry& e) {
  NetdirArea* a = area();
  a->s_name = e.name;
  a->s_proto = e.proto;
  a->s_aliases = e.aliases;
  a->s_alias_ptrs.clear();
  // Pointers are taken only after the alias vector has its final content, since copying into it
  // may move or rewrite the strings.
  for (auto& s : a->s_aliases) a->s_alias_ptrs.push_back(s.data());
  a->s_alias_ptrs.push_back(nullptr);
  a->s.s_name = a->s_name.data();
  a->s.s_proto = a->s_proto.data();
  a->s.s_port = static_cast<int>(htons(static_cast<uint16_t>(e.port)));
  // Without aliases the list pointer itself is null, not a pointer to an empty list as in
  // fill_hostent, so callers must test it before walking it.
  a->s.s_aliases = a->s_aliases.empty() ? nullptr : a->s_alias_ptrs.data();
  return &a->s;
}

// Copies a result into the thread's hostent: the name cut to 63
// characters, at most 9 aliases and 9 addresses.
hostent* fill_hostent(const char* name, const std::vector<std::string>& aliases, int type, int len,
                      const std::vector<const void*>& addrs) {
  HostResult& r = area()->host;
  std::snprintf(r.name, sizeof r.name, "%s", name ? name : "");
  r.aliases.assign(aliases.begin(), aliases.begin() + static_cast<long>(std::min<size_t>(aliases.size(), 9)));
  r.addrs.clear();
  for (size_t i = 0; i < addrs.size() && i < 9; ++i) {
    auto* b = static_cast<const char*>(addrs[i]);
    r.addrs.emplace_back(b, b + len);
  }
  // All strings and addresses are in place by now; adding more after this point could leave the
  // pointers dangling.
  size_t i = 0;
  for (; i < r.aliases.size(); ++i) r.alias_ptrs[i] = r.aliases[i].data();
  r.alias_ptrs[i] = nullptr;
  for (i = 0; i < r.addrs.size(); ++i) r.addr_ptrs[i] = r.addrs[i].data();
  r.addr_ptrs[i] = nullptr;
  r.h.h_name = r.name;
  r.h.h_aliases = r.alias_ptrs;
  r.h.h_addrtype = type;
  r.h.h_length = len;
  r.h.h_addr_list = r.addr_ptrs;
  return &r.h;
}

hostent* from_entry(const Entry& e, int type) {
  return fill_hostent(e.name.c_str(), e.aliases, type, e.addrlen, {e.addr});
}

hostent* from_system(const hostent* h) {
  std::vector<std::string> al;
  // A null list is treated like an empty one.
  for (char** p = h->h_aliases; p && *p; ++p) al.emplace_back(*p);
  std::vector<const void*> ad;
  for (char** p = h->h_addr_list; p && *p; ++p) ad.push_back(*p);
  return fill_hostent(h->h_name, al, h->h_addrtype, h->h_length, ad);
}

hostent* system_byname(const char* name) {
  hostent hb{}, *res = nullptr;
  std::vector<char> buf(4096);
  int herr = 0;
  for (;;) {
    int r = gethostbyname_r(name, &hb, buf.data(), buf.size(), &res, &herr);
    // The resolver reports a buffer that is too small with ERANGE; it is doubled from 4096 bytes
    // up to 1 MiB, after which the lookup fails.
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || !res) return nullptr;
    // The result points into buf, which is freed on return, so it must be copied out first.
    return from_system(res);
  }
}

hostent* system_byaddr(const char* addr, int len) {
  hostent hb{}, *res = nullptr;
  std::vector<char> buf(4096);
  int herr = 0;
  for (;;) {
    int r = gethostbyaddr_r(addr, static_cast<socklen_t>(len), AF_INET, &hb, buf.data(), buf.size(), &res, &herr);
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || !res) return nullptr;
    return from_system(res);
  }
}

std::string cut_at_dot(const char* name) {
  std::string s = name;
  size_t d = s.find('.');
  if (d != std::string::npos) s.resize(d);
  return s;
}

std::string local_host_name() {
  char h[65] = {};
  // One byte less than the zeroed buffer is offered, which keeps the name terminated. A failure
  // gives an empty string, which ipx_literal_host tests for.
  if (vdgethostname(h, 64) != 0) return {};
  return h;
}

// Literal or own IPX address: the local host's name gives the host's own
// address; a 21-character text "NNNNNNNN,XXXXXXXXXXXX" gives that address.
hostent* ipx_literal_host(const char* name) {
  hb_sockaddr_ipx own{};
  std::string cut = cut_at_dot(name);
  std::string local = local_host_name();
  // Without the empty test, a name starting with a dot would be cut to nothing and match a local
  // name that could not be read.
  if (!local.empty() && strcasecmp(cut.c_str(), local.c_str()) == 0) {
    if (!hb::net::own_ipx_address(&own)) return nullptr;
    uint8_t a[10];
    std::memcpy(a, own.sa_netnum, 4);
    std::memcpy(a + 4, own.sa_nodenum, 6);
    return fill_hostent(cut.c_str(), {}, HB_AF_IPX, 10, {a});
  }
  // Eight network digits, the comma at index 8 and twelve node digits make 21 characters.
  if (std::strlen(name) != 21 || name[8] != ',') return nullptr;
  uint8_t a[10];
  if (!hb::net::parse_ipx_text(name, a)) return nullptr;
  // Even another host's literal address is answered only when this host has an IPX address of its
  // own.
  if (!hb::net::own_ipx_address(&own)) return nullptr;
  bool mine = std::memcmp(a, own.sa_netnum, 4) == 0 && std::memcmp(a + 4, own.sa_nodenum, 6) == 0;
  // The host's own address is answered with its name; another address has its text as the name.
  return fill_hostent(mine && !local.empty() ? local.c_str() : name, {}, HB_AF_IPX, 10, {a});
}

}  // namespace

namespace hb::net {

// Groups of hex digits separated by '.' or ','; '-' and ':' inside a group
// are skipped; the text ends at its end or at white space.
bool parse_ipx_text(const char* text, uint8_t out[10]) {
  if (!text) return false;
  std::vector<std::string> groups(1);
  const char* p = text;
  for (; *p && !std::isspace(static_cast<unsigned char>(*p)); ++p) {
    char c = *p;
    if (c == '.' || c == ',') {
      groups.emplace_back();
      // The longest form is the network followed by six node bytes, one group each.
      if (groups.size() > 7) return false;
    } else if (c == '-' || c == ':') {
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      groups.back() += c;
    } else {
      return false;
    }
  }
  bool digits = false;
  for (size_t i = 0; i < groups.size(); ++i) {
    // The last group is left out here because in the two-group form it holds the whole node, up to
    // 12 digits.
    if (i + 1 < groups.size() && groups[i].size() > 8) return false;
    digits = digits || !groups[i].empty();
  }
  // Text made only of separators, such as ",", would otherwise be read as an all-zero address.
  if (!digits) return false;
  auto val = [](const std::string& g) { return std::strtoull(g.c_str(), nullptr, 16); };
  // From here on a failure can leave the output partly written, so it is meaningful only when the
  // result is true.
  std::memset(out, 0, 10);
  if (groups[0].size() > 8) return false;
  uint32_t net = static_cast<uint32_t>(val(groups[0]));
  out[0] = static_cast<uint8_t>(net >> 24);
  out[1] = static_cast<uint8_t>(net >> 16);
  out[2] = static_cast<uint8_t>(net >> 8);
  out[3] = static_cast<uint8_t>(net);
  if (groups.size() == 2) {
    if (groups[1].size() > 12) return false;
    uint64_t node = val(groups[1]);
    // The node is one number, stored high byte first: "1,2" gives the bytes 0 0 0 1 and then 0 0 0
    // 0 0 2.
    for (int i = 0; i < 6; ++i) out[4 + i] = static_cast<uint8_t>(node >> (8 * (5 - i)));
    return true;
  }
  // In the other forms each group fills one node byte from the left: "1.a.b" sets out[4] to 0x0a
  // and out[5] to 0x0b and leaves the rest zero. A single group gives only the network.
  for (size_t i = 1; i < groups.size(); ++i) {
    if (groups[i].size() > 8) return false;
    out[3 + i] = static_cast<uint8_t>(val(groups[i]));
  }
  return true;
}

}  // namespace hb::net

// SAP (sap.cpp).
namespace hb::net {
hostent* sap_lookup_name(const char* name);
hostent* sap_lookup_addr(const uint8_t addr[10]);
hostent* copy_host(const hostent* h);
}  // namespace hb::net

hostent* hb::net::copy_host(const hostent* h) { return from_system(h); }

extern "C" {

HB_EXPORT int32_t hb_ipx_aton(const char* text, uint8_t out[10]) {
  return out && hb::net::parse_ipx_text(text, out) ? 1 : 0;
}

HB_EXPORT dataarea_ctor get_netdir_init(void) { return netdir_ctor; }

HB_EXPORT servent* vrdn_getservbyname(const char* name, const char* proto) {
  if (!name) return nullptr;
  Entry e;
  if (!walk(Kind::services, &e, [&](const Entry& x) {
        // The protocol is tested before name and aliases; a null one accepts the first entry with
        // a matching name, whatever its protocol.
        if (proto && !ieq(x.proto, proto)) return false;
        if (ieq(x.name, name)) return true;
        for (auto& a : x.aliases)
          if (ieq(a, name)) return true;
        return false;
      }))
    return nullptr;
  return fill_servent(e);
}

HB_EXPORT servent* vrdn_getservbyport(int port, const char* proto) {
  Entry e;
  if (!walk(Kind::services, &e, [&](const Entry& x) { return x.port == port && (!proto || ieq(x.proto, proto)); }))
    return nullptr;
  return fill_servent(e);
}

HB_EXPORT hostent* vrdn_gethostbyname(const char* name, int family) {
  if (!name || (family != 0 && family != AF_INET && family != HB_AF_IPX)) return nullptr;
  // Family 0 tries the internet lookup first and goes on to IPX only when that finds nothing.
  if (family == 0 || family == AF_INET) {
    if (hostent* h = system_byname(name)) return h;
  }
  if (family == 0 || family == HB_AF_IPX) {
    // The table is searched by the part before the first dot, while the two later sources get the
    // full name.
    std::string cut = cut_at_dot(name);
    Entry e;
    if (walk(Kind::ipxhosts, &e, [&](const Entry& x) {
          // An entry whose address column was "-" has length 0 and cannot serve as a result.
          if (x.addrlen != 10) return false;
          if (ieq(x.name, cut.c_str())) return true;
          for (auto& a : x.aliases)
            if (ieq(a, cut.c_str())) return true;
          return false;
        }))
      return from_entry(e, HB_AF_IPX);
    if (hostent* h = ipx_literal_host(name)) return h;
    if (hostent* h = hb::net::sap_lookup_name(name)) return hb::net::copy_host(h);
  }
  return nullptr;
}

HB_EXPORT hostent* vrdn_gethostbyaddr(const char* addr, int len, int family) {
  if (!addr) return nullptr;
  if (family == AF_INET && len == 4) {
    if (hostent* h = system_byaddr(addr, len)) return h;
  }
  Entry e;
  if (family == AF_INET && len == 4) {
    if (walk(Kind::hosts, &e, [&](const Entry& x) { return x.addrlen == 4 && std::memcmp(x.addr, addr, 4) == 0; }))
      return from_entry(e, AF_INET);
    // An internet address ends here and never reaches the IPX sources.
    return nullptr;
  }
  // Of a 12-byte address only the first ten bytes are used, and the SAP lookup is skipped for it.
  if (family != HB_AF_IPX || (len != 10 && len != 12)) return nullptr;
  if (walk(Kind::ipxhosts, &e, [&](const Entry& x) { return x.addrlen == 10 && std::memcmp(x.addr, addr, 10) == 0; }))
    return from_entry(e, HB_AF_IPX);
  if (len == 10) {
    if (hostent* h = hb::net::sap_lookup_addr(reinterpret_cast<const uint8_t*>(addr)))
      return hb::net::copy_host(h);
  }
  hb_sockaddr_ipx sa{};
  sa.sa_family = HB_AF_IPX;
  std::memcpy(sa.sa_netnum, addr, 4);
  std::memcpy(sa.sa_nodenum, addr + 4, 6);
  // The address is turned into text so that ipx_literal_host can recognise the host's own address
  // and give its name; other text must have the 21-character form to be answered.
  std::string text = net_ntoa(reinterpret_cast<sockaddr*>(&sa));
  return ipx_literal_host(text.c_str());
}

HB_EXPORT hostent* vdgethostbyname(const char* name) { return vrdn_gethostbyname(name, 0); }

HB_EXPORT hostent* vdgethostbyaddr(const char* addr, int len, int family) {
  return vrdn_gethostbyaddr(addr, len, family);
}

}  // extern "C"
