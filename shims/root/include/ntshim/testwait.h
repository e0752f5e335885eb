// Waits of a test on a child process, a descriptor or a thread's work, each
// with a deadline: a wait that runs out fails the test with a message (and
// ends the child) in seconds, instead of hanging until the runner's time-out.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace ntshim::test {

// Long enough for a loaded machine under the sanitizers, short enough that
// a hang is reported long before the runner's time-out.
inline constexpr int kWaitMs = 30000;

inline void pause_briefly() {
  timespec ts{0, 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// The wait status of the child, or nothing (and a failure naming `what`)
// when it did not end within timeout_ms; it is then killed and reaped.
inline std::optional<int> wait_child(pid_t pid, const std::string& what = "child process",
                                     int timeout_ms = kWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waiting for " << what << " (pid " << pid << "): " << std::strerror(errno);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << what << " (pid " << pid << ") did not end within " << timeout_ms << " ms; killed";
      return std::nullopt;
    }
    pause_briefly();
  }
}

// The exit code of a child that ended normally; -1 (and a failure) when it
// was killed by a signal or did not end in time.
inline int child_exit_code(pid_t pid, const std::string& what = "child process", int timeout_ms = kWaitMs) {
  std::optional<int> st = wait_child(pid, what, timeout_ms);
  if (!st) return -1;
  if (!WIFEXITED(*st)) {
    ADD_FAILURE() << what << " ended by signal " << (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0);
    return -1;
  }
  return WEXITSTATUS(*st);
}

// Waits until fd is readable (or at its end); false, with a failure naming
// `what`, when nothing came within timeout_ms.
inline bool wait_readable(int fd, const std::string& what, int timeout_ms = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    ADD_FAILURE() << "nothing came from " << what << " within " << timeout_ms << " ms";
    return false;
  }
}

// One read() after waiting for data: its result, or -1 on time-out.
inline ssize_t read_within(int fd, void* buf, size_t len, const std::string& what, int timeout_ms = kWaitMs) {
  if (!wait_readable(fd, what, timeout_ms)) return -1;
  ssize_t n;
  do n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

// Everything until the end of fd (every writer closed it), or what came
// before the deadline (with a failure).
inline std::string read_to_end(int fd, const std::string& what, int timeout_ms = kWaitMs) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << what << " did not close its end within " << timeout_ms << " ms";
      return out;
    }
    char buf[4096];
    ssize_t n = read_within(fd, buf, sizeof buf, what, static_cast<int>(left.count()));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Polls done() until it holds; false, with a failure naming `what`, when it
// did not within timeout_ms.
template <class Pred>
bool wait_until(Pred done, const std::string& what, int timeout_ms = kWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << what << ": not reached within " << timeout_ms << " ms";
      return false;
    }
    pause_briefly();
  }
  return true;
}

}  // namespace ntshim::test
