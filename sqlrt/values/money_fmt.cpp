// Plain, locale and money text: the decimal separator of numeric text,
// money symbols around numbers, and the locale-aware money conversions.
#include <cstring>
#include <string>

#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/fmt.h"
#include "sqlrt/money.h"

namespace {

int char_len(const char* p) {
  if (!*p) return 0;
  const int n = ncx_env ? nc_full_mblen(ncx_env, p, 4) : 1;
  if (n < 1) return 1;  // an invalid byte counts singly
  const size_t avail = strnlen(p, 4);
  return n > static_cast<int>(avail) ? static_cast<int>(avail) : n;
}

bool starts(const char* p, const monsep_t& s) {
  return s.len > 0 && std::strncmp(p, s.text, static_cast<size_t>(s.len)) == 0;
}

// Locale error number for a failed deccvasc of money text.
// A failed allocation in a locale conversion: error number 3 and -1.
int nc_nomem() {
  *_nc_ext_errno() = 3;
  return -1;
}

int money_errno(int rc) { return rc == -1201 || rc == -1200 ? 14 : 9; }

}  // namespace

extern "C" {

SQLRT_API void rdecstr(char* text, int32_t length) {
  if (rmoninit() != 0) return;
  const monsep_t& sep = sq_moneyfmt.decimal_sep;
  if (sep.len == 0 || (sep.len == 1 && sep.text[0] == '.')) return;
  char* dot = nullptr;
  for (int32_t i = 0; i < length && text[i]; ++i)
    if (text[i] == '.') {
      dot = text + i;
      break;
    }
  if (!dot) return;
  if (sep.len == 1) {
    *dot = sep.text[0];
    return;
  }
  const int32_t at = static_cast<int32_t>(dot - text);
  if (at + sep.len > length) {  // no room for the separator: clear from the point on
    std::memset(dot, 0, static_cast<size_t>(length - at));
    return;
  }
  // Shift what follows right by len - 1 within the field; bytes past its end are lost.
  const int32_t shift = sep.len - 1;
  const int32_t tail = length - at - 1 - shift;  // bytes after the point that still fit
  if (tail > 0) std::memmove(dot + sep.len, dot + 1, static_cast<size_t>(tail));
  std::memcpy(dot, sep.text, static_cast<size_t>(sep.len));
}

SQLRT_API int gDecstrtoANSI(const char* text, char* out, int32_t max) {
  if (rmoninit() != 0) return -1273;
  const monsep_t& ds = sq_moneyfmt.decimal_sep;
  const monsep_t& ts = sq_moneyfmt.thousands_sep;
  int32_t o = 0;
  const char* p = text;
  while (*p && o < max) {
    if (starts(p, ds)) {
      out[o++] = '.';
      p += ds.len;
    } else if (starts(p, ts)) {
      p += ts.len;
    } else {
      const int n = char_len(p);
      if (o + n > max) break;
      std::memcpy(out + o, p, static_cast<size_t>(n));
      o += n;
      p += n;
    }
  }
  if (*p) return -1273;  // text left over; the output is not terminated
  if (o >= max) return -1273;
  out[o] = 0;
  return 0;
}

void monwrap(const char* number, char* out) {
  rmoninit();
  const moneyfmt_t& m = sq_moneyfmt;
  // Written straight into out (which must not overlap number): no
  // allocation on the display path.
  size_t o = std::strlen(m.front_symbol);
  std::memcpy(out, m.front_symbol, o);
  for (const char* p = number; *p;) {
    if (starts(p, m.decimal_sep)) {
      p += m.decimal_sep.len;
      std::memcpy(out + o, m.mon_decimal_sep.text, static_cast<size_t>(m.mon_decimal_sep.len));
      o += static_cast<size_t>(m.mon_decimal_sep.len);
    } else {
      const int n = char_len(p);
      std::memcpy(out + o, p, static_cast<size_t>(n));
      p += n;
      o += static_cast<size_t>(n);
    }
  }
  std::memcpy(out + o, m.back_symbol, std::strlen(m.back_symbol) + 1);
}

void monunwrap(const char* text, int32_t length, char* out) {
  rmoninit();
  const moneyfmt_t& m = sq_moneyfmt;
  const char* p = text;
  const char* end = text + length;
  while (p < end && *p == ' ') ++p;
  for (const char* f = m.front_symbol; *f && p < end && *p == *f; ++f) ++p;
  size_t o = 0;
  while (p < end && *p && !(m.back_symbol[0] && *p == m.back_symbol[0])) {
    if (m.mon_decimal_sep.len > 0 && end - p >= m.mon_decimal_sep.len && starts(p, m.mon_decimal_sep)) {
      std::memcpy(out + o, m.decimal_sep.text, static_cast<size_t>(m.decimal_sep.len));
      o += static_cast<size_t>(m.decimal_sep.len);
      p += m.mon_decimal_sep.len;
    } else if (m.mon_thousands_sep.len > 0 && end - p >= m.mon_thousands_sep.len &&
               starts(p, m.mon_thousands_sep)) {
      p += m.mon_thousands_sep.len;
    } else {
      int n = char_len(p);
      if (n > end - p) n = static_cast<int>(end - p);
      std::memcpy(out + o, p, static_cast<size_t>(n));
      o += static_cast<size_t>(n);
      p += n;
    }
  }
  out[o] = 0;
}

int monfmtcheck(const char* format) {
  int conv = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    if (++conv > 1) return -1;
  }
  return 0;
}

SQLRT_API int dlx_nc_convert_money(dec_t* result, const char* text, const char* format) {
  return sqlrt::no_throw_fn(nc_nomem, [&]() -> int {
    if (loc_ensure_init() != 0) return -1;
    if (format) {
      if (monfmtcheck(format) != 0) {
        *_nc_ext_errno() = 22;
        return -1;
      }
      double v = 0;
      if (nc_mbspmon(ncx_env, text, format, &v) == 0) return -1;
      deccvdbl(v, result);
      return 0;
    }
    // Each byte of money text gives at most one separator of up to 4 bytes.
    const size_t n = std::strlen(text);
    sqlrt::rt_string work(4 * n + 1, '\0');
    monunwrap(text, static_cast<int32_t>(n), work.data());
    const int rc = deccvasc(work.c_str(), static_cast<int32_t>(std::strlen(work.c_str())), result);
    if (rc != 0) {
      *_nc_ext_errno() = money_errno(rc);
      return -1;
    }
    return 0;
  });
}

SQLRT_API int dlx_nc_format_money(char* buffer, int32_t size, const dec_t* value,
                                  const char* format) {
  return sqlrt::no_throw_fn(nc_nomem, [&]() -> int {
    if (loc_ensure_init() != 0) return -1;
    if (format) {
      if (monfmtcheck(format) != 0) {
        *_nc_ext_errno() = 22;
        return -1;
      }
      double d = 0;
      if (dectodbl(value, &d) != 0) {
        *_nc_ext_errno() = 9;
        return -1;
      }
      return nc_mbsfmon(ncx_env, buffer, size, format, d) < 0 ? -1 : 0;
    }
    int width = size >= 1 && size <= 80 ? size : 80;
    width -= monfrontlen() + monbacklen() + 1;
    if (width > 80) width = 80;
    char text[84];
    if (width <= 0 || dectoasc(value, text, width, monplaces()) != 0) {
      *_nc_ext_errno() = 9;
      return -1;
    }
    int end = width;
    while (end > 0 && text[end - 1] == ' ') --end;
    text[end] = 0;
    // The wrapped text must fit the caller's buffer; the money decimal
    // separator may take more bytes than the numeric one it replaces.
    char wrapped[2 * (MON_SYMBOL_MAX + 1) + 4 * sizeof text];
    monwrap(text, wrapped);
    const size_t len = std::strlen(wrapped);
    if (size <= 0 || len + 1 > static_cast<size_t>(size)) {
      *_nc_ext_errno() = 14;
      return -1;
    }
    std::memcpy(buffer, wrapped, len + 1);
    return 0;
  });
}

}  // extern "C"
