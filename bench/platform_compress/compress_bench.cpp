// Block compressor against LZ4 and zlib level 1 (the anchors) on text,
// binaries and zero blocks of 8 to 64 KiB: MB/s of the input and the
// compressed size as a fraction of the input ("ratio").
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "hostbase/compress.h"

namespace {

using Bytes = std::vector<char>;

constexpr const char* kTextDir = "/usr/share/common-licenses";
constexpr const char* kBinary = "/usr/bin/bash";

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
// concatenated in name order.
const Bytes& text_corpus() {
  static const Bytes all = [] {
    Bytes b;
    std::vector<std::string> names;
    if (DIR* d = opendir(kTextDir)) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      Bytes f = read_file((std::string(kTextDir) + "/" + n).c_str());
      b.insert(b.end(), f.begin(), f.end());
    }
    return b;
  }();
  return all;
}

// A real program file stands for binaries.
const Bytes& binary_corpus() {
  static const Bytes all = read_file(kBinary);
  return all;
}

// n bytes from a third of the way into the corpus (wrapping if short).
Bytes slice(const Bytes& all, size_t n) {
  Bytes b(n, 0);
  if (all.empty()) return b;
  size_t off = all.size() > n * 2 ? all.size() / 3 : 0;
  for (size_t i = 0; i < n; ++i) b[i] = all[(off + i) % all.size()];
  return b;
}

Bytes data_of(int kind, size_t n) {
  switch (kind) {
    case 0:
      return slice(text_corpus(), n);
    case 1:
      return slice(binary_corpus(), n);
    default:
      return Bytes(n, 0);
  }
}

const char* kind_name(int k) { return k == 0 ? "text:/usr/share/common-licenses" : k == 1 ? "binary:/usr/bin/bash" : "zeros"; }

void finish(benchmark::State& s, size_t in, size_t out, int kind) {
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * in));
  s.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
  s.SetLabel(kind_name(kind));
}

void BM_Cv_Compress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  Bytes in = data_of(kind, n), out(n + 35);
  int32_t r = 0;
  for (auto _ : s) {
    r = cv_compress(in.data(), out.data(), static_cast<int32_t>(n), static_cast<int32_t>(out.size()));
    benchmark::DoNotOptimize(r);
  }
  finish(s, n, r < 0 ? n : static_cast<size_t>(r), kind);
}

void BM_Cv_Decompress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  Bytes in = data_of(kind, n), c(n + 35), out(n + 288);
  int32_t cl = cv_compress(in.data(), c.data(), static_cast<int32_t>(n), static_cast<int32_t>(c.size()));
  if (cl < 0) {
    s.SkipWithError("block does not compress");
    return;
  }
  for (auto _ : s) {
    int32_t r = cv_decompress(c.data(), cl, out.data(), static_cast<int32_t>(out.size()));
    benchmark::DoNotOptimize(r);
  }
  finish(s, n, static_cast<size_t>(cl), kind);
}

void BM_Lz4_Compress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  Bytes in = data_of(kind, n), out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
  int r = 0;
  for (auto _ : s) {
    r = LZ4_compress_default(in.data(), out.data(), static_cast<int>(n), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(r);
  }
  finish(s, n, static_cast<size_t>(r), kind);
}

void BM_Lz4_Decompress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  Bytes in = data_of(kind, n), c(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)))), out(n);
  int cl = LZ4_compress_default(in.data(), c.data(), static_cast<int>(n), static_cast<int>(c.size()));
  for (auto _ : s) {
    int r = LZ4_decompress_safe(c.data(), out.data(), cl, static_cast<int>(n));
    benchmark::DoNotOptimize(r);
  }
  finish(s, n, static_cast<size_t>(cl), kind);
}

void BM_Zlib1_Compress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  Bytes in = data_of(kind, n), out(compressBound(n));
  uLongf ol = 0;
  for (auto _ : s) {
    ol = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &ol, reinterpret_cast<const Bytef*>(in.data()), n, 1);
    benchmark::DoNotOptimize(ol);
  }
  finish(s, n, ol, kind);
}

void BM_Zlib1_Decompress(benchmark::State& s) {
  int kind = static_cast<int>(s.range(0));
  size_t n = static_cast<size_t>(s.range(1));
  Bytes in = data_of(kind, n), c(compressBound(n)), out(n);
  uLongf cl = c.size();
  compress2(reinterpret_cast<Bytef*>(c.data()), &cl, reinterpret_cast<const Bytef*>(in.data()), n, 1);
  for (auto _ : s) {
    uLongf ol = n;
    uncompress(reinterpret_cast<Bytef*>(out.data()), &ol, reinterpret_cast<const Bytef*>(c.data()), cl);
    benchmark::DoNotOptimize(ol);
  }
  finish(s, n, cl, kind);
}

void args(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1, 2})
    for (int n : {8192, 16384, 32768, 65536}) b->Args({kind, n});
}

BENCHMARK(BM_Cv_Compress)->Apply(args);
BENCHMARK(BM_Lz4_Compress)->Apply(args);
BENCHMARK(BM_Zlib1_Compress)->Apply(args);
BENCHMARK(BM_Cv_Decompress)->Apply(args);
BENCHMARK(BM_Lz4_Decompress)->Apply(args);
BENCHMARK(BM_Zlib1_Decompress)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
