// Backup of a large object through the XBSA save road, per filter
// combination, onto a loopback TCP connection (a thread drains it), against
// a plain loopback TCP copy of the same bytes and memcpy of them (the
// anchors). The object is 64 MB of real data: the programs under /usr/bin,
// repeated. The caller sends blocks of 1 MB with _cbbsa_senddata32; the
// storage server's session calls are replaced by a stand-in whose save
// stream is the TCP connection. Counters: MB/s, s_per_GB (CPU seconds per
// GB), allocs_per_section (heap allocations per section while the data is
// sent: the steady path), sections. Times are wall times: with filters the
// sections run on worker threads (XBSA_FILTER_SECTIONS in flight; 1 runs
// them on the calling thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "cbbsa.h"
#include "cbx/cbxstate.h"
#include "ratio_report.h"
#include "serverlink.h"

namespace {

constexpr size_t kObject = 64u << 20;
constexpr size_t kBlock = 1u << 20;
// Both the buffer size of WireStream and the size of one write in the plain TCP anchor, so the two
// load the socket in a similar pattern.
constexpr size_t kWrite = 256u << 10;

std::vector<char> object_data() {
  std::vector<char> all;
  std::vector<char> buf(1 << 16);
  if (DIR* d = opendir("/usr/bin")) {
    while (dirent* e = readdir(d)) {
      if (all.size() >= kObject) break;
      std::string p = std::string("/usr/bin/") + e->d_name;
      // On Linux fopen for reading also succeeds on a directory such as "..", but fread then
      // returns 0, so such entries add nothing.
      FILE* f = fopen(p.c_str(), "rb");
      if (!f) continue;
      size_t k;
      while (all.size() < kObject && (k = fread(buf.data(), 1, buf.size(), f)) > 0)
        all.insert(all.end(), buf.data(), buf.data() + std::min(k, kObject - all.size()));
      fclose(f);
    }
    closedir(d);
  }
  for (size_t i = all.size(); i < kObject; ++i) all.push_back(all.empty() ? 'x' : all[i % (all.size())]);
  return all;
}

const std::vector<char>& data() {
  // Built once, at the first call, and shared. The benchmarks call data() before their timed
  // loops, so reading the files is not measured.
  static const std::vector<char> d = object_data();
  return d;
}

// A loopback TCP connection whose far end a thread reads and drops.
struct Loopback {
  int tx = -1;
  std::thread drain;
  std::atomic<uint64_t> got{0};
  Loopback() {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The bind left the port at 0, so the system chose a free one; this puts it into the address
    // used by connect.
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    listen(ls, 1);
    tx = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can connect first and accept afterwards: the socket is already listening, so the
    // kernel completes the handshake and keeps the connection in the backlog.
    connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int rx = accept(ls, nullptr, nullptr);
    close(ls);
    // The thread owns rx and closes it once read returns 0 or an error. It also uses this, so it
    // has to be joined before the object goes.
    drain = std::thread([this, rx] {
      std::vector<char> b(1 << 20);
      ssize_t n;
      while ((n = read(rx, b.data(), b.size())) > 0) got += static_cast<uint64_t>(n);
      close(rx);
    });
  }
  ~Loopback() {
    // Ending the sending side gives the reader its end of file. Without it the join would wait
    // forever on a blocked read.
    shutdown(tx, SHUT_WR);
    drain.join();
    close(tx);
  }
  bool send_all(const char* p, size_t n) {
    while (n) {
      // send may take fewer bytes than asked, so the loop goes on with the rest.
      ssize_t k = ::send(tx, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
};

Loopback& wire() {
  // Never deleted, so the connection and its thread last until the process ends. The save road and
  // the plain copy both run over it.
  static Loopback* l = new Loopback;
  return *l;
}

// The save stream of the stand-in session: buffered writes to the wire.
struct WireStream {
  std::vector<char> buf = std::vector<char>(kWrite);
  size_t used = 0;
  uint64_t total = 0;
  XDR x{};
  WireStream() {
    // One static table serves each stream; a callback finds its own stream through x_private. Just
    // the operations set here are filled in, the rest stay null.
    static const struct XDR::xdr_ops ops = [] {
      XDR::xdr_ops o{};
      o.x_putlong = [](XDR* x, const long* v) -> bool_t {
        // An XDR integer is 4 bytes in network order, whatever the size of long.
        uint32_t w = htonl(static_cast<uint32_t>(*v));
        return self(x)->put(reinterpret_cast<const char*>(&w), 4);
      };
      o.x_putbytes = [](XDR* x, const char* p, u_int n) -> bool_t { return self(x)->put(p, n); };
      o.x_getpostn = [](XDR* x) -> u_int { return static_cast<u_int>(self(x)->total); };
      // Null means no direct access to the buffer, so callers fall back to putlong and putbytes.
      o.x_inline = [](XDR*, u_int) -> int32_t* { return nullptr; };
      o.x_destroy = [](XDR*) {};
      return o;
    }();
    x.x_op = XDR_ENCODE;
    x.x_ops = &ops;
    x.x_private = reinterpret_cast<char*>(this);
  }
  static WireStream* self(XDR* x) { return reinterpret_cast<WireStream*>(x->x_private); }
  bool_t put(const char* p, u_int n) {
    total += n;
    cbx_getsc()->nbytes += n;
    // With 204800 bytes buffered, a section of 65522 would make 270322, more than 262144: the
    // buffer is sent first and the section then starts at offset 0. The flush must also come
    // before a direct send of a large piece, or bytes would leave out of order.
    if (used + n > buf.size()) {
      if (!flush()) return FALSE;
      if (n >= buf.size()) return wire().send_all(p, n);
    }
    memcpy(buf.data() + used, p, n);
    used += n;
    return TRUE;
  }
  bool flush() {
    bool ok = wire().send_all(buf.data(), used);
    used = 0;
    return ok;
  }
};

// Global because the callbacks in kServer are plain function pointers and can capture nothing. It
// must be set before an object is created through that table.
WireStream* g_stream = nullptr;

const cbbsa_server_ops kServer = {
    [](const char*) -> errinfo* { return nullptr; },
    [](const char*, const char*, int32_t, int32_t, int32_t, int32_t, int32_t* t, int32_t, attr*, int32_t*) -> errinfo* {
      cbx_sc* sc = cbx_getsc();
      sc->ssid = 1;
      sc->save_time = *t;
      sc->appid = 13;
      sc->nbytes = 0;
      // The XDR is copied, but x_private and x_ops in the copy still point to the same stream and
      // table, so writes through it land in the one buffer.
      sc->xdrs = g_stream->x;
      return nullptr;
    },
    []() -> errinfo* { return g_stream->flush() ? nullptr : err_set(ERRT_RPC, 1005); },
    [] { cbx_getsc()->save_time = 0; },
    nullptr,
};

struct Session {
  BSA_Handle h = 0;
  Session(bool crc, bool compress, bool xlate) {
    _cbbsa_create_cbbsa_session_t(&h);
    cbbsa_session_t* s = cbbsa::sess(h);
    // Level 0 keeps tracing out of the measurement. The options go straight into the session
    // before the enter/return pair that takes the place of a BSAInit call.
    s->options.debug_level = 0;
    s->options.checksum = crc ? 1 : 0;
    if (compress) s->options.compression = strdup("true");
    if (xlate) s->options.encryption = strdup("true");
    _cbbsa_enter(h, ID_BSAInit, nullptr, nullptr, nullptr);
    _cbbsa_return(h, 0, nullptr, nullptr, nullptr);
  }
  ~Session() {
    cbbsa::destroy_session(cbbsa::sess(h));
  }
};

void BM_Backup(benchmark::State& st, bool crc, bool compress, bool xlate) {
  // Static, so total keeps growing over repeated runs; what one iteration stored is the difference
  // from b0.
  static WireStream stream;
  g_stream = &stream;
  cbbsa_set_server(&kServer);
  Session ses(crc, compress, xlate);
  const auto& d = data();
  ObjectDescriptor desc;
  _cbbsa_init_objectdescriptor(&desc);
  strcpy(desc.objectOwner.bsaObjectOwner, "SM");
  strcpy(desc.objectName.objectSpaceName, "/bench");
  strcpy(desc.objectName.pathName, "/object");
  uint64_t allocs = 0, sections = 0, stored = 0;
  for (auto _ : st) {
    if (BSABeginTxn(ses.h) != 0 || BSACreateObject(ses.h, &desc, nullptr) != 0) {
      st.SkipWithError("no object");
      break;
    }
    const uint64_t a0 = ntbench::heap_allocs(), b0 = stream.total;
    for (size_t off = 0; off < d.size(); off += kBlock) {
      DataBlock32 b{static_cast<uint32_t>(kBlock), static_cast<uint32_t>(std::min(kBlock, d.size() - off)),
                    const_cast<char*>(d.data() + off)};
      if (_cbbsa_senddata32(ses.h, &b) != 0) {
        st.SkipWithError("send failed");
        break;
      }
    }
    // Taken before BSAEndData, so allocations for opening and closing the object stay out of the
    // count.
    allocs += ntbench::heap_allocs() - a0;
    stored += stream.total - b0;
    // Rounded up to sections of 65522 data bytes: 67108864 bytes make 1024 full sections and one
    // of 14336, so 1025.
    sections += (d.size() + 65521) / 65522;
    if (BSAEndData(ses.h) != 0 || BSAEndTxn(ses.h, BSAVote_COMMIT) != 0) {
      st.SkipWithError("commit failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  // A rate in GB per second, inverted to seconds per GB of 1e9 bytes: a pass of 0.0671 GB in 33.5
  // ms gives 0.5.
  st.counters["s_per_GB"] = benchmark::Counter(static_cast<double>(st.iterations() * d.size()) / 1e9,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["allocs_per_section"] = sections ? static_cast<double>(allocs) / static_cast<double>(sections) : 0;
  // Bytes put on the stream per byte of object: framing pushes it above 1, compression can bring
  // it below.
  st.counters["stored_ratio"] = st.iterations() ? static_cast<double>(stored) / static_cast<double>(st.iterations() * d.size()) : 0;
  cbbsa_set_server(nullptr);
}

void BM_LoopbackTcp(benchmark::State& st) {
  const auto& d = data();
  for (auto _ : st) {
    for (size_t off = 0; off < d.size(); off += kWrite)
      if (!wire().send_all(d.data() + off, std::min(kWrite, d.size() - off))) st.SkipWithError("send");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["s_per_GB"] = benchmark::Counter(static_cast<double>(st.iterations() * d.size()) / 1e9,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Memcpy(benchmark::State& st) {
  const auto& d = data();
  std::vector<char> out(kBlock);
  for (auto _ : st) {
    for (size_t off = 0; off < d.size(); off += kBlock) {
      memcpy(out.data(), d.data() + off, std::min(kBlock, d.size() - off));
      // A barrier between the copies, so that the compiler does not merge or drop repeated writes
      // to the same block.
      benchmark::ClobberMemory();
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["s_per_GB"] = benchmark::Counter(static_cast<double>(st.iterations() * d.size()) / 1e9,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The flags are crc, compress and xlate, in that order. The word before them becomes the part
// after the slash in the names that main uses.
BENCHMARK_CAPTURE(BM_Backup, none, false, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Backup, crc, true, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Backup, scrambling, false, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Backup, compression, false, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Backup, all, true, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each filter set is compared with the TCP copy; only the run without filters is also compared
  // with memcpy.
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_Backup/none", "BM_LoopbackTcp"},
                                   {"BM_Backup/crc", "BM_LoopbackTcp"},
                                   {"BM_Backup/scrambling", "BM_LoopbackTcp"},
                                   {"BM_Backup/compression", "BM_LoopbackTcp"},
                                   {"BM_Backup/all", "BM_LoopbackTcp"},
                                   {"BM_Backup/none", "BM_Memcpy"}});
}
