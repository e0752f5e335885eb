// Decimals to and from 16-bit, 32-bit and 64-bit integers.
#include <climits>

#include "decconv_internal.h"
#include "sqlrt/decimal.h"

namespace decconv {

// Ten pairs hold any 64-bit magnitude, which has at most 20 digits. The run is filled from its end
// and passed with exponent 10, so decnormalize lowers the exponent by one for each leading zero
// pair: 12345 fills the last three pairs with 1, 23, 45 and ends with exponent 3.
int32_t from_u64(uint64_t mag, int32_t sign, dec_t* r) {
  unsigned char run[10];
  for (int i = 9; i >= 0; --i) {
    run[i] = static_cast<unsigned char>(mag % 100);
    mag /= 100;
  }
  return decnormalize(r, sign, 10, run, 10);
}

}  // namespace decconv

extern "C" {

int32_t deccvlong(int32_t l, dec_t* r) {
  if (l == INT32_MIN) {
    decsetnull(r);
    return 0;
  }
  uint32_t mag = l < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(l)) : static_cast<uint32_t>(l);
  unsigned char run[5];
  for (int i = 4; i >= 0; --i) {
    run[i] = static_cast<unsigned char>(mag % 100);
    mag /= 100;
  }
  return decnormalize(r, l < 0 ? 0 : 1, 5, run, 5);
}

// -32768 is the 16-bit null, so it is caught here before the 32-bit path would take it for a
// number.
int32_t deccvint(int32_t i, dec_t* r) {
  if (i == -32768) {
    decsetnull(r);
    return 0;
  }
  return deccvlong(i, r);
}

int32_t dectolong(const dec_t* v, int32_t* out) {
  if (v->dec_pos == -1) {
    *out = INT32_MIN;
    return 0;
  }
  if (v->dec_exp > 5) return DEC_E_OVERFLOW;
  if (v->dec_exp == 5) {
    // The range test includes the fraction: 2147483647.5 does not fit.
    static const dec_t kMax = {5, 1, 5, {21, 47, 48, 36, 47}};
    // The magnitude is compared, so -2147483648 is refused too; that value stands for null in the
    // result.
    dec_t mag = *v;
    mag.dec_pos = 1;
    if (deccmp(&mag, &kMax) > 0) return DEC_E_OVERFLOW;
  }
  // Pairs past the exponent are never read, so the fraction is cut toward zero: -1.9 gives -1.
  // Integer pairs beyond the count read as zero.
  int64_t total = 0;
  for (int32_t i = 0; i < v->dec_exp; ++i)
    total = total * 100 + (i < v->dec_ndgts ? static_cast<unsigned char>(v->dec_dgts[i]) : 0);
  *out = static_cast<int32_t>(v->dec_pos == 0 ? -total : total);
  return 0;
}

int32_t dectoint(const dec_t* v, int32_t* out) {
  if (v->dec_pos == -1) {
    *out = -32768;
    return 0;
  }
  int32_t l;
  int32_t rc = dectolong(v, &l);
  if (rc != 0) return rc;
  if (l < -32767 || l > 32767) return DEC_E_OVERFLOW;
  *out = l;
  return 0;
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _deccvlong, deccvlong, (int32_t, dec_t*));
SQLRT_ALIAS(int32_t, _deccvint, deccvint, (int32_t, dec_t*));
SQLRT_ALIAS(int32_t, _dectolong, dectolong, (const dec_t*, int32_t*));
SQLRT_ALIAS(int32_t, _dectoint, dectoint, (const dec_t*, int32_t*));
