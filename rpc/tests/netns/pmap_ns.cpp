// Tests run inside a private network namespace with Debian's rpcbind on
// 127.0.0.1:111 (run_in_netns.sh): registration, port lookups, rpcinfo,
// the rpcgen/libtirpc client and server, clnt_create's transport choice
// with a flavour-30013 credential, and the broadcast.
#include <gtest/gtest.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/pmap.h"
#include "callnet/svc.h"
#include "ntest/callnet/svc_fixture.h"
#include "ntest/command.h"

using namespace cntest;

namespace {

// Checks the port mapper code against a real rpcbind, and both ends of the RPC code against rpcgen
// and libtirpc programs. A TestService built with true registers itself, and the tests then look
// it up or call it through our own clients, libtirpc or command-line tools run as child processes.
// The fallback, the broadcast list and the wait function are hooks that outlast a test, so a test
// that sets one clears it again. Outside the private namespace the tests skip themselves.
bool in_netns() { return std::getenv("CN_NETNS") != nullptr; }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would run on.
#define NEED_NETNS() \
  if (!in_netns()) GTEST_SKIP() << "runs inside run_in_netns.sh only"

std::string run(const std::string& cmd, int* rc) {
  ntest::Result r = ntest::run(cmd, 60, true);
  *rc = r.status;
  return r.out;
}

const struct timeval kTmo = {5, 0};

// Builds an opaque credential: 16 filler bytes, the name's length as a big-endian word, the name
// padded with zeros to a multiple of four, then 20 counting bytes. For "srv" that is 16 + 4 + 3 =
// 23, padded to 24, plus 20, so 44 bytes.
std::vector<char> make_cred(const std::string& server) {
  std::vector<char> c(16, '\x22');
  for (int shift : {24, 16, 8, 0}) c.push_back(static_cast<char>((server.size() >> shift) & 0xFF));
  c.insert(c.end(), server.begin(), server.end());
  while (c.size() % 4 != 0) c.push_back(0);
  for (int i = 0; i < 20; ++i) c.push_back(static_cast<char>(i));
  return c;
}

// Asks through libtirpc's own pmap_getport, so a mistake shared by our registration and our lookup
// cannot hide. The result is 0 when nothing is registered.
uint16_t tirpc_getport(uint32_t prog, uint32_t vers, int proto) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return pmap_getport(&a, prog, vers, proto);
}

TEST(CnPortMapper, RegisteredServiceIsFoundByUsLibtirpcAndRpcinfo) {
  NEED_NETNS();
  TestService svc(true);
  ASSERT_TRUE(svc.registered());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The lookups mix versions and protocols: both versions are served on the same TCP port and the
  // same UDP port.
  EXPECT_EQ(cn_pmap_getport(&a, kProg, 2, IPPROTO_TCP), svc.tcp_port());
  EXPECT_EQ(a.sin_port, 0) << "the caller's port is left 0";
  EXPECT_EQ(cn_pmap_getport(&a, kProg, 1, IPPROTO_UDP), svc.udp_port());
  EXPECT_EQ(tirpc_getport(kProg, 2, IPPROTO_TCP), svc.tcp_port());
  EXPECT_EQ(tirpc_getport(kProg, 1, IPPROTO_UDP), svc.udp_port());

  int rc = 0;
  std::string list = run("rpcinfo -p 127.0.0.1", &rc);
  ASSERT_EQ(rc, 0) << list;
  // Parses each line of the listing and prints it again with single spaces, so rpcinfo's column
  // widths do not matter. The heading does not start with a number, so sscanf fails on it and it
  // is skipped.
  auto listed = [&](uint32_t vers, const char* proto, uint16_t port) {
    char want[128];
    std::snprintf(want, sizeof want, "%u %u %s %u", kProg, vers, proto, port);
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find('\n', pos);
      // On a last line without a newline end is npos; substr then takes the rest, and the next
      // line moves pos to the end so that the loop stops.
      std::string l = list.substr(pos, end - pos);
      pos = end == std::string::npos ? list.size() : end + 1;
      unsigned p = 0, v = 0, po = 0;
      char pr[16];
      if (std::sscanf(l.c_str(), "%u %u %15s %u", &p, &v, pr, &po) == 4) {
        char got[128];
        std::snprintf(got, sizeof got, "%u %u %s %u", p, v, pr, po);
        if (std::string(got) == want) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(listed(2, "tcp", svc.tcp_port())) << list;
  EXPECT_TRUE(listed(1, "tcp", svc.tcp_port())) << list;
  EXPECT_TRUE(listed(2, "udp", svc.udp_port())) << list;
  EXPECT_TRUE(listed(1, "udp", svc.udp_port())) << list;

  // rpcinfo calls procedure 0 of version 2, over TCP with -t and over UDP with -u, so this needs a
  // service that answers and not just a registration.
  for (const char* t : {"-t", "-u"}) {
    std::string out = run(std::string("rpcinfo ") + t + " 127.0.0.1 " + std::to_string(kProg) + " 2", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ready and waiting"), std::string::npos) << out;
  }
}

TEST(CnPortMapper, UnknownProgramAndFallback) {
  NEED_NETNS();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a fallback an unknown program gives port 0, and the reason is left in
  // cn_rpc_createerr.
  EXPECT_EQ(cn_pmap_getport(&a, 0x2F00CBFF, 1, IPPROTO_TCP), 0);
  EXPECT_EQ(cn_rpc_createerr.cf_stat, RPC_PROGNOTREGISTERED);
  pmap_fallback([](uint32_t, uint32_t, uint32_t) -> uint16_t { return 4321; });
  EXPECT_EQ(cn_pmap_getport(&a, 0x2F00CBFF, 1, IPPROTO_TCP), 4321);
  EXPECT_EQ(a.sin_port, 0);
  // The hook would otherwise stay in place after this test and hand out port 4321 for other
  // unregistered programs.
  pmap_fallback(nullptr);
}

TEST(CnPortMapper, SetAndUnsetAgreeWithRpcbind) {
  NEED_NETNS();
  const uint32_t prog = 0x2F00CB77;
  ASSERT_EQ(pmap_set_local(prog, 3, IPPROTO_UDP, 4444), 1);
  // libtirpc confirms each step, so our set and unset are not judged by our own lookup.
  EXPECT_EQ(tirpc_getport(prog, 3, IPPROTO_UDP), 4444);
  // Unset takes no protocol, only program and version.
  EXPECT_EQ(cn_pmap_unset(prog, 3), 1);
  EXPECT_EQ(tirpc_getport(prog, 3, IPPROTO_UDP), 0);
}

TEST(CnPortMapper, ClntCreatePicksTcpWithFlavour30013) {
  NEED_NETNS();
  TestService svc(true);
  ASSERT_TRUE(svc.registered());
  // With no protocol named the choice is left to cn_clnt_create; the port compared below shows
  // that it took TCP.
  CLIENT* c = cn_clnt_create("localhost", kProg, 2, nullptr);
  ASSERT_NE(c, nullptr) << cn_clnt_spcreateerror("clnt_create");
  sockaddr_in sa{};
  ASSERT_TRUE(CLNT_CONTROL(c, CLGET_SERVER_ADDR, reinterpret_cast<char*>(&sa)));
  EXPECT_EQ(ntohs(sa.sin_port), svc.tcp_port()) << "circuit_v takes TCP";
  struct timeval t {};
  CLNT_CONTROL(c, CLGET_TIMEOUT, reinterpret_cast<char*>(&t));
  // The default time-out depends on the transport: 30 s here over TCP, 25 s for the UDP client
  // further down.
  EXPECT_EQ(t.tv_sec, 30);
  auto cred = make_cred("srv");
  // Passing credential bytes selects AUTH_VRDN. With a null pointer the same function sets up
  // AUTH_UNIX, as the test against the rpcgen server shows.
  AUTH* a = auth_create_default(c, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
  ASSERT_EQ(a->ah_cred.oa_flavor, AUTH_VRDN);
  // The first call sends the full credential, and the reply's verifier replaces it with an 8-byte
  // handle. The second call sends only that handle, yet the server must still report the full
  // length of 44, which it can know only from its cache.
  for (int i = 0; i < 2; ++i) {
    WhoAmI w{};
    ASSERT_EQ(CLNT_CALL(c, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
    EXPECT_EQ(w.authenticated, 1u);
    EXPECT_EQ(w.credlen, cred.size());
    EXPECT_EQ(a->ah_cred.oa_length, 8u) << "short handle from the verifier";
  }
  // The authentication object goes first, because it is reached through the client.
  AUTH_DESTROY(c->cl_auth);
  CLNT_DESTROY(c);

  // A UDP client finds its port through the port mapper.
  sockaddr_in u{};
  // sin_port stays 0, which makes the client ask the port mapper.
  u.sin_family = AF_INET;
  u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = -1;
  c = cn_clntudp_create(&u, kProg, 2, {1, 0}, &s);
  ASSERT_NE(c, nullptr);
  u_int in = 1, out = 0;
  EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, kTmo), RPC_SUCCESS);
  EXPECT_EQ(out, 2u);
  CLNT_DESTROY(c);

  // A null host name stands for this machine.
  c = cn_clnt_create(nullptr, kProg, 2, "udp");
  ASSERT_NE(c, nullptr);
  CLNT_CONTROL(c, CLGET_TIMEOUT, reinterpret_cast<char*>(&t));
  EXPECT_EQ(t.tv_sec, 25);
  EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, kTmo), RPC_SUCCESS);
  CLNT_DESTROY(c);
}

TEST(CnPortMapper, RpcgenClientCallsOurService) {
  NEED_NETNS();
  TestService svc(true);
  ASSERT_TRUE(svc.registered());
  const char* cmds[] = {"127.0.0.1 tcp none", "127.0.0.1 tcp unix", "127.0.0.1 udp none",
                        "127.0.0.1 udp unix", "127.0.0.1 tcp unix batch"};
  // The client program judges its own results, so the exit status is the whole verdict; its output
  // is kept for the failure message.
  for (const char* args : cmds) {
    int rc = 0;
    std::string out = run(std::string(CN_GEN_CLIENT) + " " + args, &rc);
    EXPECT_EQ(rc, 0) << args << ": " << out;
  }
}

TEST(CnPortMapper, OurClientsCallTheRpcgenServer) {
  NEED_NETNS();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The server's standard output becomes the pipe, and its first line tells the parent that it
    // is up.
    dup2(fds[1], 1);
    execl(CN_GEN_SERVER, CN_GEN_SERVER, "-p", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test program.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and fgets would hang instead of seeing
  // end of file if the server died early.
  close(fds[1]);
  char line[64] = {};
  FILE* f = fdopen(fds[0], "r");
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  for (const char* proto : {"tcp", "udp"}) {
    CLIENT* c = cn_clnt_create("localhost", kProg, 2, proto);
    ASSERT_NE(c, nullptr) << cn_clnt_spcreateerror(proto);
    u_int in = 41, out = 0;
    EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, kTmo), RPC_SUCCESS) << proto;
    EXPECT_EQ(out, 42u);
    auth_create_default(c, nullptr, nullptr, 0);  // AUTH_UNIX
    EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_UNIX);
    EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, kTmo), RPC_SUCCESS) << proto;
    AUTH_DESTROY(c->cl_auth);
    CLNT_DESTROY(c);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(f);
  // Its registrations outlive it.
  cn_pmap_unset(kProg, 1);
  cn_pmap_unset(kProg, 2);
}

// Globals, because the broadcast callback is given no context pointer of its own.
uint16_t g_sender_port = 0;
u_int g_result = 0;
int32_t first_answer(void* res, void* sender) {
  g_result = *static_cast<u_int*>(res);
  g_sender_port = ntohs(static_cast<sockaddr_in*>(sender)->sin_port);
  return 1;
}

std::vector<long> g_limits;
// Notes the limit the broadcast asked for, or -1 for none, but waits at most 20 ms. Answers that
// have arrived are still seen, and only the idle waiting gets shorter.
int recording_wait(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
  g_limits.push_back(t != nullptr ? t->tv_sec : -1);
  struct timeval s = {0, 20000};
  return select(n, r, w, e, &s);
}
int32_t never_stop(void*, void*) { return 0; }

TEST(CnPortMapper, BroadcastOverAnInjectedLoopbackListFindsTheResponder) {
  NEED_NETNS();
  TestService svc(true);
  ASSERT_TRUE(svc.registered());
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  // Sends go to this one address, at port 111, where rpcbind takes the request and passes it on to
  // the registered service.
  cn_set_broadcast_nets(&lo, 1, 111);
  u_int in = 6, out = 0;
  EXPECT_EQ(cn_clnt_broadcast(kProg, 2, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, first_answer), RPC_SUCCESS);
  EXPECT_EQ(g_result, 7u);
  // The address given to the callback carries the service's own port, not port 111 where the
  // request was sent, so a caller can go on to use it directly.
  EXPECT_EQ(g_sender_port, svc.udp_port());
  // Without an each-result callback: one round of sends.
  EXPECT_EQ(cn_clnt_broadcast(kProg, 2, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, nullptr), RPC_SUCCESS);
  // A callback that never stops: rounds of 3 s and 6 s, then a time-out
  // (the waits shortened through the wait seam and recorded).
  g_limits.clear();
  cn_set_wait(recording_wait);
  EXPECT_EQ(cn_clnt_broadcast(kProg, 2, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, never_stop), RPC_TIMEDOUT);
  // Cleared before the ASSERT below, which would leave the test on failure with the hook still
  // set.
  cn_set_wait(nullptr);
  // A round may wait more than once, as answers keep coming in, so only the first and the last
  // limit are compared.
  ASSERT_GE(g_limits.size(), 2u);
  EXPECT_EQ(g_limits.front(), 3);
  EXPECT_EQ(g_limits.back(), 6);
  cn_set_broadcast_nets(nullptr, 0, 0);
}

}  // namespace
