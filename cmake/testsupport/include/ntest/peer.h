// Stand-in peers run as child processes of a test: started with a
// deadline on their "ready" line, stopped (and reaped with a deadline)
// when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ntest {

class Peer {
 public:
  Peer() = default;
  explicit Peer(std::vector<std::string> argv) { start(std::move(argv)); }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool start(std::vector<std::string> argv) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd f = {p[0], POLLIN, 0};
      if (poll(&f, 1, 100) > 0) {
        char buf[64];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    close(p[0]);
    ready_ = got.find("ready\n") != std::string::npos;
    return ready_;
  }

  bool ready() const { return ready_; }

  // Ends the peer; 1 when it was reaped within two seconds.
  bool stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGKILL);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    ready_ = false;
    return reaped;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace ntest

namespace ntest {

// A stand-in peer started as a child with arguments (a program name
// without '/' is looked up in PATH), its standard output on a pipe whose
// lines are read with a deadline (the first is usually "port=N"), with
// `with_input` its standard input on a pipe too; killed and reaped when the
// object goes.
struct Child {
  Child(const std::string& prog, std::vector<std::string> args, bool with_input = false) {
    int out[2], inp[2] = {-1, -1};
    if (pipe(out) != 0) return;
    if (with_input && pipe(inp) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (with_input) {
        dup2(inp[0], 0);
        close(inp[0]);
        close(inp[1]);
      }
      std::vector<char*> av{const_cast<char*>(prog.c_str())};
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execvp(prog.c_str(), av.data());
      _exit(127);
    }
    close(out[1]);
    fd = out[0];
    if (with_input) {
      close(inp[0]);
      in = inp[1];
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Ends and reaps the peer (before the object goes, where the caller
  // has more to clean up after it): SIGTERM first, so that a peer removes
  // what it made outside its folder (a shared-memory region), SIGKILL when
  // it has not ended within two seconds.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      bool reaped = false;
      for (int waited = 0; waited < 2000 && !reaped; ++waited) {
        reaped = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!reaped) usleep(1000);
      }
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    if (fd >= 0) close(fd);
    fd = -1;
    close_input();
  }

  // Ends the peer's input (end of file on its standard input).
  void close_input() {
    if (in >= 0) close(in);
    in = -1;
  }

  // The next line of the peer's output with its newline; what came before
  // the deadline (or the end) otherwise.
  std::string line(int timeout_ms = 10000) {
    std::string s;
    char c;
    while (s.empty() || s.back() != '\n') {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0 || read(fd, &c, 1) != 1) break;
      s += c;
    }
    return s;
  }

  // The next line of the peer's output without its newline in *s; false
  // (with what came before the deadline or the end in *s) when no whole
  // line came.
  bool read_line(std::string* s, int timeout_ms = 10000) {
    *s = line(timeout_ms);
    if (s->empty() || s->back() != '\n') return false;
    s->pop_back();
    return true;
  }

  // The port of a first line "port=N", or 0.
  int port(int timeout_ms = 10000) {
    std::string s = line(timeout_ms);
    return s.rfind("port=", 0) == 0 ? std::atoi(s.c_str() + 5) : 0;
  }

  pid_t pid = -1;
  int fd = -1;
  int in = -1;
};

// A Python script run as a Child: python3 <script> <args...>.
struct PythonScript : Child {
  PythonScript(const std::string& script, std::vector<std::string> args, bool with_input = false)
      : Child("python3", after(script, std::move(args)), with_input) {}
  static std::vector<std::string> after(const std::string& first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), first);
    return rest;
  }
};

}  // namespace ntest
