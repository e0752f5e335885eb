// Record-marking stream over a socketpair: 64 KiB records, ours against
// libtirpc's xdrrec (the anchor), with the write calls per record.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "callnet/xdrrec.h"
#include "ntest/callnet/stream_io.h"

namespace {

constexpr int kRecord = 64 * 1024;

using cntest::Sock;

// OURS sends at the end of each record; OURS_DELAYED lets finished records wait in the buffer.
enum Impl { TIRPC, OURS, OURS_DELAYED };

void run(benchmark::State& state, Impl impl) {
  const u_int bufsize = static_cast<u_int>(state.range(0));
  int fd[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
  std::vector<char> payload(kRecord, 'x');
  Sock ws{fd[0]}, rs{fd[1]};

  // Reading needs its own thread: once the socket buffer filled, a writer with nobody draining it
  // would block for good.
  std::thread reader([&] {
    XDR r{};
    if (impl == TIRPC)
      xdrrec_create(&r, bufsize, bufsize, reinterpret_cast<char*>(&rs), Sock::plain_read, Sock::plain_write);
    else
      xdrrecw2_create(&r, bufsize, bufsize, &rs, Sock::iov_read, Sock::iov_write);
    r.x_op = XDR_DECODE;
    std::vector<char> got(kRecord);
    for (;;) {
      // Moves to the start of the next record, which is needed before the first one too. A failure
      // here or in the read ends the loop.
      bool ok = impl == TIRPC ? xdrrec_skiprecord(&r) : cn_xdrrec_skiprecord(&r);
      if (!ok || !xdr_opaque(&r, got.data(), kRecord)) break;
    }
    XDR_DESTROY(&r);
  });

  XDR w{};
  if (impl == TIRPC)
    xdrrec_create(&w, bufsize, bufsize, reinterpret_cast<char*>(&ws), Sock::plain_read, Sock::plain_write);
  else
    xdrrecw2_create(&w, bufsize, bufsize, &ws, Sock::iov_read, Sock::iov_write);
  w.x_op = XDR_ENCODE;
  for (auto _ : state) {
    xdr_opaque(&w, payload.data(), kRecord);
    if (impl == TIRPC)
      xdrrec_endofrecord(&w, TRUE);
    else
      cn_xdrrec_endofrecord(&w, impl == OURS);
  }
  // Ends an empty record with send-now set, pushing out whatever the delayed mode still holds
  // before the socket is shut.
  if (impl == TIRPC)
    xdrrec_endofrecord(&w, TRUE);
  else
    cn_xdrrec_endofrecord(&w, 1);
  // Read ahead of XDR_DESTROY, so the count covers the records and the final flush alone.
  long writes = ws.writes;
  // Gives the reader end of file; it has to come before the join, which could otherwise wait
  // forever.
  shutdown(fd[0], SHUT_WR);
  reader.join();
  XDR_DESTROY(&w);
  close(fd[0]);
  close(fd[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
  // Falls back to 1 so that a run without iterations does not divide by zero.
  double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["reads_per_record"] = benchmark::Counter(static_cast<double>(rs.reads) / iters);
  state.counters["writes_per_record"] =
      benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations() ? state.iterations() : 1));
}

void BM_Tirpc_Xdrrec(benchmark::State& s) { run(s, TIRPC); }
void BM_Ours_Xdrrec_SendNow(benchmark::State& s) { run(s, OURS); }
void BM_Ours_Xdrrec_Delayed(benchmark::State& s) { run(s, OURS_DELAYED); }

// The argument is the stream's buffer size: 4000 bytes splits a 64 KiB record over many fills,
// while 65536 matches the payload without its record mark.
BENCHMARK(BM_Tirpc_Xdrrec)->Arg(4000)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Ours_Xdrrec_SendNow)->Arg(4000)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Ours_Xdrrec_Delayed)->Arg(4000)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
