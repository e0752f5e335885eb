// Client creation by transport name through a stand-in port mapper of our
// own (its port is a setting), reserved ports, universal addresses and the
// rpcbind answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "callnet/clnt.h"
#include "callnet/pmap.h"
#include "callnet/svc.h"
#include "hostbase/sockets.h"
#include "ntest/callnet/svc_fixture.h"
#include "ntest/net.h"

using namespace cntest;

namespace {

std::atomic<uint16_t> g_answer_tcp{0}, g_answer_udp{0};

struct pmap_args {
  uint32_t prog, vers, prot, port;
};
// The order of these four words is the wire order of the request; swapping two would still decode
// without an error but mix up the values.
bool_t xdr_pmap_args(XDR* x, pmap_args* p) {
  return xdr_u_int32_t(x, &p->prog) && xdr_u_int32_t(x, &p->vers) && xdr_u_int32_t(x, &p->prot) &&
         xdr_u_int32_t(x, &p->port);
}

// Port mapper version 2 GETPORT and rpcbind version 3 GETADDR.
void standin_dispatch(struct cn_svc_req* rq, CN_SVCXPRT* x) {
  if (rq->rq_proc == 0) {
    cn_svc_sendreply(x, xp(xdr_void), nullptr);
  } else if (rq->rq_vers == 2 && rq->rq_proc == 3) {
    pmap_args a{};
    if (!CN_SVC_GETARGS(x, xp(xdr_pmap_args), &a)) return cn_svcerr_decode(x);
    // Programs other than kProg get port 0, the port mapper's way of saying "not registered";
    // CircuitKeepsTheMeaningfulError depends on it. A protocol other than TCP gets the UDP port.
    u_int port = a.prog != kProg ? 0 : a.prot == IPPROTO_TCP ? g_answer_tcp.load() : g_answer_udp.load();
    cn_svc_sendreply(x, xp(xdr_u_int), &port);
  } else if (rq->rq_vers == 3 && rq->rq_proc == 3) {
    // Zeroed first, because an XDR string decoder allocates memory where it finds a null pointer
    // and would write through a stray one.
    struct rpcb r {};
    if (!CN_SVC_GETARGS(x, xp(xdr_rpcb), &r)) return cn_svcerr_decode(x);
    // Network, node and socket in hex, separated by dots. The last group, 8020, is what
    // RpcbindAnswerGivesTheSocketNumber expects back as port 0x8020.
    const char* answer = r.r_prog == kProg ? "00000000.000000000001.8020" : "";
    // The decoded strings can go before the reply is sent, since answer points at a literal and
    // not into r.
    CN_SVC_FREEARGS(x, xp(xdr_rpcb), &r);
    cn_svc_sendreply(x, xp(xdr_wrapstring), &answer);
  } else {
    cn_svcerr_noproc(x);
  }
}

// A small port mapper on a thread of its own. It creates its UDP and TCP transports there,
// publishes their ports, then alternates between the two listening sockets and the accepted
// connections until the destructor stops it.
class StandIn {
 public:
  StandIn() {
    th_ = std::thread([this] {
      CN_SVCXPRT* u = cn_svcudp_create(-1);
      CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
      for (uint32_t v : {2u, 3u}) {
        cn_svc_register(u, 100000, v, standin_dispatch, 0);
        cn_svc_register(t, 100000, v, standin_dispatch, 0);
      }
      // The TCP port is stored before the UDP port because the constructor waits for uport_ alone:
      // once that is nonzero, tport_ is valid too. The other order could let tcp_port() return 0.
      tport_ = static_cast<uint16_t>(t->xp_port);
      uport_ = static_cast<uint16_t>(u->xp_port);
      while (!stop_) {
        struct pollfd p[2] = {{u->xp_sock, POLLIN, 0}, {t->xp_sock, POLLIN, 0}};
        // The 5 ms limit also bounds how long an idle loop takes to notice stop_ and to turn to
        // the accepted connections.
        if (poll(p, 2, 5) > 0) {
          cn_fd_set set{};
          for (auto& e : p)
            if (e.revents != 0) set.fd_array[set.fd_count++] = e.fd;
          cn_svc_getreqset(&set);
        }
        // Connections are served right here (one at a time).
        rpc_t* r = get_rpc_svc_t_varp();
        // max_slot is itself a valid index, hence the <=. Empty slots and the two transports
        // already polled above are passed over.
        for (int s = 0; s <= r->max_slot; ++s) {
          CN_SVCXPRT* c = r->xports[s];
          if (c == nullptr || c == u || c == t) continue;
          struct pollfd q = {c->xp_sock, POLLIN, 0};
          // A zero timeout only asks whether data is waiting, so an idle connection cannot hold up
          // the others.
          if (poll(&q, 1, 0) > 0) cn_svc_getreq(c->xp_sock);
        }
      }
      T_threadexit();
    });
    while (uport_ == 0) std::this_thread::yield();
  }
  // The flag must be set before the join, or the loop would not end. The join in turn keeps the
  // thread from using members that are already destroyed.
  ~StandIn() {
    stop_ = true;
    th_.join();
  }
  uint16_t udp_port() const { return uport_; }
  uint16_t tcp_port() const { return tport_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> uport_{0}, tport_{0};
  std::thread th_;
};

class CnCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    cn_pmap_set_port(standin.udp_port());
    g_answer_tcp = svc.tcp_port();
    g_answer_udp = svc.udp_port();
  }
  void TearDown() override { cn_pmap_set_port(0); }
  StandIn standin;
  TestService svc;
};

// Names are matched without regard to case, and each client must complete a real call. The default
// timeouts then show which kind was made: 25 seconds for datagrams, 30 for streams, circuit_v
// included.
TEST_F(CnCreate, TransportNames) {
  for (const char* name : {"tcp", "TCP", "circuit_v", "udp", "Udp"}) {
    CLIENT* c = cn_clnt_create("localhost", kProg, 2, name);
    ASSERT_NE(c, nullptr) << name << ": " << cn_clnt_spcreateerror("create");
    u_int in = 1, out = 0;
    struct timeval t = {5, 0};
    EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t), RPC_SUCCESS) << name;
    struct timeval tmo {};
    CLNT_CONTROL(c, CLGET_TIMEOUT, reinterpret_cast<char*>(&tmo));
    bool dgram = strcasecmp(name, "udp") == 0;
    EXPECT_EQ(tmo.tv_sec, dgram ? 25 : 30) << name;
    if (dgram) {
      struct timeval r {};
      CLNT_CONTROL(c, CLGET_RETRY_TIMEOUT, reinterpret_cast<char*>(&r));
      EXPECT_EQ(r.tv_sec, 5);
    }
    CLNT_DESTROY(c);
  }
  EXPECT_EQ(cn_clnt_create("localhost", kProg, 2, "bogus"), nullptr);
  EXPECT_EQ(cn_rpc_createerr.cf_stat, RPC_SYSTEMERROR);
  EXPECT_EQ(cn_rpc_createerr.cf_error.re_errno, 146);
}

TEST_F(CnCreate, TheLocalHostsOwnAddressBecomesLoopback) {
  char name[256] = {};
  // The array starts zeroed and its last byte is held back, so the name is terminated even if
  // gethostname cuts it short.
  gethostname(name, sizeof name - 1);
  CLIENT* c = cn_clnt_create(name, kProg, 2, "tcp");
  ASSERT_NE(c, nullptr) << cn_clnt_spcreateerror(name);
  sockaddr_in sa{};
  CLNT_CONTROL(c, CLGET_SERVER_ADDR, reinterpret_cast<char*>(&sa));
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
  CLNT_DESTROY(c);
}

TEST_F(CnCreate, CircuitKeepsTheMeaningfulError) {
  // TCP: program unknown to the port mapper; SPX: no IPX address (unknown
  // host): the TCP error is kept.
  CLIENT* c = cn_clnt_create("localhost", kProg + 5, 2, "circuit_v");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cn_rpc_createerr.cf_stat, RPC_PROGNOTREGISTERED);
  // Both unknown hosts.
  c = cn_clnt_create("no-such-host.invalid", kProg, 2, nullptr);
  // A null transport name is accepted: the status below is that of the host lookup, not the
  // RPC_SYSTEMERROR an unknown name gives.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cn_rpc_createerr.cf_stat, RPC_UNKNOWNHOST);
}

// Size 0 selects a 4000-byte buffer, and 150 is rounded up to 152. For 150, 108 argument bytes
// fill it exactly (40 + 4 + 108 = 152), while 112 would need 156 and must fail in encoding.
TEST_F(CnCreate, DatagramBufferSizes) {
  struct Case {
    u_int size;
    u_int fits, too_big;  // argument bytes
  };
  // Header (40 bytes with AUTH_NONE) + counted bytes (4 + rounded length).
  const Case cases[] = {{0, 4000 - 44, 4000 - 40}, {150, 152 - 44, 152 - 40}};
  for (const Case& k : cases) {
    CLIENT* c = clnt_buf_create("localhost", kProg, 2, "udp", k.size, k.size);
    ASSERT_NE(c, nullptr);
    std::vector<char> b(k.too_big);
    Bytes ok{b.data(), k.fits}, big{b.data(), k.too_big};
    Bytes out;
    struct timeval t = {5, 0};
    EXPECT_EQ(CLNT_CALL(c, kEcho, xp(xdr_blob), &big, xp(xdr_blob), &out, t), RPC_CANTENCODEARGS) << k.size;
    // Only the encoding is under test here, so any other status will do; xdr_void leaves the
    // echoed bytes undecoded.
    EXPECT_NE(CLNT_CALL(c, kEcho, xp(xdr_blob), &ok, xp(xdr_void), nullptr, t), RPC_CANTENCODEARGS) << k.size;
    CLNT_DESTROY(c);
  }
}

// Socket buffers asked for before creation are in force before the
// connection is made: the window the handshake offered stays within the
// receive buffer. They apply to the asking thread's clients only, until
// they are set back to 0.
TEST_F(CnCreate, SocketBuffersAskedForBeforeCreationBoundTheHandshakesWindow) {
  // The kernel may grant a size other than the one asked for (Linux doubles it), so the expected
  // values are obtained from granted_buffer instead of being written as 18432.
  const int small_rcv = ntest::granted_buffer(SO_RCVBUF, 18432);
  const int small_snd = ntest::granted_buffer(SO_SNDBUF, 18432);
  const int own_rcv = ntest::granted_buffer(SO_RCVBUF, 0);
  // Without this gap the checks below could not tell a requested buffer from the system's own.
  ASSERT_LT(small_rcv, own_rcv);
  // Makes a client, notes its socket's window data before any call, then proves the connection
  // works by having 1 incremented to 2. A failed call is reported as rcvbuf -2, which matches no
  // real size.
  auto made = [](const char* proto) {
    ntest::SockWindow w;
    CLIENT* c = clnt_buf_create("localhost", kProg, 2, proto, 18432, 10240);
    if (c == nullptr) return w;
    int fd = -1;
    CLNT_CONTROL(c, CLGET_FD, reinterpret_cast<char*>(&fd));
    w = ntest::sock_window(fd);
    u_int in = 1, out = 0;
    struct timeval t = {5, 0};
    if (CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t) != RPC_SUCCESS || out != 2) w.rcvbuf = -2;
    CLNT_DESTROY(c);
    return w;
  };
  cn_clnt_set_sockbufs(18432, 18432);
  for (const char* proto : {"tcp", "circuit_v"}) {
    ntest::SockWindow w = made(proto);
    EXPECT_EQ(w.rcvbuf, small_rcv) << proto;
    EXPECT_EQ(w.sndbuf, small_snd) << proto;
    EXPECT_LE(w.clamp, small_rcv) << proto;
    // A window that fits in 16 bits needs no scaling, so a small receive buffer goes with a scale
    // of 0.
    EXPECT_EQ(w.rcv_wscale, 0) << proto;
  }
  ntest::SockWindow other;
  // Runs while this thread's sizes are still set, which shows that they do not reach another
  // thread. The immediate join makes other readable afterwards.
  std::thread([&] {
    other = made("tcp");
    T_threadexit();
  }).join();
  EXPECT_EQ(other.rcvbuf, own_rcv);
  EXPECT_NE(other.sndbuf, small_snd);
  EXPECT_GT(other.clamp, small_rcv);
  cn_clnt_set_sockbufs(0, 0);
  ntest::SockWindow w = made("tcp");
  EXPECT_EQ(w.rcvbuf, own_rcv);
  EXPECT_NE(w.sndbuf, small_snd);
  EXPECT_GT(w.clamp, small_rcv);
}

TEST_F(CnCreate, RpcbindAnswerGivesTheSocketNumber) {
  cn_rpcb_set_port(standin.tcp_port());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(rpcb_getaddr_spx(kProg, 2, &a), 1) << cn_clnt_spcreateerror("rpcb");
  EXPECT_EQ(ntohs(a.sin_port), 0x8020);
  EXPECT_EQ(rpcb_getaddr_spx(kProg + 1, 2, &a), 0);
  EXPECT_EQ(cn_rpc_createerr.cf_stat, RPC_PROGUNAVAIL);
  EXPECT_EQ(rpcb_getaddr_spx(kProg, 2, nullptr), 0);
  EXPECT_EQ(cn_rpc_createerr.cf_stat, RPC_UNKNOWNHOST);
  cn_rpcb_set_port(0);
}

TEST(CnAddresses, UniversalAddressesMatchLibtirpc) {
  // A universal address ends in the port's two bytes in decimal: 111 becomes 0.111, 1023 becomes
  // 3.255 and 0x8020 becomes 128.32. The ports chosen cover an empty high byte and both bytes
  // full.
  for (uint32_t ip : {0x7F000001u, 0xC0A80A05u, 0u}) {
    for (uint16_t port : {111, 1023, 0x8020, 65535}) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(ip);
      char* ours = rpcb_uaddr("tcp", &a);
      struct netbuf nb = {sizeof a, sizeof a, &a};
      struct netconfig* nc = getnetconfigent("tcp");
      ASSERT_NE(nc, nullptr);
      char* theirs = taddr2uaddr(nc, &nb);
      EXPECT_STREQ(ours, theirs);
      // Both functions return allocated strings that belong to the caller.
      free(ours);
      free(theirs);
      freenetconfigent(nc);
    }
  }
  hb_sockaddr_ipx x{};
  x.sa_family = 6;
  const uint8_t net[4] = {0x12, 0x34, 0x56, 0x78};
  const uint8_t node[6] = {0, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
  std::memcpy(x.sa_netnum, net, 4);
  std::memcpy(x.sa_nodenum, node, 6);
  x.sa_socket = htons(0x8020);
  char* u = rpcb_uaddr(nullptr, &x);
  EXPECT_STREQ(u, "12345678.001b21aabbcc.8020");
  free(u);
}

TEST(CnAddresses, ReservedPorts) {
  std::vector<int> socks;
  // The sockets stay open until the loop is over, so each round has to find another free port in
  // 600 to 1023.
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (cn_bindresvport(s, &a) != 0) {
      close(s);
      for (int t : socks) close(t);
      GTEST_SKIP() << "reserved ports need privileges here";
    }
    EXPECT_GE(ntohs(a.sin_port), 600);
    EXPECT_LE(ntohs(a.sin_port), 1023);
    socks.push_back(s);
  }
  for (int t : socks) close(t);
  sockaddr_in6 v6{};
  // An address family other than AF_INET must be refused. errno is checked before close, which
  // could change it.
  v6.sin6_family = AF_INET6;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(cn_bindresvport(s, reinterpret_cast<sockaddr_in*>(&v6)), -1);
  EXPECT_EQ(errno, 146);
  close(s);
}

TEST(CnAddresses, LocalNamesAndAddresses) {
  // A null name counts as this host, and names are compared without regard to case.
  EXPECT_EQ(is_myname(nullptr, nullptr), 1);
  EXPECT_EQ(is_myname("LOCALHOST", nullptr), 1);
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(is_myaddr(AF_INET, &lo, 4), 1);
  struct in_addr other;
  other.s_addr = htonl(0xC6336401);  // 198.51.100.1
  EXPECT_EQ(is_myaddr(AF_INET, &other, 4), 0);
  cn_myaddrs cur{};
  int32_t n = get_myaddrs(&cur);
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 8);
  EXPECT_EQ(cn_rpc_dtablesize(), 128);
}

}  // namespace
