// Section filter chains (none, compression, CRC, scrambling, all three)
// writing 4 MB of real data as 0x3400 sections of 65522 bytes onto a
// memory stream, against memcpy, zlib level 1 and LZ4 over the same blocks
// (the anchors). Texts come from /usr/share/common-licenses, the binary
// from an ELF program in /usr/bin. Counters: s_per_GB (CPU seconds per GB
// of input), ratio (stream bytes / input bytes), allocs_per_section (heap
// allocations per section in the timed loop). The default run takes 5
// interleaved repetitions and reports their medians.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <lz4.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "hostbase/killevent.h"
#include "xfer/xfer.h"

namespace {

using Bytes = std::vector<char>;
// One pass is 65 sections: 64 full ones make 4193408 bytes, and the last carries the remaining
// 896.
constexpr size_t kTotal = 4u << 20;
constexpr uint32_t kSection = 65522;  // what the backup API puts in one section

// A file that cannot be opened gives an empty result, which callers treat as nothing to add or as
// no match.
Bytes read_file(const std::string& p) {
  Bytes b;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + k);
    std::fclose(f);
  }
  return b;
}

// Repeats the source until it reaches kTotal, then cuts it to exactly that: a 3 MB source goes in
// twice and loses its last 2 MB. An empty source becomes a run of 'x', so the benchmarks still
// have input where the files are absent.
Bytes fill(Bytes src) {
  if (src.empty()) src.assign(65536, 'x');
  Bytes out;
  out.reserve(kTotal);
  while (out.size() < kTotal) out.insert(out.end(), src.begin(), src.end());
  out.resize(kTotal);
  return out;
}

const Bytes& text() {
  static Bytes t = [] {
    Bytes all;
    if (DIR* d = opendir("/usr/share/common-licenses")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        Bytes b = read_file(std::string("/usr/share/common-licenses/") + e->d_name);
        all.insert(all.end(), b.begin(), b.end());
      }
      closedir(d);
    }
    return fill(all);
  }();
  return t;
}

const Bytes& binary() {
  static Bytes b = [] {
    for (const char* p : {"/usr/bin/cmake", "/usr/bin/gdb", "/usr/bin/bash", "/usr/bin/ls"}) {
      Bytes f = read_file(p);
      // Takes the first candidate above 1 MB with the ELF letters in bytes 1 to 3; a smaller
      // program is passed over.
      if (f.size() > (1u << 20) && f.size() > 4 && f[1] == 'E' && f[2] == 'L' && f[3] == 'F') {
        // Files above 8 MB are read from a quarter of the way in, past the headers: a 12 MB
        // program supplies its bytes from 3 MB to 7 MB. Smaller ones start at 0.
        size_t off = f.size() > 2 * kTotal ? f.size() / 4 : 0;
        return fill(Bytes(f.begin() + static_cast<long>(off), f.end()));
      }
    }
    return fill({});
  }();
  return b;
}

const Bytes& data_of(int64_t kind) { return kind == 0 ? text() : binary(); }
const char* kind_name(int64_t k) { return k == 0 ? "text" : "binary"; }

void finish(benchmark::State& s, size_t out, uint64_t allocs, uint64_t sections) {
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * kTotal));
  // kIsRate divides the gigabytes by the CPU time and kInvert turns that over. For example, 100
  // iterations are 0.419 GB, and 0.2 s of CPU time then shows as about 0.48.
  s.counters["s_per_GB"] = benchmark::Counter(static_cast<double>(s.iterations()) * kTotal / 1e9,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  s.counters["ratio"] = static_cast<double>(out) / kTotal;
  // The anchors pass 0 sections and get 0 here instead of a division by zero.
  s.counters["allocs_per_section"] = sections ? static_cast<double>(allocs) / static_cast<double>(sections) : 0;
  s.SetLabel(kind_name(s.range(0)));
}

// The order must match the cases in BM_Chain, and c must be 0 to 4, as nothing checks the index.
const char* combo_name(int64_t c) {
  static const char* n[] = {"none", "compress", "crc", "scramble", "all"};
  return n[c];
}

void BM_Chain(benchmark::State& s) {
  const Bytes& in = data_of(s.range(0));
  int64_t combo = s.range(1);
  // The nodes live on this stack frame and are linked by address, so they must stay in place for
  // as long as head is used.
  asdf_chain nodes[3]{};
  asdf_chain* head = nullptr;
  switch (combo) {
    case 1: nodes[0] = {&Compress_wrapper, nullptr}; head = &nodes[0]; break;
    case 2: nodes[0] = {&PosixCRC_wrapper, nullptr}; head = &nodes[0]; break;
    case 3: nodes[0] = {&Xlate_wrapper, nullptr}; head = &nodes[0]; break;
    case 4:
      // Linked from the tail back, so the chain starts at Xlate_wrapper, goes on to
      // Compress_wrapper and ends at PosixCRC_wrapper.
      nodes[2] = {&PosixCRC_wrapper, nullptr};
      nodes[1] = {&Compress_wrapper, &nodes[2]};
      nodes[0] = {&Xlate_wrapper, &nodes[1]};
      head = &nodes[0];
      break;
    default: break;
  }
  std::vector<char> stream(kTotal * 2);
  XDR x;
  xdrmem_create(&x, stream.data(), static_cast<u_int>(stream.size()), XDR_ENCODE);
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  uint32_t size;
  char* buf = get_read_buf(&h, &size, 56);
  auto pass = [&](uint64_t* sections) {
    // Rewinding makes each pass overwrite the same memory, and leaves the final position equal to
    // the output of one pass, which the ratio relies on.
    xdr_setpos(&x, 0);
    // Cleared so that a pass does not start with what the previous one left in the handle.
    h.compress_failures = h.compress_off = 0;
    for (size_t off = 0; off < kTotal; off += kSection) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(kSection, kTotal - off));
      // Clears the four bytes behind the section, where a longer one may have left data: for the
      // last section, n is 896 and these are bytes 952 to 955 of buf.
      std::memset(buf + 56 + n, 0, 4);
      if (!asdf_output_section1(&x, buf + 56, n, ASDF_XBSA_DATA, &h, head, in.data() + off)) return false;
      ++*sections;
    }
    return true;
  };
  uint64_t sections = 0;
  // One pass outside the timing grows the section buffers.
  if (!pass(&sections)) {
    s.SkipWithError("section output failed");
    return;
  }
  // Counting restarts here so that the untimed pass adds neither sections nor allocations to the
  // average.
  sections = 0;
  uint64_t a0 = ntbench::heap_allocs();
  for (auto _ : s)
    if (!pass(&sections)) {
      s.SkipWithError("section output failed");
      break;
    }
  uint64_t allocs = ntbench::heap_allocs() - a0;
  // Must be read before the stream is destroyed.
  size_t out = xdr_getpos(&x);
  xdr_destroy(&x);
  finish(s, out, allocs, sections);
  // Replaces the plain label that finish has just set, so it has to come after that call.
  s.SetLabel(std::string(kind_name(s.range(0))) + "/" + combo_name(combo));
}

void BM_Memcpy(benchmark::State& s) {
  const Bytes& in = data_of(s.range(0));
  Bytes dst(kTotal);
  for (auto _ : s) {
    for (size_t off = 0; off < kTotal; off += kSection)
      std::memcpy(dst.data() + off, in.data() + off, std::min<size_t>(kSection, kTotal - off));
    // Together with ClobberMemory, this keeps the compiler from dropping copies whose result is
    // never read.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  finish(s, kTotal, 0, 0);
}

void BM_Zlib1(benchmark::State& s) {
  const Bytes& in = data_of(s.range(0));
  Bytes dst(compressBound(kSection));
  size_t out = 0;
  for (auto _ : s) {
    out = 0;
    for (size_t off = 0; off < kTotal; off += kSection) {
      // compress2 takes the buffer's capacity in ol and overwrites it with the compressed length,
      // so it must be set anew for each section.
      uLongf ol = dst.size();
      compress2(reinterpret_cast<Bytef*>(dst.data()), &ol, reinterpret_cast<const Bytef*>(in.data() + off),
                std::min<size_t>(kSection, kTotal - off), 1);
      out += ol;
    }
  }
  finish(s, out, 0, 0);
}

void BM_Lz4(benchmark::State& s) {
  const Bytes& in = data_of(s.range(0));
  // Sized for the worst case of a full section, so input that does not compress still fits.
  Bytes dst(static_cast<size_t>(LZ4_compressBound(kSection)));
  size_t out = 0;
  for (auto _ : s) {
    out = 0;
    for (size_t off = 0; off < kTotal; off += kSection)
      out += static_cast<size_t>(LZ4_compress_default(in.data() + off, dst.data(),
                                                      static_cast<int>(std::min<size_t>(kSection, kTotal - off)),
                                                      static_cast<int>(dst.size())));
  }
  finish(s, out, 0, 0);
}

// Runs all ten combinations: the first argument picks text or binary, the second the chain.
BENCHMARK(BM_Chain)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true",
              agg = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) given = true;
  if (!given) {
    args.insert(args.begin() + 1, agg.data());
    args.insert(args.begin() + 1, mix.data());
    // Each insert goes right behind the program name, so the user's own flags come later and win.
    // The strings must outlive Initialize, since args only points into them.
    args.insert(args.begin() + 1, reps.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
