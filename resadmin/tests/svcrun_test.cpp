// qev_svcrun under a hostile peer on loopback: an unauthenticated peer that
// pipelines null calls and never reads its replies must not hold up the
// other callers. Each case runs in a child (limits are process-wide, the
// serving thread never ends) that the test waits for with a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "callnet/xdrfr.h"
#include "qev/qev.h"
#include "qev/qevsvc.h"
#include "ntest/child.h"
#include "ntest/net.h"

namespace {

// fn's failed checks, counted in a child (see ntest::failed_checks_in_child).
int in_child(int (*fn)()) { return ntest::failed_checks_in_child(fn, 30); }

std::atomic<uint16_t> g_port{0};

// qev_svcrun serving program 390101 version 3 on a TCP rendezvous, in a
// thread of the child that lives until the child ends.
void start_service() {
  std::thread([] {
    CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
    cn_svc_register(t, QEVPROG, QEVVERS, qev_program_3, 0);
    g_port = static_cast<uint16_t>(t->xp_port);
    for (;;)
      if (qev_svcrun(3600, 3600) < 0) return;
  }).detach();
  while (g_port == 0) std::this_thread::yield();
}

sockaddr_in loopback() { return ntest::loopback(g_port.load()); }

// A null call on a new connection, within 3 s.
bool good_call() {
  int s = -1;
  sockaddr_in a = loopback();
  CLIENT* c = cn_clnttcp_create(&a, QEVPROG, QEVVERS, &s, 0, 0);
  if (c == nullptr) return false;
  struct timeval t = {3, 0};
  enum clnt_stat st = CLNT_CALL(c, QEVPROC_NULL, reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)),
                                nullptr, reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)), nullptr, t);
  CLNT_DESTROY(c);
  return st == RPC_SUCCESS;
}

void put32(std::vector<char>& b, uint32_t v) {
  for (int sh : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> sh) & 0xFF));
}

// A peer with a small receive buffer that sends null calls (AUTH_NONE) as
// fast as the service takes them and reads nothing, until the service stops
// taking them (its replies cannot leave), at most 64 MiB or 10 s.
int flood_null_calls() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = loopback();
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  fcntl(s, F_SETFL, O_NONBLOCK);
  std::vector<char> batch;
  for (uint32_t xid = 1; xid <= 256; ++xid) {
    put32(batch, 0x80000000u | 40u);
    for (uint32_t w : {xid, 0u, 2u, static_cast<uint32_t>(QEVPROG), static_cast<uint32_t>(QEVVERS),
                       static_cast<uint32_t>(QEVPROC_NULL), 0u, 0u, 0u, 0u})
      put32(batch, w);
  }
  size_t sent = 0;
  int idle_ms = 0;
  for (int ms = 0; idle_ms < 500 && sent < (64u << 20) && ms < 10000; ms += 20) {
    struct pollfd p = {s, POLLOUT, 0};
    if (poll(&p, 1, 20) == 1) {
      size_t at = sent % batch.size();
      ssize_t k = send(s, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (k > 0) {
        sent += static_cast<size_t>(k);
        idle_ms = 0;
        continue;
      }
    }
    idle_ms += 20;
  }
  return s;
}

int pipelining_peer_that_never_reads() {
  start_service();
  int bad = 0;
  bad += 10 * !good_call();
  // Two such peers, one after the other (a peer that reconnects).
  for (int round = 0; round < 2; ++round) {
    int s = flood_null_calls();
    if (s < 0) return 50;
    // The others are served meanwhile (the send limit is 30 s).
    bad += 10 * !good_call();
    bad += 10 * !good_call();
  }
  return bad;
}

TEST(QevSvcrun, APipeliningPeerThatNeverReadsHoldsNoOneUp) {
  EXPECT_EQ(in_child(pipelining_peer_that_never_reads), 0);
}

// No request: qev_svcrun returns 0 once its time is up.
int returns_after_its_time() {
  CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
  cn_svc_register(t, QEVPROG, QEVVERS, qev_program_3, 0);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  int32_t r = qev_svcrun(1, 1);
  clock_gettime(CLOCK_MONOTONIC, &b);
  double s = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  return (r != 0) + (s > 2.5);
}

TEST(QevSvcrun, ReturnsZeroWhenItsTimeIsUp) { EXPECT_EQ(in_child(returns_after_its_time), 0); }

}  // namespace
