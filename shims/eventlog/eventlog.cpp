#include "ntshim/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>



namespace ntshim::eventlog {

struct Source {
  std::string name;
  std::string log;
  int log_fd = -1;
  uint64_t* seq = nullptr;  // the log's record counter, shared by every writer
  int syslog_fd = -1;
};

namespace {

uint32_t map_errno(int e) {
  switch (e) {
    case EACCES: case EPERM: case EROFS: case ELOOP: return kErrAccessDenied;
    case ENOSPC: case EDQUOT: return kErrDiskFull;
    case EBADF: return kErrInvalidHandle;
    default: return kErrWriteFault;
  }
}

// Appends one line. The log's shared counter area holds, after the record
// counter, a mark that a write was cut short (a full disk, a file-size
// limit) and may have left a partial line at the end. While the mark is up,
// writers take the log's file lock, end a partial line first so that their
// own line does not run on from it and get lost with it, and cut a short
// write of their own back off; the first whole line puts the mark down.
uint32_t append_line(const Source& h, const std::string& line) {
  uint64_t* cut = h.seq + 1;
  ssize_t n;
  if (__atomic_load_n(cut, __ATOMIC_ACQUIRE) == 0) {
    do n = ::write(h.log_fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return kOk;
    int e = n < 0 ? errno : ENOSPC;
    if (n > 0) __atomic_store_n(cut, 1, __ATOMIC_RELEASE);
    return map_errno(e);
  }
  int r;
  do r = ::flock(h.log_fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  if (r != 0) return map_errno(errno);
  struct stat st;
  uint32_t rc = kOk;
  if (::fstat(h.log_fd, &st) != 0) {
    rc = map_errno(errno);
  } else {
    char last = '\n';
    if (st.st_size > 0 && ::pread(h.log_fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    std::string out = last == '\n' ? line : "\n" + line;
    do n = ::write(h.log_fd, out.data(), out.size());
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(out.size())) {
      __atomic_store_n(cut, 0, __ATOMIC_RELEASE);
    } else {
      rc = map_errno(n < 0 ? errno : ENOSPC);
      if (n > 0 && ::ftruncate(h.log_fd, st.st_size) != 0) rc = map_errno(errno);
    }
  }
  ::flock(h.log_fd, LOCK_UN);
  return rc;
}

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/') return false;
  return true;
}


// Maps the log's counter file: one 64-bit counter that every writer, in
// any process, advances atomically.
uint64_t* map_counter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && (st.st_size >= 4096 || ::ftruncate(fd, 4096) == 0))
    p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  errno = e;
  return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

int syslog_priority(Type t) {
  // facility user (1) * 8 + severity
  switch (t) {
    case Type::error: return 8 + 3;
    case Type::warning: return 8 + 4;
    case Type::audit_failure: return 8 + 4;
    case Type::audit_success: return 8 + 5;
    default: return 8 + 6;
  }
}

void mirror(const Source& s, Type type, uint16_t category, uint32_t id,
            std::span<const std::string_view> strings) {
  if (s.syslog_fd < 0) return;
  char stamp[32];
  time_t now = ::time(nullptr);
  struct tm tmv;
  ::localtime_r(&now, &tmv);
  ::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
  char head[96];
  std::snprintf(head, sizeof head, "<%d>%s ", syslog_priority(type), stamp);
  std::string msg = head;
  msg += s.name;
  msg += "[" + std::to_string(::getpid()) + "]: ";
  char idtxt[64];
  std::snprintf(idtxt, sizeof idtxt, "[%s id 0x%08X category %u] ", std::string(type_name(type)).c_str(),
                id, category);
  msg += idtxt;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) msg += " | ";
    for (char c : strings[i]) msg += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  if (msg.size() > 8000) msg.resize(8000);
  ::send(s.syslog_fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int open_syslog() {
  const char* p = std::getenv("NTSHIM_SYSLOG_SOCKET");
  std::string path = p ? p : "/dev/log";
  if (path.empty()) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_source(Source* s) {
  if (s->log_fd >= 0) ::close(s->log_fd);
  if (s->seq) ::munmap(s->seq, 4096);
  if (s->syslog_fd >= 0) ::close(s->syslog_fd);
  delete s;
}

}  // namespace

std::string log_path(std::string_view log) {
  if (!valid_name(log)) return {};
  return ntshim::path("eventlog/" + std::string(log) + ".log");
}

Handle register_source(std::string_view source, uint32_t* err, std::string_view server,
                       std::string_view log) {
  auto fail = [&](uint32_t e) -> Handle {
    if (err) *err = e;
    return nullptr;
  };
  if (!valid_name(source) || !valid_name(log)) return fail(kErrInvalidParameter);
  if (!server.empty() && server != "." && server != "\\\\.") return fail(kErrInvalidParameter);
  const char* sw = std::getenv("NTSHIM_EVENTLOG_FAIL_REGISTER");
  if (sw && *sw && std::strcmp(sw, "0") != 0) return fail(kErrAccessDenied);
  std::string lp = log_path(log);
  if (lp.empty()) return fail(map_errno(errno));
  auto* s = new Source;
  s->name = std::string(source);
  s->log = std::string(log);
  s->log_fd = ::open(lp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s->log_fd >= 0) s->seq = map_counter(lp + ".seq");
  if (s->log_fd < 0 || !s->seq) {
    uint32_t e = map_errno(errno);
    close_source(s);
    return fail(e);
  }
  s->syslog_fd = open_syslog();
  if (err) *err = kOk;
  return s;
}

uint32_t report(Handle h, Type type, uint16_t category, uint32_t event_id, std::optional<uid_t> uid,
                std::span<const std::string_view> strings, std::span<const std::byte> data) {
  if (!h) return kErrInvalidHandle;
  if (const char* sw = std::getenv("NTSHIM_EVENTLOG_FAIL_REPORT"); sw && *sw) {
    unsigned long v = std::strtoul(sw, nullptr, 10);
    if (v) return static_cast<uint32_t>(v);
  }
  Event e;
  e.time = ::time(nullptr);
  e.source = h->name;
  e.type = type;
  e.category = category;
  e.event_id = event_id;
  e.uid = uid;
  e.pid = ::getpid();
  e.strings.assign(strings.begin(), strings.end());
  e.data.assign(data.begin(), data.end());
  // The counter moves first: a failed write leaves a gap, never a repeated
  // record number. One append of the whole line keeps lines whole among
  // concurrent writers.
  e.record = __atomic_add_fetch(h->seq, 1, __ATOMIC_SEQ_CST);
  std::string line = format_record(e);
  line += '\n';
  if (uint32_t rc = append_line(*h, line); rc != kOk) return rc;
  mirror(*h, type, category, event_id, strings);
  return kOk;
}

uint32_t deregister_source(Handle h) {
  if (!h) return kErrInvalidHandle;
  close_source(h);
  return kOk;
}

}  // namespace ntshim::eventlog
