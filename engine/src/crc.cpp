// The CRC of the POSIX cksum utility (polynomial 0x04C11DB7, most
// significant bit first, the length appended, the result complemented).
#include <array>

#include "internal.h"

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

extern "C" XFER_EXPORT uint32_t posix_crc(const void* data, uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0;
  for (uint32_t i = 0; i < n; ++i) crc = (crc << 8) ^ kTable[(crc >> 24) ^ p[i]];
  for (uint32_t len = n; len != 0; len >>= 8) crc = (crc << 8) ^ kTable[(crc >> 24) ^ (len & 0xFFu)];
  return ~crc;
}
