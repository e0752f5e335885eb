// Eight-byte integers to and from text, decimals and floating values.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "int8_internal.h"
#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/money.h"
#include "sqlrt/typeinfo.h"

using namespace sqlrt::int8;

namespace {

constexpr uint64_t kBit63 = uint64_t{1} << 63;
constexpr int kBad = -1213;
constexpr int kOverflow = -1284;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool matches(const char* p, const char* end, const monsep_t& sep) {
  // An empty separator matches nowhere, and the length test keeps memcmp inside the text.
  return sep.len > 0 && end - p >= sep.len && std::memcmp(p, sep.text, sep.len) == 0;
}

// A 32-bit integer with optional blanks and sign (the exponent of a number).
bool read_long(const char* p, const char* end, int32_t& out) {
  while (p < end && is_blank(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  int64_t v = 0;
  int nd = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Testing after each digit keeps v far from 64-bit overflow however long the text is. Since
    // the magnitude is what is tested, -2147483648 is rejected too.
    if (v > INT32_MAX) return false;
    ++nd;
  }
  while (p < end && is_blank(*p)) ++p;
  // At least one digit is required and nothing may follow the trailing blanks, so "5e" and "5e2x"
  // both fail in the caller.
  if (nd == 0 || p != end) return false;
  out = static_cast<int32_t>(neg ? -v : v);
  return true;
}

// Byte length of the character that ends at e (text starts at s): 1 in a
// single-byte code set.
int char_before(const char* s, const char* e) {
  // Without a locale handle, or when no previous character is found, the byte counts as a
  // character of its own.
  locale_handle* h = ncx_env;
  if (!h || h->single_byte) return 1;
  if (static_cast<unsigned char>(e[-1]) < 0x80) return 1;
  const char* q = nc_full_mbsprev(h, s, e);
  return q && q < e ? static_cast<int>(e - q) : 1;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above both bases in use, so the caller's d >= base test also rejects characters that are
  // no digits.
  return 99;
}

}  // namespace

extern "C" {

SQLRT_API int dlx_int8cvasc(const char* text, int length, dlx_int8_t* result) {
  // Empty text is null, but text of blanks only is not: it reaches the first-digit test below and
  // gives -1213.
  if (length <= 0 || text[0] == 0) {
    set_null(*result);
    return 0;
  }
  const char* end = static_cast<const char*>(std::memchr(text, 0, static_cast<size_t>(length)));
  if (!end) end = text + length;
  const char* p = text;
  while (p < end && is_blank(*p)) ++p;
  // rmoninit must succeed before the separators in sq_moneyfmt are read.
  const int mi = rmoninit();
  if (mi != 0) return mi;
  const monsep_t& dsep = sq_moneyfmt.decimal_sep;
  const monsep_t& tsep = sq_moneyfmt.thousands_sep;
  int16_t sign = 1;
  if (p < end && (*p == '-' || *p == '+')) sign = *p++ == '-' ? -1 : 1;
  if (p >= end || !((*p >= '0' && *p <= '9') || matches(p, end, dsep))) return kBad;
  int base = 10;
  int32_t exponent = 0;
  const char* digits_end = end;
  // The exponent search is left out for hexadecimal, where 'e' is a digit.
  if (*p == '0' && p + 1 < end && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else {
    for (const char* q = p; q < end; ++q) {
      if (*q == 'e' || *q == 'E') {
        if (!read_long(q + 1, end, exponent)) return kBad;
        digits_end = q;
        break;
      }
    }
  }
  while (digits_end > p && is_blank(digits_end[-1])) --digits_end;
  // A fraction is dropped without rounding.
  if (dsep.len > 0) {
    // Searches backwards, so the last decimal separator ends the digits. With "." as separator,
    // "12.9" leaves "12" and ".5" leaves no digits, which gives 0.
    for (const char* q = digits_end - dsep.len; q >= p; --q)
      if (std::memcmp(q, dsep.text, dsep.len) == 0) {
        digits_end = q;
        break;
      }
  }
  // A blank between digits is an error unless it is part of the thousands separator.
  for (const char* q = p; q < digits_end; ++q)
    if (is_blank(*q) && !(tsep.len > 0 && matches(q, digits_end, tsep))) return kBad;
  uint64_t value = 0, mult = 1;
  const bool check = base == 10;
  // Digits are taken from right to left, with mult as the weight of the next one. "12,345" with a
  // comma as thousands separator adds 5, 40 and 300, skips the comma, then adds 2000 and 10000.
  for (const char* e = digits_end; e > p;) {
    if (tsep.len > 0 && e - p >= tsep.len && std::memcmp(e - tsep.len, tsep.text, tsep.len) == 0) {
      e -= tsep.len;
      continue;
    }
    if (char_before(p, e) != 1) break;  // not a single byte: keep what we have
    const int d = digit_value(e[-1]);
    if (d >= base) return kBad;
    --e;
    uint64_t prod;
    if (__builtin_mul_overflow(static_cast<uint64_t>(d), mult, &prod)) return kOverflow;
    if (check && (prod & kBit63)) return kOverflow;
    if (__builtin_add_overflow(value, prod, &value)) return kOverflow;
    if (check && (value & kBit63)) return kOverflow;
    // The weight grows only while text remains, so 19 decimal or 16 hexadecimal digits pass
    // without mult overflowing. A twentieth decimal digit needs the weight 10^19, which has bit 63
    // set, and so overflows even if that digit is a leading zero.
    if (e > p) {
      if (__builtin_mul_overflow(mult, static_cast<uint64_t>(base), &mult) || (mult & kBit63))
        return kOverflow;
    }
  }
  if (base == 16) {
    sign = 1;  // the text's sign is not used for hexadecimal
    // Hexadecimal text is read as a 64-bit two's complement pattern: 0xFFFFFFFFFFFFFFFF becomes
    // magnitude 1 with sign -1. The pattern 0x8000000000000000 is refused because its magnitude
    // needs bit 63.
    if (value & kBit63) {
      if (value == kBit63) return kOverflow;
      value = ~value + 1;
      sign = -1;
    }
  }
  // A decimal exponent; a zero stays zero however large the exponent.
  for (int64_t i = 0; value != 0 && i < std::abs(static_cast<int64_t>(exponent)); ++i) {
    if (exponent > 0) {
      if (__builtin_mul_overflow(value, uint64_t{10}, &value) || (value & kBit63)) return kOverflow;
    } else {
      value /= 10;
    }
  }
  set(*result, value, sign);
  return 0;
}

SQLRT_API int dlx_int8toasc(const dlx_int8_t* value, char* buffer, int size) {
  if (size <= 0) return value->sign == 0 ? 0 : -1207;
  if (value->sign == 0) {
    // Null fills the whole buffer with blanks and writes no terminating NUL; the overflow case
    // below does the same with asterisks.
    std::memset(buffer, ' ', static_cast<size_t>(size));
    return 0;
  }
  // Filled from the end backwards. Twenty digits, a minus and the NUL need 22 bytes.
  char tmp[24];
  char* q = tmp + sizeof tmp;
  *--q = 0;
  uint64_t m = mag(*value);
  do {
    *--q = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  // The magnitude is tested as well, so a stored negative zero prints as "0".
  if (value->sign == -1 && mag(*value) != 0) *--q = '-';
  const size_t len = std::strlen(q);
  // The terminator needs a byte too: "12345" does not fit a size of 5.
  if (len >= static_cast<size_t>(size)) {
    std::memset(buffer, '*', static_cast<size_t>(size));
    return -1207;
  }
  std::memcpy(buffer, q, len + 1);
  return 0;
}

SQLRT_API int dlx_int8cvdec(const dec_t* value, dlx_int8_t* result) {
  if (value->dec_pos == DECPOSNULL) {
    set_null(*result);
    return 0;
  }
  dec_t v;
  deccopy(value, &v);
  // Works on a copy, so the caller's decimal keeps its fraction.
  dectrunc(&v, 0);
  char text[26];
  const int rc = dectoasc(&v, text, 25, 0);
  if (rc != 0) return kOverflow;
  text[25] = 0;
  return dlx_int8cvasc(text, 25, result);
}

SQLRT_API int dlx_int8todec(const dlx_int8_t* value, dec_t* result) {
  if (value->sign == 0) {
    decsetnull(result);
    return 0;
  }
  // The longest text is 21 characters, so the size of 25 passed below is always enough.
  char text[26];
  const int rc = dlx_int8toasc(value, text, 25);
  if (rc != 0) return rc;
  return deccvasc(text, static_cast<int32_t>(std::strlen(text)), result);
}

SQLRT_API int dlx_int8cvdbl(double value, dlx_int8_t* result) {
  dlx_int8_t r{0, 0, 1};
  if (risnull(host_double, reinterpret_cast<const char*>(&value))) {
    set_null(*result);
    return 0;
  }
  const double a = std::fabs(value);
  // Below 2^31 the cast drops the fraction directly: -3.9 becomes -3, and -0.5 becomes a zero that
  // set makes positive.
  if (a < 2147483648.0) {
    set(r, static_cast<uint64_t>(a), value < 0 ? -1 : 1);
    *result = r;
    return 0;
  }
  // Larger values go through their plain integral text.
  char text[400];
  // The largest finite double has 309 integral digits, so the buffer holds any of them.
  // dlx_int8cvasc then applies the range limit, and 2^63 comes back as -1284.
  std::snprintf(text, sizeof text, "%.0f", std::trunc(a));
  const int rc = dlx_int8cvasc(text, static_cast<int>(std::strlen(text)), &r);
  if (rc != 0) return rc;
  // The text was made from the absolute value, so the sign is put back here. The magnitude is at
  // least 2^31, so no negative zero can arise.
  if (value < 0) r.sign = -1;
  *result = r;
  return 0;
}

SQLRT_API int dlx_int8cvflt(double value, dlx_int8_t* result) {
  // The narrowed copy serves only the null test; the conversion below uses the double as passed.
  const float f = static_cast<float>(value);
  if (risnull(host_float, reinterpret_cast<const char*>(&f))) {
    set_null(*result);
    return 0;
  }
  return dlx_int8cvdbl(value, result);
}

SQLRT_API int dlx_int8todbl(const dlx_int8_t* value, double* result) {
  if (value->sign == 0) {
    rsetnull(host_double, reinterpret_cast<char*>(result));
    return 0;
  }
  const double d = static_cast<double>(mag(*value));  // correctly rounded, as strtod
  *result = value->sign == -1 ? -d : d;
  return 0;
}

SQLRT_API int dlx_int8toflt(const dlx_int8_t* value, float* result) {
  if (value->sign == 0) {
    // A null float is written as four bytes of 0xFF, without going through rsetnull.
    std::memset(result, 0xFF, sizeof(float));
    return 0;
  }
  double d;
  const int rc = dlx_int8todbl(value, &d);
  const double a = std::fabs(d);
  if (rc != 0 || (a != 0 && (a > 3.4028234663852886e38 || a < 1.401298464324817e-45)))
    return -1222;
  *result = static_cast<float>(d);
  return 0;
}

}  // extern "C"
