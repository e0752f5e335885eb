// Reading dates from text with a known field order: the numeric scan (digits
// and single separators) and the field scan (month names, eras, loose
// separators, and a four-digit year split when a field is missing).
#include <cctype>
#include <cstdio>
#include <cstring>

#include "date_internal.h"

namespace sqlrt::date {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int max_digits(Field f) { return f == kYear ? 4 : 2; }

// Year of one or two digits: the century from DBCENTURY. 0 or an error.
int full_year(int month, int day, int yy, int& year) {
  const int c = rgetcentury(month, day, yy);
  if (c < 0) return c;
  if (c > 99) return -1218;
  year = c * 100 + yy;
  return 0;
}

struct Fields {
  int value[4] = {0, 0, 0, 0};  // indexed by Field
  int digits[4] = {0, 0, 0, 0};
};

int make_date(const Fields& f, int32_t* date) {
  int year = f.value[kYear];
  if (f.digits[kYear] <= 2) {
    const int rc = full_year(f.value[kMonth], f.value[kDay], year, year);
    if (rc != 0) return rc;
  }
  int16_t mdy[3] = {static_cast<int16_t>(f.value[kMonth]), static_cast<int16_t>(f.value[kDay]),
                    static_cast<int16_t>(year)};
  return rmdyjul(mdy, date);
}

// Digits of a number with n digits, as text.
int take_number(const char*& p, int maxd, int& ndig) {
  int v = 0;
  ndig = 0;
  while (ndig < maxd && is_digit(*p)) {
    v = v * 10 + (*p++ - '0');
    ++ndig;
  }
  return v;
}

// 0 and the date, or non-zero when the text is not of the numeric shape.
int numeric_scan(const char* text, const Order& order, int32_t* date) {
  const char* p = text;
  while (is_space(*p)) ++p;
  Fields f;
  int nfields = 0, nseps = 0, total = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !is_digit(*p)) {
      if (*p == 0) break;
      ++p;
      ++nseps;
    }
    if (!is_digit(*p)) break;
    int nd;
    const Field fld = order.f[i];
    f.value[fld] = take_number(p, max_digits(fld), nd);
    f.digits[fld] = nd;
    total += nd;
    ++nfields;
  }
  const char* q = p;
  while (is_space(*q)) ++q;
  if (*q != 0) return -1218;
  if (nfields == 3) {
    if (nseps != 2 && total != 6 && total != 8) return -1218;
  } else if (nfields == 2 && total == 6 && f.digits[kYear] == 4 && nseps == 0) {
    // Digits written together with a four-digit field taken by the year:
    // the year keeps its first two digits, its last two belong to the next
    // field of the order, and what was read after the year moves on.
    int yi = 0;
    while (order.f[yi] != kYear) ++yi;
    if (yi > 1) return -1218;
    const int y = f.value[kYear];
    if (yi == 0) f.value[order.f[2]] = f.value[order.f[1]], f.digits[order.f[2]] = 2;
    f.value[order.f[yi + 1]] = y % 100;
    f.digits[order.f[yi + 1]] = 2;
    f.value[kYear] = y / 100;
    f.digits[kYear] = 2;
  } else {
    return -1218;
  }
  return make_date(f, date);
}

// Matches one of the names at p (lower-cased text `low` starting at offset
// off); the first name of the list that matches wins. Returns its index and
// its byte length, or -1.
int match_name(const sqlrt::rt_vector<sqlrt::rt_string>& names, std::string_view low, size_t off,
               size_t& len) {
  for (size_t i = 0; i < names.size(); ++i) {
    const sqlrt::rt_string& n = names[i];
    if (!n.empty() && low.substr(off, n.size()) == n) {
      len = n.size();
      return static_cast<int>(i);
    }
  }
  return -1;
}

struct Scanned {
  int value = 0;
  int digits = 0;  // 0: no digits found
  bool by_name = false;
  sqlrt::rt_string name_text;  // the month name as typed
  size_t skipped = 0;
};

int field_scan(const char* text, const Order& order, int era_kind, int32_t* date) {
  const char* start = text;
  while (is_space(*start)) ++start;
  if (*start == 0) return 0;  // nothing: the date stays as it is
  const sqlrt::rt_string low = lower(start);
  // lower() keeps byte offsets only when lengths do not change; fall back to
  // the text itself when they do.
  const std::string_view ltext = low.size() == std::strlen(start) ? std::string_view(low)
                                                                    : std::string_view(start);
  const size_t n = std::strlen(start);
  size_t pos = 0;
  Scanned s[3];
  bool era_found = false;
  sqlrt::rt_string era_text;
  for (int i = 0; i < 3; ++i) {
    const Field fld = order.f[i];
    Scanned& cur = s[i];
    const size_t from = pos;
    const bool prev_name = i > 0 && s[i - 1].by_name;
    if (fld == kMonth) {
      while (pos < n) {
        if (is_digit(start[pos])) break;
        size_t len = 0;
        int idx = match_name(month_names(true), ltext, pos, len);
        if (idx < 0) idx = match_name(month_names(false), ltext, pos, len);
        if (idx >= 0) {
          cur.by_name = true;
          cur.value = idx % 12 + 1;
          cur.digits = 2;
          cur.name_text.assign(start + pos, len);
          cur.skipped = pos - from;
          pos += len;
          break;
        }
        ++pos;
      }
      if (!cur.by_name) {
        cur.skipped = pos - from;
        const char* p = start + pos;
        cur.value = take_number(p, 2, cur.digits);
        pos = p - start;
        if (cur.digits == 1 && i > 0 && cur.skipped == 0 && !prev_name) return -1205;
      }
    } else {
      if (fld == kYear && era_kind >= 1 && era_kind <= 3 && has_eras()) {
        size_t e = pos, len = 0;
        int idx = -1;
        for (; e < n; ++e) {
          idx = match_name(era_names(0), ltext, e, len);
          if (idx < 0) idx = match_name(era_names(1), ltext, e, len);
          if (idx >= 0) break;
        }
        if (idx >= 0) {
          era_found = true;
          era_text.assign(start + e, len);
          pos = e + len;
        } else if (era_kind != 2) {
          return -1237;
        }
      }
      while (pos < n && !is_digit(start[pos])) ++pos;
      cur.skipped = pos - from;
      const char* p = start + pos;
      cur.value = take_number(p, max_digits(fld), cur.digits);
      pos = p - start;
      if (fld == kDay && cur.digits == 1 && i > 0 && cur.skipped == 0 && !prev_name)
        return -1206;
      if (fld == kYear) {
        if (cur.digits == 0) return -1204;
        if ((cur.digits == 1 || cur.digits == 3) && i > 0 && cur.skipped == 0 && !prev_name)
          return -1204;
      }
    }
    if (i == 2 && s[1].skipped > 0 && cur.skipped == 0 && cur.digits > 0) return -1218;
    if (cur.digits == 0) {
      // A missing field after a four-digit year splits the year.
      if (i >= 1 && order.f[i - 1] == kYear && s[i - 1].digits == 4) {
        cur.value = s[i - 1].value % 100;
        cur.digits = 2;
        s[i - 1].value /= 100;
        s[i - 1].digits = 2;
      } else if (i == 2 && order.f[0] == kYear && s[0].digits == 4 && s[1].digits == 2 &&
                 !s[1].by_name) {
        cur.value = s[1].value;
        cur.digits = 2;
        s[1].value = s[0].value % 100;
        s[0].value /= 100;
        s[0].digits = 2;
      } else {
        return fld == kDay ? -1206 : -1205;
      }
    }
  }
  for (size_t k = pos; k < n; ++k)
    if (is_digit(start[k])) return -1218;

  Fields f;
  for (int i = 0; i < 3; ++i) {
    f.value[order.f[i]] = s[i].value;
    f.digits[order.f[i]] = s[i].digits;
  }
  if (era_found || !gregorian()) {
    // Rebuild the fields as text for the locale's own parser.
    int mi = 0, yi = 0;
    for (int i = 0; i < 3; ++i) {
      if (order.f[i] == kMonth) mi = i;
      if (order.f[i] == kYear) yi = i;
    }
    char head[96];
    char fmt_head[32];
    const Scanned& ms = s[mi];
    if (ms.by_name && !gregorian()) {
      std::snprintf(head, sizeof head, "%s %d ", ms.name_text.c_str(), f.value[kDay]);
      std::snprintf(fmt_head, sizeof fmt_head, "%s %s ", "%b", "%d");
    } else {
      std::snprintf(head, sizeof head, "%d %d ", f.value[kMonth], f.value[kDay]);
      std::snprintf(fmt_head, sizeof fmt_head, "%s %s ", "%m", "%d");
    }
    char year_digits[8];
    std::snprintf(year_digits, sizeof year_digits, "%0*d", s[yi].digits, s[yi].value);
    sqlrt::rt_string t = sqlrt::rt_string(head) + era_text + year_digits;
    sqlrt::rt_string fmt = fmt_head;
    if (era_found)
      fmt += s[yi].digits == 4 ? "%EC%04.4Ey" : "%EC%02.2Ey";
    else
      fmt += s[yi].digits == 4 ? "%iY" : "%iy";
    int16_t mdy[3];
    const int rc = parse_with_format(t.c_str(), fmt.c_str(), mdy);
    if (rc != 0) return rc;
    return rmdyjul(mdy, date);
  }
  return make_date(f, date);
}

}  // namespace

int scan_date(const char* text, const Order& order, int era_kind, const char* locale_format,
              int32_t* date) {
  if (era_kind == 0 && gregorian()) {
    int32_t d;
    if (numeric_scan(text, order, &d) == 0) {
      *date = d;
      return 0;
    }
  }
  (void)locale_format;  // the rebuilt text has a format of its own
  return field_scan(text, order, era_kind, date);
}

}  // namespace sqlrt::date
