// Our clients against our service over loopback TCP and UDP: call styles,
// errors of the service, time-outs, cancelling by the poll callback, the
// flavour-30013 credential with its short handle, and the flavour
// fall-back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <rpc/rpc.h>

#include <atomic>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "ntest/callnet/svc_fixture.h"

using namespace cntest;

namespace {

// An opaque credential: a 16-byte header, the server's name as an XDR
// string, then payload bytes.
std::vector<char> make_cred(const std::string& server, size_t payload) {
  // With "server1" and 40 payload bytes: 16 header bytes, 4 of big-endian length and 7 of name
  // make 27, one zero pads that to 28, and the payload brings it to 68. The length word holds 7,
  // without the padding, as XDR strings require.
  std::vector<char> c(16, '\x11');
  for (int shift : {24, 16, 8, 0}) c.push_back(static_cast<char>((server.size() >> shift) & 0xFF));
  c.insert(c.end(), server.begin(), server.end());
  while (c.size() % 4 != 0) c.push_back(0);
  for (size_t i = 0; i < payload; ++i) c.push_back(static_cast<char>(i));
  return c;
}

// The limit handed to CLNT_CALL. A time-out set with CLSET_TIMEOUT takes its place, so tests that
// set one still pass this value.
const struct timeval kTmo = {5, 0};

// An AUTH that sends its credential as it is (flavour 30001, or a forged
// flavour-30013 body).
int marshal_30001(AUTH* a, XDR* x) { return xdr_opaque_auth(x, &a->ah_cred) && xdr_opaque_auth(x, &a->ah_verf); }
// Frees the AUTH alone, so it must come from calloc or malloc, and a credential body it points to
// must be static or null.
void destroy_30001(AUTH* a) { free(a); }
void nextverf_30001(AUTH*) {}
// Accepts whatever verifier the service returns, so a call with this AUTH can fail on the
// credential but not on the reply's verifier.
int validate_30001(AUTH*, struct opaque_auth*) { return 1; }
// 0 means the credential could not be renewed. What follows a rejection is then up to the client:
// the fall-back to AUTH_UNIX, or RPC_AUTHERROR.
int refresh_30001(AUTH*, void*) { return 0; }
// Filled by position, so the order must stay that of the auth_ops structure.
__auth::auth_ops g_ops_raw = {nextverf_30001, marshal_30001, validate_30001, refresh_30001, destroy_30001,
                                nullptr, nullptr};


// googletest builds a new fixture for each test, so each has its own service and no handles or
// confirmed flavours carry over from another test.
class CnCalls : public ::testing::Test {
 protected:
  TestService svc;
  CLIENT* tcp(uint32_t vers = 2) {
    sockaddr_in a = svc.addr(svc.tcp_port());
    // -1 makes the client open its own socket. The number is lost when this returns; a test that
    // needs it asks with CLGET_FD.
    int s = -1;
    CLIENT* c = cn_clnttcp_create(&a, kProg, vers, &s, 0, 0);
    EXPECT_NE(c, nullptr);
    return c;
  }
  CLIENT* udp(uint32_t vers = 2) {
    sockaddr_in a = svc.addr(svc.udp_port());
    int s = -1;
    // 200 ms is the wait before a datagram is sent again, not the limit of the whole call.
    CLIENT* c = cn_clntudp_bufcreate(&a, kProg, vers, {0, 200000}, &s, 0, 0);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // The AUTH goes first because it is reached through the client handle. It is whichever one the
  // client holds now, which after a fall-back is not the one the test installed; a test must not
  // destroy its own pointer as well.
  static void done(CLIENT* c) {
    if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
    CLNT_DESTROY(c);
  }
  static enum clnt_stat inc(CLIENT* c, u_int in, u_int* out) {
    return CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), out, kTmo);
  }
};

TEST_F(CnCalls, IncrementOverBothTransportsAndVersions) {
  for (bool over_tcp : {true, false}) {
    for (uint32_t v : {1u, 2u}) {
      CLIENT* c = over_tcp ? tcp(v) : udp(v);
      u_int out = 0;
      EXPECT_EQ(inc(c, 41, &out), RPC_SUCCESS) << over_tcp << v;
      EXPECT_EQ(out, 42u);
      // A second call on the same client with a different argument: a stale result of the first
      // would show as 42.
      EXPECT_EQ(inc(c, 1, &out), RPC_SUCCESS);
      EXPECT_EQ(out, 2u);
      done(c);
    }
  }
}

TEST_F(CnCalls, ServiceErrorsReachTheCaller) {
  for (bool over_tcp : {true, false}) {
    // Creating a client does not check the version, so 7 is refused only by the call. The error
    // then carries the range the service does have, 1 to 2.
    CLIENT* c = over_tcp ? tcp(7) : udp(7);
    u_int out = 0;
    EXPECT_EQ(inc(c, 1, &out), RPC_PROGVERSMISMATCH);
    struct rpc_err e {};
    CLNT_GETERR(c, &e);
    EXPECT_EQ(e.re_vers.low, 1u);
    EXPECT_EQ(e.re_vers.high, 2u);
    done(c);

    c = over_tcp ? tcp() : udp();
    EXPECT_EQ(CLNT_CALL(c, 99, xp(xdr_void), nullptr, xp(xdr_void), nullptr, kTmo), RPC_PROCUNAVAIL);
    done(c);
  }
  sockaddr_in a = svc.addr(svc.tcp_port());
  int s = -1;
  // An unregistered program likewise gets a client, since the connection itself succeeds; the
  // first call brings the error.
  CLIENT* c = cn_clnttcp_create(&a, kProg + 1, 1, &s, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(CLNT_CALL(c, 0, xp(xdr_void), nullptr, xp(xdr_void), nullptr, kTmo), RPC_PROGUNAVAIL);
  done(c);
}

TEST_F(CnCalls, BatchedAndOneWayCalls) {
  CLIENT* c = tcp();
  u_int in = 5;
  // Works as the call's limit only while no CLSET_TIMEOUT has been made on this client, since a
  // set limit would replace it.
  const struct timeval zero = {0, 0};
  // No result codec, zero time-out: stays in the buffer.
  EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, nullptr, nullptr, zero), RPC_SUCCESS);
  // With a result codec and zero time-out: sent, not waited for.
  EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_void), nullptr, zero), RPC_TIMEDOUT);
  // The next normal call skips the two earlier replies.
  u_int out = 0;
  // The skipped replies belong to increments of 5, so taking one of them by mistake would give 6
  // instead of 10.
  EXPECT_EQ(inc(c, 9, &out), RPC_SUCCESS);
  EXPECT_EQ(out, 10u);
  done(c);
}

TEST_F(CnCalls, TimeOutThenTheLateReplyIsSkipped) {
  for (bool over_tcp : {true, false}) {
    CLIENT* c = over_tcp ? tcp() : udp();
    // 150 ms against a sleep of 600 ms: the call gives up about 450 ms before the service is done.
    // Over UDP it is also below the 200 ms resend wait, so the sleep is requested once.
    struct timeval t = {0, 150000};
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t)));
    u_int ms = 600;
    EXPECT_EQ(CLNT_CALL(c, kSleep, xp(xdr_u_int), &ms, xp(xdr_void), nullptr, kTmo), RPC_TIMEDOUT) << over_tcp;
    // The limit has to be raised before the next call, which may have to wait for the rest of the
    // sleep.
    t = {5, 0};
    CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
    u_int out = 0;
    EXPECT_EQ(inc(c, 1, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 2u);
    done(c);
  }
}

std::atomic<int> g_polls{0};
// Returns 0 to go on waiting while no time has passed (or none is given), and 1 to cancel once
// some has.
int32_t cancel_after_first_slice(const struct timeval* elapsed, void*) {
  ++g_polls;
  return elapsed != nullptr && (elapsed->tv_sec > 0 || elapsed->tv_usec > 0) ? 1 : 0;
}

TEST_F(CnCalls, PollCallbackCancelsWithStatus27) {
  CLIENT* c = tcp();
  // Slices of 20 ms, so the callback gets its turn long before the 500 ms sleep below is over.
  clnt_poll p{0, 20000, cancel_after_first_slice, nullptr};
  ASSERT_TRUE(CLNT_CONTROL(c, CLSET_POLL, reinterpret_cast<char*>(&p)));
  clnt_poll got{};
  ASSERT_TRUE(CLNT_CONTROL(c, CLGET_POLL, reinterpret_cast<char*>(&got)));
  EXPECT_EQ(got.slice_usec, 20000);
  EXPECT_EQ(got.fn, &cancel_after_first_slice);
  CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);  // no limit: only the callback ends the wait
  u_int ms = 500;
  g_polls = 0;
  EXPECT_EQ(static_cast<int>(CLNT_CALL(c, kSleep, xp(xdr_u_int), &ms, xp(xdr_void), nullptr, kTmo)),
            CN_RPC_CANCELLED);
  // One poll with nothing elapsed, which lets the wait go on, and at least one more that cancels
  // it.
  EXPECT_GE(g_polls.load(), 2);
  EXPECT_STREQ(cn_clnt_sperror(c, "x"), "x: Cancelled\n");
  done(c);
}

TEST_F(CnCalls, Flavour30013FullThenShortHandle) {
  for (bool over_tcp : {true, false}) {
    CLIENT* c = over_tcp ? tcp() : udp();
    auto cred = make_cred("server1", 40);
    // The new AUTH is installed in the client it is given, so the calls below use it and done()
    // destroys it.
    AUTH* a = auth_create_default(c, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->ah_cred.oa_flavor, AUTH_VRDN);
    // Describes the credential before the first call; the body is replaced once the server has
    // answered with a handle.
    const char* full = a->ah_cred.oa_base;
    // Full body: kind 0, length, the credential.
    ASSERT_EQ(a->ah_cred.oa_length, 8 + cred.size());
    EXPECT_EQ(std::memcmp(full, "\0\0\0\0", 4), 0);
    WhoAmI w{};
    ASSERT_EQ(CLNT_CALL(c, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
    EXPECT_EQ(w.flavour, static_cast<uint32_t>(AUTH_VRDN));
    EXPECT_EQ(w.authenticated, 1u);
    // 68 here: the server reports the credential's own size, without the 8 bytes of kind and
    // length in front of it.
    EXPECT_EQ(w.credlen, cred.size());
    // The server's verifier {1, handle} is now the credential body.
    ASSERT_EQ(a->ah_cred.oa_length, 8u);
    EXPECT_EQ(std::memcmp(a->ah_cred.oa_base, "\0\0\0\1", 4), 0);
    // Copied without converting the byte order, which is enough for a comparison with zero.
    uint32_t h;
    std::memcpy(&h, a->ah_cred.oa_base + 4, 4);
    EXPECT_NE(h, 0u);
    w = {};
    ASSERT_EQ(CLNT_CALL(c, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
    EXPECT_EQ(w.authenticated, 1u);
    // Only 8 bytes of credential were sent this time, so a length of 68 must come from what the
    // server stored under the handle.
    EXPECT_EQ(w.credlen, cred.size()) << "served from the cache";
    done(c);
  }
}

// A host sending full credentials again and again (here over UDP, where
// the cache knows the caller's address) pushes out only its own handles:
// a client on another host keeps its short handle, and a client of the
// flooding host whose handle went falls back to its full credential.
TEST_F(CnCalls, AFloodOfFullCredentialsFromOneHost) {
  auto udp_from = [&](const char* ip) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &b.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    sockaddr_in a = svc.addr(svc.udp_port());
    CLIENT* c = cn_clntudp_bufcreate(&a, kProg, 2, {0, 200000}, &s, 0, 0);
    EXPECT_NE(c, nullptr);
    return c;
  };
  auto cred = make_cred("server1", 12);
  // Makes the first call with the full credential, after which the AUTH holds the short handle.
  // The client owns the returned AUTH.
  auto login = [&](CLIENT* c) {
    AUTH* a = auth_create_default(c, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
    WhoAmI w{};
    EXPECT_EQ(CLNT_CALL(c, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
    EXPECT_EQ(a->ah_cred.oa_length, 8u) << "short handle in use";
    return a;
  };
  CLIENT* other = udp_from("127.0.0.2");
  AUTH* oa = login(other);
  // A copy, since later calls may rewrite the body; the explicit length is needed because the body
  // contains zero bytes.
  std::string handle(oa->ah_cred.oa_base, 8);
  CLIENT* mine = udp_from("127.0.0.1");
  login(mine);
  for (int i = 0; i < 70; ++i) {
    CLIENT* f = udp_from("127.0.0.1");
    login(f);
    done(f);
  }
  WhoAmI w{};
  ASSERT_EQ(CLNT_CALL(other, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
  EXPECT_EQ(w.authenticated, 1u);
  // Had the handle been dropped, the call would still have succeeded through the full credential,
  // but with a new handle; equal bytes show it was kept.
  EXPECT_EQ(std::string(oa->ah_cred.oa_base, oa->ah_cred.oa_length), handle) << "still the short handle";
  w = {};
  // The return to the full credential happens inside this one call, so the caller sees plain
  // success.
  ASSERT_EQ(CLNT_CALL(mine, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
  EXPECT_EQ(w.authenticated, 1u);
  EXPECT_EQ(w.credlen, cred.size()) << "the full credential again";
  done(mine);
  done(other);
}

TEST_F(CnCalls, ShortHandleOfAnotherConnectionIsRefused) {
  CLIENT* c1 = tcp();
  auto cred = make_cred("server1", 8);
  AUTH* a = auth_create_default(c1, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
  WhoAmI w{};
  ASSERT_EQ(CLNT_CALL(c1, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS);
  ASSERT_EQ(a->ah_cred.oa_length, 8u);
  // A second connection presents the first one's short handle as its
  // credential: refused; the client's refresh (no callout) goes back to
  // the full credential, which it has not got: AUTH_BADCRED stays.
  CLIENT* c2 = tcp();
  // Static because destroy_30001 does not free the body, and it must stay valid as long as the
  // AUTH that points to it.
  static char body[8];
  std::memcpy(body, a->ah_cred.oa_base, 8);
  AUTH* f = static_cast<AUTH*>(calloc(1, sizeof(AUTH)));
  f->ah_cred = {AUTH_VRDN, body, 8};
  f->ah_verf = _null_auth;
  f->ah_ops = &g_ops_raw;
  c2->cl_auth = f;
  EXPECT_EQ(CLNT_CALL(c2, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_AUTHERROR);
  struct rpc_err e {};
  CLNT_GETERR(c2, &e);
  EXPECT_EQ(e.re_why, AUTH_BADCRED);
  done(c2);
  // The first connection stays open until now, so its handle was refused for coming from elsewhere
  // and not because its owner had gone.
  done(c1);
}

TEST_F(CnCalls, RejectedCredentialFallsBackToAuthUnix) {
  for (bool over_tcp : {true, false}) {
    CLIENT* c = over_tcp ? tcp() : udp();
    AUTH* a = static_cast<AUTH*>(calloc(1, sizeof(AUTH)));
    // A flavour the service rejects, with an empty body.
    a->ah_cred = {30001, nullptr, 0};
    a->ah_verf = _null_auth;
    a->ah_ops = &g_ops_raw;
    c->cl_auth = a;
    WhoAmI w{};
    ASSERT_EQ(CLNT_CALL(c, kWhoAmI, xp(xdr_void), nullptr, xp(xdr_whoami), &w, kTmo), RPC_SUCCESS) << over_tcp;
    EXPECT_EQ(w.flavour, static_cast<uint32_t>(AUTH_UNIX));
    EXPECT_EQ(w.authenticated, 0u);
    // Read through the client and not through a, which the fall-back has replaced.
    EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_UNIX);
    done(c);
  }
}

TEST_F(CnCalls, RejectedCredentialAfterAConfirmedCallDoesNotFallBack) {
  CLIENT* c = tcp();
  u_int out = 0;
  ASSERT_EQ(inc(c, 1, &out), RPC_SUCCESS);  // confirms AUTH_NONE
  AUTH_DESTROY(c->cl_auth);
  AUTH* a = static_cast<AUTH*>(calloc(1, sizeof(AUTH)));
  a->ah_cred = {30001, nullptr, 0};
  a->ah_verf = _null_auth;
  a->ah_ops = &g_ops_raw;
  c->cl_auth = a;
  // The same credential as in the test before; only the earlier successful call makes the
  // difference between falling back and failing.
  EXPECT_EQ(inc(c, 1, &out), RPC_AUTHERROR);
  // Still the test's own AUTH, so done() ends it through destroy_30001.
  EXPECT_EQ(c->cl_auth, a);
  done(c);
}

TEST_F(CnCalls, LargeRequestsAndShortDatagrams) {
  CLIENT* c = tcp();
  std::vector<char> big(300000);
  // Since 7 is odd, i * 7 takes all 256 byte values before it repeats, so data shifted by anything
  // but a multiple of 256 is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Bytes in{big.data(), static_cast<u_int>(big.size())}, out{};
  ASSERT_EQ(CLNT_CALL(c, kEcho, xp(xdr_blob), &in, xp(xdr_blob), &out, kTmo), RPC_SUCCESS);
  ASSERT_EQ(out.len, big.size());
  EXPECT_EQ(std::memcmp(out.val, big.data(), big.size()), 0);
  // The decoded bytes belong to the result and are released through the same codec that decoded
  // them.
  CLNT_FREERES(c, xp(xdr_blob), &out);
  done(c);

  // A datagram of 15 bytes is ignored by the service.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = svc.addr(svc.udp_port());
  char junk[15] = {};
  ASSERT_EQ(sendto(s, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 15);
  close(s);
  c = udp();
  u_int o = 0;
  EXPECT_EQ(inc(c, 3, &o), RPC_SUCCESS);
  EXPECT_EQ(o, 4u);
  done(c);
}

TEST_F(CnCalls, ControlCodesOfTheStreamClient) {
  CLIENT* c = tcp();
  struct timeval t {};
  ASSERT_TRUE(CLNT_CONTROL(c, CLGET_TIMEOUT, reinterpret_cast<char*>(&t)));
  sockaddr_in sa{};
  ASSERT_TRUE(CLNT_CONTROL(c, CLGET_SERVER_ADDR, reinterpret_cast<char*>(&sa)));
  EXPECT_EQ(ntohs(sa.sin_port), svc.tcp_port());
  int fd = -1;
  ASSERT_TRUE(CLNT_CONTROL(c, CLGET_FD, reinterpret_cast<char*>(&fd)));
  EXPECT_GE(fd, 0);
  // The setters for this option and for the buffer size take the value in the pointer itself; the
  // getters write through it.
  EXPECT_TRUE(CLNT_CONTROL(c, CLSET_NODELAY, reinterpret_cast<char*>(1)));
  EXPECT_TRUE(CLNT_CONTROL(c, CLSET_RCVBUF, reinterpret_cast<char*>(65536)));
  int rcv = 0;
  EXPECT_TRUE(CLNT_CONTROL(c, CLGET_RCVBUF, reinterpret_cast<char*>(&rcv)));
  // At least, not equal: Linux doubles the size asked for with SO_RCVBUF to cover its own
  // overhead.
  EXPECT_GE(rcv, 65536);
  EXPECT_FALSE(CLNT_CONTROL(c, 12345, nullptr));
  done(c);

  c = udp();
  EXPECT_FALSE(CLNT_CONTROL(c, CLSET_AUTH_CONFIRMED, nullptr)) << "null argument: 0, no effect";
  t = {1, 0};
  EXPECT_TRUE(CLNT_CONTROL(c, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&t)));
  struct timeval r {};
  EXPECT_TRUE(CLNT_CONTROL(c, CLGET_RETRY_TIMEOUT, reinterpret_cast<char*>(&r)));
  EXPECT_EQ(r.tv_sec, 1);
  done(c);
}

}  // namespace

namespace {

bool nonblocking(CLIENT* c) {
  int fd = -1;
  CLNT_CONTROL(c, CLGET_FD, reinterpret_cast<char*>(&fd));
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Each mode is checked after a call made under the new setting, not straight after the control.
TEST_F(CnCalls, BlockingModeFollowsTheTimeOutMode) {
  CLIENT* c = tcp();
  u_int out = 0;
  struct timeval t = {5, 0};
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
  ASSERT_EQ(inc(c, 1, &out), RPC_SUCCESS);
  EXPECT_TRUE(nonblocking(c)) << "a limit: select slices on a non-blocking socket";
  CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);
  ASSERT_EQ(inc(c, 1, &out), RPC_SUCCESS);
  EXPECT_FALSE(nonblocking(c)) << "no limit: the socket blocks";
  // A slice of 1 s: the increment is answered well within it, so the callback that would cancel
  // after the first slice does not end this call.
  clnt_poll p{1, 0, cancel_after_first_slice, nullptr};
  CLNT_CONTROL(c, CLSET_POLL, reinterpret_cast<char*>(&p));
  ASSERT_EQ(inc(c, 1, &out), RPC_SUCCESS);
  EXPECT_TRUE(nonblocking(c)) << "a poll callback needs the slices";
  done(c);
}

}  // namespace
