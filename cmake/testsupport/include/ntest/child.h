// Child processes of a test, always waited for with a deadline: a child
// that does not end in time is killed and reaped, and the caller fails in
// seconds with its own message instead of hanging the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace ntest {

// Waits for `pid` at most `ms` milliseconds, then kills and reaps it. true
// when it ended by itself; *status as waitpid gives it.
inline bool wait_with_deadline(pid_t pid, int* status, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

// What the child's output pipe carries.
enum class Output { None, Stdout, StdoutAndStderr };

struct Forked {
  bool ended = false;  // ended by itself within the deadline
  int status = 0;      // as waitpid gives it
  std::string out;     // what it wrote (with an Output other than None)
  // The exit code; -1 when it was killed, crashed or ran out of time.
  int exit_code() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs fn in a forked child, which exits with fn's result (fn may also exec
// a program); waits for it at most `seconds`, reading its output meanwhile.
inline Forked run_forked(const std::function<int()>& fn, int seconds, Output output = Output::None) {
  Forked r;
  int fds[2] = {-1, -1};
  if (output != Output::None && pipe(fds) != 0) return r;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    if (fds[0] >= 0) {
      close(fds[0]);
      close(fds[1]);
    }
    return r;
  }
  if (pid == 0) {
    if (fds[1] >= 0) {
      dup2(fds[1], 1);
      if (output == Output::StdoutAndStderr) dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
    }
    std::_Exit(fn());
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return d.count() > 0 ? static_cast<int>(d.count()) : 0;
  };
  if (fds[0] >= 0) {
    close(fds[1]);
    char b[512];
    while (int ms = left_ms()) {
      pollfd p{fds[0], POLLIN, 0};
      int k = poll(&p, 1, ms);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      ssize_t n = read(fds[0], b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.out.append(b, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  r.ended = wait_with_deadline(pid, &r.status, left_ms());
  return r;
}

// Runs fn (which answers its number of failed checks) in a forked child:
// that number, 100 + the signal that ended the child, or 99 (said on
// standard error) when it did not end within `seconds`.
inline int failed_checks_in_child(const std::function<int()>& fn, int seconds) {
  Forked f = run_forked(fn, seconds);
  if (!f.ended) {
    std::fprintf(stderr, "the child did not end within %d s\n", seconds);
    return 99;
  }
  return WIFEXITED(f.status) ? WEXITSTATUS(f.status) : 100 + (WIFSIGNALED(f.status) ? WTERMSIG(f.status) : 0);
}

}  // namespace ntest
