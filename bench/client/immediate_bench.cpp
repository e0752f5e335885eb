// A 64 MB save set (save files of the programs under /usr/bin) written
// into the save stream of a direct save to the stand-in media daemon on
// this machine, three ways in one run: the immediate road (the stream's
// buffers are records of the daemon's shared memory; only the piece tables
// go over RPC), the socket road (10240-byte buffers sent as batched chunks
// over loopback TCP, large blocks straight from the caller), and the
// anchor, a memcpy of the same bytes into a ring of the same size as the
// daemon's records. Ratios of the medians of interleaved repetitions (CPU
// time of the saving thread); counters give MB/s in real time.
#include <benchmark/benchmark.h>
#include <callnet/clnt.h>
#include <callnet/xdrfr.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/mmclnt.h>
#include <cbx/savefile.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/ratio_report.h"
#include "immediate.h"
#include "mmd_standin.h"

namespace {

constexpr size_t kSetSize = 64u << 20;
constexpr size_t kPut = 65536;  // bytes per put into the stream
constexpr int kRecs = 32;
constexpr int kRecSize = 262144;

const std::vector<char>& save_set() {
  static std::vector<char> set = ntbench::mmd_save_set(kSetSize);
  return set;
}

ntbench::MediaDaemon& daemon_once() {
  static ntbench::MediaDaemon d({"--shm-recs", std::to_string(kRecs), "--shm-recsize", std::to_string(kRecSize)});
  return d;
}

// The thread's media handle on the stand-in, connected as the client does.
mm_handle* handle() {
  cbx_sc* sc = cbx_getsc();
  if (sc->mm) return sc->mm;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(daemon_once().port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = -1;
  CLIENT* c = cn_clnttcp_create(&a, MMPROG, MMVERS, &sock, 18432, 10240);
  if (!c) return nullptr;
  clnt_control(c, CLSET_TIMEOUT, nullptr);
  clnt_control(c, CLSET_DRAIN, reinterpret_cast<char*>(1));
  auto* h = static_cast<mm_handle*>(calloc(1, sizeof(mm_handle)));
  h->clnt = c;
  h->version = MMVERS;
  sc->mm = h;
  return h;
}

char* socket_writer(XDR* x, char* buf, int32_t* len, char* block, int32_t blocklen) {
  static char out[10240];
  ssid_t id = static_cast<ssid_t>(reinterpret_cast<uintptr_t>(x->x_public));
  if (buf && (*len || blocklen)) {
    mm_chunkbuf b{id, buf, static_cast<uint32_t>(*len), block, static_cast<uint32_t>(blocklen)};
    if (mm_chunk2(cbx_getsc()->mm, &b)) return nullptr;
  }
  *len = sizeof out;
  return out;
}

// One save set through the thread's save stream; false on a failure.
bool save(bool immediate) {
  const auto& set = save_set();
  cbx_sc* sc = cbx_getsc();
  mm_handle* h = handle();
  if (!h) return false;
  ss_t ss{};
  ssid_t id = static_cast<ssid_t>(-1);
  if (mm_sstart(h, &ss, 1700000000, &id)) return false;
  sc->ssid = id;
  sc->nbytes = 0;
  if (immediate) {
    if (!cbx::immediate_setup(id) || !xdrfr_create(&sc->xdrs, nullptr, cbx::immediate_writer, 0)) return false;
  } else if (!xdrfrw2_create(&sc->xdrs, nullptr, socket_writer)) {
    return false;
  }
  sc->xdrs.x_public = reinterpret_cast<char*>(static_cast<uintptr_t>(id));
  xdrfr_count(&sc->xdrs, &sc->nbytes);
  bool ok = true;
  for (size_t off = 0; ok && off < set.size(); off += kPut)
    ok = XDR_PUTBYTES(&sc->xdrs, set.data() + off, static_cast<u_int>(std::min(kPut, set.size() - off)));
  ok = ok && xdr_flush(&sc->xdrs) && !sc->failed && mm_send(h, id, 0, 0) == nullptr;
  XDR_DESTROY(&sc->xdrs);
  cbx::immediate_discard(sc);
  return ok && sc->nbytes == set.size();
}

void report(benchmark::State& state, double secs) {
  const double mb = static_cast<double>(save_set().size()) / (1 << 20);
  state.counters["MBps_real"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["set_MB"] = mb;
  (void)secs;
}

void BM_ImmediateRoad(benchmark::State& state) {
  save_set();
  if (daemon_once().port == 0) {
    state.SkipWithError("stand-in cbxmmd did not start");
    return;
  }
  for (auto _ : state)
    if (!save(true)) {
      state.SkipWithError("immediate save failed");
      return;
    }
  report(state, 0);
}

void BM_SocketRoad(benchmark::State& state) {
  save_set();
  if (daemon_once().port == 0) {
    state.SkipWithError("stand-in cbxmmd did not start");
    return;
  }
  for (auto _ : state)
    if (!save(false)) {
      state.SkipWithError("socket save failed");
      return;
    }
  report(state, 0);
}

void BM_Memcpy(benchmark::State& state) {
  const auto& set = save_set();
  std::vector<char> ring(static_cast<size_t>(kRecs) * kRecSize);
  for (auto _ : state) {
    size_t at = 0;
    for (size_t off = 0; off < set.size(); off += kPut) {
      size_t n = std::min(kPut, set.size() - off);
      if (at + n > ring.size()) at = 0;
      memcpy(ring.data() + at, set.data() + off, n);
      at += n;
    }
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
  }
  report(state, 0);
}

BENCHMARK(BM_ImmediateRoad)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocketRoad)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_ImmediateRoad/iterations:2/real_time", "BM_SocketRoad/iterations:2/real_time"},
                                   {"BM_ImmediateRoad/iterations:2/real_time", "BM_Memcpy/iterations:2/real_time"},
                                   {"BM_SocketRoad/iterations:2/real_time", "BM_Memcpy/iterations:2/real_time"}});
}
