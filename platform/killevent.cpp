// The kill-event thread, event handlers, the debugger wait hook and delay.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hb_internal.h"
#include "hostbase/ntservice.h"
#include "ntshim/sync.h"

extern "C" {
HB_EXPORT int32_t Quit = 0;
}

namespace {

void default_kill_handler(int32_t code) {
  std::fflush(nullptr);
  _exit(code);
}

std::atomic<kill_handler_fn> kill_handler{default_kill_handler};
std::atomic<uint32_t> handler_thread{0};
std::atomic<int32_t> kill_pid{0};  // process whose kill thread runs
std::atomic<ntshim::sync::KillChannel*> channel{nullptr};

// Console events: SIGINT (Ctrl+C, code 0) and SIGQUIT (Ctrl+Break, code 1)
// are passed to the handler from a thread of their own, as the console
// does.
std::atomic<kill_handler_fn> console_handler{nullptr};
int console_pipe[2] = {-1, -1};
std::atomic<int32_t> console_thread_pid{0};  // process whose console thread runs

std::atomic<bool> wait_first{false};
std::atomic<bool> waiting{false};

// Threads of this library created but not yet running their own code. A
// fork waits for them: a thread still being set up may hold a lock of the
// allocator (the sanitizers' allocator has no fork handler), and a child
// forked then could never allocate on that lock again, nor start a thread.
std::atomic<int> threads_starting{0};

void thread_running() { threads_starting.fetch_sub(1, std::memory_order_release); }

void wait_for_starting_threads() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (threads_starting.load(std::memory_order_acquire) > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Bounded: a thread that cannot start (or a fork from a constructor
    // while the loader holds what the thread needs) must not stop the fork.
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > 2000) return;
    timespec ts{0, 100 * 1000};
    nanosleep(&ts, nullptr);
  }
}

std::atomic<hb_delay_fn> delay_func{nullptr};
std::atomic<hb_sleep_fn> sleep_func{nullptr};
std::atomic<hb_ticks_fn> ticks_func{nullptr};

// Waits on the channel made by kill_thread_start, then calls the handler.
void* kill_thread(void* arg) {
  thread_running();
  auto* ch = static_cast<ntshim::sync::KillChannel*>(arg);
  bool fired = ch->wait();
  int e = errno;
  channel = nullptr;
  ch->close();
  if (!fired) {
    if (e != ECANCELED) hb_dprintf(2, "regeventthread failed, %d\n", e);
    delete ch;
    return nullptr;
  }
  delete ch;
  kill_handler.load()(9);
  return nullptr;
}

// Runs in whatever the interrupted thread was doing: it keeps that code's
// errno, and never blocks (the pipe's write end is non-blocking; when the
// pipe is full because the handler has not finished, the event is dropped).
void console_signal(int sig) {
  int saved = errno;
  char c = sig == SIGINT ? 0 : 1;
  if (console_pipe[1] >= 0) {
    ssize_t r = write(console_pipe[1], &c, 1);
    (void)r;
  }
  errno = saved;
}

bool make_console_pipe() {
  if (pipe2(console_pipe, O_CLOEXEC) != 0) {
    console_pipe[0] = console_pipe[1] = -1;
    return false;
  }
  int fl = fcntl(console_pipe[1], F_GETFL);
  if (fl < 0 || fcntl(console_pipe[1], F_SETFL, fl | O_NONBLOCK) != 0) {
    close(console_pipe[0]);
    close(console_pipe[1]);
    console_pipe[0] = console_pipe[1] = -1;
    return false;
  }
  return true;
}

void* console_thread(void*) {
  thread_running();
  for (;;) {
    char c;
    ssize_t n = read(console_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (kill_handler_fn h = console_handler.load()) h(c);
  }
}

// Once per process (again in a forked child).
void start_console_thread() {
  int32_t pid = hb::pid();
  int32_t old = console_thread_pid.load();
  if (old == pid || !console_thread_pid.compare_exchange_strong(old, pid)) return;
  if (console_pipe[0] < 0 && !make_console_pipe()) return;
  pthread_t th;
  pthread_attr_t at;
  pthread_attr_init(&at);
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  threads_starting.fetch_add(1);
  if (pthread_create(&th, &at, console_thread, nullptr) != 0) {
    thread_running();
    close(console_pipe[0]);
    close(console_pipe[1]);
    console_pipe[0] = console_pipe[1] = -1;
  }
  pthread_attr_destroy(&at);
}

// A forked child gets a console channel of its own: through the parent's
// pipe its console events would reach the parent's handler. Its thread
// starts with the child's first data-area use; events wait in the pipe.
void console_atfork_child() {
  threads_starting.store(0);  // the child has none of its parent's threads
  if (console_pipe[0] < 0) return;
  close(console_pipe[0]);
  close(console_pipe[1]);
  console_pipe[0] = console_pipe[1] = -1;
  make_console_pipe();
}
__attribute__((constructor)) void watch_forks() {
  pthread_atfork(wait_for_starting_threads, nullptr, console_atfork_child);
}

void set_console(int how, kill_handler_fn fn) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  if (how == 0) {
    sa.sa_handler = SIG_IGN;
    sigaction(SIGINT, &sa, nullptr);
  } else if (how == 1) {
    sa.sa_handler = SIG_DFL;
    sigaction(SIGINT, &sa, nullptr);
  } else {
    start_console_thread();
    console_handler = fn;
    sa.sa_handler = console_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
  }
}

void system_sleep(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  if (ms == 0) {
    sched_yield();
    return;
  }
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t system_ticks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void do_sleep(uint32_t ms) {
  hb_sleep_fn f = sleep_func.load();
  if (f) f(ms);
  else system_sleep(ms);
}

uint32_t ticks() {
  hb_ticks_fn f = ticks_func.load();
  return f ? f() : system_ticks();
}

void debug_wait() {
  while (waiting.load()) {
    hb_dprintf(0, "%d waiting to be debugged\n", static_cast<int>(getpid()));
    delay(10000);
  }
}

__attribute__((destructor)) void stop_kill_thread() {
  // A library being unloaded must not leave its thread behind.
  if (kill_pid.load() != hb::pid()) return;
  if (ntshim::sync::KillChannel* ch = channel.load()) ch->shutdown();
}

}  // namespace

namespace hb {

void kill_thread_start() {
  int32_t pid = hb::pid();
  int32_t old = kill_pid.load();
  if (old == pid) return;
  if (!kill_pid.compare_exchange_strong(old, pid)) return;
  if (old != 0 && console_handler.load()) start_console_thread();
  // In a forked child the parent's channel came along without its thread:
  // its copy of the listening socket would keep the parent's name bound.
  if (old != 0) {
    if (ntshim::sync::KillChannel* inherited = channel.exchange(nullptr)) {
      inherited->close();
      delete inherited;
    }
  }
  // The event exists once this returns; the thread only waits on it.
  auto* ch = new ntshim::sync::KillChannel;
  if (!ch->listen()) {
    hb_dprintf(2, "regeventthread failed, %d\n", errno);
    delete ch;
    return;
  }
  channel = ch;
  pthread_t th;
  pthread_attr_t at;
  pthread_attr_init(&at);
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&at, 256 * 1024);
  threads_starting.fetch_add(1);
  if (int rc = pthread_create(&th, &at, kill_thread, ch); rc != 0) {
    thread_running();
    channel = nullptr;
    delete ch;
    hb_dprintf(2, "regeventthread failed, %d\n", rc);
  }
  pthread_attr_destroy(&at);
}

}  // namespace hb

extern "C" {

HB_EXPORT int32_t regevent(int32_t kind, void* record) {
  if (kind == 13 || !record) return 0;
  intptr_t h = *static_cast<intptr_t*>(record);
  uint32_t me = hb::thread_id();
  if (h == 0) {
    if (handler_thread.load() == me) {
      kill_handler = default_kill_handler;
      handler_thread = 0;
    }
  } else if (h != 1) {
    kill_handler = reinterpret_cast<kill_handler_fn>(h);
    handler_thread = me;
  }
  if (hb::run_by_service()) {
    if (h != 0 && h != 1) sethandlerfunc(reinterpret_cast<kill_handler_fn>(h));
    return 0;
  }
  set_console(h == 0 ? 0 : h == 1 ? 1 : 2, reinterpret_cast<kill_handler_fn>(h));
  return 0;
}

HB_EXPORT void debug_check(const char* name) {
  if (wait_first.exchange(false)) {
    waiting = true;
    debug_wait();
    return;
  }
  if (!waiting.load() || !name) return;
  const char* list = std::getenv("CBX_DEBUGPROCS");
  if (!list) return;
  std::string l = list;
  size_t n = std::strlen(name);
  size_t i = 0;
  while (i <= l.size()) {
    size_t j = l.find(',', i);
    if (j == std::string::npos) j = l.size();
    std::string e = l.substr(i, j - i);
    if (e.size() >= n && strncasecmp(e.c_str(), name, n) == 0) {
      debug_wait();
      return;
    }
    i = j + 1;
  }
}

HB_EXPORT uint32_t delay(uint32_t ms) {
  if (hb_delay_fn f = delay_func.load()) return f(ms);
  uint32_t step = ms < 10 ? 0 : ms < 100 ? 10 : ms < 500 ? 100 : 500;
  hb::ProcArea* p = hb::proc();
  uint32_t start = ticks();
  uint32_t now;
  do {
    do_sleep(step);
    if (p->delay_type == 1) do_sleep(0);
    else if (p->delay_peek && p->delay_peek() == 1) return 1;
    now = ticks();
  } while (now - start < ms);
  return now;
}

HB_EXPORT void Set_Delay_PeekFunc(int (*peek)(void)) {
  hb::ProcArea* p = hb::proc();
  hb::ProcLock l;
  p->delay_peek = peek;
}

HB_EXPORT void Set_Delay_Type(int32_t type) {
  hb::ProcArea* p = hb::proc();
  hb::ProcLock l;
  p->delay_type = type;
}

HB_EXPORT hb_delay_fn hb_set_delay_func(hb_delay_fn fn) { return delay_func.exchange(fn); }

HB_EXPORT void hb_set_delay_clock(hb_sleep_fn sleep_fn, hb_ticks_fn ticks_fn) {
  sleep_func = sleep_fn;
  ticks_func = ticks_fn;
}

}  // extern "C"
