// The stream codec's get side over hostile replies: the input's first
// bytes choose the receive buffer sizes and the order of the types read,
// the rest is the received data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sqlrt/stream.h"

namespace {

const uint8_t* g_data;
size_t g_left;
size_t g_piece;
rscbufctl g_rec, g_send;
std::vector<char> g_buf, g_sbuf(64);

int32_t transport(asfctx_t* ctx, asfreq_t* r) {
  if (r->service == ASF_GETSENDBUF) {
    g_send.p = g_sbuf.data();
    g_send.size = static_cast<int32_t>(g_sbuf.size());
    r->u.xfer.buf = &g_send;
  } else if (r->service == ASF_RECEIVE) {
    if (g_left == 0) {
      ctx->asfcode = -25582;
      return -1;
    }
    size_t n = g_piece < g_left ? g_piece : g_left;
    g_buf.assign(g_data, g_data + n);
    g_data += n;
    g_left -= n;
    g_rec.p = g_buf.data();
    g_rec.size = static_cast<int32_t>(n);
    r->u.xfer.buf = &g_rec;
  } else if (r->service != ASF_SEND) {
    ctx->asfcode = -25551;
    return -1;
  }
  ctx->asfcode = 0;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sq_set_asf_call(transport);
  g_piece = 1 + data[0] % 32;
  size_t nops = 1 + data[1] % 16;
  if (size < 2 + nops) return 0;
  const uint8_t* ops = data + 2;
  g_data = data + 2 + nops;
  g_left = size - 2 - nops;
  // Each input is one statement: its status starts clear.
  _sqclrca(CheckGlobInit());
  sqlstream_t s{};
  int32_t os[16] = {};
  s.ss_os = os;
  if (sqs_begin(&s) != 0) return 0;
  for (size_t i = 0; i < nops && os[0] == 0; ++i) {
    char buf[256];
    switch (ops[i] % 14) {
      case 0: sqs_get_byte(&s); break;
      case 1: sqs_get_short(&s); break;
      case 2: sqs_get_ushort(&s); break;
      case 3: sqs_get_long(&s); break;
      case 4: { dlx_int8_t v; sqs_get_int8(&v, &s); break; }
      case 5: sqs_get_float(nullptr, &s); break;
      case 6: sqs_get_double(nullptr, &s); break;
      case 7: { dec_t d; sqs_get_decimal(&d, &s); break; }
      case 8: { tblob_t b; sqs_get_blob(&b, &s); break; }
      case 9: {
        int32_t n = sqs_get_ushort(&s);
        sqs_get_padded(buf, n < static_cast<int32_t>(sizeof buf) ? n : sizeof buf, &s);
        break;
      }
      case 10: sqs_skip(sqs_get_ushort(&s), &s); break;
      case 11: sqs_skip_shorts(sqs_get_short(&s), &s); break;
      case 12: sqs_skip_chunks(1 + ops[i] / 14 % 3, &s); break;
      default: sqs_get_pad(&s); break;
    }
  }
  return 0;
}
