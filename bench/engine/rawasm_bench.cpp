// The raw module saving a 1 GB file of real data (as it saves a raw
// device: the data without its file structure) into a discarded save
// stream, against `dd bs=128K` reading the same file to /dev/null in the
// same run. Goal: at least 0.8 of dd's rate. Set XFER_BENCH_DIR to place
// the file (default: $TMPDIR or /tmp); it is removed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostbase/output.h"
#include "ntshim/files.h"
#include "save_null.h"
#include "trees.h"
#include "xfer/xfer.h"

namespace {

constexpr uint64_t kSize = 1ull << 30;

struct Tree {
  std::string base, dir;
  Tree() {
    base = ntbench::bench_base("xfer_raw_bench");
    dir = base + "/raw";
    mkdir(dir.c_str(), 0755);
    ntbench::real_data_file(dir + "/dev.img", kSize);
    std::FILE* f = std::fopen((dir + "/cbx.dir").c_str(), "w");
    std::fputs("rawasm : dev.img\nskip : cbx.dir\n", f);
    std::fclose(f);
    ntshim::files::set_drive('W', dir);
    Vflag = 0;
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

int32_t save() { return ntbench::save_to_null("W:\\"); }

void BM_RawasmOneGigabyte(benchmark::State& s) {
  tree();
  for (auto _ : s)
    if (save() != ASM_DONE) s.SkipWithError("save failed");
  s.counters["MB/s"] = benchmark::Counter(kSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_DdOneGigabyte(benchmark::State& s) {
  tree();
  std::string cmd = "dd if=" + tree().dir + "/dev.img of=/dev/null bs=128K status=none";
  for (auto _ : s)
    if (std::system(cmd.c_str()) != 0) s.SkipWithError("dd failed");
  s.counters["MB/s"] = benchmark::Counter(kSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RawasmOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_DdOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
