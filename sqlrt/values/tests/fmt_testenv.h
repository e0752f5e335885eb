// Runs a test body in a child process with environment variables set, for
// settings that the library reads once per process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace sqlrt_test {

using Env = std::vector<std::pair<const char*, const char*>>;

inline void in_child(const Env& env, const std::function<void()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v) setenv(k, v, 1);
      else unsetenv(k);
    }
    fn();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
}

}  // namespace sqlrt_test
