// Transport drivers through ASF_Call against Python socket peers: a TCP
// and a named-pipe client road (connect, send, receive, out-of-band byte,
// disconnect), the server road (listen, accept with the peer check,
// respond, receive, send, release), a peer that closes, the connect wait
// against a peer that never answers; address parsing, Winsock error
// numbers and the driver registry as tables of cases.
#include <gtest/gtest.h>
#include <ntest/child.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

namespace {

// The Python peer: one script, the role in argv[1].
const char* kPeer = R"PY(
import os, select, socket, sys
role = sys.argv[1]
def serve(conn):
    while True:
        r, _, x = select.select([conn], [], [conn], 10)
        if x:
            try:
                b = conn.recv(1, socket.MSG_OOB)
                conn.sendall(b"OOB:" + b)
                continue
            except OSError:
                pass
        if not r and not x:
            return
        if r:
            d = conn.recv(4096)
            if not d:
                return
            if d == b"close":
                return
            conn.sendall(d)
if role == "tcp_server":
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept(); serve(c); c.close()
elif role == "unix_server":
    path = sys.argv[2]
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(1)
    print("ready", flush=True)
    c, _ = s.accept(); serve(c); c.close(); os.unlink(path)
elif role in ("tcp_client", "unix_client"):
    if role == "tcp_client":
        c = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    else:
        c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[2])
    c.sendall(b"hello server")
    print(c.recv(4096).decode(), flush=True)
    c.close()
elif role == "unix_busy":
    path = sys.argv[2]
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(0)
    held = []
    while True:
        h = socket.socket(socket.AF_UNIX); h.setblocking(False)
        try: h.connect(path)
        except BlockingIOError: break
        held.append(h)
    print("ready", flush=True)
    sys.stdin.read()
elif role == "blackhole":
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
    held = []
    for i in range(4):
        h = socket.socket(); h.setblocking(False)
        try: h.connect(s.getsockname())
        except BlockingIOError: pass
        held.append(h)
    print(s.getsockname()[1], flush=True)
    sys.stdin.read()
)PY";

// A running peer with its standard input and output as pipes.
struct Peer : ntest::Child {
  // With `as_nobody`, the peer runs as user and group 65534.
  Peer(std::vector<std::string> args, bool as_nobody = false)
      : ntest::Child(as_nobody ? "setpriv" : "python3", words(std::move(args), as_nobody), true) {}
  static std::vector<std::string> words(std::vector<std::string> args, bool as_nobody) {
    std::vector<std::string> w;
    // Another user may not reach this user's interpreter set-up.
    if (as_nobody) w = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"};
    w.insert(w.end(), {"-c", kPeer});
    w.insert(w.end(), args.begin(), args.end());
    return w;
  }
  // One line of the peer's output without its newline, waited for with a
  // deadline.
  std::string line(int ms = 10000) {
    std::string s;
    if (!read_line(&s, ms)) ADD_FAILURE() << "no line from the peer in time (so far: " << s << ")";
    return s;
  }
  // Waits for the peer to end, with a deadline; kills it after that.
  int finish(int ms = 10000) {
    close_input();
    int st = 0;
    bool ended = pid > 0 && ntest::wait_with_deadline(pid, &st, ms);
    pid = -1;
    if (!ended) {
      ADD_FAILURE() << "the peer did not end in time";
      return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

asfctx_t ctx_for(void* ascid = nullptr) {
  asfctx_t c{};
  c.flags = 1;
  c.timeout = -1;
  c.ascid = ascid;
  return c;
}

using Service = srv_service_t;

class Transport : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  void SetUp() override {
    int32_t code = 0;
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
    std::strcpy(svc.name, "sqlexec");
    // These roads test the transports alone: no establishment exchange.
    std::memcpy(svc.layers.name1, "raw", 3);
    // No test sleeps between connect attempts.
    asf_set_retry_delay([](uint32_t ms) { return ms; });
  }
  void TearDown() override {
    asf_set_retry_delay(nullptr);
    int32_t code = 0;
    EXPECT_EQ(ntest::asf_close(&code), 0) << code;
  }

  // Connects to an address; the association, or null with the context.
  asf_assoc_t* connect(const std::string& addr, asfctx_t& c, int32_t timeout = -1) {
    asfreq_t r{};
    asf_req_init(ASF_CONNECT, &r);
    r.u.connect.naming = 3;
    r.u.connect.server = const_cast<char*>(addr.c_str());
    r.u.connect.retries = 1;
    r.u.connect.status = status;
    r.u.connect.service = &svc;
    r.u.connect.cred = &cred;
    c = ctx_for();
    c.timeout = timeout;
    if (ASF_Call(&c, &r) != 0) return nullptr;
    return r.u.connect.assoc;
  }
  rscbufctl* sendbuf(asf_assoc_t* a) {
    asfreq_t r{};
    asf_req_init(ASF_GETSENDBUF, &r);
    asfctx_t c = ctx_for(a);
    EXPECT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
    return r.u.xfer.buf;
  }
  int32_t send(asf_assoc_t* a, const std::string& text, asfctx_t& c) {
    rscbufctl* b = sendbuf(a);
    if (!b) return -1;
    EXPECT_EQ(b->p, b->buff + 6);
    std::memcpy(b->p, text.data(), text.size());
    b->size = static_cast<int32_t>(text.size());
    asfreq_t r{};
    asf_req_init(ASF_SEND, &r);
    r.u.xfer.field = -1;
    r.u.xfer.buf = b;
    c = ctx_for(a);
    return ASF_Call(&c, &r);
  }
  // Receives until `want` bytes came, or a failure.
  std::string receive(asf_assoc_t* a, size_t want, asfctx_t& c) {
    std::string got;
    while (got.size() < want) {
      asfreq_t r{};
      asf_req_init(ASF_RECEIVE, &r);
      r.u.xfer.field = -1;
      c = ctx_for(a);
      if (ASF_Call(&c, &r) != 0) break;
      EXPECT_EQ(r.u.xfer.field, -1);
      got.append(r.u.xfer.buf->p, static_cast<size_t>(r.u.xfer.buf->size));
    }
    return got;
  }
  int32_t simple(asf_assoc_t* a, int32_t service, int32_t mode, asfctx_t& c) {
    asfreq_t r{};
    asf_req_init(service, &r);
    r.u.mode = mode;
    c = ctx_for(a);
    return ASF_Call(&c, &r);
  }
  asf_assoc_t* listen(const std::string& addr, asfctx_t& c, int32_t trust = 0) {
    asfreq_t r{};
    asf_req_init(ASF_LISTEN, &r);
    r.u.listen.status = lstatus;
    r.u.listen.trust = trust;
    r.u.listen.addrkind = 3;
    std::snprintf(laddr, sizeof laddr, "%s", addr.c_str());
    r.u.listen.addr = laddr;
    r.u.listen.negotiated = -1;
    c = ctx_for();
    if (ASF_Call(&c, &r) != 0) return nullptr;
    return r.u.listen.assoc;
  }
  asf_assoc_t* accept(asf_assoc_t* l, asfctx_t& c) {
    // A client must be waiting: accept itself waits without limit.
    asfreq_t q{};
    asf_req_init(ASF_OPTIONS, &q);
    int32_t words[2] = {-1, -1};
    q.u.options.code = 12;
    q.u.options.value = words;
    c = ctx_for(l);
    if (ASF_Call(&c, &q) == 0 && words[0] >= 0 && asf_sock_wait(words[0], 0, 10000, 1) != 0) {
      ADD_FAILURE() << "no client came in time";
      return nullptr;
    }
    asfreq_t r{};
    asf_req_init(ASF_ACCEPT, &r);
    r.u.accept.status = sstatus;
    r.u.accept.negotiated = -1;
    c = ctx_for(l);
    int32_t rc = ASF_Call(&c, &r);
    accepted = r.u.accept.assoc;
    return rc == 0 ? r.u.accept.assoc : nullptr;
  }
  std::string pipe_addr(const std::string& name) {
    const char* cn = os_computername();
    return std::string(cn ? cn : "") + "|" + name + "|ipcnmp";
  }

  char status[2] = {}, lstatus[2] = {}, sstatus[2] = {};
  char laddr[400] = {};
  Service svc{};
  struct { int16_t kind; void* user; } cred{0, nullptr};
  asf_assoc_t* accepted = nullptr;
};

// The client road against a peer, over TCP and over a named pipe.
void client_road(Transport* t, asf_assoc_t* a, bool oob) {
  asfctx_t c;
  ASSERT_EQ(a->rec->state, ASF_ST_DATA);
  // A foreign buffer is refused and the association keeps its own; an
  // empty one is not sent and stays the send buffer.
  rscbufctl* own = t->sendbuf(a);
  rscbufctl foreign = *own;
  asfreq_t sr{};
  asf_req_init(ASF_SEND, &sr);
  sr.u.xfer.field = -1;
  sr.u.xfer.buf = &foreign;
  c = ctx_for(a);
  EXPECT_EQ(ASF_Call(&c, &sr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  EXPECT_EQ(t->sendbuf(a), own);
  own->size = 0;
  sr.u.xfer.buf = own;
  c = ctx_for(a);
  EXPECT_EQ(ASF_Call(&c, &sr), 0) << c.asfcode;
  EXPECT_EQ(t->sendbuf(a), own);
  EXPECT_EQ(own->size, own->lbuff - 6);
  ASSERT_EQ(t->send(a, "ping-1234", c), 0) << c.asfcode;
  EXPECT_EQ(t->receive(a, 9, c), "ping-1234");
  // A message longer than one receive comes in pieces of at most 4096.
  std::string big(10000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  {
    std::string sent;
    for (size_t off = 0; off < big.size(); off += 4000) {
      std::string part = big.substr(off, 4000);
      ASSERT_EQ(t->send(a, part, c), 0) << c.asfcode;
    }
    EXPECT_EQ(t->receive(a, big.size(), c), big);
  }
  // Interrupt: one byte out of band.
  asfreq_t r{};
  asf_req_init(ASF_INTERRUPT, &r);
  reinterpret_cast<int32_t*>(&r.u)[1] = 'Z';
  c = ctx_for(a);
  if (oob) {
    ASSERT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
    EXPECT_EQ(t->receive(a, 5, c), "OOB:Z");
  } else {
    EXPECT_EQ(ASF_Call(&c, &r), -1);
    EXPECT_EQ(c.asfcode, ASF_E_UNSUPP);
  }
  EXPECT_EQ(t->simple(a, ASF_DISCONNECT, 0, c), 0) << c.asfcode;
  EXPECT_EQ(t->status[0], 1);  // set by a successful disconnect
}

TEST_F(Transport, TcpClientRoad) {
  Peer p({"tcp_server"});
  std::string port = p.line();
  asfctx_t c;
  asf_assoc_t* a = connect("127.0.0.1|" + port + "|soctcp", c);
  ASSERT_NE(a, nullptr) << c.asfcode << " " << c.oserr;
  EXPECT_EQ(c.timeout, 15000);
  asf_transport_t* t = asf_transport_of(a);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, ASF_TP_CONNECTED);
  EXPECT_EQ(t->blk.netnum, ASF_NET_TCP);
  EXPECT_EQ(t->blk.optbits & 0x18u, 0x18u);  // linger and no-delay
  client_road(this, a, true);
  EXPECT_EQ(p.finish(), 0);
}

// A database at a server named in the server-connection table: the entry
// the set-up program writes gives the address the transport connects to.
TEST_F(Transport, TcpClientRoadByServerName) {
  Peer p({"tcp_server"});
  std::string port = p.line();
  namespace reg = ntshim::reg;
  reg::Key k;
  ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\ol_tcp",
                            reg::kAllAccess, "", k),
            reg::kOk);
  for (auto [name, value] : {std::pair<const char*, std::string>{"HOST", "127.0.0.1"},
                             {"SERVICE", port}, {"PROTOCOL", "vnsoctcp"}, {"OPTIONS", "x=ol_tcp"}})
    ASSERT_EQ(reg::set_string(k, name, value), reg::kOk);
  setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
  asfctx_t c;
  asf_assoc_t* a = connect("stores@ol_tcp", c);
  unsetenv("SQLAUTHLIB");
  ASSERT_NE(a, nullptr) << c.asfcode << " " << c.oserr << " " << c.errstr;
  asf_transport_t* t = asf_transport_of(a);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, ASF_TP_CONNECTED);
  EXPECT_EQ(t->blk.netnum, ASF_NET_TCP);
  client_road(this, a, true);
  EXPECT_EQ(p.finish(), 0);
  // A server the table does not hold.
  EXPECT_EQ(connect("stores@ol_none", c), nullptr);
  EXPECT_EQ(c.asfcode, -25555);
  EXPECT_STREQ(c.errstr, "ol_none");
}

TEST_F(Transport, NamedPipeClientRoad) {
  char path[512];
  ASSERT_EQ(nmp_socket_path("\\\\.\\PIPE\\sqlt", path, sizeof path), 0);
  Peer p({"unix_server", path});
  ASSERT_EQ(p.line(), "ready");
  asfctx_t c;
  asf_assoc_t* a = connect(pipe_addr("sqlt"), c);
  ASSERT_NE(a, nullptr) << c.asfcode << " " << c.oserr;
  client_road(this, a, false);
  EXPECT_EQ(p.finish(), 0);
}

TEST_F(Transport, PeerClosesThenReceiveFailsAndKeepsTheBuffer) {
  Peer p({"tcp_server"});
  std::string port = p.line();
  asfctx_t c;
  asf_assoc_t* a = connect("localhost|" + port + "|vnsoctcp", c);
  ASSERT_NE(a, nullptr) << c.asfcode;
  ASSERT_EQ(send(a, "close", c), 0);
  EXPECT_EQ(p.finish(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(receive(a, 1, c), "");
    EXPECT_EQ(c.asfcode, ASF_E_IO) << i;  // never -25567: the buffer stayed
  }
  EXPECT_EQ(simple(a, ASF_RELEASE, 0x8000, c), 0) << c.asfcode;
}

TEST_F(Transport, ConnectRefusedAndUnknownTypes) {
  // A port nobody listens on: refused on every attempt until the budget
  // is spent (the clock is stepped by the test), then -908.
  static int64_t now;
  now = 0;
  asf_set_clock([] { return now++; });
  asfctx_t c;
  EXPECT_EQ(connect("127.0.0.1|1|soctcp", c, 1000), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_CONNECT);
  EXPECT_EQ(c.oserr, 61);
  EXPECT_STREQ(c.errstr, "127.0.0.1|1|soctcp");
  EXPECT_EQ(connect("nohost|1|soctcpx", c), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_NOENTRY);
  EXPECT_EQ(connect("300.1.1.1|1|soctcp", c), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_BADHOST);
  EXPECT_EQ(connect("127.0.0.1|1|socosi", c), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_SOCKET);
  EXPECT_EQ(connect(pipe_addr("nobody"), c), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_IO);
  EXPECT_EQ(c.oserr, 2);
  // A user name without a password is refused before any lookup.
  svc.login.flag = 1;
  svc.login.user = const_cast<char*>("ann");
  EXPECT_EQ(connect("127.0.0.1|1|soctcp", c), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_NOPASS);
  asf_set_clock(nullptr);
}

// A refused connect fails at once: the attempts on one entry are paced by
// the retry delay, each wait the pause cut to what is left of the entry's
// share, so a down server sees retries+1 attempts, not a storm.
TEST_F(Transport, RefusedConnectWaitsBetweenAttempts) {
  static int64_t now;
  static std::vector<uint32_t> waits;
  static int32_t pauses;
  struct Case {
    int32_t timeout, retries;
    std::vector<uint32_t> waits;  // milliseconds handed to the delay
  } cases[] = {
      {-1, 1, {15000}},                    // budget 15 s, one retry of 15 s
      {-1, 3, {5000, 5000, 5000}},         // pause ceil(15/3)
      {-1, 4, {4000, 4000, 4000, 3000}},   // ceil(15/4) = 4, the last cut to 3
      {1000, 2, {1000}},                   // budget 1 s: pause 1, then spent
      {-1, 0, {}},                         // no retries: one attempt
      {0, 5, {}},                          // no budget: one attempt
  };
  auto pause_hook = os_set_pause([](int32_t) { ++pauses; });
  for (const Case& k : cases) {
    now = 1000;
    waits.clear();
    pauses = 0;
    asf_set_clock([] { return now; });
    asf_set_retry_delay([](uint32_t ms) {
      waits.push_back(ms);
      now += ms / 1000;  // the wait is what moves the clock
      return ms;
    });
    asfreq_t r{};
    asf_req_init(ASF_CONNECT, &r);
    r.u.connect.naming = 3;
    std::string addr = "127.0.0.1|1|soctcp";
    r.u.connect.server = addr.data();
    r.u.connect.retries = k.retries;
    r.u.connect.status = status;
    r.u.connect.service = &svc;
    r.u.connect.cred = &cred;
    asfctx_t c = ctx_for();
    c.timeout = k.timeout;
    EXPECT_NE(ASF_Call(&c, &r), 0);
    EXPECT_EQ(c.asfcode, ASF_E_CONNECT) << k.retries;
    EXPECT_EQ(waits, k.waits) << "timeout " << k.timeout << " retries " << k.retries;
    EXPECT_EQ(pauses, static_cast<int32_t>(k.waits.size()));
  }
  os_set_pause(pause_hook);
  asf_set_clock(nullptr);
}

TEST_F(Transport, ConnectWaitOnAPeerThatNeverAnswers) {
  Peer p({"blackhole"});
  std::string port = p.line();
  int32_t old = asf_sock_set_min_connect_wait(300);
  static int64_t now;
  now = 0;
  asf_set_clock([] { return now++; });
  auto t0 = std::chrono::steady_clock::now();
  asfctx_t c;
  EXPECT_EQ(connect("127.0.0.1|" + port + "|soctcp", c, 100), nullptr);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  asf_set_clock(nullptr);
  asf_sock_set_min_connect_wait(old);
  EXPECT_EQ(c.asfcode, ASF_E_CONNECT);
  // One attempt (the budget of 1 s is spent by then) that waited the least
  // wait of 300 ms rather than the 100-ms time-out, and not much more.
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);
}

// The server road: listen, accept a Python client, respond, receive, send.
void server_road(Transport* t, const std::string& addr, std::vector<std::string> peerargs,
                 bool tcp) {
  asfctx_t c;
  asf_assoc_t* l = t->listen(addr, c);
  ASSERT_NE(l, nullptr) << c.asfcode << " " << c.oserr;
  EXPECT_EQ(l->rec->negotiated, 61);
  if (tcp) {
    asf_transport_t* lt = asf_transport_of(l);
    peerargs.push_back(std::to_string(ntohs(static_cast<uint16_t>(lt->blk.sysaddr.tcp.port))));
  }
  Peer p(peerargs);
  asf_assoc_t* s = t->accept(l, c);
  ASSERT_NE(s, nullptr) << c.asfcode << " " << c.oserr << " " << c.errstr;
  EXPECT_EQ(s->rec->kind, ASF_SERVER);
  EXPECT_EQ(s->rec->state, ASF_ST_ESTAB);
  EXPECT_EQ(s->rec->peer.uid, static_cast<int32_t>(geteuid()));
  if (tcp) {
    EXPECT_EQ(std::strncmp(s->rec->peer.tptext, "localhost|", 10), 0) << s->rec->peer.tptext;
  }
  // Data before respond is refused by the rule table.
  EXPECT_EQ(t->send(s, "early", c), -1);
  EXPECT_EQ(c.asfcode, ASF_E_STATE);
  asfreq_t r{};
  asf_req_init(ASF_RESPOND, &r);
  r.u.respond.proposed = 62;
  c = ctx_for(s);
  EXPECT_EQ(ASF_Call(&c, &r), -1);
  EXPECT_EQ(c.asfcode, ASF_E_RESPVAL);
  EXPECT_EQ(s->rec->state, ASF_ST_ESTAB);
  r.u.respond.proposed = 60;
  c = ctx_for(s);
  ASSERT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
  EXPECT_EQ(s->rec->state, ASF_ST_DATA);
  EXPECT_EQ(s->rec->negotiated, 60);
  EXPECT_EQ(t->receive(s, 12, c), "hello server");
  ASSERT_EQ(t->send(s, "hello client", c), 0);
  EXPECT_EQ(p.line(), "hello client");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(t->simple(s, ASF_RELEASE, 0, c), 0) << c.asfcode;
  EXPECT_EQ(t->simple(l, ASF_RELEASE, 0x8000, c), 0) << c.asfcode;
}

TEST_F(Transport, TcpServerRoad) { server_road(this, "127.0.0.1|0|soctcp", {"tcp_client"}, true); }

TEST_F(Transport, NamedPipeServerRoad) {
  char path[512];
  ASSERT_EQ(nmp_socket_path("\\\\.\\PIPE\\sqlsrv", path, sizeof path), 0);
  server_road(this, pipe_addr("sqlsrv"), {"unix_client", path}, false);
  // The pipe's socket file is the owner's alone.
  struct stat st{};
  EXPECT_NE(stat(path, &st), 0);  // gone with the listener
}

TEST_F(Transport, ListenModesAndDynamicListener) {
  asfctx_t c;
  asfreq_t r{};
  asf_req_init(ASF_LISTEN, &r);
  r.u.listen.mode = 5;
  c = ctx_for();
  EXPECT_EQ(ASF_Call(&c, &r), -1);
  EXPECT_EQ(c.asfcode, ASF_E_LISTENMODE);
  EXPECT_EQ(listen("127.0.0.1|0|soctcp", c, 7), nullptr);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  // Stop and restart listening on a listener.
  asf_assoc_t* l = listen("*|0|soctcp", c);
  ASSERT_NE(l, nullptr) << c.asfcode;
  EXPECT_EQ(asf_transport_of(l)->blk.addr.tcp.addr, 0u);
  asf_req_init(ASF_LISTEN, &r);
  r.u.listen.mode = 1;
  c = ctx_for(l);
  EXPECT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
  EXPECT_EQ(asf_transport_of(l)->state, ASF_TP_FAILED);
  // A listener that never accepted is in state 0, where release is
  // refused; global termination closes it.
  EXPECT_EQ(simple(l, ASF_RELEASE, 0x8000, c), -1);
  EXPECT_EQ(c.asfcode, ASF_E_STATE);
  // The dynamic listener over TCP: a port in 20480..40959, one line in
  // DLTXTMP/.dynamic_listener. The port comes from the transport clock
  // ((clock & 0x4FFF) + 20480): for each listen the clock gives a port of
  // that form that nothing holds just before (another run of this suite,
  // a connection's local port), tried again on another one if it was taken
  // in between. The folder is the test's own shim root.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root.dir().c_str()), 0);
  ASSERT_EQ(mkdir("DLTXTMP", 0700), 0);
  static int64_t port_clock = 0;
  uint32_t seed = static_cast<uint32_t>(getpid()) * 2654435761u ^
                  static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  auto free_port = [&seed] {
    for (int i = 0; i < 500; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Only offsets the clock's mask keeps reach the listener.
      const int port = 20480 + static_cast<int>((seed >> 8) & 0x4FFF);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (ok) return port;
    }
    return -1;
  };
  int chosen = -1;
  auto listen_dynamic = [&](asfreq_t& req, char* addr, asfctx_t& ctx,
                            decltype(r.u.listen.status) status) {
    int32_t rc = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
      chosen = free_port();
      if (chosen < 0) break;
      port_clock = chosen - 20480;
      asf_set_clock([] { return port_clock; });
      asf_req_init(ASF_LISTEN, &req);
      req.u.listen.mode = 3;
      req.u.listen.status = status;
      req.u.listen.addrkind = 3;
      std::strcpy(addr, "x|y");
      req.u.listen.addr = addr;
      std::memcpy(req.u.listen.netproto, "soctcp", 6);
      req.u.listen.negotiated = -1;
      ctx = ctx_for();
      rc = ASF_Call(&ctx, &req);
      asf_set_clock(nullptr);
      // Taken between the check and the listen: another port.
      if (rc == 0 || ctx.oserr != EADDRINUSE) break;
    }
    return rc;
  };
  int32_t rc = listen_dynamic(r, laddr, c, lstatus);
  const int first_port = chosen;
  std::string line;
  if (FILE* f = fopen("DLTXTMP/.dynamic_listener", "r")) {
    char buf[512] = {};
    if (fgets(buf, sizeof buf, f)) line = buf;
    fclose(f);
  }
  // A symbolic link in place of the file is not followed: a second
  // listener, on another free port, is refused at the file. It runs in a
  // child process, which ends with what the refusal leaves behind (the
  // listener's record stays on the global list after the call failed, and
  // global termination then fails).
  unlink("DLTXTMP/.dynamic_listener");
  ASSERT_EQ(symlink("/dev/null", "DLTXTMP/.dynamic_listener"), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    asfreq_t r2{};
    char laddr2[400];
    asfctx_t c2{};
    const int32_t rc2 = listen_dynamic(r2, laddr2, c2, nullptr);
    _exit(rc2 == -1 && c2.oserr != EADDRINUSE ? 0 : rc2 == 0 ? 1 : 2);
  }
  int st = 0;
  const bool ended = ntest::wait_with_deadline(child, &st, 10000);
  if (!ended) kill(child, SIGKILL), waitpid(child, &st, 0);
  EXPECT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(ended) << "the listening child did not end in time";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << "the second listener was not refused at the file (1: accepted, 2: refused for its port)";
  ASSERT_GT(first_port, 0) << "no free port in 20480..40959";
  ASSERT_EQ(rc, 0) << c.asfcode << " " << c.oserr;
  EXPECT_EQ(r.u.listen.addrkind, 1);
  size_t b1 = line.find('|'), b2 = line.find('|', b1 + 1);
  ASSERT_NE(b2, std::string::npos) << line;
  int port = std::stoi(line.substr(b1 + 1, b2 - b1 - 1));
  EXPECT_EQ(port, first_port);
  EXPECT_GE(port, 20480);
  EXPECT_LE(port, 40959);
  EXPECT_EQ(line.substr(b2 + 1), "soctcp\n");
}

// --- Tables of cases --------------------------------------------------

TEST(TcpAddress, Parse) {
  struct Case {
    const char* text;
    bool listening;
    int32_t rc, code;
    const char* addr;  // dotted, or null
    uint16_t port;
  } cases[] = {
      {"127.0.0.1|8080|soctcp", false, 0, 0, "127.0.0.1", 8080},
      {"10.1.2.3||soctcp", false, 0, 0, "10.1.2.3", 0},
      {"*|9000|soctcp", true, 0, 0, "0.0.0.0", 9000},
      {"*127.0.0.1|9000|soctcp", false, 0, 0, "127.0.0.1", 9000},
      {"localhost|1|soctcp", false, 0, 0, "127.0.0.1", 1},
      {"1.2.3|5|soctcp", false, -1, ASF_E_BADHOST, nullptr, 0},
      {"999.1.1.1|5|soctcp", false, -1, ASF_E_BADHOST, nullptr, 0},
      {"1.2.3.4.5|5|soctcp", false, -1, ASF_E_BADHOST, nullptr, 0},
      {"|5|soctcp", false, -1, ASF_E_BADHOST, nullptr, 0},
      {"127.0.0.1|99999|soctcp", false, -1, ASF_E_BADSERV, nullptr, 0},
      {"127.0.0.1|no-such-service-here|soctcp", false, -1, ASF_E_BADSERV, nullptr, 0},
      {"hostonly", false, -1, ASF_E_ADDR, nullptr, 0},
      {"host|soctcp", false, -1, ASF_E_ADDR, nullptr, 0},
      {nullptr, false, -1, ASF_E_ADDR, nullptr, 0},
  };
  for (const Case& k : cases) {
    asf_addrarea_t area{};
    asf_drvblk_t b{};
    b.flags = k.listening ? ASF_BLK_LISTEN : 0;
    asfctx_t c{};
    EXPECT_EQ(tcp_addr_parse(k.text, &area, &c, &b), k.rc) << (k.text ? k.text : "null");
    EXPECT_EQ(c.asfcode, k.code) << (k.text ? k.text : "null");
    if (k.addr) {
      in_addr ia{};
      inet_pton(AF_INET, k.addr, &ia);
      // Network order, byte for byte.
      EXPECT_EQ(std::memcmp(&area.tcp.addr, &ia.s_addr, 4), 0) << k.text;
      unsigned char pb[2] = {static_cast<unsigned char>(k.port >> 8), static_cast<unsigned char>(k.port)};
      EXPECT_EQ(std::memcmp(&area.tcp.port, pb, 2), 0) << k.text;
    }
  }
  asfctx_t c{};
  asf_addrarea_t area{};
  tcp_addr_parse("127.0.0.1|no-such-service-here|soctcp", &area, &c, nullptr);
  EXPECT_STREQ(c.errstr, "no-such-service-here");
}

TEST(TcpAddress, Text) {
  asf_drvblk_t b{};
  b.netname = "soctcp";
  asfctx_t c{};
  struct Case { const char* addr; uint16_t port; const char* want; int32_t kind; } cases[] = {
      {"127.0.0.1", 4000, "localhost|4000|soctcp", 8},
      {"0.0.0.0", 1, "WILDCARD|1|soctcp", 8},
      {"192.0.2.1", 7, "c0000201|7|soctcp", 2},  // no reverse name for a documentation address
  };
  for (const Case& k : cases) {
    asf_addrarea_t a{};
    in_addr ia{};
    inet_pton(AF_INET, k.addr, &ia);
    a.tcp.addr = ia.s_addr;
    a.tcp.port = htons(k.port);
    asf_addrrec_t* r = nullptr;
    ASSERT_EQ(tcp_addr_text(&a, &r, &b, &c), 0);
    EXPECT_STREQ(r->val->text, k.want);
    EXPECT_EQ(r->val->kind, k.kind);
    asf_free_addrrec(r);
  }
}

TEST(OsiAddress, ParseTextAndSystemForm) {
  asf_addrarea_t a{};
  asfctx_t c{};
  ASSERT_EQ(osi_addr_parse("node7|258|socosi", &a, &c, nullptr), 0);
  unsigned char sys[72];
  osi_addr_to_sys(&a, sys);
  const unsigned char want[] = {7, 0, 0, 0, 7, 0, 2, 0, 0x01, 0x02, 'n', 'o', 'd', 'e', '7'};
  EXPECT_EQ(std::memcmp(sys, want, sizeof want), 0);
  for (size_t i = sizeof want; i < 72; ++i) EXPECT_EQ(sys[i], 0) << i;
  asf_addrarea_t back{};
  ASSERT_EQ(osi_sys_to_addr(sys, &back), 0);
  EXPECT_STREQ(back.osi.node, "node7");
  EXPECT_EQ(back.osi.sel, a.osi.sel);
  asf_drvblk_t b{};
  b.netname = "socosi";
  asf_addrrec_t* r = nullptr;
  ASSERT_EQ(osi_addr_text(&back, &r, &b, &c), 0);
  EXPECT_STREQ(r->val->text, "node7|258|socosi");
  asf_free_addrrec(r);
  for (const char* bad : {"n|x|socosi", "n|70000|socosi", "no-separator", "0123456789012345678901234567890123|1|socosi"}) {
    c = {};
    EXPECT_EQ(osi_addr_parse(bad, &a, &c, nullptr), -1) << bad;
    EXPECT_EQ(c.asfcode, ASF_E_ADDR) << bad;
  }
  // A system form whose lengths run past the record is refused.
  unsigned char evil[72] = {7, 0, 0, 0, 200, 0, 2, 0};
  EXPECT_EQ(osi_sys_to_addr(evil, &back), -1);
}

TEST(NamedPipeAddress, ParseAndPipeName) {
  const char* cn = os_computername();
  ASSERT_NE(cn, nullptr);
  struct Case { std::string text; int32_t rc; std::string name; } cases[] = {
      {std::string(cn) + "|svc|vnipcnmp", 0, "\\\\.\\PIPE\\svc"},
      {"|svc|vnipcnmp", 0, "\\\\\\PIPE\\svc"},
      {"dbhost|sqlsrv|ipcnmp", 0, "\\\\dbhost\\PIPE\\sqlsrv"},
      {"0123456789abcde|p|ipcnmp", 0, "\\\\0123456789abcde\\PIPE\\p"},
      {"0123456789abcdef|p|ipcnmp", -1, ""},  // 16 characters: more than the host field holds
      {"", -1, ""},
  };
  for (const Case& k : cases) {
    asf_addrarea_t a{};
    asfctx_t c{};
    EXPECT_EQ(nmp_addr_parse(k.text.c_str(), &a, &c, nullptr), k.rc) << k.text;
    if (k.rc != 0) {
      EXPECT_EQ(c.asfcode, ASF_E_ADDR);
      continue;
    }
    char name[NMP_NAME_MAX];
    ASSERT_EQ(nmp_pipe_name(&a, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), k.name);
  }
}

TEST(SocketErrors, WinsockNumbersPerCall) {
  EXPECT_EQ(asf_wsa_from_errno(ECONNREFUSED), 10061);
  EXPECT_EQ(asf_wsa_from_errno(EAGAIN), 10035);
  EXPECT_EQ(asf_wsa_from_errno(EINPROGRESS), 10036);
  EXPECT_EQ(asf_wsa_from_errno(EADDRINUSE), 10048);
  EXPECT_EQ(asf_wsa_from_errno(EPIPE), 10058);
  struct Case { int32_t call, wsa, prev, want; } cases[] = {
      {SOCK_CONNECT, 10061, 0, 61}, {SOCK_CONNECT, 10024, 0, 9}, {SOCK_CONNECT, 10035, 0, 36},
      {SOCK_BIND, 10022, 0, 9},     {SOCK_BIND, 10047, 0, 49},   {SOCK_BIND, 10050, 0, 13},
      {SOCK_RECV, 10022, 0, 14},    {SOCK_RECV, 10045, 0, 9},    {SOCK_RECV, 10054, 0, 54},
      {SOCK_SEND, 10052, 0, 9},     {SOCK_SEND, 10058, 0, 58},   {SOCK_SETOPT, 10057, 0, 9},
      {SOCK_SOCKET, 10044, 0, 13},  {SOCK_SOCKET, 10047, 0, 13}, {SOCK_SELECT, 10038, 0, 9},
      {SOCK_ACCEPT, 10038, 0, 9},   {SOCK_NBIO, 10038, 0, 38},   {SOCK_LISTEN, 10061, 77, 77},
      {SOCK_GETSOCKNAME, 11002, 0, 11002}, {SOCK_SHUTDOWN, 10093, 0, 50}, {SOCK_RECV, 10061, 5, 5},
  };
  for (const Case& k : cases)
    EXPECT_EQ(asf_sock_errno(k.call, k.wsa, k.prev), k.want) << k.call << " " << k.wsa;
}

TEST(DriverRegistry, RowsTablesAndRequestSizes) {
  EXPECT_EQ(asf_nettype_find("a|b|soctcp"), 2);
  EXPECT_EQ(asf_nettype_find("soctcp|b|ipcnmp"), 1);
  EXPECT_EQ(asf_nettype_find("a|b|soctcpx"), -1);
  EXPECT_EQ(asf_nettype_find("a|b|ipcpip"), 0);
  EXPECT_EQ(asf_nettype_find("a|b|socosi"), 3);
  EXPECT_EQ(asf_nettype_find("a|b|sqlmux"), -1);
  const int32_t nums[] = {9, 16, 1, 13};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(asf_nettype_row(i)->num, nums[i]);
  EXPECT_EQ(asf_nettype_row(4), nullptr);
  EXPECT_EQ(asf_nettype_row(1)->addr_parse, nullptr);
  EXPECT_NE(asf_nettype_row(2)->addr_parse, nullptr);
  EXPECT_EQ(asf_drv_table(1), &asf_tcp_ops);
  EXPECT_EQ(asf_drv_table(13), &asf_osi_ops);
  EXPECT_EQ(asf_drv_table(16), &asf_nmp_ops);
  EXPECT_EQ(asf_drv_table(2), nullptr);
  // Named-pipe slots that are not supported.
  asf_drvblk_t b{};
  asfctx_t c{};
  EXPECT_EQ(asf_nmp_ops.intsend(&b, nullptr, &c), -1);
  EXPECT_EQ(c.asfcode, ASF_E_UNSUPP);
  EXPECT_EQ(asf_nmp_ops.ctl(&b, 0, &c), -1);
  EXPECT_EQ(asf_nmp_ops.sys_to_addr(nullptr, nullptr), -1);
  EXPECT_EQ(asf_nmp_ops.intarm(nullptr, nullptr), -1);
  EXPECT_EQ(asf_nmp_ops.setopts(nullptr, 0, 0), 0);
  asfreq_t r{};
  r.service = 99;
  for (int32_t t : {18, 19, 21, -1}) {
    EXPECT_EQ(asf_req_init(t, &r), -1) << t;
    EXPECT_EQ(r.service, 99);
  }
  EXPECT_EQ(asf_req_init(3, &r), 0);
  EXPECT_EQ(r.service, 3);
  EXPECT_EQ(asf_all_digits(""), 1);
  EXPECT_EQ(asf_all_digits("0123"), 1);
  EXPECT_EQ(asf_all_digits("12a"), 0);
}

}  // namespace

namespace {

TEST_F(Transport, GlobalInitialisationNamesItsDrivers) {
  auto init = [](std::vector<const char*> names) {
    std::vector<asf_tpentry_t> e(names.size());
    for (size_t i = 0; i < names.size(); ++i) std::strncpy(e[i].name, names[i], sizeof e[i].name);
    asfreq_t r{};
    asf_req_init(ASF_GLOBINIT, &r);
    r.u.globinit.mode = 0x11;
    r.u.globinit.count = static_cast<int32_t>(e.size());
    r.u.globinit.entries = e.data();
    asfctx_t c{};
    c.flags = 1;
    int32_t rc = ASF_Call(&c, &r);
    return std::make_pair(rc, c.asfcode);
  };
  EXPECT_EQ(init({}), std::make_pair(-1, ASF_E_ARG));
  EXPECT_EQ(init({"sqlmux", "soctcp"}), std::make_pair(0, 0));
  EXPECT_EQ(init({"ipcnmp", "socosi"}), std::make_pair(0, 0));
  EXPECT_EQ(init({"soctcp", "vnsoctcp"}), std::make_pair(-1, ASF_E_NONETTYPE));
  // The layer's own identity.
  asf_global_t* g = asf_global();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->self.pid, getpid());
  EXPECT_EQ(g->self.uid, 1234);
  EXPECT_EQ(g->self.gid, 0);
  ASSERT_NE(g->self.user, nullptr);
  ASSERT_NE(g->self.host, nullptr);
}

}  // namespace

namespace {

// A peer of another user on loopback is refused (status 8, -956): trust
// mode 0 does not admit it unchecked.
TEST_F(Transport, TcpServerRefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  asfctx_t c;
  asf_assoc_t* l = listen("127.0.0.1|0|soctcp", c, 0);
  ASSERT_NE(l, nullptr) << c.asfcode;
  std::string port = std::to_string(ntohs(static_cast<uint16_t>(asf_transport_of(l)->blk.sysaddr.tcp.port)));
  Peer p({"tcp_client", port}, true);
  EXPECT_EQ(accept(l, c), nullptr);
  EXPECT_EQ(c.asfcode, ASF_TRUSTFAIL);
  EXPECT_EQ(c.oserr, ASF_E_UNTRUSTED);
  EXPECT_STREQ(c.errstr, "(nobody@127.0.0.1)");
  ASSERT_NE(accepted, nullptr);  // kept for the caller to release
  EXPECT_EQ(simple(accepted, ASF_RELEASE, 0x8000, c), 0) << c.asfcode;
  p.finish();
  EXPECT_EQ(simple(l, ASF_RELEASE, 0x8000, c), 0) << c.asfcode;
}

// Verify (service 20) on an accepted association, the driver options
// (the socket), and an interrupt on the server side, which sends nothing.
TEST_F(Transport, VerifyOptionsAndServerInterrupt) {
  asfctx_t c;
  asf_assoc_t* l = listen("127.0.0.1|0|soctcp", c, 1);
  ASSERT_NE(l, nullptr) << c.asfcode;
  std::string port = std::to_string(ntohs(static_cast<uint16_t>(asf_transport_of(l)->blk.sysaddr.tcp.port)));
  Peer p({"tcp_client", port});
  asf_assoc_t* s = accept(l, c);
  ASSERT_NE(s, nullptr) << c.asfcode << " " << c.oserr;
  asfreq_t r{};
  asf_req_init(ASF_VERIFY, &r);
  c = ctx_for(s);
  EXPECT_EQ(ASF_Call(&c, &r), 0) << c.asfcode << " " << c.oserr;
  asf_req_init(ASF_OPTIONS, &r);
  int32_t words[2] = {-1, -1};
  r.u.options.code = 12;
  r.u.options.value = words;
  c = ctx_for(s);
  EXPECT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
  EXPECT_GT(words[0], 2);
  EXPECT_EQ(words[0], words[1]);
  asf_req_init(ASF_RESPOND, &r);
  r.u.respond.proposed = 61;
  c = ctx_for(s);
  ASSERT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
  asf_req_init(ASF_INTERRUPT, &r);
  c = ctx_for(s);
  EXPECT_EQ(ASF_Call(&c, &r), 0) << c.asfcode;
  EXPECT_EQ(receive(s, 12, c), "hello server");
  ASSERT_EQ(send(s, "bye", c), 0);
  EXPECT_EQ(p.line(), "bye");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(simple(s, ASF_DISCONNECT, 0, c), 0) << c.asfcode;
  EXPECT_EQ(simple(l, ASF_RELEASE, 0x8000, c), 0) << c.asfcode;
}

}  // namespace

namespace {

// Every instance of the pipe busy for the whole retry time: -908.
TEST_F(Transport, NamedPipeBusyForTheWholeRetryTime) {
  char path[512];
  ASSERT_EQ(nmp_socket_path("\\\\.\\PIPE\\busy", path, sizeof path), 0);
  Peer p({"unix_busy", path});
  ASSERT_EQ(p.line(), "ready");
  nmp_set_busy_timing(10, 300);
  auto t0 = std::chrono::steady_clock::now();
  asfctx_t c;
  static int64_t now;
  now = 0;
  asf_set_clock([] { return now += 100; });  // no retries of the entry
  EXPECT_EQ(connect(pipe_addr("busy"), c), nullptr);
  asf_set_clock(nullptr);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  nmp_set_busy_timing(60000, 180000);
  EXPECT_EQ(c.asfcode, ASF_E_CONNECT);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);
  p.finish();
}

}  // namespace

namespace {

// An asynchronous association service is refused before it takes a slot:
// the association stays usable.
TEST_F(Transport, AsynchronousServicesAreRefused) {
  Peer p({"tcp_server"});
  std::string port = p.line();
  asfctx_t c;
  asfreq_t r{};
  asf_req_init(ASF_CONNECT, &r);
  r.u.connect.naming = 3;
  std::string addr = "127.0.0.1|" + port + "|soctcp";
  r.u.connect.server = const_cast<char*>(addr.c_str());
  r.u.connect.status = status;
  r.u.connect.service = &svc;
  r.u.connect.cred = &cred;
  c = ctx_for();
  c.flags = 2;
  EXPECT_EQ(ASF_Call(&c, &r), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  EXPECT_EQ(r.u.connect.assoc, nullptr);
  asf_assoc_t* a = connect(addr, c);
  ASSERT_NE(a, nullptr) << c.asfcode;
  asf_req_init(ASF_RECEIVE, &r);
  r.u.xfer.field = -1;
  c = ctx_for(a);
  c.flags = 2;
  EXPECT_EQ(ASF_Call(&c, &r), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  ASSERT_EQ(send(a, "still", c), 0) << c.asfcode;
  EXPECT_EQ(receive(a, 5, c), "still");
  EXPECT_EQ(simple(a, ASF_DISCONNECT, 0, c), 0) << c.asfcode;
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
