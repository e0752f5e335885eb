// Small opaque data (xdr_bytes of 1 KiB) through the framed stream, against
// libtirpc's memory stream (the anchor): a long-lived stream whose owner
// hands back the same buffer when it fills, and a stream made, filled,
// flushed and destroyed per record. Per record, both sides make and destroy
// their stream; the memory stream has no owner to hand its buffer to, so a
// second anchor is libtirpc's record stream made, filled, ended (its write
// function takes the bytes) and destroyed per record, the published stream
// that hands its buffer to an owner's function. The closing table gives the
// ratios of the medians of interleaved repetitions.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "callnet/xdrfr.h"
#include "ratio_report.h"

namespace {

constexpr int32_t kBuf = 64 * 1024;

// 1 KiB of a licence text every machine has (any bytes when it is missing).
std::vector<char> payload(size_t n) {
  std::ifstream in("/usr/share/common-licenses/GPL-3", std::ios::binary);
  std::vector<char> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  v.resize(n, 'x');
  return v;
}

// The owner of a framed stream: one buffer, taken back and handed out again.
char g_out[kBuf];
char* sink(XDR*, char*, int32_t* len) {
  *len = kBuf;
  return g_out;
}
char* no_read(XDR*, char*, int32_t*) { return nullptr; }

bool_t put_blob(XDR* x, char* p, u_int n) { return xdr_bytes(x, &p, &n, ~0u); }

void BM_Tirpc_Mem_Bytes(benchmark::State& state) {
  const u_int n = static_cast<u_int>(state.range(0));
  std::vector<char> data = payload(n);
  XDR x;
  xdrmem_create(&x, g_out, kBuf, XDR_ENCODE);
  for (auto _ : state) {
    if (!put_blob(&x, data.data(), n)) {
      XDR_SETPOS(&x, 0);  // full: start the buffer again, as the framed stream's owner does
      put_blob(&x, data.data(), n);
    }
    benchmark::ClobberMemory();
  }
  XDR_DESTROY(&x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Ours_Framed_Bytes(benchmark::State& state) {
  const u_int n = static_cast<u_int>(state.range(0));
  std::vector<char> data = payload(n);
  XDR x;
  xdrfr_create(&x, no_read, sink, 1);
  for (auto _ : state) {
    if (!put_blob(&x, data.data(), n)) state.SkipWithError("put failed");
    benchmark::ClobberMemory();
  }
  XDR_DESTROY(&x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// One record per stream: made, one xdr_bytes, handed over, destroyed.
void BM_Tirpc_Mem_Bytes_PerRecord(benchmark::State& state) {
  const u_int n = static_cast<u_int>(state.range(0));
  std::vector<char> data = payload(n);
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, g_out, kBuf, XDR_ENCODE);
    put_blob(&x, data.data(), n);
    benchmark::DoNotOptimize(XDR_GETPOS(&x));
    XDR_DESTROY(&x);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// libtirpc's record stream over a write function that takes the bytes.
int rec_sink(void*, void* buf, int len) {
  benchmark::DoNotOptimize(buf);
  return len;
}
int rec_no_read(void*, void*, int) { return -1; }

void BM_Tirpc_Rec_Bytes_PerRecord(benchmark::State& state) {
  const u_int n = static_cast<u_int>(state.range(0));
  std::vector<char> data = payload(n);
  for (auto _ : state) {
    XDR x;
    xdrrec_create(&x, 0, 0, nullptr, rec_no_read, rec_sink);
    x.x_op = XDR_ENCODE;
    put_blob(&x, data.data(), n);
    xdrrec_endofrecord(&x, TRUE);
    XDR_DESTROY(&x);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Ours_Framed_Bytes_PerRecord(benchmark::State& state) {
  const u_int n = static_cast<u_int>(state.range(0));
  std::vector<char> data = payload(n);
  for (auto _ : state) {
    XDR x;
    xdrfr_create(&x, no_read, sink, 1);
    put_blob(&x, data.data(), n);
    xdrfr_flush(&x);
    XDR_DESTROY(&x);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(BM_Tirpc_Mem_Bytes)->Arg(1024);
BENCHMARK(BM_Ours_Framed_Bytes)->Arg(1024);
BENCHMARK(BM_Tirpc_Mem_Bytes_PerRecord)->Arg(1024);
BENCHMARK(BM_Ours_Framed_Bytes_PerRecord)->Arg(1024);
BENCHMARK(BM_Tirpc_Rec_Bytes_PerRecord)->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_Ours_Framed_Bytes/1024", "BM_Tirpc_Mem_Bytes/1024"},
                                   {"BM_Ours_Framed_Bytes_PerRecord/1024", "BM_Tirpc_Mem_Bytes_PerRecord/1024"},
                                   {"BM_Ours_Framed_Bytes_PerRecord/1024", "BM_Tirpc_Rec_Bytes_PerRecord/1024"}},
                                  "xdr_bytes of 1 KiB: framed stream vs libtirpc's memory and record streams");
}
