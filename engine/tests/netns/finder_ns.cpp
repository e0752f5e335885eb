// The server finder against the stand-in resource manager cbxrmd (its QEV
// procedures over a resource file, its null procedure over UDP) in a
// private network namespace with its own port mapper: client names from the
// resource database, server names from the broadcast, and the ways a
// broadcast is ended early.
#include <arpa/inet.h>
#include <callnet/pmap.h>
#include <callnet/rpcstate.h>
#include <cbx/svcdb.h>
#include <gtest/gtest.h>
#include <hostbase/ipx.h>
#include <hostbase/killevent.h>
#include <qev/values.h>
#include <sys/select.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ntest/peer.h"
#include "standin_peer.h"
#include "xfer/xfer.h"

namespace {

// Broadcast waits cut short: the stand-in answers at once.
int short_wait(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit) {
  struct timeval t = {0, 200000};
  if (limit && (limit->tv_sec < t.tv_sec || (limit->tv_sec == 0 && limit->tv_usec < t.tv_usec))) t = *limit;
  return select(nfds, r, w, e, &t);
}

std::string names(vallist l) {
  std::string s;
  for (val* v = l; v; v = v->next) s += std::string(s.empty() ? "" : ",") + v->text;
  return s;
}

int g_asked = 0;
int32_t stop_now() {
  ++g_asked;
  return 1;
}

class Finder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = std::filesystem::temp_directory_path() / ("finder_ns." + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/log");
    std::ofstream(dir + "/server.res") << "type: CBX;\nname: srv;\nhostname: localhost;\n\n"
                                          "type: CBX client;\nname: alpha;\n\n"
                                          "type: CBX client;\nname: ALPHA;\n\n"
                                          "type: CBX client;\nname: beta;\n\n"
                                          "type: CBX device;\nname: /dev/nst0;\n";
    peer = std::make_unique<ntest::Child>(
        CBX_RMD, std::vector<std::string>{"--dir", dir + "/log", "--register", "--resources", dir + "/server.res"});
    ASSERT_EQ(peer->line().rfind("port=", 0), 0u) << "stand-in cbxrmd did not start";
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    cn_set_broadcast_nets(&lo, 1, 111);
    cn_set_wait(short_wait);
    g_asked = 0;
  }
  void TearDown() override {
    asm_override none{};
    setoverride(&none);
    cn_set_wait(nullptr);
    cn_set_broadcast_nets(nullptr, 0, 0);
    Svcdb_cleanup();
    peer.reset();
    Quit = 0;
    std::filesystem::remove_all(dir);
  }
  size_t count(const std::string& text) {
    return cbxtest::lines_holding(cbxtest::log_lines(dir + "/log/events.log"), text);
  }
  std::string dir;
  std::unique_ptr<ntest::Child> peer;
};

TEST_F(Finder, ClientNamesOnceIgnoringCase) {
  vallist list = nullptr;
  EXPECT_EQ(finder("localhost", &list), 2) << names(list);
  EXPECT_EQ(names(list), "alpha,beta");
  EXPECT_EQ(finder("localhost", &list), 0) << "names already listed are not added again";
  EXPECT_GE(count("qev query"), 2u);
  vallist_free(list);
  list = nullptr;
  vallist_addsort(&list, "Beta");
  EXPECT_EQ(finder("localhost", &list), 1);
  EXPECT_EQ(names(list), "alpha,Beta");
  // A server that does not answer: nothing added, the list unchanged.
  Svcdb_cleanup();
  EXPECT_EQ(finder("127.0.0.9", &list), 0);
  EXPECT_EQ(names(list), "alpha,Beta");
  vallist_free(list);
}

TEST_F(Finder, BroadcastListsTheAnsweringServerOnce) {
  vallist list = nullptr;
  EXPECT_EQ(buildserverlist(&list), 1);
  EXPECT_EQ(names(list), "localhost");
  vallist_free(list);
  EXPECT_GE(count("udp proc 0"), 1u) << "the broadcast reaches the resource manager's UDP service";
  list = nullptr;
  EXPECT_EQ(buildfullserverlist(&list), 1);
  EXPECT_EQ(names(list), "localhost");
  vallist_free(list);
  EXPECT_EQ(cbx_get_t()->servers, nullptr) << "the thread's list is handed over";
}

TEST_F(Finder, OverrideFunctionOrAQuitEndsTheBroadcast) {
  asm_override ov{};
  ov.w7 = reinterpret_cast<void*>(stop_now);
  setoverride(&ov);
  vallist list = nullptr;
  EXPECT_EQ(buildserverlist(&list), 1);
  EXPECT_EQ(names(list), "localhost") << "the names collected so far";
  EXPECT_EQ(g_asked, 1) << "asked at the one reply (no IPX server answers)";
  vallist_free(list);
  asm_override none{};
  setoverride(&none);
  // Without the function a quit request ends it at the reply.
  Quit = 2;
  list = nullptr;
  EXPECT_EQ(serverlist_reply(nullptr, nullptr), 1);
  EXPECT_EQ(Quit, 1);
  Quit = 0;
  EXPECT_EQ(serverlist_reply(nullptr, nullptr), 0);
}

// The broadcast against Python port mappers (stand-in of a server host's
// port mapper: it checks each call's bytes, then answers for 390109 v2
// procedure 0) on three loopback addresses and on the IPX loopback
// emulation. Names come from the files shim's hosts and from the IPX
// hosts table: the servers at .12 and .13 are named, the one at .14 has
// no name and is left out; the IPX server is named like the .12 host and
// listed once.
class FinderPmap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = std::filesystem::temp_directory_path() / ("finder_pmap." + std::to_string(getpid()));
    std::string etc = dir + "/root/files/windows/system32/drivers/etc";
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/hosts") << "127.0.0.12 srv-b\n127.0.0.13 srv-c\n";
    std::ofstream(dir + "/hosts.ipx") << "00000001.00007f000001 srv-b\n";
    setenv("NTSHIM_ROOT", (dir + "/root").c_str(), 1);
    setenv("NWIPXHost", (dir + "/hosts.ipx").c_str(), 1);
    setenv("CBX_IPX_EMULATION", "loopback", 1);
    const char* ips[] = {"127.0.0.12", "127.0.0.13", "127.0.0.14"};
    std::vector<in_addr> nets;
    for (const char* ip : ips) start(ip, 1111), nets.push_back(addr(ip));
    start("127.0.0.1", hb_ipx_port(112));  // where the IPX broadcast arrives
    cn_set_broadcast_nets(nets.data(), static_cast<int32_t>(nets.size()), 1111);
    cn_set_wait(short_wait);
  }
  void TearDown() override {
    cn_set_wait(nullptr);
    cn_set_broadcast_nets(nullptr, 0, 0);
    peers.clear();
    for (const char* v : {"NTSHIM_ROOT", "NWIPXHost", "CBX_IPX_EMULATION"}) unsetenv(v);
    std::filesystem::remove_all(dir);
  }
  static in_addr addr(const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return a;
  }
  void start(const std::string& ip, int port) {
    std::string log = dir + "/" + ip + "." + std::to_string(port) + ".log";
    logs.push_back(log);
    peers.push_back(std::make_unique<ntest::Child>(
        "python3", std::vector<std::string>{PMAP_CALLIT, ip, std::to_string(port), log}));
    ASSERT_EQ(peers.back()->line().rfind("port=", 0), 0u) << "port mapper on " << ip << " did not start";
  }
  std::string log(size_t i) {
    std::ifstream f(logs[i]);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
  std::vector<std::string> logs;
  std::vector<std::unique_ptr<ntest::Child>> peers;
};

TEST_F(FinderPmap, NamedServersOverIpAndIpxListedOnce) {
  vallist list = nullptr;
  EXPECT_EQ(buildserverlist(&list), 2) << names(list);
  EXPECT_EQ(names(list), "srv-b,srv-c");
  vallist_free(list);
  for (size_t i = 0; i < logs.size(); ++i) {
    std::string l = log(i);
    EXPECT_NE(l.find("callit ok"), std::string::npos) << logs[i] << ": " << l;
    EXPECT_EQ(l.find("callit bad"), std::string::npos) << logs[i] << ": " << l;
  }
}

TEST_F(FinderPmap, AQuitEndsTheBroadcastAtTheFirstReply) {
  asm_override ov{};
  ov.w7 = reinterpret_cast<void*>(stop_now);
  setoverride(&ov);
  g_asked = 0;
  vallist list = nullptr;
  int32_t n = buildserverlist(&list);
  asm_override none{};
  setoverride(&none);
  // One reply ends the IP broadcast and one the IPX broadcast.
  EXPECT_EQ(g_asked, 2);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 2) << names(list);
  vallist_free(list);
}

}  // namespace
