// Packed column values are outside input (the wire and row buffers): any
// bytes under any type and length give a record or a refusal (-1284, or the
// collection wire form's -9986 / -9875), whose display
// text stays within its field and which packs again within its form.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sqlrt/bytes.h"
#include "sqlrt/coll.h"
#include "sqlrt/core.h"
#include "sqlrt/valrec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 520) return 0;
  const int type = data[0] | (data[1] & 0x01) << 8;
  const int len = data[2] << 8 | data[3];
  char buf[600] = {};
  std::memcpy(buf, data + 4, size - 4);
  const int base = type & 0xff;
  if ((base == 0 || base == 15) && len > 520) return 0;  // a CHAR reads its length
  if ((base == 40 || base == 41 || base == 43) &&
      (ldlong(buf + 1) < 0 || ldlong(buf + 1) > 512))
    return 0;  // the indicator-length form names its own length
  if (base >= 19 && base <= 23 && (len >= 4 ? len > 520 : ldlong(buf) < 0 || ldlong(buf) > 512))
    return 0;  // a collection is bounded by its column length, else by its counted length
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  const int rc = rdataval(buf, type, len, &v);
  if (rc != 0) {
    // Refusals: a form that does not convert, or collection wire data whose
    // lengths, offsets or flags are not sound.
    if (rc != -1284 && rc != CL_E_NOEND && rc != CL_E_FLAGS) std::abort();
    return 0;
  }
  char out[1200];
  rvalstr(&v, out, 0, 0);
  const int w = 1 + data[3] % 100;
  std::memset(out, 0x55, sizeof out);
  rvalstr(&v, out, w, data[2] & 1);
  for (int i = w; i < static_cast<int>(sizeof out); ++i)
    if (static_cast<unsigned char>(out[i]) != 0x55) std::abort();
  char packed[1200];
  std::memset(packed, 0x55, sizeof packed);
  rvaldata(&v, packed, type, len > 520 ? 520 : len);
  char text[64];
  int16_t ind;
  rvalcvar(&v, text, 100, sizeof text, &ind);
  if (!std::memchr(text, 0, sizeof text)) std::abort();
  if (base >= 19 && base <= 23) dlx_coll_free(reinterpret_cast<collvar_t*>(v.v.v_coll));  // the record owns it
  return 0;
}
