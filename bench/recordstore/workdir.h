// The benchmarks' own temporary directory (also the shim root). It is
// removed when the program ends, and also when it ends by a signal or an
// abort: a small guardian process made at the start waits for the
// program's end of a pipe to close and then removes the directory.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kespbench {

// The machine's load when the ratios were taken, printed below them.
inline void print_load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  std::printf("load average %s %s %s on %u processors\n", a.c_str(), b.c_str(), c.c_str(),
              std::thread::hardware_concurrency());
}

class WorkDir {
 public:
  explicit WorkDir(const char* stem) {
    path_ = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
    if (!mkdtemp(path_.data())) abort();
    setenv("NTSHIM_ROOT", path_.c_str(), 1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;  // no guardian: the destructor still removes it
    pid_t pid = fork();
    if (pid == 0) {
      // The guardian outlives an interrupt of the terminal's process group.
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) != 0) {
      }
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      _exit(0);
    }
    close(fds[0]);
    if (pid > 0) {
      guardian_ = pid;
      pipe_ = fds[1];
    } else {
      close(fds[1]);
    }
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (pipe_ >= 0) close(pipe_);
    if (guardian_ > 0) waitpid(guardian_, nullptr, 0);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t guardian_ = -1;
  int pipe_ = -1;
};

}  // namespace kespbench
