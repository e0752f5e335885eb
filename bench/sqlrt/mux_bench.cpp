// Round trips per second of two associations sharing one transport
// connection (the second joined the first through our "sqlmux" listener)
// beside two plain associations of their own, each driven by its own
// thread against an echo on our server side over TCP loopback, in one run.
#include <benchmark/benchmark.h>
#include <ntest/sqlrt_asf.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ntshim/hivecfg_accounts.h"
#include "ntshim/testroot.h"
#include "ratio_report.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

namespace {

// Clients and echo servers live in one process and talk through asfctx_t contexts, which ctx_of
// makes fresh with the association and timeout for the calls at hand. Listening opens a listener
// and accepts on a detached thread, giving each accepted association an echo thread of its own.
// World starts two listeners and then connects four clients, two flagged to share a transport and
// two not. In round_trips each benchmark thread sends 100 bytes on its own association and reads
// until as many have come back.
asfctx_t ctx_of(asf_assoc_t* a, int32_t timeout = 10000) {
  asfctx_t c{};
  c.flags = 1;
  c.timeout = timeout;
  c.ascid = a;
  return c;
}

// The buffer comes from the association itself and is reset before it is filled; the text must fit
// into it. Returns -1 if no buffer can be had, otherwise the result of srv_send.
int32_t send_text(asf_assoc_t* a, const char* p, int32_t n) {
  rscbufctl* b = nullptr;
  if (asf_buf_take(a, 1, &b) != 0) return -1;
  asf_buf_reset(b);
  std::memcpy(b->p, p, static_cast<size_t>(n));
  b->size = n;
  asfctx_t c = ctx_of(a);
  return srv_send(&c, -1, b);
}

// Reads n bytes; false on a failure.
bool receive(asf_assoc_t* a, int32_t n, std::string* out = nullptr) {
  int32_t got = 0;
  // One receive may bring only part of the message, say 60 of 100 bytes, so the sizes are added up
  // until n is reached.
  while (got < n) {
    asfctx_t c = ctx_of(a);
    int32_t fw = 0;
    void* b = nullptr;
    if (srv_receive(&c, &fw, &b) != 0) return false;
    auto* rb = static_cast<rscbufctl*>(b);
    if (out) out->append(rb->p, static_cast<size_t>(rb->size));
    got += rb->size;
  }
  return true;
}

void echo(asf_assoc_t* a) {
  for (;;) {
    std::string d;
    asfctx_t c = ctx_of(a, -1);
    int32_t fw = 0;
    void* b = nullptr;
    if (srv_receive(&c, &fw, &b) != 0) return;
    auto* rb = static_cast<rscbufctl*>(b);
    // The bytes are copied out before send_text takes a buffer from the same association, so the
    // reply does not depend on the received buffer staying intact.
    d.assign(rb->p, static_cast<size_t>(rb->size));
    if (send_text(a, d.data(), static_cast<int32_t>(d.size())) != 0) return;
  }
}

// The library is given the addresses of status, addr and e, and the accept thread keeps this, so
// an object must neither move nor go away once it is open.
struct Listening {
  asf_assoc_t* a = nullptr;
  char status[2] = {};
  std::string addr;
  srv_entry_t e{};
  void open(const std::string& text, const char* proto) {
    asfctx_t c = ctx_of(nullptr);
    a = asf_create_assoc(&c, ASF_LISTENER, status);
    // The first context could name no association, as none existed; listening needs one that names
    // the new listener.
    c = ctx_of(a);
    addr = text;
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, proto, std::strlen(proto));
    e.server = const_cast<char*>("ol_srv");
    e.addr = addr.data();
    srv_listen(&c, &e, 0, nullptr);
  }
  // Accepts, answers and echoes on a thread of its own, for ever.
  void serve() {
    std::thread([this] {
      for (;;) {
        static char sstatus[2];
        asfctx_t c = ctx_of(nullptr);
        // Each pass makes a new server association. The accept runs on the listener's context with
        // s as the target, and the reply then runs on a context for s.
        asf_assoc_t* s = asf_create_assoc(&c, ASF_SERVER, sstatus);
        srv_acceptreq_t q{};
        q.level = -1;
        asf_procid_t peer{};
        c = ctx_of(a, -1);
        // A failed accept or reply ends this thread, and the listener takes no further
        // connections.
        if (srv_accept_verified(&c, s, &q, &peer, 0) != 0) return;
        srv_status_t ok{};
        ok.kind = SRV_INNER_STATUS;
        srv_replyreq_t rr{0, -1, -1, {SRV_ANS_REPLY, &ok}};
        c = ctx_of(s);
        if (srv_reply(&c, &rr, srv_self_identity()) != 0) return;
        // From here on the echo thread alone uses s, and the loop is free to accept the next
        // client.
        std::thread(echo, s).detach();
      }
    }).detach();
  }
};

// Order matters in the constructor: the drivers are opened and the account is set first, then both
// listeners serve, and only then do the clients connect.
struct World {
  ntshim::TempRoot root;
  Listening tcp, mux;
  asf_assoc_t* shared[2] = {};
  asf_assoc_t* plain[2] = {};
  World() {
    ntest::asf_open_every_driver();
    hivecfg_account_set("bench", "pw", 1234);
    tcp.open("127.0.0.1|0|soctcp", "soctcp");
    mux.open("127.0.0.1|0|sqlmux", "sqlmux");
    tcp.serve();
    mux.serve();
    // The listener was opened with port 0, so the real port is read back from its transport, where
    // it is kept in network byte order.
    std::string addr = "127.0.0.1|" +
                       std::to_string(ntohs(static_cast<uint16_t>(asf_transport_of(tcp.a)->blk.sysaddr.tcp.port))) +
                       "|soctcp";
    // The flagged connections are made one after the other, so the first is in place when the
    // second looks for one to join.
    for (int i = 0; i < 2; ++i) shared[i] = connect(addr, true);
    for (int i = 0; i < 2; ++i) plain[i] = connect(addr, false);
  }
  asf_assoc_t* connect(const std::string& addr, bool mux_flag) {
    // Four slots for the four calls made by World, so each client association has its own status
    // bytes.
    static char status[4][2];
    static int n = 0;
    // The records and the address string are left allocated, so pointers to them stay valid as
    // long as the association may use them.
    auto* rec = new ntest::SqlexecRecords("bench", "pw", "ol_srv");
    asfctx_t c = ctx_of(nullptr);
    asf_assoc_t* a = asf_create_assoc(&c, ASF_CLIENT, status[n++ % 4]);
    c = ctx_of(a);
    auto* ad = new std::string(addr);
    srv_entry_t e{};
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, "soctcp", 6);
    e.server = rec->server.data();
    e.dbname = rec->value.data();
    e.addr = ad->data();
    e.mux = mux_flag ? 1 : 0;
    srv_connreq_t q{};
    q.svc = &rec->svc;
    q.ans = srv_answer_t{SRV_ANS_OPTS, &rec->opts};
    if (srv_connect(&c, &e, &q, srv_self_identity(), nullptr) != 0) return nullptr;
    return a;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void round_trips(benchmark::State& st, asf_assoc_t* a) {
  if (!a) {
    st.SkipWithError("connect");
    return;
  }
  char msg[100];
  // Thread 0 sends 'a' and thread 1 sends 'b'. Only the number of bytes that come back is checked.
  std::memset(msg, 'a' + st.thread_index(), sizeof msg);
  for (auto _ : st) {
    if (send_text(a, msg, sizeof msg) != 0 || !receive(a, sizeof msg)) {
      st.SkipWithError("round trip");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

// With two threads, each index picks a different association, so no association is driven from two
// threads at once.
void BM_SharedConnection(benchmark::State& st) { round_trips(st, world().shared[st.thread_index() % 2]); }
void BM_TwoConnections(benchmark::State& st) { round_trips(st, world().plain[st.thread_index() % 2]); }

BENCHMARK(BM_SharedConnection)->Threads(2)->UseRealTime();
BENCHMARK(BM_TwoConnections)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Connecting here keeps the set-up out of the timings.
  world();
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_SharedConnection/real_time/threads:2", "BM_TwoConnections/real_time/threads:2"}},
                                  "two associations over one shared connection vs two connections (round trips)");
}
