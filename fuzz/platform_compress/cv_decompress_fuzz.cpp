// The block decompressor on arbitrary blocks and capacities: it must stay
// inside the output and end; blocks it makes itself must come back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostbase/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t cap = (data[0] << 8 | data[1]) % 20000;
  const char* in = reinterpret_cast<const char*>(data + 2);
  int32_t n = static_cast<int32_t>(size - 2);
  // Exactly `cap` bytes, so that any write past it is caught.
  std::vector<char> out(static_cast<size_t>(cap > 0 ? cap : 1));
  int32_t r = cv_decompress(in, n, out.data(), cap);
  if (r > cap) std::abort();

  if (n > 34) {
    std::vector<char> c(static_cast<size_t>(n) + 35), back(static_cast<size_t>(n) + 288);
    int32_t cl = cv_compress(in, c.data(), n, static_cast<int32_t>(c.size()));
    if (cl >= 0) {
      if (cl > n) std::abort();
      int32_t d = cv_decompress(c.data(), cl, back.data(), static_cast<int32_t>(back.size()));
      if (d != n || std::memcmp(back.data(), in, static_cast<size_t>(n)) != 0) std::abort();
    }
  }
  return 0;
}
