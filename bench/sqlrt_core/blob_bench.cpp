// BYTE values of 64 MB both ways through the runtime (request 41 and its
// chunk stream from a memory locator; request 38 and the server's chunk
// stream into a memory locator) against the same loopback stand-in
// sending and receiving the 64 MB raw over its own socket (ratio: raw
// wall time / ours; MB/s in the counters).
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

#include "../../sqlrt/core/xfer_internal.h"
#include "../common/ratio_report.h"
#include "sqli_loopback.h"
#include "ntshim/testroot.h"
#include "sqlrt/conn.h"

namespace {

using sqliloop::write_all;

// Moves one 64 MB value up and down through the runtime and, as the anchor, over a bare socket.
// Both kinds of client reach serve(), which tells them apart by their first four bytes and passes
// the connection to serve_sqli() or serve_raw(). The value, its prebuilt chunk stream and the
// accept reply are globals that the server reads, so main() fills them before starting it. The
// runtime benchmarks share one connection, while each raw benchmark opens and closes its own.
constexpr size_t kValue = 64u << 20;
std::string g_accept;
int g_port = 0;
std::vector<char> g_value;     // the value's bytes
std::string g_stream;          // the value as the server's chunk stream, and 12

// Buffered reads of one connection.
struct In {
  // Unread bytes lie between at and end. fill() overwrites the buffer from the start, so it may be
  // called only once they have been used up.
  int fd;
  std::vector<char> buf = std::vector<char>(1 << 16);
  size_t at = 0, end = 0;
  bool fill() {
    at = 0;
    ssize_t k = ::read(fd, buf.data(), buf.size());
    end = k > 0 ? static_cast<size_t>(k) : 0;
    return k > 0;
  }
  // Reads exactly n bytes however the socket splits them, and false means the connection ended or
  // failed first. A null p discards the bytes: with 3 buffered and n = 5 it drops 3, refills and
  // drops 2 more.
  bool take(char* p, size_t n) {
    while (n > 0) {
      if (at == end && !fill()) return false;
      size_t k = std::min(n, end - at);
      if (p) std::memcpy(p, buf.data() + at, k);
      if (p) p += k;
      at += k;
      n -= k;
    }
    return true;
  }
  // High byte first: the bytes 0, 41 give 41.
  bool u16(int32_t* v) {
    unsigned char b[2];
    if (!take(reinterpret_cast<char*>(b), 2)) return false;
    *v = b[0] << 8 | b[1];
    return true;
  }
};

// The runtime's requests: 41 with its streams, 4, 38 with a descriptor
// (answered with the value's stream), 12 (answered with 12).
void serve_sqli(In& in) {
  // Lives across requests: 38 prepares the answer, and it is sent when the following 12 arrives.
  std::string reply;
  for (;;) {
    int32_t code = 0;
    if (!in.u16(&code)) return;
    if (code == 41) {
      int32_t n = 0, c = 0, len = 0;
      if (!in.u16(&n)) return;
      // n values follow, each a run of chunks made of the code 39, a length and the data. A chunk
      // of length 0 ends the value.
      for (int32_t i = 0; i < n; ++i) {
        for (;;) {
          if (!in.u16(&c) || c != 39 || !in.u16(&len)) return;
          if (len == 0) break;
          // Data of odd length is followed by one padding byte, so 5 bytes take 6 on the wire and
          // 1024 take 1024.
          if (!in.take(nullptr, static_cast<size_t>(len + (len & 1)))) return;
        }
      }
    } else if (code == 4) {
      if (!in.take(nullptr, 2)) return;
    } else if (code == 38) {
      // The descriptor, as long as the area that BM_runtime_byte_download sends; it is skipped, as
      // the answer is the same value whatever it holds.
      if (!in.take(nullptr, 56)) return;
      reply = g_stream;
    } else if (code == 12) {
      // The braces choose the initializer-list constructor, giving the two bytes 0 and 12. This
      // plain answer is used when no 38 came before.
      if (reply.empty()) reply = std::string{0, 12};
      if (!write_all(in.fd, reply.data(), reply.size())) return;
      reply.clear();
    } else {
      return;
    }
  }
}

// The raw client: 'U' and 64 MB answered by one byte; 'D' answered by 64 MB.
void serve_raw(In& in) {
  for (;;) {
    char op = 0;
    if (!in.take(&op, 1)) return;
    if (op == 'U') {
      // The acknowledgement goes out after the last byte has been read, so the client's time
      // covers the whole transfer.
      if (!in.take(nullptr, kValue) || !write_all(in.fd, "k", 1)) return;
    } else if (!write_all(in.fd, g_value.data(), g_value.size())) {
      return;
    }
  }
}

void serve(int fd) {
  int one = 1;
  // Without this the short replies could be held back while earlier data awaits its
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  In in{fd};
  char head[10];
  if (!in.take(head, 4)) return ::close(fd), void();
  if (std::memcmp(head, "RAW!", 4) == 0) {
    serve_raw(in);
  } else {
    // For the runtime the four bytes are the start of a ten-byte header, from which
    // establishment_rest() gets the number of bytes still to skip before the accept reply is due.
    if (!in.take(head + 4, 6) || !in.take(nullptr, sqliloop::establishment_rest(head)) ||
        !write_all(fd, g_accept.data(), g_accept.size()))
      return ::close(fd), void();
    serve_sqli(in);
  }
  ::close(fd);
}

void make_value() {
  g_value.resize(kValue);
  // A fixed seed and wrapping 32-bit arithmetic produce the same bytes on every run. The top eight
  // bits of x are kept.
  uint32_t x = 44;
  for (auto& c : g_value) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // There are 65536 chunks with 4 header bytes each, which is kValue / 256; the last 8 leave room
  // for the 6 closing bytes.
  g_stream.reserve(kValue + kValue / 256 + 8);
  for (size_t i = 0; i < kValue; i += 1024) {
    // Code 39, then the length 4 * 256 + 0 = 1024. kValue is a multiple of 1024, so the last chunk
    // is full too.
    g_stream += std::string{0, 39, 4, 0};
    g_stream.append(g_value.data() + i, 1024);
  }
  // A chunk of length 0 ends the value, and 12 ends the reply.
  g_stream += std::string{0, 39, 0, 0, 0, 12};
}

bool g_connected = false;
// The library may call a benchmark function several times, so the connection is kept. After a
// failed attempt the flag stays false and the next call tries again.
void connect_once() {
  if (g_connected) return;
  sqli_connect_open(nullptr, 0, "@ol_bench", "bench", nullptr, 0);
  g_connected = *fnsqlcode() == 0;
}

void BM_runtime_byte_upload(benchmark::State& state) {
  sqlthread_t* st = CheckGlobInit();
  connect_once();
  if (!g_connected) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    loc_t l{};
    l.loc_loctype = LOCMEMORY;
    l.loc_buffer = g_value.data();
    l.loc_u.lc_bufsize = static_cast<int32_t>(kValue);
    l.loc_size = static_cast<int32_t>(kValue);
    l.loc_type = 11;
    sqlstream_t* s = sq_current_stream(st);
    // Message 41 and the number of values, here 1, are what serve_sqli() reads before the chunks,
    // so they must enter the stream ahead of the blob.
    sqs_put_short(41, s);
    sqs_put_short(1, s);
    sq_blob_bufs(st);
    sqlcurs_t c{};
    if (sq_blob_send_loc(&l, st) != 0 || sq_getreplies(&c, 0, st) != 0) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValue));
}

void BM_runtime_byte_download(benchmark::State& state) {
  CheckGlobInit();
  connect_once();
  if (!g_connected) return state.SkipWithError("connect failed");
  // Allocated and zeroed before the loop, so that first touching the 64 MB is not timed.
  std::vector<char> into(kValue);
  tblob_t d{};
  d.tb_long[5] = static_cast<int32_t>(kValue);
  char area[56];
  tblobstore(&d, area);
  for (auto _ : state) {
    loc_t l{};
    l.loc_loctype = LOCMEMORY;
    l.loc_buffer = into.data();
    l.loc_u.lc_bufsize = static_cast<int32_t>(kValue);
    sqlcurs_t c{};
    int32_t ind = 0;
    // loc_size starts at 0 in the new locator, so it equals kValue only if this download set it.
    if (_sqg_blob(&c, area, 56, 11, &l, &ind) != 0 || l.loc_size != static_cast<int32_t>(kValue))
      return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValue));
}

int raw_connect() { return sqliloop::raw_connect(g_port); }

void BM_raw_byte_upload(benchmark::State& state) {
  int fd = raw_connect();
  if (fd < 0) return state.SkipWithError("raw connect failed");
  for (auto _ : state) {
    char ack;
    if (!write_all(fd, "U", 1) || !write_all(fd, g_value.data(), kValue) || ::read(fd, &ack, 1) != 1)
      return state.SkipWithError("raw upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValue));
  ::close(fd);
}

void BM_raw_byte_download(benchmark::State& state) {
  int fd = raw_connect();
  if (fd < 0) return state.SkipWithError("raw connect failed");
  std::vector<char> into(kValue);
  In in{fd};
  for (auto _ : state) {
    if (!write_all(fd, "D", 1) || !in.take(into.data(), kValue)) return state.SkipWithError("raw download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValue));
  ::close(fd);
}

BENCHMARK(BM_raw_byte_upload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_runtime_byte_upload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_byte_download)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_runtime_byte_download)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  // The reply and the value must exist before the server starts, and the port must be known before
  // the server entry is registered.
  g_accept = sqliloop::accept_reply(SQLCONN_PEER_PY);
  make_value();
  g_port = sqliloop::start_server(serve);
  if (!sqliloop::register_server(g_port, SQLRT_BENCH_AUTHLIB)) return 1;
  // SQLRT_BENCH_BUFSIZE=N runs with the connection option b=N (the
  // transport's buffer size, 4096 by default): each send of the upload
  // carries one bufferful of chunks.
  if (const char* b = std::getenv("SQLRT_BENCH_BUFSIZE")) {
    // Written after register_server() and before any benchmark connects.
    ntshim::reg::Key k;
    if (ntshim::reg::open_key(ntshim::reg::local_root(ntshim::reg::Root::LocalMachine),
                              "SOFTWARE\\Daltrix\\SQLHOSTS\\ol_bench", ntshim::reg::kAllAccess, k) != ntshim::reg::kOk ||
        ntshim::reg::set_string(k, "OPTIONS", std::string("b=") + b) != ntshim::reg::kOk)
      return 1;
  }
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_runtime_byte_upload", "BM_raw_byte_upload"},
                                   {"BM_runtime_byte_download", "BM_raw_byte_download"}},
                                  "BYTE values of 64 MB: runtime vs raw loopback (wall time ratio)");
}
