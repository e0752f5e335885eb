// Locale conventions and locale numbers under printf-style formats.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>
#include <string>

#include "locale_fmt_internal.h"
#include "locale_impl.h"
#include "ntshim/lexicore.h"

using ntlocale::Guard;
using ntlocale::Impl;

namespace {

// Falls back to a shared "C" locale when Guard::use gives no locale for h, so the functions below
// have a locale_t to ask. The static is made on first use, once even with several threads, and is
// not freed.
locale_t loc_of(locale_handle* h) {
  locale_t l = Guard::use(h);
  if (l) return l;
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// For the numeric monetary items nl_langinfo_l points at one byte that holds the number itself,
// not at digits, so *v is the value: two fraction digits come as the byte 2. CHAR_MAX is the C
// convention for "not specified".
int8_t num_item(locale_t l, nl_item it) {
  const char* v = nl_langinfo_l(it, l);
  return v ? static_cast<int8_t>(*v) : CHAR_MAX;
}

// One conversion of a format: its position, flags and conversion character.
struct Conv {
  size_t start = 0, end = 0;  // [start, end) covers "%...c"
  bool group = false;
  char kind = 0;
};

// Finds the single conversion of fmt; false when there is none or more.
bool find_conv(const char* fmt, Conv* c) {
  int found = 0;
  for (size_t i = 0; fmt[i]; ++i) {
    if (fmt[i] != '%') continue;
    // A "%%" is literal text, so both characters are passed over and "100%% %d" still counts one
    // conversion.
    if (fmt[i + 1] == '%') {
      ++i;
      continue;
    }
    Conv k;
    k.start = i++;
    // strchr also finds the terminating null of its set, so the test of fmt[i] keeps the scan from
    // running past the end of fmt.
    while (std::strchr(" #'+-0", fmt[i]) && fmt[i]) {
      if (fmt[i] == '\'') k.group = true;
      ++i;
    }
    while (fmt[i] >= '0' && fmt[i] <= '9') ++i;
    if (fmt[i] == '.') {
      ++i;
      while (fmt[i] >= '0' && fmt[i] <= '9') ++i;
    }
    if (!fmt[i]) return false;
    // Length modifiers and '*' are not parsed: "%ld" gives the kind 'l' and "%*d" gives '*', and
    // the callers refuse both because neither is in their lists of conversions.
    k.kind = fmt[i];
    k.end = i + 1;
    if (++found > 1) return false;
    *c = k;
  }
  return found == 1;
}

// Matches literal format text against the text; whitespace in the format
// matches any run of whitespace. Returns the text position or null.
const char* match_literal(const char* fmt, size_t n, const char* text) {
  for (size_t i = 0; i < n; ++i) {
    char f = fmt[i];
    // Steps to the second '%' of a pair, so "%%" in the format takes one '%' of the text.
    if (f == '%' && i + 1 < n && fmt[i + 1] == '%') ++i;
    if (f == ' ' || f == '\t' || f == '\n') {
      while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
      // The run may be empty: a space in the format also matches no space at all.
      continue;
    }
    if (*text != fmt[i]) return nullptr;
    ++text;
  }
  return text;
}

}  // namespace

extern "C" {

const nc_lconv* nc_localeconv(locale_handle* h) {
  if (!h || !h->impl) return nullptr;
  auto* impl = static_cast<Impl*>(h->impl);
  // The table is filled once per Impl, and later or concurrent callers get the same one. Its
  // strings are those glibc returns for impl->loc, so they are valid no longer than that locale.
  std::call_once(impl->conv_once, [impl] {
    locale_t l = impl->loc;
    nc_lconv& c = impl->conv;
    c.decimal_point = nl_langinfo_l(RADIXCHAR, l);
    c.thousands_sep = nl_langinfo_l(THOUSEP, l);
    c.grouping = nl_langinfo_l(GROUPING, l);
    c.int_curr_symbol = nl_langinfo_l(INT_CURR_SYMBOL, l);
    c.currency_symbol = nl_langinfo_l(CURRENCY_SYMBOL, l);
    c.mon_decimal_point = nl_langinfo_l(MON_DECIMAL_POINT, l);
    c.mon_thousands_sep = nl_langinfo_l(MON_THOUSANDS_SEP, l);
    c.mon_grouping = nl_langinfo_l(MON_GROUPING, l);
    c.positive_sign = nl_langinfo_l(POSITIVE_SIGN, l);
    c.negative_sign = nl_langinfo_l(NEGATIVE_SIGN, l);
    c.int_frac_digits = num_item(l, INT_FRAC_DIGITS);
    c.frac_digits = num_item(l, FRAC_DIGITS);
    c.p_cs_precedes = num_item(l, P_CS_PRECEDES);
    c.p_sep_by_space = num_item(l, P_SEP_BY_SPACE);
    c.n_cs_precedes = num_item(l, N_CS_PRECEDES);
    c.n_sep_by_space = num_item(l, N_SEP_BY_SPACE);
    c.p_sign_posn = num_item(l, P_SIGN_POSN);
    c.n_sign_posn = num_item(l, N_SIGN_POSN);
  });
  return &impl->conv;
}

const char* nc_nl_langinfo(locale_handle* h, int32_t item) {
  locale_t l = loc_of(h);
  switch (item) {
    case NC_D_T_FMT: return nl_langinfo_l(D_T_FMT, l);
    case NC_D_FMT: return nl_langinfo_l(D_FMT, l);
    case NC_T_FMT: return nl_langinfo_l(T_FMT, l);
    case NC_ERA: {
      const char* e = nl_langinfo_l(ERA, l);
      // A locale without eras has an empty string here, which the caller gets as null.
      return e && *e ? e : nullptr;
    }
    case NC_CALENDAR: return "gregorian";  // every glibc locale counts Gregorian dates
    default: return nullptr;
  }
}

const char* nc_mbstimeinfo(locale_handle* h, int32_t item, int32_t index) {
  return ntloc::guarded(static_cast<const char*>(nullptr), [&]() -> const char* {
    locale_t l = loc_of(h);
    if (index < 0) return nullptr;
    switch (item) {
      // glibc numbers the names of a group in sequence, so index 0 is Sunday here and January in
      // case 3. The upper bounds matter because the item after a group belongs to another one:
      // DAY_1 + 7 would give a month name.
      case 1: return index < 7 ? nl_langinfo_l(DAY_1 + index, l) : nullptr;
      case 2: return index < 7 ? nl_langinfo_l(ABDAY_1 + index, l) : nullptr;
      case 3: return index < 12 ? nl_langinfo_l(MON_1 + index, l) : nullptr;
      case 4: return index < 12 ? nl_langinfo_l(ABMON_1 + index, l) : nullptr;
      case 5: {
        // Era names, one per era, from the locale's era entries.
        const auto& names = ntloc::time_names(h).era;
        return static_cast<size_t>(index) < names.size() ? names[static_cast<size_t>(index)].c_str() : nullptr;
      }
      default: return nullptr;  // no short era names in glibc locales
    }
  });
}

// Reads one number from text laid out as fmt says: literal text, the number in the locale's form,
// literal text. number must point to a double for the e, f and g conversions and to an int32_t for
// the others, and is written on success alone. Returns 1, or 0 with the reason in _nc_ext_errno().
int32_t nc_mbspnum(locale_handle* h, const char* text, const char* fmt, void* number) {
  return ntloc::guarded(0, [&]() -> int32_t {
    Conv c;
    if (!text || !fmt || !number || !find_conv(fmt, &c)) {
      *_nc_ext_errno() = NC_E_BADFMT;
      return 0;
    }
    bool fl = std::strchr("eEfgG", c.kind) != nullptr;
    bool in = std::strchr("diouxX", c.kind) != nullptr;
    if (!fl && !in) {
      *_nc_ext_errno() = NC_E_BADFMT;
      return 0;
    }
    const char* p = match_literal(fmt, c.start, text);
    if (!p) {
      *_nc_ext_errno() = NC_E_FAILED;
      return 0;
    }
    locale_t l = loc_of(h);
    std::string dp = nl_langinfo_l(RADIXCHAR, l);
    std::string ts = nl_langinfo_l(THOUSEP, l);
    while (*p == ' ' || *p == '\t') ++p;
    // Collect the number in C form: sign, digits, grouping, point, exponent.
    std::string num;
    if (*p == '+' || *p == '-') num += *p++;
    bool point = false, digits = false;
    int base = (c.kind == 'o') ? 8 : (c.kind == 'x' || c.kind == 'X') ? 16 : 10;
    for (;;) {
      char ch = *p;
      bool isdig = (ch >= '0' && ch <= '9') ||
                   (base == 16 && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')));
      if (isdig) {
        num += ch;
        digits = true;
        ++p;
      } else if (fl && !point && !dp.empty() && std::strncmp(p, dp.c_str(), dp.size()) == 0) {
        // The locale's point becomes '.', the form strtod_l gets below: under de_DE "1.234,5" is
        // collected as "1234.5".
        num += '.';
        point = true;
        p += dp.size();
      } else if (digits && !point && !ts.empty() && std::strncmp(p, ts.c_str(), ts.size()) == 0 &&
                 p[ts.size()] >= '0' && p[ts.size()] <= '9') {
        // A separator is dropped when a digit follows it, so the last '.' of "1.234." stays for
        // the literal text of the format.
        p += ts.size();
      } else {
        break;
      }
    }
    if (fl && digits && (*p == 'e' || *p == 'E')) {
      // The exponent is read ahead through q and taken when it has digits; in "5EUR" the 'E' stays
      // for a literal "EUR".
      const char* q = p + 1;
      std::string ex = "e";
      if (*q == '+' || *q == '-') ex += *q++;
      if (*q >= '0' && *q <= '9') {
        while (*q >= '0' && *q <= '9') ex += *q++;
        num += ex;
        p = q;
      }
    }
    if (!digits) {
      *_nc_ext_errno() = NC_E_FAILED;
      return 0;
    }
    if (!match_literal(fmt + c.end, std::strlen(fmt + c.end), p)) {
      *_nc_ext_errno() = NC_E_FAILED;
      return 0;
    }
    // The conversions set errno on a range error but do not clear it on success, so an old ERANGE
    // would be taken for theirs.
    errno = 0;
    char* end = nullptr;
    if (fl) {
      // num is in C form, so it is converted under "C"; the thread's own locale could expect ','
      // as the point.
      static locale_t cl = newlocale(LC_ALL_MASK, "C", nullptr);
      double d = strtod_l(num.c_str(), &end, cl);
      if (errno == ERANGE) {
        *_nc_ext_errno() = NC_E_RANGE;
        return 0;
      }
      *static_cast<double*>(number) = d;
    } else {
      // long long is wider than the target, so 99999999999 arrives whole and is caught by the
      // int32_t bounds.
      long long v = std::strtoll(num.c_str(), &end, base);
      if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        *_nc_ext_errno() = NC_E_RANGE;
        return 0;
      }
      *static_cast<int32_t*>(number) = static_cast<int32_t>(v);
    }
    return 1;
  });
}

// Formats one number with vsnprintf under the locale of h and returns its length. The argument
// must be a double for the e, f and g conversions and an int for the others. Kinds such as 'n',
// 'l' and '*' are refused before va_start, since they would take arguments of other types.
int32_t nc_mbsfnum(locale_handle* h, char* buf, int32_t size, const char* fmt, ...) {
  Conv c;
  // Only the plain numeric conversions: the caller passes one double or int.
  if (!buf || size <= 0 || !fmt || !find_conv(fmt, &c) || !std::strchr("eEfgGdiouxX", c.kind)) {
    *_nc_ext_errno() = NC_E_BADFMT;
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  int n;
  {
    Guard g(h);  // the locale's decimal point and grouping
    n = std::vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
  }
  va_end(ap);
  // vsnprintf returns the length it needed: 123456 needs 6, so a size of 6 fails too, for want of
  // room for the terminator. The cut number is erased so that it cannot pass for a whole one.
  if (n < 0 || n >= size) {
    *_nc_ext_errno() = NC_E_FAILED;
    buf[0] = '\0';
    return -1;
  }
  return n;
}

}  // extern "C"
