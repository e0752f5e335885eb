#include "ntshim/eventlog.h"
#include "record_line.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <sched.h>
#include <set>
#include <vector>
#include <string>

namespace ntshim::eventlog {

// One event waiting to be written: its line without the record number
// (which is given under the file lock) and, once its batch is written, the
// result.
struct PendingEvent {
  std::string line;  // "#0 ..." as formatted, with the newline; the "#0" is replaced
  uint64_t record = 0;
  size_t number_len = 0;  // of "#<record>"
  uint32_t rc = kOk;
  PendingEvent* next = nullptr;   // the one pushed before it, while it waits
  std::atomic<bool> done{false};  // rc is final; the writer's last touch
};

struct Source {
  std::string name;
  std::string log;
  int log_fd = -1;
  int seq_fd = -1;  // the log's record counter
  bool mirror = false;  // events also go to the system log
  // Group commit among the threads sharing the handle (the file lock is the
  // open file's, so it does not keep them apart): events are pushed on a
  // lock-free stack while one thread writes the batch before; whoever
  // finds nobody writing takes the whole stack and writes it, in the order
  // it was pushed, with one writev under one lock. Callers wait for their
  // own event's `done`; sleeping ones sleep on `word`, which moves on
  // every batch answered and whenever a writer leaves events waiting.
  // The stack, changed by every caller, has a cache line of its own, apart
  // from what the waiting callers look at and the fields every report reads.
  alignas(64) std::atomic<PendingEvent*> waiting{nullptr};
  alignas(64) std::atomic<bool> writing{false};
  std::atomic<uint32_t> word{0};
  std::atomic<uint32_t> sleepers{0};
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

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Moves the waiting word on and wakes its sleepers (none asleep: no system
// call).
void signal_sleepers(Source& h) {
  h.word.fetch_add(1, std::memory_order_seq_cst);
  if (h.sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(h.word, INT_MAX);
}

// Writes a batch of events under the log's file lock: gives their record
// numbers, ends a last line left without its newline (a writer killed or
// cut short by a full disk, a file edited by hand) so that these lines do
// not run on from it, and writes all lines with one writev. A write cut
// short keeps the lines it wrote whole (their events are answered 0) and
// cuts the rest back off (those events fail); the numbers of the batch stay
// taken either way. `answer` runs once every event's result is final and
// its line is in the log (or cut off again): the counter's update and the
// unlock come after it, so the batch's callers do not wait for them (the
// counter only saves the next writer a look at the log; a writer killed
// before updating it leaves a counter that disagrees with the log, which
// is then recovered from the log's lines). The batch's events may be gone
// once `answer` has run.
template <class Answer>
void write_batch(Source& h, const std::vector<PendingEvent*>& batch, Answer answer) {
  auto fail_all = [&](uint32_t rc) {
    for (PendingEvent* p : batch) p->rc = rc;
    answer();
  };
  int r;
  do r = ::flock(h.log_fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  if (r != 0) return fail_all(map_errno(errno));
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{h.log_fd};
  struct stat st;
  if (::fstat(h.log_fd, &st) != 0) return fail_all(map_errno(errno));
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
  // Each line goes out as its number ("#12", in `numbers`) and the rest of
  // the formatted line after its "#0".
  std::string numbers;
  numbers.reserve(batch.size() * 21 + 1);
  if (tail != '\n') numbers += '\n';
  size_t lead = numbers.size();
  std::vector<iovec> iov;
  iov.reserve(batch.size() * 2 + 1);
  if (lead) iov.push_back({numbers.data(), lead});
  for (PendingEvent* p : batch) {
    p->record = ++last;
    size_t at = numbers.size();
    char num[24];
    int n = std::snprintf(num, sizeof num, "#%llu", static_cast<unsigned long long>(last));
    numbers.append(num, static_cast<size_t>(n));
    // numbers was reserved: its data does not move.
    p->number_len = static_cast<size_t>(n);
    iov.push_back({numbers.data() + at, p->number_len});
    iov.push_back({p->line.data() + 2, p->line.size() - 2});
  }
  uint64_t total = 0;
  for (const iovec& v : iov) total += v.iov_len;
  uint64_t written = 0;
  int err = 0;
  for (size_t i = 0; i < iov.size() && !err;) {
    int cnt = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t n = ::writev(h.log_fd, iov.data() + i, cnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = ENOSPC;
      break;
    }
    written += static_cast<uint64_t>(n);
    // Step over what was written; a short write goes on from inside an iovec.
    size_t left = static_cast<size_t>(n);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  if (written == total) {
    answer();
    write_seq(h.seq_fd, last, size + total);
    return;
  }
  // The lines written whole stay and their events are answered 0; the
  // rest is cut back off and those events fail.
  uint32_t rc = map_errno(err ? err : ENOSPC);
  bool whole = written >= lead;  // the newline ending a foreign part of a line
  uint64_t keep = whole ? size + lead : size;
  for (PendingEvent* p : batch) {
    uint64_t len = p->number_len + p->line.size() - 2;
    if (whole && keep + len - size <= written) {
      keep += len;
      p->rc = kOk;
    } else {
      whole = false;
      p->rc = rc;
    }
  }
  bool cut = ::ftruncate(h.log_fd, static_cast<off_t>(keep)) == 0;
  answer();
  // The numbers stay taken (a line cut short may carry one): never repeated.
  // A log that could not be cut back ends in a part of a line: the counter
  // then names a size the log does not have, so the next writer looks.
  write_seq(h.seq_fd, last, cut ? keep : ~uint64_t{0});
}

// Takes the waiting events when nobody is writing, writes them as one
// batch and answers them. Events pushed while it wrote are taken by their
// own callers, who see nobody writing (sleeping ones are woken for that).
void write_waiting_batch(Source& h) {
  bool idle = false;
  if (!h.writing.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) return;
  PendingEvent* top = h.waiting.exchange(nullptr, std::memory_order_acq_rel);
  if (top) {
    std::vector<PendingEvent*> batch;
    batch.reserve(64);
    for (PendingEvent* p = top; p; p = p->next) batch.push_back(p);
    std::reverse(batch.begin(), batch.end());  // pushed first, written first
    write_batch(h, batch, [&] {
      for (PendingEvent* p : batch) p->done.store(true, std::memory_order_seq_cst);  // p may go from here on
      signal_sleepers(h);
    });
  }
  h.writing.store(false, std::memory_order_seq_cst);
  if (h.waiting.load(std::memory_order_seq_cst)) signal_sleepers(h);
}

// How long a caller yields its processor, waiting for its batch, before it
// sleeps until woken.
constexpr std::chrono::microseconds kYieldWait{200};

// Appends one event: as part of the batch of whoever is writing, or by
// writing the waiting events itself when nobody is.
uint32_t append_event(Source& h, const Event& f, std::span<const std::string_view> strings,
                      std::span<const std::byte> data) {
  PendingEvent me;
  append_record_line(me.line, f, strings, data);  // "#0 ...": the number is given in the batch
  me.line += '\n';
  me.next = h.waiting.load(std::memory_order_relaxed);
  while (!h.waiting.compare_exchange_weak(me.next, &me, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  // A batch is written in some tens of microseconds: before it sleeps, the
  // caller gives its processor to whoever else may run for kYieldWait and
  // looks again, so that the writer mostly has nobody to wake (a wake-up
  // from another processor costs more than the write) and the caller goes
  // on where its own client runs.
  auto spin_until = std::chrono::steady_clock::now() + kYieldWait;
  bool yielding = true;
  for (unsigned n = 0;; ++n) {
    uint32_t seen = h.word.load(std::memory_order_seq_cst);
    if (me.done.load(std::memory_order_seq_cst)) return me.rc;
    if (!h.writing.load(std::memory_order_seq_cst)) {
      write_waiting_batch(h);
      continue;
    }
    if (yielding) {
      if (n % 16 != 15 || std::chrono::steady_clock::now() < spin_until) {
        ::sched_yield();
        continue;
      }
      yielding = false;
    }
    h.sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Looked at again once counted: a writer that finished before the count
    // was seen has moved the word on or left nobody writing.
    if (!me.done.load(std::memory_order_seq_cst) && h.writing.load(std::memory_order_seq_cst))
      futex_wait(h.word, seen);
    h.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// The process id for the events' lines, asked of the kernel once per
// process (a forked child asks again).
std::atomic<pid_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
pid_t own_pid() {
  static const bool watched = (::pthread_atfork(nullptr, nullptr, forget_pid), true);
  (void)watched;
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = ::getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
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

// Whether the system log's socket can be reached, checked by connecting to
// it: at the first mirrored event, then again only once the back-off after
// a failed check has passed (and, while it can be reached, once per back-off
// too), never on every event. Process-wide, as the socket is.
struct LogSocketState {
  std::mutex lock;
  bool checked = false;
  bool reachable = false;
  int64_t next_check_ms = 0;  // monotonic
  bool off_said = false;      // the current outage was noted in an event log
  std::atomic<uint32_t> retry_ms{30000};
  // While the socket cannot be reached: the next check's time, read
  // without the lock (0 while it can be reached).
  std::atomic<int64_t> skip_until{0};
};
LogSocketState& log_socket() {
  static LogSocketState* s = new LogSocketState;
  return *s;
}

constexpr const char* kLogSocket = "/dev/log";

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 0 when the log socket takes a connection, else the errno.
int probe_log_socket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, kLogSocket, sizeof a.sun_path - 1);
  int e = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// The system log's mirror of an event, through syslog(3) with the source
// as the ident. openlog keeps a pointer to the ident, so each source's name
// is kept for the life of the process; the lock keeps two sources' idents
// from crossing. When the log socket cannot be reached the event is not
// mirrored, and `*off_note` gets the text that says so once per outage.
void mirror(const Source& s, Type type, uint16_t category, uint32_t id,
            std::span<const std::string_view> strings, std::string* off_note) {
  if (!s.mirror) return;
  LogSocketState& ls = log_socket();
  int64_t now = mono_ms();
  if (now < ls.skip_until.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(ls.lock);
  if (!ls.checked || now >= ls.next_check_ms) {
    int e = probe_log_socket();
    ls.checked = true;
    ls.reachable = e == 0;
    ls.next_check_ms = now + ls.retry_ms.load();
    ls.skip_until.store(ls.reachable ? 0 : ls.next_check_ms, std::memory_order_relaxed);
    if (ls.reachable) {
      ls.off_said = false;
    } else if (!ls.off_said) {
      ls.off_said = true;
      char note[256];
      std::snprintf(note, sizeof note,
                    "The system log (%s) cannot be reached: %s. Events are not mirrored to it; "
                    "tried again every %u ms.",
                    kLogSocket, std::strerror(e), static_cast<unsigned>(ls.retry_ms.load()));
      *off_note = note;
    }
  }
  if (!ls.reachable) return;
  std::string msg;
  char idtxt[64];
  std::snprintf(idtxt, sizeof idtxt, "[%s id 0x%08X category %u] ", std::string(type_name(type)).c_str(),
                id, category);
  msg += idtxt;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) msg += " | ";
    for (char c : strings[i]) msg += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  if (msg.size() > 8000) msg.resize(8000);
  static std::set<std::string, std::less<>>* idents = new std::set<std::string, std::less<>>;
  auto it = idents->insert(s.name).first;
  ::openlog(it->c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  ::syslog(syslog_priority(type), "%s", msg.c_str());
}

// NTSHIM_SYSLOG=0 (or "off") turns the mirror off; NTSHIM_SYSLOG_RETRY_MS
// is the back-off of the log socket's check (default 30000).
bool mirror_wanted() {
  const char* v = std::getenv("NTSHIM_SYSLOG");
  bool want = !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0));
  if (want) {
    uint32_t ms = 30000;
    if (const char* r = std::getenv("NTSHIM_SYSLOG_RETRY_MS"); r && *r) {
      char* end = nullptr;
      unsigned long n = std::strtoul(r, &end, 10);
      if (end != r && *end == 0 && n >= 1 && n <= 86400000) ms = static_cast<uint32_t>(n);
    }
    log_socket().retry_ms.store(ms);
  }
  return want;
}

void close_source(Source* s) {
  if (s->log_fd >= 0) ::close(s->log_fd);
  if (s->seq_fd >= 0) ::close(s->seq_fd);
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
  s->mirror = mirror_wanted();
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
  Event f;  // its strings and data come from the caller's spans
  f.time = ::time(nullptr);
  f.source = h->name;
  f.type = type;
  f.category = category;
  f.event_id = event_id;
  f.uid = uid;
  f.pid = own_pid();
  if (uint32_t rc = append_event(*h, f, strings, data); rc != kOk) return rc;
  std::string off_note;
  mirror(*h, type, category, event_id, strings, &off_note);
  if (!off_note.empty()) {
    // Said once per outage, in the source's own log, as a warning.
    Event n;
    n.time = ::time(nullptr);
    n.source = h->name;
    n.type = Type::warning;
    n.pid = f.pid;
    std::string_view note[] = {off_note};
    append_event(*h, n, note, {});
  }
  return kOk;
}

uint32_t deregister_source(Handle h) {
  if (!h) return kErrInvalidHandle;
  close_source(h);
  return kOk;
}

}  // namespace ntshim::eventlog
