// The six-bit text decoder over any text, and the encoder over any bytes:
// lengths follow the four-to-three rule, and bytes survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlrt/conpkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto n = static_cast<int32_t>(size);
  int32_t want = n / 4 * 3 + (n % 4 == 2 ? 1 : n % 4 == 3 ? 2 : 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(want) + 1);
  if (sixbit_decode(reinterpret_cast<const char*>(data), bytes.data(), n) != want) std::abort();
  std::vector<char> text(static_cast<size_t>(n * 4 / 3 + 4));
  int32_t t = sixbit_encode(data, text.data(), n);
  if (t != (n * 4 + 2) / 3) std::abort();
  for (int32_t i = 0; i < t; ++i)
    if (!std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._", text[i]) || !text[i])
      std::abort();
  std::vector<uint8_t> back(size + 1);
  if (sixbit_decode(text.data(), back.data(), t) != n || std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
