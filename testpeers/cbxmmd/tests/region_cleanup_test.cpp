// The stand-in media daemon's shared-memory region (/dev/shm/cbxsm<pid>)
// goes when the daemon ends: at a test's clean-up (ntest::Child::stop) and
// on a terminating signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cbxmmd.h"
#include "ntest/peer.h"

namespace {

// Each test starts the daemon, makes it create its shared-memory region with one RPC call, ends
// the daemon and then looks for the region's file under the daemon's pid. start_with_region makes
// the call and checks the returned name; region_of and exists turn the pid into a path and stat
// it. The region has to be seen before the daemon ends, or its absence afterwards would prove
// nothing.
std::string region_of(pid_t pid) { return "/dev/shm/cbxsm" + std::to_string(pid); }

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Starts the daemon in dir and has it make its region (procedure 16).
bool start_with_region(ntest::Child& d) {
  int port = d.port();
  if (port <= 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // With a port already set, clnttcp_create connects straight to it and does not ask the port
  // mapper, so the daemon needs no registration.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, 390104, 5, &sock, 0, 0);
  if (c == nullptr) return false;
  m_ichunk_setup_args args{};
  args.ssid = 1;
  m_ichunk_setup_results res{};
  struct timeval t = {5, 0};
  enum clnt_stat st = clnt_call(c, 16, reinterpret_cast<xdrproc_t>(xdr_m_ichunk_setup_args),
                                reinterpret_cast<char*>(&args), reinterpret_cast<xdrproc_t>(xdr_m_ichunk_setup_results),
                                reinterpret_cast<char*>(&res), t);
  bool ok = st == RPC_SUCCESS && res.name != nullptr && std::string(res.name) == "nt:cbxsm" + std::to_string(d.pid);
  clnt_freeres(c, reinterpret_cast<xdrproc_t>(xdr_m_ichunk_setup_results), reinterpret_cast<char*>(&res));
  clnt_destroy(c);
  return ok;
}

struct RegionCleanup : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/cbxmmd-region-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
};

TEST_F(RegionCleanup, TheTestsCleanUpRemovesTheRegion) {
  ntest::Child d(CBXMMD_STANDIN, {"--dir", dir});
  ASSERT_TRUE(start_with_region(d));
  // Taken before stop(), so that the path can be built whatever stop() does to d.pid.
  pid_t pid = d.pid;
  ASSERT_TRUE(exists(region_of(pid)));
  d.stop();
  EXPECT_FALSE(exists(region_of(pid)));
  unlink(region_of(pid).c_str());
}

TEST_F(RegionCleanup, ATerminatingSignalRemovesTheRegion) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ntest::Child d(CBXMMD_STANDIN, {"--dir", dir});
    ASSERT_TRUE(start_with_region(d)) << sig;
    pid_t pid = d.pid;
    ASSERT_TRUE(exists(region_of(pid)));
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // waitpid has reaped the child, so this pid no longer belongs to the test and may be reused.
    d.pid = -1;
    // The daemon's handler unlinks the region and raises the signal again under its default
    // action, hence death by signal and not an exit status.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig;
    EXPECT_FALSE(exists(region_of(pid))) << sig;
    unlink(region_of(pid).c_str());
  }
}

}  // namespace
