// Round trips of a 100-byte request and reply through ASF_Call over the TCP
// driver and over the named-pipe driver, beside the same exchange over plain
// sockets (TCP on loopback, AF_UNIX) in the same run. The peer is one echo
// thread per connection over plain sockets.
#include <benchmark/benchmark.h>
#include <ntest/sqlrt_asf.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "ntshim/testroot.h"
#include "ratio_report.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

namespace {

// Four benchmarks exchange 100-byte messages with an echo thread that speaks plain sockets. Each
// one opens a listener, starts the echo thread on it, connects, runs its round trips, closes the
// connection and joins the thread. The plain pair shares plain_round_trips and the other pair
// shares asf_round_trips, so within each pair only the client side of the exchange differs.
// Connecting and closing stay outside the timed loops.
constexpr int kMsg = 100;

// Takes over the listening socket, serves a single connection and returns when the client closes,
// which is what lets the caller's join finish.
void echo(int ls) {
  int c = accept(ls, nullptr, nullptr);
  close(ls);
  if (c < 0) return;
  int one = 1;
  // Small replies must not wait to be merged. On a local socket this call fails, and the ignored
  // result lets one function serve both transports.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[4096];
  for (;;) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  close(c);
}

// Port 0 lets the kernel choose a free port; getsockname reads it back, and the caller gets it in
// host byte order.
int tcp_listener(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 1);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return s;
}

int unix_listener(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind fails if the path already exists, so a leftover socket file is removed first.
  unlink(path.c_str());
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 1);
  return s;
}

void plain_round_trips(benchmark::State& st, int c) {
  char msg[kMsg], back[kMsg];
  std::memset(msg, 'q', sizeof msg);
  for (auto _ : st) {
    if (send(c, msg, kMsg, MSG_NOSIGNAL) != kMsg) st.SkipWithError("send");
    size_t got = 0;
    while (got < kMsg) {
      // A reply may come in pieces: after 60 bytes the next call asks for the remaining 40 and
      // stores them behind the first.
      ssize_t n = recv(c, back + got, kMsg - got, 0);
      if (n <= 0) {
        st.SkipWithError("recv");
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
}

void BM_PlainTcp(benchmark::State& st) {
  int port;
  int ls = tcp_listener(&port);
  std::thread peer(echo, ls);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Set on this end as well as in echo, so neither direction holds back a small message.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  plain_round_trips(st, c);
  // The close must come before the join: the echo thread leaves its loop only when its recv or
  // send ends.
  close(c);
  peer.join();
}

void BM_PlainUnix(benchmark::State& st) {
  ntshim::TempRoot root;
  std::string path = root.dir() + "/plain.sock";
  int ls = unix_listener(path);
  std::thread peer(echo, ls);
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  plain_round_trips(st, c);
  close(c);
  peer.join();
}

using Service = srv_service_t;

// Each operation is an asfreq_t that asf_req_init prepares for one request code and ASF_Call
// carries out; results come back in the same record.
void asf_round_trips(benchmark::State& st, const std::string& addr) {
  // The library may call a benchmark function several times, and both Asf benchmarks come through
  // here, so the flag keeps the drivers from being opened again.
  static bool inited = false;
  if (!inited) {
    ntest::asf_open_every_driver();
    inited = true;
  }
  static char status[2];
  Service svc{};
  std::strcpy(svc.name, "sqlexec");
  std::memcpy(svc.layers.name1, "raw", 3);  // the transport alone
  struct { int16_t kind; void* user; } cred{0, nullptr};
  asfreq_t r{};
  asf_req_init(ASF_CONNECT, &r);
  r.u.connect.naming = 3;
  // The request only points at the caller's string, which stays alive until this function returns.
  r.u.connect.server = const_cast<char*>(addr.c_str());
  r.u.connect.retries = 1;
  r.u.connect.status = status;
  r.u.connect.service = &svc;
  r.u.connect.cred = &cred;
  asfctx_t c{};
  c.flags = 1;
  c.timeout = -1;
  if (ASF_Call(&c, &r) != 0) {
    st.SkipWithError("connect");
    return;
  }
  // The connect request hands back the association, and sc carries it into the send, receive and
  // disconnect calls.
  asf_assoc_t* a = r.u.connect.assoc;
  asfctx_t sc{};
  sc.flags = 1;
  sc.timeout = -1;
  sc.ascid = a;
  for (auto _ : st) {
    asfreq_t g{};
    asf_req_init(ASF_GETSENDBUF, &g);
    ASF_Call(&sc, &g);
    // The buffer to fill is the one the request returned. It goes back through the send request,
    // so each pass has to ask for a new one.
    rscbufctl* b = g.u.xfer.buf;
    std::memset(b->p, 'q', kMsg);
    b->size = kMsg;
    asfreq_t s{};
    asf_req_init(ASF_SEND, &s);
    s.u.xfer.field = -1;
    s.u.xfer.buf = b;
    if (ASF_Call(&sc, &s) != 0) st.SkipWithError("send");
    int got = 0;
    // The sizes received are added up until the whole message is back, as in the plain loop.
    while (got < kMsg) {
      asfreq_t v{};
      asf_req_init(ASF_RECEIVE, &v);
      v.u.xfer.field = -1;
      if (ASF_Call(&sc, &v) != 0) {
        st.SkipWithError("receive");
        break;
      }
      got += v.u.xfer.buf->size;
    }
  }
  // Disconnecting ends the peer's recv, so the caller can join its thread.
  asfreq_t d{};
  asf_req_init(ASF_DISCONNECT, &d);
  ASF_Call(&sc, &d);
}

void BM_AsfTcp(benchmark::State& st) {
  int port;
  int ls = tcp_listener(&port);
  std::thread peer(echo, ls);
  asf_round_trips(st, "127.0.0.1|" + std::to_string(port) + "|soctcp");
  peer.join();
}

void BM_AsfPipe(benchmark::State& st) {
  ntshim::TempRoot root;
  char path[512];
  if (nmp_socket_path("\\\\.\\PIPE\\bench", path, sizeof path) != 0) {
    st.SkipWithError("path");
    return;
  }
  std::string dir(path);
  // Cutting the path at its last slash twice gives the two directories above the socket: for
  // /r/a/b/bench they are /r/a/b and /r/a.
  dir = dir.substr(0, dir.rfind('/'));
  std::string run = dir.substr(0, dir.rfind('/'));
  // mkdir makes one level at a time, so the outer directory comes first. The results are ignored,
  // as either directory may already exist.
  mkdir(run.c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  int ls = unix_listener(path);
  std::thread peer(echo, ls);
  // A null name becomes an empty host part, since a std::string cannot be built from null.
  const char* cn = os_computername();
  asf_round_trips(st, std::string(cn ? cn : "") + "|bench|ipcnmp");
  peer.join();
}

BENCHMARK(BM_PlainTcp)->UseRealTime();
BENCHMARK(BM_AsfTcp)->UseRealTime();
BENCHMARK(BM_PlainUnix)->UseRealTime();
BENCHMARK(BM_AsfPipe)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // UseRealTime adds the /real_time suffix to the registered names, so the names given here carry
  // it too.
  return ntbench::run_with_ratios(argc, argv, {{"BM_AsfTcp/real_time", "BM_PlainTcp/real_time"},
                                               {"BM_AsfPipe/real_time", "BM_PlainUnix/real_time"}},
                                  "100-byte round trips through ASF_Call vs plain sockets");
}
