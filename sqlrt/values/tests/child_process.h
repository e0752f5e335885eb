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

inline void run(const std::vector<std::pair<const char*, const char*>>& env,
                const std::function<void(Checker&)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const auto& [k, v] : env) {
          if (v) setenv(k, v, 1);
          else unsetenv(k);
        }
        Checker c;
        body(c);
        std::fflush(stderr);
        std::_Exit(c.failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace childtest
