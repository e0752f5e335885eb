// Shared connections of the multiplexer against our own listeners: two
// associations over one transport connection to a process with a "sqlmux"
// listener (interleaved traffic from two threads both ways, each
// association's data on its own only), a join refused with type 12 and the
// retry on a new connection, the listener's bounded queue, one release
// leaving the other association working, a peer closing the connection
// failing both, and hostile headers on a shared connection (raw client).
#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include "call_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../mux_int.h"
#include "ntshim/hivecfg_accounts.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/envtab.h"

namespace {

using calls::ctx_for;

std::string pkt(int32_t len, int32_t type, int32_t id, const std::string& body, int32_t word = 0) {
  std::string h{static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), static_cast<char>(type),
                static_cast<char>(id), static_cast<char>(word >> 8), static_cast<char>(word & 0xFF)};
  return h + body;
}

// One association of the establishment layer with its records.
struct Assoc {
  asf_assoc_t* a = nullptr;
  char status[2] = {};
  ~Assoc() { drop(); }
  void drop() {
    if (!a) return;
    asfctx_t c = ctx_for(a);
    srv_release(&c, 10, nullptr);
    asf_destroy_assoc(a);
    a = nullptr;
  }
};

struct Client : Assoc {
  ntest::SqlexecRecords r{"alice", "s3cret", "ol_srv"};
  srv_connreq_t q{};
  asf_procid_t peer{};
  std::string addr;
  srv_entry_t e{};
  asfctx_t c{};
  ~Client() {
    drop();
    asf_free_service(0, q.rsvc);
    srv_free_answer(&q.rans);
    srv_free_envlist(q.renv);
    srv_free_procid(&peer);
  }
  int32_t connect(const std::string& address, bool mux = true, int32_t timeout = 10000) {
    c = ctx_for();
    a = asf_create_assoc(&c, ASF_CLIENT, status);
    if (!a) return -1;
    c = ctx_for(a, timeout);
    addr = address;
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, "soctcp", 6);
    e.server = const_cast<char*>("ol_srv");
    e.dbname = const_cast<char*>("stores");
    e.addr = addr.data();
    e.mux = mux ? 1 : 0;
    std::memset(r.svc.layers.name1, 0, 8);
    std::memset(r.svc.layers.name2, 0, 8);
    r.svc.layers.level1 = r.svc.layers.level2 = -1;
    q.svc = &r.svc;
    q.ans = srv_answer_t{SRV_ANS_OPTS, &r.opts};
    return srv_connect(&c, &e, &q, srv_self_identity(), &peer);
  }
  mux_usage_t usage() {
    mux_usage_t u{};
    asf_options_blk q9{9, &u};
    asfctx_t x = ctx_for(a);
    EXPECT_EQ(srv_info(&x, &q9), 0);
    return u;
  }
};

// One server association accepted (and answered) by a listener.
struct Served : Assoc {
  srv_acceptreq_t q{};
  asf_procid_t peer{};
  ~Served() {
    drop();
    asf_free_service(0, q.svc);
    srv_free_answer(&q.ans);
    srv_free_envlist(q.env);
    srv_free_procid(&peer);
  }
};

struct Listener : Assoc {
  std::string addr;
  srv_entry_t e{};
  int32_t open(const std::string& text, const char* proto) {
    asfctx_t c = ctx_for();
    a = asf_create_assoc(&c, ASF_LISTENER, status);
    c = ctx_for(a);
    addr = text;
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, proto, std::strlen(proto));
    e.server = const_cast<char*>("ol_srv");
    e.addr = addr.data();
    int32_t rc = srv_listen(&c, &e, 0, nullptr);
    return rc == 0 ? 0 : c.asfcode;
  }
  int port() { return calls::port_of(a); }
  // Accepts and answers one association: 0 or the asfcode.
  int32_t accept(Served* s, int32_t timeout = 10000) {
    asfctx_t c = ctx_for();
    s->a = asf_create_assoc(&c, ASF_SERVER, s->status);
    s->q.level = -1;
    c = ctx_for(a, timeout);
    if (srv_accept_verified(&c, s->a, &s->q, &s->peer, 0) != 0) return c.asfcode;
    srv_status_t ok{};
    ok.kind = SRV_INNER_STATUS;
    srv_replyreq_t rr{0, -1, -1, {SRV_ANS_REPLY, &ok}};
    c = ctx_for(s->a);
    return srv_reply(&c, &rr, srv_self_identity()) == 0 ? 0 : c.asfcode;
  }
};

// Echoes what an association receives until its receive fails (the
// failing code) or "quit" came (0).
int32_t echo(asf_assoc_t* a) {
  for (;;) {
    asfctx_t c = ctx_for(a, 10000);
    int32_t fw = 0;
    void* b = nullptr;
    if (srv_receive(&c, &fw, &b) != 0) return c.asfcode;
    auto* rb = static_cast<rscbufctl*>(b);
    std::string got(rb->p, static_cast<size_t>(rb->size));
    if (calls::srv_send_text(a, got, 10000) != 0) return -1;
    if (got == "quit") return 0;
  }
}

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Sends `data` in pieces and reads back as much, both from one thread;
// what came back.
std::string round_trip(asf_assoc_t* a, const std::string& data, size_t piece) {
  std::string back;
  for (size_t at = 0; at < data.size(); at += piece) {
    std::string part = data.substr(at, piece);
    if (calls::srv_send_text(a, part, 10000) != 0) break;
    std::string got = calls::srv_receive_text(a, part.size());
    back += got;
    if (got.size() != part.size()) break;
  }
  return back;
}

class MuxShared : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  Listener tcp, mux;
  std::string addr;
  void SetUp() override {
    int32_t code = 0;
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
    ASSERT_EQ(hivecfg_account_set("alice", "s3cret", 1234), 0);
    ASSERT_EQ(tcp.open("127.0.0.1|0|soctcp", "soctcp"), 0);
    ASSERT_EQ(mux.open("127.0.0.1|0|sqlmux", "sqlmux"), 0);
    addr = "127.0.0.1|" + std::to_string(tcp.port()) + "|soctcp";
  }
  void TearDown() override {
    tcp.drop();
    mux.drop();
    int32_t code = 0;
    EXPECT_EQ(ntest::asf_close(&code), 0) << code;
  }
  // Connects k to our TCP listener while the server side accepts (and
  // answers) on `l`.
  void connect_via(Client& k, Listener& l, Served& s, bool mux_flag = true) {
    auto srv = std::async(std::launch::async, [&] { return l.accept(&s); });
    int32_t rc = k.connect(addr, mux_flag);
    ASSERT_EQ(srv.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the accept did not end";
    ASSERT_EQ(srv.get(), 0);
    ASSERT_EQ(rc, 0) << k.c.asfcode << " " << k.c.oserr << " " << k.c.errstr;
  }
};

// The primary and a joined association share one transport connection on
// both sides; two threads trade interleaved data, each association's data
// comes back on that association only.
TEST_F(MuxShared, TwoAssociationsShareOneConnectionBothWays) {
  Client a, b;
  Served sa, sb;
  ASSERT_NO_FATAL_FAILURE(connect_via(a, tcp, sa));
  std::thread ea([&] { echo(sa.a); });
  // The join: its sub-connection request comes over the shared connection
  // (read by the primary's echo) to the multiplexed listener.
  ASSERT_NO_FATAL_FAILURE(connect_via(b, mux, sb));
  std::thread eb([&] { echo(sb.a); });
  mux_usage_t ua = a.usage(), ub = b.usage();
  EXPECT_EQ(ua.users, ub.users) << "one connection";
  EXPECT_EQ(*ua.users, 2);
  EXPECT_EQ(*ua.flags, 0x7);
  EXPECT_EQ(*ub.flags, 0x7);
  EXPECT_EQ(mux_block_of(b.a)->slot, 1);
  EXPECT_EQ(asf_transport_of(a.a), asf_transport_of(b.a));
  EXPECT_EQ(asf_transport_of(sa.a), asf_transport_of(sb.a));
  EXPECT_EQ(*mux_block_of(sb.a)->conn->slots, sa.a);
  EXPECT_STREQ(sb.q.svc->login.user, "alice");
  // Interleaved traffic from two threads, pieces of several sizes.
  const std::string da = pattern(300000, 1), db = pattern(200000, 2);
  std::string ba, bb;
  std::thread ta([&] { ba = round_trip(a.a, da, 1500); });
  std::thread tb([&] { bb = round_trip(b.a, db, 700); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ba == da) << ba.size();
  EXPECT_TRUE(bb == db) << bb.size();
  // Orderly releases: the joined one first, the primary last.
  asfctx_t c = ctx_for(b.a);
  EXPECT_EQ(srv_release(&c, 9, nullptr), 0) << c.asfcode;
  EXPECT_EQ(*ua.users, 1);
  EXPECT_EQ(round_trip(a.a, "still here", 4), "still here");
  c = ctx_for(a.a);
  EXPECT_EQ(srv_release(&c, 9, nullptr), 0) << c.asfcode;
  ea.join();
  eb.join();
}

// With the multiplexed listener gone the server refuses the join with the
// 22-byte type 12 packet; the client connects on a new connection of its
// own (not shared: the server agrees to nothing without a listener).
TEST_F(MuxShared, JoinRefusedThenANewConnection) {
  Client a, b;
  Served sa, sb;
  ASSERT_NO_FATAL_FAILURE(connect_via(a, tcp, sa));
  std::thread ea([&] { echo(sa.a); });
  mux.drop();
  ASSERT_NO_FATAL_FAILURE(connect_via(b, tcp, sb));
  std::thread eb([&] { echo(sb.a); });
  mux_usage_t ua = a.usage(), ub = b.usage();
  EXPECT_NE(ua.users, ub.users);
  EXPECT_EQ(*ua.users, 1);
  EXPECT_EQ(*ub.users, 1);
  EXPECT_EQ(*ub.flags & 0x3, 0) << "the new connection is not shared";
  EXPECT_NE(asf_transport_of(a.a), asf_transport_of(b.a));
  ASSERT_NE(mux_block_of(a.a)->conn, nullptr);
  EXPECT_TRUE(mux_block_of(a.a)->conn->no_listener) << "the join was refused for want of a listener";
  EXPECT_EQ(round_trip(a.a, pattern(5000, 3), 1000), pattern(5000, 3));
  EXPECT_EQ(round_trip(b.a, pattern(5000, 4), 1000), pattern(5000, 4));
  // A third association joins the first connection no more: the refusal
  // said the peer has no listener for it.
  EXPECT_EQ(mux_find_join(addr.c_str()), nullptr);
  a.drop();
  b.drop();
  ea.join();
  eb.join();
}

// A release of one association on the server side leaves the other one
// working; the server then releasing the shared connection (its last user)
// fails both client associations.
TEST_F(MuxShared, ReleaseOfOneThenThePeerClosingFailsBoth) {
  Client a, b;
  Served sa, sb;
  ASSERT_NO_FATAL_FAILURE(connect_via(a, tcp, sa));
  std::thread ea([&] { echo(sa.a); });
  ASSERT_NO_FATAL_FAILURE(connect_via(b, mux, sb));
  mux_usage_t us{};
  asf_options_blk q9{9, &us};
  asfctx_t c = ctx_for(sb.a);
  ASSERT_EQ(srv_info(&c, &q9), 0);
  EXPECT_EQ(*us.users, 2);
  sb.drop();  // the server's sub-connection ends
  EXPECT_EQ(round_trip(a.a, pattern(10000, 5), 3000), pattern(10000, 5));
  ASSERT_EQ(calls::srv_send_text(a.a, "quit"), 0);
  EXPECT_EQ(calls::srv_receive_text(a.a, 4), "quit");
  ea.join();
  sa.drop();  // the last user: the transport connection closes
  asfctx_t la{}, lb{};
  std::thread ra([&] { calls::srv_receive_text(a.a, 1, &la); });
  std::thread rb([&] { calls::srv_receive_text(b.a, 1, &lb); });
  ra.join();
  rb.join();
  EXPECT_NE(la.asfcode, 0);
  EXPECT_NE(la.asfcode, ASF_WAITED);
  EXPECT_NE(lb.asfcode, 0);
  EXPECT_NE(lb.asfcode, ASF_WAITED);
  EXPECT_TRUE(la.asfcode == -25595 || lb.asfcode == -25595) << la.asfcode << " " << lb.asfcode;
  // Both stay failed; their releases end cleanly.
  EXPECT_EQ(calls::srv_receive_text(b.a, 1, &lb), "");
  EXPECT_EQ(lb.asfcode, -25595);
}

// Data for an association that does not read is kept up to 64 KB; past
// that the turn goes to it, and another association's receive waits for
// the turn within its time-out (-27001). Once the first one reads, both
// get their data in order.
TEST_F(MuxShared, AReaderWaitsForTheTurnWithinItsTimeOut) {
  Client a, b;
  Served sa, sb;
  ASSERT_NO_FATAL_FAILURE(connect_via(a, tcp, sa));
  std::thread ea([&] { echo(sa.a); });
  ASSERT_NO_FATAL_FAILURE(connect_via(b, mux, sb));
  std::thread eb([&] { echo(sb.a); });
  const std::string db = pattern(100000, 9);
  for (size_t at = 0; at < db.size(); at += 2000) ASSERT_EQ(calls::srv_send_text(b.a, db.substr(at, 2000)), 0);
  // Until b's echo fills the client's socket as far as it goes (the rest
  // follows as it is read).
  asf_drvblk_t* blk = &asf_transport_of(a.a)->blk;
  int32_t w[2] = {-1, -1};
  asf_options_blk q12{12, w};
  asfctx_t ic = ctx_for(a.a);
  ASSERT_EQ(blk->ops.info(blk, &q12, &ic), 0);
  int pending = 0, last = -1, same = 0;
  for (int i = 0; i < 1000 && same < 5; ++i) {
    pollfd p{w[0], POLLIN, 0};
    poll(&p, 1, 10);
    ioctl(w[0], FIONREAD, &pending);
    same = pending > 0 && pending == last ? same + 1 : 0;
    last = pending;
  }
  EXPECT_GT(pending, 0);
  asfctx_t c = ctx_for(a.a, 500);
  int32_t fw = 0;
  void* got = nullptr;
  EXPECT_EQ(srv_receive(&c, &fw, &got), -1);
  EXPECT_EQ(c.asfcode, -27001);
  muxcon_t* mc = mux_block_of(a.a)->conn;
  EXPECT_GE(mc->parked[1].size(), MUX_PARK_MAX);
  EXPECT_LT(mc->parked[1].size(), MUX_PARK_MAX + 4096);
  EXPECT_TRUE(calls::srv_receive_text(b.a, db.size()) == db);
  EXPECT_EQ(round_trip(a.a, "after", 5), "after");
  for (Client* k : {&a, &b}) {
    ASSERT_EQ(calls::srv_send_text(k->a, "quit"), 0);
    EXPECT_EQ(calls::srv_receive_text(k->a, 4), "quit");
  }
  ea.join();
  eb.join();
}

// Sixty-four associations share one connection (slots 0 to 63); the 65th
// for the same address opens a connection of its own (and offers to share
// that one).
TEST_F(MuxShared, TheSixtyFifthOpensANewConnection) {
  std::vector<std::unique_ptr<Client>> cl;
  std::vector<std::unique_ptr<Served>> sv;
  for (int i = 0; i < 65; ++i) cl.push_back(std::make_unique<Client>());
  for (int i = 0; i < 65; ++i) sv.push_back(std::make_unique<Served>());
  ASSERT_NO_FATAL_FAILURE(connect_via(*cl[0], tcp, *sv[0]));
  std::thread e0([&] { echo(sv[0]->a); });
  for (int i = 1; i < 64; ++i) {
    ASSERT_NO_FATAL_FAILURE(connect_via(*cl[i], mux, *sv[i])) << i;
    EXPECT_EQ(mux_block_of(cl[i]->a)->slot, i);
  }
  EXPECT_EQ(*cl[0]->usage().users, 64);
  EXPECT_EQ(mux_find_join(addr.c_str()), nullptr) << "full";
  ASSERT_NO_FATAL_FAILURE(connect_via(*cl[64], tcp, *sv[64]));
  EXPECT_NE(asf_transport_of(cl[64]->a), asf_transport_of(cl[0]->a));
  EXPECT_EQ(asf_transport_of(cl[63]->a), asf_transport_of(cl[0]->a));
  EXPECT_EQ(*cl[64]->usage().users, 1);
  EXPECT_EQ(*cl[64]->usage().flags, 0x7);
  ASSERT_EQ(calls::srv_send_text(cl[0]->a, "quit"), 0);
  EXPECT_EQ(calls::srv_receive_text(cl[0]->a, 4), "quit");
  e0.join();
}

// A raw client over TCP: our side's server agrees to share its
// connection, then the test writes packets of its own choosing.
struct Raw {
  int fd = -1;
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  // The type 1 request of a client at level 61 offering to share.
  static std::string request() {
    ntest::SqlexecRecords r{"alice", "s3cret", "ol_srv"};
    std::memcpy(r.svc.layers.name1, "vn", 2);
    r.svc.layers.level1 = 61;
    std::memcpy(r.svc.layers.name2, "soctcp", 6);
    r.svc.layers.level2 = 1;
    std::vector<char> rq(CONPKT_BUFSIZE, 0);
    rq[1] = CONPKT_REQUEST;
    conbuf_t b{rq.data() + 2, CONPKT_BUFSIZE - 4};
    int32_t lv = 61;
    srv_service_t* svc = &r.svc;
    srv_answer_t ans{SRV_ANS_OPTS, &r.opts};
    srv_dfmt_t df{};
    asfctx_t c = ctx_for();
    EXPECT_EQ(conpkt_request_xlate(&c, 1, &b, &lv, &svc, &ans, nullptr,
                                   const_cast<asf_procid_t*>(srv_self_identity()), &df), 0);
    std::string body(rq.data(), static_cast<size_t>(2 + b.n));
    body += std::string("\x00\x7f", 2);
    return pkt(static_cast<int32_t>(body.size()) + 6, 1, 0x80 | 61, body);
  }
  void write(const std::string& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  std::string read(size_t n, int ms = 10000) {
    std::string got;
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) break;
      char buf[4096];
      ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  // One packet: header and body.
  std::string packet() {
    std::string h = read(6);
    if (h.size() < 6) return h;
    int32_t len = (static_cast<uint8_t>(h[0]) << 8) | static_cast<uint8_t>(h[1]);
    return h + read(static_cast<size_t>(std::max(0, len - 6)));
  }
  // Connects and is accepted as a shared connection by `l` (s: the
  // server's association); the reply's header in *hdr.
  void open(Listener& l, Served& s, std::string* hdr) {
    auto srv = std::async(std::launch::async, [&] { return l.accept(&s); });
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(l.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    write(request());
    ASSERT_EQ(srv.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(srv.get(), 0);
    std::string reply = packet();
    ASSERT_GE(reply.size(), 6u);
    *hdr = reply.substr(0, 6);
  }
};

std::string refusal(int32_t id) { return pkt(22, 12, id, std::string(16, '\0')); }
std::string data(int32_t slot, const std::string& body) {
  return pkt(static_cast<int32_t>(body.size()) + 6, 6, slot, body);
}

// The sharing agreement byte for byte: type 2, the level with 0x80, the
// server's buffer size. Sub-connection requests queue on the multiplexed
// listener up to 64 (over two connections here); the rest are refused with
// type 12 and their slot.
TEST_F(MuxShared, ListenerQueueIsBounded) {
  Raw r1, r2;
  Served s1, s2;
  std::string h1, h2;
  ASSERT_NO_FATAL_FAILURE(r1.open(tcp, s1, &h1));
  ASSERT_NO_FATAL_FAILURE(r2.open(tcp, s2, &h2));
  int32_t len = (static_cast<uint8_t>(h1[0]) << 8) | static_cast<uint8_t>(h1[1]);
  EXPECT_EQ(h1.substr(2), std::string("\x02\xbd\x10\x00", 4));
  EXPECT_GT(len, 6);
  EXPECT_EQ(mux_block_of(s1.a)->flags & 0x3, 0x3);
  std::thread e1([&] { int32_t r = echo(s1.a); if (r) ADD_FAILURE() << "echo 1 " << r; }), e2([&] { int32_t r = echo(s2.a); if (r) ADD_FAILURE() << "echo 2 " << r; });
  std::string many1, many2;
  for (int32_t slot = 1; slot <= 40; ++slot) {
    many1 += pkt(16, 10, slot, "request-1.");
    many2 += pkt(16, 10, slot, "request-2.");
  }
  r1.write(many1 + data(0, "ping1"));
  EXPECT_EQ(r1.packet(), data(0, "ping1"));
  r2.write(many2 + data(0, "ping2"));
  for (int32_t slot = 25; slot <= 40; ++slot) EXPECT_EQ(r2.packet(), refusal(0x80 | slot)) << slot;
  EXPECT_EQ(r2.packet(), data(0, "ping2"));
  mux_listener_t* lst = mux_block_of(mux.a)->lst;
  {
    std::lock_guard<std::mutex> g(lst->lock);
    EXPECT_EQ(lst->count, MUX_QUEUE_MAX);
  }
  // An accept takes the first request (its bytes are no connection request).
  Served bad;
  EXPECT_EQ(mux.accept(&bad), -408);
  {
    std::lock_guard<std::mutex> g(lst->lock);
    EXPECT_EQ(lst->count, MUX_QUEUE_MAX - 1);
  }
  r1.write(data(0, "quit"));
  r2.write(data(0, "quit"));
  e1.join();
  e2.join();
}

// Hostile headers on a shared connection: requests for slot 0 or a slot
// already queued are refused, data for a slot nobody holds is skipped;
// a length of 6 or less, a reply type from the client, an over-long
// request or an unknown slot fail the connection.
TEST_F(MuxShared, HostileHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // what comes back before the echo
    int32_t fails;       // the server's receive code, 0: it goes on
  } cases[] = {
      {"request for slot 0", pkt(10, 10, 0, "abcd"), refusal(0x80), 0},
      {"slot requested twice", pkt(10, 10, 5, "abcd") + pkt(10, 10, 5, "efgh"), refusal(0x85), 0},
      {"data for a slot nobody holds", data(9, "lost"), "", 0},
      {"length 6", pkt(6, 6, 0, ""), "", -25595},
      {"negative length", pkt(0x8001, 6, 0, "x"), "", -25595},
      {"a sub-connection accept from the client", pkt(7, 11, 1, "x"), "", -25595},
      {"a sub-connection reject from the client", pkt(7, 12, 1, "x"), "", -408},
      {"a connection reply", pkt(7, 2, 61, "x"), "", -408},
      {"an over-long request", pkt(3000, 10, 3, std::string(2994, 'r')), "", -25595},
      {"a slot above 63", data(100, "x"), "", -25595},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Raw r;
    Served s;
    std::string h;
    ASSERT_NO_FATAL_FAILURE(r.open(tcp, s, &h));
    std::atomic<int32_t> end{1};
    std::thread e([&] { end = echo(s.a); });
    r.write(cs.bytes + data(0, "ping"));
    if (!cs.answer.empty()) {
      EXPECT_EQ(r.read(cs.answer.size()), cs.answer);
    }
    if (cs.fails == 0) {
      EXPECT_EQ(r.packet(), data(0, "ping"));
      r.write(data(0, "quit"));
      EXPECT_EQ(r.packet(), data(0, "quit"));
    }
    e.join();
    EXPECT_EQ(end.load(), cs.fails);
    if (cs.fails) {
      asfctx_t c = ctx_for(s.a, 1000);
      int32_t fw = 0;
      void* b = nullptr;
      EXPECT_EQ(srv_receive(&c, &fw, &b), -1);
      EXPECT_EQ(c.asfcode, -25595) << "stays failed";
    }
  }
}

// The stand-in server in its sub-connection mode, written from the header
// and packet layouts in Python: our client's primary offers to share (type
// 1, id 61 | 0x80), the join arrives as type 10 on slot 1 with the binary
// request, and interleaved data of the two associations reaches the peer
// on its own slot (sha256 of each slot's bytes against sha256sum).
struct Peer : ntest::PythonScript {
  explicit Peer(std::vector<std::string> args) : ntest::PythonScript(SQLCONN_PEER, std::move(args)) {}
  std::string line(int ms = 15000) {
    std::string s;
    if (!read_line(&s, ms)) ADD_FAILURE() << "no line from the peer in time (so far: " << s << ")";
    return s;
  }
};

TEST_F(MuxShared, TwoAssociationsOverOneConnectionToThePythonPeer) {
  Peer p({"serve", "tcp", "mux"});
  std::string where = "127.0.0.1|" + p.line() + "|soctcp";
  Client a, b;
  ASSERT_EQ(a.connect(where), 0) << a.c.asfcode;
  std::string first = p.line();
  EXPECT_NE(first.find("\"header\": ["), std::string::npos) << first;
  EXPECT_NE(first.find(", 1, 189, 0]"), std::string::npos) << "type 1, level 61 with 0x80: " << first;
  ASSERT_EQ(b.connect(where), 0) << b.c.asfcode;
  std::string sub = p.line();
  EXPECT_EQ(sub.rfind("{\"sub\": 1, \"header\": [", 0), 0u) << sub;
  EXPECT_NE(sub.find(", 10, 1, 0]"), std::string::npos) << sub;
  EXPECT_NE(sub.find("\"user\": \"alice\""), std::string::npos) << sub;
  EXPECT_EQ(asf_transport_of(a.a), asf_transport_of(b.a));
  EXPECT_EQ(*a.usage().users, 2);
  const std::string da = pattern(200000, 7), db = pattern(150000, 8);
  std::string ba, bb;
  std::thread ta([&] { ba = round_trip(a.a, da, 1900); });
  std::thread tb([&] { bb = round_trip(b.a, db, 333); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ba == da) << ba.size();
  EXPECT_TRUE(bb == db) << bb.size();
  asfctx_t c = ctx_for(b.a);
  EXPECT_EQ(srv_release(&c, 9, nullptr), 0);
  c = ctx_for(a.a);
  EXPECT_EQ(srv_release(&c, 9, nullptr), 0);
  EXPECT_EQ(p.line(), "{\"slot\": 0, \"received\": " + std::to_string(da.size()) + ", \"sha256\": \"" +
                          calls::sha256_hex(root.dir(), da) + "\"}");
  EXPECT_EQ(p.line(), "{\"slot\": 1, \"received\": " + std::to_string(db.size()) + ", \"sha256\": \"" +
                          calls::sha256_hex(root.dir(), db) + "\"}");
  EXPECT_EQ(p.line(), "{\"end\": true}");
}

// Through the call interface, as a program does: a server entry whose
// options carry "m=1", our listeners on "vnsoctcp" and "vnsqlmux", two
// connects to the entry over one transport connection, data on each, and
// the disconnects.
using calls::call_receive;
using calls::call_send;

// Accepts on a listener, responds and echoes through the call interface
// until a receive fails or "quit" came back.
void call_serve(asf_assoc_t* l, std::atomic<int32_t>* accepted) {
  static char sstatus[4][2];
  static std::atomic<int> n{0};
  asfreq_t q{};
  asf_req_init(ASF_ACCEPT, &q);
  q.u.accept.status = sstatus[n++ % 4];
  q.u.accept.negotiated = -1;
  asfctx_t c = ctx_for(l, 10000);
  if (ASF_Call(&c, &q) != 0) {
    *accepted = c.asfcode ? c.asfcode : -1;
    return;
  }
  asf_assoc_t* s = q.u.accept.assoc;
  asfreq_t rr{};
  asf_req_init(ASF_RESPOND, &rr);
  rr.u.respond.proposed = 61;
  c = ctx_for(s);
  *accepted = ASF_Call(&c, &rr) == 0 ? 1 : c.asfcode;
  for (;;) {
    asfreq_t r{};
    asf_req_init(ASF_RECEIVE, &r);
    r.u.xfer.field = -1;
    c = ctx_for(s, 10000);
    if (ASF_Call(&c, &r) != 0) break;
    std::string got(r.u.xfer.buf->p, static_cast<size_t>(r.u.xfer.buf->size));
    if (call_send(s, got) != 0 || got == "quit") break;
  }
  calls::release(s, 0x8000);
}

TEST(MuxCalls, TwoConnectsShareOneConnectionThroughTheCallInterface) {
  ntshim::TempRoot root;
  int32_t code = 0;
  ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
  namespace reg = ntshim::reg;
  env_table_reset();
  for (const char* n : {"DALTRIXSERVER", "DBPATH", "DALTRIXSQLHOSTS", "DALTRIXDIR"}) unsetenv(n);
  setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
  ASSERT_EQ(hivecfg_account_set("alice", "s3cret", 1234), 0);
  char ls1[2] = {}, ls2[2] = {};
  asfctx_t c;
  asf_assoc_t* lt = calls::listen("127.0.0.1|0|vnsoctcp", ls1, &c);
  ASSERT_NE(lt, nullptr) << c.asfcode;
  asf_assoc_t* lm = calls::listen("127.0.0.1|0|vnsqlmux", ls2, &c);
  ASSERT_NE(lm, nullptr) << c.asfcode;
  reg::Key k;
  ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\ol_mux",
                            reg::kAllAccess, "", k),
            reg::kOk);
  ASSERT_EQ(reg::set_string(k, "HOST", "127.0.0.1"), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "SERVICE", std::to_string(calls::port_of(lt))), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "PROTOCOL", "vnsoctcp"), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "OPTIONS", "m=1"), reg::kOk);
  struct Connect {
    ntest::SqlexecRecords r{"alice", "s3cret", "ol_mux"};
    srv_answer_t ans{SRV_ANS_OPTS, &r.opts};
    std::string spec = "stores@ol_mux";
    char status[2] = {};
    asfreq_t q{};
    asfctx_t c{};
    int32_t call() {
      std::memset(r.svc.layers.name1, 0, 8);
      std::memset(r.svc.layers.name2, 0, 8);
      r.svc.layers.level1 = r.svc.layers.level2 = -1;
      asf_req_init(ASF_CONNECT, &q);
      q.u.connect.naming = 3;
      q.u.connect.server = spec.data();
      q.u.connect.retries = 0;
      q.u.connect.status = status;
      q.u.connect.service = &r.svc;
      q.u.connect.cred = &ans;
      c = ctx_for(nullptr, 10000);
      return ASF_Call(&c, &q);
    }
  } k1, k2;
  std::atomic<int32_t> acc1{0}, acc2{0};
  std::thread s1(call_serve, lt, &acc1);
  ASSERT_EQ(k1.call(), 0) << k1.c.asfcode << " " << k1.c.errstr;
  std::thread s2(call_serve, lm, &acc2);
  ASSERT_EQ(k2.call(), 0) << k2.c.asfcode << " " << k2.c.errstr;
  asf_assoc_t* a = k1.q.u.connect.assoc;
  asf_assoc_t* b = k2.q.u.connect.assoc;
  EXPECT_EQ(asf_transport_of(a), asf_transport_of(b)) << "one transport connection";
  EXPECT_EQ(mux_block_of(b)->slot, 1);
  for (int i = 0; i < 20; ++i) {
    std::string ma = "a" + std::to_string(i), mb = "bb" + std::to_string(i);
    ASSERT_EQ(call_send(a, ma), 0);
    ASSERT_EQ(call_send(b, mb), 0);
    EXPECT_EQ(call_receive(a, ma.size()), ma);
    EXPECT_EQ(call_receive(b, mb.size()), mb);
  }
  ASSERT_EQ(call_send(b, "quit"), 0);
  EXPECT_EQ(call_receive(b, 4), "quit");
  ASSERT_EQ(call_send(a, "quit"), 0);
  EXPECT_EQ(call_receive(a, 4), "quit");
  s1.join();
  s2.join();
  EXPECT_EQ(acc1.load(), 1);
  EXPECT_EQ(acc2.load(), 1);
  for (asf_assoc_t* x : {b, a}) {
    asfreq_t d{};
    asf_req_init(ASF_DISCONNECT, &d);
    asfctx_t dc = ctx_for(x);
    EXPECT_EQ(ASF_Call(&dc, &d), 0) << dc.asfcode;
  }
  EXPECT_EQ(calls::release(lm), 0);
  EXPECT_EQ(calls::release(lt), 0);
  unsetenv("SQLAUTHLIB");
  EXPECT_EQ(ntest::asf_close(&code), 0) << code;
}

}  // namespace
