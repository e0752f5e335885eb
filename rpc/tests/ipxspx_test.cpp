// Calls over SPX and IPX through libhostbase's loopback emulation, and
// the local IPX address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "callnet/clnt.h"
#include "callnet/pmap.h"
#include "callnet/svc.h"
#include "hostbase/ipx.h"
#include "hostbase/killevent.h"
#include "hostbase/sockets.h"
#include "ntest/callnet/svc_fixture.h"

using namespace cntest;

namespace {

// Runs a live service on its own thread with one SPX and one IPX transport, and calls it from the
// test thread. SetUp turns the emulation on, starts the thread and spins on ready_; the thread
// publishes its two port numbers in spx_ and ipx_ before it sets ready_. Tests turn such a number
// into a full address with addr() and connect to it. TearDown raises stop_, which the service loop
// checks on each pass, and joins the thread.
class CnIpxSpx : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the thread below creates its transports, since they are to run over the
    // emulation.
    setenv("CBX_IPX_EMULATION", "loopback", 1);
    // Keep apart from other test programs running at the same time.
    setenv("CBX_IPX_PORT_BASE", std::to_string(20000 + getpid() % 20000).c_str(), 1);
    // The transports are created on the thread that serves them, because get_rpc_svc_t_varp
    // returns the service state of the calling thread.
    th_ = std::thread([this] {
      CN_SVCXPRT* spx = svcspx_create(-1, 0, 0);
      CN_SVCXPRT* ipx = svcipx_create(-1);
      // ready_ is set on failure too, or SetUp would spin forever. Tests that call the service
      // check failed_ first.
      if (spx == nullptr || ipx == nullptr) {
        failed_ = true;
        ready_ = true;
        return;
      }
      for (uint32_t v : {1u, 2u}) {
        cn_svc_register(spx, kProg, v, dispatch, 0);
        cn_svc_register(ipx, kProg, v, dispatch, 0);
      }
      // Plain fields are enough here: they are written before the atomic ready_ and read by the
      // test thread only after it has seen ready_.
      spx_ = static_cast<uint16_t>(spx->xp_port);
      ipx_ = static_cast<uint16_t>(ipx->xp_port);
      ready_ = true;
      // The descriptor list is rebuilt on each pass, so connections opened or closed by the last
      // cn_svc_getreqset are followed. The 10 ms limit on poll bounds how long a raised stop_ goes
      // unnoticed.
      while (!stop_) {
        rpc_t* r = get_rpc_svc_t_varp();
        std::vector<struct pollfd> p;
        for (uint32_t i = 0; i < r->svc_fdset.fd_count; ++i) p.push_back({r->svc_fdset.fd_array[i], POLLIN, 0});
        if (poll(p.data(), p.size(), 10) <= 0) continue;
        cn_fd_set set{};
        // Any event counts, not just POLLIN: poll also reports hang-ups and errors, and the
        // service has to see those to drop a connection.
        for (auto& e : p)
          if (e.revents != 0) set.fd_array[set.fd_count++] = e.fd;
        cn_svc_getreqset(&set);
      }
      T_threadexit();
    });
    while (!ready_) std::this_thread::yield();
  }
  void TearDown() override {
    stop_ = true;
    // The join has to come before the fixture is destroyed: the thread uses its members, and
    // destroying a joinable std::thread ends the program.
    th_.join();
    unsetenv("CBX_IPX_EMULATION");
  }
  // Takes the socket number in host order, as xp_port holds it, and stores it in network order.
  hb_sockaddr_ipx addr(uint16_t socket_number) {
    hb_sockaddr_ipx a{};
    get_myipxaddress(&a);
    a.sa_socket = htons(socket_number);
    return a;
  }
  std::thread th_;
  std::atomic<bool> ready_{false}, stop_{false}, failed_{false};
  uint16_t spx_ = 0, ipx_ = 0;
};

TEST_F(CnIpxSpx, CallsOverBothTransports) {
  ASSERT_FALSE(failed_);
  hb_sockaddr_ipx mine{};
  get_myipxaddress(&mine);
  ASSERT_EQ(mine.sa_family, 6);
  struct timeval t = {5, 0};
  for (bool stream : {true, false}) {
    hb_sockaddr_ipx a = addr(stream ? spx_ : ipx_);
    int s = -1;
    CLIENT* c = stream ? clntspx_create(&a, kProg, 2, &s, 0, 0) : clntipx_create(&a, kProg, 2, {1, 0}, &s);
    ASSERT_NE(c, nullptr) << cn_clnt_spcreateerror(stream ? "spx" : "ipx");
    u_int in = 9, out = 0;
    EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t), RPC_SUCCESS) << stream;
    EXPECT_EQ(out, 10u);
    unsigned char sa[16] = {};
    CLNT_CONTROL(c, CLGET_SERVER_ADDR, reinterpret_cast<char*>(sa));
    // The returned SPX address starts at the network number, without a family in front, so 10
    // bytes are compared: 4 of network and 6 of node.
    if (stream) {
      EXPECT_EQ(std::memcmp(sa, mine.sa_netnum, 10), 0);
    }
    CLNT_DESTROY(c);
  }
}

TEST_F(CnIpxSpx, LocalAddressIsLast) {
  cn_myaddrs cur{};
  int32_t n = get_myaddrs(&cur);
  ASSERT_GE(n, 1);
  // Filled once per process: the IPX entry is there only if the first
  // fill ran with the emulation on (this test program sets it first).
  if (cur.first[n - 1].family == 6) {
    // The bound leaves out entry n - 1, the IPX one. With n = 1 there is nothing left to check.
    for (int32_t i = 0; i + 1 < n; ++i) EXPECT_EQ(cur.first[i].family, AF_INET);
  }
}

}  // namespace

namespace {

std::atomic<uint32_t> g_delay_ms{0};
// Replaces the real delay: it notes the time asked for and returns at once, so the test need not
// wait twenty seconds. The value is atomic because the helper thread writes it.
uint32_t record_delay(uint32_t ms) {
  g_delay_ms = ms;
  return 0;
}

TEST_F(CnIpxSpx, DestroyedSpxClientClosesItsSocketAfterTwentySeconds) {
  ASSERT_FALSE(failed_);
  hb_set_delay_func(record_delay);
  hb_sockaddr_ipx a = addr(spx_);
  int s = -1;
  CLIENT* c = clntspx_create(&a, kProg, 2, &s, 0, 0);
  ASSERT_NE(c, nullptr);
  CLNT_DESTROY(c);
  // Both loops poll in steps of 1 ms for about a second at most, since the helper thread runs on
  // its own schedule.
  for (int i = 0; i < 1000 && g_delay_ms == 0; ++i) usleep(1000);
  EXPECT_EQ(g_delay_ms.load(), 20000u);
  // fcntl with F_GETFD fails once the descriptor is closed, which makes it a probe that changes
  // nothing.
  for (int i = 0; i < 1000 && fcntl(s, F_GETFD) != -1; ++i) usleep(1000);
  EXPECT_EQ(fcntl(s, F_GETFD), -1) << "closed by the helper thread";
  hb_set_delay_func(nullptr);
}

// A responder on the IPX broadcast socket number 112: answers the port
// mapper's indirect call with port 4567 and the argument plus one.
TEST_F(CnIpxSpx, IpxBroadcastFindsTheResponder) {
  int r = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Under the emulation an IPX socket number maps to a UDP port on loopback, so a plain UDP socket
  // can play the responder. It is bound before the broadcast starts, or the request could be lost.
  a.sin_port = htons(hb_ipx_port(112));
  ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::thread resp([r] {
    struct pollfd p = {r, POLLIN, 0};
    // The limit lets the thread end, and the join below return, even if no request comes.
    if (poll(&p, 1, 3000) <= 0) return;
    uint32_t in[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(r, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 4) return;
    // Skip the call header to the last word: the argument of the call.
    uint32_t arg = ntohl(in[n / 4 - 1]);
    // An accepted RPC reply word by word: the caller's transaction id, REPLY, accepted, an empty
    // verifier of two words, success. The indirect call's result follows: the port, a length of 4
    // and the value, here 20 + 1 = 21.
    uint32_t out[] = {in[0], htonl(1), 0, 0, 0, 0, htonl(4567), htonl(4), htonl(arg + 1)};
    sendto(r, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  u_int in = 20, res = 0;
  // Static, because the lambda must capture nothing to convert to a plain callback pointer.
  static uint16_t sender_socket = 0;
  auto each = [](void*, void* sender) -> int32_t {
    sender_socket = ntohs(static_cast<hb_sockaddr_ipx*>(sender)->sa_socket);
    // A non-zero return ends the broadcast after the first answer.
    return 1;
  };
  EXPECT_EQ(clnt_ipx_broadcast(kProg, 2, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &res, each), RPC_SUCCESS);
  EXPECT_EQ(res, 21u);
  // The sender's socket number comes from the port in the reply body, not from socket 112, which
  // sent the datagram.
  EXPECT_EQ(sender_socket, 4567);
  resp.join();
  close(r);
}

}  // namespace
