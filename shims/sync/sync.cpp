/*
 * Implements the named events and semaphores as memory-mapped files shared between processes, and
 * the kill channel as a local socket. create_or_open() or open_existing() yields a mapping of
 * Shared, and the Event and Semaphore methods then work alike: lock its mutex, test or change the
 * fields, signal or wait on its condition, unlock. Event names that kill_name_pid() recognises
 * skip the file and go through send_to_channel() to the KillChannel of the target process. There
 * listen() must come before wait(), which handles one caller at a time until a set or a stop
 * arrives.
 */
#include "ntshim/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "ntshim/root.h"

namespace ntshim::sync {

// The shared state of a named object (one page of its file).
struct Shared {
  // Stays 0 until the object is set up, since a new file is filled with zero bytes;
  // open_existing() refuses any value other than kMagic.
  uint32_t magic;
  uint32_t kind;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  uint32_t manual_reset;
  uint32_t signaled;
  uint64_t pulse_gen;    // raised by a manual-reset pulse
  uint32_t waiters;
  uint32_t pulse_tokens; // releases left by an auto-reset pulse
  int32_t count;
  int32_t maximum;
};

namespace {

constexpr uint32_t kMagic = 0x4e53594e;  // "NSYN"
constexpr uint32_t kEvent = 1, kSemaphore = 2;

std::string escape(std::string_view name) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes above 127 still give a table index of 0 to 15. The backslash in
  // "Global\x" is 0x5c, which gives "Global%5cx"; "%" itself is escaped too, so two names cannot
  // share a file.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // A bare "." or ".." would name a folder. The added "%" cannot clash with an escape, which has
  // two hex digits after it.
  if (out.empty() || out == "." || out == "..") out = "%" + out;
  return out;
}

std::string object_path(std::string_view name) {
  if (name.empty() || name.size() > 200) return {};
  return ntshim::path("sync/" + escape(name));
}

// Locks a robust mutex, taking over one left by a dead holder.
bool lock(Shared* s) {
  int rc = pthread_mutex_lock(&s->mu);
  // The mutex is held when EOWNERDEAD comes back. Without the consistent call the later unlock
  // would make it unusable for every process.
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&s->mu);
    return true;
  }
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}
void unlock(Shared* s) { pthread_mutex_unlock(&s->mu); }

Shared* map_fd(int fd) {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
}

// Opens an existing object file and checks it is ours and of the kind.
Shared* open_existing(const std::string& path, uint32_t kind) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // An empty file would raise SIGBUS on the first read of its mapping, hence the size check. Any
  // group or other permission is refused: mode 0640 leaves 040 after the mask.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && geteuid() != 0) ||
      (st.st_mode & 077) != 0 || st.st_size < static_cast<off_t>(sizeof(Shared))) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  Shared* s = map_fd(fd);
  ::close(fd);
  if (!s) return nullptr;
  // Pairs with the release store in create_or_open(), so the fields read after a matching magic
  // are the finished ones.
  uint32_t magic = __atomic_load_n(&s->magic, __ATOMIC_ACQUIRE);
  if (magic != kMagic || s->kind != kind) {
    int e = magic != kMagic ? EINVAL : EEXIST;
    munmap(s, sizeof(Shared));
    errno = e;
    return nullptr;
  }
  return s;
}

// Creates the object file atomically: a fully set-up temporary file is
// linked to the name; when the name exists the existing object is opened.
Shared* create_or_open(const std::string& path, uint32_t kind, uint32_t manual, uint32_t signaled,
                       int32_t count, int32_t maximum, bool* existed) {
  if (existed) *existed = false;
  // Another round is needed only when the name appeared between the failed open and the link. The
  // next open then finds it, unless the name was removed meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Shared* s = open_existing(path, kind)) {
      if (existed) *existed = true;
      return s;
    }
    if (errno != ENOENT) return nullptr;
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    fchmod(fd, 0600);
    // The file grows with zero bytes, so pulse_gen, waiters and pulse_tokens, which are not set
    // below, start at 0.
    if (ftruncate(fd, sizeof(Shared)) != 0) {
      int e = errno;
      ::close(fd);
      unlink(tmp.c_str());
      errno = e;
      return nullptr;
    }
    Shared* s = map_fd(fd);
    ::close(fd);
    if (!s) {
      unlink(tmp.c_str());
      return nullptr;
    }
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->mu, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    // Must be the clock that deadline_after() reads, or time-outs would be compared with unrelated
    // times.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&s->cv, &ca);
    pthread_condattr_destroy(&ca);
    s->kind = kind;
    s->manual_reset = manual;
    s->signaled = signaled;
    s->count = count;
    s->maximum = maximum;
    // Published last: an opener that sees the magic sees the rest.
    __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
    msync(s, sizeof(Shared), MS_SYNC);
    // link() fails with EEXIST when the name is taken, where rename() would replace an object
    // others already use.
    int rc = link(tmp.c_str(), path.c_str());
    int e = errno;
    unlink(tmp.c_str());
    if (rc == 0) return s;
    munmap(s, sizeof(Shared));
    if (e != EEXIST) {
      errno = e;
      return nullptr;
    }
    // Someone else created it first: open theirs.
  }
  errno = EAGAIN;
  return nullptr;
}

// pthread_cond_timedwait() wants an absolute time with nanoseconds below one second. At 10.7 s,
// 1500 ms gives 11 s and 1200000000 ns, which is carried over to 12.2 s.
timespec deadline_after(int64_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

// Waits on the object's condition until ready() or the time-out; the mutex
// is held on entry and on return.
template <class Ready>
Wait wait_until(Shared* s, int64_t timeout_ms, Ready ready) {
  timespec ts{};
  if (timeout_ms >= 0) ts = deadline_after(timeout_ms);
  // The condition is tested first, so a time-out of 0 is a poll that can still succeed, and tested
  // again after a wake-up, which may be spurious or meant for another waiter.
  while (!ready()) {
    if (timeout_ms == 0) return Wait::timeout;
    int rc = timeout_ms < 0 ? pthread_cond_wait(&s->cv, &s->mu)
                            : pthread_cond_timedwait(&s->cv, &s->mu, &ts);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&s->mu);
    } else if (rc == ETIMEDOUT) {
      // A release may arrive while the timed-out thread waits to get the mutex back; it counts as
      // success.
      if (ready()) break;
      return Wait::timeout;
    } else if (rc != 0) {
      errno = rc;
      return Wait::failed;
    }
  }
  return Wait::signaled;
}

bool kill_name_pid(std::string_view name, pid_t* pid) {
  constexpr std::string_view suffix = "KILLEVENT";
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  // Nine digits, at most 999999999, fit a 32-bit pid_t. A longer number, like 0 or a non-digit,
  // makes it an ordinary name: "1234KILLEVENT" gives 1234, "12aKILLEVENT" a file.
  if (digits.size() > 9) return false;
  long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

}  // namespace

// ---- events ----

Event::~Event() { close(); }
Event::Event(Event&& o) noexcept : map_(o.map_), kill_pid_(o.kill_pid_) {
  o.map_ = nullptr;
  o.kill_pid_ = 0;
}
Event& Event::operator=(Event&& o) noexcept {
  if (this != &o) {
    close();
    map_ = o.map_;
    kill_pid_ = o.kill_pid_;
    o.map_ = nullptr;
    o.kill_pid_ = 0;
  }
  return *this;
}
void Event::close() {
  if (map_) munmap(map_, sizeof(Shared));
  map_ = nullptr;
  kill_pid_ = 0;
}

Event Event::create(std::string_view name, bool manual_reset, bool initially_set, bool* existed) {
  Event ev;
  pid_t pid;
  if (kill_name_pid(name, &pid)) {
    // A kill event exists only as its process's channel.
    if (pid != getpid()) {
      // The process is not contacted here: valid() is true even if it does not exist, and set() is
      // what fails then.
      ev.kill_pid_ = pid;
      if (existed) *existed = true;
      return ev;
    }
    errno = EEXIST;
    return ev;
  }
  std::string path = object_path(name);
  if (path.empty()) {
    errno = EINVAL;
    return ev;
  }
  ev.map_ = create_or_open(path, kEvent, manual_reset, initially_set, 0, 0, existed);
  return ev;
}

Event Event::open(std::string_view name) {
  Event ev;
  pid_t pid;
  if (kill_name_pid(name, &pid)) {
    ev.kill_pid_ = pid;
    return ev;
  }
  std::string path = object_path(name);
  if (path.empty()) {
    errno = EINVAL;
    return ev;
  }
  ev.map_ = open_existing(path, kEvent);
  return ev;
}

bool Event::remove(std::string_view name) {
  std::string path = object_path(name);
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  // Only the name goes. Open handles keep the old object, and a later create makes a separate one
  // under the same name.
  return unlink(path.c_str()) == 0;
}

bool Event::set() {
  if (kill_pid_ > 0) return set_kill_event(kill_pid_);
  if (!map_) {
    errno = EBADF;
    return false;
  }
  if (!lock(map_)) return false;
  map_->signaled = 1;
  if (map_->manual_reset) pthread_cond_broadcast(&map_->cv);
  else pthread_cond_signal(&map_->cv);
  unlock(map_);
  return true;
}

bool Event::reset() {
  if (!map_) {
    errno = kill_pid_ > 0 ? ENOTSUP : EBADF;
    return false;
  }
  if (!lock(map_)) return false;
  map_->signaled = 0;
  unlock(map_);
  return true;
}

bool Event::pulse() {
  if (kill_pid_ > 0) return set_kill_event(kill_pid_);
  if (!map_) {
    errno = EBADF;
    return false;
  }
  if (!lock(map_)) return false;
  // Waiters compare pulse_gen with the value they saw on entry, so a later arrival, which starts
  // from the new value, is not released.
  if (map_->manual_reset) {
    ++map_->pulse_gen;
    pthread_cond_broadcast(&map_->cv);
  } else if (map_->waiters > map_->pulse_tokens) {
    // There are no more tokens than waiters: with 2 waiting, two quick pulses give 2 tokens and a
    // third adds none. Each token releases one waiter.
    ++map_->pulse_tokens;
    pthread_cond_broadcast(&map_->cv);
  }
  map_->signaled = 0;
  unlock(map_);
  return true;
}

Wait Event::wait(int64_t timeout_ms) {
  if (!map_) {
    errno = kill_pid_ > 0 ? ENOTSUP : EBADF;
    return Wait::failed;
  }
  Shared* s = map_;
  if (!lock(s)) return Wait::failed;
  uint64_t gen = s->pulse_gen;
  ++s->waiters;
  bool by_token = false;
  Wait r = wait_until(s, timeout_ms, [&] {
    if (s->signaled) return true;
    if (s->manual_reset) return s->pulse_gen != gen;
    if (s->pulse_tokens > 0) {
      by_token = true;
      return true;
    }
    return false;
  });
  --s->waiters;
  if (r == Wait::signaled && !s->manual_reset) {
    if (by_token && !s->signaled) --s->pulse_tokens;
    else s->signaled = 0;
  }
  // Leftover tokens would release a later wait by a past pulse. If a lone waiter has a token but
  // set() comes before it wakes, it takes the signal, and the token is dropped here as waiters is
  // 0.
  if (s->pulse_tokens > s->waiters) s->pulse_tokens = s->waiters;
  unlock(s);
  return r;
}

// ---- semaphores ----

Semaphore::~Semaphore() { close(); }
Semaphore::Semaphore(Semaphore&& o) noexcept : map_(o.map_) { o.map_ = nullptr; }
Semaphore& Semaphore::operator=(Semaphore&& o) noexcept {
  if (this != &o) {
    close();
    map_ = o.map_;
    o.map_ = nullptr;
  }
  return *this;
}
void Semaphore::close() {
  if (map_) munmap(map_, sizeof(Shared));
  map_ = nullptr;
}

Semaphore Semaphore::create(std::string_view name, int32_t initial, int32_t maximum, bool* existed) {
  Semaphore sem;
  std::string path = object_path(name);
  if (path.empty() || maximum <= 0 || initial < 0 || initial > maximum) {
    errno = EINVAL;
    return sem;
  }
  sem.map_ = create_or_open(path, kSemaphore, 0, 0, initial, maximum, existed);
  return sem;
}

Semaphore Semaphore::open(std::string_view name) {
  Semaphore sem;
  std::string path = object_path(name);
  if (path.empty()) {
    errno = EINVAL;
    return sem;
  }
  sem.map_ = open_existing(path, kSemaphore);
  return sem;
}

bool Semaphore::remove(std::string_view name) { return Event::remove(name); }

bool Semaphore::release(int32_t count, int32_t* previous) {
  if (!map_) {
    errno = EBADF;
    return false;
  }
  if (count <= 0) {
    errno = EINVAL;
    return false;
  }
  if (!lock(map_)) return false;
  if (previous) *previous = map_->count;
  // Written as a subtraction so that the sum cannot overflow. With maximum 5 and count 3, a
  // release of 2 passes and one of 3 fails, leaving the count alone.
  if (count > map_->maximum - map_->count) {
    unlock(map_);
    errno = EOVERFLOW;
    return false;
  }
  map_->count += count;
  pthread_cond_broadcast(&map_->cv);
  unlock(map_);
  return true;
}

Wait Semaphore::wait(int64_t timeout_ms) {
  if (!map_) {
    errno = EBADF;
    return Wait::failed;
  }
  Shared* s = map_;
  if (!lock(s)) return Wait::failed;
  Wait r = wait_until(s, timeout_ms, [&] { return s->count > 0; });
  if (r == Wait::signaled) --s->count;
  unlock(s);
  return r;
}

// ---- kill channel ----

namespace {

// Sent with sizeof, so the closing zero byte travels too: 4 bytes here and 5 for STOP, which
// wait() checks exactly.
constexpr char kSetMsg[] = "SET";
constexpr char kStopMsg[] = "STOP";

// Connects to the channel of pid and sends msg; the reply or "". Without
// wait_reply nothing blocks: the message is queued for the channel's thread
// and "OK" returned once it is.
std::string send_to_channel(pid_t pid, const char* msg, size_t len, bool wait_reply = true);

socklen_t kill_address(pid_t pid, sockaddr_un* a) {
  std::memset(a, 0, sizeof(*a));
  a->sun_family = AF_UNIX;
  std::string n = "ntshim.kill." + kill_event_name(pid);
  std::memcpy(a->sun_path + 1, n.data(), n.size());  // abstract name
  // Abstract names have no terminator, so the length must count exactly the bytes in use; trailing
  // zeros would make it another name.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n.size());
}

}  // namespace

std::string kill_event_name(pid_t pid) { return std::to_string(pid) + "KILLEVENT"; }

namespace {
std::string send_to_channel(pid_t pid, const char* msg, size_t len, bool wait_reply) {
  // SOCK_SEQPACKET keeps each message whole, so one recv() gets one message. In non-blocking mode
  // a full queue makes connect() fail instead of waiting.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait_reply ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return {};
  sockaddr_un a;
  socklen_t alen = kill_address(pid, &a);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), alen) != 0) {
    int e = errno;
    ::close(fd);
    errno = (e == ECONNREFUSED || e == ENOENT) ? ESRCH : e;
    return {};
  }
  // Anyone may bind an abstract name: only the process itself is its
  // channel.
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.pid != pid) {
    ::close(fd);
    errno = EPERM;
    return {};
  }
  bool ok = send(fd, msg, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
  if (!wait_reply) {
    ::close(fd);
    return ok ? "OK" : "";
  }
  // "DENIED" with its zero byte is 7 bytes, the most that is read, so the eighth stays 0 and ends
  // the string.
  char reply[8] = {};
  ssize_t n = ok ? recv(fd, reply, sizeof reply - 1, 0) : -1;
  ::close(fd);
  if (n <= 0) {
    errno = EPERM;
    return {};
  }
  return reply;
}
}  // namespace

bool set_kill_event(pid_t pid) {
  std::string r = send_to_channel(pid, kSetMsg, sizeof kSetMsg);
  if (r == "OK") return true;
  if (!r.empty()) errno = EPERM;
  return false;
}

KillChannel::~KillChannel() { close(); }

bool KillChannel::listen() {
  close();
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len = kill_address(getpid(), &a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  fd_ = fd;
  return true;
}


bool KillChannel::wait() {
  for (;;) {
    // Read anew each round, because close() may have replaced it with -1.
    int lfd = fd_;
    if (lfd < 0) {
      errno = EBADF;
      return false;
    }
    // Wait for a caller first: a blocked accept holds a descriptor number
    // of the process the whole time it waits.
    pollfd p{lfd, POLLIN, 0};
    int r = poll(&p, 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return false;
    }
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or memory: the caller stays queued; try again
      // shortly instead of losing the channel for good.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        timespec ts{0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        continue;
      }
      return false;
    }
    ucred cred{};
    socklen_t cl = sizeof cred;
    bool allowed = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 &&
                   (cred.uid == 0 || cred.uid == geteuid() || cred.uid == getuid());
    char msg[8] = {};
    bool is_set = false, is_stop = false;
    if (allowed) {
      // Callers are served one by one, so the time limit keeps a silent one from holding up the
      // rest for more than 5 seconds.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = recv(c, msg, sizeof msg - 1, 0);
      is_set = n == static_cast<ssize_t>(sizeof kSetMsg) && std::strcmp(msg, kSetMsg) == 0;
      // Only the process itself may stop its channel.
      is_stop = n == static_cast<ssize_t>(sizeof kStopMsg) && std::strcmp(msg, kStopMsg) == 0 &&
                cred.pid == getpid();
    }
    const char* reply = is_set || is_stop ? "OK" : "DENIED";
    // Answered before wait() returns, as set_kill_event() blocks until the reply comes.
    send(c, reply, std::strlen(reply) + 1, MSG_NOSIGNAL);
    ::close(c);
    if (is_set) return true;
    if (is_stop) {
      errno = ECANCELED;
      return false;
    }
  }
}

// The stop is queued, not awaited: the channel's thread may not be running
// (not started yet, or stuck in a forked child), and a process ending must
// not wait for it.
void KillChannel::shutdown() {
  // Goes through the channel's own socket, so it wakes the poll() in wait(), which then returns
  // false with ECANCELED.
  if (fd_ >= 0) send_to_channel(getpid(), kStopMsg, sizeof kStopMsg, false);
}

void KillChannel::close() {
  // The exchange lets only one of two concurrent callers see the descriptor, so it is closed once.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace ntshim::sync
