/*
 * Implements the service manager's calls on top of one record directory per service, with no state
 * kept in memory between calls. Creating a service writes its config; starting it spawns the
 * launcher and waits on a pipe for the word that the dispatcher is ready; controls travel over the
 * dispatcher's socket. Status comes from the stored file, corrected when the launcher is no longer
 * alive. Start and delete share start.lock, and the test switches that count down have locks of
 * their own, because several processes may work on the same records.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "detail.h"
#include "ntshim/pipes.h"

extern char** environ;

namespace ntshim::services {
namespace {

using namespace detail;

// An empty string passes, so a caller that needs a value tests for that itself, as create_service
// does for the binary path and the dependencies.
bool text_ok(std::string_view s) {
  for (char c : s)
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

// The record of an existing service.
uint32_t existing(std::string_view name, std::string& dir, Record& rec) {
  // Callers use the result as a truth value, so kOk has to stay 0. A directory without a loadable
  // config counts as no service.
  dir = record_dir(name);
  if (dir.empty()) return kErrInvalidName;
  if (!load_config(dir, rec)) return kErrServiceDoesNotExist;
  return kOk;
}

// Status as the manager sees it: a program that has gone without reporting
// stopped is stopped with kErrProcessAborted.
StoredStatus live_status(const std::string& dir) {
  // The correction is made only in the returned copy; the stored file is left alone.
  StoredStatus s = load_status(dir);
  if (s.status.current_state != kStopped && !(s.launcher && alive(*s.launcher))) {
    // The launcher records the end itself; look again in case it just did.
    s = load_status(dir);
    if (s.status.current_state != kStopped && !(s.launcher && alive(*s.launcher))) {
      // The reset also drops the dead program's process id, accepted controls and check point. The
      // launcher id in s is kept, since delete_service looks at it as well.
      s.status = ServiceStatus{};
      s.status.win32_exit_code = kErrProcessAborted;
    }
  }
  return s;
}

bool is_active(const ServiceStatus& s) { return s.current_state != kStopped; }

// The launcher beside the library (the build tree), in bin/ of the
// installed tree (the library sits in lib/ntstack/), or beside the running
// program. Only absolute folders count: the current folder is never searched,
// so a file planted there is never run. Empty when none is found.
std::string launcher_path() {
  // The override is taken as given, without a look at the file; start_service still refuses one
  // that does not begin with a slash.
  if (const char* p = std::getenv("NTSHIM_SVC_LAUNCHER"); p && *p) return p;
  std::vector<std::string> dirs;
  auto add_dir_of = [&](const std::string& file) {
    std::error_code ec;
    // Symbolic links are resolved first, so the folders tried are those around the real file; a
    // path that does not resolve adds nothing.
    std::filesystem::path real = std::filesystem::canonical(file, ec);
    if (ec || !real.is_absolute()) return;
    std::string dir = real.parent_path().string();
    // For a library in /usr/lib/ntstack the second candidate is /usr/lib/ntstack/../../bin, which
    // is /usr/bin.
    for (const std::string& d : {dir, dir + "/../../bin", dir + "/../bin", dir + "/../libexec"}) dirs.push_back(d);
  };
  // The address of a function in this library leads to the library's own file. A relative name is
  // skipped, because it would be resolved against the current folder.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&start_service), &info) && info.dli_fname && info.dli_fname[0] == '/')
    add_dir_of(info.dli_fname);
  add_dir_of("/proc/self/exe");
  // The first executable match wins, so folders around the library go before those around the
  // running program.
  for (const std::string& d : dirs) {
    std::string c = d + "/ntsvc-launch";
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

std::string failures_path() { return ntshim::root() + "/services/failures"; }
const char* failure_key(FailingCall c) { return c == FailingCall::create ? "create" : "start"; }

// A failure the switch of the call gives now (0: none); counts the hit.
uint32_t take_failure(FailingCall call) {
  const std::string path = failures_path();
  struct stat st;
  // With no switch file the call ends here, before a lock file is created.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Reading, counting down and writing back happen under one lock, so two processes cannot use up
  // the same remaining failure.
  FileLock lock(path + ".lock");
  Fields f;
  if (!read_fields(path, f)) return 0;
  const std::string k = failure_key(call);
  auto num = [&](const std::string& name) -> uint32_t {
    auto it = f.find(name);
    return it == f.end() ? 0 : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
  };
  const uint32_t error = num(k + "_error"), left = num(k + "_left"), hits = num(k + "_hits");
  // With error 5 and count 2, the first two calls return 5 while left goes 2, 1, 0 and hits 0, 1,
  // 2; the third call finds left at 0 and proceeds normally.
  if (!error || !left) return 0;
  // Fields is a multimap: emplace would add a second value beside the old one, so the old one goes
  // first.
  f.erase(k + "_left");
  f.erase(k + "_hits");
  f.emplace(k + "_left", std::to_string(left - 1));
  f.emplace(k + "_hits", std::to_string(hits + 1));
  write_fields(path, f);
  return error;
}

}  // namespace

uint32_t set_failure_switch(FailingCall call, uint32_t error, uint32_t count) {
  // The lock file lives in this folder, so the folder has to exist before the lock is taken.
  if (!ntshim::make_dirs(ntshim::root() + "/services")) return kErrAccessDenied;
  const std::string path = failures_path();
  FileLock lock(path + ".lock");
  Fields f;
  // A missing file is fine and leaves f empty. When there is one, the fields of the other call are
  // carried over unchanged.
  read_fields(path, f);
  const std::string k = failure_key(call);
  for (const char* n : {"_error", "_left", "_hits"}) f.erase(k + n);
  // An error or a count of 0 turns the switch off, since take_failure needs both to be nonzero.
  f.emplace(k + "_error", std::to_string(error));
  f.emplace(k + "_left", std::to_string(count));
  f.emplace(k + "_hits", "0");
  return write_fields(path, f) ? kOk : kErrAccessDenied;
}

// Reads without the lock: write_fields replaces the file by rename, so a reader gets a complete
// old or new version. The hits stay readable after the failures have run out.
uint32_t failure_switch_hits(FailingCall call) {
  Fields f;
  if (!read_fields(failures_path(), f)) return 0;
  auto it = f.find(std::string(failure_key(call)) + "_hits");
  return it == f.end() ? 0 : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

uint32_t open_manager(std::string_view machine) {
  // The empty name and both spellings with a dot mean this machine; otherwise leading backslashes
  // are dropped, so \\HOST is compared as HOST.
  if (machine.empty() || machine == "." || machine == "\\\\.") return kOk;
  std::string_view m = machine;
  while (!m.empty() && m.front() == '\\') m.remove_prefix(1);
  return ntshim::is_local_host(m) ? kOk : kErrServerUnavailable;
}

uint32_t create_service(const ServiceConfig& c) {
  std::string dir = record_dir(c.name);
  if (dir.empty()) return kErrInvalidName;
  if (!text_ok(c.name) || !text_ok(c.display_name) || !text_ok(c.binary_path) || !text_ok(c.account) ||
      c.binary_path.empty() || c.start_type > kDisabled)
    return kErrInvalidParameter;
  for (const auto& d : c.dependencies)
    if (d.empty() || !text_ok(d)) return kErrInvalidParameter;
  // Comes after the argument checks, so a call with bad arguments does not use up a switched
  // failure, and before anything is written.
  if (uint32_t e = take_failure(FailingCall::create)) return e;
  if (!ntshim::make_dirs(ntshim::root() + "/services")) return kErrAccessDenied;
  // Creating the directory doubles as the test for an existing service; the config inside then
  // decides between a real record and a leftover.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return kErrAccessDenied;
    Record old;
    if (load_config(dir, old)) return old.delete_pending ? kErrServiceMarkedForDelete : kErrServiceExists;
    // A directory without a config: a create that did not finish; take it.
  }
  Record r;
  r.config = c;
  if (r.config.display_name.empty()) r.config.display_name = c.name;
  // The service exists for the other calls only once this config is saved.
  return save_config(dir, r) ? kOk : kErrAccessDenied;
}

uint32_t open_service(std::string_view name) {
  std::string dir;
  Record rec;
  return existing(name, dir, rec);
}

uint32_t query_config(std::string_view name, ServiceConfig& config) {
  std::string dir;
  Record rec;
  if (uint32_t e = existing(name, dir, rec)) return e;
  // Assigned only on success; after an error the caller's config is unchanged.
  config = rec.config;
  return kOk;
}

uint32_t query_status(std::string_view name, ServiceStatus& status) {
  std::string dir;
  Record rec;
  if (uint32_t e = existing(name, dir, rec)) return e;
  if (uint32_t fail = load_switches(dir).query_status_fails) return fail;
  StoredStatus s = live_status(dir);
  status = s.status;
  // A stopped service is reported as it is, even if pending queries are left over from its last
  // start.
  if (is_active(status)) {
    // Test switch: the start stays pending for a number of queries.
    FileLock lock(dir + "/switches.lock");
    Fields f;
    read_fields(dir + "/pending", f);
    auto it = f.find("left");
    uint32_t left = it == f.end() ? 0 : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
    // With 2 queries left, the next two calls report kStartPending with check points 1 and 2, and
    // the third shows the stored state. Only the answer changes, not the stored status.
    if (left > 0) {
      auto cp = f.find("check_point");
      uint32_t n = cp == f.end() ? 0 : static_cast<uint32_t>(std::strtoul(cp->second.c_str(), nullptr, 10));
      status.current_state = kStartPending;
      status.controls_accepted = 0;
      status.check_point = n + 1;
      status.wait_hint = 2000;
      Fields nf;
      nf.emplace("left", std::to_string(left - 1));
      nf.emplace("check_point", std::to_string(n + 1));
      write_fields(dir + "/pending", nf);
    }
  }
  return kOk;
}

uint32_t set_test_switches(std::string_view name, const TestSwitches& t) {
  std::string dir;
  Record rec;
  if (uint32_t e = existing(name, dir, rec)) return e;
  // The whole set is replaced, not merged. start_pending_queries takes effect at the next start,
  // which copies it into the pending file; the others are read again each time they apply.
  Fields f;
  f.emplace("start_pending_queries", std::to_string(t.start_pending_queries));
  f.emplace("ignore_stop", t.ignore_stop ? "1" : "0");
  f.emplace("status_report_fails", std::to_string(t.status_report_fails));
  f.emplace("query_status_fails", std::to_string(t.query_status_fails));
  return write_fields(dir + "/switches", f) ? kOk : kErrAccessDenied;
}

uint32_t start_service(std::string_view name, std::span<const std::string> args) {
  std::string dir;
  Record rec;
  if (uint32_t e = existing(name, dir, rec)) return e;
  if (rec.delete_pending) return kErrServiceMarkedForDelete;
  if (rec.config.start_type == kDisabled) return kErrServiceDisabled;
  // Held until return, including the wait for readiness, so a second start cannot pass the
  // activity check while this one is still launching.
  FileLock lock(dir + "/start.lock");
  if (!lock.ok()) return kErrAccessDenied;
  if (is_active(live_status(dir).status)) return kErrServiceAlreadyRunning;
  // Placed after the real refusals, so only a start that would otherwise go ahead counts as a hit.
  if (uint32_t e = take_failure(FailingCall::start)) return e;

  // Arguments for the service main function: the name, then the caller's.
  std::string blob = rec.config.name;
  // Each item ends in a NUL: the name "Spool" with arguments "a" and "b c" is stored as Spool,
  // NUL, a, NUL, b c, NUL. Blanks and empty arguments survive, and the dispatcher splits at the
  // NULs.
  blob += '\0';
  for (const auto& a : args) {
    blob += a;
    blob += '\0';
  }
  Fields af;
  {
    // Written under a temporary name and renamed, so the dispatcher never reads a half-written
    // file. mkstemp replaces the X characters in place.
    std::string tmp = dir + "/args.XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return kErrAccessDenied;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
    // close stands first in the condition so that it runs even when the write has already failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), (dir + "/args").c_str()) != 0) {
      ::unlink(tmp.c_str());
      return kErrAccessDenied;
    }
  }
  TestSwitches sw = load_switches(dir);
  {
    // Done before the launch, so queries after this start count from the new number and not from
    // an earlier run's remainder.
    FileLock pl(dir + "/switches.lock");
    Fields pf;
    pf.emplace("left", std::to_string(sw.start_pending_queries));
    pf.emplace("check_point", "0");
    write_fields(dir + "/pending", pf);
  }

  int ready[2];
  // Both ends close on exec; the launcher gets only the copy made for it at kReadyFd.
  if (::pipe2(ready, O_CLOEXEC) != 0) return kErrAccessDenied;
  // Keep the write end away from fd 3, where the launcher expects it.
  int wfd = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
  ::close(ready[1]);
  if (wfd < 0) {
    ::close(ready[0]);
    return kErrAccessDenied;
  }
  std::string launcher = launcher_path();
  if (launcher.empty() || launcher[0] != '/') {
    ::close(ready[0]);
    ::close(wfd);
    return kErrFileNotFound;
  }
  // argv needs writable strings, hence a copy. The name is the one in the record, whatever case
  // the caller used.
  std::string nm = rec.config.name;
  char* argv[] = {launcher.data(), nm.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate does not inherit close-on-exec, so descriptor 3 stays open in the launcher while
  // wfd disappears.
  posix_spawn_file_actions_adddup2(&fa, wfd, kReadyFd);
  pid_t pid = 0;
  int se = posix_spawn(&pid, launcher.c_str(), &fa, nullptr, argv, environ);
  // The write end is closed right after this: while the parent held it, the read below would never
  // see end of file if the other side died silently.
  posix_spawn_file_actions_destroy(&fa);
  ::close(wfd);
  if (se != 0) {
    ::close(ready[0]);
    return kErrFileNotFound;
  }
  // The launcher detaches at once; reap the first process.
  int st = 0;
  // The exit status is not looked at, because the outcome arrives through the pipe.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int timeout = env_int("NTSHIM_SVC_START_TIMEOUT_MS", 30000);
  // One deadline for the whole wait, on a clock that changes of the system time do not move; each
  // pass polls only for what is left of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[32];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // An R is complete with its first byte. An error needs its newline, since the digits may
    // arrive in pieces, such as "E10" and then "53\n".
    if (!got.empty() && (got[0] == 'R' || got.find('\n') != std::string::npos)) break;
  }
  ::close(ready[0]);
  if (!got.empty() && got[0] == 'R') return kOk;
  if (!got.empty() && got[0] == 'E') {
    unsigned long code = std::strtoul(got.c_str() + 1, nullptr, 10);
    // A missing or zero code is reported as a timeout, so an error message can never come out as
    // kOk.
    return code ? static_cast<uint32_t>(code) : kErrServiceRequestTimeout;
  }
  // Reached when time ran out or the pipe closed without a word. Nothing is stopped here, so the
  // program may still come up later.
  return kErrServiceRequestTimeout;
}

uint32_t control_service(std::string_view name, uint32_t control, ServiceStatus& status) {
  std::string dir;
  Record rec;
  if (uint32_t e = existing(name, dir, rec)) return e;
  // Allowed are 1 up to kControlShutdown and the user range 128 to 255.
  if (control == 0 || (control > kControlShutdown && control < 128) || control > 255)
    return kErrInvalidParameter;
  StoredStatus s = live_status(dir);
  // Set before the refusals that follow, so the caller sees the current status with those errors
  // too.
  status = s.status;
  if (!is_active(s.status)) return kErrServiceNotActive;
  std::string path = dir + "/control.sock";
  sockaddr_un a;
  socklen_t alen = 0;
  int dirfd = -1;
  if (!ntshim::pipes::unix_address(path, a, alen, &dirfd)) return kErrServiceCannotAcceptCtrl;
  // A sequenced-packet socket keeps message boundaries, so one send arrives as one request whose
  // length the dispatcher can check.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int rc = fd >= 0 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), alen) : -1;
  if (dirfd >= 0) ::close(dirfd);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    return kErrServiceCannotAcceptCtrl;  // the dispatcher is not listening (yet)
  }
  // Low byte first, four bytes in all; control is at most 255 here, so only the first byte is ever
  // nonzero.
  unsigned char req[4] = {static_cast<unsigned char>(control), static_cast<unsigned char>(control >> 8), 0, 0};
  ::send(fd, req, sizeof req, MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, env_int("NTSHIM_SVC_CONTROL_TIMEOUT_MS", 30000));
  while (r < 0 && errno == EINTR);
  unsigned char rep[kReplySize];
  ssize_t n = r > 0 ? ::recv(fd, rep, sizeof rep, 0) : -1;
  ::close(fd);
  // The handler may still be running in the service; status then holds the values from before the
  // request.
  if (r == 0) return kErrServiceRequestTimeout;
  if (n != static_cast<ssize_t>(kReplySize)) {
    // The program ended while handling the control.
    status = live_status(dir).status;
    return kOk;
  }
  ControlReply cr = decode_reply(rep);
  // Taken by the dispatcher after the handler returned, so it shows what the handler reported.
  status = cr.status;
  return cr.error;
}

uint32_t delete_service(std::string_view name) {
  std::string dir;
  Record rec;
  if (uint32_t e = existing(name, dir, rec)) return e;
  if (rec.delete_pending) return kErrServiceMarkedForDelete;
  FileLock lock(dir + "/start.lock");
  // A service that reported stopped may still have its launcher finishing
  // the record; that launcher removes the record itself once it is done.
  StoredStatus st = live_status(dir);
  // Both conditions matter: the service may have reported stopped while its launcher still writes
  // to this directory.
  if (is_active(st.status) || (st.launcher && alive(*st.launcher))) {
    // From here on, start, create and a second delete answer that the service is marked for
    // deletion.
    rec.delete_pending = true;
    return save_config(dir, rec) ? kOk : kErrAccessDenied;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec ? kErrAccessDenied : kOk;
}

}  // namespace ntshim::services
