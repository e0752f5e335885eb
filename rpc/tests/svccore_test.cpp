// Service core: program registration, slots, server authentication of
// AUTH_UNIX and flavour 30013 with its cache (lifetime, eviction, owners,
// datagram callers), and idle connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "ntest/callnet/svc_fixture.h"

using namespace cntest;

namespace {

// Drives the service core mostly from inside the process, without a remote caller. Credentials are
// laid out by hand as wire words, put in a Req and authenticated on a FakeXprt, and the reply
// verifier shows what the cache handed out. Cache time comes from g_now through a replaced clock,
// and a change to it counts only after a dispatcher pass. Tests of registration and slots run on a
// thread of their own, because that state belongs to a thread and T_threadexit clears it. Version
// mismatch and idle closing use real sockets.
std::atomic<time_t> g_now{1000000};
void fake_clock(struct timeval* tv) {
  tv->tv_sec = g_now.load();
  tv->tv_usec = 0;
}

// Appends one word in network order, most significant byte first: 1000 becomes 00 00 03 E8.
void put32(std::vector<char>& b, uint32_t v) {
  for (int s : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> s) & 0xFF));
}

// A request as the dispatcher sees it, authenticated on transport x.
struct Req {
  // The message only points at these bytes, so they have to stay unchanged while auth runs.
  std::vector<char> body;
  struct rpc_msg msg {};
  // The space the decoded credential goes into. One that does not fit gets a heap area, and
  // rq_clntcred then points there instead.
  alignas(16) char area[400];
  struct cn_svc_req rq {};
  // Meant for one call per Req: it points rq_clntcred back at area, so a heap area from an earlier
  // call would no longer be reached by the destructor.
  enum auth_stat auth(CN_SVCXPRT* x, int flavour) {
    msg.rm_call.cb_cred = {flavour, body.data(), static_cast<u_int>(body.size())};
    rq = {};
    rq.rq_clntcred = area;
    rq.rq_xprt = x;
    enum auth_stat st = svc_authenticate(&rq, &msg);
    return st;
  }
  // A pointer that no longer equals area is a heap area, which the request's owner has to free.
  ~Req() {
    if (rq.rq_clntcred != area) free(rq.rq_clntcred);
  }
};

// A full credential: kind 0, the length, the bytes 1, 2, 3 and so on, then zero padding to a
// multiple of four. n = 12 gives 4 + 4 + 12 = 20 bytes. Above 255 the values wrap, as just the low
// eight bits are kept.
std::vector<char> full_body(size_t n) {
  std::vector<char> b;
  put32(b, 0);
  put32(b, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>(i + 1));
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

// The two-word forms: kind 1 carries a short handle, kind 2 a plain number.
std::vector<char> kind_body(uint32_t kind, uint32_t v) {
  std::vector<char> b;
  put32(b, kind);
  put32(b, v);
  return b;
}

// Reads word i of the reply verifier. After a full credential word 0 is 1 and word 1 is the
// handle. memcpy is used because the buffer is a char array without word alignment.
uint32_t verf_word(CN_SVCXPRT* x, int i) {
  uint32_t w;
  std::memcpy(&w, x->xp_verf.oa_base + 4 * i, 4);
  return ntohl(w);
}

// A transport with no socket, just enough for authentication: a place for the verifier and an
// address that identifies the owner of cache entries. xp_verf points into the object itself, so it
// must not be copied or moved; the vectors below are built at full size and never grow. The
// destructor purges, since a later object may get the same address.
struct FakeXprt {
  char verf[400];
  CN_SVCXPRT x{};
  FakeXprt() {
    x.xp_sock = -1;
    x.xp_verf.oa_base = verf;
  }
  ~FakeXprt() { svcauth_vrdn_purge(&x); }
};

class CnCache : public ::testing::Test {
 protected:
  void SetUp() override {
    cn_set_clock(fake_clock);
    g_now += 100000;  // every test starts after the entries of the last one expired
    cn_svc_getreqset(&empty_);  // a dispatcher pass: svc_time reads the clock again
  }
  void TearDown() override { cn_set_clock(nullptr); }
  // Call this after moving g_now. The empty set serves no one, but the pass makes the new time
  // visible to the cache.
  static void new_pass() {
    cn_fd_set none{};
    cn_svc_getreqset(&none);
  }
  // Full credential on x: the handle from the reply verifier.
  static uint32_t login(CN_SVCXPRT* x, size_t n = 12) {
    // Leaves the new handle in the cache with x as its owner.
    Req r;
    r.body = full_body(n);
    EXPECT_EQ(r.auth(x, AUTH_VRDN), AUTH_OK);
    EXPECT_EQ(r.rq.rq_authenticated, 1);
    EXPECT_EQ(verf_word(x, 0), 1u);
    return verf_word(x, 1);
  }
  // Presents a short handle and returns the verdict. A successful use also makes the entry the
  // most recently used, which the eviction test relies on.
  static enum auth_stat use(CN_SVCXPRT* x, uint32_t h) {
    Req r;
    r.body = kind_body(1, h);
    return r.auth(x, AUTH_VRDN);
  }
  cn_fd_set empty_{};
};

TEST_F(CnCache, FullCredentialThenShortHandleUntilItExpires) {
  FakeXprt t;
  uint32_t h = login(&t.x, 40);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(t.x.xp_verf.oa_flavor, AUTH_VRDN);
  EXPECT_EQ(t.x.xp_verf.oa_length, 8u);
  Req r;
  r.body = kind_body(1, h);
  ASSERT_EQ(r.auth(&t.x, AUTH_VRDN), AUTH_OK);
  // The request sent only the handle, so these 40 bytes can come only from the cache.
  auto* c = static_cast<svcauth_vrdn_cred*>(r.rq.rq_clntcred);
  EXPECT_EQ(c->len, 40u);
  EXPECT_EQ(c->bytes[0], 1);
  EXPECT_EQ(c->bytes[39], 40);
  // The lifetime runs from creation and use does not extend it: the handle works at 3599 s, and
  // that use does not save it at 3601 s.
  g_now += 3599;
  new_pass();
  EXPECT_EQ(use(&t.x, h), AUTH_OK);
  g_now += 2;
  new_pass();
  EXPECT_EQ(use(&t.x, h), AUTH_BADCRED) << "3600 s after creation";
}

TEST_F(CnCache, HandlesAreNonZeroAndUnpredictable) {
  FakeXprt t;
  std::set<uint32_t> seen;
  uint32_t prev = 0;
  int steps_of_one = 0;
  for (int i = 0; i < 40; ++i) {
    uint32_t h = login(&t.x);
    EXPECT_NE(h, 0u);
    seen.insert(h);
    // Random handles may follow each other by chance, so a few steps of one are tolerated; a
    // counter would give about 39.
    if (h == prev + 1) ++steps_of_one;
    prev = h;
  }
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_LT(steps_of_one, 3) << "handles must not count up";
}

TEST_F(CnCache, OwnersAndPurge) {
  FakeXprt a, b;
  uint32_t h = login(&a.x);
  // The handle itself is valid, as the next line shows, so the refusal comes from the owner alone.
  EXPECT_EQ(use(&b.x, h), AUTH_BADCRED) << "another connection's handle";
  EXPECT_EQ(use(&a.x, h), AUTH_OK);
  svcauth_vrdn_purge(&a.x);
  EXPECT_EQ(use(&a.x, h), AUTH_BADCRED) << "destroying the transport removes its entries";
  EXPECT_EQ(use(&a.x, 12345), AUTH_BADCRED) << "unknown handle (a restarted server)";
}

// A connection from 10.0.0.<host>.
void set_host(FakeXprt& t, uint8_t host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(1000 + host));
  a.sin_addr.s_addr = htonl(0x0A000000u | host);
  std::memcpy(t.x.xp_raddr, &a, sizeof a);
  t.x.xp_addrlen = sizeof a;
}

TEST_F(CnCache, SixtyFourLiveEntriesThenTheLeastRecentlyUsedIsReused) {
  // One client per connection and host, as many as the cache holds.
  std::vector<FakeXprt> ts(66);
  for (size_t i = 0; i < ts.size(); ++i) set_host(ts[i], static_cast<uint8_t>(i + 1));
  std::vector<uint32_t> hs;
  // Each login comes from a different host, so neither the limit per connection nor the share per
  // host is reached before the table is full.
  for (int i = 0; i < 64; ++i) hs.push_back(login(&ts[i].x));
  // Touch the oldest: the second oldest becomes the least recently used.
  EXPECT_EQ(use(&ts[0].x, hs[0]), AUTH_OK);
  // This 65th login has to take an entry, and ts[1] now has the oldest use. ts[0], created earlier
  // but used since, must survive.
  uint32_t h65 = login(&ts[64].x);
  EXPECT_EQ(use(&ts[1].x, hs[1]), AUTH_BADCRED);
  EXPECT_EQ(use(&ts[0].x, hs[0]), AUTH_OK);
  EXPECT_EQ(use(&ts[64].x, h65), AUTH_OK);
}

// One peer sending full credentials again and again, over one connection
// or over many from the same host, reuses only entries of its own: the
// short handles of other clients stay valid.
TEST_F(CnCache, OnePeerCannotFlushTheHandlesOfOthers) {
  // These 20 clients have one entry each and are idle during the 140 logins below, so by age alone
  // they would be the first to go.
  std::vector<FakeXprt> others(20);
  std::vector<uint32_t> theirs;
  for (size_t i = 0; i < others.size(); ++i) {
    set_host(others[i], static_cast<uint8_t>(100 + i));
    theirs.push_back(login(&others[i].x));
  }
  FakeXprt one;
  set_host(one, 7);
  std::vector<uint32_t> mine;
  // A connection keeps four entries at most, so the later of these logins replace earlier ones of
  // the same connection.
  for (int i = 0; i < 70; ++i) mine.push_back(login(&one.x));
  std::vector<FakeXprt> many(70);
  // A limit per connection would not help here, as each connection logs in just once. The share
  // per host is what holds them back.
  for (auto& t : many) {
    set_host(t, 7);
    login(&t.x);
  }
  for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(use(&others[i].x, theirs[i]), AUTH_OK) << "client " << i;
  EXPECT_EQ(use(&one.x, mine.back()), AUTH_BADCRED) << "its host's share went to the later connections";
  // A client whose handle was reused falls back to its full credential,
  // which is accepted and gives a new handle.
  EXPECT_EQ(use(&one.x, mine.front()), AUTH_BADCRED);
  uint32_t again = login(&one.x);
  EXPECT_EQ(use(&one.x, again), AUTH_OK);
}

TEST_F(CnCache, AConnectionHoldsAtMostFourEntries) {
  FakeXprt t;
  set_host(t, 9);
  std::vector<uint32_t> hs;
  // Logins 5 and 6 each push out the oldest entry of this connection, so handles 0 and 1 are gone
  // and 2 to 5 still work.
  for (int i = 0; i < 6; ++i) hs.push_back(login(&t.x));
  EXPECT_EQ(use(&t.x, hs[0]), AUTH_BADCRED);
  EXPECT_EQ(use(&t.x, hs[1]), AUTH_BADCRED);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(use(&t.x, hs[i]), AUTH_OK) << i;
}

TEST_F(CnCache, KeptCredentialsNeitherExpireNorAreReused) {
  FakeXprt t;
  // With this flag the limits do not apply: 70 entries exceed both the four per connection and the
  // 64 of the table, and 7200 s is twice the normal lifetime.
  t.x.xp_keepcred = 1;
  std::vector<uint32_t> hs;
  for (int i = 0; i < 70; ++i) hs.push_back(login(&t.x));
  for (uint32_t h : hs) EXPECT_EQ(use(&t.x, h), AUTH_OK);
  g_now += 7200;
  new_pass();
  EXPECT_EQ(use(&t.x, hs[0]), AUTH_OK);
}

TEST_F(CnCache, DatagramHandlesAreBoundToTheCallersAddress) {
  CN_SVCXPRT* u = cn_svcudp_create(-1);
  ASSERT_NE(u, nullptr);
  // Writes the caller's address into the transport, where it would stand after receiving a
  // datagram.
  auto set_caller = [&](uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(u->xp_raddr, &a, sizeof a);
    u->xp_addrlen = sizeof a;
  };
  set_caller(700);
  uint32_t h = login(u);
  EXPECT_EQ(use(u, h), AUTH_OK);
  // One datagram transport serves all callers, so the transport alone cannot identify the owner. A
  // different port on the same host is already a different caller.
  set_caller(701);
  EXPECT_EQ(use(u, h), AUTH_BADCRED) << "another caller guessing the handle";
  svc_invalidate(u);
}

TEST_F(CnCache, MalformedFlavour30013Bodies) {
  FakeXprt t;
  struct Case {
    const char* what;
    std::vector<char> body;
    enum auth_stat want;
  };
  std::vector<char> overlong = full_body(8);
  // Byte 7 is the low byte of the length word: it now claims 100 bytes where only 8 follow.
  overlong[7] = 100;  // inner length beyond the body
  // The accepted kind 2 case has to stay last, because the verifier it leaves in t is read after
  // the loop.
  std::vector<Case> cases = {
      {"inner length beyond the body", overlong, AUTH_BADCRED},
      {"kind 3", kind_body(3, 0), AUTH_BADCRED},
      {"kind 2 number above 32744", kind_body(2, 32745), AUTH_BADCRED},
      {"short body", {0, 0, 0}, AUTH_BADCRED},
      {"kind 2", kind_body(2, 77), AUTH_OK},
  };
  for (auto& c : cases) {
    Req r;
    r.body = c.body;
    EXPECT_EQ(r.auth(&t.x, AUTH_VRDN), c.want) << c.what;
    // Holds for kind 2 as well: the call is accepted, but the caller does not count as
    // authenticated.
    EXPECT_EQ(r.rq.rq_authenticated, 0) << c.what;
  }
  // Kind 2 answers {2, number}.
  EXPECT_EQ(verf_word(&t.x, 0), 2u);
  EXPECT_EQ(verf_word(&t.x, 1), 77u);
  // A large credential gets an area of its own.
  Req big;
  // 2000 bytes cannot fit in the 400 of Req::area, so a heap area is expected, which the
  // destructor of Req frees.
  big.body = full_body(2000);
  ASSERT_EQ(big.auth(&t.x, AUTH_VRDN), AUTH_OK);
  EXPECT_NE(big.rq.rq_clntcred, static_cast<void*>(big.area));
  EXPECT_EQ(static_cast<svcauth_vrdn_cred*>(big.rq.rq_clntcred)->len, 2000u);
}

// An AUTH_UNIX body in wire order: time stamp, machine name, user id, group id, then the counted
// list of groups 10, 11, 12 and so on. shorten cuts bytes off the end but leaves the count as it
// was, so 4 groups with 4 bytes cut claim one group more than is there.
std::vector<char> unix_body(const std::string& name, uint32_t ngroups, int shorten = 0) {
  std::vector<char> b;
  put32(b, 1234);
  put32(b, static_cast<uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  while (b.size() % 4 != 0) b.push_back(0);
  put32(b, 1000);
  put32(b, 100);
  put32(b, ngroups);
  for (uint32_t i = 0; i < ngroups; ++i) put32(b, 10 + i);
  b.resize(b.size() - shorten);
  return b;
}

TEST(CnServerAuth, AuthUnixAndOtherFlavours) {
  FakeXprt t;
  struct Case {
    const char* what;
    std::vector<char> body;
    enum auth_stat want;
  };
  std::vector<Case> cases = {
      {"valid", unix_body("host1", 3), AUTH_OK},
      {"16 groups", unix_body("h", 16), AUTH_OK},
      {"17 groups", unix_body("h", 17), AUTH_BADCRED},
      {"name of 256 bytes", unix_body(std::string(256, 'n'), 0), AUTH_BADCRED},
      {"name of 255 bytes", unix_body(std::string(255, 'n'), 0), AUTH_OK},
      {"groups cut off", unix_body("h", 4, 4), AUTH_BADCRED},
  };
  for (auto& c : cases) {
    Req r;
    r.body = c.body;
    EXPECT_EQ(r.auth(&t.x, AUTH_UNIX), c.want) << c.what;
    // AUTH_UNIX is accepted on the caller's word alone, so it never marks the request as
    // authenticated.
    EXPECT_EQ(r.rq.rq_authenticated, 0) << c.what;
    if (c.want == AUTH_OK && std::string(c.what) == "valid") {
      auto* p = static_cast<struct authunix_parms*>(r.rq.rq_clntcred);
      EXPECT_STREQ(p->aup_machname, "host1");
      EXPECT_EQ(p->aup_uid, 1000u);
      EXPECT_EQ(p->aup_len, 3u);
      EXPECT_EQ(p->aup_gids[2], 12u);
    }
  }
  Req none;
  EXPECT_EQ(none.auth(&t.x, AUTH_NONE), AUTH_OK);
  EXPECT_EQ(none.rq.rq_authenticated, 0);
  Req shortf;
  // Flavour 2 is AUTH_SHORT, the short form of AUTH_UNIX. It is refused because this server hands
  // out no such handles.
  EXPECT_EQ(shortf.auth(&t.x, 2), AUTH_REJECTEDCRED);
  Req other;
  EXPECT_EQ(other.auth(&t.x, 30001), AUTH_REJECTEDCRED);
}

// Two empty dispatchers that differ only in their address, which is what registration compares.
void d1(struct cn_svc_req*, CN_SVCXPRT*) {}
void d2(struct cn_svc_req*, CN_SVCXPRT*) {}

TEST(CnServiceCore, RegistrationAndSlots) {
  // A new thread starts with no transports and no programs, so the counts below are exact.
  std::thread([] {
    CN_SVCXPRT* u = cn_svcudp_create(-1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(cn_svc_register(u, kProg, 3, d1, 0), 1);
    EXPECT_EQ(cn_svc_register(u, kProg, 3, d1, 0), 1) << "same dispatch: no second node";
    EXPECT_EQ(cn_svc_register(u, kProg, 3, d2, 0), 0) << "another dispatch";
    rpc_t* r = get_rpc_svc_t_varp();
    int nodes = 0;
    for (cn_svc_prog* p = r->progs; p != nullptr; p = p->next) ++nodes;
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(cn_svc_unregister(kProg, 4), 0) << "not registered in this thread";

    CN_SVCXPRT* a = cn_svcudp_create(-1);
    CN_SVCXPRT* b = cn_svcudp_create(-1);
    EXPECT_EQ(r->svc_fdset.fd_count, 3u);
    // max_slot is the highest slot in use, not a count: three transports take slots 0 to 2.
    EXPECT_EQ(r->max_slot, 2);
    // Successive calls go round the transports with the same operations. The first call passes
    // over slot 0, so u comes last.
    EXPECT_EQ(choosearbitrary(u->xp_ops), a);
    EXPECT_EQ(choosearbitrary(u->xp_ops), b);
    EXPECT_EQ(choosearbitrary(u->xp_ops), u);
    // Removes the middle one of three, the case in which the descriptor list has to close up.
    svc_invalidate(a);
    EXPECT_EQ(r->svc_fdset.fd_count, 2u);
    EXPECT_EQ(r->svc_fdset.fd_array[0], u->xp_sock);
    EXPECT_EQ(r->svc_fdset.fd_array[1], b->xp_sock) << "the gap is closed";
    svc_invalidate(b);
    EXPECT_EQ(r->max_slot, 0);
    T_threadexit();  // destroys u and frees the program list
  }).join();
}

// A full table refuses the next transport instead of making one that is
// never served; choosearbitrary reaches every slot, the last one too.
TEST(CnServiceCore, FullSlotTable) {
  std::thread([] {
    std::vector<CN_SVCXPRT*> xs;
    for (int i = 0; i < CN_DTABLESIZE; ++i) {
      CN_SVCXPRT* u = cn_svcudp_create(-1);
      ASSERT_NE(u, nullptr) << i;
      xs.push_back(u);
    }
    rpc_t* r = get_rpc_svc_t_varp();
    EXPECT_EQ(r->max_slot, CN_DTABLESIZE - 1);
    EXPECT_EQ(r->svc_fdset.fd_count, static_cast<uint32_t>(CN_DTABLESIZE));
    EXPECT_EQ(cn_svcudp_create(-1), nullptr);
    EXPECT_EQ(cn_svctcp_create(-1, 0, 0), nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A refused descriptor still belongs to the caller, so the test closes both ends itself.
    EXPECT_EQ(cn_svcfd_create(sv[0], 0, 0), nullptr);
    close(sv[0]);
    close(sv[1]);
    std::set<CN_SVCXPRT*> seen;
    // As many calls as there are slots: one transport skipped or returned twice would leave the
    // set too small.
    for (int i = 0; i < CN_DTABLESIZE; ++i) seen.insert(choosearbitrary(xs[0]->xp_ops));
    EXPECT_EQ(seen.size(), static_cast<size_t>(CN_DTABLESIZE));
    EXPECT_EQ(seen.count(r->xports[CN_DTABLESIZE - 1]), 1u);
    T_threadexit();
  }).join();
}

TEST(CnServiceCore, VersionMismatchReportsLowestAndHighest) {
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> port{0};
  std::thread srv([&] {
    CN_SVCXPRT* u = cn_svcudp_create(-1);
    // Registered out of order, so the range in the reply must come from comparing the versions and
    // not from the first and last registration.
    cn_svc_register(u, kProg, 5, d1, 0);
    cn_svc_register(u, kProg, 2, d1, 0);
    // Also the start signal: it stays 0 until both versions are registered, and the client thread
    // waits for that.
    port = static_cast<uint16_t>(u->xp_port);
    while (!stop) {
      struct pollfd p = {u->xp_sock, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) cn_svc_getreq(u->xp_sock);
    }
    T_threadexit();
  });
  while (port == 0) std::this_thread::yield();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = -1;
  CLIENT* c = cn_clntudp_create(&a, kProg, 7, {1, 0}, &s);
  struct timeval t = {5, 0};
  // The core itself answers a wrong version. d1 never replies, so had the call reached it, the
  // result would be a time-out.
  EXPECT_EQ(CLNT_CALL(c, 0, xp(xdr_void), nullptr, xp(xdr_void), nullptr, t), RPC_PROGVERSMISMATCH);
  struct rpc_err e {};
  CLNT_GETERR(c, &e);
  EXPECT_EQ(e.re_vers.low, 2u);
  EXPECT_EQ(e.re_vers.high, 5u);
  CLNT_DESTROY(c);
  stop = true;
  srv.join();
}

TEST(CnServiceCore, IdleConnectionsAreClosed) {
  // Set before the service starts and reset only after the inner block has destroyed it, so the
  // service runs under one limit throughout.
  cn_svc_set_idle_limit(150);
  {
    TestService svc;
    sockaddr_in a = svc.addr(svc.tcp_port());
    int s = -1;
    CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
    ASSERT_NE(c, nullptr);
    struct timeval t = {5, 0};
    u_int in = 1, out = 0;
    ASSERT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t), RPC_SUCCESS);
    // The service closes the connection once it has been idle for 150 ms.
    struct pollfd p = {s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    char b;
    // Readable with zero bytes means that the peer closed the connection in an orderly way.
    EXPECT_EQ(recv(s, &b, 1, 0), 0);
    // Sending into a connection the peer has closed can still succeed at first, so the client
    // notices only while reading the reply.
    EXPECT_EQ(CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t), RPC_CANTRECV);
    CLNT_DESTROY(c);
  }
  cn_svc_set_idle_limit(0);
}

}  // namespace

namespace {

TEST(CnServiceCore, CallerNames) {
  char buf[256];
  // Without a request the answer is this machine's own name, in lower case; it is the reference
  // for the loopback caller below.
  EXPECT_EQ(svc_req_client(nullptr, buf), 1);
  std::string local = buf;
  EXPECT_FALSE(local.empty());
  for (char ch : local) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << local;
  FakeXprt t;
  struct cn_svc_req rq {};
  rq.rq_xprt = &t.x;
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(t.x.xp_raddr, &lo, sizeof lo);
  EXPECT_EQ(svc_req_client(&rq, buf), 1);
  EXPECT_EQ(std::string(buf), local) << "the local host's own address";
  // The family is the first two bytes of an address, in host order. An unknown one is refused and
  // named by its number.
  uint16_t fam = 9;
  std::memcpy(t.x.xp_raddr, &fam, 2);
  EXPECT_EQ(svc_req_client(&rq, buf), 0);
  EXPECT_STREQ(buf, "Access violation - unknown transport 9");
}

TEST(CnServiceCore, ServiceInformationRecordOnTheWire) {
  svcinfo si{};
  std::memcpy(si.netid, "udp", 4);
  si.fd = 7;
  // On the wire -1 is a zero word followed by FFFFFFFF. The first word is a flag and not the upper
  // half of a wider number, so it is not sign-extended.
  si.fd2 = -1;
  uint8_t buf[64];
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf), sizeof buf, XDR_ENCODE);
  ASSERT_TRUE(xdr_svcinfo(&x, &si));
  // 8 bytes for the name, 8 for each of the two descriptors and 16 for the remaining fields, which
  // are zero here.
  ASSERT_EQ(xdr_getpos(&x), 40u);
  const uint8_t want[40] = {'u', 'd', 'p', 0, 0, 0, 0, 0,  // netid and the zero word
                            0, 0, 0, 0, 0, 0, 0, 7,         // descriptor: flag, value
                            0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, 40), 0);
  xdr_destroy(&x);
}

// Leaves the destructor slot empty and returns a zeroed area of 16 bytes.
void* area_ctor(cn_dtor* slot) {
  *slot = nullptr;
  return calloc(1, 16);
}

TEST(CnServiceCore, DataAreaOfARequestIsCachedInItsTransport) {
  std::thread([] {
    CN_SVCXPRT* u = cn_svcudp_create(-1);
    CN_SVCXPRT* v = cn_svcudp_create(-1);
    struct cn_svc_req rq {};
    rq.rq_xprt = u;
    // The first call runs the constructor and keeps the area in xp_varp. The later call with no
    // request must find that same area and not build another.
    void* a = rqstp_to_varp(&rq, area_ctor);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(u->xp_varp, a);
    EXPECT_EQ(rqstp_to_varp(nullptr, area_ctor), a) << "the same thread's area";
    svc_invalidate_others(u);
    rpc_t* r = get_rpc_svc_t_varp();
    int n = 0;
    // Walks the whole slot table, where a null pointer marks a free slot. Only u may be left, so v
    // must not be used from here on.
    for (auto* x : r->xports) n += x != nullptr;
    EXPECT_EQ(n, 1);
    (void)v;
    T_threadexit();
  }).join();
}

}  // namespace
