// IPX and SPX over the loopback emulation (socket-number map, addresses
// byte for byte, datagrams and streams), and SAP: the general service
// query, lookups from its answers, and the advertising broadcast.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostbase/hostbase.h"
#include "hostbase/ipx.h"
#include "hostbase/netdir.h"
#include "hostbase/ntservice.h"
#include "hostbase/sockets.h"
#include "ntshim/services.h"
#include "ntshim/testroot.h"
#include "private_net.h"
#include "ntshim/testwait.h"

namespace svc = ntshim::services;

namespace {

const std::string kSample = std::string(HB_LIBDIR) + "/../testpeers/platform_service/platform_service";

hb_sockaddr_ipx ipx_addr(uint16_t socket_number) {
  hb_sockaddr_ipx a{};
  a.sa_family = HB_AF_IPX;
  a.sa_socket = htons(socket_number);
  return a;
}

sockaddr* sa(hb_sockaddr_ipx& a) { return reinterpret_cast<sockaddr*>(&a); }

class HbIpx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulation binds fixed ports: keep parallel test processes apart.
    if (!hbtest::private_loopback()) GTEST_SKIP() << "needs a network namespace of its own";
    setenv("CBX_IPX_EMULATION", "loopback", 1);
    setenv("CBX_IPX_PORT_BASE", "31000", 1);
    unsetenv("CBX_IPX_NETWORK");
    setenv("NTSHIM_SYSLOG", "0", 1);
  }
  void TearDown() override {
    unsetenv("CBX_IPX_EMULATION");
    unsetenv("CBX_IPX_PORT_BASE");
  }
  ntshim::TempRoot root_;
};

TEST_F(HbIpx, SocketNumbersMapOneToOneOntoPorts) {
  std::vector<bool> seen(65536);
  for (uint32_t s = 1; s <= 65535; ++s) {
    uint16_t p = hb_ipx_port(static_cast<uint16_t>(s));
    ASSERT_NE(p, 0);
    ASSERT_FALSE(seen[p]) << s;
    seen[p] = true;
    ASSERT_EQ(hb_ipx_socket_of_port(p), s);
  }
  EXPECT_EQ(hb_ipx_port(0), 0);
  EXPECT_EQ(hb_ipx_port(1), 31001);
  EXPECT_EQ(hb_ipx_port(0x452), 31000 + 0x452);
  EXPECT_EQ(hb_ipx_port(65535), (65534 + 31000) % 65535 + 1);
}

TEST_F(HbIpx, DatagramsCarryIpxAddresses) {
  int a = vdsocket(HB_AF_IPX, SOCK_DGRAM, 1004);
  int b = vdsocket(HB_AF_IPX, SOCK_DGRAM, 1004);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  hb_sockaddr_ipx at = ipx_addr(0x4001);
  ASSERT_EQ(vdbind(a, sa(at), sizeof at), 0);
  hb_sockaddr_ipx any = ipx_addr(0);
  ASSERT_EQ(vdbind(b, sa(any), sizeof any), 0);
  // The bound address reads back in the IPX form, byte for byte.
  hb_sockaddr_ipx got{};
  socklen_t len = sizeof got;
  ASSERT_EQ(vdgetsockname(a, sa(got), &len), 0);
  EXPECT_EQ(len, 14u);
  const uint8_t want[14] = {6, 0, 0, 0, 0, 1, 0, 0, 0x7f, 0, 0, 1, 0x40, 0x01};
  EXPECT_EQ(std::memcmp(&got, want, 14), 0);
  EXPECT_STREQ(net_ntoa(sa(got)), "00000001,00007f000001");

  hb_sockaddr_ipx to = got;
  ASSERT_EQ(vdsendto(b, "ping", 4, 0, sa(to), sizeof to), 4);
  char buf[8] = {};
  hb_sockaddr_ipx from{};
  len = sizeof from;
  ASSERT_EQ(vdrecvfrom(a, buf, sizeof buf, 0, sa(from), &len), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(from.sa_family, HB_AF_IPX);
  hb_sockaddr_ipx bname{};
  socklen_t bl = sizeof bname;
  ASSERT_EQ(vdgetsockname(b, sa(bname), &bl), 0);
  EXPECT_EQ(std::memcmp(&from, &bname, 14), 0);
  // An address of another family is refused on an IPX socket.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(vdsendto(b, "x", 1, 0, reinterpret_cast<sockaddr*>(&in), sizeof in), -1);
  vdsoclose(a);
  vdsoclose(b);
}

TEST_F(HbIpx, SpxStreams) {
  int l = vdsocket(HB_AF_IPX, SOCK_STREAM, 1256);
  ASSERT_GE(l, 0);
  hb_sockaddr_ipx at = ipx_addr(0x4100);
  ASSERT_EQ(vdbind(l, sa(at), sizeof at), 0) << errno;
  ASSERT_EQ(vdlisten(l, 4), 0);
  int c = vdsocket(HB_AF_IPX, SOCK_STREAM, 1256);
  ASSERT_EQ(vdconnect(c, sa(at), sizeof at), 0);
  hb_sockaddr_ipx peer{};
  socklen_t len = sizeof peer;
  int s = vdaccept(l, sa(peer), &len);
  ASSERT_GE(s, 0);
  EXPECT_EQ(peer.sa_family, HB_AF_IPX);
  ASSERT_EQ(vdsend(c, "hello", 5, 0), 5);
  char buf[8] = {};
  ASSERT_EQ(vdrecv(s, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  hb_sockaddr_ipx p2{};
  len = sizeof p2;
  ASSERT_EQ(vdgetpeername(c, sa(p2), &len), 0);
  EXPECT_EQ(ntohs(p2.sa_socket), 0x4100);
  // The client closes first, so the wait after the close stays on its side.
  vdsoclose(c);
  char end;
  EXPECT_EQ(vdrecv(s, &end, 1, 0), 0);
  vdsoclose(s);
  vdsoclose(l);
}

// The stand-in SAP agent: answers general service queries on socket 0x452
// with a fixed list and records every packet it gets.
struct Agent {
  int fd = -1;
  std::thread th;
  std::atomic<bool> stop{false};
  std::vector<std::vector<uint8_t>> packets;
  std::mutex lock;

  static void entry(uint8_t* e, uint16_t type, const char* name, const uint8_t addr[10], uint16_t sock) {
    e[0] = static_cast<uint8_t>(type >> 8);
    e[1] = static_cast<uint8_t>(type);
    std::strncpy(reinterpret_cast<char*>(e + 2), name, 48);
    std::memcpy(e + 50, addr, 10);
    e[60] = static_cast<uint8_t>(sock >> 8);
    e[61] = static_cast<uint8_t>(sock);
  }

  Agent() {
    fd = vdsocket(HB_AF_IPX, SOCK_DGRAM, 1004);
    hb_sockaddr_ipx at = ipx_addr(0x452);
    EXPECT_EQ(vdbind(fd, sa(at), sizeof at), 0);
    timeval tv{0, 20000};
    vdsetsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th = std::thread([this] {
      while (!stop) {
        uint8_t buf[1024];
        hb_sockaddr_ipx from{};
        socklen_t len = sizeof from;
        int n = vdrecvfrom(fd, buf, sizeof buf, 0, sa(from), &len);
        if (n < 0) continue;
        {
          std::lock_guard<std::mutex> g(lock);
          packets.emplace_back(buf, buf + n);
        }
        if (n == 4 && buf[0] == 0 && buf[1] == 1) {
          uint8_t reply[2 + 3 * 64] = {0, 2};
          const uint8_t a1[10] = {0, 0, 0, 7, 0, 0, 0xc0, 0xa8, 0, 7};
          const uint8_t a2[10] = {0, 0, 0, 8, 0, 0, 0xc0, 0xa8, 0, 8};
          const uint8_t a3[10] = {0, 0, 0, 9, 0, 0, 0xc0, 0xa8, 0, 9};
          entry(reply + 2, 15, "RPCHOST", a1, 0x1234);
          entry(reply + 66, 7, "printer", a2, 0);
          entry(reply + 130, 1600, "OtherServer", a3, 0);
          vdsendto(fd, reply, sizeof reply, 0, sa(from), len);
        }
      }
    });
  }
  ~Agent() {
    stop = true;
    th.join();
    vdsoclose(fd);
  }
  std::vector<std::vector<uint8_t>> got() {
    std::lock_guard<std::mutex> g(lock);
    return packets;
  }
};

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// How many descriptors of this process are open on the file.
int descriptors_of(const std::string& path) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t l = readlink(link, target, sizeof target - 1);
    if (l > 0 && std::string(target, static_cast<size_t>(l)) == path) ++n;
  }
  return n;
}

// Installs the sample program as the SAP agent service and starts it.
void start_sap_agent_service() {
  svc::ServiceConfig c;
  c.name = "nwsapagent";
  c.binary_path = "\"" + kSample + "\"";
  ASSERT_EQ(svc::create_service(c), svc::kOk);
  setenv("PLATFORM_SERVICE_NAME", "nwsapagent", 1);
  setenv("PLATFORM_SERVICE_DELAY_DIVISOR", "100", 1);
  ASSERT_EQ(svc::start_service("nwsapagent"), svc::kOk);
  svc::ServiceStatus st;
  for (int i = 0; i < 3000 && (svc::query_status("nwsapagent", st) != svc::kOk || st.current_state != svc::kRunning); ++i)
    sleep_ms(10);
  ASSERT_EQ(st.current_state, svc::kRunning);
}

void stop_sap_agent_service() {
  svc::ServiceStatus st;
  svc::control_service("nwsapagent", svc::kControlStop, st);
  for (int i = 0; i < 3000 && (svc::query_status("nwsapagent", st) != svc::kOk || st.current_state != svc::kStopped); ++i)
    sleep_ms(10);
  if (st.current_state != svc::kStopped && st.process_id > 0) kill(st.process_id, SIGKILL);
}

// Stops the agent service however the test ends.
struct AgentService {
  AgentService() { start_sap_agent_service(); }
  ~AgentService() { stop_sap_agent_service(); }
};

TEST_F(HbIpx, SapAnswersResolveHostsAndTheBroadcastAdvertises) {
  setenv("CBX_SAP_TIMEOUT_MS", "1000", 1);
  unsetenv("NWSAP");
  Agent agent;
  // SAP is off while the agent service is not running.
  EXPECT_EQ(vrdn_gethostbyname("rpchost", HB_AF_IPX), nullptr);
  EXPECT_TRUE(agent.got().empty());
  AgentService service;

  hostent* h = vrdn_gethostbyname("rpchost.example.com", HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "rpchost");
  EXPECT_EQ(h->h_addrtype, HB_AF_IPX);
  EXPECT_EQ(h->h_length, 10);
  const uint8_t a1[10] = {0, 0, 0, 7, 0, 0, 0xc0, 0xa8, 0, 7};
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], a1, 10), 0);
  // The query went out as the 4-byte general service query.
  auto pk = agent.got();
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0], (std::vector<uint8_t>{0x00, 0x01, 0xff, 0xff}));
  // Server type 1600 is kept, 7 is not; lookups by address use the cache.
  EXPECT_NE(vrdn_gethostbyname("otherserver", HB_AF_IPX), nullptr);
  EXPECT_EQ(vrdn_gethostbyname("printer", HB_AF_IPX), nullptr);
  h = vrdn_gethostbyaddr(reinterpret_cast<const char*>(a1), 10, HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "rpchost");
  EXPECT_EQ(agent.got().size(), 1u);  // no second query within 120 s
  // The built-in alias names are never looked up.
  EXPECT_EQ(vrdn_gethostbyname("cbxserver", HB_AF_IPX), nullptr);

  // Advertising: not IPX, no name.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  errno = 0;
  EXPECT_EQ(advertiseaddr("svc", reinterpret_cast<sockaddr*>(&in)), -1);
  EXPECT_EQ(errno, 143);
  hb_sockaddr_ipx me = ipx_addr(0x5000);
  EXPECT_EQ(advertiseaddr(nullptr, sa(me)), -1);
  // With NWSAP other than "yes" SAP is not in use: nothing starts.
  setenv("NWSAP", "no", 1);
  EXPECT_EQ(advertiseaddr("svc", sa(me)), 0);
  sleep_ms(100);
  EXPECT_EQ(agent.got().size(), 1u);
  setenv("NWSAP", "YES", 1);
  EXPECT_EQ(advertiseaddr("svc", sa(me)), 0);
  for (int i = 0; i < 3000 && agent.got().size() < 4; ++i) sleep_ms(10);
  pk = agent.got();
  ASSERT_EQ(pk.size(), 4u);  // the query and three broadcasts at once
  std::vector<uint8_t> want(66, 0);
  want[1] = 2;
  want[3] = 15;
  char host[65] = {};
  vdgethostname(host, 64);
  std::memcpy(want.data() + 4, host, std::min<size_t>(std::strlen(host), 47));
  const uint8_t own[10] = {0, 0, 0, 1, 0, 0, 0x7f, 0, 0, 1};
  std::memcpy(want.data() + 52, own, 10);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(pk[i], want) << i;

  // Another process of the machine finds the broadcaster and starts none;
  // a forked one holds no copy of the broadcaster's marker, which would
  // outlive the broadcaster.
  std::string marker = root_.dir() + "/sap/SAPBroadcastObject";
  ASSERT_EQ(descriptors_of(marker), 1);
  pid_t p = fork();
  if (p == 0) _exit(descriptors_of(marker) != 0 ? 2 : advertiseaddr("svc", sa(me)) == 0 ? 0 : 1);
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
  sleep_ms(100);
  EXPECT_EQ(agent.got().size(), 4u);
  unsetenv("NWSAP");
}

}  // namespace
