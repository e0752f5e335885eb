// Byte, string and fixed-text helpers, and the floating null patterns.
#include <cstring>

#include "ntshim/lexicore.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

extern "C" {

// Bytes compare as unsigned, so 0x80 sorts after 0x7F whatever the sign of plain char. The first
// difference gives -1 or 1; a length of zero or less compares equal. Neither pointer is checked
// for null.
int32_t bycmpr(const void* a, const void* b, int32_t len) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (int32_t i = 0; i < len; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// Overlap is tested first because memcpy is only defined for disjoint ranges. A null pointer, a
// length of zero or less, or a copy onto itself does nothing, which lets callers pass a null
// source with length 0.
void bycopy(const void* src, void* dst, int32_t len) {
  if (!src || !dst || len <= 0 || src == dst) return;
  const auto* s = static_cast<const char*>(src);
  auto* d = static_cast<char*>(dst);
  if (d + len <= s || s + len <= d) cexp_memcpy(d, s, static_cast<size_t>(len));
  else std::memmove(d, s, static_cast<size_t>(len));  // as if through a copy of the source
}

int32_t dlx_byleng(const char* s, int32_t len) {
  if (!s) return 0;
  while (len > 0 && s[len - 1] == ' ') --len;
  return len > 0 ? len : 0;
}

// In a single-byte locale only trailing blanks are cut. Otherwise the walk remembers where the
// latest run of blanks began: "ab  " sets run to 2 and returns 2. A NUL byte is stepped over
// without ending a blank run, and a character that cannot be measured ends the walk.
int32_t byleng(const char* s, int32_t len) {
  if (!s || len <= 0) return 0;
  locale_handle* h = ncx_env;
  if (!h || h->single_byte) return dlx_byleng(s, len);
  // Walk by characters: a trailing run of blank characters is not counted.
  int32_t pos = 0, run = -1;
  while (pos < len) {
    if (s[pos] == '\0') {
      ++pos;
      continue;
    }
    int32_t left = len - pos;
    int32_t l = nc_full_mblen(h, s + pos, left < 4 ? left : 4);
    if (l < 1) break;
    bool blank = _nc_im_ismctype(h, s + pos, NC_BLANK) && !_nc_im_ismctype(h, s + pos, NC_CNTRL);
    if (blank) {
      if (run < 0) run = pos;
    } else {
      run = -1;
    }
    pos += l;
  }
  return run >= 0 ? run : pos;
}

// The terminator goes behind the trimmed text, so `to` needs room for len + 1 bytes when nothing
// is trimmed.
int32_t ldchar(const char* from, int32_t len, char* to) {
  if (!to) return 0;
  if (!from) {
    to[0] = '\0';
    return 0;
  }
  int32_t n = byleng(from, len);
  bycopy(from, to, n);
  to[n] = '\0';
  return n;
}

// Fills a fixed-width field without a terminator: "ab" into 5 bytes gives "ab" and three blanks. A
// null source gives a field of blanks.
void stchar(const char* from, char* to, int32_t len) {
  if (!to || len <= 0) return;
  int32_t n = from ? stnleng(from, len) : 0;
  bycopy(from, to, n);
  cexp_memset(to + n, ' ', static_cast<size_t>(len - n));
}

void stcat(const char* s, char* dst) {
  if (!s || !dst) return;
  cexp_strcat(dst, s);
}

void stcopy(const char* s, char* dst) {
  if (!dst) return;
  if (!s) {
    dst[0] = '\0';
    return;
  }
  std::memmove(dst, s, std::strlen(s) + 1);
}

int32_t stleng(const char* s) { return s ? static_cast<int32_t>(cexp_strlen(s)) : 0; }

int32_t stnleng(const char* s, int32_t max) {
  if (!s) return 0;
  int32_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// Unlike strchr, a search for NUL finds nothing rather than the terminator.
char* stchr(const char* s, int32_t c) {
  if (!s || (c & 0xFF) == 0) return nullptr;
  return const_cast<char*>(std::strchr(s, c & 0xFF));
}

int32_t stcmpr(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : -1;
  for (;; ++a, ++b) {
    auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int32_t stcasecmp(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : -1;
  for (;; ++a, ++b) {
    unsigned char x = sq_lowertab[static_cast<unsigned char>(*a)];
    unsigned char y = sq_lowertab[static_cast<unsigned char>(*b)];
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// An equality test only: 0 or -1, no order. Trailing blanks do not count, so "ab" equals "ab  "
// but differs from "ab c".
int32_t cmprstr(const char* a, const char* b, int32_t len) {
  if (!a || !b) return a == b ? 0 : -1;
  for (int32_t i = 0; i < len; ++i) {
    char x = a[i], y = b[i];
    bool xe = x == '\0' || x == ' ', ye = y == '\0' || y == ' ';
    if (xe && ye) {
      // Both end here unless one goes on with more than blanks.
      if (x == y && x == ' ') continue;
      const char* rest = x == ' ' ? a + i : b + i;
      for (int32_t k = 0; i + k < len && rest[k]; ++k)
        if (rest[k] != ' ') return -1;
      return 0;
    }
    if (x != y) return -1;
    if (!x) return 0;
  }
  return 0;
}

// The longer value's tail is judged as if the shorter one were padded with blanks: "ab" equals "ab
// ", "abc" is greater than "ab", and "ab" with a tab behind it is less, because a tab sorts below
// a blank.
int32_t charcmp(const char* a, int32_t la, const char* b, int32_t lb) {
  if (!a || !b) return a == b ? 0 : -1;
  int32_t n = la < lb ? la : lb;
  int32_t r = bycmpr(a, b, n);
  if (r != 0 || la == lb) return r;
  const char* rest = la > lb ? a + n : b + n;
  int32_t rl = (la > lb ? la : lb) - n;
  for (int32_t i = 0; i < rl; ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c == ' ') continue;
    int32_t v = c < 32 ? -1 : 1;
    return la > lb ? v : -v;
  }
  return 0;
}

// These load and store helpers go through memcpy because the address may be unaligned.
void stshort(int16_t v, void* p) { std::memcpy(p, &v, sizeof v); }
int16_t ldshort(const void* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
float ldfloat(const void* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}
void stfloat(float f, void* p) { std::memcpy(p, &f, sizeof f); }
double lddouble(const void* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return d;
}
void stdouble(double d, void* p) { std::memcpy(p, &d, sizeof d); }

bool byallequal(const void* p, int32_t len, unsigned char b) {
  if (!p) return false;
  const auto* s = static_cast<const unsigned char*>(p);
  for (int32_t i = 0; i < len; ++i)
    if (s[i] != b) return false;
  return true;
}

// Copies strictly upwards, byte by byte. With dst one above src the first byte is repeated through
// the range, where bycopy would keep the source's content.
void bycopyfwd(const void* src, void* dst, int32_t len) {
  if (!src || !dst) return;
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  for (int32_t i = 0; i < len; ++i) d[i] = s[i];
}

void byfillsafe(void* p, int32_t len, unsigned char b) {
  if (!p || len <= 0) return;
  cexp_memset(p, b, static_cast<size_t>(len));
}

// A negative len means the string's own length. With an explicit len the byte s[len] may be
// written, so the buffer needs len + 1 bytes.
void stclip(char* s, int32_t len) {
  if (!s) return;
  if (len < 0) len = static_cast<int32_t>(std::strlen(s));
  while (len > 0 && s[len - 1] == ' ') --len;
  s[len] = '\0';
}

// Null is four 0xFF bytes, which is a NaN; it is returned as it stands, so the caller must look at
// *ind.
float ldfltnull(const void* p, int16_t* ind) {
  if (byallequal(p, 4, 0xFF)) {
    if (ind) *ind = 1;
    return ldfloat(p);
  }
  if (ind) *ind = 0;
  return ldfloat(p);
}

void stfltnull(double f, void* p, int16_t isnull) {
  if (isnull) cexp_memset(p, 0xFF, 4);
  else stfloat(static_cast<float>(f), p);
}

double lddblnull(const void* p, int16_t* ind) {
  if (ind) *ind = byallequal(p, 8, 0xFF) ? 1 : 0;
  return lddouble(p);
}

void stdblnull(double d, void* p, int16_t isnull) {
  if (isnull) cexp_memset(p, 0xFF, 8);
  else stdouble(d, p);
}

// The layout is a null flag byte, a four-byte length and then the data from byte 5, so `out` needs
// len + 5 bytes. A null value gets flag 1 and length 0.
void stvardata(void* out, const void* data, int32_t len, int32_t isnull) {
  auto* o = static_cast<unsigned char*>(out);
  if (!o) return;
  if (isnull || len < 0) {
    o[0] = 1;
    stlong(0, o + 1);
    return;
  }
  o[0] = 0;
  stlong(len, o + 1);
  if (len > 0 && data) bycopy(data, o + 5, len);
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _bycmpr, bycmpr, (const void*, const void*, int32_t));
SQLRT_ALIAS(void, _bycopy, bycopy, (const void*, void*, int32_t));
SQLRT_ALIAS(int32_t, _byleng, byleng, (const char*, int32_t));
SQLRT_ALIAS(int32_t, _ldchar, ldchar, (const char*, int32_t, char*));
SQLRT_ALIAS(void, _stchar, stchar, (const char*, char*, int32_t));
SQLRT_ALIAS(void, _stcat, stcat, (const char*, char*));
SQLRT_ALIAS(void, _stcopy, stcopy, (const char*, char*));
SQLRT_ALIAS(int32_t, _stleng, stleng, (const char*));
SQLRT_ALIAS(int32_t, _stcmpr, stcmpr, (const char*, const char*));
SQLRT_ALIAS(char*, _stchr, stchr, (const char*, int32_t));
