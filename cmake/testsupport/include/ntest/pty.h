// A child process on a pseudo-terminal, driven by a script of prompts and
// answers, for tests of console dialogues.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ntest {

struct PtyRun {
  int status = -1;            // the child's exit code; -1 when it did not end by itself
  std::string screen;         // everything it wrote to the terminal
  size_t answered = 0;        // script steps whose prompt was seen and answered
  bool timed_out = false;     // it was still running at the deadline and was killed
};

// Runs body in a child on a new pseudo-terminal with echo off (its return
// value is the exit code). Each step of the script waits for its prompt,
// looked for after the previous step's prompt, then types its answer. The
// child gets `ms` milliseconds in all; still running then, it is killed.
inline PtyRun run_on_pty(const std::function<int()>& body,
                         const std::vector<std::pair<std::string, std::string>>& script, int ms = 15000) {
  PtyRun r;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(0, TCSANOW, &t);
    }
    _exit(body());
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t seen = 0;
  int st = 0;
  bool reaped = false;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      continue;
    }
    char buf[1024];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child closed the terminal
    r.screen.append(buf, static_cast<size_t>(n));
    while (r.answered < script.size()) {
      size_t at = r.screen.find(script[r.answered].first, seen);
      if (at == std::string::npos) break;
      seen = at + script[r.answered].first.size();
      const std::string& a = script[r.answered].second;
      if (write(master, a.data(), a.size()) != static_cast<ssize_t>(a.size())) break;
      ++r.answered;
    }
  }
  while (!reaped && std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &st, WNOHANG) == pid) reaped = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    r.timed_out = true;
  }
  close(master);
  if (!r.timed_out && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace ntest
