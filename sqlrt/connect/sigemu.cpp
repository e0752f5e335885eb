// Interrupt bytes and the signal and timer layer. An armed socket
// association receives the peer's urgent byte: SIGURG only raises a flag,
// and the byte is read outside the handler, from the association whose
// socket holds it, into that association's interrupt-receive buffer. The
// signal table (0 to 49), the console control handler (run on a thread of
// its own, fed by SIGINT, SIGQUIT and SIGHUP), one-shot and periodic alarms
// that post a message to a thread, and the dummy signal calls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "transport_int.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/core.h"

namespace {

constexpr const char* kModule = "L:\\oslib\\nt_sig";
constexpr int32_t kUrgentWait = 200;  // ms an announced urgent byte is waited for

void w32ec(const char* text, int line) {
  std::fprintf(stderr, "%s: w32ec=%d at %s:%d\n", text, errno, kModule, line);
}

// --- Urgent bytes -------------------------------------------------------------

struct Armed {
  asf_assoc_t* a;
  asf_drvblk_t* b;
  int fd;
  int32_t netnum;
};

std::mutex g_armed_mutex;
std::vector<Armed> g_armed;
std::atomic<int> g_urgent{0};
struct sigaction g_host_urg{};  // the host program's SIGURG handler, kept
std::once_flag g_urg_once;

void on_sigurg(int sig, siginfo_t* info, void* uc) {
  g_urgent.store(1);
  if (g_host_urg.sa_flags & SA_SIGINFO) {
    if (g_host_urg.sa_sigaction) g_host_urg.sa_sigaction(sig, info, uc);
  } else if (g_host_urg.sa_handler != SIG_DFL && g_host_urg.sa_handler != SIG_IGN && g_host_urg.sa_handler) {
    g_host_urg.sa_handler(sig);
  }
}

void install_sigurg() {
  struct sigaction sa{};
  sa.sa_sigaction = on_sigurg;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old{};
  if (sigaction(SIGURG, &sa, &old) == 0) g_host_urg = old;
}

int sock_of(asf_drvblk_t* b) {
  int32_t w[2] = {-1, -1};
  asf_options_blk q{12, w};
  asfctx_t c{};
  return b->ops.info && b->ops.info(b, &q, &c) == 0 ? w[0] : -1;
}

// Reads the urgent byte of one armed socket when it holds one; in-band
// data is never read. 1 read, 0 none.
int32_t take_urgent(const Armed& e) {
  pollfd p{e.fd, POLLPRI, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLPRI)) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUrgentWait);
  for (;;) {
    char byte = 0;
    ssize_t n = ::recv(e.fd, &byte, 1, MSG_OOB | MSG_DONTWAIT);
    if (n == 1) {
      rscbufctl* c = nullptr;
      if (asf_buf_take(e.a, 6, &c) != 0) return 0;
      c->buff[0] = byte;
      c->p = c->buff;
      c->size = 1;
      asf_buf_put(e.a, 6, c);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    // Announced but not readable yet: wait a bounded time for it, never by
    // reading (and dropping) the data in front of it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINVAL)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd w{e.fd, POLLPRI, 0};
      if (::poll(&w, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) < 0 && errno != EINTR) return 0;
      continue;
    }
    return 0;
  }
}

int32_t intr_handler(int32_t netnum, asf_assoc_t* only) {
  std::lock_guard<std::mutex> lk(g_armed_mutex);
  int32_t got = -1;
  for (const Armed& e : g_armed)
    if (e.netnum == netnum && (!only || e.a == only) && asf_assoc_kind(e.a, nullptr) >= 0 && take_urgent(e))
      got = 0;
  return got;
}

// --- Signals -------------------------------------------------------------------

using handler_t = void (*)(int);
constexpr int kSignals = 50;
std::mutex g_sig_mutex;
handler_t g_sig[kSignals] = {};

// --- Thread messages and alarms --------------------------------------------------

struct Queue {
  std::deque<int32_t> params;
};
std::mutex g_msg_mutex;
std::condition_variable g_msg_cv;
std::map<int32_t, Queue> g_queues;
std::atomic<int32_t> g_periodic_tid{0};
std::atomic<int32_t> g_alarm_unit{1500};
std::atomic<uint64_t> g_periodic_gen{0};

int32_t this_tid() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

// The console handler's thread, fed through a pipe by the signal handlers.
int g_console_pipe[2] = {-1, -1};

void on_console_signal(int sig) {
  int saved = errno;
  char type = sig == SIGINT ? 0 : sig == SIGQUIT ? 1 : sig == SIGHUP ? 2 : 6;
  if (g_console_pipe[1] >= 0) {
    ssize_t n = ::write(g_console_pipe[1], &type, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

extern "C" {

int32_t sock_ioctl(int32_t s, int32_t cmd, int32_t arg) {
  if (cmd != 1) {
    errno = EINVAL;
    return -1;
  }
  // Command 1: the process that receives the socket's urgent signal.
  int rc;
  do {
    rc = ::fcntl(s, F_SETOWN, arg);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int32_t soc_arm(asf_assoc_t* a, asf_drvblk_t* b) {
  if (!a || !b) return -1;
  int fd = sock_of(b);
  if (fd < 0) return -1;
  std::call_once(g_urg_once, install_sigurg);
  if (sock_ioctl(fd, 1, static_cast<int32_t>(::getpid())) != 0) return -1;
  std::lock_guard<std::mutex> lk(g_armed_mutex);
  for (Armed& e : g_armed)
    if (e.a == a) {
      e = Armed{a, b, fd, b->netnum};
      return 0;
    }
  g_armed.push_back(Armed{a, b, fd, b->netnum});
  return 0;
}

void soc_disarm(asf_assoc_t* a) {
  std::lock_guard<std::mutex> lk(g_armed_mutex);
  g_armed.erase(std::remove_if(g_armed.begin(), g_armed.end(), [&](const Armed& e) { return e.a == a; }),
                g_armed.end());
}

int32_t tcp_intarm(asf_assoc_t* a, asf_drvblk_t* b) { return soc_arm(a, b); }
int32_t osi_intarm(asf_assoc_t* a, asf_drvblk_t* b) { return soc_arm(a, b); }
int32_t tcp_intr_handler(void) { return intr_handler(ASF_NET_TCP, nullptr); }
int32_t osi_intr_handler(void) { return intr_handler(ASF_NET_OSI, nullptr); }

int32_t soc_urgent_poll(asf_assoc_t* a) {
  g_urgent.store(0);
  std::lock_guard<std::mutex> lk(g_armed_mutex);
  for (const Armed& e : g_armed)
    if (e.a == a) return take_urgent(e) ? 0 : -1;
  return -1;
}

int32_t soc_urgent_signalled(void) { return g_urgent.load(); }

void nt_sig_default(int) {}
void nt_sig_ignore(int) {}

handler_t nt_signal(int32_t sig, handler_t h) {
  if (sig < 0 || sig >= kSignals) {
    errno = EINVAL;
    return reinterpret_cast<handler_t>(-1);
  }
  if (!h) h = nt_sig_default;
  else if (h == reinterpret_cast<handler_t>(1)) h = nt_sig_ignore;
  std::lock_guard<std::mutex> lk(g_sig_mutex);
  handler_t old = g_sig[sig];
  g_sig[sig] = h;
  return old;
}

int32_t nt_console_handler(int32_t type) {
  if (type == 0 || type == 1 || type == 2) {
    handler_t h;
    {
      std::lock_guard<std::mutex> lk(g_sig_mutex);
      h = g_sig[2];
    }
    if (!h || h == nt_sig_default) return 0;
    if (h != nt_sig_ignore) h(2);
    return 1;
  }
  if (type == 5 || type == 6) {
    w32ec("Control Shutdown Event Handler Called\n", 413);
    return 0;
  }
  return 0;
}

int32_t nt_sig_init(void) {
  static std::mutex m;
  std::lock_guard<std::mutex> lk(m);
  if (g_console_pipe[0] >= 0) return 0;
  if (::pipe2(g_console_pipe, O_CLOEXEC) != 0) {
    w32ec("Could not set control handler\n", 369);
    return -1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_console_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGQUIT, SIGHUP}) {
    if (sigaction(s, &sa, nullptr) != 0) {
      w32ec("Could not set control handler\n", 369);
      return -1;
    }
  }
  std::thread([fd = g_console_pipe[0]] {
    char t;
    for (;;) {
      ssize_t n = ::read(fd, &t, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      nt_console_handler(t);
    }
  }).detach();
  return 0;
}

int32_t nt_post_thread(int32_t tid, int32_t param) {
  if (tid == 0) return -1;
  std::lock_guard<std::mutex> lk(g_msg_mutex);
  g_queues[tid].params.push_back(param);
  g_msg_cv.notify_all();
  return 0;
}

// The next message posted to the calling thread; 0 with its parameter, -1
// when none came within the time.
int32_t nt_thread_message(int32_t* param, int32_t timeout_ms) {
  int32_t tid = this_tid();
  std::unique_lock<std::mutex> lk(g_msg_mutex);
  bool got = g_msg_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                               [&] { return !g_queues[tid].params.empty(); });
  if (!got) return -1;
  *param = g_queues[tid].params.front();
  g_queues[tid].params.pop_front();
  return 0;
}

void nt_timer_proc(int32_t tid) { nt_post_thread(tid, 4); }

int32_t nt_set_alarm_unit(int32_t ms) { return g_alarm_unit.exchange(ms > 0 ? ms : 1500); }

int32_t nt_alarm(int32_t n) {
  if (n <= 0) return 0;
  int32_t tid = this_tid();
  int64_t ms = static_cast<int64_t>(n) * g_alarm_unit.load();
  try {
    std::thread([tid, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      nt_timer_proc(tid);
    }).detach();
  } catch (...) {
    return 0;
  }
  return 1;
}

int32_t nt_alarm_periodic(int32_t ms) {
  if (ms <= 0) return 0;
  uint64_t gen = ++g_periodic_gen;  // a new periodic timer replaces the last
  try {
    std::thread([ms, gen] {
      while (g_periodic_gen.load() == gen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (g_periodic_gen.load() != gen) return;
        nt_timer_proc(g_periodic_tid.load());
      }
    }).detach();
  } catch (...) {
    return 0;
  }
  return 1;
}

void nt_set_periodic_thread(int32_t tid) { g_periodic_tid.store(tid); }

void nt_exit_thread(void) { pthread_exit(nullptr); }

int32_t AddEntryForSigInfo(void) {
  w32ec("Warning: Dummy AddEntryForSigInfo called\n", 532);
  return 0;
}
int32_t DelEntryForSigInfo(void) {
  w32ec("Warning: Dummy DelEntryForSigInfo called\n", 538);
  return 0;
}
int32_t NT_SetSigFlag(void) {
  w32ec("Warning: Dummy NT_SetSigFlag called\n", 545);
  return 0;
}
void SetAlarm(void) { w32ec("Warning: Dummy SetAlarm called\n", 552); }

}  // extern "C"
