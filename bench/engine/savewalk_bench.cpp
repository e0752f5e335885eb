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
#include "save_null.h"
#include "trees.h"
#include "ntshim/files.h"
#include "xfer/xfer.h"

namespace {

constexpr int kDirs = 100, kPerDir = 1000;
constexpr uint64_t kBigSize = 1ull << 30;

struct Trees {
  std::string base, small, big;
  Trees() {
    base = ntbench::bench_base("xfer_bench");
    small = base + "/small";
    big = base + "/big";
    mkdir(small.c_str(), 0755);
    mkdir(big.c_str(), 0755);
    ntbench::small_files(small, kDirs, kPerDir);
    ntbench::real_data_file(big + "/one", kBigSize);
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

int32_t save(const char* path) { return ntbench::save_to_null(path); }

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
