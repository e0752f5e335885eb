// The raw module saving a 1 GB file of real data (as it saves a raw
// device: the data without its file structure) into a discarded save
// stream, against `dd bs=128K` reading the same file to /dev/null in the
// same run. Goal: at least 0.8 of dd's rate. The stream is written once
// through stdio (fd_stream:0) and once through the descriptor stream the
// module program writes its standard output with (fd_stream:1). Sections
// go to the stream in pieces of the storage client's write chunk size
// (16384 unless CBX_CHUNK_SIZE says otherwise; 0: uncut). Set
// XFER_BENCH_DIR to place the file (default: $TMPDIR or /tmp); it is
// removed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostbase/output.h"
#include "ntshim/files.h"
#include "ratio_report.h"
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

int32_t save(bool fd_stream) { return ntbench::save_to_null("W:\\", fd_stream); }

void BM_RawasmOneGigabyte(benchmark::State& s) {
  tree();
  for (auto _ : s)
    if (save(s.range(0) != 0) != ASM_DONE) s.SkipWithError("save failed");
  s.counters["MB/s"] = benchmark::Counter(kSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_DdOneGigabyte(benchmark::State& s) {
  tree();
  std::string cmd = "dd if=" + tree().dir + "/dev.img of=/dev/null bs=128K status=none";
  for (auto _ : s)
    if (std::system(cmd.c_str()) != 0) s.SkipWithError("dd failed");
  s.counters["MB/s"] = benchmark::Counter(kSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RawasmOneGigabyte)->ArgName("fd_stream")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DdOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// Medians of interleaved repetitions; the ratio is dd's time over ours.
int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_RawasmOneGigabyte/fd_stream:0/iterations:1/real_time", "BM_DdOneGigabyte/iterations:1/real_time"},
                                   {"BM_RawasmOneGigabyte/fd_stream:1/iterations:1/real_time", "BM_DdOneGigabyte/iterations:1/real_time"}},
                                  "rawasm 1 GB save (stdio stream, descriptor stream) against dd bs=128K");
}
