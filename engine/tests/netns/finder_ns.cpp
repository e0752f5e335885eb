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
#include <hostbase/killevent.h>
#include <qev/values.h>
#include <sys/select.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
