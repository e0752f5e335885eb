// The password modules against no password, in the same run: a 1 GB file
// of real data saved and recovered with pw2 (verifier section, every
// section scrambled with the derived key) and as a plain file; 10 000 small
// files saved and recovered with pw1 and plainly. Goals: pw2 at least 0.8
// of the plain rate, pw1 at most 1.2 times the plain time. Set
// XFER_BENCH_DIR to place the trees (default: $TMPDIR or /tmp); they are
// removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "hostbase/output.h"
#include "ntshim/files.h"
#include "trees.h"
#include "xfer/xfer.h"

namespace {

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kDirs = 10, kPerDir = 1000;

struct Trees {
  std::string base;
  Trees() {
    base = ntbench::bench_base("xfer_pw_bench");
    setenv("CBX_PW_ITERATIONS", "200000", 1);  // the default
    for (const char* d : {"/big_pw2", "/big_plain", "/small_pw1", "/small_plain", "/out"})
      mkdir((base + d).c_str(), 0755);
    ntbench::real_data_file(base + "/big_plain/one", kBigSize);
    if (link((base + "/big_plain/one").c_str(), (base + "/big_pw2/one").c_str()) != 0) std::abort();
    std::FILE* f = std::fopen((base + "/big_pw2/cbx.dir").c_str(), "w");
    std::fputs("password -benchkey\npw2 : one\n", f);
    std::fclose(f);
    ntbench::small_files(base + "/small_pw1", kDirs, kPerDir);
    ntbench::small_files(base + "/small_plain", kDirs, kPerDir);
    f = std::fopen((base + "/small_pw1/cbx.dir").c_str(), "w");
    std::fputs("password -benchkey\n+ pw1 : f*\n", f);
    std::fclose(f);
    ntshim::files::set_drive('P', base + "/big_pw2");
    ntshim::files::set_drive('Q', base + "/big_plain");
    ntshim::files::set_drive('S', base + "/small_pw1");
    ntshim::files::set_drive('T', base + "/small_plain");
    ntshim::files::set_drive('R', base + "/out");
    Vflag = 0;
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

// Saves the drive's tree into the stream file, then recovers it onto R:.
bool round_trip(char drive) {
  std::string stream = trees().base + "/stream";
  asm_t* a = asm_state();
  {
    FILE* f = std::fopen(stream.c_str(), "wb");
    XDR x;
    xdrstdio_create(&x, f, XDR_ENCODE);
    id asmname{const_cast<char*>("asm"), nullptr};
    asm_args ar{&asmname, nullptr, 0};
    asm_io io{&x, &ar, a};
    save_options opts{};
    save_context sc{};
    sc.io = &io;
    sc.opts = &opts;
    char p[4] = {drive, ':', '\\', 0};
    char* paths[] = {p, nullptr};
    a->mode = 's';
    int32_t st = asm_save(&sc, paths);
    bool_t more = FALSE;
    xdr_bool(&x, &more);
    xdr_destroy(&x);
    std::fclose(f);
    protoreset();
    if (st != ASM_DONE) return false;
  }
  std::string from = std::string(1, drive) + ":\\";
  a->mapfrom = strdup(from.c_str());
  a->mapto = strdup("R:\\");
  a->mapfromlen = 3;
  a->maptolen = 3;
  a->iflg = 'Y';
  a->mode = 'r';
  assignEncryptedkey("benchkey");
  FILE* f = std::fopen(stream.c_str(), "rb");
  XDR x;
  xdrstdio_create(&x, f, XDR_DECODE);
  id asmname{const_cast<char*>("asm"), nullptr};
  asm_args ar{&asmname, nullptr, 0};
  asm_io io{&x, &ar, a};
  char* none[] = {nullptr};
  int32_t st = recover_records(&io, none);
  xdr_destroy(&x);
  std::fclose(f);
  std::free(a->mapfrom);
  std::free(a->mapto);
  a->mapfrom = a->mapto = nullptr;
  clearEncryptedkey();
  return st == ASM_DONE;
}

void BM_Pw2OneGigabyte(benchmark::State& s) {
  trees();
  for (auto _ : s)
    if (!round_trip('P')) s.SkipWithError("pw2 round trip failed");
  s.counters["MB/s"] = benchmark::Counter(kBigSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_PlainOneGigabyte(benchmark::State& s) {
  trees();
  for (auto _ : s)
    if (!round_trip('Q')) s.SkipWithError("plain round trip failed");
  s.counters["MB/s"] = benchmark::Counter(kBigSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_Pw1SmallFiles(benchmark::State& s) {
  trees();
  for (auto _ : s)
    if (!round_trip('S')) s.SkipWithError("pw1 round trip failed");
  s.counters["files/s"] = benchmark::Counter(kDirs * kPerDir, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_PlainSmallFiles(benchmark::State& s) {
  trees();
  for (auto _ : s)
    if (!round_trip('T')) s.SkipWithError("plain round trip failed");
  s.counters["files/s"] = benchmark::Counter(kDirs * kPerDir, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Pw2OneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainOneGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Pw1SmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
