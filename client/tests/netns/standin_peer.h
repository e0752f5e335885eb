// A stand-in peer started as a child with arguments; its first line of
// standard output is read with a deadline, and it is killed at the end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cbxtest {

struct Peer {
  Peer(const Peer&) = delete;
  Peer(const std::string& prog, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> av{const_cast<char*>(prog.c_str())};
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(prog.c_str(), av.data());
      _exit(127);
    }
    close(out[1]);
    fd = out[0];
  }
  std::string line() {
    std::string s;
    char c;
    while (s.empty() || s.back() != '\n') {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(fd, &c, 1) != 1) break;
      s += c;
    }
    return s;
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
  pid_t pid = -1;
  int fd = -1;
};

}  // namespace cbxtest
