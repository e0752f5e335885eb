// Tests that need a network and mount namespace of their own
// (run_in_netns.sh): the reserved-port search when every reserved port is
// taken, and the caller-name check of svc_req_client against a hosts file
// of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "callnet/rpcstate.h"
#include "callnet/svc.h"
#include "hostbase/sockets.h"

namespace {

bool in_netns() { return std::getenv("CN_NETNS") != nullptr; }

#define NEED_NETNS() \
  if (!in_netns()) GTEST_SKIP() << "runs inside run_in_netns.sh only"

// Every reserved port the search may try is held by a listening socket:
// it gives up (after its 424 tries) with address-in-use.
TEST(CnReservedPorts, SearchGivesUpWhenEveryPortIsTaken) {
  NEED_NETNS();
  std::vector<int> held, ports;
  for (int p = 600; p <= 1023; ++p) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Held already (the port mapper keeps one).
      ASSERT_EQ(errno, EADDRINUSE) << p;
      close(s);
      continue;
    }
    ASSERT_EQ(listen(s, 1), 0);
    held.push_back(s);
    ports.push_back(p);
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(cn_bindresvport(s, nullptr), -1);
  EXPECT_EQ(errno, HB_EADDRINUSE);
  // One port free again: the search finds it, wherever its cursor stands.
  sockaddr_in got{};
  socklen_t gl = sizeof got;
  close(held[300]);
  EXPECT_EQ(cn_bindresvport(s, nullptr), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&got), &gl), 0);
  EXPECT_EQ(ntohs(got.sin_port), ports[300]);
  close(s);
  for (size_t i = 0; i < held.size(); ++i)
    if (i != 300) close(held[i]);
}

// Puts text over a system file for the rest of this process's namespace.
void overlay(const char* target, const std::string& text) {
  std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/names_ns." +
                     std::to_string(getpid()) + "." + std::to_string(std::strlen(target));
  std::ofstream(path) << text;
  ASSERT_EQ(mount(path.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << ": " << std::strerror(errno);
  unlink(path.c_str());
}

std::string caller_name(const char* dotted, int32_t* rc) {
  CN_SVCXPRT x{};
  x.xp_sock = -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  std::memcpy(x.xp_raddr, &a, sizeof a);
  struct cn_svc_req rq {};
  rq.rq_xprt = &x;
  char buf[256] = {};
  *rc = svc_req_client(&rq, buf);
  return buf;
}

// A remote caller's name counts only when the name leads back to the
// caller's address; otherwise the call is refused with the address shown.
TEST(CnCallerNames, NameMustLeadBackToTheCaller) {
  NEED_NETNS();
  overlay("/etc/nsswitch.conf", "hosts: files\n");
  if (access("/etc/host.conf", F_OK) == 0) overlay("/etc/host.conf", "multi off\n");  // off when absent
  overlay("/etc/hosts",
          "127.0.0.1 localhost\n"
          "192.0.2.7 Peer.Example peer\n"
          "192.0.2.9 liar\n"
          "192.0.2.8 liar\n");
  struct Case {
    const char* addr;
    int32_t rc;
    const char* text;
  } cases[] = {
      {"192.0.2.7", 1, "peer.example"},  // confirmed, and lower-cased
      {"192.0.2.8", 0, "Access violation - unknown host: 192.0.2.8"},  // name leads elsewhere
      {"192.0.2.10", 0, "Access violation - unknown host: 192.0.2.10"},  // no name at all
  };
  for (const Case& c : cases) {
    int32_t rc = -1;
    std::string text = caller_name(c.addr, &rc);
    EXPECT_EQ(rc, c.rc) << c.addr;
    EXPECT_EQ(text, c.text) << c.addr;
  }
}

}  // namespace
