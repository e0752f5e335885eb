#include "ntshim/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <string>

namespace ntshim::eventlog {

struct PendingEvent {
  Event* event = nullptr;
  uint32_t rc = kOk;
  std::atomic<bool> done{false};
  bool sleeping = false;       // under the source's mutex
  std::condition_variable cv;  // one per waiter: a batch wakes only its own sleepers
};

struct Source {
  std::string name;
  std::string log;
  int log_fd = -1;
  int seq_fd = -1;  // the log's record counter
  int syslog_fd = -1;
  // Threads sharing the handle (the file lock is the open file's, so it
  // does not keep them apart): events wait in the queue for the writer.
  std::mutex mu;
  std::vector<PendingEvent*> queue;
  bool writing = false;
};

namespace {

thread_local std::string t_failure;

uint32_t map_errno(int e) {
  switch (e) {
    case EACCES: case EPERM: case EROFS: case ELOOP: return kErrAccessDenied;
    case ENOSPC: case EDQUOT: return kErrDiskFull;
    case EBADF: return kErrInvalidHandle;
    default: return kErrWriteFault;
  }
}

// The counter file: the last record number given and the size the log had
// after that record's line, with a check word over both. A file that is
// short, damaged, or of the older form (a bare shared counter), or whose
// size disagrees with the log (a line written by a writer that did not get
// to update it, a log cut or replaced), is not trusted alone: the next
// number is then recovered from the log's own lines.
struct SeqRecord {
  char magic[8];
  uint64_t last;
  uint64_t log_size;
  uint64_t check;
};
static_assert(sizeof(SeqRecord) == 32);
constexpr char kSeqMagic[8] = {'N', 'T', 'E', 'V', 'S', 'E', 'Q', '1'};

uint64_t seq_check(uint64_t last, uint64_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t v : {last, size}) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

bool read_seq(int fd, uint64_t& last, uint64_t& size) {
  SeqRecord r;
  ssize_t n;
  do n = ::pread(fd, &r, sizeof r, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof r) || std::memcmp(r.magic, kSeqMagic, sizeof kSeqMagic) != 0 ||
      r.check != seq_check(r.last, r.log_size))
    return false;
  last = r.last;
  size = r.log_size;
  return true;
}

void write_seq(int fd, uint64_t last, uint64_t size) {
  SeqRecord r;
  std::memcpy(r.magic, kSeqMagic, sizeof kSeqMagic);
  r.last = last;
  r.log_size = size;
  r.check = seq_check(last, size);
  ssize_t n;
  do n = ::pwrite(fd, &r, sizeof r, 0);
  while (n < 0 && errno == EINTR);
  // A failed update only makes the next writer recover from the log.
}

// The highest record number at the start of any line of the log's first
// `size` bytes (a line cut short counts: its number may have been seen).
uint64_t highest_record(int fd, uint64_t size) {
  uint64_t best = 0, cur = 0;
  enum { line_start, digits, other } st = line_start;
  bool after_hash = false;
  char buf[65536];
  for (uint64_t off = 0; off < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - off));
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (st == digits && cur > best) best = cur;
        st = line_start;
        after_hash = false;
        continue;
      }
      if (st == line_start) {
        if (!after_hash && c == '#') {
          after_hash = true;
          cur = 0;
          st = digits;
        } else {
          st = other;
        }
      } else if (st == digits) {
        if (c >= '0' && c <= '9' && cur < 1000000000000000000ull) {
          cur = cur * 10 + static_cast<uint64_t>(c - '0');
        } else {
          if (cur > best) best = cur;
          st = other;
        }
      }
    }
    off += static_cast<uint64_t>(n);
  }
  if (st == digits && cur > best) best = cur;
  return best;
}

// Writes a batch of events under the log's file lock: takes their record
// numbers, ends a last line left without its newline (a writer killed or
// cut short by a full disk, a file edited by hand) so that these lines do
// not run on from it, and cuts its own short write back off.
uint32_t write_batch(Source& h, const std::vector<PendingEvent*>& batch) {
  int r;
  do r = ::flock(h.log_fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  if (r != 0) return map_errno(errno);
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{h.log_fd};
  struct stat st;
  if (::fstat(h.log_fd, &st) != 0) return map_errno(errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t last = 0, seq_size = 0;
  bool trusted = read_seq(h.seq_fd, last, seq_size);
  if (!trusted || seq_size != size) {
    uint64_t from_log = highest_record(h.log_fd, size);
    if (!trusted || from_log > last) last = from_log;
  }
  // The counter file vouches for a log of the size it names: its last line
  // is one a writer ended. Otherwise look at the last byte.
  char tail = '\n';
  if (!(trusted && seq_size == size) && size > 0 && ::pread(h.log_fd, &tail, 1, static_cast<off_t>(size - 1)) != 1)
    tail = '\n';
  std::string out;
  if (tail != '\n') out += '\n';
  for (PendingEvent* p : batch) {
    p->event->record = ++last;
    out += format_record(*p->event);
    out += '\n';
  }
  ssize_t n;
  do n = ::write(h.log_fd, out.data(), out.size());
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(out.size())) {
    uint32_t rc = map_errno(n < 0 ? errno : ENOSPC);
    uint64_t now = size;
    if (n > 0 && ::ftruncate(h.log_fd, static_cast<off_t>(size)) != 0) now += static_cast<uint64_t>(n);
    // The numbers stay taken (a line cut short may carry one): never repeated.
    write_seq(h.seq_fd, last, now);
    return rc;
  }
  write_seq(h.seq_fd, last, size + out.size());
  return kOk;
}

// Appends one event. Threads sharing the handle hand their events to the
// one that is writing, which writes them together (one lock, one write);
// they spin briefly for the result (a batch takes microseconds) before they
// sleep.
uint32_t append_event(Source& h, Event& e) {
  PendingEvent me;
  me.event = &e;
  std::unique_lock<std::mutex> lk(h.mu);
  h.queue.push_back(&me);
  if (h.writing) {
    lk.unlock();
    for (int i = 0; i < 4000; ++i) {
      if (me.done.load(std::memory_order_acquire)) return me.rc;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lk.lock();
    me.sleeping = true;
    me.cv.wait(lk, [&] { return me.done.load(std::memory_order_acquire); });
    return me.rc;
  }
  h.writing = true;
  while (!h.queue.empty()) {
    std::vector<PendingEvent*> batch;
    batch.swap(h.queue);
    lk.unlock();
    uint32_t rc = write_batch(h, batch);
    lk.lock();
    for (PendingEvent* p : batch) {
      if (p == &me) {
        me.rc = rc;
        continue;
      }
      // Read before done is stored: a spinning waiter may return (and its
      // record go) at once; a sleeping one waits for this lock.
      bool sleeping = p->sleeping;
      p->rc = rc;
      p->done.store(true, std::memory_order_release);
      if (sleeping) p->cv.notify_one();
    }
  }
  h.writing = false;
  return me.rc;
}

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/') return false;
  return true;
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
  if (s->seq_fd >= 0) ::close(s->seq_fd);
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
  t_failure.clear();
  auto fail = [&](uint32_t e, std::string why) -> Handle {
    if (err) *err = e;
    t_failure = std::move(why);
    return nullptr;
  };
  if (!valid_name(source) || !valid_name(log))
    return fail(kErrInvalidParameter, "invalid event source or log name");
  if (!server.empty() && server != "." && server != "\\\\.")
    return fail(kErrInvalidParameter, "events of another machine (" + std::string(server) + ") cannot be written");
  const char* sw = std::getenv("NTSHIM_EVENTLOG_FAIL_REGISTER");
  if (sw && *sw && std::strcmp(sw, "0") != 0) return fail(kErrAccessDenied, "refused by NTSHIM_EVENTLOG_FAIL_REGISTER");
  std::string why;
  std::string lp = ntshim::path("eventlog/" + std::string(log) + ".log", &why);
  if (lp.empty()) {
    int e = errno;
    return fail(map_errno(e), "cannot make the event log's directory: " + why);
  }
  auto* s = new Source;
  s->name = std::string(source);
  s->log = std::string(log);
  s->log_fd = ::open(lp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string failed = lp;
  if (s->log_fd >= 0) {
    failed = lp + ".seq";
    s->seq_fd = ::open(failed.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (s->log_fd < 0 || s->seq_fd < 0) {
    int e = errno;
    close_source(s);
    return fail(map_errno(e), "cannot open " + failed + ": " + std::strerror(e));
  }
  struct stat st;
  if (::fstat(s->log_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_source(s);
    return fail(kErrAccessDenied, lp + " is not a regular file");
  }
  s->syslog_fd = open_syslog();
  if (err) *err = kOk;
  return s;
}

std::string last_failure() { return t_failure; }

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
  if (uint32_t rc = append_event(*h, e); rc != kOk) return rc;
  mirror(*h, type, category, event_id, strings);
  return kOk;
}

uint32_t deregister_source(Handle h) {
  if (!h) return kErrInvalidHandle;
  close_source(h);
  return kOk;
}

}  // namespace ntshim::eventlog
