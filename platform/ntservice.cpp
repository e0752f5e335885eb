// The NT service framework over the service-manager shim: installing and
// removing, the dispatcher thread, the service state machine with its
// reports, pause and continue of the main thread, and starting and stopping
// other services.
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hb_internal.h"
#include "hostbase/eventlog.h"
#include "hostbase/ntservice.h"
#include "hostbase/osfacts.h"
#include "hostbase/sockets.h"
#include "ntshim/services.h"

namespace svc = ntshim::services;

namespace {

enum State : int32_t { kNone = 0, kStarting = 1, kRunning = 2, kPaused = 3, kStopping = 4 };

std::string service_name;  // at most 30 characters
pthread_t main_thread;
bool have_main_thread = false;
svc::StatusHandle status_handle = 0;
std::atomic<int32_t> state{kNone};
std::atomic<int32_t> exit_code{0};
std::atomic<svc_stop_handler> stop_handler{nullptr};
uint32_t checkpoint = 0;

// The manual-reset event that wakes the state machine. Never destroyed: a
// program may end the process while the state machine waits on it, and
// destroying a condition variable that has a waiter blocks for good.
std::mutex& ev_lock = *new std::mutex;
std::condition_variable& ev_cond = *new std::condition_variable;
bool ev_created = false;
bool ev_set = false;

std::atomic<bool> ended{false};

// Pause: the main thread waits in a signal handler until continued.
std::atomic<bool> paused{false};
int suspend_signal() { return SIGRTMIN + 4; }

void suspend_handler(int) {
  int saved = errno;
  sigset_t m;
  pthread_sigmask(SIG_SETMASK, nullptr, &m);
  sigdelset(&m, suspend_signal());
  while (paused.load()) sigsuspend(&m);
  errno = saved;
}

void install_suspend_handler() {
  struct sigaction sa {};
  sa.sa_handler = suspend_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(suspend_signal(), &sa, nullptr);
}

bool is_own(const char* name) {
  return !name || (!service_name.empty() && strcasecmp(name, service_name.c_str()) == 0);
}

std::string display_name() {
  svc::ServiceConfig c;
  if (svc::query_config(service_name, c) == svc::kOk && !c.display_name.empty()) return c.display_name;
  return service_name;
}

int32_t set_state(int32_t s) {
  std::lock_guard<std::mutex> l(ev_lock);
  if (!ev_created) return 0;
  state = s;
  ev_set = true;
  ev_cond.notify_all();
  return 1;
}

uint32_t report(int32_t s) {
  svc::ServiceStatus st;
  st.service_type = svc::kOwnProcess;
  st.service_specific_exit_code = 0;
  st.controls_accepted = svc::kAcceptStop | svc::kAcceptPauseContinue;
  switch (s) {
    case kStarting:
      st.current_state = svc::kStartPending;
      st.check_point = checkpoint++;
      st.wait_hint = 15000;
      st.controls_accepted = 0;
      break;
    case kRunning: st.current_state = svc::kRunning; break;
    case kPaused: st.current_state = svc::kPaused; break;
    default:
      st.current_state = svc::kStopPending;
      st.win32_exit_code = static_cast<uint32_t>(exit_code.load());
      st.check_point = 1;
      st.wait_hint = 50000;
      break;
  }
  return svc::set_status(status_handle, st);
}

// Writes the end event and reports stopped; once. The event comes first, so
// whoever sees the stopped state also finds the event.
void process_end() {
  if (ended.exchange(true) || !status_handle) return;
  svc::ServiceStatus st;
  st.current_state = svc::kStopped;
  st.controls_accepted = svc::kAcceptStop | svc::kAcceptPauseContinue;
  st.win32_exit_code = static_cast<uint32_t>(exit_code.load());
  std::string dn = display_name();
  if (int32_t c = exit_code.load())
    eventprintf(HB_EVENTLOG_ERROR_TYPE, 1, hb::cat(176, "%s error: %d"), dn.c_str(), c);
  else
    eventprintf(HB_EVENTLOG_INFORMATION_TYPE, 1, hb::cat(177, "%s has stopped"), dn.c_str());
  svc::set_status(status_handle, st);
}

void control_handler(uint32_t control) {
  switch (control) {
    case svc::kControlStop: StopThisService(nullptr, 0); break;
    case svc::kControlPause:
      if (state.load() == kRunning && have_main_thread) {
        paused = true;
        pthread_kill(main_thread, suspend_signal());
        set_state(kPaused);
      }
      break;
    case svc::kControlContinue:
      if (state.load() == kPaused) {
        paused = false;
        if (have_main_thread) pthread_kill(main_thread, suspend_signal());
        set_state(kRunning);
      }
      break;
    default: break;
  }
}

void service_main(std::vector<std::string>) {
  uint32_t err = 0;
  status_handle = svc::register_control_handler(service_name, control_handler, &err);
  if (!status_handle) _exit(0);
  // After the dispatcher's own state exists, so this runs before it goes.
  std::atexit(process_end);
  uint32_t wait_ms = getenv_ulong("CBX_SVC_WAIT_MS=10000,1:*", 10000);
  uint32_t start_limit_ms = getenv_ulong("CBX_SVC_START_TIMEOUT_MS=1200000,1:*", 1200000);
  auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(ev_lock);
    ev_created = true;
    ev_set = true;
    state = kStarting;
  }
  for (;;) {
    bool timed_out = false;
    {
      std::unique_lock<std::mutex> l(ev_lock);
      if (state.load() == kRunning) {
        ev_cond.wait(l, [] { return ev_set; });
      } else {
        timed_out = !ev_cond.wait_for(l, std::chrono::milliseconds(wait_ms), [] { return ev_set; });
      }
      // The event is reset as soon as it is seen, before the state is read:
      // a change made while the state is being reported (a start, a
      // continue, the stop a failed report asks for) wakes the next round.
      ev_set = false;
    }
    // Only a service that is still starting runs out of time.
    if (timed_out && state.load() == kStarting &&
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(start_limit_ms)) {
      exit_code = 1053;
      state = kStopping;
    }
    int32_t s = state.load();
    if (uint32_t e = report(s)) StopThisService(nullptr, static_cast<int32_t>(e));
    if (s == kStopping) break;
  }
  if (svc_stop_handler h = stop_handler.load()) {
    h(9);
    delay(40000);
  }
  process_end();
  std::fflush(nullptr);
  _exit(0);
}

void* dispatcher_thread(void*) {
  svc::DispatchEntry e{service_name, service_main};
  uint32_t r = svc::start_dispatcher(std::span(&e, 1));
  if (r != svc::kOk) {
    hb_dprintf(1, "%s", hb::cat(178, "cannot start service dispatcher\n"));
    std::fflush(nullptr);
    _exit(1);
  }
  return nullptr;
}

void console_exit(int32_t) {
  std::fflush(nullptr);
  _exit(0);
}

// Waits for another service's state: queries it every 5000 ms (delay) for
// at most `limit_s` seconds. A service started that has stopped again
// without running will not run: -1 at once.
int32_t wait_for(const std::string& name, uint32_t want, uint32_t limit_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    svc::ServiceStatus st;
    if (svc::query_status(name, st) != svc::kOk) return -1;
    if (st.current_state == want) return 0;
    if (want == svc::kRunning && st.current_state == svc::kStopped) return -1;
    if (std::chrono::steady_clock::now() >= end) return -1;
    delay(5000);
  }
}

// The running program's absolute path, quoted.
std::string own_command_line() {
  char buf[4097] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return "\"" + std::string(buf, static_cast<size_t>(n)) + "\"";
}

}  // namespace

extern "C" {

HB_EXPORT int32_t SvcInstalling(char** argv, const char* name, const char* display) {
  if (!argv || !argv[0] || !argv[1] || !name) return 0;
  bool add = strcasecmp(argv[1], "-ADD") == 0, rem = strcasecmp(argv[1], "-REM") == 0;
  if (!add && !rem) return 0;
  if (add) {
    uint32_t e = svc::open_manager();
    if (!e) {
      svc::ServiceConfig c;
      c.name = name;
      c.display_name = display ? display : "";
      c.service_type = svc::kOwnProcess;
      c.start_type = svc::kAutoStart;
      c.error_control = svc::kErrorNormal;
      c.binary_path = own_command_line();
      c.account = "LocalSystem";
      e = c.binary_path.empty() ? svc::kErrFileNotFound : svc::create_service(c);
    }
    if (e) std::fprintf(stderr, "%s\n", nt_syserror(e));
  } else {
    uint32_t e = svc::open_manager();
    if (!e) e = svc::open_service(name);
    if (e) {
      std::fprintf(stderr, "%s\n", nt_syserror(e));
    } else if ((e = svc::delete_service(name)) != 0) {
      std::printf(hb::cat(173, "failure: DeleteService (0x%02x)\n"), e);
    }
  }
  std::fflush(nullptr);
  return 1;
}

HB_EXPORT int32_t RunByService(void) {
  return Win32OSVersion() != HB_OS_WIN95 && svc::run_by_service_manager() ? 1 : 0;
}

HB_EXPORT void RegisterThisService(const char* name) {
  Tcp_Is_Loaded();
  if (!RunByService()) {
    intptr_t h = reinterpret_cast<intptr_t>(&console_exit);
    regevent(2, &h);
    regevent(15, &h);
    return;
  }
  service_name = std::string(name ? name : "").substr(0, 30);
  main_thread = pthread_self();
  have_main_thread = true;
  install_suspend_handler();
  pthread_t th;
  pthread_attr_t at;
  pthread_attr_init(&at);
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  // The shim's dispatcher needs more than the 8192 bytes of the original.
  pthread_attr_setstacksize(&at, 256 * 1024);
  if (pthread_create(&th, &at, dispatcher_thread, nullptr) != 0) {
    hb_dprintf(1, "%s", hb::cat(178, "cannot start service dispatcher\n"));
    std::fflush(nullptr);
    _exit(1);
  }
  pthread_attr_destroy(&at);
  while (state.load() == kNone) delay(1000);
}

HB_EXPORT int32_t StartThisService(const char* name) {
  if (!is_own(name)) {
    std::string n = name;
    svc::ServiceStatus st;
    if (svc::open_manager() || svc::open_service(n) || svc::query_status(n, st)) return -1;
    if (st.current_state != svc::kStopped) return 0;
    if (svc::start_service(n) != svc::kOk) return -1;
    return wait_for(n, svc::kRunning, 60);
  }
  if (!RunByService()) return 0;
  int32_t s = state.load();
  if (s == kNone || s == kRunning) return s;
  eventprintf(HB_EVENTLOG_INFORMATION_TYPE, 1, hb::cat(175, "%s has started"), display_name().c_str());
  return set_state(kRunning);
}

HB_EXPORT int32_t StopThisService(const char* name, int32_t code) {
  if (!is_own(name)) {
    std::string n = name;
    svc::ServiceStatus st;
    if (svc::open_manager() || svc::open_service(n) || svc::query_status(n, st)) return -1;
    if (st.current_state == svc::kStopped) return 0;
    if (svc::control_service(n, svc::kControlStop, st) != svc::kOk) return -1;
    return wait_for(n, svc::kStopped, 40);
  }
  if (!RunByService()) return 0;
  int32_t s = state.load();
  if (s == kNone || s == kStopping) return s;
  if (code) exit_code = code;
  if (s == kPaused) {
    paused = false;
    if (have_main_thread) pthread_kill(main_thread, suspend_signal());
  }
  return set_state(kStopping);
}

HB_EXPORT svc_stop_handler sethandlerfunc(svc_stop_handler handler) {
  stop_handler = handler;
  return handler;
}

}  // extern "C"
