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

namespace {

constexpr size_t kSetSize = 64u << 20;
constexpr size_t kPut = 65536;  // bytes per put into the stream
constexpr int kRecs = 32;
constexpr int kRecSize = 262144;

const std::vector<char>& save_set() {
  static std::vector<char> set = [] {
    std::vector<char> out(kSetSize + (1 << 20));
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    std::vector<char> sec(8 + 8192 + 8);
    DIR* d = opendir("/usr/bin");
    while (d && xdr_getpos(&x) < kSetSize) {
      struct dirent* e = readdir(d);
      if (!e) {
        rewinddir(d);
        continue;
      }
      std::string path = std::string("/usr/bin/") + e->d_name;
      std::ifstream f(path, std::ios::binary);
      if (!f) continue;
      sfhead h{};
      h.sf_magic = SF_MAGIC_CLEAR;
      h.sf_rec.sr_name = path.data();
      h.sf_rec.sr_ar = &Default_ar;
      h.sf_rec.sr_catype = CATYPE_DOS;
      if (!xdr_sfhead(&x, &h)) break;
      for (;;) {
        f.read(sec.data() + 8, 8192);
        std::streamsize n = f.gcount();
        if (n <= 0) break;
        asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
        memcpy(sec.data(), &hd, 8);
        if (!asdf_write_section(&x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr)) break;
        if (xdr_getpos(&x) >= kSetSize) break;
      }
      checksum sum = 0;
      savefile_fini(&x, 1, &sum);
    }
    if (d) closedir(d);
    out.resize(xdr_getpos(&x) & ~size_t{3});
    xdr_destroy(&x);
    return out;
  }();
  return set;
}

struct Daemon {
  Daemon() {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      std::string recs = std::to_string(kRecs), size = std::to_string(kRecSize);
      execl(CBX_MMD, CBX_MMD, "--dir", "/tmp", "--discard", "--shm-recs", recs.c_str(), "--shm-recsize",
            size.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("port=", 0) == 0) port = std::stoi(line.substr(5));
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      shm_unlink(("/cbxsm" + std::to_string(pid)).c_str());
    }
  }
  pid_t pid = -1;
  int port = 0;
};

Daemon& daemon_once() {
  static Daemon d;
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
