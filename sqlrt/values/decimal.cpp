// Decimal arithmetic on base-100 digit pairs: normalisation, addition,
// subtraction, multiplication, division, comparison, rounding, truncation,
// precision and the packed storage form. Pure computation on caller
// records; every work area is a fixed array on the stack.
#include <cstdint>
#include <cstring>

#include "sqlrt/decimal.h"

namespace {

using u8 = unsigned char;

inline const u8* pairs(const dec_t* d) { return reinterpret_cast<const u8*>(d->dec_dgts); }

inline bool is_null(const dec_t* d) { return d->dec_pos == -1; }

// Floor and ceiling of n / 2 for any sign and any n (no overflow at the
// ends of the range).
inline int32_t floor_half(int32_t n) { return n >> 1; }
inline int32_t ceil_half(int32_t n) { return (n >> 1) + (n & 1); }

// Magnitude comparison of two non-null values.
int32_t cmp_mag(const dec_t* a, const dec_t* b) {
  bool az = a->dec_ndgts <= 0, bz = b->dec_ndgts <= 0;
  if (az) return bz ? 0 : -1;
  if (bz) return 1;
  if (a->dec_exp != b->dec_exp) return a->dec_exp < b->dec_exp ? -1 : 1;
  int32_t n = a->dec_ndgts < b->dec_ndgts ? a->dec_ndgts : b->dec_ndgts;
  const u8* pa = pairs(a);
  const u8* pb = pairs(b);
  for (int32_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  if (a->dec_ndgts == b->dec_ndgts) return 0;
  return a->dec_ndgts < b->dec_ndgts ? -1 : 1;
}

// |L| + |S| or |L| - |S| with |L| >= |S|, rounded into the 17-pair window.
int32_t addmag(const dec_t* L, const dec_t* S, bool subtract, int32_t sign, dec_t* r) {
  int32_t shift = L->dec_exp - S->dec_exp;
  int32_t w = S->dec_ndgts + shift;
  if (L->dec_ndgts > w) w = L->dec_ndgts;
  if (w > 17) w = 17;
  u8 work[18];
  std::memset(work, 0, sizeof work);
  std::memcpy(work + 1, L->dec_dgts, static_cast<size_t>(L->dec_ndgts));
  int32_t k = S->dec_ndgts < w - shift ? S->dec_ndgts : w - shift;
  const u8* sp = pairs(S);
  int32_t carry = 0;
  int32_t pos = shift + 1;  // position of the first taking-part pair of S
  for (int32_t i = k - 1; i >= 0; --i) {
    int32_t p = shift + i + 1;
    int32_t v = work[p] + (subtract ? -sp[i] : sp[i]) + carry;  // -100..199
    carry = 0;
    if (v >= 100) {
      v -= 100;
      carry = 1;
    } else if (v < 0) {
      v += 100;
      carry = -1;
    }
    work[p] = static_cast<u8>(v);
  }
  for (int32_t p = pos - 1; carry != 0 && p >= 0; --p) {
    if (carry > 0) {
      if (++work[p] == 100) work[p] = 0;
      else carry = 0;
    } else {
      if (work[p] == 0) work[p] = 99;
      else {
        --work[p];
        carry = 0;
      }
    }
  }
  return decnormalize(r, sign, L->dec_exp + 1, work, w + 1);
}

// a + b with b's sign taken as bsign. L and S are read whole before r is
// written (r may be a or b), so they are used in place, not copied.
int32_t add_signed(const dec_t* a, const dec_t* b, int16_t bsign, dec_t* r) {
  const bool swap = cmp_mag(a, b) < 0;
  const dec_t* L = swap ? b : a;
  const dec_t* S = swap ? a : b;
  return addmag(L, S, a->dec_pos != bsign, swap ? bsign : a->dec_pos, r);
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

// The exact product and the truncated quotient are computed on limbs of
// four pairs (base 10^8); the pair run they give is the one the pairwise
// school methods give, and normalisation rounds it the same way.
static constexpr uint64_t kBase = 100000000;

// Pairs (most significant first) to little-endian limbs of the integer
// they form; returns the limb count.
static int32_t to_limbs(const u8* p, int32_t n, uint64_t* limbs) {
  int32_t k = 0, end = n;
  for (; end >= 4; end -= 4)
    limbs[k++] = ((uint64_t{p[end - 4]} * 100 + p[end - 3]) * 100 + p[end - 2]) * 100 + p[end - 1];
  if (end > 0) {
    uint64_t v = 0;
    for (int32_t i = 0; i < end; ++i) v = v * 100 + p[i];
    limbs[k++] = v;
  }
  return k;
}

// Little-endian limbs to exactly n pairs, most significant first (n at most
// four pairs a limb; missing limbs give zero pairs).
static void to_pairs(const uint64_t* limbs, int32_t nlimbs, u8* out, int32_t n) {
  u8 tmp[4 * 16];
  int32_t total = 4 * nlimbs;
  for (int32_t k = 0; k < nlimbs; ++k) {
    uint32_t v = static_cast<uint32_t>(limbs[k]);
    uint32_t hi = v / 10000, lo = v - hi * 10000;
    u8* o = tmp + total - 4 * (k + 1);
    o[0] = static_cast<u8>(hi / 100);
    o[1] = static_cast<u8>(hi % 100);
    o[2] = static_cast<u8>(lo / 100);
    o[3] = static_cast<u8>(lo % 100);
  }
  if (n <= total) {
    std::memcpy(out, tmp + total - n, static_cast<size_t>(n));
  } else {
    std::memset(out, 0, static_cast<size_t>(n - total));
    std::memcpy(out + n - total, tmp, static_cast<size_t>(total));
  }
}

int32_t decmul(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  int32_t na = a->dec_ndgts, nb = b->dec_ndgts;
  int32_t sign = a->dec_pos == b->dec_pos ? 1 : 0;
  if (na <= 0 || nb <= 0) return decnormalize(r, sign, 0, nullptr, 0);
  uint64_t la[4] = {}, lb[4] = {}, prod[8];
  // Only the limbs the operands have take part: fewer than 16 pairs make
  // fewer columns to carry and to turn back into pairs.
  const int32_t nl = to_limbs(pairs(a), na, la) + to_limbs(pairs(b), nb, lb);
  // Column sums of the 4 x 4 limb products (each column below 4 * 10^16),
  // then one carry pass.
  prod[0] = la[0] * lb[0];
  prod[1] = la[0] * lb[1] + la[1] * lb[0];
  prod[2] = la[0] * lb[2] + la[1] * lb[1] + la[2] * lb[0];
  prod[3] = la[0] * lb[3] + la[1] * lb[2] + la[2] * lb[1] + la[3] * lb[0];
  prod[4] = la[1] * lb[3] + la[2] * lb[2] + la[3] * lb[1];
  prod[5] = la[2] * lb[3] + la[3] * lb[2];
  prod[6] = la[3] * lb[3];
  prod[7] = 0;
  uint64_t carry = 0;
  for (int32_t k = 0; k < nl; ++k) {
    uint64_t v = prod[k] + carry;
    carry = v / kBase;
    prod[k] = v - carry * kBase;
  }
  u8 work[2 * DECSIZE];
  to_pairs(prod, nl, work, na + nb);
  return decnormalize(r, sign, a->dec_exp + b->dec_exp, work, na + nb);
}

int32_t decdiv(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  int32_t na = a->dec_ndgts, nb = b->dec_ndgts;
  if (nb <= 0) {
    decsetzero(r);
    return DEC_E_ZERODIV;
  }
  int32_t sign = a->dec_pos == b->dec_pos ? 1 : 0;
  int32_t exp = a->dec_exp - b->dec_exp + 1;
  if (na <= 0) return decnormalize(r, sign, exp, nullptr, 0);
  // The 18 quotient pairs are floor(A * 100^s / B) for the integers A and B
  // of the pairs; s is raised to whole limbs and the extra pairs dropped.
  const int32_t s = 17 - na + nb;
  const int32_t pad = (4 - s % 4) % 4;
  const int32_t zl = (s + pad) / 4;
  uint64_t num[4 + 9 + 1] = {}, den[4];
  int32_t ka = to_limbs(pairs(a), na, num + zl);
  int32_t n = zl + ka;
  int32_t m = to_limbs(pairs(b), nb, den);
  uint64_t q[14] = {};
  if (m == 1) {
    uint64_t rem = 0, d = den[0];
    for (int32_t i = n - 1; i >= 0; --i) {
      uint64_t v = rem * kBase + num[i];  // rem < d < 10^8: fits
      q[i] = v / d;
      rem = v % d;
    }
  } else {
    // Long division: each quotient limb is estimated from the top three
    // remainder limbs over the top two divisor limbs, at most one too large.
    num[n] = 0;
    const unsigned __int128 E = static_cast<unsigned __int128>(den[m - 1]) * kBase + den[m - 2];
    for (int32_t j = n - m; j >= 0; --j) {
      unsigned __int128 T = (static_cast<unsigned __int128>(num[j + m]) * kBase + num[j + m - 1]) * kBase +
                            num[j + m - 2];
      uint64_t qh = static_cast<uint64_t>(T / E);
      if (qh >= kBase) qh = kBase - 1;
      uint64_t borrow = 0;  // amount owed to the next limb up
      for (int32_t i = 0; i < m; ++i) {
        uint64_t p = qh * den[i] + borrow;
        uint64_t lo = p % kBase;
        borrow = p / kBase;
        if (num[j + i] >= lo) {
          num[j + i] -= lo;
        } else {
          num[j + i] += kBase - lo;
          ++borrow;
        }
      }
      int64_t top = static_cast<int64_t>(num[j + m]) - static_cast<int64_t>(borrow);
      if (top < 0) {
        --qh;
        uint64_t carry = 0;
        for (int32_t i = 0; i < m; ++i) {
          uint64_t v = num[j + i] + den[i] + carry;
          num[j + i] = v % kBase;
          carry = v / kBase;
        }
        top += static_cast<int64_t>(carry);
      }
      num[j + m] = static_cast<uint64_t>(top);
      q[j] = qh;
    }
  }
  u8 Q[18 + 3];
  to_pairs(q, n - m + 1, Q, 18 + pad);
  return decnormalize(r, sign, exp, Q, 18);
}

int32_t deccmp(const dec_t* a, const dec_t* b) {
  if (is_null(a) || is_null(b)) return DECUNKNOWN;
  if (a->dec_pos != b->dec_pos) return a->dec_pos == 1 ? 1 : -1;
  int32_t m = cmp_mag(a, b);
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
