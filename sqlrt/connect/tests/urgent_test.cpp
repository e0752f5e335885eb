// Interrupt bytes and the signal and timer layer: a Python client's urgent
// byte inside 1 MB lands once in the interrupt buffer of the association it
// came on (of two armed ones), with every in-band byte kept; a host's
// SIGURG handler still runs; the signal table, the console handler, and
// alarms posted to a thread.
#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include "call_helpers.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "ntshim/testroot.h"
#include "../transport_int.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"

namespace {

using calls::ctx_for;

std::atomic<int> g_host_urg{0};
void host_urg(int) { g_host_urg.fetch_add(1); }

struct Urgent : ::testing::Test {
  ntshim::TempRoot root;
  void SetUp() override {
    int32_t code = 0;
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
  }
  void TearDown() override {
    int32_t code = 0;
    EXPECT_EQ(ntest::asf_close(&code), 0) << code;
  }
};

std::string data_of(size_t n) {
  std::string d(n, 0);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>('a' + (i * 7) % 26);
  return d;
}

TEST_F(Urgent, ByteOnTheAssociationItCameOnAndNoDataLost) {
  // A host program's own SIGURG handler, kept by the arming.
  struct sigaction sa{}, old{};
  sa.sa_handler = host_urg;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGURG, &sa, &old);
  std::string script = root.dir() + "/urgent_client.py";
  {
    std::ofstream f(script);
    f << "import socket, sys\n"
         "port, n = int(sys.argv[1]), int(sys.argv[2])\n"
         "a = socket.create_connection(('127.0.0.1', port))\n"
         "b = socket.create_connection(('127.0.0.1', port))\n"
         "print('connected', flush=True)\n"
         "sys.stdin.readline()\n"
         "data = bytes(97 + (i * 7) % 26 for i in range(n))\n"
         "a.sendall(data[:100000])\n"
         "b.sendall(data[:n // 2])\n"
         "b.send(b'!', socket.MSG_OOB)\n"
         "b.sendall(data[n // 2:])\n"
         "a.close()\n"
         "b.close()\n"
         "print('done', flush=True)\n";
  }
  char lstatus[2] = {}, s1[2] = {}, s2[2] = {};
  asfctx_t c;
  asf_assoc_t* l = calls::listen("127.0.0.1|0|soctcp", lstatus, &c);
  ASSERT_NE(l, nullptr) << c.asfcode;
  int port = calls::port_of(l);
  const size_t n = 1u << 20;
  ntest::PythonScript p(script, {std::to_string(port), std::to_string(n)}, true);
  asf_assoc_t* as[2] = {};
  char* st[2] = {s1, s2};
  for (int i = 0; i < 2; ++i) {
    asfreq_t q{};
    asf_req_init(ASF_ACCEPT, &q);
    q.u.accept.status = st[i];
    q.u.accept.negotiated = -1;
    c = ctx_for(l, 5000);
    ASSERT_EQ(ASF_Call(&c, &q), 0) << c.asfcode;
    as[i] = q.u.accept.assoc;
    asfreq_t rr{};
    asf_req_init(ASF_RESPOND, &rr);
    rr.u.respond.proposed = 61;
    c = ctx_for(as[i]);
    ASSERT_EQ(ASF_Call(&c, &rr), 0) << c.asfcode;
    asf_drvblk_t* b = &asf_transport_of(as[i])->blk;
    ASSERT_EQ(b->ops.intarm(as[i], b), 0);
    b->flags |= ASF_BLK_ARMED;
  }
  std::string line;
  ASSERT_TRUE(p.read_line(&line)) << "client did not connect";
  ASSERT_EQ(::write(p.in, "go\n", 3), 3);
  std::string want = data_of(n);
  for (int i = 0; i < 2; ++i) {
    std::string got;
    for (;;) {
      asfreq_t q{};
      asf_req_init(ASF_RECEIVE, &q);
      q.u.xfer.field = -1;
      asfctx_t x = ctx_for(as[i], 10000);
      if (ASF_Call(&x, &q) != 0) {
        EXPECT_EQ(x.asfcode, ASF_E_IO) << i << " " << x.oserr;  // the client's close
        break;
      }
      got.append(q.u.xfer.buf->p, static_cast<size_t>(q.u.xfer.buf->size));
    }
    size_t len = i == 0 ? 100000 : n;
    EXPECT_EQ(got.size(), len) << i;
    EXPECT_TRUE(got == want.substr(0, len)) << i;  // in band, whole and in order
  }
  // The byte once, on the second association only.
  rscbufctl* ib = nullptr;
  ASSERT_EQ(asf_buf_take(as[1], 0x16, &ib), 0);
  EXPECT_EQ(ib->size, 1);
  EXPECT_EQ(ib->p[0], '!');
  ib->size = 0;
  EXPECT_EQ(soc_urgent_poll(as[1]), -1);  // nothing more
  ASSERT_EQ(asf_buf_take(as[0], 0x16, &ib), 0);
  EXPECT_NE(ib->size == 1 && ib->p[0] == '!', true);
  EXPECT_GE(g_host_urg.load(), 1);  // the host's handler ran
  sigaction(SIGURG, &old, nullptr);
  for (asf_assoc_t* x : {as[0], as[1], l}) EXPECT_EQ(calls::release(x), 0);
  // Closed associations are no longer armed.
  EXPECT_EQ(tcp_intr_handler(), -1);
}

int g_calls = 0;
void count_sig(int s) { g_calls += s; }

TEST(Signals, TableAndConsoleHandler) {
  EXPECT_EQ(nt_signal(-1, nullptr), reinterpret_cast<nt_handler_t>(-1));
  EXPECT_EQ(nt_signal(50, nullptr), reinterpret_cast<nt_handler_t>(-1));
  EXPECT_EQ(nt_signal(49, count_sig), nullptr);  // never set before
  EXPECT_EQ(nt_signal(49, nullptr), count_sig);
  EXPECT_EQ(nt_signal(49, nullptr), nt_sig_default);
  struct Case {
    nt_handler_t h;
    int32_t type, answer, calls;
  } cases[] = {
      {nullptr, 0, 0, 0},                                   // the default: not handled
      {reinterpret_cast<nt_handler_t>(1), 0, 1, 0},         // ignored: handled, nothing else
      {count_sig, 1, 1, 2},                                 // the handler with 2
      {count_sig, 2, 1, 2},
      {count_sig, 5, 0, 0},                                 // log-off: the message only
      {count_sig, 6, 0, 0},
      {count_sig, 3, 0, 0},
  };
  for (const Case& k : cases) {
    nt_signal(2, k.h);
    g_calls = 0;
    EXPECT_EQ(nt_console_handler(k.type), k.answer) << k.type;
    EXPECT_EQ(g_calls, k.calls) << k.type;
  }
  nt_signal(2, nullptr);
  EXPECT_EQ(AddEntryForSigInfo(), 0);
  EXPECT_EQ(DelEntryForSigInfo(), 0);
  EXPECT_EQ(NT_SetSigFlag(), 0);
}

TEST(Signals, AlarmsPostToTheThread) {
  int32_t old = nt_set_alarm_unit(5);
  int32_t param = 0;
  EXPECT_EQ(nt_thread_message(&param, 0), -1);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(nt_alarm(2), 1);
  ASSERT_EQ(nt_thread_message(&param, 5000), 0) << "no alarm in time";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(param, 4);
  EXPECT_GE(ms, 9);
  EXPECT_EQ(nt_thread_message(&param, 30), -1);  // once
  EXPECT_EQ(nt_alarm(0), 0);
  // Periodic: to the thread the word names; a new one replaces it.
  nt_set_periodic_thread(static_cast<int32_t>(::syscall(SYS_gettid)));
  ASSERT_EQ(nt_alarm_periodic(5), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(nt_thread_message(&param, 5000), 0) << i;
    EXPECT_EQ(param, 4);
  }
  nt_set_periodic_thread(0);
  EXPECT_EQ(nt_post_thread(0, 4), -1);
  nt_set_alarm_unit(old);
}

}  // namespace
