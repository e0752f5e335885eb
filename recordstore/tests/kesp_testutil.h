// Shared fixture of the record-store tests: a private shim root, a
// temporary directory for volumes, and helpers for child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "ntshim/testroot.h"

namespace kesp_test {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.dir() + "/vols";
    fs::create_directories(dir_);
    ASSERT_EQ(kesp_init(0), 0);
  }
  void TearDown() override { kesp_final(); }
  std::string vol(const std::string& name = "v") const { return dir_ + "/" + name; }

  // Formats and mounts a writable volume; returns its number.
  int32_t mounted(const std::string& name = "v") {
    EXPECT_EQ(kesp_format(vol(name).c_str(), "test volume"), 0);
    int32_t v = kesp_mount(vol(name).c_str(), 1, 0, 0);
    EXPECT_GE(v, 0);
    return v;
  }

  ntshim::TempRoot root_;
  std::string dir_;
};

// Runs fn in a forked child; returns the wait status.
inline int in_child(const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    fflush(nullptr);
    _exit(rc);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// Runs one test of this program in a fresh process (exec), with extra
// environment; the test checks KESP_CHILD to know it runs as the child.
inline int run_self(const std::string& test, const std::vector<std::string>& env) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(strdup(e.c_str()));
    setenv("KESP_CHILD", "1", 1);
    std::string filter = "--gtest_filter=" + test;
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0 && !getenv("KESP_CHILD_VERBOSE")) dup2(devnull, 1);
    execl("/proc/self/exe", "child", filter.c_str(), "--gtest_also_run_disabled_tests", (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

#define KESP_CHILD_ONLY() \
  if (!getenv("KESP_CHILD")) GTEST_SKIP() << "runs as a child of another test"

inline int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st); }

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void le32(std::vector<unsigned char>& b, size_t off, int32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(uint32_t(v) >> (8 * i));
}

// Deterministic record content: length and seed give the bytes.
inline std::vector<char> pattern(int32_t len, uint32_t seed) {
  std::vector<char> v(static_cast<size_t>(len));
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : v) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return v;
}

// Runs the independent Python reader on a volume; its exit status.
inline int run_reader(const std::string& vol, const std::string& extra = "") {
  const char* reader = getenv("KESP_PYREADER");
  if (!reader) {
    ADD_FAILURE() << "KESP_PYREADER is not set";
    return -1;
  }
  std::string cmd = std::string("python3 ") + reader + " " + vol + " " + extra;
  return system(cmd.c_str());
}

}  // namespace kesp_test
