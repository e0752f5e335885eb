// ntsvc-launch SERVICE: started by start_service with the ready pipe on fd 3.
// Detaches from the caller, starts the service's program as its child with
// the "run by the service manager" marker, waits for it and records its end.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../detail.h"
#include "ntshim/accounts.h"

namespace svc = ntshim::services;
namespace dt = ntshim::services::detail;

namespace {

void tell(int fd, const std::string& msg) {
  if (fd < 0) return;
  ssize_t w = ::write(fd, msg.data(), msg.size());
  (void)w;
}

bool is_local_system(std::string a) {
  if (a.rfind(".\\", 0) == 0) a = a.substr(2);
  else if (a.rfind("NT AUTHORITY\\", 0) == 0) a = a.substr(13);
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a.empty() || a == "localsystem";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s SERVICE (run by the service manager)\n", argv[0]);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ntsvc-launch (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s SERVICE (run by the service manager)\n", argv[0]);
    return 2;
  }
  int ready = dt::kReadyFd;
  if (::fcntl(ready, F_GETFD) < 0) ready = -1;
  std::string dir = svc::record_dir(argv[1]);
  dt::Record rec;
  if (dir.empty() || !dt::load_config(dir, rec)) {
    tell(ready, "E" + std::to_string(svc::kErrServiceDoesNotExist) + "\n");
    return 1;
  }
  // Detach: the caller reaps this process, the service lives on.
  pid_t p = ::fork();
  if (p < 0) {
    tell(ready, "E" + std::to_string(svc::kErrAccessDenied) + "\n");
    return 1;
  }
  if (p > 0) _exit(0);
  ::setsid();
  // Keep nothing of the caller's terminal or pipes: the caller may wait for
  // their end. Output goes to the service's output.log.
  {
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int log = ::open((dir + "/output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    } else if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    for (int fd : {devnull, log})
      if (fd > 2) ::close(fd);
  }

  std::vector<std::string> words = dt::split_command_line(rec.config.binary_path);
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  std::string user;
  if (!is_local_system(rec.config.account)) {
    // "<computer or domain>\\user" names a Linux user through the security shim.
    std::string a;
    passwd* pw = ntshim::security::account_user(rec.config.account, a) == 0 ? ::getpwnam(a.c_str()) : nullptr;
    if (!pw || (::geteuid() != 0 && pw->pw_uid != ::geteuid())) {
      tell(ready, "E" + std::to_string(svc::kErrServiceLogonFailed) + "\n");
      return 1;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    user = pw->pw_name;
  }
  if (words.empty()) {
    tell(ready, "E" + std::to_string(svc::kErrFileNotFound) + "\n");
    return 1;
  }
  dt::ProcId me = dt::proc_id(::getpid()).value_or(dt::ProcId{::getpid(), 0});
  dt::StoredStatus st;
  st.status.current_state = svc::kStartPending;
  st.status.wait_hint = 2000;
  st.launcher = me;
  dt::save_status(dir, st);

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return 1;
  std::string out = dir + "/output.log";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(errpipe[0]);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::string pid = std::to_string(::getpid());
    ::setenv(dt::kEnvName, rec.config.name.c_str(), 1);
    ::setenv(dt::kEnvPid, pid.c_str(), 1);
    ::setenv(dt::kEnvLauncher, dt::proc_id_text(me).c_str(), 1);
    if (ready >= 0) ::setenv(dt::kEnvReadyFd, std::to_string(ready).c_str(), 1);
    else ::unsetenv(dt::kEnvReadyFd);
    int e = 0;
    if (!user.empty() && ::geteuid() == 0 && uid != 0) {
      if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) e = EPERM;
    }
    if (e == 0) {
      std::vector<char*> av;
      for (auto& w : words) av.push_back(w.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      e = errno;
    }
    ssize_t w = ::write(errpipe[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  ::close(errpipe[1]);
  int exec_errno = 0;
  ssize_t n = child > 0 ? ::read(errpipe[0], &exec_errno, sizeof exec_errno) : -1;
  ::close(errpipe[0]);
  if (child < 0 || n == static_cast<ssize_t>(sizeof exec_errno)) {
    uint32_t code = exec_errno == EACCES ? svc::kErrAccessDenied
                    : exec_errno == EPERM ? svc::kErrServiceLogonFailed
                                          : svc::kErrFileNotFound;
    tell(ready, "E" + std::to_string(code) + "\n");
    if (child > 0) ::waitpid(child, nullptr, 0);
    dt::StoredStatus end;
    end.status.win32_exit_code = code;
    dt::save_status(dir, end);
    return 1;
  }
  // The program tells the starter itself once its dispatcher runs; when it
  // ends first, the starter sees the pipe close.
  if (ready >= 0) ::close(ready);

  int ws = 0;
  while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
  }
  dt::FileLock lock(dir + "/start.lock");
  dt::StoredStatus last = dt::load_status(dir);
  // Once the service reported stopped it may have been started again: the
  // record then belongs to the new launcher and is left alone.
  bool mine = last.launcher && last.launcher->pid == me.pid && last.launcher->start == me.start;
  if (mine && last.status.current_state != svc::kStopped) {
    dt::StoredStatus end;
    end.status.win32_exit_code = svc::kErrProcessAborted;
    dt::save_status(dir, end);
  } else if (mine) {
    last.launcher.reset();
    last.status.process_id = 0;
    dt::save_status(dir, last);
  }
  if (mine) ::unlink((dir + "/control.sock").c_str());
  dt::Record now;
  if (dt::load_config(dir, now) && now.delete_pending) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
