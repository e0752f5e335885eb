// Record-marking input from a peer: arbitrary bytes, delivered in pieces,
// decoded as records of call headers and counted byte strings, spliced,
// skipped and tested for complete records.
#include <rpc/rpc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "callnet/callmsg.h"
#include "callnet/xdrfr.h"
#include "callnet/xdrrec.h"

namespace {

struct Feed {
  const uint8_t* data;
  size_t size, pos = 0, piece;
  // Fills buf first and spills into buf2, moving at most piece bytes per call. With piece 9, len 4
  // and len2 100, four bytes go to buf and five to buf2. Returns -1 once the input is used up.
  int take(void* buf, int len, void* buf2, int len2) {
    if (pos >= size) return -1;
    size_t n = static_cast<size_t>(len) + (buf2 != nullptr ? static_cast<size_t>(len2) : 0);
    if (n > piece) n = piece;
    if (n > size - pos) n = size - pos;
    size_t first = n < static_cast<size_t>(len) ? n : static_cast<size_t>(len);
    std::memcpy(buf, data + pos, first);
    if (n > first) std::memcpy(buf2, data + pos + first, n - first);
    pos += n;
    return static_cast<int>(n);
  }
  static int read2(void* h, void* b, int l, void* b2, int l2) { return static_cast<Feed*>(h)->take(b, l, b2, l2); }
  static int write2(void*, void*, int len, void*, int blen) { return len + blen; }
};

std::vector<char> g_sink(512);
// Offers the same 512 bytes each time, so spliced output overwrites itself and memory stays
// bounded.
char* sink(XDR*, char*, int32_t* len) {
  *len = static_cast<int32_t>(g_sink.size());
  return g_sink.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Piece sizes run from 1 to 255 * 8 + 1 = 2041; the added 1 rules out zero-byte reads that would
  // make no progress.
  Feed f{data + 2, size - 2, 0, static_cast<size_t>(data[0]) * 8 + 1};
  uint8_t mode = data[1];
  XDR x{};
  // The low six mode bits give a size of 100 to 352 in steps of four; the top two are kept for
  // choosing the decoder.
  if (!xdrrecw2_create(&x, 0, 100 + (mode & 0x3F) * 4, &f, Feed::read2, Feed::write2)) return 0;
  x.x_op = XDR_DECODE;
  xdrrec_set_fraglimit(&x, 1 << 16, nullptr, nullptr);
  for (int rec = 0; rec < 64 && cn_xdrrec_skiprecord(&x); ++rec) {
    // The XOR visits all four decoders in every four records: top bits 2 give 2, 3, 0, 1.
    switch ((mode >> 6) ^ (rec & 3)) {
      case 0: {
        rpc_msg m{};
        cn_xdr_callmsg(&x, &m);
        // m starts zeroed, so these frees are harmless when decoding stopped before a body was
        // allocated.
        std::free(m.rm_call.cb_cred.oa_base);
        std::free(m.rm_call.cb_verf.oa_base);
        break;
      }
      case 1: {
        char* p = nullptr;
        u_int n = 0;
        if (xdr_bytes(&x, &p, &n, 1 << 20)) std::free(p);
        break;
      }
      case 2: {
        XDR out{};
        xdrfr_create(&out, nullptr, sink, 0);
        // Lengths grow with the record number, from 1 at record 0 to 63 * 37 + 1 = 2332 at record
        // 63.
        uint32_t want = 1 + (rec * 37u) % 3000;
        if (rec & 4)
          xdrrec_splice2(&x, &out, &want);
        else
          xdrrec_splice(&x, &out, want);
        XDR_DESTROY(&out);
        break;
      }
      default: {
        int32_t v;
        // A failed read is the normal way out of this loop.
        while (xdr_int32_t(&x, &v)) {
        }
        break;
      }
    }
    cn_xdrrec_eof(&x);
  }
  XDR_DESTROY(&x);
  return 0;
}
