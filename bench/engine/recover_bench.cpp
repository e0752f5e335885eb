// The module program uasm recovering a tree of 100 000 small files and one
// 1 GB file from save streams, against GNU tar extracting the same trees
// (`tar -xf`); `uasm -c` of the 1 GB file against cmp of the two copies; a
// tree of 1000 files saved through the external module testasm against the
// built-in module. Both sides run as programs, one run each (wall time).
// Set XFER_BENCH_DIR to place the trees (default: $TMPDIR or /tmp); they
// are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratio_report.h"
#include "trees.h"

namespace {

// Times shell commands over trees, save streams and tar archives that are built once, when the
// first benchmark body runs. A benchmark passes timed() a lambda that composes a command line and
// hands it to run(), which aborts the program on a failing status, so a failed command never
// yields a time. The recover and extract benchmarks share one output directory, emptied outside
// the timing before an iteration; the compare and save benchmarks leave it alone. main() then
// pairs the runs with their anchors by name.
constexpr int kDirs = 100, kPerDir = 1000;
constexpr uint64_t kBigSize = 1ull << 30;

// With `a && b` a failure of either part counts. abort() runs no static destructors, so the trees
// stay on disk after a failure.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::abort();
  }
}

struct Trees {
  std::string base, small, big, ext, out, bin;
  Trees() {
    base = ntbench::bench_base("xfer_rbench");
    small = base + "/small";
    big = base + "/big";
    ext = base + "/ext";
    out = base + "/out";
    bin = base + "/bin";
    for (const auto& p : {base + "/root/files", small, big, ext, out, bin}) mkdir(p.c_str(), 0755);
    ntbench::small_files(small, kDirs, kPerDir);
    ntbench::real_data_file(big + "/one", kBigSize);
    run("cp -r " + small + "/d0 " + ext + "/plain");
    // viaext and plain2 hold the same files and differ in the module their cbx.dir names, so that
    // is what their timings compare. The target must not exist yet: cp -r into an existing
    // directory would put the copy at viaext/d0, with cbx.dir beside it instead of among the
    // files.
    run("cp -r " + small + "/d0 " + ext + "/viaext && echo 'testasm : *' > " + ext + "/viaext/cbx.dir");
    run("cp -r " + small + "/d0 " + ext + "/plain2 && echo 'asm : *' > " + ext + "/plain2/cbx.dir");
    // The commands below name the trees by these drive letters, so the file must be complete
    // before the first uasm run; until fclose() the text may still sit in the stdio buffer.
    FILE* dr = std::fopen((base + "/root/files/drives").c_str(), "w");
    std::fprintf(dr, "S=%s\nB=%s\nX=%s\nO=%s\n", small.c_str(), big.c_str(), ext.c_str(), out.c_str());
    std::fclose(dr);
    // Both names are copies of the one program at UASM_PATH, so testasm runs the same code as
    // uasm.
    for (const char* n : {"uasm", "testasm"}) run(std::string("cp ") + UASM_PATH + " " + bin + "/" + n);
    run(u() + " -s 'S:\\' > " + base + "/small.stream");
    run(u() + " -s 'B:\\' > " + base + "/big.stream");
    run("tar -cf " + base + "/small.tar -C " + small + " .");
    run("tar -cf " + base + "/big.tar -C " + big + " .");
    run("cp " + big + "/one " + base + "/one.copy");
  }
  std::string u() const { return bin + "/uasm"; }
  // Made again at the same path, because drive O and tar's -C both point there.
  void clear_out() { run("rm -rf " + out + " && mkdir " + out); }
  ~Trees() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

template <class F>
void timed(benchmark::State& s, F f, bool clear) {
  // Called ahead of the loop, so that building the trees on first use is not timed.
  Trees& t = trees();
  for (auto _ : s) {
    if (clear) {
      // Deleting up to 100 000 files of an earlier run would otherwise count as extraction time.
      s.PauseTiming();
      t.clear_out();
      s.ResumeTiming();
    }
    f(t);
  }
}

void BM_UasmRecoverSmallFiles(benchmark::State& s) {
  timed(s, [](Trees& t) { run(t.u() + " -r -m 'S:\\=O:\\' < " + t.base + "/small.stream"); }, true);
  // The count is per iteration: 100 * 1000 files in 2 s show as 50 000 files/s.
  s.counters["files/s"] = benchmark::Counter(kDirs * kPerDir, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_TarExtractSmallFiles(benchmark::State& s) {
  timed(s, [](Trees& t) { run("tar -xf " + t.base + "/small.tar -C " + t.out); }, true);
  s.counters["files/s"] = benchmark::Counter(kDirs * kPerDir, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_UasmRecoverOneGigabyte(benchmark::State& s) {
  timed(s, [](Trees& t) { run(t.u() + " -r -m 'B:\\=O:\\' < " + t.base + "/big.stream"); }, true);
  s.counters["MB/s"] = benchmark::Counter(kBigSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_TarExtractOneGigabyte(benchmark::State& s) {
  timed(s, [](Trees& t) { run("tar -xf " + t.base + "/big.tar -C " + t.out); }, true);
  s.counters["MB/s"] = benchmark::Counter(kBigSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_UasmCompareOneGigabyte(benchmark::State& s) {
  timed(s, [](Trees& t) { run(t.u() + " -c < " + t.base + "/big.stream"); }, false);
}
void BM_CmpOneGigabyte(benchmark::State& s) {
  timed(s, [](Trees& t) { run("cmp " + t.big + "/one " + t.base + "/one.copy"); }, false);
}
void BM_SaveThroughTestasm(benchmark::State& s) {
  timed(s, [](Trees& t) { run(t.u() + " -s 'X:\\viaext' > /dev/null"); }, false);
}
void BM_SaveBuiltinModule(benchmark::State& s) {
  timed(s, [](Trees& t) { run(t.u() + " -s 'X:\\plain2' > /dev/null"); }, false);
}

// Real time is needed because the work happens in child processes, whose CPU time this process's
// own clock would miss.
BENCHMARK(BM_UasmRecoverSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TarExtractSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UasmRecoverOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TarExtractOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UasmCompareOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CmpOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SaveThroughTestasm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SaveBuiltinModule)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Run names carry the iteration count and the wall-time mark.
  auto n = [](const char* b) { return std::string(b) + "/iterations:1/real_time"; };
  // The first name of a pair is ours, the second its anchor: 4 s for tar against 2 s for uasm
  // gives 2. The names must match the registrations above, so a change to Iterations() or
  // UseRealTime() there needs the same change in n.
  return ntbench::run_with_ratios(argc, argv,
                                  {{n("BM_UasmRecoverSmallFiles"), n("BM_TarExtractSmallFiles")},
                                   {n("BM_UasmRecoverOneGigabyte"), n("BM_TarExtractOneGigabyte")},
                                   {n("BM_UasmCompareOneGigabyte"), n("BM_CmpOneGigabyte")},
                                   {n("BM_SaveThroughTestasm"), n("BM_SaveBuiltinModule")}},
                                  "Ratios (anchor time / ours: above 1 is faster than the anchor)", true);
}
