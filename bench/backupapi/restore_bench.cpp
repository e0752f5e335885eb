// Restore throughput of a large object through BSAGetData (sections read
// from a save stream in memory, filters undone, data handed out in blocks
// of 65535 bytes), without filters and with CRC, compression and
// scrambling, and without filters from a loopback TCP connection with the
// media-daemon client's receive buffer, against a plain loopback TCP copy
// (with the system's buffer and with the client's) and memcpy of the same
// bytes. The data are the programs under /usr/bin.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../common/ratio_report.h"
#include "callnet/xdrrec.h"
#include "cbbsa.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kSize = 64u << 20;

const Bytes& data() {
  static Bytes d = [] {
    Bytes b;
    b.reserve(kSize);
    if (DIR* dir = opendir("/usr/bin")) {
      while (dirent* e = readdir(dir)) {
        if (b.size() >= kSize) break;
        const std::string path = std::string("/usr/bin/") + e->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream in(path, std::ios::binary);
        b.insert(b.end(), std::istreambuf_iterator<char>(in), {});
      }
      closedir(dir);
    }
    while (b.size() < kSize) b.push_back(static_cast<unsigned char>(b.size() * 131));
    b.resize(kSize);
    return b;
  }();
  return d;
}

// One saved object as the save road writes it.
Bytes stream_of(bool filters) {
  const Bytes& d = data();
  Bytes out(d.size() + d.size() / 8 + 65536);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  cbbsa_objectdescriptor_t w{};
  w.version = 1;
  char empty[] = "", owner[] = "DALTRIX", space[] = "rootdbs", path[] = "0";
  w.bsaObjectOwner = owner;
  w.appObjectOwner = empty;
  w.objectSpaceName = space;
  w.pathName = path;
  w.copyType = BSACopyType_BACKUP;
  w.lGName = w.copyGpName = w.resourceType = w.description = w.objectInfo = empty;
  w.objectType = BSAObjectType_DATABASE;
  w.objectStatus = BSAObjectStatus_ACTIVE;
  char desc[8192], copy[8];
  XDR m;
  xdrmem_create(&m, desc, sizeof desc, XDR_ENCODE);
  xdr_cbbsa_objectdescriptor_t(&m, &w);
  const u_int dlen = xdr_getpos(&m);
  xdr_destroy(&m);
  cbbsa_copyid_t c{1, 0};
  xdrmem_create(&m, copy, sizeof copy, XDR_ENCODE);
  xdr_cbbsa_copyid_t(&m, &c);
  xdr_destroy(&m);
  sfhead head{};
  head.sf_more = 1;
  head.sf_magic = SF_MAGIC_CLEAR;
  head.sf_rec.sr_savetime = 1700000000;
  head.sf_rec.sr_name = const_cast<char*>("rootdbs:0");
  head.sf_rec.sr_fid = {sizeof copy, copy};
  head.sf_rec.sr_catype = CATYPE_BSA;
  head.sf_rec.sr_cattr = {dlen, desc};
  xdr_sfhead(&x, &head);
  asdf_chain nodes[3]{};
  asdf_chain* chain = nullptr;
  if (filters) {
    chain = asdf_chain_push(chain, &nodes[0], &PosixCRC_wrapper);
    chain = asdf_chain_push(chain, &nodes[1], &Compress_wrapper);
    chain = asdf_chain_push(chain, &nodes[2], &Xlate_wrapper);
  }
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  uint32_t size = 0;
  char* buf = get_read_buf(&h, &size, 56);
  for (size_t at = 0; at < d.size(); at += 65522) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65522, d.size() - at));
    memcpy(buf + 56, d.data() + at, n);
    asdf_output_section1(&x, buf + 56, n, ASDF_XBSA_DATA, &h, chain, nullptr);
  }
  checksum sum = 0;
  savefile_fini(&x, 1, &sum);
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

BSA_Handle session() {
  static BSA_Handle h = [] {
    BSA_Handle s = 0;
    _cbbsa_create_cbbsa_session_t(&s);
    for (int32_t id : {ID_BSAInit, ID_BSABeginTxn, ID_BSAGetObject}) {
      _cbbsa_enter(s, id, nullptr, nullptr, nullptr);
      _cbbsa_return(s, id == ID_BSAGetObject ? BSA_RC_MORE_DATA : 0, nullptr, nullptr, nullptr);
    }
    return s;
  }();
  return h;
}

// One restore of the object in stream `x`, handed out in blocks of 65535
// bytes: the bytes handed out.
size_t restore_from(BSA_Handle h, XDR* x, Bytes* block) {
  cbbsa_session_t* s = cbbsa::sess(h);
  _cbbsa_create_cbbsa_restore_t(h);
  s->restore->retrieve_stream = x;
  size_t total = 0;
  if (_cbbsa_read_xdr_objectdescriptor(h, &s->restore->object, x) == 0) {
    for (;;) {
      DataBlock b{65535, 0, block->data()};
      const int32_t rc = BSAGetData(h, &b);
      total += b.numBytes;
      if (rc != BSA_RC_MORE_DATA) break;
    }
  }
  cbbsa_end_restore(h);
  return total;
}

void restore(benchmark::State& st, bool filters) {
  Bytes stream = stream_of(filters);
  BSA_Handle h = session();
  static Bytes block(65535);
  for (auto _ : st) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(stream.data()), static_cast<u_int>(stream.size()), XDR_DECODE);
    const size_t total = restore_from(h, &x, &block);
    xdr_destroy(&x);
    if (total != kSize) st.SkipWithError("restore incomplete");
    benchmark::DoNotOptimize(block.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_RestoreNoFilters(benchmark::State& st) { restore(st, false); }
void BM_RestoreAllFilters(benchmark::State& st) { restore(st, true); }

// A loopback listener on a free port.
int listener(sockaddr_in* a) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof *a;
  bind(ls, reinterpret_cast<sockaddr*>(a), sizeof *a);
  listen(ls, 1);
  getsockname(ls, reinterpret_cast<sockaddr*>(a), &al);
  return ls;
}

// Connects and writes `n` bytes (after the 4 of `head` when given) in
// writes of 64 KiB, as a sender of a file does.
void send_bytes(const sockaddr_in& a, const unsigned char* head, const unsigned char* p, size_t n) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (head && write(c, head, 4) != 4) n = 0;
  for (size_t at = 0; at < n;) {
    ssize_t w = write(c, p + at, std::min<size_t>(65536, n - at));
    if (w <= 0) break;
    at += static_cast<size_t>(w);
  }
  close(c);
}

int recv_iov(void* h, void* buf, int len, void* buf2, int len2) {
  iovec v[2] = {{buf, static_cast<size_t>(len)}, {buf2, static_cast<size_t>(buf2 ? len2 : 0)}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  const ssize_t n = recvmsg(*static_cast<int*>(h), &m, 0);
  return n > 0 ? static_cast<int>(n) : -1;
}
int no_write(void*, void*, int, void*, int) { return -1; }

// The restore without filters reading its stream off a loopback TCP
// connection as from the media daemon: one record, the 10240-byte record
// buffer of the media-daemon client and the receive buffer it sets (the
// argument: 18432 bytes; 0 leaves the system's own, which grows with the
// traffic: the bound that buffer size puts on the restore). The buffer is
// in force before the connection is made, as the client has it: set
// afterwards, the sender keeps segments of half the largest window it was
// offered at the start, larger than the window that buffer leaves, and
// Linux then at times holds it on its zero-window probe timer for minutes.
void BM_RestoreNoFiltersOverTcp(benchmark::State& st) {
  const int rcvbuf = static_cast<int>(st.range(0));
  Bytes stream = stream_of(false);
  BSA_Handle h = session();
  static Bytes block(65535);
  sockaddr_in a;
  const int ls = listener(&a);
  if (rcvbuf > 0) setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(stream.size()));
  for (auto _ : st) {
    std::thread writer(send_bytes, a, reinterpret_cast<const unsigned char*>(&mark), stream.data(), stream.size());
    int r = accept(ls, nullptr, nullptr);
    XDR x;
    xdrrecw2_create(&x, 0, 10240, &r, recv_iov, no_write);
    x.x_op = XDR_DECODE;
    cn_xdrrec_skiprecord(&x);
    const size_t total = restore_from(h, &x, &block);
    xdr_destroy(&x);
    close(r);
    writer.join();
    if (total != kSize) st.SkipWithError("restore incomplete");
    benchmark::DoNotOptimize(block.data());
  }
  close(ls);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

// The anchor: the same bytes through a loopback TCP connection; with an
// argument, the receiving socket has that buffer before the connection is
// made (the bound the media-daemon client's buffer puts on any reader).
void BM_LoopbackTcpCopy(benchmark::State& st) {
  const Bytes& d = data();
  sockaddr_in a;
  const int ls = listener(&a);
  const int rcvbuf = st.range(0) > 0 ? static_cast<int>(st.range(0)) : 0;
  if (rcvbuf > 0) setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  static Bytes block(65535);
  for (auto _ : st) {
    std::thread writer(send_bytes, a, nullptr, d.data(), d.size());
    int r = accept(ls, nullptr, nullptr);
    size_t total = 0;
    for (ssize_t n; (n = read(r, block.data(), block.size())) > 0;) total += static_cast<size_t>(n);
    close(r);
    writer.join();
    if (total != kSize) st.SkipWithError("copy incomplete");
  }
  close(ls);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Memcpy(benchmark::State& st) {
  const Bytes& d = data();
  static Bytes block(65535);
  for (auto _ : st) {
    for (size_t at = 0; at < d.size(); at += 65535)
      memcpy(block.data(), d.data() + at, std::min<size_t>(65535, d.size() - at));
    benchmark::DoNotOptimize(block.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

BENCHMARK(BM_RestoreNoFilters)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreAllFilters)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreNoFiltersOverTcp)->Arg(18432)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackTcpCopy)->Arg(0)->Arg(18432)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_RestoreNoFilters/real_time", "BM_LoopbackTcpCopy/0/real_time"},
                                   {"BM_RestoreNoFiltersOverTcp/18432/real_time", "BM_LoopbackTcpCopy/0/real_time"},
                                   {"BM_RestoreNoFiltersOverTcp/18432/real_time", "BM_LoopbackTcpCopy/18432/real_time"},
                                   {"BM_LoopbackTcpCopy/18432/real_time", "BM_LoopbackTcpCopy/0/real_time"},
                                   {"BM_RestoreNoFiltersOverTcp/0/real_time", "BM_LoopbackTcpCopy/0/real_time"},
                                   {"BM_RestoreAllFilters/real_time", "BM_LoopbackTcpCopy/0/real_time"},
                                   {"BM_RestoreNoFilters/real_time", "BM_Memcpy/real_time"}});
}
