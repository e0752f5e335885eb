// A scripted exchange with a stand-in server through the in-process
// transport: a request and its reply cut into small buffers (with a
// receive time-out), then a reply broken off, whose transport error reads
// back through sqlca, SQLSTATE (from the map file) and GET DIAGNOSTICS;
// binary and text traces of it are read back by an independent reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../../testpeers/sqli_peer/sqli_peer.h"
#include "../conn_internal.h"
#include "fake_transport.h"
#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/stream.h"
#include "sqlrt/trace.h"

namespace {

sqlstream_t* g_stream = nullptr;
sqlconn_t g_conn{};  // a connection record without an association

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out += "\nexit " + std::to_string(rc);
  return out;
}

void be32(std::string& s, int32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
}

class Exchange : public ::testing::Test {
 protected:
  FakeTransport fake;
  sqlipeer::Server peer;
  sqlstream_t s{};
  sqlthread_t* st = nullptr;
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/sqxchXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The SQLSTATE map of the installation: magic, count, 13-byte records.
    std::string map = "dtox00";
    struct {
      int32_t code, msgno;
      const char* state;
    } recs[] = {{100, 0, "02000"}, {0, 0, "00000"}, {-408, 0, "IX000"}, {-25582, 0, "08S01"}};
    be32(map, 4);
    for (const auto& r : recs) {
      be32(map, r.code);
      be32(map, r.msgno);
      map.append(r.state, 5);
    }
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/msg").c_str()), 0);
    std::ofstream(dir + "/msg/cdtoxmsg.pam", std::ios::binary) << map;
    setenv("DALTRIXDIR", dir.c_str(), 1);
    sqlstate_map_free();

    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
    s.ss_os = CheckOsInit();
    s.ss_inrequest = &st->st_inrequest;
    g_stream = &s;
    sq_set_conn_stream([](sqlconn_t*) { return g_stream; });
    st->st_curconn = &g_conn;
    fake.bufsize = 16;
    fake.on_send = [this](const std::string& bytes) {
      peer.take(bytes);
      for (auto& b : peer.out) fake.replies.push_back(b);
      peer.out.clear();
    };
  }
  void TearDown() override {
    sqtrace_end();
    unsetenv("SQLIDEBUG");
    unsetenv("DALTRIXDIR");
    sqlstate_map_free();
    st->st_curconn = nullptr;
    st->st_inrequest = 0;
    s.ss_os && (static_cast<OSTCB*>(s.ss_os)->os_recverr = 0);
    sq_set_conn_stream(nullptr);
    ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
  }

  void request(const std::string& text, int32_t limit, double value) {
    _sqclrca(st);
    ASSERT_EQ(sqs_begin(&s), 0);
    sqs_put_short(2, &s);
    sqs_put_string(text.data(), static_cast<int32_t>(text.size()), &s);
    sqs_put_long(limit, &s);
    sqs_put_double(value, &s);
    ASSERT_EQ(sq_end_request(st), 0);
    EXPECT_EQ(st->st_inrequest, 1);
  }

  // The whole scripted exchange, traced as SQLIDEBUG says; the reader's
  // lines are checked against what crossed the transport.
  void exchange(const std::string& sqlidebug, const std::string& file) {
    setenv("SQLIDEBUG", sqlidebug.c_str(), 1);
    sqtrace_init();
    ASSERT_NE(sqtrace_mode(), SQTRACE_OFF);

    // 1: a full reply over buffers of 7 bytes, after one receive time-out.
    request("select * from t", 3, 1.25);
    ASSERT_FALSE(peer.bad_request);
    EXPECT_EQ(peer.last.statement, "select * from t");
    EXPECT_EQ(peer.last.limit, 3);
    EXPECT_EQ(peer.last.value, 1.25);
    fake.recv_timeouts = 1;
    EXPECT_EQ(service2(), 8);
    EXPECT_EQ(service9(), 3);
    int32_t n = sqs_get_ushort(&s);
    char msg[32] = {};
    ASSERT_EQ(n, 10);
    EXPECT_EQ(service8(msg, n), 0);
    EXPECT_STREQ(msg, "three rows");
    dlx_int8_t i8{};
    sqs_get_int8(&i8, &s);
    EXPECT_EQ(i8.low, 0xFFFFFFFFu);
    EXPECT_EQ(i8.high, 0x7FFFFFFFu);
    EXPECT_EQ(i8.sign, -1);
    EXPECT_EQ(sqs_get_double(nullptr, &s), 2.5);
    EXPECT_EQ(sqs_get_short(&s), 12);
    EXPECT_EQ(*fnsqlcode(), 0);
    st->st_inrequest = 0;  // the reply loop's part

    // 2: the link breaks 6 bytes into the reply.
    peer.break_after = 6;
    request("x", 1, -0.5);
    EXPECT_EQ(sqs_get_short(&s), 8);
    EXPECT_EQ(sqs_get_long(&s), 1);
    EXPECT_EQ(sqs_get_short(&s), -1);  // what a broken reply code reads as
    EXPECT_EQ(static_cast<OSTCB*>(s.ss_os)->os_recverr, 1);
    st->st_inrequest = 0;

    // The transport's error in the status, SQLSTATE from the map.
    EXPECT_EQ(*fnsqlcode(), -25582);
    EXPECT_EQ(fnsqlca()->sqlcode, -25582);
    EXPECT_EQ(fnsqlca()->sqlerrd[1], 104);
    EXPECT_STREQ(fnsqlca()->sqlerrm, "read");
    EXPECT_STREQ(fnsqlstate(), "08S01");
    // ... and in the diagnostics area: the error and the system error.
    int32_t count = 0;
    diag_request_t stmt[2] = {};
    stmt[0].dr_host = &count;
    stmt[0].dr_item = 1;
    stmt[0].dr_type = 102;
    stmt[0].dr_len = 4;
    EXPECT_EQ(sqli_diag_get(nullptr, stmt, -1), -25582);
    EXPECT_EQ(count, 2);
    char state[6] = {}, cls[21] = {}, sub[21] = {};
    int32_t code = 0;
    diag_request_t ex[5] = {};
    ex[0] = {state, 3, 100, 6, {}};
    ex[1] = {cls, 4, 109, 21, {}};  // string host type: no blank fill
    ex[2] = {sub, 5, 109, 21, {}};
    ex[3] = {&code, 11, 102, 4, {}};
    EXPECT_EQ(sqli_diag_get(nullptr, ex, 1), -25582);
    EXPECT_STREQ(state, "08S01");
    EXPECT_EQ(code, -25582);
    EXPECT_STREQ(cls, "QX");
    EXPECT_STREQ(sub, "QX000");
    EXPECT_EQ(sqli_diag_get(nullptr, ex, 2), -25582);
    EXPECT_EQ(code, 104);
    EXPECT_EQ(sqli_diag_get(nullptr, ex, 3), -1);  // outside 1 to count
    EXPECT_EQ(*fnsqlcode(), -489);

    sqtrace_end();
    // What crossed the transport, as the trace must show it: each send,
    // each received buffer, in order.
    std::vector<std::string> want;
    size_t at = 0;
    for (int32_t len : fake.sends) {
      want.push_back("CS " + hex(fake.sent.substr(at, static_cast<size_t>(len))));
      at += static_cast<size_t>(len);
    }
    // Replies of the first request come after its sends, and so on: rebuild
    // the order from the peer's cuts.
    std::vector<std::string> replies1, replies2;
    std::string all = peer.replied;
    size_t first = all.size() - peer.break_after;
    for (size_t i = 0; i < first; i += peer.cut) replies1.push_back("SC " + hex(all.substr(i, std::min(peer.cut, first - i))));
    for (size_t i = first; i < all.size(); i += peer.cut)
      replies2.push_back("SC " + hex(all.substr(i, std::min(peer.cut, all.size() - i))));
    // Request 1 is one send of 16 and one of the rest (buffers of 16).
    std::vector<std::string> expect;
    size_t k = 0;
    size_t req1 = 0;
    for (at = 0; req1 < fake.sends.size() && at < 2 + 2 + 16 + 4 + 8 + 2; ++req1)
      at += static_cast<size_t>(fake.sends[req1]);
    for (; k < req1; ++k) expect.push_back(want[k]);
    expect.insert(expect.end(), replies1.begin(), replies1.end());
    for (; k < want.size(); ++k) expect.push_back(want[k]);
    expect.insert(expect.end(), replies2.begin(), replies2.end());

    std::string tool = std::string(SQLRT_TEST_TOOLS) + "/../../../core/tests/tools/sqli_trace.py";
    std::string got = run("python3 " + tool + " " + file + "_" + std::to_string(getpid()));
    std::string joined;
    for (auto& l : expect) joined += l + "\n";
    EXPECT_EQ(got, joined);
  }
};

TEST_F(Exchange, BinaryTraceOfAScriptedExchange) { exchange("2:" + dir + "/bin", dir + "/bin"); }

TEST_F(Exchange, TextTraceOfAScriptedExchange) { exchange("1:" + dir + "/txt", dir + "/txt"); }

TEST_F(Exchange, ServicesNeedACurrentConnection) {
  st->st_curconn = nullptr;
  char b[2];
  EXPECT_EQ(service2(), -1);
  EXPECT_EQ(service3(), -1);
  EXPECT_EQ(service4("ab", 2), -1);
  EXPECT_EQ(service5(1), -1);
  EXPECT_EQ(service6(1), -1);
  EXPECT_EQ(service8(b, 2), -1);
  EXPECT_EQ(service9(), -1);
  EXPECT_EQ(service10(1), -1);
  EXPECT_EQ(service11(1), -1);
  EXPECT_EQ(service12("a", 1), -1);
  EXPECT_EQ(sq_end_request(st), -1);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Exchange, ServicesWriteTheWireForms) {
  fake.bufsize = 64;
  ASSERT_EQ(sqs_begin(&s), 0);
  EXPECT_EQ(service4("\x01\x02\x03", 3), 0);
  EXPECT_EQ(service5(0x0102), 0);
  EXPECT_EQ(service6(-2), 0);
  EXPECT_EQ(service12("xyz", 3), 0);
  EXPECT_EQ(service3(), 0);
  EXPECT_EQ(fake.sent, std::string("\x01\x02\x03\x01\x02\xFF\xFExyz\0", 11));
  fake.replies.push_back(std::string("\0\x05" "\xFF\xFF\xFF\xFE" "abc\0" "\0\0\0\0" "\x01\x02", 16));
  EXPECT_EQ(service2(), 5);
  EXPECT_EQ(service9(), -2);
  char b[4] = {};
  EXPECT_EQ(service8(b, 3), 0);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(service10(1), 0);  // 2 bytes
  EXPECT_EQ(service11(1), 0);  // 1 rounded up to 2
  EXPECT_EQ(service2(), 0x0102);
}

}  // namespace
