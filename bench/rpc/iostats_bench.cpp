// Statistics checksum of 64 KiB: ours against the plain byte-at-a-time
// loop of its definition (the anchor), on a binary every machine has.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "callnet/iostats.h"

namespace {

// Returns exactly n bytes: a longer file is cut, a shorter one padded with 0x5A, and a missing one
// gives n padding bytes.
std::vector<unsigned char> data(size_t n) {
  std::ifstream in("/usr/bin/bash", std::ios::binary);
  std::vector<unsigned char> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  v.resize(n, 0x5A);
  return v;
}

// Rotates crc right by one bit and adds the byte, modulo 2^32: crc 1 with byte 2 gives 0x80000000
// + 2 = 0x80000002. Kept out of line so the call is not folded into the timed loop.
__attribute__((noinline)) void bytewise(rpc_iostats_totals* t, const unsigned char* p, uint32_t len) {
  // Local copies spare a store per byte, since p may alias *t.
  uint32_t crc = t->crc, sum = t->sum;
  for (uint32_t i = 0; i < len; ++i) {
    crc = ((crc >> 1) | (crc << 31)) + p[i];
    sum += p[i];
  }
  t->crc = crc;
  t->sum = sum;
}

void BM_Bytewise_Sum(benchmark::State& state) {
  auto v = data(static_cast<size_t>(state.range(0)));
  // Totals carry over between passes, so each depends on the one before.
  rpc_iostats_totals t{};
  for (auto _ : state) {
    bytewise(&t, v.data(), static_cast<uint32_t>(v.size()));
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Ours_Iostats_Sum(benchmark::State& state) {
  auto v = data(static_cast<size_t>(state.range(0)));
  rpc_iostats_totals t{};
  for (auto _ : state) {
    rpc_iostats_sum(&t, v.data(), static_cast<uint32_t>(v.size()));
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Bytewise_Sum)->Arg(64 * 1024);
BENCHMARK(BM_Ours_Iostats_Sum)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
