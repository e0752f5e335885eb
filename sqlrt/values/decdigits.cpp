// Decimal digit texts (ecvt and fcvt forms) and field text (dectoasc,
// dbltoasc) with the exponent form for narrow fields.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "decconv_internal.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/money.h"

namespace decconv {

char* ensure_buffer(int32_t n, bool* noblock) {
  *noblock = false;
  genthread_t* g = CheckGenInit();
  if (!g) {
    *noblock = true;
    return nullptr;
  }
  if (n < 0) n = 0;
  if (g->gt_cvtbuf && g->gt_cvtcap >= n) return g->gt_cvtbuf;
  int32_t cap = n > 80 ? n : 80;
  auto* b = static_cast<char*>(cexp_realloc(g->gt_cvtbuf, static_cast<size_t>(cap) + 2));
  if (!b) return nullptr;
  g->gt_cvtbuf = b;
  g->gt_cvtcap = cap;
  return b;
}

}  // namespace decconv

namespace {

using decconv::ensure_buffer;

// Writes the separator text; returns its byte length.
int32_t put_sep(char* out) {
  const monsep_t& s = sq_moneyfmt.decimal_sep;
  int32_t n = s.len > 0 ? s.len : 1;
  std::memcpy(out, s.len > 0 ? s.text : ".", static_cast<size_t>(n));
  return n;
}

int32_t sep_len() { return sq_moneyfmt.decimal_sep.len > 0 ? sq_moneyfmt.decimal_sep.len : 1; }

// "00" .. "99": the two digits of a pair.
constexpr char kPairDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two characters of a pair as they lie in memory; a byte above 99 is
// no pair but gives the characters decdigitstr gives it.
inline uint16_t pair_chars(unsigned p) {
  uint16_t c;
  if (p < 100) {
    std::memcpy(&c, kPairDigits + 2 * p, 2);
  } else {
    const char t[2] = {static_cast<char>('0' + p / 10), static_cast<char>('0' + p % 10)};
    std::memcpy(&c, t, 2);
  }
  return c;
}

// The display digits of decdigitstr (mode 2) with its buffer and results,
// built from the pairs through a table; its length goes to *tlen. Texts
// longer than the buffer's first 80 characters take decdigitstr itself.
// `n` is at least 0.
char* display_digits(const dec_t* v, int32_t n, int32_t* decpt, int32_t* sign, int32_t* tlen) {
  const int32_t pairs = v->dec_ndgts < DECSIZE ? v->dec_ndgts : DECSIZE;
  // A first pair below 10 starts with the 0 that is dropped.
  const bool drop = pairs > 0 && static_cast<unsigned char>(v->dec_dgts[0]) < 10;
  const int32_t len = (pairs > 0 ? 2 * pairs : 0) - (drop ? 1 : 0);
  int32_t dp = v->dec_ndgts > 0 ? 2 * v->dec_exp - (drop ? 1 : 0) : 0;
  const int64_t grown = static_cast<int64_t>(n) + (dp < 0 ? -dp : dp);
  if (grown > 80) {
    char* t = decdigitstr(v, n, decpt, sign, 2);
    if (t) *tlen = static_cast<int32_t>(std::strlen(t));
    return t;
  }
  n = static_cast<int32_t>(grown);
  // Up to 80 characters both of decdigitstr's requests come to this one,
  // and the buffer (at least 82 bytes) holds all 32 digits.
  bool noblock;
  char* out = ensure_buffer(n, &noblock);
  if (!out) return nullptr;
  const auto* dg = reinterpret_cast<const unsigned char*>(v->dec_dgts);
  int32_t i = 0;
  char* o = out;
  if (drop) {
    *o++ = static_cast<char>('0' + dg[0]);
    i = 1;
  }
  // Four pairs to one 8-byte store.
  for (; i + 4 <= pairs; i += 4, o += 8) {
    uint64_t w = 0;
    for (int32_t k = 0; k < 4; ++k) w |= static_cast<uint64_t>(pair_chars(dg[i + k])) << (16 * k);
    std::memcpy(o, &w, 8);
  }
  for (; i < pairs; ++i, o += 2) {
    const uint16_t c = pair_chars(dg[i]);
    std::memcpy(o, &c, 2);
  }
  if (len <= n) {
    std::memset(out + len, '0', static_cast<size_t>(n - len));
  } else {
    if (out[n] >= '5') {
      int32_t j = n - 1;
      for (; j >= 0; --j) {
        if (++out[j] <= '9') break;
        out[j] = '0';
      }
      if (j < 0) {  // the first character overflowed: capacity + 2 holds it
        ++dp;
        ++n;
        out[0] = '1';
        std::memset(out + 1, '0', static_cast<size_t>(n - 1));
      }
    }
  }
  out[n] = '\0';
  *sign = v->dec_pos == 0 ? 1 : 0;
  *decpt = dp;
  *tlen = n;
  return out;
}

// The field text of dectoasc (dbl false) and dbltoasc (dbl true).
int32_t to_field(const dec_t* v, char* field, int32_t width, int32_t places, bool dbl) {
  if (width < 0) width = 0;
  if (v->dec_pos == -1) {
    std::memset(field, ' ', static_cast<size_t>(width));
    return 0;
  }
  if (!dbl) {
    int32_t rc = loc_ensure_init();
    if (rc != 0) return rc;
  }
  int32_t rc = rmoninit();
  if (rc != 0) return rc;
  if (places < 0) {
    if (v->dec_ndgts <= 0) {
      places = 1;
    } else {
      places = 2 * (v->dec_ndgts - v->dec_exp);
      if (static_cast<unsigned char>(v->dec_dgts[v->dec_ndgts - 1]) % 10 == 0) --places;
      if (places < 1) places = 1;
    }
  }
  // Past the width no count of places fits and, beyond the 32 digits and
  // 128 positions a value can have, none rounds differently: a larger count
  // gives the same field, so it is capped to keep the sums below in range.
  if (places > width && places - width > 160) places = width + 160;
  std::memset(field, ' ', static_cast<size_t>(width));
  const int32_t extra = sep_len() - 1;  // bytes of the separator beyond its one position
  int32_t decpt = 0, neg = 0;
  for (;;) {
    int32_t tlen = 0;
    char* text = display_digits(v, places, &decpt, &neg, &tlen);
    if (!text) return DEC_E_NOMEM;
    int32_t needed = neg + (decpt > 1 ? decpt : 1) + (places > 0 ? 1 + places : 0);
    int32_t bytes = needed + (places > 0 ? extra : 0);
    if (bytes <= width) {
      if (dbl && decpt <= 0) {
        // Below 1: no zeros at the end of the digits; NULs fill the field.
        while (tlen > 1 && text[tlen - 1] == '0') --tlen;
        if (tlen == 0) {
          text = const_cast<char*>("00");
          tlen = 2;
        }
      }
      char* o = field;
      bool minus = neg != 0;
      if (decpt <= 0) {
        if (!dbl && minus) {
          bool zeros = true;
          for (int32_t i = 0; i < places + decpt && i < tlen; ++i)
            if (text[i] != '0') zeros = false;
          if (zeros) minus = false;
        }
        if (minus) *o++ = '-';
        *o++ = '0';
      } else {
        if (minus) *o++ = '-';
        std::memcpy(o, text, static_cast<size_t>(decpt));
        o += decpt;
      }
      if (places > 0) {
        o += put_sep(o);
        // Zeros for the positions before the first digit, the digits, then
        // the filler past the text.
        const int32_t ti = decpt > 0 ? decpt : 0;
        const int32_t lead = decpt < 0 ? (-decpt < places ? -decpt : places) : 0;
        const int32_t left = tlen > ti ? tlen - ti : 0;
        const int32_t copy = places - lead < left ? places - lead : left;
        std::memset(o, '0', static_cast<size_t>(lead));
        std::memcpy(o + lead, text + ti, static_cast<size_t>(copy));
        std::memset(o + lead + copy, dbl ? '\0' : '0', static_cast<size_t>(places - lead - copy));
      }
      return 0;
    }
    if (decpt < -3 || decpt <= -places) break;
    int32_t excess = bytes - width;
    if (excess <= places) {
      places -= excess;
    } else if (excess == places + 1 + extra && places > 0) {
      places = 0;
    } else {
      break;
    }
  }
  return dectoexpasc(v, field, width, decpt, neg);
}

}  // namespace

extern "C" {

char* decdigitstr(const dec_t* v, int32_t n, int32_t* decpt, int32_t* sign, int32_t mode) {
  if (n < 0) n = 0;
  // Room for the growth by the decimal position and a carry digit (no
  // buffer of such a count can be had anyway).
  if (n > INT32_MAX - 512) n = INT32_MAX - 512;
  bool noblock;
  char* buf = ensure_buffer(n, &noblock);
  if (!buf) return nullptr;
  if (v->dec_pos == -1) {
    std::memset(buf, ' ', static_cast<size_t>(n));
    buf[n] = '\0';
    return buf;
  }
  *sign = v->dec_pos == 0 ? 1 : 0;
  int32_t dp = v->dec_ndgts > 0 ? 2 * v->dec_exp : 0;
  char digits[2 * DECSIZE + 1];
  int32_t len = 0;
  for (int32_t i = 0; i < v->dec_ndgts && i < DECSIZE; ++i) {
    int p = static_cast<unsigned char>(v->dec_dgts[i]);
    digits[len++] = static_cast<char>('0' + p / 10);
    digits[len++] = static_cast<char>('0' + p % 10);
  }
  int32_t start = 0;
  if (len > 0 && digits[0] == '0') {
    start = 1;
    --dp;
  }
  len -= start;
  if (mode == 1) n += dp;
  else if (mode == 2) n += dp < 0 ? -dp : dp;
  if (mode == 1 && n < 0) {
    *decpt = 0;
    buf[0] = '0';
    buf[1] = '\0';
    return buf;
  }
  if (n < 0) n = 0;
  buf = ensure_buffer(n, &noblock);  // capacity + 2 bytes: room for a carry digit and NUL
  if (!buf) return nullptr;
  if (len <= n) {
    std::memcpy(buf, digits + start, static_cast<size_t>(len));
    std::memset(buf + len, '0', static_cast<size_t>(n - len));
  } else {
    std::memcpy(buf, digits + start, static_cast<size_t>(n));
    if (digits[start + n] >= '5') {
      int32_t i = n - 1;
      for (; i >= 0; --i) {
        if (++buf[i] <= '9') break;
        buf[i] = '0';
      }
      if (i < 0) {  // the first character overflowed
        ++dp;
        if (mode != 0) ++n;
        buf[0] = '1';
        for (int32_t k = 1; k < n; ++k) buf[k] = '0';
      }
    }
  }
  buf[n] = '\0';
  *decpt = dp;
  return buf;
}

char* dececvt(const dec_t* v, int32_t ndigit, int32_t* decpt, int32_t* sign) {
  return decdigitstr(v, ndigit, decpt, sign, 0);
}

char* decfcvt(const dec_t* v, int32_t places, int32_t* decpt, int32_t* sign) {
  return decdigitstr(v, places, decpt, sign, 1);
}

static int32_t digits_into(const dec_t* v, int32_t n, int32_t* decpt, int32_t* sign, char* buf,
                           int32_t size, int32_t mode) {
  if (!CheckGenInit()) return DEC_E_NOMEM;
  if (!buf || size <= 0) return DEC_E_NOFIT;
  char* t = decdigitstr(v, n, decpt, sign, mode);
  if (!t) return DEC_E_NOFIT;
  size_t len = std::strlen(t);
  if (len >= static_cast<size_t>(size)) return DEC_E_NOFIT;
  std::memcpy(buf, t, len + 1);
  return 0;
}

int32_t dlx_dececvt(const dec_t* v, int32_t ndigit, int32_t* decpt, int32_t* sign, char* buf,
                    int32_t size) {
  return digits_into(v, ndigit, decpt, sign, buf, size, 0);
}

int32_t dlx_decfcvt(const dec_t* v, int32_t places, int32_t* decpt, int32_t* sign, char* buf,
                    int32_t size) {
  return digits_into(v, places, decpt, sign, buf, size, 1);
}

int32_t dectoexpasc(const dec_t* v, char* field, int32_t width, int32_t decpt, int32_t neg) {
  const int32_t extra = sep_len() - 1;
  auto fixed = [&](int32_t e) { return neg + 4 + (e < 0) + (e < -99 || e > 99); };
  int32_t e = decpt - 1;
  int32_t c = fixed(e);
  for (;;) {
    if (c >= width) {
      std::memset(field, '*', static_cast<size_t>(width > 0 ? width : 0));
      return -1;
    }
    int32_t n = width - c, dp = 0, sg = 0;
    char* t = dececvt(v, n, &dp, &sg);
    if (!t) return DEC_E_NOMEM;
    int32_t len = static_cast<int32_t>(std::strlen(t));
    while (len > 1 && t[len - 1] == '0') --len;
    int32_t ne = dp - 1;
    // Rounding may lengthen the exponent, and a long separator takes bytes.
    int32_t total = fixed(ne) + (len > 1 ? len + extra : 0);
    if (total > width) {
      if (fixed(ne) > c) {
        c = fixed(ne);
        continue;
      }
      ++c;
      continue;
    }
    std::memset(field, ' ', static_cast<size_t>(width));
    char* o = field;
    if (neg) *o++ = '-';
    *o++ = t[0];
    if (len > 1) {
      o += put_sep(o);
      std::memcpy(o, t + 1, static_cast<size_t>(len - 1));
      o += len - 1;
    }
    *o++ = 'e';
    int32_t ae = ne;
    if (ae < 0) {
      *o++ = '-';
      ae = -ae;
    }
    if (ae >= 100) *o++ = static_cast<char>('0' + ae / 100);
    *o++ = static_cast<char>('0' + ae / 10 % 10);
    *o++ = static_cast<char>('0' + ae % 10);
    return 0;
  }
}

int32_t dectoasc(const dec_t* v, char* field, int32_t width, int32_t places) {
  if (!v || !field) return -1;
  return to_field(v, field, width, places, false);
}

int32_t dbltoasc(const dec_t* v, char* field, int32_t width, int32_t places) {
  if (!v || !field) return -1;
  return to_field(v, field, width, places, true);
}

}  // extern "C"

SQLRT_ALIAS(char*, _dececvt, dececvt, (const dec_t*, int32_t, int32_t*, int32_t*));
SQLRT_ALIAS(char*, _decfcvt, decfcvt, (const dec_t*, int32_t, int32_t*, int32_t*));
SQLRT_ALIAS(int32_t, _dectoasc, dectoasc, (const dec_t*, char*, int32_t, int32_t));
