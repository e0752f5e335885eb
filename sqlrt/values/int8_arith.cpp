// Arithmetic, comparison, packing and the small integer conversions of
// eight-byte integers.
#include "int8_internal.h"

#include <cstring>
#include <hostbase/byteorder.h>

namespace sqlrt::int8 {

namespace {

constexpr uint64_t kBit63 = uint64_t{1} << 63;
constexpr int kOverflow = -1284;

bool isnull(const dlx_int8_t* v) { return v->sign == 0; }
bool neg(const dlx_int8_t* v) { return v->sign == -1; }

// a + b where b's sign is taken as bsign.
int signed_add(const dlx_int8_t* a, const dlx_int8_t* b, int16_t bsign, dlx_int8_t* r,
               bool check) {
  // A null operand makes the result null and still returns 0, so the return code alone does not
  // tell a caller that r holds a number.
  if (isnull(a) || isnull(b)) {
    set_null(*r);
    return 0;
  }
  const uint64_t ma = mag(*a), mb = mag(*b);
  const bool na = neg(a), nb = bsign == -1;
  if (check && ((ma | mb) & kBit63) == 0) {
    // Both magnitudes fit 63 bits: two's complement arithmetic decides.
    const uint64_t sa = -static_cast<uint64_t>(na), sb = -static_cast<uint64_t>(nb);
    // XOR with an all-ones mask followed by subtracting that mask negates; a zero mask changes
    // nothing. For a magnitude of 5 with a negative sign, 5 ^ ~0 is -6, and -6 - (-1) is -5.
    const auto x = static_cast<int64_t>((ma ^ sa) - sa), y = static_cast<int64_t>((mb ^ sb) - sb);
    int64_t s;
    // INT64_MIN is refused although the addition itself fits, because its magnitude 2^63 would set
    // bit 63.
    if (__builtin_add_overflow(x, y, &s) || s == INT64_MIN) return kOverflow;
    const uint64_t ss = -static_cast<uint64_t>(s < 0);
    set(*r, (static_cast<uint64_t>(s) ^ ss) - ss, s < 0 ? -1 : 1);
    return 0;
  }
  uint64_t m;
  int16_t sign;
  // Reached with check off, or when an operand already has bit 63 set, so the work is done on
  // unsigned magnitudes: equal signs add, different signs subtract the smaller from the larger. -7
  // + 5 takes 7 - 5 = 2 and keeps the minus of the larger operand.
  if (na == nb) {
    if (__builtin_add_overflow(ma, mb, &m)) return kOverflow;
    sign = na ? -1 : 1;
  } else if (ma >= mb) {
    m = ma - mb;
    sign = na && ma > mb ? -1 : 1;
  } else {
    m = mb - ma;
    sign = nb ? -1 : 1;
  }
  if (check && (m & kBit63)) return kOverflow;
  set(*r, m, sign);
  return 0;
}

}  // namespace

int addcore(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* r, bool check) {
  return signed_add(a, b, b->sign, r, check);
}

int subcore(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* r, bool check) {
  // Subtraction is addition with b's sign flipped. A null b yields -1 here, but signed_add tests b
  // itself for null before it uses bsign.
  return signed_add(a, b, static_cast<int16_t>(neg(b) ? 1 : -1), r, check);
}

int mulcore(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* r, bool check) {
  if (isnull(a) || isnull(b)) {
    set_null(*r);
    return 0;
  }
  uint64_t m;
  // A product beyond 64 bits fails even with check off; check only lowers the limit to 63 bits.
  if (__builtin_mul_overflow(mag(*a), mag(*b), &m)) return kOverflow;
  if (check && (m & kBit63)) return kOverflow;
  set(*r, m, neg(a) != neg(b) ? -1 : 1);
  return 0;
}

// Nulls are handled before the zero test, so null divided by zero is null, not -1202. On -1202
// neither output is written. -7 / 2 gives quotient -3 and remainder -1.
int divrem(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* q, dlx_int8_t* rem) {
  if (isnull(a) || isnull(b)) {
    set_null(*q);
    if (rem) set_null(*rem);
    return 0;
  }
  const uint64_t ma = mag(*a), mb = mag(*b);
  if (mb == 0) return -1202;
  const dlx_int8_t ac = *a;  // the quotient may overwrite a
  const int16_t qs = neg(a) != neg(b) ? -1 : 1;
  set(*q, ma / mb, qs);
  if (rem) set(*rem, ma % mb, ac.sign);
  return 0;
}

// Signs are ignored, and a null made by set_null compares like a zero, so callers must sort out
// nulls themselves.
int cmpmag(const dlx_int8_t* a, const dlx_int8_t* b) {
  const uint64_t ma = mag(*a), mb = mag(*b);
  return ma < mb ? -1 : ma > mb ? 1 : 0;
}

bool iszero(const dlx_int8_t* v) { return v->sign != 0 && v->low == 0 && v->high == 0; }

// Nulls are settled first because dlx_int8cmp answers them with -2, which a caller could take for
// "less".
int cmpnull(const dlx_int8_t* a, const dlx_int8_t* b) {
  if (isnull(a)) return isnull(b) ? 0 : -1;
  if (isnull(b)) return 1;
  return dlx_int8cmp(a, b);
}

int inc(dlx_int8_t* v) {
  if (isnull(v)) {
    set_null(*v);
    return -2;
  }
  const dlx_int8_t one{1, 0, 1};
  dlx_int8_t r;
  // On overflow addcore returns before writing r, so 2^63 - 1 becomes 1 through this assignment.
  if (addcore(v, &one, &r, true) != 0) r = one;  // wraps to 1
  *v = r;
  return 0;
}

}  // namespace sqlrt::int8

using namespace sqlrt::int8;

namespace {


}  // namespace

extern "C" {

// The area takes ten bytes: the sign in two, then the low word, then the high word, each
// big-endian. The value 1 is stored as 00 01 00 00 00 01 00 00 00 00. ldint8 must keep the same
// order.
SQLRT_API void stint8(const dlx_int8_t* value, char* area) {
  const auto s = static_cast<uint16_t>(value->sign);
  area[0] = static_cast<char>(s >> 8);
  area[1] = static_cast<char>(s);
  hb_put_be32(area + 2, value->low);
  hb_put_be32(area + 6, value->high);
}

SQLRT_API void ldint8(const char* area, dlx_int8_t* value) {
  // Read as unsigned bytes, so that a byte such as 0xFF is not sign-extended when the sign is put
  // together.
  const auto* u = reinterpret_cast<const unsigned char*>(area);
  value->sign = static_cast<int16_t>((u[0] << 8) | u[1]);
  value->low = hb_get_be32(area + 2);
  value->high = hb_get_be32(area + 6);
}

SQLRT_API int dlx_int8cvlong(int32_t value, dlx_int8_t* result) {
  if (value == INT32_MIN) {
    set_null(*result);
    return 0;
  }
  const int64_t v = value;
  set(*result, static_cast<uint64_t>(v < 0 ? -v : v), v < 0 ? -1 : 1);
  return 0;
}

SQLRT_API int dlx_int8cvint(int value, dlx_int8_t* result) {
  // Only -32768 stands for null; other values outside the 16-bit range, such as 40000, convert
  // normally.
  if (value == -32768) {
    set_null(*result);
    return 0;
  }
  return dlx_int8cvlong(value, result);
}

SQLRT_API int dlx_int8tolong(const dlx_int8_t* value, int32_t* result) {
  if (value->sign == 0) {
    *result = INT32_MIN;
    return 0;
  }
  // The limit is the same for both signs, so -2147483648 is an overflow: that bit pattern is the
  // null mark of the result.
  if (value->high != 0 || value->low >= 0x80000000u) return -1284;
  const auto v = static_cast<int32_t>(value->low);
  *result = value->sign == -1 ? -v : v;
  return 0;
}

SQLRT_API int dlx_int8toint4(const dlx_int8_t* value, int32_t* result) {
  return dlx_int8tolong(value, result);
}

SQLRT_API int dlx_int8toint(const dlx_int8_t* value, int* result) {
  // Null must be caught before the call below, which would turn it into INT32_MIN and so fail the
  // range test.
  if (value->sign == 0) {
    *result = -32768;
    return 0;
  }
  int32_t l;
  if (dlx_int8tolong(value, &l) != 0 || l < -32767 || l > 32767) return -1214;
  *result = l;
  return 0;
}

SQLRT_API int dlx_int8toint2(const dlx_int8_t* value, int16_t* result) {
  int i;
  const int rc = dlx_int8toint(value, &i);
  if (rc == 0) *result = static_cast<int16_t>(i);
  return rc;
}

SQLRT_API int dlx_int8add(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* result) {
  return addcore(a, b, result, true);
}

SQLRT_API int dlx_int8sub(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* result) {
  return subcore(a, b, result, true);
}

SQLRT_API int dlx_int8mul(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* result) {
  return mulcore(a, b, result, true);
}

SQLRT_API int dlx_int8div(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* quotient) {
  return divrem(a, b, quotient, nullptr);
}

SQLRT_API int dlx_int8cmp(const dlx_int8_t* a, const dlx_int8_t* b) {
  if (a->sign == 0 || b->sign == 0) return -2;
  const uint64_t ma = mag(*a), mb = mag(*b);
  if (ma == 0 && mb == 0) return 0;  // a stored negative zero equals zero
  const bool na = a->sign == -1, nb = b->sign == -1;
  if (na != nb) return na ? -1 : 1;
  const int r = ma < mb ? -1 : ma > mb ? 1 : 0;
  return na ? -r : r;
}

SQLRT_API void dlx_int8copy(const dlx_int8_t* source, dlx_int8_t* destination) {
  std::memcpy(destination, source, sizeof(dlx_int8_t));
}

}  // extern "C"
