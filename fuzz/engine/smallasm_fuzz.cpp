// The small modules' decoders from arbitrary bytes: "-L" length texts,
// test-data pieces checked against an offset.
#include <cstdint>
#include <cstring>
#include <string>

#include "hostbase/output.h"
#include "xfer/xfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Vflag = 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  if (data[0] & 1) {
    std::string text(rest, n);
    text = text.c_str();  // up to the first zero byte
    uint32_t v = 0;
    if (parse_length(text.c_str(), &v) && v == 0) __builtin_trap();  // 0 is never a length
  } else {
    uint32_t expected = n >= 4 ? (uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16) : 0;
    int32_t ok = bigasm_verify(rest, static_cast<uint32_t>(n), expected);
    if (ok && n % 4 != 0) __builtin_trap();  // a ragged piece never passes
  }
  return 0;
}
