// Date and time text under locale formats: a directive engine over glibc's
// strftime_l that adds %iY, %iy, %Eg and field width and precision, its
// parsing counterpart, the century rule of two-digit years, and the width
// of a format's expansion.
#include <langinfo.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "locale_fmt_internal.h"

namespace ntloc {

namespace {

std::atomic<time_t (*)(void)> g_clock{nullptr};

struct Directive {
  char flag = 0;
  int width = -1;
  int prec = -1;
  char mod = 0;  // 'E', 'O', 'i' or 0
  char conv = 0;
  int fdig = -1;  // "%F3": the digit after the fraction letter
  // Digits of a fraction directive: the digit after the letter, else a
  // one-digit width or precision of 1 to 5, else 2.
  int frac_digits() const {
    if (fdig >= 1 && fdig <= 5) return fdig;
    if (width >= 1 && width <= 5 && prec < 0) return width;
    if (prec >= 1 && prec <= 5) return prec;
    return 2;
  }
};

// Reads a directive after '%'; p is left after it. False on a bad one.
bool read_directive(const char*& p, Directive& d) {
  if (*p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') d.flag = *p++;
  if (std::isdigit(static_cast<unsigned char>(*p))) {
    d.width = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      d.width = d.width * 10 + (*p++ - '0');
      if (d.width > 64) return false;
    }
  }
  if (*p == '.') {
    ++p;
    d.prec = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      d.prec = d.prec * 10 + (*p++ - '0');
      if (d.prec > 64) return false;
    }
  }
  if (*p == 'E' || *p == 'O' || *p == 'i') d.mod = *p++;
  if (*p == 0) return false;
  d.conv = *p++;
  if (d.conv == 'F' && *p >= '1' && *p <= '5') d.fdig = *p++ - '0';
  return true;
}

struct tm to_tm(const loctime_t* t) {
  struct tm m{};
  m.tm_sec = t->lt_sec;
  m.tm_min = t->lt_min;
  m.tm_hour = t->lt_hour;
  m.tm_mday = t->lt_mday;
  m.tm_mon = t->lt_mon;
  m.tm_year = t->lt_year;
  m.tm_wday = t->lt_wday;
  m.tm_yday = t->lt_yday;
  m.tm_isdst = t->lt_isdst;
  return m;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Output written straight into the caller's buffer, keeping room for the
// terminator; `over` records that something did not fit.
struct Out {
  char* buf;
  size_t cap;
  size_t n = 0;
  bool over = false;
  void add(char c) {
    if (n < cap) buf[n++] = c;
    else over = true;
  }
  void add(const char* s, size_t len) {
    if (len > cap - n) {
      over = true;
      len = cap - n;
    }
    std::memcpy(buf + n, s, len);
    n += len;
  }
  Out& operator+=(char c) { add(c); return *this; }
  Out& operator+=(const std::string& s) { add(s.data(), s.size()); return *this; }
};

// One directive's text.
bool expand(locale_t l, const Directive& d, const struct tm& m, int usec, Out& out) {
  if (d.conv == 'F') {  // fraction of a second: the first n of six digits
    char six[8];
    std::snprintf(six, sizeof six, "%06d", usec < 0 ? 0 : usec % 1000000);
    out.add(six, static_cast<size_t>(d.frac_digits()));
    return true;
  }
  char buf[256];
  // The piece is built in place: at most 255 bytes of strftime plus the
  // padding of a width or precision (each at most 64).
  char piece[256 + 64];
  size_t pn = 0;
  auto set_piece = [&](const char* t, size_t n) {
    std::memcpy(piece, t, n);
    pn = n;
  };
  // Plain numeric fields do not depend on the locale: written directly.
  int num = -1, digits = 2;
  if (d.mod == 0 || (d.mod == 'i' && (d.conv == 'Y' || d.conv == 'y'))) {
    switch (d.conv) {
      case 'd': num = m.tm_mday; break;
      case 'm': num = m.tm_mon + 1; break;
      case 'Y': num = m.tm_year + 1900; digits = d.mod == 'i' ? 4 : 1; break;
      case 'y': num = ((m.tm_year + 1900) % 100 + 100) % 100; break;
      case 'H': num = m.tm_hour; break;
      case 'M': num = m.tm_min; break;
      case 'S': num = m.tm_sec; break;
      case 'j': num = m.tm_yday + 1; digits = 3; break;
      default: break;
    }
  }
  if (num >= 0) {
    // The digits strftime would give ("%Y" unpadded, "%iY" four digits,
    // the others two, "%j" three); width and precision follow below as for
    // every other piece (the flag is not strftime's: it only picks the fill).
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + num % 10);
      num /= 10;
    } while (num);
    while (n < digits) tmp[n++] = '0';
    if (d.width < 0 && d.prec < 0) {
      while (n) out += tmp[--n];
      return true;
    }
    for (pn = 0; n;) piece[pn++] = tmp[--n];
  } else if (d.mod == 'i' && (d.conv == 'Y' || d.conv == 'y')) {
    const int year = m.tm_year + 1900;
    std::snprintf(buf, sizeof buf, d.conv == 'Y' ? "%04d" : "%02d",
                  d.conv == 'Y' ? year : ((year % 100) + 100) % 100);
    set_piece(buf, std::strlen(buf));
  } else if (d.mod == 'E' && d.conv == 'g') {
    if (strftime_l(buf, sizeof buf, "%EC", &m, l) == 0) buf[0] = 0;
    set_piece(buf, std::strlen(buf));
  } else if (d.conv == '%') {
    set_piece("%", 1);
  } else {
    char f[4] = {'%', 0, 0, 0};
    if (d.mod == 'E' || d.mod == 'O') {
      f[1] = d.mod;
      f[2] = d.conv;
    } else {
      f[1] = d.conv;
    }
    if (!std::strchr("aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ", d.conv)) return false;
    set_piece(buf, strftime_l(buf, sizeof buf, f, &m, l));
  }
  // Pads the front of the piece to n bytes with c.
  auto pad_to = [&](size_t n, char c) {
    std::memmove(piece + (n - pn), piece, pn);
    std::memset(piece, c, n - pn);
    pn = n;
  };
  const bool digits_only = all_digits(std::string_view(piece, pn));
  if (d.prec >= 0 && digits_only) {
    const size_t prec = static_cast<size_t>(d.prec);
    if (pn < prec) {
      pad_to(prec, '0');
    } else if (prec > 0 && pn > prec) {
      std::memmove(piece, piece + (pn - prec), prec);
      pn = prec;
    }
  }
  if (d.width > 0 && pn < static_cast<size_t>(d.width))
    pad_to(static_cast<size_t>(d.width), digits_only && d.flag != '_' && d.flag != '-' ? '0' : ' ');
  out.add(piece, pn);
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline __attribute__((always_inline)) int read_number(const char*& p, int maxd, int& nd) {
  if (maxd > 9) maxd = 9;  // a field of nine digits at most fits an int
  while (*p == ' ') ++p;
  int v = 0;
  nd = 0;
  while (nd < maxd && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    ++nd;
  }
  return v;
}

// Case-insensitive match of the longest name of the list at p; index or -1.
int match_names(const std::vector<std::string>& names, const char*& p) {
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (n.empty() || n.size() <= best_len) continue;
    if (strncasecmp(p, n.c_str(), n.size()) == 0) {
      best = static_cast<int>(i);
      best_len = n.size();
    }
  }
  if (best >= 0) p += best_len;
  return best;
}

void today(int& year, int& month, int& day) {
  auto clk = g_clock.load();
  const time_t now = clk ? clk() : time(nullptr);
  struct tm m{};
  localtime_r(&now, &m);
  year = m.tm_year + 1900;
  month = m.tm_mon + 1;
  day = m.tm_mday;
}

long ordinal(int y, int m, int d) { return (static_cast<long>(y) * 13 + m) * 32 + d; }

// Gregorian day number, for the distance of the closest-date rule.
long day_number(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

// What a scan keeps between directives: the two-digit year waiting for its
// century, the era and its year, and the locale's names once a directive
// needs them.
struct ScanState {
  locale_handle* h;
  const TimeNames* names_of = nullptr;
  int yy = -1;
  int era = -1, era_year = -1;
  const TimeNames& names() {
    if (!names_of) names_of = &time_names(h);
    return *names_of;
  }
};

// Reads the field of one directive at p into t; false with the error set.
bool scan_directive(const Directive& d, const char*& p, loctime_t* t, ScanState& st) {
  const int maxd = d.prec > 0 ? d.prec : -1;
  int nd = 0, v = 0;
  switch (d.conv) {
    case 'd': case 'e':
      v = read_number(p, maxd > 0 ? maxd : 2, nd);
      if (nd == 0 || v < 1 || v > 31) return set_error(NC_E_TBADDAY), false;
      t->lt_mday = v;
      break;
    case 'm':
      v = read_number(p, maxd > 0 ? maxd : 2, nd);
      if (nd == 0 || v < 1 || v > 12) return set_error(NC_E_TBADMON), false;
      t->lt_mon = v - 1;
      break;
    case 'Y':
      if (d.mod == 'E') {  // the full era form is not read back
        return set_error(NC_E_BADFMT), false;
      }
      v = read_number(p, maxd > 0 ? maxd : 4, nd);
      if (nd == 0) return set_error(NC_E_TBADYEAR), false;
      if (d.mod == 'i' && nd <= 2) {
        st.yy = v;
      } else {
        t->lt_year = v - 1900;
        st.yy = -1;
      }
      break;
    case 'y':
      if (d.mod == 'E') {
        v = read_number(p, maxd > 0 ? maxd : 4, nd);
        if (nd == 0) return set_error(NC_E_TBADYEAR), false;
        st.era_year = v;
        break;
      }
      v = read_number(p, maxd > 0 ? maxd : (d.mod == 'i' ? 4 : 2), nd);
      if (nd == 0) return set_error(NC_E_TBADYEAR), false;
      if (nd <= 2) {
        st.yy = v;
      } else {
        t->lt_year = v - 1900;
        st.yy = -1;
      }
      break;
    case 'b': case 'B': case 'h': {
      int i = match_names(st.names().mon, p);
      if (i < 0) i = match_names(st.names().abmon, p);
      if (i < 0) return set_error(NC_E_TBADMON), false;
      t->lt_mon = i;
      break;
    }
    case 'a': case 'A': {
      int i = match_names(st.names().day, p);
      if (i < 0) i = match_names(st.names().abday, p);
      if (i < 0) return set_error(NC_E_FAILED), false;
      t->lt_wday = i;
      break;
    }
    case 'C': case 'g':
      if (d.mod != 'E') return set_error(NC_E_BADFMT), false;
      {
        int best = -1;
        size_t best_len = 0;
        for (size_t i = 0; i < st.names().eras.size(); ++i) {
          const std::string& n = st.names().eras[i].name;
          if (n.size() > best_len && std::strncmp(p, n.c_str(), n.size()) == 0)
            best = static_cast<int>(i), best_len = n.size();
        }
        if (best < 0) return set_error(NC_E_TNOERA), false;
        p += best_len;
        st.era = best;
      }
      break;
    case 'F': {  // up to n fraction digits, as microseconds
      const int n = d.frac_digits();
      int got = 0;
      v = 0;
      while (got < n && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0'), ++got;
      if (got == 0) return set_error(NC_E_FAILED), false;
      for (int k = got; k < 6; ++k) v *= 10;
      t->lt_usec = v;
      break;
    }
    case 'H': case 'M': case 'S': {
      v = read_number(p, 2, nd);
      const int lim = d.conv == 'H' ? 23 : 59;
      if (nd == 0 || v > lim) return set_error(NC_E_FAILED), false;
      (d.conv == 'H' ? t->lt_hour : d.conv == 'M' ? t->lt_min : t->lt_sec) = v;
      break;
    }
    case 'n': case 't':
      while (is_space(*p)) ++p;
      break;
    case '%':
      if (*p != '%') return set_error(NC_E_FAILED), false;
      ++p;
      break;
    default:
      return set_error(NC_E_BADFMT), false;
  }
  return true;
}

// The year of a scan from its era or its two-digit year; false with the
// error set.
bool scan_finish(loctime_t* t, ScanState& st, int32_t century) {
  if (st.era >= 0) {
    if (st.era_year < 0) return set_error(NC_E_TBADYEAR), false;
    // Of the entries with this name, the one whose span holds the year.
    const std::string& name = st.names().eras[st.era].name;
    int year = -1;
    for (const auto& e : st.names().eras) {
      if (e.name != name) continue;
      const int y = e.start_year + e.direction * (st.era_year - e.offset);
      if (y >= e.start_year && (e.end_year == 0 || y <= e.end_year)) {
        year = y;
        break;
      }
      if (year < 0) year = y;
    }
    t->lt_year = year - 1900;
  } else if (st.yy >= 0) {
    const int c = nc_getcentury(st.h, t->lt_mon + 1, t->lt_mday, st.yy, century);
    if (c < 0) {
      const int e = *_nc_ext_errno();
      set_error(e == NC_E_CBADDAY ? NC_E_TBADDAY : e == NC_E_CBADMON ? NC_E_TBADMON
                                                                      : NC_E_TBADYEAR);
      return false;
    }
    t->lt_year = c * 100 + st.yy - 1900;
  }
  return true;
}

// One step of a format: white space (when reading: any run, in the format
// and in the text), a literal byte, a directive, or a directive that does
// not read (the end of the format).
struct TimeStep {
  char kind;  // 's', 'l', 'd' or 'x'
  char lit;
  Directive d;
};

// Hands fn the steps of fmt in order. Reading, the composites %D, %R and %T
// are given as the directives they stand for, as strftime writes them.
// False when fn refused a step or at a directive that does not read.
template <typename Fn>
bool walk_format(const char* fmt, bool reading, Fn&& fn) {
  const char* resume = nullptr;
  for (const char* f = fmt;;) {
    if (!*f) {
      if (!resume) return true;
      f = resume;
      resume = nullptr;
      continue;
    }
    TimeStep s{};
    if (reading && is_space(*f)) {
      while (is_space(*f)) ++f;
      s.kind = 's';
    } else if (*f != '%') {
      s.kind = 'l';
      s.lit = *f++;
    } else {
      ++f;
      if (!read_directive(f, s.d)) {
        s.kind = 'x';
        fn(s);
        return false;
      }
      const char c = s.d.conv;
      if (reading && !resume && !s.d.mod && (c == 'D' || c == 'R' || c == 'T')) {
        resume = f;
        f = c == 'D' ? "%m/%d/%y" : c == 'R' ? "%H:%M" : "%H:%M:%S";
        continue;
      }
      s.kind = 'd';
    }
    if (!fn(s)) return false;
  }
}

// Text read under the steps that walk(fn) gives: its end, or null with the
// error set.
template <typename Walk>
const char* scan_steps(locale_handle* h, const char* text, loctime_t* t, int32_t century,
                       Walk&& walk) {
  ScanState st{h};
  const char* p = text;
  const bool ok = walk([&](const TimeStep& s) {
    switch (s.kind) {
      case 's':
        while (is_space(*p)) ++p;
        return true;
      case 'l':
        if (*p != s.lit) return set_error(NC_E_FAILED), false;
        ++p;
        return true;
      case 'd':
        return scan_directive(s.d, p, t, st);
      default:
        return set_error(NC_E_BADFMT), false;
    }
  });
  if (!ok || !scan_finish(t, st, century)) return nullptr;
  return p;
}

// t written under the steps that walk(fn) gives: bytes written, or 0 with
// the error set.
template <typename Walk>
int32_t print_steps(locale_handle* h, char* buf, int32_t size, const loctime_t* t, Walk&& walk) {
  locale_t l = glibc_locale(h);
  const struct tm m = to_tm(t);
  Out out{buf, static_cast<size_t>(size) - 1};
  const bool ok = walk([&](const TimeStep& s) {
    if (s.kind == 'l') {
      out.add(s.lit);
      return true;
    }
    return s.kind == 'd' && expand(l, s.d, m, t->lt_usec, out);
  });
  if (!ok) {
    buf[0] = 0;
    return set_error(NC_E_BADFMT), 0;
  }
  if (out.over) {
    buf[0] = 0;
    return set_error(NC_E_RANGE), 0;
  }
  buf[out.n] = 0;
  return static_cast<int32_t>(out.n);
}

// A step of reading compiled for the plain numeric directives: their
// field, digits, range and error are found once, when the format is made,
// and a scan runs through these without the directive switch. The other
// directives are read by scan_directive from their step.
struct ScanOp {
  enum Kind : unsigned char { kSpace, kLit, kNumber, kYear, kOther } kind;
  char lit;
  unsigned char maxd;
  unsigned char field;  // index into the record's fields (ScanOp::slot)
  int lo, hi, add;      // range of the number read; added before it is stored
  int err;
  const TimeStep* step;  // kOther
};

int32_t* field_slot(loctime_t* t, unsigned char f) {
  switch (f) {
    case 0: return &t->lt_mday;
    case 1: return &t->lt_mon;
    case 2: return &t->lt_hour;
    case 3: return &t->lt_min;
    default: return &t->lt_sec;
  }
}

ScanOp compile_step(const TimeStep& s) {
  ScanOp o{ScanOp::kOther, 0, 0, 0, 0, 0, 0, 0, &s};
  if (s.kind == 's') {
    o.kind = ScanOp::kSpace;
  } else if (s.kind == 'l') {
    o.kind = ScanOp::kLit;
    o.lit = s.lit;
  } else if (s.kind == 'd') {
    const Directive& d = s.d;
    const int maxd = d.prec > 0 ? d.prec : -1;
    auto number = [&](int digits, unsigned char field, int lo, int hi, int add, int err) {
      o.kind = ScanOp::kNumber;
      o.maxd = static_cast<unsigned char>(digits > 9 ? 9 : digits);
      o.field = field;
      o.lo = lo;
      o.hi = hi;
      o.add = add;
      o.err = err;
    };
    switch (d.conv) {
      case 'd': case 'e': number(maxd > 0 ? maxd : 2, 0, 1, 31, 0, NC_E_TBADDAY); break;
      case 'm': number(maxd > 0 ? maxd : 2, 1, 1, 12, -1, NC_E_TBADMON); break;
      case 'H': number(2, 2, 0, 23, 0, NC_E_FAILED); break;
      case 'M': number(2, 3, 0, 59, 0, NC_E_FAILED); break;
      case 'S': number(2, 4, 0, 59, 0, NC_E_FAILED); break;
      case 'Y':
        if (d.mod == 0 || d.mod == 'O') {
          o.kind = ScanOp::kYear;
          o.maxd = static_cast<unsigned char>(std::min(maxd > 0 ? maxd : 4, 9));
        }
        break;
      default: break;
    }
  }
  return o;
}

}  // namespace

}  // namespace ntloc

using namespace ntloc;

extern "C" {

NC_API void nc_set_clock(time_t (*clock)(void)) { g_clock.store(clock); }

NC_API int32_t nc_getcentury(locale_handle* /*h*/, int32_t month, int32_t day, int32_t yy,
                             int32_t letter) {
  if (month < 1 || month > 12) return set_error(NC_E_CBADMON), -1;
  if (day < 1 || day > 31) return set_error(NC_E_CBADDAY), -1;
  if (yy < 0 || yy > 99) return set_error(NC_E_CBADYEAR), -1;
  int ty, tm, td;
  today(ty, tm, td);
  const int c = ty / 100;
  const long now = ordinal(ty, tm, td);
  switch (letter) {
    case 'P': case 'p': {
      const int cand = c * 100 + yy;
      return ordinal(cand, month, day) <= now ? c : c - 1;
    }
    case 'F': case 'f': {
      const int cand = c * 100 + yy;
      return ordinal(cand, month, day) >= now ? c : c + 1;
    }
    case 'C': case 'c': {
      const long t = day_number(ty, tm, td);
      int best = c;
      long best_dist = -1;
      for (int k = c - 1; k <= c + 1; ++k) {
        if (k < 0 || k > 99) continue;
        const long dist = std::labs(day_number(k * 100 + yy, month, day) - t);
        if (best_dist < 0 || dist < best_dist) best = k, best_dist = dist;
      }
      return best;
    }
    default:
      return c;
  }
}

NC_API int32_t nc_mbsftime(locale_handle* h, char* buf, int32_t size, const char* fmt,
                           const loctime_t* t) {
  return ntloc::guarded(0, [&]() -> int32_t {
    if (!buf || size <= 0 || !fmt || !t) return set_error(NC_E_FAILED), 0;
    return print_steps(h, buf, size, t, [&](auto&& fn) { return walk_format(fmt, false, fn); });
  });
}

NC_API const char* nc_mbsptime(locale_handle* h, const char* text, const char* fmt,
                               loctime_t* t, int32_t century) {
  return ntloc::guarded(static_cast<const char*>(nullptr), [&]() -> const char* {
    if (!text || !fmt || !t) return set_error(NC_E_FAILED), nullptr;
    return scan_steps(h, text, t, century, [&](auto&& fn) { return walk_format(fmt, true, fn); });
  });
}

// A format read once into its steps, for callers that use it many times
// (reading: with the steps compiled).
struct nc_timefmt {
  bool reading;
  std::vector<TimeStep> steps;
  std::vector<ScanOp> ops;
};

NC_API nc_timefmt* nc_timefmt_make(const char* fmt, int32_t reading) {
  return ntloc::guarded(static_cast<nc_timefmt*>(nullptr), [&]() -> nc_timefmt* {
    if (!fmt) return set_error(NC_E_FAILED), nullptr;
    auto f = std::make_unique<nc_timefmt>(nc_timefmt{reading != 0, {}, {}});
    walk_format(fmt, f->reading, [&](const TimeStep& s) {
      f->steps.push_back(s);
      return true;
    });
    if (f->reading) {
      f->ops.reserve(f->steps.size());
      for (const TimeStep& s : f->steps) f->ops.push_back(compile_step(s));
    }
    return f.release();
  });
}

NC_API void nc_timefmt_free(nc_timefmt* f) { delete f; }

NC_API const char* nc_timefmt_scan(locale_handle* h, const nc_timefmt* f, const char* text,
                                   loctime_t* t, int32_t century) {
  return ntloc::guarded(static_cast<const char*>(nullptr), [&]() -> const char* {
    if (!f || !f->reading || !text || !t) return set_error(NC_E_FAILED), nullptr;
    ScanState st{h};
    const char* p = text;
    for (const ScanOp& o : f->ops) {
      switch (o.kind) {
        case ScanOp::kSpace:
          while (is_space(*p)) ++p;
          break;
        case ScanOp::kLit:
          if (*p != o.lit) return set_error(NC_E_FAILED), nullptr;
          ++p;
          break;
        case ScanOp::kNumber: {
          int nd = 0;
          const int v = read_number(p, o.maxd, nd);
          if (nd == 0 || v < o.lo || v > o.hi) return set_error(o.err), nullptr;
          *field_slot(t, o.field) = v + o.add;
          break;
        }
        case ScanOp::kYear: {
          int nd = 0;
          const int v = read_number(p, o.maxd, nd);
          if (nd == 0) return set_error(NC_E_TBADYEAR), nullptr;
          t->lt_year = v - 1900;
          st.yy = -1;
          break;
        }
        default:
          if (o.step->kind != 'd') return set_error(NC_E_BADFMT), nullptr;
          if (!scan_directive(o.step->d, p, t, st)) return nullptr;
          break;
      }
    }
    if (!scan_finish(t, st, century)) return nullptr;
    return p;
  });
}

NC_API int32_t nc_timefmt_print(locale_handle* h, char* buf, int32_t size, const nc_timefmt* f,
                                const loctime_t* t) {
  return ntloc::guarded(0, [&]() -> int32_t {
    if (!buf || size <= 0 || !f || f->reading || !t) return set_error(NC_E_FAILED), 0;
    return print_steps(h, buf, size, t, [&](auto&& fn) {
      for (const TimeStep& s : f->steps)
        if (!fn(s)) return false;
      return true;
    });
  });
}

NC_API int32_t nc_mbsfmtexpand(locale_handle* h, int32_t /*kind*/, const char* fmt) {
  return ntloc::guarded(-1, [&]() -> int32_t {
    if (!fmt) return -1;
    const TimeNames& names = time_names(h);
    auto widest = [h](const std::vector<std::string>& v) {
      int w = 0;
      for (const auto& s : v) {
        int sw = 0;
        for (const char* p = s.c_str(); *p;) {
          const int n = nc_full_mblen(h, p, 4);
          if (n < 1) {
            ++sw, ++p;
            continue;
          }
          const int cw = nc_mbwidth(h, p);
          sw += cw > 0 ? cw : 1;
          p += n;
        }
        w = std::max(w, sw);
      }
      return w;
    };
    int width = 0;
    for (const char* p = fmt; *p;) {
      if (*p != '%') {
        const int n = nc_full_mblen(h, p, 4);
        const int cw = n >= 1 ? nc_mbwidth(h, p) : 1;
        width += cw > 0 ? cw : 1;
        p += n >= 1 ? n : 1;
        continue;
      }
      ++p;
      Directive d;
      if (!read_directive(p, d)) return -1;
      int w;
      switch (d.conv) {
        case 'd': case 'e': case 'm': case 'y': case 'C': case 'H': case 'M': case 'S':
          w = d.mod == 'E' && d.conv == 'C' ? widest(names.era) : 2;
          if (d.mod == 'E' && d.conv == 'y') w = 2;
          break;
        case 'g': w = d.mod == 'E' ? widest(names.era) : 2; break;
        case 'Y': w = 4; break;
        case 'j': w = 3; break;
        case 'b': case 'h': w = widest(names.abmon); break;
        case 'B': w = widest(names.mon); break;
        case 'a': w = widest(names.abday); break;
        case 'A': w = widest(names.day); break;
        case '%': case 'n': case 't': w = 1; break;
        default: return -1;
      }
      if (d.prec > w) w = d.prec;
      if (d.width > w) w = d.width;
      width += w;
    }
    return width;
  });
}

}  // extern "C"
