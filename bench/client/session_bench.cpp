// 256 MB of files (the programs under /usr/bin) saved through a direct save
// session on the socket road: cbx_init, cbx_start (credentials from the
// stand-in cbxd, the stand-in media daemon counting the chunks, index
// entries stored in the stand-in cbxindexd), save-file headers and sections
// of 8192 bytes, cbx_end. Anchors in the same run: the same bytes written
// to a loopback TCP socket in 64 KB writes (a reader thread discards them),
// and a memcpy of the same bytes. The stand-in cbxd says "store index
// entries" No unless CBX_BENCH_INDEX is set (the stand-in index daemon
// answers every batched store, which dominates the run). The stand-ins
// need a port mapper, so the
// program runs itself in a private network namespace (run_in_netns.sh);
// without namespaces it prints that it skipped. A second pair saves one
// object of 2.1 GB (the same bytes over again), which passes the default
// save-set cut-off: the save goes on in a continued save set; its anchor
// writes the same 2.1 GB to a loopback socket.
#include <benchmark/benchmark.h>
#include <callnet/clnt.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/savefile.h>
#include <cbx/session.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <qev/vrdnauth.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ratio_report.h"
#include "ntest/peer.h"

namespace {

constexpr size_t kTotal = 256u << 20;

struct File {
  std::string name;
  std::vector<char> data;
};

const std::vector<File>& files() {
  static std::vector<File> out = [] {
    std::vector<File> v;
    size_t total = 0;
    DIR* d = opendir("/usr/bin");
    for (int pass = 0; d && total < kTotal && pass < 64; ++pass) {
      rewinddir(d);
      while (struct dirent* e = readdir(d)) {
        if (total >= kTotal) break;
        std::string path = std::string("/usr/bin/") + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
        std::ifstream f(path, std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (data.empty()) continue;
        if (data.size() > kTotal - total) data.resize(kTotal - total);
        total += data.size();
        v.push_back({path + "#" + std::to_string(pass), std::move(data)});
      }
    }
    if (d) closedir(d);
    return v;
  }();
  return out;
}

size_t total_bytes() {
  size_t n = 0;
  for (auto& f : files()) n += f.data.size();
  return n;
}

using Peer = ntest::Child;

struct Peers {
  ~Peers() {
    cbxd.reset();
    fx.reset();
    mmd.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Peer> mmd, fx, cbxd;
  bool ok = false;
  Peers() {
    char tmpl[] = "/tmp/cbxsessbench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string keys = dir + "/keys";
    {
      std::ofstream k(keys);
      k << "client " << std::string(64, 'a') << "\nserver " << std::string(64, 'b') << "\n";
    }
    chmod(keys.c_str(), 0600);
    setenv("CBX_VRDN_KEYFILE", keys.c_str(), 1);
    if (vrdn_load_keys(keys.c_str())) return;
    mmd = std::make_unique<Peer>(CBX_MMD, std::vector<std::string>{"--dir", dir, "--register", "--discard"});
    if (mmd->line().rfind("port=", 0) != 0) return;
    fx = std::make_unique<Peer>(CBX_FXD, std::vector<std::string>{"--dir", dir, "--register"});
    if (fx->line().rfind("port=", 0) != 0) return;
    cbxd = std::make_unique<Peer>(CBX_CBXD, std::vector<std::string>{"--addr", "127.0.0.1", "--port", "22103",
                                                                     "--name", "127.0.0.1", "--keys", keys,
                                                                     "--register", "--store-index",
                                                                     getenv("CBX_BENCH_INDEX") ? "Yes" : "No"});
    if (cbxd->line() != "ready\n") return;
    vrdn_authinit("127.0.0.1", nullptr, -1, nullptr);
    ok = true;
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

// A direct save session of the save set `ssname`; its stream, or null.
XDR* direct_save(const char* ssname) {
  if (cbx_init("127.0.0.1")) return nullptr;
  int32_t direct = 0;
  if (cbx_start("bench", ssname, 1, CBX_MODE_SAVE, 0, 0, nullptr, nullptr, 0, nullptr, &direct) || !direct)
    return nullptr;
  return &cbx_getsc()->xdrs;
}

// A file's save-file header; its data then goes out with put_section.
bool put_header(XDR* x, const char* name) {
  sfhead h{};
  h.sf_magic = SF_MAGIC_CLEAR;
  h.sf_rec.sr_name = const_cast<char*>(name);
  h.sf_rec.sr_catype = CATYPE_DOS;
  return xdr_sfhead(x, &h) != 0;
}

// One section of at most 8192 bytes.
bool put_section(XDR* x, const char* p, size_t n) {
  static std::vector<char> sec(8 + 8192 + 8);
  asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
  memcpy(sec.data(), &hd, 8);
  memcpy(sec.data() + 8, p, n);
  return asdf_write_section(x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr) != 0;
}

bool save_session() {
  XDR* x = direct_save("/usr/bin");
  if (!x) return false;
  for (auto& f : files()) {
    if (!put_header(x, f.name.c_str())) return false;
    for (size_t off = 0; off < f.data.size(); off += 8192)
      if (!put_section(x, f.data.data() + off, std::min<size_t>(8192, f.data.size() - off))) return false;
    checksum sum = 0;
    if (!savefile_fini(x, 1, &sum)) return false;
    cbx_getsc()->sfhead.sf_rec.sr_name = nullptr;  // the caller's
  }
  ctxstatus st{};
  errinfo* e = cbx_end(&st);
  return e == nullptr;
}

constexpr uint64_t kLarge = 2100000000ull;

// Calls fn(bytes, n) over `total` bytes in pieces of at most `piece`,
// taken from the files over and over.
template <class Fn>
bool each_piece(uint64_t total, size_t piece, Fn&& fn) {
  uint64_t done = 0;
  while (done < total)
    for (auto& f : files())
      for (size_t off = 0; off < f.data.size() && done < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>({piece, f.data.size() - off, total - done}));
        if (!fn(f.data.data() + off, n)) return false;
        off += n;
        done += n;
      }
  return true;
}

// One object of kLarge bytes in one direct save session; the save sets it
// took in *sets.
bool save_large_object(uint32_t* sets) {
  XDR* x = direct_save("/large");
  if (!x || !put_header(x, "/large/object")) return false;
  const bool sent = each_piece(kLarge, 8192, [&](const char* p, size_t n) { return put_section(x, p, n); });
  checksum sum = 0;
  if (!sent || !savefile_fini(x, 1, &sum)) return false;
  *sets = cbx_getsc()->cont_count + 1;
  ctxstatus st{};
  return cbx_end(&st) == nullptr && st.size < 0;
}

void BM_ObjectPastTheCutOff(benchmark::State& state) {
  if (!peers().ok) {
    state.SkipWithError("stand-in peers did not start");
    return;
  }
  uint32_t sets = 0;
  for (auto _ : state)
    if (!save_large_object(&sets)) {
      state.SkipWithError("save session failed");
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
  state.counters["save_sets"] = sets;
}

// The anchor's socket: a reader thread discards what arrives.
struct Sink {
  int l = -1, c = -1;
  std::thread reader;
  Sink() {
    l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
    reader = std::thread([this] {
      int s = accept(l, nullptr, nullptr);
      std::vector<char> buf(1 << 16);
      while (read(s, buf.data(), buf.size()) > 0) {
      }
      close(s);
    });
    c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(c, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  ~Sink() {
    close(c);
    reader.join();
    close(l);
  }
};

void BM_LoopbackTcpCopyLarge(benchmark::State& state) {
  for (auto _ : state) {
    Sink sink;
    each_piece(kLarge, 65536, [&](const char* p, size_t n) { return sink.write_all(p, n); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

void BM_SessionSocketRoad(benchmark::State& state) {
  if (!peers().ok) {
    state.SkipWithError("stand-in peers did not start");
    return;
  }
  for (auto _ : state)
    if (!save_session()) {
      state.SkipWithError("save session failed");
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_LoopbackTcpCopy(benchmark::State& state) {
  for (auto _ : state) {
    Sink sink;
    for (auto& f : files())
      for (size_t off = 0; off < f.data.size(); off += 65536)
        if (!sink.write_all(f.data.data() + off, std::min<size_t>(65536, f.data.size() - off))) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> dst(kTotal);
  for (auto _ : state) {
    size_t pos = 0;
    for (auto& f : files()) {
      memcpy(dst.data() + pos, f.data.data(), f.data.size());
      pos += f.data.size();
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

BENCHMARK(BM_SessionSocketRoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackTcpCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectPastTheCutOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackTcpCopyLarge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("CN_NETNS")) {
    std::vector<char*> av{const_cast<char*>("sh"), const_cast<char*>(CBX_RUN_IN_NETNS),
                         const_cast<char*>("--rpcbind"), argv[0]};
    for (int i = 1; i < argc; ++i) av.push_back(argv[i]);
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execv("/bin/sh", av.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) std::printf("session bench skipped: no private network namespace\n");
    return WIFEXITED(st) && WEXITSTATUS(st) != 77 ? WEXITSTATUS(st) : 0;
  }
  signal(SIGPIPE, SIG_IGN);
  files();
  int rc = ntbench::run_with_ratios(argc, argv,
                                    {{"BM_SessionSocketRoad/iterations:1/real_time", "BM_LoopbackTcpCopy/iterations:1/real_time"},
                                     {"BM_SessionSocketRoad/iterations:1/real_time", "BM_Memcpy/iterations:1/real_time"},
                                     {"BM_ObjectPastTheCutOff/iterations:1/real_time",
                                      "BM_LoopbackTcpCopyLarge/iterations:1/real_time"}});
  return rc;
}
