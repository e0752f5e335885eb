// The save walk of a tree of 100 000 small files and of one 1 GB file into
// a discarded save stream, against GNU tar over the same tree in the same
// run (`tar -cf - tree | cat >/dev/null`). Set XFER_BENCH_DIR to place the
// trees (default: $TMPDIR or /tmp); they are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostbase/output.h"
#include "ntshim/files.h"
#include "xfer/xfer.h"

namespace {

constexpr int kDirs = 100, kPerDir = 1000;
constexpr uint64_t kBigSize = 1ull << 30;

struct Trees {
  std::string base, small, big;
  Trees() {
    const char* d = std::getenv("XFER_BENCH_DIR");
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(d && *d ? d : (t && *t ? t : "/tmp")) + "/xfer_bench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    setenv("NTSHIM_ROOT", (base + "/root").c_str(), 1);
    small = base + "/small";
    big = base + "/big";
    mkdir((base + "/root").c_str(), 0700);
    mkdir(small.c_str(), 0755);
    mkdir(big.c_str(), 0755);
    std::string text(100, 'a');
    for (int i = 0; i < kDirs; ++i) {
      std::string dir = small + "/d" + std::to_string(i);
      mkdir(dir.c_str(), 0755);
      for (int j = 0; j < kPerDir; ++j) {
        int fd = open((dir + "/f" + std::to_string(j)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) < 0) std::abort();
        close(fd);
      }
    }
    // The big file holds real data: /usr/bin binaries repeated.
    int out = open((big + "/one").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string chunk;
    for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
      if (!e.is_regular_file() || chunk.size() > (8u << 20)) continue;
      FILE* f = std::fopen(e.path().c_str(), "rb");
      if (!f) continue;
      char b[65536];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0 && chunk.size() < (8u << 20)) chunk.append(b, n);
      std::fclose(f);
    }
    if (chunk.empty()) chunk.assign(1 << 20, 'z');
    for (uint64_t w = 0; w < kBigSize;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kBigSize - w));
      if (write(out, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      w += n;
    }
    close(out);
    ntshim::files::set_drive('S', small);
    ntshim::files::set_drive('B', big);
  }
  ~Trees() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

int32_t save(const char* path) {
  FILE* f = std::fopen("/dev/null", "wb");
  XDR x;
  xdrstdio_create(&x, f, XDR_ENCODE);
  id asmname{const_cast<char*>("asm"), nullptr};
  asm_args ar{&asmname, nullptr, 0};
  asm_io io{&x, &ar, asm_state()};
  save_options opts{};
  save_context sc{};
  sc.io = &io;
  sc.opts = &opts;
  char p[8];
  std::snprintf(p, sizeof p, "%s", path);
  char* paths[] = {p, nullptr};
  int32_t st = asm_save(&sc, paths);
  xdr_destroy(&x);
  std::fclose(f);
  return st;
}

void tar(const std::string& dir) {
  std::string cmd = "tar -cf - -C " + dir + " . | cat >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_SaveWalkSmallFiles(benchmark::State& s) {
  trees();
  for (auto _ : s)
    if (save("S:\\") != ASM_DONE) s.SkipWithError("save failed");
  s.counters["files/s"] = benchmark::Counter(kDirs * kPerDir, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_TarSmallFiles(benchmark::State& s) {
  trees();
  for (auto _ : s) tar(trees().small);
  s.counters["files/s"] = benchmark::Counter(kDirs * kPerDir, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_SaveWalkOneGigabyte(benchmark::State& s) {
  trees();
  for (auto _ : s)
    if (save("B:\\") != ASM_DONE) s.SkipWithError("save failed");
  s.counters["MB/s"] = benchmark::Counter(kBigSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_TarOneGigabyte(benchmark::State& s) {
  trees();
  for (auto _ : s) tar(trees().big);
  s.counters["MB/s"] = benchmark::Counter(kBigSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SaveWalkSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SaveWalkOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
