// Datetime and interval text under formats: the format a format implies,
// the DBTIME translation, datetimes through the locale library's format
// language, and intervals read and written here.
#include <cstdio>
#include <cstring>
#include <memory>

#include "date_internal.h"
#include "dtime_internal.h"
#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/envtab.h"
#include "sqlrt/rtalloc.h"

using namespace sqlrt::dt;
using sqlrt::rt_string;

namespace {

constexpr int kNoMem = -1211, kBadFmt = -1276, kBadWidth = -1275, kNoMatch = -1277;
constexpr int kEmpty = -1272, kNoRoom = -1273, kNoPoint = -1271;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A directive: "%", an optional width prefix ("-", digits, "." digits) and
// a letter or a two-letter form.
struct Directive {
  const char* width = nullptr;  // the prefix as text
  int width_len = 0;
  char mod = 0;   // 'E', 'e' or 'i' of a two-letter form, else 0
  char conv = 0;  // the letter (0 at the end of the text)
  int frac = 2;   // digits of "F" / "iF"
  bool bad_digit = false;
};

// Reads a directive after '%'.
const char* read_directive(const char* p, Directive& d) {
  d.width = p;
  if (*p == '-') ++p;
  while (is_digit(*p)) ++p;
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) ++p;
  }
  d.width_len = static_cast<int>(p - d.width);
  if ((*p == 'E' || *p == 'e' || *p == 'i') && is_letter(p[1])) d.mod = *p++;
  d.conv = *p;
  if (!*p) return p;
  ++p;
  if (d.conv == 'F') {
    if (is_digit(*p)) {
      if (*p >= '1' && *p <= '5') d.frac = *p - '0';
      else d.bad_digit = true;
      ++p;
    } else {
      // From the prefix: a single digit, or the digit after '.'.
      const char* w = d.width;
      int n = d.width_len;
      if (n > 0 && *w == '-') ++w, --n;
      int v = -1;
      if (n == 1 && is_digit(w[0])) v = w[0] - '0';
      else if (n == 2 && w[0] == '.' && is_digit(w[1])) v = w[1] - '0';
      else if (n >= 3 && is_digit(w[0]) && w[1] == '.' && is_digit(w[2]) && n == 3) v = w[2] - '0';
      if (v >= 1 && v <= 5) d.frac = v;
    }
  }
  return p;
}

// The unit range one directive names: false for none.
bool units_of(const Directive& d, int& first, int& last) {
  const char c = d.conv;
  if (d.mod) {
    if ((c == 'y' || c == 'Y')) return first = last = TU_YEAR, true;
    if (d.mod == 'i' && c == 'F') return first = TU_FRAC, last = TU_SECOND + d.frac, true;
    return false;
  }
  switch (c) {
    case 'A': case 'a': case 'd': case 'u': first = last = TU_DAY; return true;
    case 'B': case 'b': case 'h': case 'm': first = last = TU_MONTH; return true;
    case 'C': case 'Y': case 'y': case 'n': case 'p': case 't': first = last = TU_YEAR; return true;
    case 'F': first = TU_FRAC; last = TU_SECOND + d.frac; return true;
    case 'H': case 'I': first = last = TU_HOUR; return true;
    case 'M': first = last = TU_MINUTE; return true;
    case 'S': first = last = TU_SECOND; return true;
    case 'D': first = TU_YEAR; last = TU_DAY; return true;
    case 'R': first = TU_HOUR; last = TU_MINUTE; return true;
    case 'T': first = TU_HOUR; last = TU_SECOND; return true;
    case 'X': case 'c': case 'j': case 'r': case 'w': case 'x':
      first = TU_YEAR;
      last = TU_F2;
      return true;
    default: return false;
  }
}

// DBTIME translated for reading or writing; era style out.
int translate(const char* in, bool writing, rt_string& out) {
  size_t n = std::strlen(in);
  int era = 0;
  if (n >= 2) {
    const char a = static_cast<char>(in[n - 2] & ~0x20), b = in[n - 1];
    if ((a == 'C' && b == '1') || (a == 'J' && b == '1')) era = 2, n -= 2;
    else if (a == 'J' && b == '2') era = 1, n -= 2;
  }
  out.clear();
  const char* end = in + n;
  for (const char* p = in; p < end;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    out += *p++;
    if (p >= end) return kBadFmt;
    if (*p == '-') out += *p++;
    bool width = false, prec = false;
    if (p < end && is_digit(*p)) {
      width = true;
      while (p < end && is_digit(*p)) out += *p++;
      if (p < end && *p == '.') {
        const char* q = p + 1;
        while (q < end && is_digit(*q)) ++q;
        if (writing) out.append(p, static_cast<size_t>(q - p)), prec = true;
        p = q;
      }
    } else if (p < end && *p == '.') {
      width = true;
      prec = true;
      const char* q = p + 1;
      if (writing) out += '.';
      while (q < end && is_digit(*q)) out += *q++;
      p = q;
    }
    if (p >= end) return kBadFmt;
    const char c = *p++;
    if (!is_letter(c)) {
      if (width) return kBadWidth;
      out += c;
      continue;
    }
    if (!width && era == 0) {
      if (std::strchr("HIMRSTdmy", c)) out += "02";
      else if (c == 'Y') out += "04";
    }
    if (c == 'F') {
      out += "iF";
      if (!(p < end && is_digit(*p)) && !prec) out += '2';
    } else if ((c == 'Y' || c == 'y') && era) {
      const char* e = era == 2 ? "Eg" : "EC";
      out += e;
      if (!writing) out += "%Ey";
      else out += c == 'Y' ? "%04.4Ey" : "%02.2Ey";
    } else {
      out += c;
    }
  }
  return 0;
}

// The format of a datetime conversion (see the interfaces), with DBTIME's
// value as looked up.
int choose_format_of(const char* caller, const char* dbtime, bool writing, bool translate_caller,
                     rt_string& out) {
  if (caller && !translate_caller) {
    out = caller;
    return 0;
  }
  if (caller) return translate(caller, writing, out);
  if (dbtime) return translate(dbtime, writing, out);
  const char* v = dlx_getenv("NC_DATETIME");
  if (v && *v) {
    out = v;
    return 0;
  }
  v = ncx_env ? nc_nl_langinfo(ncx_env, NC_D_T_FMT) : nullptr;
  out = v && *v ? v : "%iY-%m-%d %H:%M:%S";
  return 0;
}

int choose_format(const char* caller, bool writing, bool translate_caller, rt_string& out) {
  const char* dbtime = caller ? nullptr : dlx_getenv("DBTIME");
  return choose_format_of(caller, dbtime, writing, translate_caller, out);
}

// Whether a format writes something of the calendar beyond the fields
// themselves (weekday, day of the year, week numbers, the locale's
// composite forms): only then are the weekday and the day of the year
// worked out.
bool needs_calendar(const char* fmt) {
  for (const char* p = fmt; *p;) {
    if (*p++ != '%') continue;
    while (*p && !is_letter(*p) && *p != '%') ++p;
    if (*p == 'E' || *p == 'O' || *p == 'i') ++p;
    if (!*p) break;
    if (std::strchr("aAcgGjuUVwWxX+", *p)) return true;
    ++p;
  }
  return false;
}

// A format for writing compiled into steps when it holds only literal
// bytes, "%%" and the plain numeric directives the locale library writes
// without the locale ("d", "m", "Y", "y", "H", "M", "S", "iY", "iy", "F",
// "iF", with their flag, width and precision): each writes its digits
// straight into the caller's buffer, as the locale library would.
struct OutStep {
  enum Kind : unsigned char { kLit, kNum, kFrac } kind;
  unsigned char slot;    // kNum: field slot; 7 for the two-digit year
  unsigned char digits;  // kNum: least digits; kFrac: digits written
  char fill;             // kNum: padding of the width
  short width, prec;     // -1: none
  unsigned short off, len;  // kLit: the bytes of the format text
};
constexpr int kMaxSteps = 32;
struct OutPlan {
  int n = 0;
  OutStep s[kMaxSteps];
};

// The steps of fmt; false when it holds anything else.
bool compile_output(const char* fmt, OutPlan& plan) {
  plan.n = 0;
  auto push = [&](const OutStep& st) {
    if (plan.n == kMaxSteps) return false;
    plan.s[plan.n++] = st;
    return true;
  };
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      const char* b = p;
      while (*p && *p != '%') ++p;
      if (p - b > 0xffff || b - fmt > 0xffff) return false;
      if (!push({OutStep::kLit, 0, 0, 0, -1, -1, static_cast<unsigned short>(b - fmt),
                 static_cast<unsigned short>(p - b)}))
        return false;
      continue;
    }
    ++p;
    // The locale library's directive: flag, width, precision, modifier, letter.
    char flag = 0, mod = 0;
    int width = -1, prec = -1;
    if (*p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') flag = *p++;
    if (is_digit(*p)) {
      width = 0;
      while (is_digit(*p)) {
        width = width * 10 + (*p++ - '0');
        if (width > 64) return false;
      }
    }
    if (*p == '.') {
      ++p;
      prec = 0;
      while (is_digit(*p)) {
        prec = prec * 10 + (*p++ - '0');
        if (prec > 64) return false;
      }
    }
    if (*p == 'E' || *p == 'O' || *p == 'i') mod = *p++;
    const char c = *p;
    if (!c) return false;
    ++p;
    OutStep st{OutStep::kNum, 0, 2, '0', static_cast<short>(width), static_cast<short>(prec), 0, 0};
    if (flag == '_' || flag == '-') st.fill = ' ';
    if (c == 'F') {
      int fdig = -1;
      if (*p >= '1' && *p <= '5') fdig = *p++ - '0';
      int n = 2;
      if (fdig >= 1) n = fdig;
      else if (width >= 1 && width <= 5 && prec < 0) n = width;
      else if (prec >= 1 && prec <= 5) n = prec;
      st.kind = OutStep::kFrac;
      st.digits = static_cast<unsigned char>(n);
      if (!push(st)) return false;
      continue;
    }
    if (c == '%') {
      if (mod || width >= 0 || prec >= 0) return false;
      if (!push({OutStep::kLit, 0, 0, 0, -1, -1, static_cast<unsigned short>(p - 1 - fmt), 1}))
        return false;
      continue;
    }
    if (mod && !(mod == 'i' && (c == 'Y' || c == 'y'))) return false;
    switch (c) {
      case 'Y': st.slot = 0, st.digits = mod ? 4 : 1; break;
      case 'y': st.slot = 7; break;
      case 'm': st.slot = 1; break;
      case 'd': st.slot = 2; break;
      case 'H': st.slot = 3; break;
      case 'M': st.slot = 4; break;
      case 'S': st.slot = 5; break;
      default: return false;
    }
    if (!push(st)) return false;
  }
  return true;
}

// Output into the caller's buffer, keeping room for the terminator; what
// does not fit is cut and recorded.
struct BufOut {
  char* buf;
  size_t cap;
  size_t n = 0;
  bool over = false;
  void add(const char* s, size_t len) {
    if (len > cap - n) {
      over = true;
      len = cap - n;
    }
    std::memcpy(buf + n, s, len);
    n += len;
  }
};

// The record's fields (f: year, month 1-12, day, hour, minute, second,
// microseconds) written under the steps; the bytes written, or -1 when the
// text does not fit (the buffer then holds the empty text).
int print_plan(const OutPlan& plan, const char* fmt, const int32_t f[7], char* buf, int size) {
  BufOut out{buf, static_cast<size_t>(size) - 1};
  for (int i = 0; i < plan.n; ++i) {
    const OutStep& st = plan.s[i];
    if (st.kind == OutStep::kLit) {
      if (st.len == 1 && out.n < out.cap) {
        out.buf[out.n++] = fmt[st.off];
        continue;
      }
      out.add(fmt + st.off, st.len);
      continue;
    }
    char piece[160];
    if (st.kind == OutStep::kFrac) {
      const int usec = f[6] < 0 ? 0 : f[6] % 1000000;
      int v = usec;
      for (int k = 5; k >= 0; --k) piece[k] = static_cast<char>('0' + v % 10), v /= 10;
      out.add(piece, st.digits);
      continue;
    }
    int num = st.slot == 7 ? (f[0] % 100 + 100) % 100 : f[st.slot];
    if (st.width < 0 && st.prec < 0 && st.digits == 2 && num >= 0 && num < 100 && out.cap - out.n >= 2) {
      // The common field: two digits.
      out.buf[out.n] = static_cast<char>('0' + num / 10);
      out.buf[out.n + 1] = static_cast<char>('0' + num % 10);
      out.n += 2;
      continue;
    }
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + num % 10);
      num /= 10;
    } while (num);
    while (n < st.digits) tmp[n++] = '0';
    if (st.width < 0 && st.prec < 0) {
      char* w = piece;
      while (n) *w++ = tmp[--n];
      out.add(piece, static_cast<size_t>(w - piece));
      continue;
    }
    // The precision pads with zeros or keeps the last digits; the width
    // pads the front.
    int pn = 0;
    const int prec = st.prec;
    const int lead = prec > n ? prec - n : 0;
    const int skip = prec > 0 && n > prec ? n - prec : 0;
    const int body = n - skip;
    int total = lead + body;
    const int pad = st.width > total ? st.width - total : 0;
    for (int k = 0; k < pad; ++k) piece[pn++] = st.fill;
    for (int k = 0; k < lead; ++k) piece[pn++] = '0';
    for (int k = body - 1; k >= 0; --k) piece[pn++] = tmp[k];
    out.add(piece, static_cast<size_t>(pn));
  }
  if (out.over) {
    buf[0] = 0;
    return -1;
  }
  buf[out.n] = 0;
  return static_cast<int>(out.n);
}

// The last translated format of this thread, for reading and for writing,
// each from the caller's format and from DBTIME: the text it came from, the
// translation and its qualifier. A row loop calls with the same format
// every time; the translation and the qualifier depend on the text alone.
// DBTIME's slot keeps its look-up, so that an unchanged DBTIME is seen
// without searching the settings.
struct FormatSlot {
  bool valid = false;
  rt_string key;
  rt_string fmt;
  int qual = 0;
  bool qual_ok = false;   // a valid datetime qualifier (chkqual gives 0)
  bool has_year = false;  // the qualifier holds the year
  bool calendar = true;  // writing: the weekday and day of the year are used
  bool compiled = false;  // writing: out holds the format's steps
  OutPlan out;
  // The translation read once by the locale library (null: use the text).
  std::unique_ptr<nc_timefmt, void (*)(nc_timefmt*)> plan{nullptr, nc_timefmt_free};
  env_watch_t watch{};  // DBTIME's slot: its look-up
};
thread_local FormatSlot t_format[2][2];  // [writing][the caller's format]

// The translated format and its qualifier of a dtcvfmtasc / dttofmtasc
// call; null with *rc the translation's or the qualifier's error. The
// settings are searched only when the caller gives no format and DBTIME may
// have changed since the slot was made.
const FormatSlot* cached_format(const char* caller, bool writing, int* rc) {
  FormatSlot& c = t_format[writing ? 1 : 0][caller ? 1 : 0];
  *rc = 0;
  const char* key = caller;
  if (!caller) {
    if (c.valid && env_watch_current(&c.watch, c.key.c_str())) return &c;
    key = env_watch_lookup("DBTIME", &c.watch);
  }
  if (c.valid && key && c.key == key) return &c;
  c.valid = false;
  if ((*rc = choose_format_of(caller, key, writing, true, c.fmt)) != 0) return nullptr;
  const int q = fmtqual(c.fmt.c_str());
  if (q < 0) {
    *rc = q;
    return nullptr;
  }
  c.qual = q;
  c.qual_ok = q != 0 && chkqual(0, q) == 0;
  c.has_year = qual_of(q).has(0);
  c.calendar = needs_calendar(c.fmt.c_str());
  c.plan.reset(nc_timefmt_make(c.fmt.c_str(), writing ? 0 : 1));
  c.compiled = writing && c.plan && compile_output(c.fmt.c_str(), c.out);
  // The locale's own format (no caller's, no DBTIME) is not kept: it
  // follows the client locale and NC_DATETIME.
  if (key) {
    c.key = key;
    c.valid = true;
  }
  return &c;
}

int map_error(int e) {
  switch (e) {
    case 15: case 22: return kBadFmt;
    case 14: return kNoRoom;
    case 3: return kNoMem;
    case 12: return -23108;
    case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 40: case 41: case 46:
      return kNoMatch;
    case 42: return -1236;
    case 43: return -1237;
    case 47: return kNoPoint;
    default: return DT_E_RANGE;
  }
}

int locale_ready() {
  if (loc_ensure_init() == 0) return 0;
  const int cv = gen_get_cverror();
  return cv != 0 ? cv : -23108;
}

// The fields of a parsed record, slots as in Fields (false: a year of 0
// where the qualifier holds the year).
bool fields_of(const loctime_t& t, bool has_year, int64_t f[7]) {
  f[0] = int64_t{t.lt_year} + 1900;
  f[1] = int64_t{t.lt_mon} + 1;
  f[2] = t.lt_mday;
  f[3] = t.lt_hour;
  f[4] = t.lt_min;
  f[5] = t.lt_sec;
  f[kFrac] = t.lt_usec / 10;
  return !(has_year && f[0] == 0);
}

void record_of(const Fields& f, const Qual& u, loctime_t& t, bool calendar = true) {
  std::memset(&t, 0, sizeof t);
  t.lt_mday = 1;
  if (u.has(0)) t.lt_year = static_cast<int32_t>(f.f[0]) - 1900;
  if (u.has(1)) t.lt_mon = static_cast<int32_t>(f.f[1]) - 1;
  if (u.has(2)) t.lt_mday = static_cast<int32_t>(f.f[2]);
  if (u.has(3)) t.lt_hour = static_cast<int32_t>(f.f[3]);
  if (u.has(4)) t.lt_min = static_cast<int32_t>(f.f[4]);
  if (u.has(5)) t.lt_sec = static_cast<int32_t>(f.f[5]);
  if (u.frac_digits() > 0) t.lt_usec = static_cast<int32_t>(f.f[kFrac]) * 10;
  if (!calendar) return;
  int16_t mdy[3] = {static_cast<int16_t>(t.lt_mon + 1), static_cast<int16_t>(t.lt_mday),
                    static_cast<int16_t>(t.lt_year + 1900)};
  int32_t day;
  if (rmdyjul(mdy, &day) == 0) {
    t.lt_wday = rdayofweek(day);
    t.lt_yday = sqlrt::date::day_of_year(mdy[0], mdy[1], mdy[2]);
  }
}

}  // namespace

namespace sqlrt::dt {

int fmtqual(const char* fmt) {
  int first = 99, last = -1;
  for (const char* p = fmt; *p;) {
    if (*p++ != '%') continue;
    if (!*p) return kBadFmt;
    if (*p == '%') {
      ++p;
      continue;
    }
    Directive d;
    p = read_directive(p, d);
    if (d.bad_digit) return kBadWidth;
    int f, l;
    if (d.conv && units_of(d, f, l)) {
      if (f < first) first = f;
      if (l > last) last = l;
    }
  }
  if (first == 99) return 0;
  return TU_DTENCODE(first, last);
}

int translate_dbtime(const char* text, int writing, char* out, size_t size) {
  rt_string t;
  const int rc = translate(text, writing != 0, t);
  if (rc != 0) return rc;
  if (t.size() + 1 > size) return kNoRoom;
  std::memcpy(out, t.c_str(), t.size() + 1);
  return 0;
}

}  // namespace sqlrt::dt

extern "C" {

int dtcvfmtasc(const char* text, const char* fmt, dtime_t* d) {
  return sqlrt::no_throw(kNoMem, [&]() -> int {
    int rc = locale_ready();
    if (rc != 0) return rc;
    if (!text || !*text) return kEmpty;
    const FormatSlot* slot = cached_format(fmt, false, &rc);
    if (!slot) return rc;
    const rt_string* f = &slot->fmt;
    const int q = slot->qual;
    if (f->empty()) return kNoMatch;
    loctime_t t{};
    t.lt_mday = 1;
    const int32_t century = sqlrt::date::century_letter();
    const char* end = slot->plan ? nc_timefmt_scan(ncx_env, slot->plan.get(), text, &t, century)
                                 : nc_mbsptime(ncx_env, text, f->c_str(), &t, century);
    if (!end) return map_error(*_nc_ext_errno());
    while (is_space(*end)) ++end;
    if (*end) return DT_E_RANGE;
    int64_t fl[7];
    if (!fields_of(t, slot->has_year, fl)) return DT_E_RANGE;
    if (!slot->qual_ok && (q == 0 || chkqual(0, q) != 0)) return DT_E_BADQUAL;
    if (d->dt_qual == q) {
      // The value packed under the caller's own qualifier is already what
      // extending it would give.
      gen_set_error(0);
      return pack_small(fl, q, &d->dt_dec) != 0 ? DT_E_RANGE : 0;
    }
    dec_t v;
    if (pack_small(fl, q, &v) != 0) return DT_E_RANGE;
    dtime_t src{static_cast<int16_t>(q), v};
    return dtextend(&src, d);
  });
}

int dttofmtasc(dtime_t* d, char* buf, int len, const char* fmt) {
  return sqlrt::no_throw(kNoMem, [&]() -> int {
    int rc = locale_ready();
    if (rc != 0) return rc;
    if (!buf) return kNoRoom;
    const FormatSlot* slot = cached_format(fmt, true, &rc);
    if (!slot) return rc;
    const rt_string* f = &slot->fmt;
    const int q = slot->qual;
    if (d->dt_dec.dec_pos == DECPOSNULL) {
      buf[0] = 0;
      return 0;
    }
    if (q == 0) {
      if (f->size() > static_cast<size_t>(len)) return kNoRoom;
      std::memcpy(buf, f->c_str(), f->size() + 1);
      return 0;
    }
    if (slot->compiled && len >= 0) {
      // The fields straight from the value's pairs, written by the steps.
      int64_t w[7] = {1900, 1, 1, 0, 0, 0, 0};
      dtime_t x{static_cast<int16_t>(q), {}};
      const dec_t* v = &d->dt_dec;
      if (d->dt_qual == q && slot->qual_ok) {
        gen_set_error(0);
      } else {
        if ((rc = dtextend(d, &x)) != 0) return rc;
        v = &x.dt_dec;
      }
      if (unpack_small(v, q, w)) {
        int32_t r[7];
        for (int i = 0; i < 6; ++i) r[i] = static_cast<int32_t>(w[i]);
        r[6] = qual_of(q).frac_digits() > 0 ? static_cast<int32_t>(w[kFrac]) * 10 : 0;
        if (print_plan(slot->out, f->c_str(), r, buf, len + 1) < 0) {
          *_nc_ext_errno() = NC_E_RANGE;
          return kNoRoom;
        }
        return 0;
      }
    }
    Fields fl;
    if (d->dt_qual == q && chkqual(0, q) == 0) {
      // Under the format's own qualifier the value is read as it is.
      gen_set_error(0);
      unpack(&d->dt_dec, q, fl);
    } else {
      dtime_t x{static_cast<int16_t>(q), {}};
      if ((rc = dtextend(d, &x)) != 0) return rc;
      unpack(&x.dt_dec, q, fl);
    }
    loctime_t t;
    record_of(fl, qual_of(q), t, slot->calendar);
    const int32_t n = slot->plan ? nc_timefmt_print(ncx_env, buf, len + 1, slot->plan.get(), &t)
                                 : nc_mbsftime(ncx_env, buf, len + 1, f->c_str(), &t);
    if (n <= 0) return map_error(*_nc_ext_errno());
    return 0;
  });
}

int dlx_nc_convert_datetime(dtime_t* d, const char* text, const char* fmt) {
  return sqlrt::no_throw(-1, [&]() -> int {
    if (loc_ensure_init() != 0) return -1;
    rt_string f;
    if (choose_format(fmt, false, false, f) != 0) {
      *_nc_ext_errno() = 22;
      return -1;
    }
    const int q = fmtqual(f.c_str());
    if (q <= 0) {
      *_nc_ext_errno() = 22;
      return -1;
    }
    loctime_t t{};
    t.lt_mday = 1;
    if (!nc_mbsptime(ncx_env, text ? text : "", f.c_str(), &t, sqlrt::date::century_letter()))
      return -1;
    const int yq = TU_DTENCODE(TU_YEAR, TU_END(q));
    int64_t fl[7];
    if (!fields_of(t, qual_of(yq).has(0), fl)) {
      *_nc_ext_errno() = 41;
      return -1;
    }
    d->dt_qual = static_cast<int16_t>(yq);
    pack_small(fl, yq, &d->dt_dec);
    return 0;
  });
}

int dlx_nc_format_datetime(char* buf, int size, dtime_t* d, const char* fmt) {
  return sqlrt::no_throw(-1, [&]() -> int {
    if (loc_ensure_init() != 0) return -1;
    rt_string f;
    int rc = choose_format(fmt, false, false, f);
    if (rc != 0) return rc;
    const int q = fmtqual(f.c_str());
    if (q < 0) return q;
    const int yq = TU_DTENCODE(TU_YEAR, q == 0 ? TU_F5 : TU_END(q));
    Fields fl;
    unpack(&d->dt_dec, yq, fl);
    loctime_t t;
    record_of(fl, qual_of(yq), t);
    if (nc_mbsftime(ncx_env, buf, size, f.c_str(), &t) <= 0) return -1;
    return 0;
  });
}

// Intervals: the format is used as it is.
int incvfmtasc(const char* text, const char* fmt, intrvl_t* iv) {
  if (!text || !*text) return kEmpty;
  const char* dbtime = dlx_getenv("DBTIME");
  const char* f = fmt ? fmt : dbtime ? dbtime : "%Y-%m-%d %H:%M:%S";
  const int q = fmtqual(f);
  if (q < 0) return q;
  if (q == 0) return kNoMatch;
  const Qual u = qual_of(q);
  const int wq = u.start == TU_FRAC ? q : TU_IENCODE(9, u.start, u.end);
  char field[7][48] = {};
  bool neg = false;
  const char* p = text;
  const char* fp = f;
  while (*fp) {
    if (is_space(*fp)) {
      while (is_space(*fp)) ++fp;
      while (is_space(*p)) ++p;
      continue;
    }
    if (*fp != '%') {
      while (is_space(*p)) ++p;
      if (*p != *fp) return kNoMatch;
      ++p, ++fp;
      continue;
    }
    ++fp;
    if (*fp == '%') {
      if (*p != '%') return kNoMatch;
      ++p, ++fp;
      continue;
    }
    Directive d;
    fp = read_directive(fp, d);
    if (d.bad_digit) return kBadWidth;
    int slot;
    switch (d.mod ? 0 : d.conv) {
      case 'Y': slot = 0; break;
      case 'm': slot = 1; break;
      case 'd': slot = 2; break;
      case 'H': slot = 3; break;
      case 'M': slot = 4; break;
      case 'S': slot = 5; break;
      case 'F': slot = kFrac; break;
      case 'B': case 'I': case 'b': case 'p': case 'y': return kBadFmt;
      default: return is_letter(d.conv) ? kBadFmt : kBadWidth;
    }
    while (is_space(*p)) ++p;
    char* out = field[slot];
    if (slot == kFrac) {
      if (*p != '.') return kNoPoint;
      ++p;
      int n = 0;
      while (n < d.frac && is_digit(*p)) out[n++] = *p++;
      out[n] = 0;
    } else if (slot == u.first_slot()) {
      if (*p == '-') neg = true, ++p;
      int n = 0;
      while (is_digit(*p) && n < 40) out[n++] = *p++;
      out[n] = 0;
      if (n == 0) return kNoMatch;
    } else {
      int width = 2;
      if (d.width_len > 0) {
        const char* w = d.width;
        const bool left = *w == '-';
        if (left) ++w;
        int v = 0;
        while (is_digit(*w) && v < 1000) v = v * 10 + (*w++ - '0');
        if (v == 1) {
          width = 1;
        } else if (v > 2) {
          // That many characters; the last two are kept (the first two with "-").
          char tmp[48];
          int k = 0;
          while (k < v && *p && k < 40) tmp[k++] = *p++;
          const int from = left ? 0 : (k >= 2 ? k - 2 : 0);
          out[0] = k > from && is_digit(tmp[from]) ? tmp[from] : '0';
          out[1] = k > from + 1 && is_digit(tmp[from + 1]) ? tmp[from + 1] : '0';
          out[2] = 0;
          width = 0;
        }
      }
      if (width == 1) {
        out[0] = '0';
        out[1] = is_digit(*p) ? *p++ : '0';
        out[2] = 0;
      } else if (width == 2) {
        const char a = *p;
        if (!is_digit(a)) {
          out[0] = '0';
          out[1] = '0';
        } else if (!is_digit(p[1])) {
          out[0] = '0';
          out[1] = a;
          ++p;
        } else {
          out[0] = a;
          out[1] = p[1];
          p += 2;
        }
        out[2] = 0;
      }
    }
    if (is_digit(*p)) {
      if (!*fp) return kNoMatch;
      if (*fp != '%' && !is_digit(*fp)) return DT_E_RANGE;
      if (is_digit(*fp) && *fp != *p) return kNoMatch;
    }
  }
  while (is_space(*p)) ++p;
  if (*p) return kNoMatch;
  // The plain interval text in the standard layout of the working qualifier.
  char plain[160];
  int o = 0;
  if (neg) plain[o++] = '-';
  const char seps[6] = {'-', '-', ' ', ':', ':', '.'};
  const Qual wu = qual_of(wq);
  if (wu.start == TU_FRAC) {
    plain[o++] = '.';
  } else {
    for (int s = wu.first_slot(); s <= wu.last_slot() && s <= 5; ++s) {
      const char* v = field[s][0] ? field[s] : "0";
      const size_t n = std::strlen(v);
      std::memcpy(plain + o, v, n);
      o += static_cast<int>(n);
      if (s < wu.last_slot()) plain[o++] = seps[s];
    }
  }
  if (wu.frac_digits() > 0) {
    const size_t n = std::strlen(field[kFrac]);
    std::memcpy(plain + o, field[kFrac], n);
    o += static_cast<int>(n);
  }
  plain[o] = 0;
  intrvl_t work{static_cast<int16_t>(wq), {}};
  int rc = incvasc(plain, &work);
  if (rc != 0) return rc;
  gen_set_error(0);
  rinvcopy(&work.in_dec, wq, &iv->in_dec, iv->in_qual);
  return gen_get_error();
}

int intofmtasc(intrvl_t* iv, char* buf, int len, const char* fmt) {
  const char* dbtime = dlx_getenv("DBTIME");
  const char* f = fmt ? fmt : dbtime ? dbtime : "%Y-%m-%d %H:%M:%S";
  if (!buf || len < static_cast<int>(std::strlen(f))) return kNoRoom;
  const int q = fmtqual(f);
  if (q < 0) return q;
  if (iv->in_dec.dec_pos == DECPOSNULL) {
    buf[0] = 0;
    return 0;
  }
  if (q == 0) {
    std::memcpy(buf, f, std::strlen(f) + 1);
    return 0;
  }
  // Directives that intervals do not have are refused before any work.
  for (const char* p = f; *p;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    Directive d;
    p = read_directive(p, d);
    if (d.mod || !std::strchr("YymdHIMSF", d.conv) || !d.conv)
      return is_letter(d.conv) ? kBadFmt : kBadWidth;
  }
  const Qual u = qual_of(q);
  const int wq = u.start == TU_FRAC ? q : TU_IENCODE(9, u.start, u.end);
  dec_t w;
  gen_set_error(0);
  if (rinvcopy(&iv->in_dec, iv->in_qual, &w, wq) != 0) return gen_get_error();
  Fields fl;
  unpack(&w, wq, fl);
  const Qual wu = qual_of(wq);
  const bool neg = fl.sign == 0;
  std::memset(buf, ' ', static_cast<size_t>(len));
  int o = 0;
  auto put = [&](const char* s, int n) {
    if (o + n >= len) return false;
    std::memcpy(buf + o, s, static_cast<size_t>(n));
    o += n;
    return true;
  };
  for (const char* p = f; *p;) {
    if (*p != '%') {
      if (!put(p, 1)) return kNoRoom;
      ++p;
      continue;
    }
    ++p;
    if (*p == '%') {
      if (!put("%", 1)) return kNoRoom;
      ++p;
      continue;
    }
    Directive d;
    p = read_directive(p, d);
    if (d.bad_digit) return kBadWidth;
    if (d.width_len > 8) return kBadWidth;  // no field is that wide
    int slot = -1;
    bool yy = false, twelve = false;
    switch (d.mod ? 0 : d.conv) {
      case 'Y': slot = 0; break;
      case 'y': slot = 0, yy = true; break;
      case 'm': slot = 1; break;
      case 'd': slot = 2; break;
      case 'H': slot = 3; break;
      case 'I': slot = 3, twelve = true; break;
      case 'M': slot = 4; break;
      case 'S': slot = 5; break;
      case 'F': slot = kFrac; break;
      case 'B': case 'b': case 'p': return kBadFmt;
      default: return is_letter(d.conv) ? kBadFmt : kBadWidth;
    }
    if (slot == kFrac) {
      // An interval without a fraction writes nothing for it.
      if (wu.frac_digits() == 0 || qual_of(iv->in_qual).frac_digits() == 0) continue;
      char six[8];
      std::snprintf(six, sizeof six, "%05d0", static_cast<int>(fl.f[kFrac] % 100000));
      if (!put(".", 1) || !put(six, d.frac)) return kNoRoom;
      continue;
    }
    if (!wu.has(slot)) continue;
    long long v = static_cast<long long>(fl.f[slot]);
    if (yy) v %= 100;
    if (twelve && v > 12) v -= 12;
    if (slot == wu.first_slot() && neg) v = -v;
    char spec[32], text[64];
    std::snprintf(spec, sizeof spec, "%%%.*slld", d.width_len > 0 ? d.width_len : 2,
                  d.width_len > 0 ? d.width : slot == 0 && !yy ? ".4" : ".2");
    const int n = std::snprintf(text, sizeof text, spec, v);
    if (n < 0 || n >= static_cast<int>(sizeof text) || !put(text, n)) return kNoRoom;
  }
  if (o >= len) return kNoRoom;
  buf[o] = 0;
  return 0;
}

}  // extern "C"
