// Empty requests (message 12 answered by 12) through a connection of the
// runtime (CONNECT through a server-connection entry, then the reply loop)
// against a raw C client sending the same two bytes over its own socket,
// both to one C loopback stand-in in this process (ratio: raw time / ours,
// CPU time of the calling thread per request).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../../sqlrt/core/conn_internal.h"
#include "../../testpeers/sqli_peer/sqli_peer.h"
#include "../common/ratio_report.h"
#include "sqli_loopback.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/conn.h"

namespace {

std::string g_accept;  // the establishment reply
int g_port = 0;

bool read_n(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One connection of the stand-in: the establishment request of the
// runtime (text form behind "sq" and a six-bit header) or the raw client's
// mark, then every request ending in 12 is answered with 12.
void serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char head[10];
  if (!read_n(fd, head, 4)) return ::close(fd), void();
  if (std::memcmp(head, "RAW!", 4) != 0) {
    if (!read_n(fd, head + 4, 6)) return ::close(fd), void();
    std::string rest(sqliloop::establishment_rest(head), '\0');
    if (!read_n(fd, rest.data(), rest.size())) return ::close(fd), void();
    if (::write(fd, g_accept.data(), g_accept.size()) < 0) return ::close(fd), void();
  }
  const sqlipeer::Wire end = sqlipeer::Wire().be16(12);
  char buf[4096];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    if (k >= 2 && buf[k - 2] == 0 && buf[k - 1] == 12 &&
        ::write(fd, end.b.data(), end.b.size()) != 2)
      break;
  }
  ::close(fd);
}

void BM_runtime_empty_request(benchmark::State& state) {
  sqlthread_t* st = CheckGlobInit();
  sqli_connect_open(nullptr, 0, "@ol_bench", "bench", nullptr, 0);
  if (*fnsqlcode() != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  sqlcurs_t c{};
  for (auto _ : state) {
    if (sq_getreplies(&c, 0, st) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  sqlexit();
}

void BM_raw_client_empty_request(benchmark::State& state) {
  int fd = sqliloop::raw_connect(g_port);
  if (fd < 0) {
    state.SkipWithError("raw connect failed");
    return;
  }
  const sqlipeer::Wire req = sqlipeer::Wire().be16(12);
  char got[2];
  for (auto _ : state) {
    if (::write(fd, req.b.data(), 2) != 2 || !read_n(fd, got, 2)) {
      state.SkipWithError("raw request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

BENCHMARK(BM_raw_client_empty_request);
BENCHMARK(BM_runtime_empty_request);

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  g_accept = sqliloop::accept_reply(SQLCONN_PEER_PY);
  g_port = sqliloop::start_server(serve);
  if (!sqliloop::register_server(g_port, SQLRT_BENCH_AUTHLIB)) return 1;
  return ntbench::run_with_ratios(argc, argv, {{"BM_runtime_empty_request", "BM_raw_client_empty_request"}},
                                  "Empty requests: runtime vs raw client (CPU per request ratio)");
}
