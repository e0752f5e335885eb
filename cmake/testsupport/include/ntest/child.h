// A check run in a child process with a deadline, for tests whose settings
// are read once per process or whose servers never return.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace ntest {

// Runs fn in a child; its exit status is the number of failed checks, or
// 100 + the signal, or 99 when it did not end within the deadline.
inline int in_child_with_deadline(int (*fn)(), int deadline_ms) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  for (int waited = 0; waited < deadline_ms; waited += 10) {
    if (waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  ADD_FAILURE() << "the child did not end within " << deadline_ms << " ms";
  return 99;
}

}  // namespace ntest
