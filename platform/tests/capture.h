// Test helpers: capture of the library's formatted output, and running the
// test program in a child process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostbase/hostbase.h"
#include "ntest/command.h"

namespace hbtest {

// Everything written through vdfprintf while the object lives, per stream.
class Capture {
 public:
  Capture() {
    out().clear();
    err().clear();
    prev_ = set_vfprintf(&Capture::hook);
  }
  ~Capture() { set_vfprintf(prev_); }
  static std::string& out() {
    static std::string s;
    return s;
  }
  static std::string& err() {
    static std::string s;
    return s;
  }

 private:
  static int hook(FILE* fp, const char* fmt, va_list ap) {
    char buf[16384];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    (fp == stderr ? err() : out()) += buf;
    return n;
  }
  vfprintf_fn prev_;
};

using ntest::Result;
using ntest::shell_quote;
inline std::string quote(const std::string& s) { return ntest::shell_quote(s); }

// Runs a shell command line, collecting its output and standard error.
// timeout(1) bounds it: a command still running after 60 s is ended and
// gives status 124.
inline Result run(const std::string& cmd) { return ntest::run(cmd, 60, true); }

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string python3() { return HB_PYTHON3; }
inline std::string testdata() { return HB_TESTDATA; }

// Copies the test program to dir/rel and returns its path.
inline std::string install_prog(const std::string& dir, const std::string& rel) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(dir) / rel;
  fs::create_directories(p.parent_path());
  fs::copy_file(HB_TESTPROG, p, fs::copy_options::overwrite_existing);
  return p.string();
}

// The command prefix that lets an installed copy of the program find the
// libraries of the build.
inline std::string libpath() {
  std::string lp = env("LD_LIBRARY_PATH");
  return "LD_LIBRARY_PATH=" + quote(std::string(HB_LIBDIR) + ":" + HB_SHIMDIRS + (lp.empty() ? "" : ":" + lp)) + " ";
}

}  // namespace hbtest
