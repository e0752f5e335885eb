// Runs a check in a fresh child process (the test binary started again),
// for behaviour that reads a setting once per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace childtest {

// Collects failures inside the child; the child exits 0 when there are none.
struct Checker {
  int failures = 0;
  void expect(bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
  }
  template <typename A, typename B>
  void eq(const A& a, const B& b, const std::string& what) {
    expect(a == b, what);
  }
};

using Env = std::vector<std::pair<const char*, const char*>>;

// Runs fn in a fresh child process with the environment set: the test
// binary is started again, so the child inherits no setting that this
// process has already read. A failed assertion in fn fails the test.
inline void in_child(const Env& env, const std::function<void()>& fn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const auto& [k, v] : env) {
          if (v) setenv(k, v, 1);
          else unsetenv(k);
        }
        fn();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same with the failures collected by a Checker.
inline void run(const Env& env, const std::function<void(Checker&)>& body) {
  in_child(env, [&] {
    Checker c;
    body(c);
    if (c.failures != 0) ADD_FAILURE() << c.failures << " check(s) failed in the child";
  });
}

}  // namespace childtest
