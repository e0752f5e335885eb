// The word-wise decimal arithmetic against the pairwise routines it
// replaced (kept below as they were): random operands of every shape give
// the same result bytes, the same pair bytes beyond the count left alone,
// and the same return code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "decimal_testutil.h"

namespace olddec {

using u8 = unsigned char;

int32_t old_normalize(dec_t* r, int32_t sign, int32_t exp, const unsigned char* run, int32_t n) {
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
  return old_normalize(r, sign, L->dec_exp + 1, work, w + 1);
}

// a + b with b's sign taken as bsign. L and S are read whole before r is
// written (r may be a or b), so they are used in place, not copied.
int32_t add_signed(const dec_t* a, const dec_t* b, int16_t bsign, dec_t* r) {
  const bool swap = cmp_mag(a, b) < 0;
  const dec_t* L = swap ? b : a;
  const dec_t* S = swap ? a : b;
  return addmag(L, S, a->dec_pos != bsign, swap ? bsign : a->dec_pos, r);
}


int32_t old_decadd(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  return add_signed(a, b, b->dec_pos, r);
}

int32_t old_decsub(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  return add_signed(a, b, b->dec_pos == 0 ? 1 : 0, r);
}

// The exact product and the truncated quotient are computed on limbs of
// four pairs (base 10^8); the pair run they give is the one the pairwise
// school methods give, and normalisation rounds it the same way.
constexpr uint64_t kBase = 100000000;

// Pairs (most significant first) to little-endian limbs of the integer
// they form; returns the limb count.
int32_t to_limbs(const u8* p, int32_t n, uint64_t* limbs) {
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
void to_pairs(const uint64_t* limbs, int32_t nlimbs, u8* out, int32_t n) {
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

int32_t old_decmul(const dec_t* a, const dec_t* b, dec_t* r) {
  if (is_null(a) || is_null(b)) {
    decsetnull(r);
    return 0;
  }
  int32_t na = a->dec_ndgts, nb = b->dec_ndgts;
  int32_t sign = a->dec_pos == b->dec_pos ? 1 : 0;
  if (na <= 0 || nb <= 0) return old_normalize(r, sign, 0, nullptr, 0);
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
  return old_normalize(r, sign, a->dec_exp + b->dec_exp, work, na + nb);
}

int32_t old_decdiv(const dec_t* a, const dec_t* b, dec_t* r) {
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
  if (na <= 0) return old_normalize(r, sign, exp, nullptr, 0);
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
  return old_normalize(r, sign, exp, Q, 18);
}

int32_t old_deccmp(const dec_t* a, const dec_t* b) {
  if (is_null(a) || is_null(b)) return DECUNKNOWN;
  if (a->dec_pos != b->dec_pos) return a->dec_pos == 1 ? 1 : -1;
  int32_t m = cmp_mag(a, b);
  return a->dec_pos == 1 ? m : -m;
}


}  // namespace olddec

namespace {

using Op = int32_t (*)(const dec_t*, const dec_t*, dec_t*);

struct Gen {
  std::mt19937_64 rng{20261227};
  int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(int percent) { return in(0, 99) < percent; }

  // A value of one of the shapes the arithmetic meets: normal form, sixteen
  // pairs with zeros at the end (left by rounding), leading zero pairs (not
  // normal form, but read as the integer they form), runs of 99 and 0,
  // zero, a zero with another exponent, and null; the bytes beyond the
  // count are random.
  dec_t value(bool leading_zeros_allowed) {
    dec_t d;
    for (char& c : d.dec_dgts) c = static_cast<char>(in(0, 255));
    d.dec_pos = static_cast<int16_t>(in(0, 1));
    d.dec_exp = static_cast<int16_t>(chance(20) ? in(-64, 63) : in(-10, 10));
    int shape = in(0, 99);
    if (shape < 3) {
      d.dec_pos = -1;
      d.dec_ndgts = 0;
      d.dec_exp = 0;
      return d;
    }
    if (shape < 7) {
      d.dec_ndgts = 0;
      d.dec_pos = 1;
      if (shape < 5) d.dec_exp = -64;
      return d;
    }
    int n = chance(30) ? (chance(50) ? 8 : 16) : in(1, 16);
    d.dec_ndgts = static_cast<int16_t>(n);
    for (int i = 0; i < n; ++i) d.dec_dgts[i] = static_cast<char>(in(0, 99));
    if (shape < 20) {
      const int fill = chance(50) ? 99 : 0;
      for (int i = 0; i < n; ++i)
        if (chance(80)) d.dec_dgts[i] = static_cast<char>(fill);
    }
    if (d.dec_dgts[0] == 0) d.dec_dgts[0] = static_cast<char>(in(1, 99));
    if (d.dec_dgts[n - 1] == 0 && !(n == 16 && chance(50))) d.dec_dgts[n - 1] = static_cast<char>(in(1, 99));
    if (shape < 30 && n == 16) {
      for (int i = in(1, 15); i < 16; ++i) d.dec_dgts[i] = 0;
    }
    if (leading_zeros_allowed && shape >= 90) {
      for (int i = 0, z = in(1, n); i < z; ++i) d.dec_dgts[i] = 0;
    }
    return d;
  }
};

std::string bytes(const dec_t& d) {
  std::string s;
  const auto* p = reinterpret_cast<const unsigned char*>(&d);
  char b[4];
  for (size_t i = 0; i < sizeof d; ++i) {
    std::snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  return s;
}

// Runs one case through both routines, with the result in a fresh record
// of random bytes, in the first operand and in the second.
void check(Gen& g, const char* name, Op now, Op before, const dec_t& a, const dec_t& b, int& failures) {
  for (int into = 0; into < 3; ++into) {
    dec_t x1 = a, y1 = b, x2 = a, y2 = b, r1, r2;
    for (size_t i = 0; i < sizeof r1; ++i) reinterpret_cast<char*>(&r1)[i] = static_cast<char>(g.in(0, 255));
    r2 = r1;
    dec_t* out1 = into == 0 ? &r1 : into == 1 ? &x1 : &y1;
    dec_t* out2 = into == 0 ? &r2 : into == 1 ? &x2 : &y2;
    int32_t rc1 = now(&x1, &y1, out1), rc2 = before(&x2, &y2, out2);
    if (rc1 != rc2 || std::memcmp(out1, out2, sizeof(dec_t)) != 0) {
      if (++failures <= 10)
        ADD_FAILURE() << name << " " << dectest::text(a) << " " << dectest::text(b) << " into " << into
                      << "\n  now    rc " << rc1 << ": " << bytes(*out1) << "\n  before rc " << rc2 << ": "
                      << bytes(*out2);
    }
  }
}

TEST(DecimalWordwise, SameBytesAsThePairwiseRoutines) {
  Gen g;
  int failures = 0;
  constexpr int kCases = 200000;
  for (int i = 0; i < kCases; ++i) {
    dec_t a = g.value(true), b = g.value(true);
    if (g.chance(30) && a.dec_ndgts > 0 && b.dec_ndgts > 0)  // overlapping or adjoining exponents
      b.dec_exp = static_cast<int16_t>(std::max(-64, a.dec_exp - g.in(0, 18)));
    if (g.chance(3)) b = a;
    if (g.chance(3)) {
      b = a;
      b.dec_pos = static_cast<int16_t>(a.dec_pos == 1 ? 0 : 1);
    }
    check(g, "add", decadd, olddec::old_decadd, a, b, failures);
    check(g, "sub", decsub, olddec::old_decsub, a, b, failures);
    check(g, "mul", decmul, olddec::old_decmul, a, b, failures);
    int32_t c1 = deccmp(&a, &b), c2 = olddec::old_deccmp(&a, &b);
    if (c1 != c2 && ++failures <= 10)
      ADD_FAILURE() << "cmp " << dectest::text(a) << " " << dectest::text(b) << ": " << c1 << " vs " << c2;
    // The divisor in normal form (see below for others).
    dec_t d = g.value(false);
    check(g, "div", decdiv, olddec::old_decdiv, a, d, failures);
  }
  EXPECT_EQ(failures, 0);
}

// A divisor with leading zero pairs is taken by its value: the quotient is
// the one of its normal form (the pairwise routine lost the leading pairs
// of a quotient 100 times the pairs' width or more, and stopped on a
// divisor of zero pairs with a count).
TEST(DecimalWordwise, DivisorOutsideNormalFormIsTakenByItsValue) {
  using dectest::make;
  using dectest::text;
  dec_t r;
  dec_t a = make(1, 1, {99});
  dec_t b = make(1, 1, {0, 1});  // 0.01 with a leading zero pair
  ASSERT_EQ(decdiv(&a, &b, &r), 0);
  EXPECT_EQ(text(r), "1:2:63");  // 9900
  Gen g;
  for (int i = 0; i < 20000; ++i) {
    dec_t x = g.value(true), y = g.value(false);
    if (x.dec_pos == -1 || y.dec_pos == -1 || y.dec_ndgts <= 0) continue;
    dec_t z = y;  // y with leading zero pairs, same value
    const int k = g.in(1, 16 - y.dec_ndgts < 1 ? 1 : 16 - y.dec_ndgts);
    if (y.dec_ndgts + k > 16 || y.dec_exp + k > 63) continue;
    std::memmove(z.dec_dgts + k, y.dec_dgts, static_cast<size_t>(y.dec_ndgts));
    std::memset(z.dec_dgts, 0, static_cast<size_t>(k));
    z.dec_ndgts = static_cast<int16_t>(y.dec_ndgts + k);
    z.dec_exp = static_cast<int16_t>(y.dec_exp + k);
    dec_t r1, r2;
    int32_t rc1 = decdiv(&x, &y, &r1), rc2 = decdiv(&x, &z, &r2);
    ASSERT_EQ(rc1, rc2) << text(x) << " " << text(y);
    ASSERT_EQ(text(r1), text(r2)) << text(x) << " " << text(y);
  }
  for (int n : {1, 5, 16}) {
    dec_t zero = make(1, 3, std::vector<int>(static_cast<size_t>(n), 0));
    r = make(1, 1, {7});
    EXPECT_EQ(decdiv(&a, &zero, &r), DEC_E_ZERODIV);
    EXPECT_EQ(text(r), "1:-64:");
  }
}

}  // namespace
