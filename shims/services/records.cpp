/*
 * Maps a service name to its record directory and moves the config, status and switches in it
 * between structs and files. Loads parse a file into a Fields map and pick out typed values; saves
 * build such a map and replace the file as a whole. Nothing is cached, so separate processes, such
 * as the launcher, share state through these files alone. A process is identified by pid plus
 * start time, which lets a stored launcher be told from a later process with the same pid. The
 * rest splits command lines, locks files, packs control replies and reads integer settings.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detail.h"
#include <hostbase/byteorder.h>

namespace ntshim::services {

// Builds the key byte by byte: "My Svc" becomes "my%20svc". A literal '%' is escaped too (%25), so
// an escaped name cannot collide with one that spells the escape out.
std::string record_dir(std::string_view name) {
  if (name.empty() || name.size() > 256) return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string key;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return {};
    if (c >= 'A' && c <= 'Z') c += 32;
    // A leading dot is escaped, so the names "." and ".." give "%2E" and "%2E." and the path stays
    // below services/.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && !key.empty())) {
      key += static_cast<char>(c);
    } else {
      key += '%';
      key += hex[c >> 4];
      key += hex[c & 15];
    }
  }
  return ntshim::root() + "/services/" + key;
}

namespace detail {

// The start time stays fixed for the life of a process, so the pair still tells processes apart
// once the pid is reused.
std::optional<ProcId> proc_id(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Field 22 (start time) counts from after the ")" that ends the name.
  char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  char state = 0;
  // The pid is field 1 and the name field 2, so the first token after the name counts as field 3,
  // the state.
  int field = 2;
  for (char* tok = std::strtok(p + 1, " "); tok; tok = std::strtok(nullptr, " ")) {
    ++field;
    if (field == 3) state = tok[0];
    if (field == 22) {
      // A zombie keeps its stat entry until it is reaped; it counts as gone here, and so alive()
      // is false for it.
      if (state == 'Z' || state == 'X') return std::nullopt;
      return ProcId{pid, std::strtoull(tok, nullptr, 10)};
    }
  }
  return std::nullopt;
}

bool alive(const ProcId& p) {
  auto now = proc_id(p.pid);
  return now && now->start == p.start;
}

std::string proc_id_text(const ProcId& p) { return std::to_string(p.pid) + ":" + std::to_string(p.start); }

// Reads what proc_id_text writes: "123:4567" is pid 123 with start time 4567. Trailing characters
// on either side or a pid of 0 or less reject the whole text.
std::optional<ProcId> parse_proc_id(std::string_view s) {
  size_t c = s.find(':');
  if (c == std::string_view::npos) return std::nullopt;
  std::string a(s.substr(0, c)), b(s.substr(c + 1));
  char* e1 = nullptr;
  char* e2 = nullptr;
  long pid = std::strtol(a.c_str(), &e1, 10);
  unsigned long long st = std::strtoull(b.c_str(), &e2, 10);
  if (a.empty() || b.empty() || *e1 || *e2 || pid <= 0) return std::nullopt;
  return ProcId{static_cast<pid_t>(pid), st};
}

// Empties out even when the open fails. Lines without '=' are skipped, and a last line needs no
// newline.
bool read_fields(const std::string& path, Fields& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them: "binary_path=/bin/x a=b" gives
    // the value "/bin/x a=b".
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return true;
}

// Writes a temporary file beside the target and renames it over. Both are in one directory, so the
// rename is atomic and a reader sees the old or the new content, not a part. On failure the old
// file stays.
bool write_fields(const std::string& path, const Fields& f) {
  std::string text;
  for (const auto& [k, v] : f) text += k + "=" + v + "\n";
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that it runs even after a failed write; its own failure
  // also keeps the old file.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

namespace {

std::string get(const Fields& f, const char* k) {
  auto it = f.find(k);
  return it == f.end() ? std::string() : it->second;
}

// def stands in only for a missing key; text that does not start with a number gives 0.
uint32_t get_u32(const Fields& f, const char* k, uint32_t def = 0) {
  auto it = f.find(k);
  if (it == f.end()) return def;
  return static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

}  // namespace

// False when the file cannot be read or holds no name; the launcher then reports that the service
// does not exist.
bool load_config(const std::string& dir, Record& r) {
  Fields f;
  if (!read_fields(dir + "/config", f)) return false;
  r.config.name = get(f, "name");
  r.config.display_name = get(f, "display_name");
  r.config.service_type = get_u32(f, "service_type", kOwnProcess);
  r.config.start_type = get_u32(f, "start_type", kDemandStart);
  r.config.error_control = get_u32(f, "error_control", kErrorNormal);
  r.config.binary_path = get(f, "binary_path");
  r.config.account = get(f, "account");
  r.config.dependencies.clear();
  // Each dependency has a line of its own under the same key, so the whole range is collected.
  auto [b, e] = f.equal_range("dependency");
  for (auto it = b; it != e; ++it) r.config.dependencies.push_back(it->second);
  r.delete_pending = get_u32(f, "delete_pending") != 0;
  return !r.config.name.empty();
}

bool save_config(const std::string& dir, const Record& r) {
  Fields f;
  f.emplace("name", r.config.name);
  f.emplace("display_name", r.config.display_name);
  f.emplace("service_type", std::to_string(r.config.service_type));
  f.emplace("start_type", std::to_string(r.config.start_type));
  f.emplace("error_control", std::to_string(r.config.error_control));
  f.emplace("binary_path", r.config.binary_path);
  f.emplace("account", r.config.account);
  for (const auto& d : r.config.dependencies) f.emplace("dependency", d);
  f.emplace("delete_pending", r.delete_pending ? "1" : "0");
  return write_fields(dir + "/config", f);
}

// An unreadable status file gives the defaults, which means stopped with no launcher.
StoredStatus load_status(const std::string& dir) {
  StoredStatus s;
  Fields f;
  if (!read_fields(dir + "/status", f)) return s;
  s.status.service_type = get_u32(f, "service_type", kOwnProcess);
  s.status.current_state = get_u32(f, "state", kStopped);
  s.status.controls_accepted = get_u32(f, "controls_accepted");
  s.status.win32_exit_code = get_u32(f, "win32_exit_code");
  s.status.service_specific_exit_code = get_u32(f, "service_exit_code");
  s.status.check_point = get_u32(f, "check_point");
  s.status.wait_hint = get_u32(f, "wait_hint");
  s.status.process_id = static_cast<pid_t>(get_u32(f, "pid"));
  s.launcher = parse_proc_id(get(f, "launcher"));
  return s;
}

bool save_status(const std::string& dir, const StoredStatus& s) {
  Fields f;
  f.emplace("service_type", std::to_string(s.status.service_type));
  f.emplace("state", std::to_string(s.status.current_state));
  f.emplace("controls_accepted", std::to_string(s.status.controls_accepted));
  f.emplace("win32_exit_code", std::to_string(s.status.win32_exit_code));
  f.emplace("service_exit_code", std::to_string(s.status.service_specific_exit_code));
  f.emplace("check_point", std::to_string(s.status.check_point));
  f.emplace("wait_hint", std::to_string(s.status.wait_hint));
  f.emplace("pid", std::to_string(s.status.process_id));
  // Without a launcher the line is left out, and load_status then gives an empty launcher again.
  if (s.launcher) f.emplace("launcher", proc_id_text(*s.launcher));
  return write_fields(dir + "/status", f);
}

TestSwitches load_switches(const std::string& dir) {
  TestSwitches t;
  Fields f;
  if (!read_fields(dir + "/switches", f)) return t;
  t.start_pending_queries = get_u32(f, "start_pending_queries");
  t.ignore_stop = get_u32(f, "ignore_stop") != 0;
  t.status_report_fails = get_u32(f, "status_report_fails");
  return t;
}

// Quotes switch blank splitting off and on and are dropped: "/opt/my app/svc" -k gives two words,
// and a"b c"d gives the one word ab cd. A backslash is an ordinary character, and an unclosed
// quote runs to the end.
std::vector<std::string> split_command_line(std::string_view cmd) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (char c : cmd) {
    if (c == '"') {
      quoted = !quoted;
      // Marks a word even if nothing stands between the quotes, so "" passes on an empty argument.
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // Zeroing matters: OFD locks require l_pid to be 0, and l_start and l_len of 0 cover the whole
  // file.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int r;
  // Waits without a time limit. An OFD lock belongs to the open file, not the process, so two
  // FileLock objects in one process also exclude each other.
  do r = ::fcntl(fd_, F_OFD_SETLKW, &fl);
  while (r < 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd_);
    // The constructor does not throw on failure; fd_ at -1 means no lock is held.
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its OFD lock
}

namespace {
}  // namespace

// Nine 32-bit little-endian values, 36 bytes in all. The order must match the offsets in
// decode_reply, for instance the process id at byte 32.
void encode_reply(const ControlReply& r, unsigned char out[kReplySize]) {
  const ServiceStatus& s = r.status;
  uint32_t v[9] = {r.error, s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                   s.service_specific_exit_code, s.check_point, s.wait_hint,
                   static_cast<uint32_t>(s.process_id)};
  for (int i = 0; i < 9; ++i) hb_put_le32(out + 4 * i, v[i]);
}

ControlReply decode_reply(const unsigned char in[kReplySize]) {
  ControlReply r;
  r.error = hb_get_le32(in);
  r.status.service_type = hb_get_le32(in + 4);
  r.status.current_state = hb_get_le32(in + 8);
  r.status.controls_accepted = hb_get_le32(in + 12);
  r.status.win32_exit_code = hb_get_le32(in + 16);
  r.status.service_specific_exit_code = hb_get_le32(in + 20);
  r.status.check_point = hb_get_le32(in + 24);
  r.status.wait_hint = hb_get_le32(in + 28);
  r.status.process_id = static_cast<pid_t>(hb_get_le32(in + 32));
  return r;
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // Takes the whole text or nothing: "30s", a negative number or one above 1000000000 gives def,
  // while "0" is accepted. The upper limit also keeps the cast to int in range.
  if (*end || n < 0 || n > 1000000000) return def;
  return static_cast<int>(n);
}

}  // namespace detail
}  // namespace ntshim::services
