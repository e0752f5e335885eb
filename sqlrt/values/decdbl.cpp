// Decimals to and from floats and doubles.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "sqlrt/core.h"
#include "sqlrt/decimal.h"

namespace {

// Converts between decimals, held as base-100 digit pairs with a base-100 exponent, and binary
// floating point. Both directions go through decimal text: from_real pairs up ecvt digits for
// decnormalize, and dectodbl writes a number text for strtod_l. Null crosses as a value whose
// bytes are all 0xFF, which this test recognises and which must be caught before from_real, where
// it would count as a NaN.
bool all_ff(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0xFF) return false;
  return true;
}

// The run-time library's ecvt digits, paired so the point falls between pairs.
int32_t from_real(double v, int32_t ndigits, dec_t* r) {
  if (v == 0.0) {
    decsetzero(r);
    return 0;
  }
  if (!std::isfinite(v)) {  // no decimal holds an infinity or a NaN
    decsetzero(r);
    return DEC_E_OVERFLOW;
  }
  int decpt = 0, sign = 0;
  const char* t = cexp_ecvt(v, ndigits, &decpt, &sign);
  if (!t) {
    decsetzero(r);
    return DEC_E_OVERFLOW;
  }
  unsigned char run[DECSIZE + 1];
  int32_t np = 0;
  size_t len = std::strlen(t), k = 0;
  // An odd decimal position puts the first digit in a pair of its own. 123.45 has decpt 3 and
  // gives the pairs 1, 23, 45 with exponent 2; 12.3 has decpt 2 and gives 12, 30 with exponent 1.
  if (decpt & 1) run[np++] = static_cast<unsigned char>(t[k++] - '0');
  while (k < len && np < DECSIZE + 1) {
    int hi = t[k++] - '0';
    int lo = k < len ? t[k++] - '0' : 0;
    run[np++] = static_cast<unsigned char>(hi * 10 + lo);
  }
  int32_t exp = decpt >= 0 ? (decpt + 1) / 2 : -((-decpt) / 2);
  return decnormalize(r, sign ? 0 : 1, exp, run, np);
}

}  // namespace

extern "C" {

int32_t deccvdbl(double d, dec_t* r) {
  if (all_ff(&d, sizeof d)) {
    decsetnull(r);
    return 0;
  }
  return from_real(d, 16, r);
}

int32_t deccvflt(double f, dec_t* r) {
  float nf = static_cast<float>(f);
  // A null float widened to double no longer has all bytes 0xFF, so a NaN is narrowed back and
  // tested as a float.
  if (all_ff(&f, sizeof f) || (std::isnan(f) && all_ff(&nf, sizeof nf))) {
    decsetnull(r);
    return 0;
  }
  return from_real(f, 8, r);
}

int32_t dectodbl(const dec_t* v, double* out) {
  if (v->dec_pos == -1) {
    std::memset(out, 0xFF, sizeof *out);
    return 0;
  }
  // Sign, "0", point, 32 digits and an exponent of five characters.
  char buf[48];
  char* o = buf;
  if (v->dec_pos == 0) *o++ = '-';
  int32_t n = v->dec_ndgts > 0 ? v->dec_ndgts : 0;
  int32_t x;
  auto pair = [&](int32_t i) {
    int p = static_cast<unsigned char>(v->dec_dgts[i]);
    *o++ = static_cast<char>('0' + p / 10);
    *o++ = static_cast<char>('0' + p % 10);
  };
  // The pairs 12, 34 give "0.1234E-02" for exponent -1, "12.34" for 1 and "1234E02" for 3.
  if (v->dec_exp <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int32_t i = 0; i < n; ++i) pair(i);
    x = v->dec_exp;
  } else if (v->dec_exp < n) {
    for (int32_t i = 0; i < v->dec_exp; ++i) pair(i);
    *o++ = '.';
    for (int32_t i = v->dec_exp; i < n; ++i) pair(i);
    x = 0;
  } else {
    for (int32_t i = 0; i < n; ++i) pair(i);
    if (n == 0) *o++ = '0';
    x = v->dec_exp - n;
  }
  if (x != 0) {
    *o++ = 'E';
    // One step of the base-100 exponent is two decimal places.
    int32_t e = 2 * (x < 0 ? -x : x);
    if (x < 0) *o++ = '-';
    if (e >= 100) *o++ = static_cast<char>('0' + e / 100);
    *o++ = static_cast<char>('0' + e / 10 % 10);
    *o++ = static_cast<char>('0' + e % 10);
  }
  *o = '\0';
  // Created once and kept, so that '.' is read as the decimal point whatever locale the program
  // has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  int* err = cexp_errno();
  *err = 0;
  char* end = nullptr;
  double d = strtod_l(buf, &end, c_locale);
  // The whole text must be consumed without an error; otherwise `out` stays unwritten.
  if (end == buf || *end != '\0' || *err != 0) return DEC_E_OVERFLOW;
  *out = d;
  return 0;
}

int32_t dectoflt(const dec_t* v, float* out) {
  double d;
  int32_t rc = dectodbl(v, &d);
  if (rc != 0) return rc;
  // Checked before narrowing, because a double beyond the float range cannot be converted. Null
  // skips the test, and its NaN narrows to the float null.
  if (v->dec_pos != -1 && std::fabs(d) > FLT_MAX) return DEC_E_OVERFLOW;
  *out = static_cast<float>(d);
  return 0;
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _deccvdbl, deccvdbl, (double, dec_t*));
SQLRT_ALIAS(int32_t, _deccvflt, deccvflt, (double, dec_t*));
SQLRT_ALIAS(int32_t, _dectodbl, dectodbl, (const dec_t*, double*));
SQLRT_ALIAS(int32_t, _dectoflt, dectoflt, (const dec_t*, float*));
