// Block compressor against LZ4 and zlib level 1 (the anchors) on text,
// binaries and zero blocks of 4 to 64 KiB: MB/s of the input and the
// compressed size as a fraction of the input ("ratio").
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hostbase/compress.h"
#include "ratio_report.h"

namespace {

using Bytes = std::vector<char>;

constexpr const char* kTextDir = "/usr/share/common-licenses";
constexpr const char* kDocDir = "/usr/share/doc";
constexpr const char* kBinary = "/usr/bin/bash";
constexpr size_t kMaxBlocks = 64;
constexpr size_t kMaxBlock = 65536;

Bytes read_file(const char* path) {
  Bytes b;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[65536];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + k);
    std::fclose(f);
  }
  return b;
}

// Real text that every Debian machine has: the licence texts of base-files,
// concatenated in name order, each file once, then the packages' copyright
// files, up to 64 blocks of the largest size. The licences alone give only
// three 64 KiB blocks, and a decoder run over the same three blocks again
// and again has its branches learnt by the predictor.
const Bytes& text_corpus() {
  static const Bytes all = [] {
    Bytes b;
    auto names_in = [](const char* dir) {
      std::vector<std::string> names;
      if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
          if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    struct stat st {};
    for (const auto& n : names_in(kTextDir)) {
      std::string path = std::string(kTextDir) + "/" + n;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // not the links (GPL -> GPL-3): no text twice
      Bytes f = read_file(path.c_str());
      b.insert(b.end(), f.begin(), f.end());
    }
    for (const auto& n : names_in(kDocDir)) {
      if (b.size() >= kMaxBlocks * kMaxBlock) break;
      std::string path = std::string(kDocDir) + "/" + n + "/copyright";
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // links repeat another package's file
      Bytes f = read_file(path.c_str());
      b.insert(b.end(), f.begin(), f.end());
    }
    if (b.size() > kMaxBlocks * kMaxBlock) b.resize(kMaxBlocks * kMaxBlock);
    return b;
  }();
  return all;
}

// A real program file stands for binaries.
const Bytes& binary_corpus() {
  static const Bytes all = read_file(kBinary);
  return all;
}

// Incompressible real data: the packages' compressed change logs
// (/usr/share/doc/*/changelog*.gz, name order), as whole gzip files.
const Bytes& packed_corpus() {
  static const Bytes all = [] {
    Bytes b;
    std::vector<std::string> names;
    if (DIR* d = opendir(kDocDir)) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    struct stat st {};
    for (const auto& n : names) {
      if (b.size() >= kMaxBlocks * kMaxBlock) break;
      for (const char* f : {"/changelog.Debian.gz", "/changelog.gz"}) {
        std::string path = std::string(kDocDir) + "/" + n + f;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Bytes c = read_file(path.c_str());
        b.insert(b.end(), c.begin(), c.end());
      }
    }
    if (b.size() > kMaxBlocks * kMaxBlock) b.resize(kMaxBlocks * kMaxBlock);
    return b;
  }();
  return all;
}

// n bytes of the corpus from offset off (wrapping if short).
Bytes slice(const Bytes& all, size_t off, size_t n) {
  Bytes b(n, 0);
  if (all.empty()) return b;
  for (size_t i = 0; i < n; ++i) b[i] = all[(off + i) % all.size()];
  return b;
}

// Successive blocks of the corpus, so that no run learns one block by
// heart (branch predictors and caches would flatter a single block).
std::vector<Bytes> blocks_of(int kind, size_t n) {
  std::vector<Bytes> v;
  const Bytes* all = kind == 0   ? &text_corpus()
                     : kind == 1 ? &binary_corpus()
                     : kind == 3 ? &packed_corpus()
                                 : nullptr;
  size_t count = all ? std::max<size_t>(1, std::min<size_t>(kMaxBlocks, all->size() / n)) : 1;
  for (size_t i = 0; i < count; ++i) v.push_back(all ? slice(*all, i * n, n) : Bytes(n, 0));
  return v;
}

const char* kind_name(int k) {
  return k == 0   ? "text:/usr/share/common-licenses+/usr/share/doc/*/copyright"
         : k == 1 ? "binary:/usr/bin/bash"
         : k == 3 ? "incompressible:/usr/share/doc/*/changelog*.gz"
                  : "zeros";
}

void finish(benchmark::State& s, size_t in, size_t out, int kind) {
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * in));
  s.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
  s.SetLabel(kind_name(kind));
}

// A coder under test: compress(in, n, out, cap) and decompress(in, n, out,
// cap) return the output length (below 0 for "does not compress").
struct Coder {
  int (*compress)(const char*, int, char*, int);
  int (*decompress)(const char*, int, char*, int);
  size_t (*bound)(size_t);
};

int cv_c(const char* i, int n, char* o, int cap) { return cv_compress(i, o, n, cap); }
// The engine's way: a block that has not shrunk after 4 KiB is given up.
int cv_early_c(const char* i, int n, char* o, int cap) { return cv_compress_early(i, o, n, cap, 4096); }
int cv_d(const char* i, int n, char* o, int cap) { return cv_decompress(i, n, o, cap); }
size_t cv_bound(size_t n) { return n + 288; }
int lz4_c(const char* i, int n, char* o, int cap) { return LZ4_compress_default(i, o, n, cap); }
int lz4_d(const char* i, int n, char* o, int cap) { return LZ4_decompress_safe(i, o, n, cap); }
size_t lz4_bound(size_t n) { return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))) + 288; }
int zlib_c(const char* i, int n, char* o, int cap) {
  uLongf ol = static_cast<uLongf>(cap);
  return compress2(reinterpret_cast<Bytef*>(o), &ol, reinterpret_cast<const Bytef*>(i), static_cast<uLong>(n), 1) == Z_OK
             ? static_cast<int>(ol)
             : -1;
}
int zlib_d(const char* i, int n, char* o, int cap) {
  uLongf ol = static_cast<uLongf>(cap);
  return uncompress(reinterpret_cast<Bytef*>(o), &ol, reinterpret_cast<const Bytef*>(i), static_cast<uLong>(n)) == Z_OK
             ? static_cast<int>(ol)
             : -1;
}
size_t zlib_bound(size_t n) { return compressBound(n) + 288; }

constexpr Coder kCv{cv_c, cv_d, cv_bound};
constexpr Coder kCvEarly{cv_early_c, cv_d, cv_bound};
constexpr Coder kLz4{lz4_c, lz4_d, lz4_bound};
constexpr Coder kZlib1{zlib_c, zlib_d, zlib_bound};

template <const Coder& C>
void BM_Compress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  std::vector<Bytes> in = blocks_of(kind, n);
  Bytes out(C.bound(n));
  size_t i = 0, total = 0, count = 0;
  for (auto _ : s) {
    const Bytes& b = in[i++ % in.size()];
    int r = C.compress(b.data(), static_cast<int>(n), out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(r);
    total += r < 0 ? n : static_cast<size_t>(r);
    ++count;
  }
  finish(s, n, count ? total / count : n, kind);
}

template <const Coder& C>
void BM_Decompress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  std::vector<Bytes> packed;
  size_t total = 0;
  for (const Bytes& b : blocks_of(kind, n)) {
    Bytes c(C.bound(n));
    int cl = C.compress(b.data(), static_cast<int>(n), c.data(), static_cast<int>(c.size()));
    if (cl < 0) continue;  // kept uncompressed by a caller: nothing to expand
    c.resize(static_cast<size_t>(cl));
    total += c.size();
    packed.push_back(std::move(c));
  }
  if (packed.empty()) {
    s.SkipWithError("no block compresses");
    return;
  }
  Bytes out(n + 288);
  size_t i = 0;
  for (auto _ : s) {
    const Bytes& c = packed[i++ % packed.size()];
    int r = C.decompress(c.data(), static_cast<int>(c.size()), out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(r);
  }
  finish(s, n, total / packed.size(), kind);
}

void args(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1, 2})
    for (int n : {4096, 8192, 16384, 32768, 65536}) b->Args({kind, n});
}
// Compression also of incompressible blocks (kind 3); nothing to expand there.
void compress_args(benchmark::internal::Benchmark* b) {
  args(b);
  for (int n : {4096, 8192, 16384, 32768, 65536}) b->Args({3, n});
}

BENCHMARK(BM_Compress<kCv>)->Name("Cv_Compress")->Apply(compress_args);
BENCHMARK(BM_Compress<kCvEarly>)->Name("CvEarly_Compress")->Apply(compress_args);
BENCHMARK(BM_Compress<kLz4>)->Name("Lz4_Compress")->Apply(compress_args);
BENCHMARK(BM_Compress<kZlib1>)->Name("Zlib1_Compress")->Apply(compress_args);
BENCHMARK(BM_Decompress<kCv>)->Name("Cv_Decompress")->Apply(args);
BENCHMARK(BM_Decompress<kLz4>)->Name("Lz4_Decompress")->Apply(args);
BENCHMARK(BM_Decompress<kZlib1>)->Name("Zlib1_Decompress")->Apply(args);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* op : {"Compress", "Decompress"})
    for (int kind : {0, 1, 2, 3})
      for (int n : {4096, 8192, 16384, 32768, 65536})
        for (const char* anchor : {"Lz4", "Zlib1"}) {
          if (kind == 3 && std::string(op) == "Decompress") continue;
          std::string arg = "/" + std::to_string(kind) + "/" + std::to_string(n);
          pairs.emplace_back(std::string("Cv_") + op + arg, std::string(anchor) + "_" + op + arg);
          if (std::string(op) == "Compress")
            pairs.emplace_back(std::string("CvEarly_") + op + arg, std::string(anchor) + "_" + op + arg);
        }
  return ntbench::run_with_ratios(
      argc, argv, pairs,
      "Block compressor vs LZ4 and zlib-1 (kind 0 text, 1 binary, 2 zeros, 3 incompressible; block bytes)");
}
