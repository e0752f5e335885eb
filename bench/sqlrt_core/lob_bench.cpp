// Large-object data and fast-path calls through the runtime against a raw
// C client sending the same request bytes and reading the same reply bytes
// over its own socket, both to one C loopback stand-in in this process
// (ratios: raw time / ours, wall time):
// - 64 MB written and read (request 97 in 1 MB calls, pieces of 32000);
// - fast-path calls (102 with one integer in, 103 with one integer out).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../sqlrt/core/fastpath_internal.h"
#include "../../testpeers/sqli_peer/sqli_peer.h"
#include "../common/ratio_report.h"
#include "sqli_loopback.h"
#include "ntshim/testroot.h"
#include "sqlrt/conn.h"
#include "sqlrt/lo.h"

namespace {

using sqliloop::write_all;

// Moves one 64 MB object and makes small integer calls over loopback TCP, once through the runtime
// and once through a client written on bare sockets. Both talk to serve, which runs in a thread
// per connection, decodes requests through In, and queues its answers until a 12 arrives. The
// object position belongs to the connection, but the bytes in g_obj are shared without a lock, so
// transfers must run one after another. main fills g_data and g_accept before the listener starts
// and registers the server entry before a benchmark connects.
constexpr int32_t kTotal = 64 << 20;
constexpr int32_t kCall = 1 << 20;
// A 1 MB call splits into 32 full pieces and one of 24576 bytes (1048576 - 1024000). Both sizes
// are even, so these transfers carry no pad bytes.
constexpr int32_t kPiece = 32000;

std::string g_accept;
int g_port = 0;

// Buffered reads of one connection.
struct In {
  int fd;
  std::vector<char> buf = std::vector<char>(1 << 16);
  // Unread bytes are buf[at, end); the buffer is refilled only once at reaches end, so nothing
  // unread is overwritten.
  size_t at = 0, end = 0;
  bool fill() {
    if (at < end) return true;
    ssize_t k = ::read(fd, buf.data(), buf.size());
    if (k <= 0) return false;
    at = 0;
    end = static_cast<size_t>(k);
    return true;
  }
  // Copies exactly n bytes, across as many refills as that takes; false if the stream ends first.
  // A null dst skips the bytes instead of storing them.
  bool get(void* dst, size_t n) {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
      if (!fill()) return false;
      size_t k = end - at < n ? end - at : n;
      if (p) std::memcpy(p, buf.data() + at, k), p += k;
      at += k;
      n -= k;
    }
    return true;
  }
  int32_t u16() {
    unsigned char b[2];
    // The thrown int is how a closed connection leaves the nested parsing: serve and the raw
    // clients catch it around their loops.
    if (!get(b, 2)) throw 0;
    return b[0] << 8 | b[1];
  }
  // Sign-extends the word: FF FF is 65535 from u16 and -1 here.
  int32_t s16() { return static_cast<int16_t>(u16()); }
  int32_t s32() {
    unsigned char b[4];
    if (!get(b, 4)) throw 0;
    // The top byte is widened to unsigned first, because a value of 128 or more shifted by 24
    // would not fit an int.
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  }
};

// The object's bytes (one object, shared by both clients).
std::vector<char> g_obj(kTotal);

// One connection of the stand-in: the runtime's establishment request or
// the raw client's mark, then requests 97, 101 and 102 (with its values)
// up to each 12, each answered as the server does.
void serve(int fd) {
  int one = 1;
  // Sends small replies at once rather than letting TCP hold them back, which would swamp the time
  // of a short call.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  In in{fd};
  char head[10];
  try {
    // Only four bytes are read at first, since the raw client's mark is no longer than that. The
    // other six of the runtime's 10-byte head are fetched only when the mark is absent.
    if (!in.get(head, 4)) throw 0;
    if (std::memcmp(head, "RAW!", 4) != 0) {
      if (!in.get(head + 4, 6)) throw 0;
      if (!in.get(nullptr, sqliloop::establishment_rest(head))) throw 0;
      if (!write_all(fd, g_accept.data(), g_accept.size())) throw 0;
    }
    // Survives from one request to the next, so calls without a seek continue where the last one
    // ended.
    int64_t pos = 0;
    std::string out;
    for (;;) {
      int32_t code = in.u16();
      sqlipeer::Wire w;
      // A 12 closes a group of requests: it is echoed behind the queued answers and everything
      // goes out in one write.
      if (code == 12) {
        w.be16(12);
        out += w.b;
        if (!write_all(fd, out.data(), out.size())) throw 0;
        out.clear();
        continue;
      }
      if (code == 97) {
        int32_t op = in.u16(), lofd = in.s16(), count = in.s32();
        (void)lofd;
        in.u16();
        // Ops 1 and 3 carry a position, ops 2 and 3 write, and the others read. The position's
        // value is discarded and the object restarts at 0, which is where both clients seek.
        if (op == 1 || op == 3) {
          char off[10];
          in.get(off, 10);
          in.u16();
          pos = 0;
        }
        if (op == 2 || op == 3) {
          int32_t got = 0;
          do {
            int32_t n = in.u16();
            // Checked before the bytes are stored, so that a piece cannot run past the end of
            // g_obj.
            if (pos + got + n > kTotal) throw 0;
            in.get(g_obj.data() + pos + got, static_cast<size_t>(n));
            // A piece of odd length is followed by one pad byte: a length of 3 takes 4 bytes from
            // the stream.
            if (n & 1) in.get(nullptr, 1);
            got += n;
            if (n == 0) break;
          } while (got < count);
          pos += got;
          w.be16(97).be16(0).be32(got);
          out += w.b;
        } else {
          // Clips the read at the object's end: with 1 MB left, a 1 MB call gets it all, and the
          // next one gets 0.
          int32_t n = static_cast<int32_t>(count < kTotal - pos ? count : kTotal - pos);
          w.be16(97).be16(0).be32(n);
          out += w.b;
          // An empty read still carries one piece, of length zero. The explicit size 2 is needed
          // because a plain literal would end at its first NUL.
          if (n == 0) out += std::string("\0\0", 2);
          for (int32_t k = 0; k < n; k += kPiece) {
            int32_t p = n - k < kPiece ? n - k : kPiece;
            sqlipeer::Wire l;
            l.be16(p);
            out += l.b;
            out.append(g_obj.data() + pos + k, static_cast<size_t>(p));
          }
          pos += n;
        }
        continue;
      }
      if (code == 101) {
        int32_t n = in.u16();
        // The routine's text is padded to an even length, and the pad is skipped with it.
        in.get(nullptr, static_cast<size_t>(n + (n & 1)));
        in.u16();
        // Every lookup gets the same handle, 7004, which the raw call benchmark therefore sends
        // without asking.
        w.be16(101).be32(7004);
        out += w.b;
        continue;
      }
      if (code == 102) {
        in.s32();
        int32_t nin = in.u16();
        in.u16();
        int32_t arg = 0;
        if (nin > 0) {
          if (in.u16() != 5) throw 0;
          int32_t cnt = in.u16();
          for (int32_t i = 0; i < cnt; ++i) {
            in.u16();
            in.u16();
            in.u16();
            // With several values the last one wins; the benchmarks send one.
            arg = in.s32();
          }
        }
        // The answer is the argument plus one, so 41 comes back as 42, the value both call
        // benchmarks check.
        w.be16(103).be16(1).be16(2).be16(0).be16(0x0A00).be32(arg + 1);
        out += w.b;
        continue;
      }
      throw 0;
    }
  } catch (int) {
  }
  ::close(fd);
}

std::vector<char> g_data(kTotal);

bool runtime_connect(benchmark::State& state) {
  sqli_connect_open(nullptr, 0, "@ol_bench", "bench", nullptr, 0);
  // On failure the benchmark is already marked as skipped, and the caller has only to return.
  if (*fnsqlcode() != 0) {
    state.SkipWithError("connect failed");
    return false;
  }
  return true;
}

void BM_runtime_lo_64mb(benchmark::State& state) {
  if (!runtime_connect(state)) return;
  std::vector<char> back(kCall);
  for (auto _ : state) {
    int32_t err = 0;
    dlx_int8_t zero{0, 0, 1};
    // The first call seeks to the start and the other 63 continue from there. Once a call moves
    // less than 1 MB, ok stops the rest of the chain.
    bool ok = dlx_lo_writewithseek(1, g_data.data(), kCall, &zero, 0, &err) == kCall;
    for (int32_t k = kCall; ok && k < kTotal; k += kCall) ok = dlx_lo_write(1, g_data.data() + k, kCall, &err) == kCall;
    ok = ok && dlx_lo_readwithseek(1, back.data(), kCall, &zero, 0, &err) == kCall;
    for (int32_t k = kCall; ok && k < kTotal; k += kCall) ok = dlx_lo_read(1, back.data(), kCall, &err) == kCall;
    if (!ok) {
      state.SkipWithError("large-object transfer failed");
      break;
    }
  }
  // Both directions count, so one iteration stands for 128 MB.
  state.SetBytesProcessed(state.iterations() * int64_t{2} * kTotal);
  sqlexit();
}

int raw_connect(benchmark::State& state) {
  int fd = sqliloop::raw_connect(g_port);
  if (fd < 0) state.SkipWithError("raw connect failed");
  return fd;
}

// The bytes of request 97 for one call: the header, the pieces (writes)
// and 12, built as the runtime builds them.
std::string data_request(int32_t op, const char* data, int32_t n) {
  sqlipeer::Wire w;
  w.be16(97).be16(op).be16(1).be32(n).be16(kPiece);
  // Only the seeking ops carry the position and the word after it, as serve expects; sent with
  // another op, they would be taken for the next fields.
  if (op == 1 || op == 3) w.int8(1, 0, 0).be16(0);
  if (op >= 2)
    for (int32_t k = 0; k < n; k += kPiece) {
      int32_t p = n - k < kPiece ? n - k : kPiece;
      w.be16(p);
      w.b.append(data + k, static_cast<size_t>(p));
    }
  w.be16(12);
  return w.b;
}

void BM_raw_client_lo_64mb(benchmark::State& state) {
  int fd = raw_connect(state);
  if (fd < 0) return;
  In in{fd};
  std::vector<char> back(kCall);
  std::string req;
  req.reserve(kCall + 4096);
  try {
    for (auto _ : state) {
      for (int32_t k = 0; k < kTotal; k += kCall) {
        // Op 3 seeks to the start and writes, op 2 writes on from there; the read loop below uses
        // 1 and 0 in the same way.
        req = data_request(k == 0 ? 3 : 2, g_data.data() + k, kCall);
        if (!write_all(fd, req.data(), req.size())) throw 0;
        in.u16();
        in.u16();
        if (in.s32() != kCall || in.u16() != 12) throw 0;
      }
      for (int32_t k = 0; k < kTotal; k += kCall) {
        req = data_request(k == 0 ? 1 : 0, nullptr, kCall);
        if (!write_all(fd, req.data(), req.size())) throw 0;
        in.u16();
        in.u16();
        int32_t total = in.s32(), got = 0;
        // The reply comes as length-prefixed pieces, so the loop adds up lengths until the
        // announced total is reached.
        while (got < total) {
          int32_t p = in.u16();
          in.get(back.data() + got, static_cast<size_t>(p));
          got += p;
        }
        // The closing 12 must be consumed here, or the next reply would be read two bytes out of
        // step.
        if (in.u16() != 12) throw 0;
      }
    }
  } catch (int) {
    state.SkipWithError("raw transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{2} * kTotal);
  ::close(fd);
}

void BM_runtime_fastpath_call(benchmark::State& state) {
  if (!runtime_connect(state)) return;
  int32_t h = 0;
  // The handle is fetched once, before timing, so the loop measures calls alone.
  if (_sqgetroutine("function daltrix.dlx_lo_close(integer)", nullptr, &h, nullptr) != 0) {
    state.SkipWithError("lookup failed");
    return;
  }
  int32_t arg = 41, res = 0;
  sqlda_entry ie{}, oe{};
  ie.type = oe.type = 2;
  ie.length = oe.length = 4;
  ie.data = reinterpret_cast<char*>(&arg);
  oe.data = reinterpret_cast<char*>(&res);
  sqlda in{1, &ie, {}, 1, {}}, out{1, &oe, {}, 1, {}};
  for (auto _ : state) {
    if (_sqfastpath(h, &in, &out, nullptr, nullptr) != 0 || res != 42) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  sqlexit();
}

void BM_raw_client_fastpath_call(benchmark::State& state) {
  int fd = raw_connect(state);
  if (fd < 0) return;
  In in{fd};
  sqlipeer::Wire w;
  // Built once and resent unchanged. In the order serve reads it: 102, handle 7004, one argument,
  // a word, the 5 that opens the values, one value, three words describing it, the integer 41, and
  // the closing 12.
  w.be16(102).be32(7004).be16(1).be16(0).be16(5).be16(1).be16(2).be16(0).be16(0x0A00).be32(41).be16(12);
  try {
    for (auto _ : state) {
      if (!write_all(fd, w.b.data(), w.b.size())) throw 0;
      if (in.u16() != 103 || in.u16() != 1) throw 0;
      in.u16();
      in.u16();
      in.u16();
      if (in.s32() != 42 || in.u16() != 12) throw 0;
    }
  } catch (int) {
    state.SkipWithError("raw call failed");
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

BENCHMARK(BM_raw_client_lo_64mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_runtime_lo_64mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_client_fastpath_call);
BENCHMARK(BM_runtime_fastpath_call);

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  // Takes bits 24 to 31 of the product as the byte, so neighbouring bytes differ: i = 1 gives
  // 0x9E.
  for (size_t i = 0; i < g_data.size(); ++i) g_data[i] = static_cast<char>(i * 2654435761u >> 24);
  // Must be set before start_server, since connection threads read it without a lock.
  g_accept = sqliloop::accept_reply(SQLCONN_PEER_PY);
  g_port = sqliloop::start_server(serve);
  if (!sqliloop::register_server(g_port, SQLRT_BENCH_AUTHLIB)) return 1;
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_runtime_lo_64mb", "BM_raw_client_lo_64mb"},
                                   {"BM_runtime_fastpath_call", "BM_raw_client_fastpath_call"}},
                                  "Large objects (64 MB written and read) and fast-path calls: runtime vs raw client");
}
