// The value entries of the fixed-length-text binding and the qualifier
// parser over arbitrary fields and length arguments (negative ones too,
// never beyond the fields the caller holds). The first byte chooses the
// entry; then come four length words and the fields' bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../../sqlrt/core/ecoframe_internal.h"
#include "sqlrt/core.h"

// Splits the input into an entry number, four lengths and the contents of two fixed-size text
// fields, then makes the call or calls of the chosen case. The fields are static and blank-filled
// again for each input, so no text from an earlier input remains in them. Results and status are
// not examined: the run looks only for crashes and bad memory accesses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  if (sqlthread_t* st = CheckGlobInit()) sq_diag_clear(st);
  constexpr int32_t kField = 1024;
  static char a[kField], b[kField], out[kField];
  int32_t len[4];
  // Maps each word to -50..1024, so a length may be negative but never exceeds a field: 0 gives
  // -50, 1074 gives 1024, and 1075 wraps to -50.
  for (int i = 0; i < 4; ++i) len[i] = (data[1 + 2 * i] << 8 | data[2 + 2 * i]) % (kField + 51) - 50;
  const uint8_t* rest = data + 9;
  const size_t n = size - 9;
  std::memset(a, ' ', kField);
  std::memset(b, ' ', kField);
  std::memcpy(a, rest, n < kField ? n : kField);
  if (n > kField) std::memcpy(b, rest + kField, n - kField < kField ? n - kField : kField);
  // The mask makes negative lengths large qualifiers: -50 becomes 65486.
  int32_t q1 = len[2] & 0xFFFF, q2 = len[3] & 0xFFFF, status = 0, iv = 0;
  switch (data[0] % 16) {
    case 0: {
      // The field has no terminator of its own, so the parser gets a terminated copy, with a
      // negative length taken as empty.
      std::string t(a, static_cast<size_t>(len[0] < 0 ? 0 : len[0]));
      // The case uses only the low four bits of the first byte, which leaves bit 0x10 free to
      // choose between 14 and 10.
      eco_qualparse(data[0] & 0x10 ? 14 : 10, t.c_str());
      break;
    }
    case 1: ECO_DTS(a, &len[0], &q1, b, &len[1], &q2, out, &len[2], &q1, &status); break;
    case 2: ECO_DAI(a, &len[0], &q1, b, &len[1], &q2, out, &len[2], &status); break;
    case 3: ECO_DSI(a, &len[0], &q1, b, &len[1], &q2, out, &len[2], &status); break;
    case 4: ECO_IMN(a, &len[0], &q1, b, out, &len[1], &q2, &status); break;
    case 5: ECO_IDI(a, &len[0], &q1, b, &len[1], &q2, out, &status); break;
    case 6: ECO_DTCVASC(a, &len[0], b, &len[1], out, &len[2], &q1, &status); break;
    case 7: ECO_INCVASC(a, &len[0], b, &len[1], out, &len[2], &q1, &status); break;
    case 8: ECO_DTTOASC(a, &len[0], &q1, b, &len[1], out, &len[2], &status); break;
    case 9: ECO_INTOASC(a, &len[0], &q1, b, &len[1], out, &len[2], &status); break;
    case 10: ECO_MSG(a, out, &len[0], &status); break;
    case 11: ECO_FMT(a, b, &len[0], out, &len[1], &status); break;
    case 12: ECO_FIN(a, b, &len[0], out, &len[1], &status); break;
    case 13: ECO_SQU(&len[0], &q1, out, &len[1], &status); break;
    case 14: ECO_IQU(&len[0], a, &len[1], &iv, &status); break;
    // The second call works on the field as the first one left it.
    default: ECO_USH(a, &len[0]); ECO_STR(a, &len[1], out, &status); break;
  }
  return 0;
}
