// Record-marking stream over a socketpair: 64 KiB records, ours against
// libtirpc's xdrrec (the anchor), with the write calls per record.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "callnet/xdrrec.h"

namespace {

constexpr int kRecord = 64 * 1024;

struct Sock {
  int fd;
  std::atomic<long> writes{0};
  std::atomic<long> reads{0};
  static int write_all(void* h, void* buf, int len) {
    auto* s = static_cast<Sock*>(h);
    ++s->writes;
    const char* p = static_cast<const char*>(buf);
    int left = len;
    while (left > 0) {
      ssize_t n = ::write(s->fd, p, static_cast<size_t>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
      left -= static_cast<int>(n);
    }
    return len;
  }
  static int read_some(void* h, void* buf, int len) {
    ++static_cast<Sock*>(h)->reads;
    ssize_t n = ::read(static_cast<Sock*>(h)->fd, buf, static_cast<size_t>(len));
    return n <= 0 ? -1 : static_cast<int>(n);
  }
  static int writev_all(void* h, void* buf, int len, void* block, int blen) {
    auto* s = static_cast<Sock*>(h);
    ++s->writes;
    iovec v[2] = {{buf, static_cast<size_t>(len)}, {block, static_cast<size_t>(blen)}};
    int cnt = (block != nullptr && blen > 0) ? 2 : 1;
    size_t total = static_cast<size_t>(len) + (cnt == 2 ? static_cast<size_t>(blen) : 0), done = 0;
    iovec* iv = v;
    while (done < total) {
      ssize_t n = ::writev(s->fd, iv, cnt);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
      size_t k = static_cast<size_t>(n);
      while (cnt > 0 && k >= iv->iov_len) {
        k -= iv->iov_len;
        ++iv;
        --cnt;
      }
      if (cnt > 0) {
        iv->iov_base = static_cast<char*>(iv->iov_base) + k;
        iv->iov_len -= k;
      }
    }
    return static_cast<int>(total);
  }
  static int readv_some(void* h, void* buf, int len, void* buf2, int len2) {
    ++static_cast<Sock*>(h)->reads;
    iovec v[2] = {{buf, static_cast<size_t>(len)}, {buf2, static_cast<size_t>(len2)}};
    ssize_t n = ::readv(static_cast<Sock*>(h)->fd, v, (buf2 != nullptr && len2 > 0) ? 2 : 1);
    return n <= 0 ? -1 : static_cast<int>(n);
  }
};

enum Impl { TIRPC, OURS, OURS_DELAYED };

void run(benchmark::State& state, Impl impl) {
  const u_int bufsize = static_cast<u_int>(state.range(0));
  int fd[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
  std::vector<char> payload(kRecord, 'x');
  Sock ws{fd[0]}, rs{fd[1]};

  std::thread reader([&] {
    XDR r{};
    if (impl == TIRPC)
      xdrrec_create(&r, bufsize, bufsize, reinterpret_cast<char*>(&rs), Sock::read_some, Sock::write_all);
    else
      xdrrecw2_create(&r, bufsize, bufsize, &rs, Sock::readv_some, Sock::writev_all);
    r.x_op = XDR_DECODE;
    std::vector<char> got(kRecord);
    for (;;) {
      bool ok = impl == TIRPC ? xdrrec_skiprecord(&r) : cn_xdrrec_skiprecord(&r);
      if (!ok || !xdr_opaque(&r, got.data(), kRecord)) break;
    }
    XDR_DESTROY(&r);
  });

  XDR w{};
  if (impl == TIRPC)
    xdrrec_create(&w, bufsize, bufsize, reinterpret_cast<char*>(&ws), Sock::read_some, Sock::write_all);
  else
    xdrrecw2_create(&w, bufsize, bufsize, &ws, Sock::readv_some, Sock::writev_all);
  w.x_op = XDR_ENCODE;
  for (auto _ : state) {
    xdr_opaque(&w, payload.data(), kRecord);
    if (impl == TIRPC)
      xdrrec_endofrecord(&w, TRUE);
    else
      cn_xdrrec_endofrecord(&w, impl == OURS);
  }
  if (impl == TIRPC)
    xdrrec_endofrecord(&w, TRUE);
  else
    cn_xdrrec_endofrecord(&w, 1);
  long writes = ws.writes.load();
  shutdown(fd[0], SHUT_WR);
  reader.join();
  XDR_DESTROY(&w);
  close(fd[0]);
  close(fd[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
  double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["reads_per_record"] = benchmark::Counter(static_cast<double>(rs.reads.load()) / iters);
  state.counters["writes_per_record"] =
      benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations() ? state.iterations() : 1));
}

void BM_Tirpc_Xdrrec(benchmark::State& s) { run(s, TIRPC); }
void BM_Ours_Xdrrec_SendNow(benchmark::State& s) { run(s, OURS); }
void BM_Ours_Xdrrec_Delayed(benchmark::State& s) { run(s, OURS_DELAYED); }

BENCHMARK(BM_Tirpc_Xdrrec)->Arg(4000)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Ours_Xdrrec_SendNow)->Arg(4000)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Ours_Xdrrec_Delayed)->Arg(4000)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
