// Connection establishments per second: our connect (text-form request
// written, framed, sent, the reply read and decoded, then released) beside
// a plain socket that sends the same request bytes, made once, and reads
// the reply by its header, against the same Python peer's bare
// accept-and-reply over the same transport (TCP on loopback, the pipe's
// local socket) in one run.
#include <benchmark/benchmark.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ntshim/testroot.h"
#include "ratio_report.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

namespace {

// The sqlconn peer; its first line (the TCP port) read at start.
struct Peer : ntest::PythonScript {
  // The constructor reads this before it returns. For the TCP peer it is the port, which plain
  // parses with std::stoi and BM_EstablishTcp puts into the address; for the local socket peer the
  // text is not used.
  std::string first;
  explicit Peer(std::vector<std::string> args) : ntest::PythonScript(SQLCONN_PEER, std::move(args)) {
    read_line(&first);
  }
};

// The constructor opens the drivers, works out the socket path and then starts one peer for each
// transport. root is the first member, so it is constructed before any of that runs.
struct World {
  ntshim::TempRoot root;
  std::string pipepath;
  // The peers are held by pointer because World itself is never destroyed; main deletes them once
  // the benchmarks are done.
  Peer* tcp = nullptr;
  Peer* unix_peer = nullptr;
  std::string request;  // the framed request our connect sends
  World() {
    ntest::asf_open_every_driver();
    char path[512];
    // The pipe name maps to a local socket path. The peer gets this path as its argument, and
    // plain connects to the same one, so both roads meet one listener.
    nmp_socket_path("\\\\.\\PIPE\\estabbench", path, sizeof path);
    pipepath = path;
    tcp = new Peer({"bare", "tcp"});
    unix_peer = new Peer({"bare", "unix", pipepath});
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

struct Records : ntest::SqlexecRecords {
  Records() : ntest::SqlexecRecords("bench", "pw", "ol_bench") {}
};

// Each pass covers the whole life of an association: create, connect, release, free the answers,
// destroy. The records are built once, outside the timed loop.
void ours(benchmark::State& st, const std::string& addr, const char* proto) {
  // Static storage outlives each association that was handed this address.
  static char status[2];
  Records rec;
  for (auto _ : st) {
    asfctx_t c{};
    c.flags = 1;
    asf_assoc_t* a = asf_create_assoc(&c, ASF_CLIENT, status);
    c.ascid = a;
    c.timeout = 10000;
    // The entry takes a writable char pointer, so each pass points it at its own copy and addr
    // stays unchanged.
    std::string ad = addr;
    // The entry starts zeroed, so the prefix and protocol copied without a terminator are followed
    // by zero bytes.
    srv_entry_t e{};
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, proto, std::strlen(proto));
    e.server = rec.server.data();
    e.dbname = rec.value.data();
    e.addr = ad.data();
    srv_connreq_t q{};
    q.svc = &rec.svc;
    q.ans = srv_answer_t{SRV_ANS_OPTS, &rec.opts};
    if (srv_connect(&c, &e, &q, srv_self_identity(), nullptr) != 0) {
      st.SkipWithError("connect");
      asf_destroy_assoc(a);
      break;
    }
    // Release comes first, while c still names a live association. Then the service, answer and
    // environment list left in q are freed, and the association goes last.
    srv_release(&c, 0, nullptr);
    asf_free_service(0, q.rsvc);
    srv_free_answer(&q.rans);
    srv_free_envlist(q.renv);
    asf_destroy_assoc(a);
  }
}

// The request our connect sends, written once by the same writer.
std::string framed_request() {
  Records rec;
  rec.svc.layers = srv_layers_t{{'v', 'n'}, 61, {'s', 'o', 'c', 't', 'c', 'p'}, 1, 0};
  std::vector<char> buf(CONPKT_BUFSIZE);
  conbuf_t b{buf.data(), CONPKT_BUFSIZE};
  int32_t lv = 61;
  srv_service_t* s = &rec.svc;
  srv_answer_t an{SRV_ANS_OPTS, &rec.opts};
  asfctx_t c{};
  // The writer puts the request into buf and leaves its length in b.n, which the header and the
  // final string are both built from.
  srvargs_xlate(&c, 1, &b, &lv, &s, &an, nullptr, const_cast<asf_procid_t*>(srv_self_identity()), nullptr);
  unsigned char h[6];
  // The length in the header counts the header too: a body of 300 bytes is announced as 306.
  mux_wire_t w{static_cast<int16_t>(b.n + 6), 1, 61, 0};
  mux_hdr_pack(&w, h);
  char t[8];
  // Six header bytes are 48 bits, which fill eight characters of six bits each. t has no room for
  // a terminator, so the string below is built with an explicit length.
  sixbit_encode(h, t, 6);
  return "sq" + std::string(t, 8) + std::string(buf.data(), static_cast<size_t>(b.n));
}

// The request is made before the loop, so the timed part is only socket, connect, send, receive
// and close.
void plain(benchmark::State& st, bool tcp) {
  std::string req = framed_request();
  char buf[4096];
  for (auto _ : st) {
    int s;
    if (tcp) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(world().tcp->first)));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) st.SkipWithError("connect");
    } else {
      s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", world().pipepath.c_str());
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) st.SkipWithError("connect");
    }
    send(s, req.data(), req.size(), MSG_NOSIGNAL);
    // Six bytes are enough to learn the length. After that the first two, high byte first, give
    // the total with the header included: 0x01 0x2C means reading on until 300 bytes are in.
    size_t got = 0, want = 6;
    while (got < want) {
      ssize_t n = recv(s, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got >= 6) want = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
    }
    close(s);
  }
}

void BM_EstablishTcp(benchmark::State& st) {
  ours(st, "127.0.0.1|" + world().tcp->first + "|soctcp", "soctcp");
}
void BM_BareTcp(benchmark::State& st) { plain(st, true); }
void BM_EstablishPipe(benchmark::State& st) {
  // A null computer name becomes an empty host part, since building a std::string from null is
  // undefined.
  const char* cn = os_computername();
  ours(st, std::string(cn ? cn : "") + "|estabbench|ipcnmp", "ipcnmp");
}
void BM_BarePipe(benchmark::State& st) { plain(st, false); }

BENCHMARK(BM_EstablishTcp)->UseRealTime();
BENCHMARK(BM_BareTcp)->UseRealTime();
BENCHMARK(BM_EstablishPipe)->UseRealTime();
BENCHMARK(BM_BarePipe)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world();
  int rc = ntbench::run_with_ratios(argc, argv,
                                    {{"BM_EstablishTcp/real_time", "BM_BareTcp/real_time"},
                                     {"BM_EstablishPipe/real_time", "BM_BarePipe/real_time"}},
                                    "connection establishments vs the same request over a bare socket");
  delete world().tcp;
  delete world().unix_peer;
  return rc;
}
