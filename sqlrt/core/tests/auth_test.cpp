// The authentication library call: loaded by absolute path from its
// setting, the entry's answer, the record copied back with its last byte
// NUL, and the refusals (no library, relative path, no entry, server-list
// enumeration).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/core.h"

namespace {

struct Settings {
  char bytes[160];
};

class Auth : public ::testing::Test {
 protected:
  sqlthread_t* st = nullptr;
  void SetUp() override {
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
  }
  void TearDown() override {
    unsetenv("SQLAUTHLIB");
    unsetenv("DALTRIXDIR");
    st->st_srvenum = 0;
  }
};

TEST_F(Auth, EntryAnswersAndTheCopyComesBack) {
  setenv("SQLAUTHLIB", SQLAUTH_STANDIN, 1);
  struct Case {
    char first;
    int32_t rc;
  } cases[] = {{'a', 1}, {'r', 0}, {'x', 7}};
  for (const auto& c : cases) {
    Settings s;
    std::memset(s.bytes, 'q', sizeof s.bytes);
    s.bytes[0] = c.first;
    EXPECT_EQ(sq_auth_call(&s), c.rc) << c.first;
    EXPECT_EQ(std::string(s.bytes + 100, 4), "seen");
    EXPECT_EQ(s.bytes[135], '\0');   // the last byte of the copy
    EXPECT_EQ(s.bytes[136], 'q');    // nothing beyond the 136 bytes
  }
}

TEST_F(Auth, RefusalsAndTheirAnswers) {
  Settings s{};
  s.bytes[0] = 'a';
  setenv("SQLAUTHLIB", SQLAUTH_NOENTRY, 1);
  EXPECT_EQ(sq_auth_call(&s), 1);  // no entry "sqlauth"
  setenv("SQLAUTHLIB", "/nonexistent/vornauth.so", 1);
  EXPECT_EQ(sq_auth_call(&s), 0);  // no library
  setenv("SQLAUTHLIB", "libvornauth_standin.so", 1);
  EXPECT_EQ(sq_auth_call(&s), 0);  // a bare name is never searched for
  unsetenv("SQLAUTHLIB");
  setenv("DALTRIXDIR", "/nonexistent", 1);
  EXPECT_EQ(sq_auth_call(&s), 0);  // the installation's default is missing
  setenv("SQLAUTHLIB", SQLAUTH_STANDIN, 1);
  st->st_srvenum = 1;
  s.bytes[100] = 0;
  EXPECT_EQ(sq_auth_call(&s), 1);  // reading the server list: nothing is called
  EXPECT_EQ(s.bytes[100], 0);
}

}  // namespace
