// Our clients against the raw scripted peer: replies that are stale,
// garbled, cut off or oversized, zero probes during a long request, every
// error reply, credential rejections, and lost or short datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <atomic>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "rawpeer.h"
#include "ntest/callnet/svc_fixture.h"

using rawpeer::Fault;
using rawpeer::Peer;

namespace {

using cntest::kProg;
using cntest::xp;

// Passed to each call made through inc; the tests that set CLSET_TIMEOUT expect that value to rule
// instead.
const struct timeval kTmo = {3, 0};

sockaddr_in lo(uint16_t port) { return cntest::loopback(port); }

// The -1 descriptor asks the library to open and connect its own socket, and the zero sizes ask
// for its default buffers. The local s is dropped on return, so the client handle is what the
// caller keeps and must pass to done.
CLIENT* tcp_to(const Peer& p) {
  sockaddr_in a = lo(p.port());
  int s = -1;
  CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
  EXPECT_NE(c, nullptr);
  return c;
}

// wait is the resend interval, not the limit of the call: at the default 50 ms an unanswered
// request is repeated many times within the 3 s of kTmo.
CLIENT* udp_to(const Peer& p, struct timeval wait = {0, 50000}) {
  sockaddr_in a = lo(p.port());
  int s = -1;
  CLIENT* c = cn_clntudp_bufcreate(&a, kProg, 2, wait, &s, 0, 0);
  EXPECT_NE(c, nullptr);
  return c;
}

// The authenticator is reached through the client, so it has to be released before the client
// itself is destroyed.
void done(CLIENT* c) {
  if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
  CLNT_DESTROY(c);
}

enum clnt_stat inc(CLIENT* c, u_int in, u_int* out) {
  return CLNT_CALL(c, 1, xp(xdr_u_int), &in, xp(xdr_u_int), out, kTmo);
}

// Builds 36 bytes: 16 filler bytes, 8 bytes holding the XDR form of "srv" (length 3, three
// letters, one pad byte), then 0 to 11. The explicit length 8 is needed because the literal starts
// with a zero byte and would otherwise give an empty string.
std::vector<char> make_cred() {
  std::vector<char> c(16, '\x44');
  for (char ch : std::string("\0\0\0\3srv\0", 8)) c.push_back(ch);
  for (int i = 0; i < 12; ++i) c.push_back(static_cast<char>(i));
  return c;
}

TEST(CnFaults, StreamReplies) {
  struct Case {
    Fault f;
    enum clnt_stat want;
    int detail;  // errno, or -1 for not checked
  };
  const Case cases[] = {
      {Fault::None, RPC_SUCCESS, -1},
      {Fault::StaleXid, RPC_SUCCESS, -1},
      {Fault::GarbageResults, RPC_CANTDECODERES, -1},
      {Fault::CloseMidReply, RPC_CANTRECV, 154},
      {Fault::ProgUnavail, RPC_PROGUNAVAIL, -1},
      {Fault::ProgMismatch, RPC_PROGVERSMISMATCH, -1},
      {Fault::ProcUnavail, RPC_PROCUNAVAIL, -1},
      {Fault::GarbageArgs, RPC_CANTDECODEARGS, -1},
      {Fault::SystemErr, RPC_SYSTEMERROR, -1},
  };
  // Each case gets its own peer and connection, so a stream left broken by one fault can't affect
  // the next.
  for (const Case& k : cases) {
    Peer p(k.f, false);
    CLIENT* c = tcp_to(p);
    u_int out = 0;
    EXPECT_EQ(inc(c, 41, &out), k.want) << static_cast<int>(k.f);
    struct rpc_err e {};
    CLNT_GETERR(c, &e);
    if (k.want == RPC_SUCCESS) {
      EXPECT_EQ(out, 42u);
    }
    if (k.detail >= 0) {
      EXPECT_EQ(e.re_errno, k.detail) << static_cast<int>(k.f);
    }
    // The version range shares a union with the other error details in rpc_err, so it is read only
    // for the status that fills it in.
    if (k.f == Fault::ProgMismatch) {
      EXPECT_EQ(e.re_vers.low, 1u);
      EXPECT_EQ(e.re_vers.high, 2u);
    }
    done(c);
  }
}

TEST(CnFaults, AuthenticationErrorsAndTheirTexts) {
  struct Case {
    Fault f;
    enum auth_stat why;
    const char* text;
  };
  const Case cases[] = {{Fault::BadCred, AUTH_BADCRED, "Invalid client credential"},
                        {Fault::TooWeak, AUTH_TOOWEAK, "Client credential too weak"}};
  for (const Case& k : cases) {
    Peer p(k.f, false);
    CLIENT* c = tcp_to(p);
    u_int out = 0;
    EXPECT_EQ(inc(c, 1, &out), RPC_AUTHERROR);
    struct rpc_err e {};
    CLNT_GETERR(c, &e);
    EXPECT_EQ(e.re_why, k.why);
    std::string s = cn_clnt_sperror(c, "t");
    EXPECT_NE(s.find(std::string("; why = ") + k.text), std::string::npos) << s;
    done(c);
  }
}

TEST(CnFaults, RejectedFlavour30013FallsBackToAuthUnix) {
  for (bool udp : {false, true}) {
    Peer p(Fault::RejectedCred, udp);
    CLIENT* c = udp ? udp_to(p) : tcp_to(p);
    auto cred = make_cred();
    auth_create_default(c, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
    // Makes sure the call starts with the flavour the peer rejects; otherwise the AUTH_UNIX check
    // below could pass without any fallback.
    ASSERT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_VRDN);
    u_int out = 0;
    // One CLNT_CALL has to cover both the rejection and the retry: the caller sees only success,
    // and cl_auth holds the new flavour afterwards.
    EXPECT_EQ(inc(c, 1, &out), RPC_SUCCESS) << udp;
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_UNIX);
    done(c);
  }
}

TEST(CnFaults, ShortHandleRefusedThenTheFullCredentialAgain) {
  Peer p(Fault::Vrdn, false);
  CLIENT* c = tcp_to(p);
  auto cred = make_cred();
  auth_create_default(c, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
  set_authvrdn_callout(nullptr);
  u_int out = 0;
  ASSERT_EQ(inc(c, 1, &out), RPC_SUCCESS);
  ASSERT_EQ(inc(c, 2, &out), RPC_SUCCESS);  // on the short handle
  // Set only after the second call, so that the short handle has already been accepted once when
  // it is refused.
  p.reject_short = true;
  ASSERT_EQ(inc(c, 3, &out), RPC_SUCCESS) << "refused short handle: refresh to the full form";
  EXPECT_EQ(out, 4u);
  // Three calls give four credentials: the full form (0), the short handle (1), the short handle
  // again, now refused, and the full form resent within the third call.
  EXPECT_EQ(p.kinds(), (std::vector<uint32_t>{0, 1, 1, 0}));
  done(c);
}

TEST(CnFaults, OversizedFragmentClosesTheConnection) {
  Peer p(Fault::OversizedFragment, false);
  CLIENT* c = tcp_to(p);
  ASSERT_TRUE(CLNT_CONTROL(c, CLSET_IOSTATS, const_cast<char*>("test_clnt")));
  u_int out = 0;
  EXPECT_EQ(inc(c, 1, &out), RPC_CANTRECV);
  struct rpc_err e {};
  CLNT_GETERR(c, &e);
  EXPECT_EQ(e.re_errno, 27);
  // Starts at 0 so that the -1 expected below must have been written by CLGET_FD.
  int fd = 0;
  CLNT_CONTROL(c, CLGET_FD, reinterpret_cast<char*>(&fd));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(inc(c, 1, &out), RPC_CANTSEND) << "the connection is not remade";
  done(c);
}

TEST(CnFaults, ZeroProbesDuringALongRequestAreDrained) {
  for (bool drain : {true, false}) {
    Peer p(Fault::ZeroProbes, false);
    CLIENT* c = tcp_to(p);
    // The flag travels as the pointer value itself, not as the address of an int.
    if (drain) CLNT_CONTROL(c, CLSET_DRAIN, reinterpret_cast<char*>(1));
    std::vector<char> big(2 << 20, 'b');
    cntest::Bytes in{big.data(), static_cast<u_int>(big.size())};
    // The peer answers procedure numbers other than 1 with argument + 1 of
    // the first word: the byte length here.
    u_int out = 0;
    // The blob is 2097152 bytes, so the answer is 2097153. Success is expected with draining on
    // and off.
    EXPECT_EQ(CLNT_CALL(c, 4, xp(cntest::xdr_blob), &in, xp(xdr_u_int), &out, kTmo), RPC_SUCCESS) << drain;
    EXPECT_EQ(out, big.size() + 1);
    // A second call on the same connection shows that the probes left nothing behind that would be
    // taken for its reply.
    EXPECT_EQ(inc(c, 5, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 6u);
    done(c);
  }
}

TEST(CnFaults, DatagramsLostShortOrStale) {
  {
    Peer p(Fault::DropFirstTwo, true);
    CLIENT* c = udp_to(p);
    u_int out = 0;
    EXPECT_EQ(inc(c, 1, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 2u);
    // Two requests are dropped and the third is answered, all within one call.
    EXPECT_EQ(p.requests(), 3) << "resent at the retry wait";
    done(c);
  }
  {
    Peer p(Fault::ShortDatagram, true);
    CLIENT* c = udp_to(p);
    u_int out = 0;
    EXPECT_EQ(inc(c, 8, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 9u);
    // A count of 1 shows that the client kept waiting after the short datagram and did not resend.
    EXPECT_EQ(p.requests(), 1);
    done(c);
  }
  {
    Peer p(Fault::ProgMismatch, true);
    CLIENT* c = udp_to(p);
    u_int out = 0;
    EXPECT_EQ(inc(c, 8, &out), RPC_PROGVERSMISMATCH);
    done(c);
  }
}

// Waits of the library at a hundredth of their length, counted.
std::atomic<int> g_waits{0};
// Stands in for select in the library. A 5 s wait becomes 5000000 / 100 = 50000 us, and a null
// time-out stays null, which waits without limit. The scaled time is a local copy, so the caller's
// timeval is left unchanged even where select writes back the time remaining.
int short_wait(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
  ++g_waits;
  struct timeval s = {0, 0};
  if (t != nullptr) {
    long us = (t->tv_sec * 1000000L + t->tv_usec) / 100;
    s = {us / 1000000, us % 1000000};
  }
  return select(n, r, w, e, t != nullptr ? &s : nullptr);
}

// With a 5 s resend wait and a 25 s total, 25 / 5 gives five sends, in about 250 ms of real time.
// The count holds only if the client adds up the waits it asked for: measured by the clock, 25 s
// would take some 500 of these shortened waits.
TEST(CnFaults, UnansweredDatagramCallSendsFiveTimesInTwentyFiveSeconds) {
  Peer p(Fault::Silent, true);
  CLIENT* c = udp_to(p, {5, 0});
  struct timeval total = {25, 0};
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&total));
  cn_set_wait(short_wait);
  g_waits = 0;
  u_int out = 0;
  EXPECT_EQ(inc(c, 1, &out), RPC_TIMEDOUT);
  // The hook is not tied to a client, so it is removed before later tests make their calls.
  cn_set_wait(nullptr);
  EXPECT_EQ(g_waits.load(), 5);
  // The peer may count the last datagram only after the client has given up, so the test polls for
  // up to about 100 ms before the exact check.
  for (int i = 0; i < 100 && p.requests() < 5; ++i) usleep(1000);
  EXPECT_EQ(p.requests(), 5);
  done(c);
}

// The 30 s wait lasts about 300 ms here. A client that cut the time-out into shorter slices would
// call short_wait more than once and fail the count.
TEST(CnFaults, StreamCallTimesOutAtTheSetTimeOut) {
  Peer p(Fault::Silent, false);
  CLIENT* c = tcp_to(p);
  struct timeval t = {30, 0};
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
  cn_set_wait(short_wait);
  g_waits = 0;
  u_int out = 0;
  EXPECT_EQ(inc(c, 1, &out), RPC_TIMEDOUT);
  cn_set_wait(nullptr);
  EXPECT_EQ(g_waits.load(), 1) << "one slice of the whole time-out";
  done(c);
}

}  // namespace
