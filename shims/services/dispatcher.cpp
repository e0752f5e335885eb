/*
 * Runs inside the service program and connects it to its record directory. start_dispatcher binds
 * the control socket, stores a pending status, tells the starter that it is ready, and runs the
 * service's main function on a thread of its own. It then answers controls one at a time until
 * set_status reports stopped and wakes it through an eventfd. Handler registration and status
 * reports work only while that loop is active; they share one mutex-guarded state with it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "detail.h"
#include "ntshim/pipes.h"

namespace ntshim::services {
namespace {

using namespace detail;

// Process-wide state of the service being dispatched.
struct Dispatch {
  // Guards the handler and status, which the dispatcher loop and the service's own threads both
  // use.
  std::mutex mu;
  bool active = false;  // start_dispatcher is running
  std::string name;     // the service's name as recorded
  std::string dir;
  // Stored with every status, because the client calls judge from it whether the service is still
  // alive.
  std::optional<ProcId> launcher;
  ControlHandler handler;
  bool have_handler = false;
  ServiceStatus status;
  int wake_fd = -1;  // eventfd: the service reported stopped
};

Dispatch& state() {
  static Dispatch d;
  return d;
}

constexpr StatusHandle kHandle = 0x5356;  // the one status handle of the process

// Whether the service may get the control now; 0 or the refusal.
uint32_t admissible(const ServiceStatus& s, uint32_t control) {
  // Interrogate and user controls pass in every state, even while starting or stopping; the rest
  // need a settled state and the matching accept bit.
  if (control == kControlInterrogate || control >= 128) return kOk;
  if (s.current_state == kStartPending || s.current_state == kStopPending || s.current_state == kStopped)
    return kErrServiceCannotAcceptCtrl;
  switch (control) {
    case kControlStop: return (s.controls_accepted & kAcceptStop) ? kOk : kErrInvalidServiceControl;
    case kControlPause:
    case kControlContinue:
      return (s.controls_accepted & kAcceptPauseContinue) ? kOk : kErrInvalidServiceControl;
    case kControlShutdown: return (s.controls_accepted & kAcceptShutdown) ? kOk : kErrInvalidServiceControl;
    default: return kErrInvalidServiceControl;
  }
}

void serve_control(int cfd) {
  Dispatch& d = state();
  // Larger than the four bytes expected, so an overlong message shows up as a wrong length instead
  // of being cut to a valid one.
  unsigned char req[16];
  ssize_t n;
  do n = ::recv(cfd, req, sizeof req, 0);
  while (n < 0 && errno == EINTR);
  ControlReply reply;
  if (n != 4) {
    reply.error = kErrInvalidParameter;
  } else {
    // Low byte first, matching the sender: 1, 0, 0, 0 gives 1. The casts keep the shift by 24 out
    // of signed arithmetic.
    uint32_t control = req[0] | (uint32_t(req[1]) << 8) | (uint32_t(req[2]) << 16) | (uint32_t(req[3]) << 24);
    ControlHandler h;
    {
      std::lock_guard<std::mutex> g(d.mu);
      reply.status = d.status;
      if (!d.have_handler) reply.error = kErrServiceCannotAcceptCtrl;
      else reply.error = admissible(d.status, control);
      // Copied so that it can be called with the mutex free: a handler normally calls set_status,
      // which takes the same mutex and would otherwise deadlock.
      h = d.handler;
    }
    // An ignored stop still answers without error; only the handler is not called.
    bool ignored = control == kControlStop && load_switches(d.dir).ignore_stop;
    if (reply.error == kOk && !ignored) h(control);
    // The status is read again, so the reply includes what the handler has just reported.
    std::lock_guard<std::mutex> g(d.mu);
    reply.status = d.status;
  }
  unsigned char out[kReplySize];
  encode_reply(reply, out);
  ::send(cfd, out, sizeof out, MSG_NOSIGNAL);
}

}  // namespace

bool run_by_service_manager() {
  const char* name = std::getenv(kEnvName);
  const char* pid = std::getenv(kEnvPid);
  if (!name || !*name || !pid) return false;
  // The environment is inherited by child processes, so the name alone proves nothing; the pid has
  // to be this process's own.
  return std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid());
}

std::string marked_service_name() {
  return run_by_service_manager() ? std::string(std::getenv(kEnvName)) : std::string();
}

uint32_t start_dispatcher(std::span<const DispatchEntry> entries) {
  if (!run_by_service_manager()) return kErrFailedServiceControllerConnect;
  std::string name = marked_service_name();
  const DispatchEntry* entry = nullptr;
  // Names compare without regard to case; if several entries match, the last one is used.
  for (const auto& e : entries)
    if (iequal(e.name, name)) entry = &e;
  int ready = -1;
  if (const char* r = std::getenv(kEnvReadyFd); r && *r) ready = static_cast<int>(std::strtol(r, nullptr, 10));
  // Sends one message and closes the pipe, which also ends the starter's wait. Later calls, or a
  // process without the descriptor, do nothing.
  auto tell = [&](const std::string& msg) {
    if (ready >= 0) {
      ssize_t w = ::write(ready, msg.data(), msg.size());
      (void)w;
      ::close(ready);
      ready = -1;
    }
  };
  if (!entry) {
    tell("E" + std::to_string(kErrServiceNotInExe) + "\n");
    return kErrServiceNotInExe;
  }
  Dispatch& d = state();
  std::string dir = record_dir(name);
  std::string sock = dir + "/control.sock";
  int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  socklen_t alen = 0;
  int dirfd = -1;
  // A socket file left by an earlier run is removed next, because bind fails on an existing path.
  bool have_addr = ntshim::pipes::unix_address(sock, a, alen, &dirfd);
  ::unlink(sock.c_str());
  bool ok = lfd >= 0 && have_addr && ::bind(lfd, reinterpret_cast<sockaddr*>(&a), alen) == 0 &&
            ::listen(lfd, 16) == 0;
  if (dirfd >= 0) ::close(dirfd);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (!ok || wake < 0) {
    if (lfd >= 0) ::close(lfd);
    if (wake >= 0) ::close(wake);
    tell("E" + std::to_string(kErrFailedServiceControllerConnect) + "\n");
    return kErrFailedServiceControllerConnect;
  }
  {
    // Saved before readiness is told, so a query made as soon as the start returns already finds
    // the service pending, not an older status.
    std::lock_guard<std::mutex> g(d.mu);
    d.active = true;
    d.name = name;
    d.dir = dir;
    if (const char* l = std::getenv(kEnvLauncher)) d.launcher = parse_proc_id(l);
    d.status = ServiceStatus{};
    d.status.current_state = kStartPending;
    d.status.wait_hint = 2000;
    d.status.process_id = ::getpid();
    d.wake_fd = wake;
    save_status(dir, StoredStatus{d.status, d.launcher});
  }
  // Arguments of the service main function, as the starter gave them.
  std::vector<std::string> args;
  {
    int fd = ::open((dir + "/args").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string blob;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) blob.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    size_t pos = 0;
    while (pos < blob.size()) {
      size_t z = blob.find('\0', pos);
      // A last piece without its NUL still counts as an argument.
      if (z == std::string::npos) z = blob.size();
      args.push_back(blob.substr(pos, z - pos));
      pos = z + 1;
    }
    // With no readable arguments the service still gets its name as the first one.
    if (args.empty()) args.push_back(name);
  }
  // A start therefore succeeds once controls can be received, not when the service reports
  // running.
  tell("R\n");
  // Detached, since the loop ends on the stopped report and does not wait for the main function to
  // return.
  std::thread(entry->main, std::move(args)).detach();

  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Controls are handled on this thread, so a slow handler holds up the next one. A control
    // waiting when the stop arrives is still answered, as this check comes first.
    if (p[0].revents & POLLIN) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        serve_control(c);
        ::close(c);
      }
    }
    if (p[1].revents & POLLIN) break;
  }
  ::unlink(sock.c_str());
  ::close(lfd);
  {
    // The eventfd is closed under the mutex together with clearing active, so set_status can never
    // write to a closed descriptor.
    std::lock_guard<std::mutex> g(d.mu);
    d.active = false;
    d.have_handler = false;
    d.handler = nullptr;
    ::close(d.wake_fd);
    d.wake_fd = -1;
  }
  return kOk;
}

StatusHandle register_control_handler(std::string_view name, ControlHandler handler, uint32_t* err) {
  Dispatch& d = state();
  std::lock_guard<std::mutex> g(d.mu);
  uint32_t e = kOk;
  // The name must match the service being dispatched; err may be null, and a refusal returns
  // handle 0. Registering again replaces the earlier handler.
  if (!d.active) e = kErrFailedServiceControllerConnect;
  else if (!iequal(name, d.name)) e = kErrServiceDoesNotExist;
  else if (!handler) e = kErrInvalidParameter;
  if (err) *err = e;
  if (e) return 0;
  d.handler = std::move(handler);
  d.have_handler = true;
  return kHandle;
}

uint32_t set_status(StatusHandle h, const ServiceStatus& s) {
  Dispatch& d = state();
  std::lock_guard<std::mutex> g(d.mu);
  if (h != kHandle || !d.active) return kErrInvalidHandle;
  // The range check relies on kStopped being the lowest state value and kPaused the highest.
  if (s.current_state < kStopped || s.current_state > kPaused) return kErrInvalidData;
  // A switched failure leaves both the stored and the in-memory status as they were.
  if (uint32_t fail = load_switches(d.dir).status_report_fails) return fail;
  d.status = s;
  // The caller's process id is overridden: 0 once stopped, otherwise this process.
  d.status.process_id = s.current_state == kStopped ? 0 : ::getpid();
  if (!save_status(d.dir, StoredStatus{d.status, d.launcher})) return kErrAccessDenied;
  if (s.current_state == kStopped) {
    // An eventfd takes exactly eight bytes, hence the 64-bit value; any nonzero count wakes the
    // loop.
    uint64_t one = 1;
    ssize_t w = ::write(d.wake_fd, &one, sizeof one);
    (void)w;
  }
  return kOk;
}

}  // namespace ntshim::services
