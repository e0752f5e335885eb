// A fixture of registered connections over the in-process transport (no
// association of their own): made, made current, and freed at the end
// unless a protocol error dropped them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../conn_internal.h"
#include "fake_transport.h"

class FakeConnTest : public ::testing::Test {
 protected:
  FakeTransport fake;
  sqlthread_t* st = nullptr;
  sqlconn_t* c = nullptr;
  int32_t os[16] = {};
  std::string dir;

  sqlconn_t* make_conn(const char* name) {
    sqlconn_t* k = sq_conn_new("stores@x", name, nullptr, 0, st);
    k->cn_caps = 0xBD;
    k->cn_claimed = 1;
    k->cn_stream->ss_ctx.ascid = &fake.assoc;
    k->cn_stream->ss_os = os;
    return k;
  }
  void use(sqlconn_t* k) {
    sq_conn_state()->list = k;
    sq_conn_make_current(k, st);
    ASSERT_EQ(sqs_begin(k->cn_stream), 0);
  }
  // A temporary directory, the thread's block and connection "x", current.
  void start(int32_t bufsize) {
    char tmpl[] = "/tmp/sqfakeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
    fake.bufsize = bufsize;
    sq_conn_state()->mode = 2;
    c = make_conn("x");
    use(c);
  }
  void TearDown() override {
    sq_conn_make_current(nullptr, st);
    if (c && sq_conn_state()->list == c) {  // a protocol error drops it
      sq_conn_state()->list = nullptr;
      sq_conn_free(c);
    }
    sq_conn_state()->list = nullptr;
    sq_conn_state()->mode = 0;
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
  }
};
