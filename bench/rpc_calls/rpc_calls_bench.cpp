// Null-call round trips over loopback TCP and UDP, and 64 KiB echo calls
// over TCP: our client against our service, and libtirpc's client against
// libtirpc's service (the anchor), in one run. Counters: calls per second
// and the 99th percentile latency. Run with interleaved repetitions
// (--benchmark_enable_random_interleaving=true --benchmark_repetitions=N)
// and compare medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "ntest/callnet/svc_fixture.h"

namespace {

using cntest::kProg;
const struct timeval kTmo = {5, 0};

// libtirpc's service of the null and echo procedures, run by svc_run in a
// thread.
void tirpc_dispatch(struct svc_req* rq, SVCXPRT* x) {
  if (rq->rq_proc == cntest::kNull) {
    svc_sendreply(x, cntest::xp(xdr_void), nullptr);
  } else if (rq->rq_proc == cntest::kEcho) {
    cntest::Bytes b;
    if (!svc_getargs(x, cntest::xp(cntest::xdr_blob), reinterpret_cast<char*>(&b))) {
      svcerr_decode(x);
      return;
    }
    svc_sendreply(x, cntest::xp(cntest::xdr_blob), reinterpret_cast<char*>(&b));
    svc_freeargs(x, cntest::xp(cntest::xdr_blob), reinterpret_cast<char*>(&b));
  } else {
    svcerr_noproc(x);
  }
}

struct TirpcService {
  uint16_t tcp = 0, udp = 0;
  TirpcService() {
    SVCXPRT* t = svctcp_create(RPC_ANYSOCK, 0, 0);
    SVCXPRT* u = svcudp_create(RPC_ANYSOCK);
    svc_register(t, kProg, 2, tirpc_dispatch, 0);
    svc_register(u, kProg, 2, tirpc_dispatch, 0);
    tcp = t->xp_port;
    udp = u->xp_port;
    std::thread([] { svc_run(); }).detach();
  }
};

cntest::TestService& ours() {
  static cntest::TestService s;
  return s;
}
TirpcService& theirs() {
  static TirpcService s;
  return s;
}

sockaddr_in lo(uint16_t port) { return cntest::loopback(port); }

// Null calls, or with echo > 0 echo calls of that many bytes (the reply
// decoded into a buffer of the caller's, as a client reusing its buffers
// would).
void run_calls(benchmark::State& state, CLIENT* c, u_int echo = 0) {
  std::vector<double> lat;
  lat.reserve(1 << 16);
  std::vector<char> out(echo, 'e'), in(echo);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    enum clnt_stat st;
    if (echo == 0) {
      st = CLNT_CALL(c, cntest::kNull, cntest::xp(xdr_void), nullptr, cntest::xp(xdr_void), nullptr, kTmo);
    } else {
      cntest::Bytes a{out.data(), echo}, r{in.data(), echo};
      st = CLNT_CALL(c, cntest::kEcho, cntest::xp(cntest::xdr_blob), reinterpret_cast<char*>(&a),
                     cntest::xp(cntest::xdr_blob), reinterpret_cast<char*>(&r), kTmo);
      if (st == RPC_SUCCESS && (r.val != in.data() || r.len != echo)) {
        state.SkipWithError("echo reply differs");
        break;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    if (st != RPC_SUCCESS) {
      state.SkipWithError("call failed");
      break;
    }
    if (lat.size() < (1u << 20)) lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (echo > 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * echo * 2);
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}

void ours_tcp(benchmark::State& state, u_int echo) {
  sockaddr_in a = lo(ours().tcp_port());
  int s = -1;
  CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
  struct timeval t = {5, 0};
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
  run_calls(state, c, echo);
  CLNT_DESTROY(c);
}
void BM_Ours_TCP(benchmark::State& state) { ours_tcp(state, 0); }
void BM_Ours_TCP_Echo(benchmark::State& state) { ours_tcp(state, static_cast<u_int>(state.range(0))); }

void BM_Ours_UDP(benchmark::State& state) {
  sockaddr_in a = lo(ours().udp_port());
  int s = -1;
  CLIENT* c = cn_clntudp_bufcreate(&a, kProg, 2, {1, 0}, &s, 0, 0);
  run_calls(state, c);
  CLNT_DESTROY(c);
}

void libtirpc_tcp(benchmark::State& state, u_int echo) {
  sockaddr_in a = lo(theirs().tcp);
  int s = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, kProg, 2, &s, 0, 0);
  run_calls(state, c, echo);
  clnt_destroy(c);
}
void BM_Libtirpc_TCP(benchmark::State& state) { libtirpc_tcp(state, 0); }
void BM_Libtirpc_TCP_Echo(benchmark::State& state) { libtirpc_tcp(state, static_cast<u_int>(state.range(0))); }

void BM_Libtirpc_UDP(benchmark::State& state) {
  sockaddr_in a = lo(theirs().udp);
  int s = RPC_ANYSOCK;
  CLIENT* c = clntudp_create(&a, kProg, 2, {1, 0}, &s);
  run_calls(state, c);
  clnt_destroy(c);
}

BENCHMARK(BM_Ours_TCP)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Libtirpc_TCP)->MinTime(1.0)->UseRealTime();
// CPU time of the whole process: the caller and the service both count.
BENCHMARK(BM_Ours_TCP_Echo)->Arg(64 * 1024)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Libtirpc_TCP_Echo)->Arg(64 * 1024)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Ours_UDP)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Libtirpc_UDP)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
