// Locale-formatted numbers: decimals to and from text under printf-style
// formats through the locale library.
#include <cstring>

#include "ntshim/lexicore.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/decimal.h"

namespace {
// A failed allocation in a locale conversion: error number 3 and -1.
int32_t nc_nomem() {
  *_nc_ext_errno() = 3;
  return -1;
}
}  // namespace

extern "C" {

// Returns 1 for a floating conversion, 2 for an integer one, 0 for none or an unlisted letter, and
// -1 for more than one. "%5.2f" gives 1, "%d%%" gives 2, "%d %d" gives -1. Length modifiers are
// not skipped, so "%ld" gives 0.
int32_t numfmtkind(const char* fmt) {
  if (!fmt) return 0;
  int32_t kind = 0;
  bool found = false;
  const char* p = fmt;
  while (*p) {
    // Text is stepped by whole characters so that a later byte of a multibyte character is not
    // taken for a percent sign. A length of zero or less becomes 1, which keeps the loop moving.
    int32_t l = ncx_env ? nc_full_mblen(ncx_env, p, 4) : 1;
    if (l <= 0) l = 1;
    if (*p != '%') {
      p += l;
      continue;
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    ++p;
    while (*p == ' ' || *p == '#' || *p == '\'' || *p == '+' || *p == '-') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    int32_t k = 0;
    // The test for the end comes first because strchr also finds the terminating zero.
    if (*p && std::strchr("eEfgG", *p)) k = 1;
    else if (*p && std::strchr("diouxXbq", *p)) k = 2;
    if (found) return -1;
    found = true;
    kind = k;
    if (*p) ++p;
  }
  return kind;
}

int32_t dlx_nc_convert_number(dec_t* r, const char* text, const char* fmt) {
  return sqlrt::no_throw_fn(nc_nomem, [&]() -> int32_t {
    if (loc_ensure_init() != 0) return -1;
    int32_t* err = _nc_ext_errno();
    if (!r || !text) {
      *err = NC_E_FAILED;
      return -1;
    }
    if (!fmt) {
      if (deccvasc(text, static_cast<int32_t>(std::strlen(text)), r) != 0) {
        *err = NC_E_FAILED;
        return -1;
      }
      return 0;
    }
    // The kind picks the type of the variable whose address goes to the scanner, so it must agree
    // with the conversion in the format.
    int32_t kind = numfmtkind(fmt);
    int32_t rc;
    if (kind == 1) {
      double d = 0;
      if (nc_mbspnum(ncx_env, text, fmt, &d) != 1) return -1;
      rc = deccvdbl(d, r);
    } else if (kind == 2) {
      int32_t l = 0;
      if (nc_mbspnum(ncx_env, text, fmt, &l) != 1) return -1;
      rc = deccvint(l, r);
    } else {
      *err = NC_E_BADFMT;
      return -1;
    }
    if (rc != 0) {
      *err = NC_E_FAILED;
      return -1;
    }
    return 0;
  });
}

int32_t dlx_nc_format_number(char* buf, int32_t size, const dec_t* v, const char* fmt) {
  if (loc_ensure_init() != 0) return -1;
  int32_t* err = _nc_ext_errno();
  if (!buf || size <= 0 || !v) {
    *err = NC_E_FAILED;
    return -1;
  }
  if (!fmt) {
    // One byte is held back for the terminator, so buf[n] below stays inside the buffer even when
    // no trailing blank is removed.
    int32_t w = size - 1;
    // A field of '*' (too narrow) is still a text; any other failure left
    // no text in the buffer.
    const int32_t rc = dectoasc(v, buf, w, -1);
    if (rc != 0 && rc != -1) {
      buf[0] = '\0';
      *err = NC_E_FAILED;
      return -1;
    }
    int32_t n = w;
    while (n > 0 && buf[n - 1] == ' ') --n;
    buf[n] = '\0';
    return 0;
  }
  int32_t kind = numfmtkind(fmt);
  int32_t wrote;
  if (kind == 1) {
    double d;
    if (dectodbl(v, &d) != 0) {
      *err = NC_E_FAILED;
      return -1;
    }
    wrote = nc_mbsfnum(ncx_env, buf, size, fmt, d);
  } else if (kind == 2) {
    // The integer path goes through dectoint: fractions are cut, so 12.7 formats as 12, and values
    // beyond 32767 either way fail.
    int32_t i;
    if (dectoint(v, &i) != 0) {
      *err = NC_E_FAILED;
      return -1;
    }
    wrote = nc_mbsfnum(ncx_env, buf, size, fmt, i);
  } else {
    *err = NC_E_FAILED;
    return -1;
  }
  // An empty result counts as a failure, like a negative one.
  return wrote > 0 ? 0 : -1;
}

}  // extern "C"
