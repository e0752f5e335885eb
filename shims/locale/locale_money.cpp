// Money text of a locale: formatting through glibc's strfmon_l and reading
// back what it writes (currency symbol, sign or parentheses, grouped digits
// and the monetary decimal point).
#include <monetary.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "locale_fmt_internal.h"

namespace {

// Writes money text with strfmon_l and reads it back with a small hand-written scanner. The reader
// takes symbols and signs from the handle's conventions, or fixed defaults without a handle,
// collects the digits into a plain number text and converts that in the C locale. Its helpers move
// one shared cursor forward only when they match. Both entry points run inside guarded, so an
// exception becomes an error number and a failure result.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An empty text is refused, so a convention the locale lacks does not match everywhere. strncmp
// stops at the terminator of p, so short input is not overrun.
bool take(const char*& p, std::string_view s) {
  if (s.empty() || std::strncmp(p, s.data(), s.size()) != 0) return false;
  p += s.size();
  return true;
}

// The view points into s, which must outlive it. "USD " becomes "USD", so the symbol matches with
// or without a following space.
std::string_view trimmed(const char* s) {
  if (!s) return {};
  std::string_view v(s);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// Spaces, including the no-break spaces that locales put between symbol and number.
void skip_blanks(const char*& p) {
  for (;;) {
    if (is_space(*p)) ++p;
    else if (take(p, "\xc2\xa0") || take(p, "\xe2\x80\xaf")) continue;
    else break;
  }
}

}  // namespace

extern "C" {

NC_API int32_t nc_mbsfmon(locale_handle* h, char* buf, int32_t size, const char* fmt,
                          double value) {
  return ntloc::guarded(-1, [&]() -> int32_t {
    if (!buf || size <= 0 || !fmt) return ntloc::set_error(NC_E_FAILED), -1;
    const ssize_t n = strfmon_l(buf, static_cast<size_t>(size), ntloc::glibc_locale(h), fmt, value);
    // E2BIG means the text and its terminator do not fit in size bytes; other failures are
    // reported as a bad format.
    if (n < 0) return ntloc::set_error(errno == E2BIG ? NC_E_RANGE : NC_E_BADFMT), -1;
    return static_cast<int32_t>(n);
  });
}

// With "$", "," and "." as conventions, "($1,234.50)" collects "1234.50" and gives -1234.5. The
// format is ignored, and *value is written only on success.
NC_API int32_t nc_mbspmon(locale_handle* h, const char* text, const char* /*fmt*/,
                          double* value) {
  return ntloc::guarded(0, [&]() -> int32_t {
    if (!text || !value) return ntloc::set_error(NC_E_FAILED), 0;
    const nc_lconv* lc = h ? nc_localeconv(h) : nullptr;
    const std::string_view cur = lc ? trimmed(lc->currency_symbol) : std::string_view("$");
    const std::string_view intl = lc ? trimmed(lc->int_curr_symbol) : std::string_view();
    const std::string_view neg = lc && lc->negative_sign && *lc->negative_sign
                                     ? std::string_view(lc->negative_sign) : std::string_view("-");
    const std::string_view pos = lc && lc->positive_sign && *lc->positive_sign
                                     ? std::string_view(lc->positive_sign) : std::string_view("+");
    std::string_view dp = lc && lc->mon_decimal_point && *lc->mon_decimal_point
                              ? std::string_view(lc->mon_decimal_point) : std::string_view();
    // The monetary decimal point comes first, then the numeric one, then ".".
    if (dp.empty()) dp = lc && lc->decimal_point && *lc->decimal_point
                             ? std::string_view(lc->decimal_point) : std::string_view(".");
    const std::string_view ts = lc && lc->mon_thousands_sep ? std::string_view(lc->mon_thousands_sep)
                                                            : std::string_view();
    const char* p = text;
    bool negative = false, paren = false, symbol = false, sign = false;
    // Runs before and after the number and after a closing parenthesis. The flags persist between
    // runs, so each kind of affix is accepted once in the whole text, on either side.
    auto affixes = [&]() {
      for (;;) {
        skip_blanks(p);
        if (!paren && take(p, "(")) { paren = negative = true; continue; }
        // The international symbol is tried first, so a shorter symbol that begins it cannot take
        // just part of it.
        if (!symbol && (take(p, intl) || take(p, cur))) { symbol = true; continue; }
        if (!sign && take(p, neg)) { sign = negative = true; continue; }
        if (!sign && take(p, pos)) { sign = true; continue; }
        break;
      }
    };
    affixes();
    std::string num;
    bool point = false;
    while (*p) {
      if (*p >= '0' && *p <= '9') {
        num += *p++;
      } else if (!point && take(p, dp)) {
        num += '.';
        point = true;
      } else if (!point && !num.empty() && !ts.empty() && take(p, ts)) {
        // Separators are dropped, but only after a first digit and before the decimal point.
        continue;
      } else {
        break;
      }
    }
    // At least one digit is needed; ".5" and "5." both pass.
    if (num.empty() || num == ".") return ntloc::set_error(NC_E_FAILED), 0;
    affixes();
    if (paren) {
      skip_blanks(p);
      if (!take(p, ")")) return ntloc::set_error(NC_E_FAILED), 0;
      affixes();
    }
    skip_blanks(p);
    // Leftover text fails the whole read instead of being ignored.
    if (*p) return ntloc::set_error(NC_E_FAILED), 0;
    errno = 0;
    // num uses "." whatever the locale, so it must not be read under a locale with a decimal
    // comma. The C locale is created once and kept.
    static const locale_t c_loc = newlocale(LC_ALL_MASK, "C", nullptr);
    double v = strtod_l(num.c_str(), nullptr, c_loc);
    if (errno == ERANGE) return ntloc::set_error(NC_E_RANGE), 0;
    *value = negative ? -v : v;
    return 1;
  });
}

}  // extern "C"
