// The fixture of the tests that call the runtime's inner operations on the
// calling thread without a server: its thread block, the status cleared
// before each test, and the SQLCODE left by the last call.
#pragma once

#include <gtest/gtest.h>

#include "sqlrt/core.h"

class ThreadTest : public ::testing::Test {
 public:
  sqlthread_t* st = nullptr;
  void SetUp() override {
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
  }
  int32_t code() { return *st->st_sqlcode; }
};
