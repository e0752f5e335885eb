// Decimal arithmetic on base-100 digit pairs: normalisation, addition,
// subtraction, multiplication, division, comparison, rounding, truncation,
// precision and the packed storage form. Pure computation on caller
// records; every work area is a fixed array on the stack.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sqlrt/decimal.h"

namespace {

using u8 = unsigned char;

inline const u8* pairs(const dec_t* d) { return reinterpret_cast<const u8*>(d->dec_dgts); }

inline bool is_null(const dec_t* d) { return d->dec_pos == -1; }

// Floor and ceiling of n / 2 for any sign and any n (no overflow at the
// ends of the range).
inline int32_t floor_half(int32_t n) { return n >> 1; }
inline int32_t ceil_half(int32_t n) { return (n >> 1) + (n & 1); }

// The arithmetic works on the 16 pair bytes of a record as one 128-bit
// number, the first pair in the top byte and the bytes beyond the count
// zero. Additions and subtractions of such numbers carry between pairs
// through the machine's own carries: a pair that reaches 100 is biased to
// reach 256 instead, and the bias is taken back from the pairs that did not
// carry. Multiplication and division convert to limbs of 10^8 and 10^16
// (eight pairs at a time, all lanes of a word at once) and back. What they
// produce is the pairwise school methods' run, rounded and shortened as
// normalisation does, written straight into the result.
using u64 = uint64_t;
using u128 = unsigned __int128;

#define DEC_INLINE inline __attribute__((always_inline))

constexpr u64 kOnes64 = 0x0101010101010101ULL;
constexpr u128 kOnes = (u128{kOnes64} << 64) | kOnes64;
constexpr u128 kBias = kOnes * 156;  // 256 - 100 in every byte
constexpr u128 k99 = kOnes * 99;

inline int clz128(u128 v) {  // v != 0
  u64 h = static_cast<u64>(v >> 64);
  return h ? __builtin_clzll(h) : 64 + __builtin_clzll(static_cast<u64>(v));
}
inline int ctz128(u128 v) {  // v != 0
  u64 l = static_cast<u64>(v);
  return l ? __builtin_ctzll(l) : 64 + __builtin_ctzll(static_cast<u64>(v >> 64));
}

// The count taken as 0 to 16 (a count outside would reach past the pairs).
DEC_INLINE int32_t count_of(const dec_t* d) {
  int32_t n = d->dec_ndgts;
  if (static_cast<uint32_t>(n) > DECSIZE) n = n < 0 ? 0 : DECSIZE;
  return n;
}

// Masks of the first n pairs (n = 0 to 16), in the order of the pair
// bytes in memory (keep) and with the first pair in the top byte (top).
struct PairMasks {
  alignas(16) unsigned char keep[17][16];
  u64 top[17][2];
  constexpr PairMasks() : keep{}, top{} {
    for (int n = 0; n <= 16; ++n) {
      for (int i = 0; i < 16; ++i) keep[n][i] = i < n ? 0xFF : 0;
      for (int i = 0; i < n; ++i) top[n][i / 8] |= u64{0xFF} << (56 - 8 * (i % 8));
    }
  }
};
constexpr PairMasks kMasks{};

// The first n pairs of d, the first in the top byte, zero bytes after them.
DEC_INLINE u128 image(const dec_t* d, int32_t n) {
  u64 h, l;
  std::memcpy(&h, d->dec_dgts, 8);
  std::memcpy(&l, d->dec_dgts + 8, 8);
  h = __builtin_bswap64(h) & kMasks.top[n][0];
  l = __builtin_bswap64(l) & kMasks.top[n][1];
  return (u128{h} << 64) | l;
}

// Magnitude comparison of two non-null values given with their images:
// exponents, then the pairs over the shorter count, then the counts.
DEC_INLINE int32_t cmp_img(int32_t ea, int32_t na, u128 va, int32_t eb, int32_t nb, u128 vb) {
  if (na <= 0) return nb <= 0 ? 0 : -1;
  if (nb <= 0) return 1;
  if (ea != eb) return ea < eb ? -1 : 1;
  if (va != vb) return va < vb ? -1 : 1;
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

// Count, sign and exponent of a normalised result; an exponent out of range
// is clamped and reported.
DEC_INLINE int32_t set_head(dec_t* r, int32_t n, int32_t sign, int32_t exp) {
  r->dec_ndgts = static_cast<int16_t>(n);
  r->dec_pos = static_cast<int16_t>(sign);
  if (exp < -64) {
    r->dec_exp = -64;
    return DEC_E_UNDERFLOW;
  }
  if (exp >= 64) {
    r->dec_exp = 63;
    return DEC_E_OVERFLOW;
  }
  r->dec_exp = static_cast<int16_t>(exp);
  return 0;
}

// Writes the value whose first 16 pairs are t (the top one not zero), with
// next the 17th pair and tail whether any pair after the 16th is non-zero:
// rounding on the 17th pair, count, sign, exponent and its range, as
// normalisation gives them. Only the counted pair bytes of r are written.
DEC_INLINE int32_t finish(dec_t* r, int32_t sign, int32_t exp, u128 t, u64 next, bool tail) {
  int32_t n = DECSIZE;
  if (!tail) {
    n = DECSIZE - (ctz128(t) >> 3);
  } else if (next >= 50) {
    u128 d = t ^ k99;  // zero bytes where the pairs are 99
    if (d == 0) {
      t = u128{1} << 120;
      ++exp;
    } else {
      u128 low = (u128{1} << (ctz128(d) & ~7)) - 1;  // the trailing 99s
      t = (t & ~low) + low + 1;
    }
  }
  const u64 h = __builtin_bswap64(static_cast<u64>(t >> 64));
  const u64 l = __builtin_bswap64(static_cast<u64>(t));
  char* o = r->dec_dgts;
  if (n >= 8) {
    std::memcpy(o, &h, 8);
    if (n > 8) {
      const int k = 8 * (n - 8);
      u64 w = n == DECSIZE ? l : (h >> k) | (l << (64 - k));
      std::memcpy(o + n - 8, &w, 8);
    }
  } else if (n >= 4) {
    uint32_t w0 = static_cast<uint32_t>(h), w1 = static_cast<uint32_t>(h >> (8 * (n - 4)));
    std::memcpy(o, &w0, 4);
    std::memcpy(o + n - 4, &w1, 4);
  } else if (n >= 2) {
    uint16_t w0 = static_cast<uint16_t>(h), w1 = static_cast<uint16_t>(h >> (8 * (n - 2)));
    std::memcpy(o, &w0, 2);
    std::memcpy(o + n - 2, &w1, 2);
  } else {
    o[0] = static_cast<char>(h);
  }
  return set_head(r, n, sign, exp);
}

// Normalises a run of 32 pairs: hi holds pairs 0 to 15, lo pairs 16 to 31,
// exp is the exponent of pair 0.
DEC_INLINE int32_t finish_run(dec_t* r, int32_t sign, int32_t exp, u128 hi, u128 lo) {
  if (hi == 0) {
    if (lo == 0) {
      decsetzero(r);
      return 0;
    }
    hi = lo;
    lo = 0;
    exp -= 16;
  }
  if (const int z = clz128(hi) >> 3; z != 0) {
    hi = (hi << (8 * z)) | (lo >> (128 - 8 * z));
    lo <<= 8 * z;
    exp -= z;
  }
  return finish(r, sign, exp, hi, static_cast<u64>(lo >> 120), lo != 0);
}

// a + b with b's sign taken as bsign: |L| + |S| or |L| - |S| with |L| >= |S|
// on a run of 18 pairs (pair 0 takes a final carry, pairs 1 to 16 hold L,
// pair 17 takes S's pair beyond L's sixteen); S's pairs beyond the 17th are
// dropped without rounding. a and b are read whole before r is written.
DEC_INLINE int32_t add_signed(const dec_t* a, const dec_t* b, int32_t bsign, dec_t* r) {
  const int32_t na = count_of(a), nb = count_of(b);
  const u128 va = image(a, na), vb = image(b, nb);
  const bool swap = cmp_img(a->dec_exp, na, va, b->dec_exp, nb, vb) < 0;
  const bool subtract = a->dec_pos != bsign;
  const int32_t sign = swap ? bsign : a->dec_pos;
  const int32_t lexp = swap ? b->dec_exp : a->dec_exp;
  const int32_t sexp = swap ? a->dec_exp : b->dec_exp;
  const int32_t ns = swap ? na : nb;
  const u128 x = swap ? vb : va, s0 = swap ? va : vb;
  // S aligned under L: y at pairs 1 to 16, p17 at pair 17.
  u128 y = 0;
  u64 p17 = 0;
  const int32_t shift = lexp - sexp;
  if (ns > 0 && shift <= 16) {  // shift >= 0: L's exponent is the larger
    if (shift == 0) {
      y = s0;
    } else {
      if (shift < 16) y = s0 >> (8 * shift);
      p17 = static_cast<u64>(s0 >> (8 * (shift - 1))) & 0xFF;
    }
  }
  u128 s;
  u64 p0;
  if (!subtract) {
    const u128 xb = x + kBias;  // no byte of x exceeds 99
    s = xb + y;
    const bool out = s < xb;
    u128 carried = ((s ^ xb ^ y) >> 8) & kOnes;  // carry out of each byte but the top
    if (out) carried |= u128{1} << 120;
    const u128 kept = kOnes & ~carried;  // times 156 per half: no byte overflows
    s -= (u128{static_cast<u64>(kept >> 64) * 156} << 64) | (static_cast<u64>(kept) * 156);
    p0 = out;
  } else {
    const u64 in = p17 != 0;  // pair 17 of L is 0: 0 - p17 borrows
    if (in) p17 = 100 - p17;
    const u128 ys = y + in;
    s = x - ys;
    const bool out = x < ys || (in && y == ~u128{0});
    u128 borrowed = ((s ^ x ^ y) >> 8) & kOnes;  // borrow out of each byte but the top
    if (out) borrowed |= u128{1} << 120;
    s -= (u128{static_cast<u64>(borrowed >> 64) * 156} << 64) | (static_cast<u64>(borrowed) * 156);
    p0 = out ? 99 : 0;  // only when L's pairs are not in normal form
  }
  if (p0 != 0) {
    const u64 next = static_cast<u64>(s) & 0xFF;
    return finish(r, sign, lexp + 1, (u128{p0} << 120) | (s >> 8), next, (next | p17) != 0);
  }
  if ((s >> 120) != 0) return finish(r, sign, lexp, s, p17, p17 != 0);
  return finish_run(r, sign, lexp + 1, (u128{p0} << 120) | (s >> 8), (s << 120) | (u128{p17} << 112));
}

// Eight pairs (the first in the top byte) to the two limbs of 10^8 they
// form, the first four pairs in hi.
DEC_INLINE void limbs8(u64 w, u64& hi, u64& lo) {
  constexpr u64 m8 = 0x00FF00FF00FF00FFULL, m16 = 0x0000FFFF0000FFFFULL;
  u64 t = ((w >> 8) & m8) * 100 + (w & m8);
  t = ((t >> 16) & m16) * 10000 + (t & m16);
  hi = t >> 32;
  lo = t & 0xFFFFFFFF;
}

inline u64 limb16(u64 w) {
  u64 hi, lo;
  limbs8(w, hi, lo);
  return hi * 100000000 + lo;
}

// Two limbs of 10^8 to their eight pairs, the first in the top byte.
DEC_INLINE u64 pairs8(u64 hi, u64 lo) {
  const u64 h1 = hi / 10000, h0 = hi - h1 * 10000, l1 = lo / 10000, l0 = lo - l1 * 10000;
  const u64 a = (h1 << 32) | h0, b = (l1 << 32) | l0;  // values below 10^4 in 32-bit lanes
  constexpr u64 m7 = 0x0000007F0000007FULL;
  const u64 qa = ((a * 5243) >> 19) & m7, qb = ((b * 5243) >> 19) & m7;  // lane / 100
  const u64 ca = (qa << 8) | (a - qa * 100), cb = (qb << 8) | (b - qb * 100);
  const u64 ta = ((ca >> 16) & 0xFFFF0000) | (ca & 0xFFFF), tb = ((cb >> 16) & 0xFFFF0000) | (cb & 0xFFFF);
  return (ta << 32) | tb;
}

inline u64 pairs16(u64 v) {
  const u64 hi = v / 100000000;
  return pairs8(hi, v - hi * 100000000);
}

// The four limbs of 10^8 of the first n pairs of d (zeros after them), the
// first four pairs in l[0].
DEC_INLINE void limbs_of(const dec_t* d, int32_t n, u64 l[4]) {
#if defined(__SSE2__)
  __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d->dec_dgts)),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.keep[n])));
  // Pairs to 16-bit lanes of two pairs (first * 100 + second), then to
  // 32-bit lanes of four.
  v = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_set1_epi16(100)),
                    _mm_srli_epi16(v, 8));
  v = _mm_madd_epi16(v, _mm_set1_epi32(0x00012710));  // first * 10000 + second
  const u64 w0 = static_cast<u64>(_mm_cvtsi128_si64(v)), w1 = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  l[0] = w0 & 0xFFFFFFFF;
  l[1] = w0 >> 32;
  l[2] = w1 & 0xFFFFFFFF;
  l[3] = w1 >> 32;
#else
  const u128 v = image(d, n);
  limbs8(static_cast<u64>(v >> 64), l[0], l[1]);
  limbs8(static_cast<u64>(v), l[2], l[3]);
#endif
}

// Four limbs below 10^8 to their 16 pairs, the first in the top byte.
DEC_INLINE u128 pairs_of(u64 l0, u64 l1, u64 l2, u64 l3) {
#if defined(__SSE2__)
  const __m128i l = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(l0 | (l1 << 32))),
                                       _mm_cvtsi64_si128(static_cast<long long>(l2 | (l3 << 32))));
  // Each lane / 10^4 (exact below 10^8), the quotient and the remainder
  // as 16-bit lanes, the quotient first.
  const __m128i m = _mm_set1_epi32(109951163);  // ceil(2^40 / 10^4)
  const __m128i qe = _mm_srli_epi64(_mm_mul_epu32(l, m), 40);
  const __m128i qo = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(l, 32), m), 40);
  const __m128i q = _mm_or_si128(qe, _mm_slli_epi64(qo, 32));
  const __m128i r = _mm_sub_epi32(l, _mm_madd_epi16(q, _mm_set1_epi32(10000)));
  const __m128i v = _mm_or_si128(q, _mm_slli_epi32(r, 16));
  // Each 16-bit lane / 100 (v * 5243 >> 19, exact below 10^4) and the
  // pairs as hi + 256 * (v - 100 * hi) = 256 * v - 25599 * hi (mod 2^16).
  // The factor is kept from the compiler, which would shift and add.
  const __m128i hi = _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(static_cast<short>(41944))), 6);
  __m128i k = _mm_set1_epi16(25599);
  __asm__("" : "+x"(k));
  const __m128i p = _mm_sub_epi16(_mm_slli_epi16(v, 8), _mm_mullo_epi16(hi, k));
  const u64 h = static_cast<u64>(_mm_cvtsi128_si64(p)), t = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(p, p)));
  return (u128{__builtin_bswap64(h)} << 64) | __builtin_bswap64(t);
#else
  return (u128{pairs8(l0, l1)} << 64) | pairs8(l2, l3);
#endif
}

// q = floor(n / d) for a normalised two-word divisor d (top bit set) and a
// three-word n (n2, n1:n0) below d * 2^64; the remainder goes to rem.
DEC_INLINE u64 div3by2(u64 n2, u128 n10, u128 d, u128& rem) {
  const u64 d1 = static_cast<u64>(d >> 64), d0 = static_cast<u64>(d);
  const u64 n1 = static_cast<u64>(n10 >> 64), n0 = static_cast<u64>(n10);
  u64 q, rh;
#if defined(__x86_64__)
  __asm__("divq %4" : "=a"(q), "=d"(rh) : "a"(n1), "d"(n2), "rm"(d1));
#else
  const u128 top = (u128{n2} << 64) | n1;
  q = static_cast<u64>(top / d1);
  rh = static_cast<u64>(top - u128{q} * d1);
#endif
  // q is at most 2 too large; the low divisor word tells.
  u128 p = u128{q} * d0;
  if (p > ((u128{rh} << 64) | n0)) {
    --q;
    const u64 r2 = rh + d1;
    if (r2 >= d1) {  // rh did not overflow
      p -= d0;
      if (p > ((u128{r2} << 64) | n0)) --q;
    }
  }
  rem = n10 - u128{q} * d;  // below d: exact in 128 bits
  return q;
}

}  // namespace

extern "C" {

void deccomplement(unsigned char* run, int32_t n) {
  int32_t i = n - 1;
  while (i >= 0 && run[i] == 0) --i;
  if (i < 0) return;
  run[i] = static_cast<u8>(100 - run[i]);
  for (--i; i >= 0; --i) run[i] = static_cast<u8>(99 - run[i]);
}

int32_t decnormalize(dec_t* r, int32_t sign, int32_t exp, const unsigned char* run, int32_t n) {
  if (sign == -1) {
    decsetnull(r);
    return 0;
  }
  while (n > 0 && run[n - 1] == 0) --n;
  int32_t first = 0;
  while (first < n && run[first] == 0) {
    ++first;
    --exp;
  }
  n -= first;
  run += first;
  if (n <= 0) {
    decsetzero(r);
    return 0;
  }
  // Written into r directly (memmove: a caller may pass r's own pairs).
  u8* out = reinterpret_cast<u8*>(r->dec_dgts);
  if (n > DECSIZE) {
    const bool up = run[DECSIZE] >= 50;  // read before the move
    std::memmove(out, run, DECSIZE);
    if (up) {
      int32_t i = DECSIZE - 1;
      for (; i >= 0; --i) {
        if (++out[i] < 100) break;
        out[i] = 0;
      }
      if (i < 0) {  // carry out of the first pair
        out[0] = 1;
        ++exp;
      }
    }
    n = DECSIZE;
  } else {
    std::memmove(out, run, static_cast<size_t>(n));
  }
  return set_head(r, n, sign, exp);
}

int32_t decadd(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  return add_signed(a, b, b->dec_pos, r);
}

int32_t decsub(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  return add_signed(a, b, b->dec_pos == 0 ? 1 : 0, r);
}

int32_t decmul(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  const int32_t sign = a->dec_pos == b->dec_pos ? 1 : 0;
  if (a->dec_ndgts <= 0 || b->dec_ndgts <= 0) {
    decsetzero(r);
    return 0;
  }
  const int32_t na = count_of(a), nb = count_of(b);
  // Limbs of 10^8, the first four pairs in x[0] and y[0]. The product of
  // the two 16-pair runs is the run of na + nb pairs followed by zeros;
  // only the limbs the operands have take part.
  u64 x[4], y[4];
  limbs_of(a, na, x);
  limbs_of(b, nb, y);
  constexpr u64 B = 100000000;
  u128 hi, lo = 0;
  if ((na + 3) / 4 + (nb + 3) / 4 <= 4) {
    // Column sums (below 3 * 10^16) of limb weights 10^48 down to 10^32,
    // each split into limbs at once: the carries left are small.
    const u64 c2 = x[0] * y[2] + x[1] * y[1] + x[2] * y[0];
    const u64 c1 = x[0] * y[1] + x[1] * y[0];
    const u64 c0 = x[0] * y[0];
    const u64 h2 = c2 / B, h1 = c1 / B, h0 = c0 / B;
    const u64 d2 = c2 - h2 * B;
    u64 t1 = c1 - h1 * B + h2;  // below 4 * 10^8
    const u64 k1 = (t1 >= B) + (t1 >= 2 * B) + (t1 >= 3 * B);
    t1 -= k1 * B;
    u64 t0 = c0 - h0 * B + h1 + k1;  // below 3 * 10^8
    const u64 k0 = (t0 >= B) + (t0 >= 2 * B);
    t0 -= k0 * B;
    hi = pairs_of(h0 + k0, t0, t1, d2);
  } else {
    u64 c[7];
    for (int k = 0; k < 7; ++k) {
      u64 v = 0;
      for (int i = k < 4 ? 0 : k - 3; i <= k && i < 4; ++i) v += x[i] * y[k - i];
      c[k] = v;  // below 4 * 10^16
    }
    for (int k = 6; k > 0; --k) {
      c[k - 1] += c[k] / B;
      c[k] %= B;
    }
    hi = pairs_of(c[0] / B, c[0] % B, c[1], c[2]);
    lo = pairs_of(c[3], c[4], c[5], c[6]);
  }
  return finish_run(r, sign, a->dec_exp + b->dec_exp, hi, lo);
}

int32_t decdiv(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  if (b->dec_ndgts <= 0) {
    decsetzero(r);
    return DEC_E_ZERODIV;
  }
  const int32_t sign = a->dec_pos == b->dec_pos ? 1 : 0;
  int32_t bexp = b->dec_exp;
  u128 vb = image(b, count_of(b));
  if ((vb >> 120) == 0) {
    // A divisor not in normal form is brought to it: its value decides.
    if (vb == 0) {
      decsetzero(r);
      return DEC_E_ZERODIV;
    }
    const int z = clz128(vb) >> 3;
    vb <<= 8 * z;
    bexp -= z;
  }
  if (a->dec_ndgts <= 0) {
    decsetzero(r);
    return 0;
  }
  const u128 va = image(a, count_of(a));
  // The 18 quotient pairs are floor(A * 100^17 / B) for the integers A and
  // B of the two 16-pair runs, taken as limbs of 10^16 from the top: one
  // limb below 10^4 (the first two pairs), then two of eight pairs each.
  // The divisor is shifted to its top bit for the word-wise estimates.
  constexpr u64 kB16 = 10000000000000000ULL;
  const u128 A = u128{limb16(static_cast<u64>(va >> 64))} * kB16 + limb16(static_cast<u64>(va));
  const u128 Bv = u128{limb16(static_cast<u64>(vb >> 64))} * kB16 + limb16(static_cast<u64>(vb));
  const int sh = clz128(Bv);  // at least 21: B is below 10^32
  const u128 d = Bv << sh;
  const u128 U = A * 100;  // below 10^34
  u128 rem;
  const u64 q2 = div3by2(static_cast<u64>(U >> (128 - sh)), U << sh, d, rem);
  u64 q[2];
  for (u64& qi : q) {
    // rem * 10^16 as three words.
    const u128 lo = u128{static_cast<u64>(rem)} * kB16;
    const u128 mid = u128{static_cast<u64>(rem >> 64)} * kB16 + (lo >> 64);
    qi = div3by2(static_cast<u64>(mid >> 64), (mid << 64) | static_cast<u64>(lo), d, rem);
  }
  const u64 p1 = pairs16(q[0]), p0 = pairs16(q[1]);
  const u128 hi = (u128{q2 / 100} << 120) | (u128{q2 % 100} << 112) | (u128{p1} << 48) | (p0 >> 16);
  return finish_run(r, sign, a->dec_exp - bexp + 1, hi, u128{p0 & 0xFFFF} << 112);
}

int32_t deccmp(const dec_t* a, const dec_t* b) {
  if (is_null(a) || is_null(b)) return DECUNKNOWN;
  if (a->dec_pos != b->dec_pos) return a->dec_pos == 1 ? 1 : -1;
  const int32_t na = count_of(a), nb = count_of(b);
  int32_t m = cmp_img(a->dec_exp, na, image(a, na), b->dec_exp, nb, image(b, nb));
  return a->dec_pos == 1 ? m : -m;
}

void deccopy(const dec_t* src, dec_t* dst) {
  if (!src || !dst || src == dst) return;
  dst->dec_exp = src->dec_exp;
  dst->dec_pos = src->dec_pos;
  dst->dec_ndgts = src->dec_ndgts;
  int32_t n = src->dec_ndgts;
  if (n > DECSIZE) n = DECSIZE;
  if (n > 0) std::memcpy(dst->dec_dgts, src->dec_dgts, static_cast<size_t>(n));
}

bool deciszero(const dec_t* v) { return v->dec_ndgts <= 0 && v->dec_exp == -64; }

void dectrunc(dec_t* v, int32_t places) {
  if (!v || is_null(v)) return;
  int32_t m = ceil_half(places) + v->dec_exp;
  if (v->dec_ndgts < m) return;
  u8* p = reinterpret_cast<u8*>(v->dec_dgts);
  if (m > 0 && (places & 1)) {
    p[m - 1] = static_cast<u8>(p[m - 1] / 10 * 10);
    if (p[m - 1] == 0) --m;
  }
  while (m > 0 && p[m - 1] == 0) --m;
  if (m > 0) v->dec_ndgts = static_cast<int16_t>(m);
  else decsetzero(v);
}

void decround(dec_t* v, int32_t places) {
  if (!v || is_null(v)) return;
  if (places >= 2 * (v->dec_ndgts - v->dec_exp)) return;
  dec_t half;
  half.dec_pos = v->dec_pos;
  half.dec_ndgts = 1;
  half.dec_dgts[0] = static_cast<char>((places & 1) ? 5 : 50);
  half.dec_exp = static_cast<int16_t>(-floor_half(places));
  (void)decadd(v, &half, v);
  dectrunc(v, places);
}

int32_t decvalprec(const dec_t* v) {
  if (!v || is_null(v) || v->dec_ndgts <= 0) return 0;
  int32_t n = v->dec_ndgts;
  const u8* p = pairs(v);
  int32_t t = p[n - 1] % 10 == 0 ? 1 : 0;
  int32_t scale = 2 * n - t - 2 * v->dec_exp;
  int32_t digits = 2 * n - t - (p[0] < 10 ? 1 : 0);
  if (scale < 0) {
    digits -= scale;
    scale = 0;
  }
  return digits * 256 + scale;
}

int32_t decprec(const dec_t* v) {
  int32_t vp = decvalprec(v);
  if (vp == 0) return 0;
  int32_t digits = (vp >> 8) & 0xff, scale = vp & 0xff;
  return (digits > scale ? digits : scale) * 256 + scale;
}

void stdecimal(const dec_t* v, char* buf, int32_t len) {
  if (!v || !buf || len <= 0) return;
  auto* out = reinterpret_cast<u8*>(buf);
  if (is_null(v)) {
    std::memset(out, 0, static_cast<size_t>(len));
    return;
  }
  int32_t b0 = (v->dec_exp + 64) & 0x7F;
  int32_t n = v->dec_ndgts;
  const u8* p = pairs(v);
  for (int32_t i = 1; i < len; ++i) out[i] = i - 1 < n ? p[i - 1] : 0;
  if (len - 1 < n && len >= 2 && p[len - 1] >= 50) {
    int32_t i = len - 1;
    for (; i >= 1; --i) {
      if (++out[i] < 100) break;
      out[i] = 0;
    }
    if (i < 1) {
      out[1] = 1;
      b0 = (b0 + 1) & 0x7F;
    }
  }
  if (v->dec_pos != 0) {
    out[0] = static_cast<u8>(b0 | 0x80);
  } else {
    deccomplement(out + 1, len - 1);
    out[0] = static_cast<u8>(b0 ^ 0x7F);
  }
}

int32_t lddecimal(const char* buf, int32_t len, dec_t* r) {
  const auto* in = reinterpret_cast<const u8*>(buf);
  if (!buf || len <= 0 || (in[0] == 0 && (len < 2 || in[1] == 0))) {
    decsetnull(r);
    return 0;
  }
  int32_t n = (len < 18 ? len : 18) - 1;
  u8 run[17];
  if (n > 0) std::memcpy(run, in + 1, static_cast<size_t>(n));
  int32_t b0 = in[0];
  int32_t sign = 1;
  if (!(b0 & 0x80)) {
    deccomplement(run, n);
    b0 ^= 0x7F;
    sign = 0;
  }
  return decnormalize(r, sign, (b0 & 0x7F) - 64, run, n);
}

}  // extern "C"

// The same functions under their underscored names.
SQLRT_ALIAS(int32_t, _decadd, decadd, (const dec_t*, const dec_t*, dec_t*));
SQLRT_ALIAS(int32_t, _decsub, decsub, (const dec_t*, const dec_t*, dec_t*));
SQLRT_ALIAS(int32_t, _decmul, decmul, (const dec_t*, const dec_t*, dec_t*));
SQLRT_ALIAS(int32_t, _decdiv, decdiv, (const dec_t*, const dec_t*, dec_t*));
SQLRT_ALIAS(int32_t, _deccmp, deccmp, (const dec_t*, const dec_t*));
SQLRT_ALIAS(void, _deccopy, deccopy, (const dec_t*, dec_t*));
SQLRT_ALIAS(void, _decround, decround, (dec_t*, int32_t));
SQLRT_ALIAS(void, _dectrunc, dectrunc, (dec_t*, int32_t));
SQLRT_ALIAS(int32_t, _decprec, decprec, (const dec_t*));
SQLRT_ALIAS(int32_t, _lddecimal, lddecimal, (const char*, int32_t, dec_t*));
SQLRT_ALIAS(void, _stdecimal, stdecimal, (const dec_t*, char*, int32_t));
