// The stream codec's get side over hostile replies: the input's first
// bytes choose the receive buffer sizes and the order of the types read,
// the rest is the received data.
#include <cstddef>
#include <cstdint>

#include "scripted_transport.h"
#include "sqlrt/stream.h"

using namespace fuzzio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t nops = 1 + data[1] % 16;
  if (size < 2 + nops) return 0;
  const uint8_t* ops = data + 2;
  feed(data + 2 + nops, size - 2 - nops, 1 + data[0] % 32, 64);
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
