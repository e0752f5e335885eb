// Host fields of the fixed-length-text binding over arbitrary bytes: the
// first two bytes choose the host type (200-255) and the length word's
// high byte, the third its low byte; the rest is the field, read into a
// value record and the value written back into a field of the same form.
// Nothing may crash or touch bytes outside the field.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "../../sqlrt/core/ecotypes_internal.h"
#include "sqlrt/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Each input is a statement of its own: its errors start a new
  // diagnostics area.
  if (sqlthread_t* st = CheckGlobInit()) sq_diag_clear(st);
  const int32_t type = 200 + data[0] % 56;
  const int32_t len = data[1] << 8 | data[2];
  // The field the length word describes (the scaled forms take at most 8
  // bytes, the fixed ones 2, 4 or 8), filled from the input and padded.
  constexpr size_t field = 65536 + 16;
  static unsigned char f[field], out[field];
  std::memset(f, 0, field);
  std::memcpy(f, data + 3, std::min(size - 3, field));
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  int16_t ind = static_cast<int16_t>(size > 3 && (data[3] & 0x80) ? -1 : 0);
  if (eco_hosttoval(f, type, len, &v, &ind) == 0) {
    std::memset(out, 0, field);
    ind = 0;
    eco_valtohost(&v, out, type, len, &ind);
  }
  return 0;
}
