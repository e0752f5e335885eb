// The CRC of the POSIX cksum utility (polynomial 0x04C11DB7, most
// significant bit first, the length appended, the result complemented).
//
// Two ways, one chosen at start-up: where the processor multiplies without
// carries (PCLMULQDQ), 64-byte blocks are folded four lanes at a time and the
// folded remainder is finished by table; elsewhere tables take 8 bytes a step
// (slicing by 8). Both give the same register at every length.
#include <array>
#include <cstddef>

#include "internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define XFER_CRC_CLMUL 1
#endif

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// kTables[k][b]: the register after byte b followed by k zero bytes.
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables kTables = make_tables();

inline uint32_t step(uint32_t crc, unsigned char b) { return (crc << 8) ^ kTables[0][(crc >> 24) ^ b]; }

uint32_t by_table(uint32_t crc, const unsigned char* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t a = crc ^ hb_get_be32(p);
    crc = kTables[7][a >> 24] ^ kTables[6][(a >> 16) & 0xFF] ^ kTables[5][(a >> 8) & 0xFF] ^ kTables[4][a & 0xFF] ^
          kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
  }
  for (; n != 0; ++p, --n) crc = step(crc, *p);
  return crc;
}

uint32_t finish(uint32_t crc, uint32_t n) {
  for (uint32_t len = n; len != 0; len >>= 8) crc = step(crc, static_cast<unsigned char>(len & 0xFFu));
  return ~crc;
}

#ifdef XFER_CRC_CLMUL

// x^d mod P: what a remainder becomes when d more bits follow it.
constexpr uint64_t xpow_mod(unsigned d) {
  uint32_t r = 1;  // x^0
  for (unsigned i = 0; i < d; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
  return r;
}

// Multiplies a 128-bit remainder (high half first in the message) by x^d:
// each half times its constant (low qword of k: x^d mod P for the low half;
// high qword: x^(d+64) mod P), the products below 96 bits.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load(const unsigned char* p, __m128i swap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// The register after the first `*done` bytes (a multiple of 16, at least
// 64 when n is); 0 bytes done below 64.
__attribute__((target("pclmul,ssse3"))) uint32_t by_clmul(const unsigned char* p, size_t n, size_t* done) {
  *done = 0;
  if (n < 64) return 0;
  const __m128i swap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  auto constants = [](unsigned d) {
    return _mm_set_epi64x(static_cast<long long>(xpow_mod(d + 64)), static_cast<long long>(xpow_mod(d)));
  };
  static const __m128i k512 = constants(512), k384 = constants(384), k256 = constants(256), k128 = constants(128);

  __m128i x0 = load(p, swap), x1 = load(p + 16, swap), x2 = load(p + 32, swap), x3 = load(p + 48, swap);
  size_t at = 64;
  for (; n - at >= 64; at += 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p + at, swap));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + at + 16, swap));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + at + 32, swap));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + at + 48, swap));
  }
  __m128i r = _mm_xor_si128(_mm_xor_si128(fold(x0, k384), fold(x1, k256)), _mm_xor_si128(fold(x2, k128), x3));
  for (; n - at >= 16; at += 16) r = _mm_xor_si128(fold(r, k128), load(p + at, swap));
  *done = at;

  // r is congruent to the message so far; the register is r * x^32 mod P,
  // which is the table CRC of r's 16 bytes from a zero register.
  alignas(16) unsigned char bytes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(r, swap));
  return by_table(0, bytes, 16);
}

#endif

uint32_t crc_table_path(const void* data, uint32_t n) {
  return finish(by_table(0, static_cast<const unsigned char*>(data), n), n);
}

#ifdef XFER_CRC_CLMUL
uint32_t crc_clmul_path(const void* data, uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  uint32_t crc = by_clmul(p, n, &done);
  return finish(by_table(crc, p + done, n - done), n);
}
#endif

using CrcFn = uint32_t (*)(const void*, uint32_t);

CrcFn choose() {
#ifdef XFER_CRC_CLMUL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) return crc_clmul_path;
#endif
  return crc_table_path;
}

}  // namespace

namespace xfer {

bool crc_has_clmul() {
#ifdef XFER_CRC_CLMUL
  return choose() == crc_clmul_path;
#else
  return false;
#endif
}

uint32_t crc_by(CrcPath path, const void* data, uint32_t n) {
#ifdef XFER_CRC_CLMUL
  if (path == CrcPath::clmul && crc_has_clmul()) return crc_clmul_path(data, n);
#endif
  (void)path;
  return crc_table_path(data, n);
}

}  // namespace xfer

extern "C" XFER_EXPORT uint32_t posix_crc(const void* data, uint32_t n) {
  static const CrcFn chosen = choose();
  return chosen(data, n);
}
