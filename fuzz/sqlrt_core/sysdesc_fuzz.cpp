// GET and SET DESCRIPTOR request arrays from arbitrary bytes on an
// allocated system descriptor. The first byte gives the item count; then
// each call is: a byte (bit 0 GET or SET, bit 1 X/Open), the item number
// (-1 to 7), the number of requests (0 to 4) and for each request its
// field code, host type, host length, qualifier and up to 16 bytes of its
// host value. Host variables are large enough for what their lengths
// allow; LENGTH and PRECISION values are bounded to 16 bits so that the
// areas stay small. Nothing may crash, leak or read past its areas.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../sqlrt/core/sysdesc_internal.h"
#include "sqlrt/sysdesc.h"

namespace {

constexpr size_t kHostSize = 70000;
constexpr int kPool = 5;
char g_host[kPool][kHostSize];

// Host types whose values hold no pointers (the fuzzer's bytes are the
// value), a binding type, and the host lvarchar the item only points at.
const int16_t kTypes[] = {100, 101, 102, 103, 104, 105, 107, 109, 110, 111, 112, 114, 115, 116, 117,
                          120, 122, 0,   1,   2,   3,   5,   7,   13,  17,  119, 201};
const int32_t kLens[] = {-3, -1, 0, 1, 2, 3, 4, 8, 10, 12, 22, 24, 31, 64, 300};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = CheckGlobInit() != nullptr;
  if (!ready) return 0;
  Reader in{data, size};
  sqli_desc_dealloc("fz");
  if (sqli_desc_alloc("fz", 1 + in.byte() % 6) != 0) return 0;
  for (int calls = 0; in.n > 0 && calls < 64; ++calls) {
    const uint8_t op = in.byte();
    const int32_t item = static_cast<int32_t>(in.byte() % 9) - 1;
    const int nreq = in.byte() % 5;
    std::vector<desc_field_t> reqs(static_cast<size_t>(nreq) + 1);
    for (int i = 0; i < nreq; ++i) {
      desc_field_t& r = reqs[static_cast<size_t>(i)];
      r.df_code = static_cast<int16_t>(in.byte() % 21);
      r.df_type = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
      r.df_len = kLens[in.byte() % (sizeof kLens / sizeof kLens[0])];
      r.df_qual = static_cast<int16_t>(in.byte() | (in.byte() << 8));
      char* host = g_host[i];
      std::memset(host, 0, 32);
      for (int k = 0, m = in.byte() % 17; k < m; ++k) host[k] = static_cast<char>(in.byte());
      host[kHostSize - 1] = 0;
      if (r.df_code == 2 || r.df_code == 3) {
        int32_t v = 0;
        std::memcpy(&v, host, 2);
        v &= 0x7fff;
        std::memcpy(host, &v, 4);
        r.df_type = 102;
        r.df_len = 4;
      }
      r.df_host = host;
    }
    if (op & 1) sqli_desc_set(1, "fz", item, reqs.data(), (op >> 1) & 1);
    else sqli_desc_get(1, "fz", item, reqs.data(), (op >> 1) & 1);
  }
  sqli_desc_dealloc("fz");
  return 0;
}
