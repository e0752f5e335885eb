// Dates to and from text: the DBDATE form (rstrdate, rdatestr), format
// pictures (rdefmtdate, rfmtdate), the DBDATE picture (fmtstr) and the
// locale-aware pair dlx_nc_convert_date / dlx_nc_format_date.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "date_internal.h"
#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/connect.h"

namespace sqlrt::date {

namespace {

// Turns dates into text and back by way of a locale format string and a field order. A caller's
// picture goes through translate_picture, while rstrdate and rdatestr take format and order from
// current_format; scan_date or parse_with_format then reads the text and nc_mbsftime writes it.
// The plain entry points return negative codes, whereas the dlx_nc pair returns -1 and mostly
// leaves a number in _nc_ext_errno. The only state kept here is the DBDATE picture, built under a
// mutex and published through an atomic flag.
constexpr int kTextMax = 1024;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive test that `word` starts at p.
bool at(std::string_view pic, size_t i, std::string_view word) {
  // The subtraction is unsigned, so i must not exceed pic.size(). Only the picture side is folded,
  // so `word` must be given in lower case.
  if (pic.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower_ascii(pic[i + k]) != word[k]) return false;
  return true;
}

struct Token {
  std::string_view word;
  // Words with slot 0 are formatted but do not count towards the three fields a picture must name.
  Field slot;  // 0: none
  int era_kind;
  const char* plain;   // format without an era style
  const char* style1;  // era style 1
  const char* style2;  // era style 2
};

// Longest words first.
constexpr Token kTokens[] = {
    {"nnnnyy", kYear, 1, "%EC%02.2Ey", "%EC%02.2Ey", "%EC%02.2Ey"},
    {"yyyy", kYear, 0, "%iY", "%EC%04.4Ey", "%Eg%04.4Ey"},
    {"eyy", kYear, 1, "%EC%02.2Ey", "%EC%02.2Ey", "%EC%02.2Ey"},
    {"gyy", kYear, 1, "%Eg%02.2Ey", "%Eg%02.2Ey", "%Eg%02.2Ey"},
    {"nyy", kYear, 1, "%Eg%02.2Ey", "%Eg%02.2Ey", "%Eg%02.2Ey"},
    {"ddd", kDay, 0, "%a", "%a", "%a"},
    {"mmm", kMonth, 0, "%b", "%b", "%b"},
    {"yy", kYear, 0, "%iy", "%EC%02.2Ey", "%Eg%02.2Ey"},
    {"dd", kDay, 0, "%d", "%d", "%d"},
    {"mm", kMonth, 0, "%m", "%m", "%m"},
    {"ww", Field(0), 0, "%a", "%a", "%a"},
};

}  // namespace

// Scans the picture from left to right, replacing each known word by its locale format and copying
// other characters. "mm/dd/yyyy" becomes "%m/%d/%iY" with the order month, day, year; with "C1"
// appended the year becomes "%Eg%04.4Ey" and the era kind 2.
int translate_picture(std::string_view pic, Picture& out) {
  // An era marker at the very end sets the era kind and style and ends the picture.
  int style = 0, era_kind = 0;
  if (pic.size() >= 2) {
    const std::string_view end = pic.substr(pic.size() - 2);
    if (at(end, 0, "c1")) era_kind = 2, style = 2;
    else if (at(end, 0, "j1")) era_kind = 1, style = 2;
    else if (at(end, 0, "j2")) era_kind = 1, style = 1;
    // The marker has to go before the scan, or its two characters would be copied into the format
    // as literal text.
    if (style) pic.remove_suffix(2);
  }
  sqlrt::rt_string fmt;
  Field order[3];
  int n = 0;
  bool seen[4] = {false, false, false, false};
  for (size_t i = 0; i < pic.size();) {
    const Token* tok = nullptr;
    // The first match wins, so the table order decides: "yyyy" must be tried before "yy", or a
    // four-digit year would be read as two short ones.
    for (const Token& t : kTokens)
      if (at(pic, i, t.word)) {
        tok = &t;
        break;
      }
    if (!tok) {
      if (pic[i] == '%') fmt += '%';  // a literal percent sign stays literal
      fmt += pic[i++];
      continue;
    }
    fmt += style == 1 ? tok->style1 : style == 2 ? tok->style2 : tok->plain;
    // An era word such as "eyy" raises the kind to 1 even without a marker, but never lowers a 2
    // set by "c1".
    if (tok->era_kind > era_kind) era_kind = tok->era_kind;
    // A repeated field is formatted again but keeps its first place in the order.
    if (tok->slot && !seen[tok->slot] && n < 3) {
      seen[tok->slot] = true;
      order[n++] = tok->slot;
    }
    i += tok->word.size();
  }
  // Day, month and year must each appear. This test comes before the first write to `out`, so a
  // rejected picture leaves it unchanged.
  if (n < 3) return -1212;
  for (int k = 0; k < 3; ++k) out.order.f[k] = order[k];
  out.era_kind = era_kind;
  out.format = std::move(fmt);
  return 0;
}

int map_locale_error(int err) {
  switch (err) {
    case 15: case 22: return -1276;
    case 14: return -1273;
    case 3: return -1211;
    case 12: return -23108;
    case 23: case 43: return -1237;
    case 24: case 25: case 26: case 28: case 29: case 32: return -1263;
    case 27: case 37: return -1206;
    case 30: case 40: return -1205;
    case 31: case 41: return -1204;
    case 42: return -1236;
    default: return -1218;
  }
}

// Splits the day number into month, day and year, fills the locale's broken-down time and lets
// nc_mbsftime write the text. `buf` needs room for at least the NUL, and is not touched when
// locale_check or rjulmdy fails.
int format_date(int32_t date, const char* format, char* buf, int size) {
  int rc = locale_check();
  if (rc != 0) return rc;
  int16_t mdy[3];
  if ((rc = rjulmdy(date, mdy)) != 0) return rc;
  buf[0] = 0;
  if (date == kNullDate) return 0;  // the null date is an empty text
  loctime_t t{};
  t.lt_mday = mdy[1];
  // Months count from 0 and years from 1900, so 12/25/2023 is stored as month 11 and year 123.
  t.lt_mon = mdy[0] - 1;
  t.lt_year = mdy[2] - 1900;
  t.lt_wday = rdayofweek(date);
  t.lt_yday = day_of_year(mdy[0], mdy[1], mdy[2]);
  // A zero length counts as failure too; any partial text is dropped before the error is mapped.
  if (nc_mbsftime(ncx_env, buf, size, format, &t) <= 0) {
    buf[0] = 0;
    return map_locale_error(*_nc_ext_errno());
  }
  return 0;
}

// Builds a picture from a DBDATE value: "MDY4/" gives "mm/dd/yyyy" and "Y4MD-" gives "yyyy-mm-dd".
// An empty result means the value does not name each field exactly once or has no 2 or 4 after Y.
std::string dbdate_picture(std::string_view v) {
  int nd = 0, nm = 0, ny = 0;
  char sep = '/';
  if (v.size() >= 5) {
    const char s = v[4];
    // The separator is read from the fifth character only. '0' means none, so "Y4MD0" gives
    // "yyyymmdd"; a shorter value or another character gives '/'.
    sep = s == ' ' || s == '-' || s == '.' || s == '/' ? s : s == '0' ? 0 : '/';
  }
  std::string fields[3];
  int nf = 0;
  for (size_t i = 0; i < v.size() && nf < 3; ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
    if (c == 'D') {
      ++nd, fields[nf++] = "dd";
    } else if (c == 'M') {
      ++nm, fields[nf++] = "mm";
    } else if (c == 'Y') {
      ++ny;
      const char w = i + 1 < v.size() ? v[i + 1] : 0;
      if (w != '2' && w != '4') return {};
      fields[nf++] = w == '4' ? "yyyy" : "yy";
      // Steps over the width digit that was consumed together with the Y.
      ++i;
    }
  }
  if (nd != 1 || nm != 1 || ny != 1 || nf != 3) return {};
  std::string pic;
  for (int i = 0; i < 3; ++i) {
    if (i && sep) pic += sep;
    pic += fields[i];
  }
  return pic;
}

}  // namespace sqlrt::date

using namespace sqlrt::date;

namespace {

// The DBDATE picture, built once (and again while DBDATE gives none).
std::mutex g_pic_mu;
std::atomic<bool> g_pic_built{false};
// The longest picture, "mm/dd/yyyy", takes 11 bytes with its NUL.
char g_pic[12];

void build_picture() {
  const char* env = dlx_getenv("DBDATE");
  const std::string pic = sqlrt::date::dbdate_picture(env ? env : "MDY4/");
  if (pic.empty()) return;
  std::memcpy(g_pic, pic.c_str(), pic.size() + 1);
  // Stored after the copy with release order, so a thread that sees the flag also sees the whole
  // picture. After that g_pic is not written again.
  g_pic_built.store(true, std::memory_order_release);
}

// rmdyjul's errors as locale error numbers.
int locale_errno_of(int rc) {
  switch (rc) {
    case -1206: return 37;
    case -1205: return 40;
    case -1204: return 41;
    default: return 9;
  }
}

// A failed allocation in a locale conversion: error number 3 and -1.
int nc_nomem() {
  *_nc_ext_errno() = 3;
  return -1;
}

}  // namespace

extern "C" {

SQLRT_API int rstrdate(const char* text, int32_t* date) {
  return sqlrt::no_throw(-1211, [&]() -> int {
    int rc = locale_check();
    if (rc != 0) return rc;
    *date = kNullDate;
    const FormatState* st = current_format();
    if (!st || !st->set || st->format.empty()) return -1212;
    // Without a known field order the text is parsed against the full format; otherwise scan_date
    // works from the order and era kind.
    if (!st->order_known) {
      int16_t mdy[3];
      if ((rc = parse_with_format(text, st->format.c_str(), mdy)) != 0) return rc;
      return rmdyjul(mdy, date);
    }
    return scan_date(text, st->order, st->era_kind, st->format.c_str(), date);
  });
}

SQLRT_API int rdatestr(int32_t date, char* text) {
  return sqlrt::no_throw(-1211, [&]() -> int {
    const int rc = locale_check();
    if (rc != 0) return rc;
    text[0] = 0;
    const FormatState* st = current_format();
    if (!st || !st->set || st->format.empty()) return -1212;
    return format_date(date, st->format.c_str(), text, kTextMax);
  });
}

SQLRT_API int rdefmtdate(int32_t* date, const char* picture, const char* text) {
  return sqlrt::no_throw(-1211, [&]() -> int {
    int rc = locale_check();
    if (rc != 0) return rc;
    if (!picture || !text) return -1212;
    Picture pic;
    if ((rc = translate_picture(picture, pic)) != 0) return rc;
    // Only the field order and era kind of the picture guide the scan; its translated format is
    // not passed on.
    return scan_date(text, pic.order, pic.era_kind, nullptr, date);
  });
}

SQLRT_API int rfmtdate(int32_t date, const char* picture, char* text) {
  return sqlrt::no_throw(-1211, [&]() -> int {
    int rc = locale_check();
    if (rc != 0) return rc;
    text[0] = 0;
    if (!picture) return -1212;
    Picture pic;
    if ((rc = translate_picture(picture, pic)) != 0) return rc;
    // The interface takes no size, so the caller's buffer must have room for kTextMax bytes.
    return format_date(date, pic.format.c_str(), text, kTextMax);
  });
}

SQLRT_API void fmtstr(char* text) {
  text[0] = 0;  // stays empty when the picture cannot be built
  sqlrt::no_throw(0, [&] {
    if (!g_pic_built.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(g_pic_mu);
      // Tested again under the lock, since another thread may have built the picture while this
      // one waited.
      if (!g_pic_built.load(std::memory_order_relaxed)) build_picture();
    }
    if (g_pic_built.load(std::memory_order_acquire)) std::memcpy(text, g_pic, std::strlen(g_pic) + 1);
    else text[0] = 0;
    return 0;
  });
}

SQLRT_API int dlx_nc_convert_date(int32_t* date, const char* text, const char* format) {
  return sqlrt::no_throw_fn(nc_nomem, [&]() -> int {
    if (locale_check() != 0) return -1;
    // The result is collected here and stored through `date` only on success, so a failed call
    // leaves the caller's value alone.
    int32_t d = kNullDate;
    if (format) {
      int16_t mdy[3];
      const int rc = parse_with_format(text, format, mdy);
      if (rc != 0) return -1;  // the locale's own error stays
      const int jr = rmdyjul(mdy, &d);
      if (jr != 0) {
        *_nc_ext_errno() = locale_errno_of(jr);
        return -1;
      }
    } else {
      // Without a format the DBDATE route is used, and its negative codes are turned into locale
      // error numbers below: -1206 becomes 37, and a code with no number of its own, such as
      // -1212, becomes 9.
      const int rc = rstrdate(text, &d);
      if (rc != 0) {
        *_nc_ext_errno() = rc == -1211 ? 3 : rc == -1207 ? 14 : locale_errno_of(rc);
        return -1;
      }
    }
    *date = d;
    return 0;
  });
}

SQLRT_API int dlx_nc_format_date(char* text, int size, const int32_t* date, const char* format) {
  return sqlrt::no_throw_fn(nc_nomem, [&]() -> int {
    if (locale_check() != 0) return -1;
    if (size > 0) text[0] = 0;
    const char* fmt = format;
    if (!fmt) {
      const FormatState* st = current_format();
      if (!st || !st->set || st->format.empty()) {
        *_nc_ext_errno() = 22;
        return -1;
      }
      fmt = st->format.c_str();
    }
    int16_t mdy[3];
    // Here the null date is an error, unlike in format_date, where it gives an empty text and
    // success.
    if (rjulmdy(*date, mdy) != 0 || *date == kNullDate) {
      *_nc_ext_errno() = 9;
      return -1;
    }
    loctime_t t{};
    t.lt_mday = mdy[1];
    t.lt_mon = mdy[0] - 1;
    t.lt_year = mdy[2] - 1900;
    t.lt_wday = rdayofweek(*date);
    t.lt_yday = day_of_year(mdy[0], mdy[1], mdy[2]);
    // The error number is left as nc_mbsftime set it; it is not mapped to a negative code as in
    // format_date.
    if (nc_mbsftime(ncx_env, text, size, fmt, &t) <= 0) return -1;
    return 0;
  });
}

}  // extern "C"

// The same entry points with a leading underscore.
SQLRT_ALIAS(int, _rstrdate, rstrdate, (const char*, int32_t*));
SQLRT_ALIAS(int, _rdatestr, rdatestr, (int32_t, char*));
SQLRT_ALIAS(int, _rdefmtdate, rdefmtdate, (int32_t*, const char*, const char*));
SQLRT_ALIAS(int, _rfmtdate, rfmtdate, (int32_t, const char*, char*));
