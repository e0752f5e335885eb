// The LZW reader on arbitrary code streams and limits: it must write at
// most `limit` bytes and end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hostbase/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t limit = (data[0] << 8 | data[1]) % 40000;
  std::vector<char> out(static_cast<size_t>(limit > 0 ? limit : 1));
  int32_t r = dcmprss(reinterpret_cast<const char*>(data + 2), static_cast<int32_t>(size - 2), out.data(), limit);
  if (r < 0) std::abort();
  return 0;
}
