// Text to decimal: deccvasc, with the money settings' separators.
#include <cstring>

#include "decconv_internal.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/money.h"

namespace {

inline bool blank(char c) { return c != '\0' && SQ_ISSPACE(c); }
inline bool digit(char c) { return c != '\0' && SQ_ISDIGIT(c); }

bool starts(const char* p, const monsep_t& s) {
  if (s.len == 1) return *p == s.text[0];
  return s.len > 0 && std::strncmp(p, s.text, static_cast<size_t>(s.len)) == 0;
}

// Only blanks up to the end or a newline.
bool rest_blank(const char* p) {
  for (; *p && *p != '\n'; ++p)
    if (!blank(*p)) return false;
  return true;
}

int32_t hex_value(const char* p, int32_t sign, dec_t* r) {
  // Accumulated in 64 bits: more than that is an overflow, not a wrap.
  uint64_t v = 0;
  for (;; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else break;
    if (v > (UINT64_MAX >> 4)) return DEC_E_OVERFLOW;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (!rest_blank(p)) return DEC_E_BADTEXT;
  return decconv::from_u64(v, sign, r);
}

int32_t parse(const char* p, dec_t* r) {
  // The locale first: its load may rewrite the character tables read below.
  // A text of blanks is null even when the locale cannot be loaded.
  int32_t rc = loc_ensure_init();
  while (blank(*p)) ++p;
  if (!*p) {
    decsetnull(r);
    return 0;
  }
  if (rc != 0) return rc;
  rc = rmoninit();
  if (rc != 0) return rc;
  const monsep_t& dsep = sq_moneyfmt.decimal_sep;
  const monsep_t& tsep = sq_moneyfmt.thousands_sep;
  const bool tsep_blank = tsep.len == 1 && tsep.text[0] == ' ';
  int32_t sign = 1;
  if (*p == '-' || *p == '+') {
    sign = *p == '-' ? 0 : 1;
    ++p;
  }
  if (!digit(*p) && !starts(p, dsep)) return DEC_E_BADTEXT;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return hex_value(p + 2, sign, r);

  char digits[32];
  int32_t nd = 0;
  int32_t dexp = 0;
  bool point = false, significant = false;
  for (;;) {
    if (starts(p, dsep)) {
      if (point) return DEC_E_BADTEXT;
      point = true;
      p += dsep.len;
    } else if (starts(p, tsep)) {
      if (point && !tsep_blank) return DEC_E_BADTEXT;
      p += tsep.len;
    } else if (*p == '0' && !significant) {
      if (point) --dexp;
      ++p;
    } else if (digit(*p)) {
      significant = true;
      if (nd < 32) digits[nd++] = static_cast<char>(*p - '0');
      if (!point) ++dexp;
      ++p;
    } else {
      break;
    }
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    int32_t e = 0;
    while (digit(*p)) {
      if (e < 100000) e = e * 10 + (*p - '0');
      ++p;
    }
    dexp += neg ? -e : e;
    if (dexp < -129 || dexp > 125) return DEC_E_BADTEXT;
  }
  if (!rest_blank(p)) return DEC_E_BADTEXT;
  // Pairs aligned so that the decimal point falls between pairs.
  unsigned char run[DECSIZE];
  int32_t np = 0;
  int32_t k = 0;
  if (dexp & 1) run[np++] = static_cast<unsigned char>(nd > 0 ? digits[k++] : 0);
  while (np < DECSIZE && k < nd) {
    int hi = digits[k++];
    int lo = k < nd ? digits[k++] : 0;
    run[np++] = static_cast<unsigned char>(hi * 10 + lo);
  }
  int32_t exp = dexp >= 0 ? (dexp + 1) / 2 : -((-dexp) / 2);
  return decnormalize(r, sign, exp, run, np);
}

}  // namespace

extern "C" {

int32_t deccvasc(const char* text, int32_t len, dec_t* r) {
  if (!r) return DEC_E_BADTEXT;
  if (!text || len < 0) {
    decsetzero(r);
    return DEC_E_BADTEXT;
  }
  char small[40];
  char* work = small;
  if (len >= static_cast<int32_t>(sizeof small)) {  // len + 1 bytes with the NUL
    work = static_cast<char*>(cexp_malloc(static_cast<size_t>(len) + 1));
    if (!work) {
      decsetzero(r);
      return DEC_E_NOMEM;
    }
  }
  std::memcpy(work, text, static_cast<size_t>(len));
  work[len] = '\0';
  // Every failure leaves zero; the exponent checks keep the value in range.
  dec_t out;
  int32_t rc = parse(work, &out);
  if (work != small) cexp_free(work);
  if (rc != 0) {
    decsetzero(r);
    return rc;
  }
  *r = out;
  return 0;
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _deccvasc, deccvasc, (const char*, int32_t, dec_t*));
