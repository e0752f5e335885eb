// svc_run serving a rendezvous and its connections, the accept loop out of
// descriptors, and the liveness probe with and without CBX_NO_PING. Each
// case runs in a child process (descriptor limit, settings read once).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "ntest/callnet/svc_fixture.h"

using namespace cntest;

namespace {

// Runs fn in a child; its exit status is the number of failed checks.
int in_child(int (*fn)()) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

std::atomic<uint16_t> g_port{0};

sockaddr_in service_addr() { return loopback(g_port.load()); }

// A client over a new connection, or over the connected socket *s.
CLIENT* client(int* s) {
  sockaddr_in a = service_addr();
  return cn_clnttcp_create(&a, kProg, 2, s, 0, 0);
}

enum clnt_stat inc(CLIENT* c) {
  u_int in = 1, out = 0;
  struct timeval t = {3, 0};
  enum clnt_stat st = CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t);
  return st == RPC_SUCCESS && out != 2 ? RPC_CANTDECODERES : st;
}

// Highest open descriptor, and how many below it are free.
int highest_fd(int* holes) {
  int h = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) h = fd;
  *holes = 0;
  for (int fd = 0; fd < h; ++fd)
    if (fcntl(fd, F_GETFD) == -1) ++*holes;
  return h;
}

int accept_out_of_descriptors() {
  int bad = 0;
  std::thread([] {
    CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
    cn_svc_register(t, kProg, 2, dispatch, 0);
    g_port = static_cast<uint16_t>(t->xp_port);
    cn_svc_run();
  }).detach();
  while (g_port == 0) std::this_thread::yield();
  int s1 = -1, s2 = -1;
  CLIENT* c1 = client(&s1);
  CLIENT* c2 = client(&s2);
  if (c1 == nullptr || c2 == nullptr) return 51;
  bad += inc(c1) != RPC_SUCCESS;
  bad += inc(c2) != RPC_SUCCESS;
  int s3 = socket(AF_INET, SOCK_STREAM, 0);
  if (s3 < 0) return 52;
  // Use up every descriptor the process may still open (the table is cut
  // to a little above what is open, so this is quick).
  int holes = 0;
  struct rlimit r {};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = static_cast<rlim_t>(highest_fd(&holes) + 64);
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 50;
  std::vector<int> fillers;
  for (int f; (f = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(f);
  if (errno != EMFILE) return 53;
  // The new connection finds no descriptor for its accept: the service gives
  // up one of the other connections to take it, and that peer sees the end.
  sockaddr_in a = service_addr();
  if (connect(s3, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 54;
  pollfd p[2] = {{s1, POLLIN, 0}, {s2, POLLIN, 0}};
  if (poll(p, 2, 10000) != 1) return 55;
  for (int f : fillers) close(f);
  CLIENT* c3 = client(&s3);
  if (c3 == nullptr) return 56;
  bad += inc(c3) != RPC_SUCCESS;
  int alive = (inc(c1) == RPC_SUCCESS) + (inc(c2) == RPC_SUCCESS);
  bad += alive != 1;
  return bad;
}

TEST(CnSvcRun, AcceptSurvivesRunningOutOfDescriptors) { EXPECT_EQ(in_child(accept_out_of_descriptors), 0); }

int ping_sends(bool no_ping) {
  if (no_ping) setenv("CBX_NO_PING", "1", 1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 60;
  CN_SVCXPRT* x = cn_svcfd_create(sv[0], 0, 0);
  if (x == nullptr) return 61;
  int bad = svc_ping(x) != 1;
  char buf[8];
  ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
  if (no_ping)
    bad += n != -1;
  else
    bad += n != 4 || std::memcmp(buf, "\0\0\0\0", 4) != 0;
  close(sv[1]);
  // The peer is gone: the probe fails.
  usleep(1000);
  if (!no_ping) bad += svc_ping(x) != 0 && svc_ping(x) != 0;
  svc_invalidate(x);
  return bad;
}

TEST(CnSvcRun, PingSendsAZeroWordUnlessSwitchedOff) {
  EXPECT_EQ(in_child([] { return ping_sends(false); }), 0);
  EXPECT_EQ(in_child([] { return ping_sends(true); }), 0);
}

TEST(CnSvcRun, ControlCodesOfAConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread([&] {
    CN_SVCXPRT* x = cn_svcfd_create(sv[0], 0, 0);
    svcinfo si{};
    EXPECT_EQ(CN_SVC_CONTROL(x, SVCGET_INFO, &si), 1);
    EXPECT_STREQ(si.netid, "tcp");
    EXPECT_EQ(si.fd, sv[0]);
    EXPECT_EQ(si.fd2, -1);
    uint32_t xid = 77, got = 0;
    EXPECT_EQ(CN_SVC_CONTROL(x, SVCSET_XID, &xid), 1);
    EXPECT_EQ(CN_SVC_CONTROL(x, SVCGET_XID, &got), 1);
    EXPECT_EQ(got, 77u);
    EXPECT_EQ(CN_SVC_CONTROL(x, SVCGET_READCOUNT, nullptr), 0) << "no statistics running";
    EXPECT_EQ(CN_SVC_CONTROL(x, SVCSET_KEEPCRED, &xid), 1);
    EXPECT_EQ(x->xp_keepcred, 1);
    EXPECT_EQ(CN_SVC_CONTROL(x, 999, nullptr), 0);
    T_threadexit();
  }).join();
  close(sv[1]);
}

}  // namespace

namespace {

// CBX_BLOCKING_RPC is read once per process by the first TCP client.
int blocking_setting(const char* value, bool want_blocking_with_limit, bool want_blocking_without) {
  setenv("CBX_BLOCKING_RPC", value, 1);
  TestService svc;
  sockaddr_in a = svc.addr(svc.tcp_port());
  int s = -1;
  CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
  if (c == nullptr) return 70;
  int bad = 0;
  struct timeval t = {5, 0};
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
  bad += inc(c) != RPC_SUCCESS;
  bad += ((fcntl(s, F_GETFL) & O_NONBLOCK) == 0) != want_blocking_with_limit;
  CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);
  bad += inc(c) != RPC_SUCCESS;
  // FALSE: without a limit the socket blocks only while the drain flag is off.
  CLNT_CONTROL(c, CLSET_DRAIN, reinterpret_cast<char*>(1));
  bad += inc(c) != RPC_SUCCESS;
  bad += ((fcntl(s, F_GETFL) & O_NONBLOCK) == 0) != want_blocking_without;
  CLNT_DESTROY(c);
  return bad;
}

TEST(CnSvcRun, BlockingSettingOfTheStreamClients) {
  EXPECT_EQ(in_child([] { return blocking_setting("MUST", true, true); }), 0);
  EXPECT_EQ(in_child([] { return blocking_setting("TRUE", false, true); }), 0);
  EXPECT_EQ(in_child([] { return blocking_setting("false", false, false); }), 0);
}

}  // namespace
