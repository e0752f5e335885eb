// The free-form date parser: a lexer over the text, a hand-written parser of
// the date grammar's items (any number, any order; counts checked after) and
// the conversion of what was read into seconds since 1970.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "cbx/timeconv.h"

namespace {

// Text becomes seconds since 1970 in three passes run by getdate_at. lex cuts the text into
// tokens, looking words up in the tables; Parser consumes them item by item and writes into a
// State that starts out with the date and zone of the reference time; convert and the rel_
// functions then turn the State into a time. Date fields the text leaves out therefore keep their
// reference values. Item counts are judged only after parsing. One process-wide lock is held
// across these passes, so nothing inside them may call getdate_at again.
enum Tok { T_END, T_NUM, T_MONTH, T_WDAY, T_MER, T_GMT, T_GMTPLUS, T_GMTMINUS, T_LOCALZONE, T_ZONE, T_DSTZONE,
           T_MINUNIT, T_MONUNIT, T_SECUNIT, T_AGO, T_CHAR, T_BAD };
enum Mer { AM, PM, H24 };
enum Dst { DST_ON, DST_OFF, DST_DECIDE };

struct Token {
  Tok kind;
  int64_t val;  // number, month, weekday, meridian, zone minutes, unit, character
};

// convert, rel_month and rel_day can also return valid negative values, so their callers must
// compare with kFail and not test for < 0.
constexpr int64_t kFail = -1;

struct Entry {
  const char* name;
  Tok kind;
  int val;
};

// Full names, plus short forms of more than three letters; lookup finds three-letter forms such as
// "sep" by prefix. Weekdays count from 0 for Sunday, as tm_wday does, and rel_day relies on that.
const Entry kMonthsDays[] = {
    {"january", T_MONTH, 1},   {"february", T_MONTH, 2}, {"march", T_MONTH, 3},     {"april", T_MONTH, 4},
    {"may", T_MONTH, 5},       {"june", T_MONTH, 6},     {"july", T_MONTH, 7},      {"august", T_MONTH, 8},
    {"september", T_MONTH, 9}, {"sept", T_MONTH, 9},     {"october", T_MONTH, 10},  {"november", T_MONTH, 11},
    {"december", T_MONTH, 12}, {"sunday", T_WDAY, 0},    {"monday", T_WDAY, 1},     {"tuesday", T_WDAY, 2},
    {"tues", T_WDAY, 2},       {"wednesday", T_WDAY, 3}, {"wednes", T_WDAY, 3},     {"thursday", T_WDAY, 4},
    {"thur", T_WDAY, 4},       {"thurs", T_WDAY, 4},     {"friday", T_WDAY, 5},     {"saturday", T_WDAY, 6},
};

// Offsets are minutes west of Greenwich, so eastern zones are negative. A T_DSTZONE row holds the
// standard offset, and convert takes the summer hour off: 12:00 edt is 12:00 plus 300 minutes,
// 17:00, less one hour, 16:00 GMT.
const Entry kZones[] = {
    {"nst", T_ZONE, 210},     {"ast", T_ZONE, 240},     {"adt", T_DSTZONE, 240},  {"est", T_ZONE, 300},
    {"edt", T_DSTZONE, 300},  {"cst", T_ZONE, 360},     {"cdt", T_DSTZONE, 360},  {"mst", T_ZONE, 420},
    {"mdt", T_DSTZONE, 420},  {"pst", T_ZONE, 480},     {"pdt", T_DSTZONE, 480},  {"yst", T_ZONE, 540},
    {"ydt", T_DSTZONE, 540},  {"hst", T_ZONE, 600},     {"hdt", T_DSTZONE, 600},  {"gmt", T_ZONE, 0},
    {"bst", T_DSTZONE, 0},    {"eet", T_ZONE, -120},    {"eest", T_DSTZONE, -120}, {"met", T_ZONE, -60},
    {"mest", T_DSTZONE, -60}, {"wet", T_ZONE, 0},       {"west", T_DSTZONE, 0},   {"jst", T_ZONE, -540},
    {"aest", T_ZONE, -600},   {"aesst", T_DSTZONE, -600}, {"acst", T_ZONE, -570}, {"acsst", T_DSTZONE, -570},
    {"awst", T_ZONE, -480},
};

// T_MINUNIT values are in minutes and T_MONUNIT values in months. The two are summed separately
// because a month has no fixed length in seconds.
const Entry kUnits[] = {
    {"year", T_MONUNIT, 12},      {"quarter", T_MONUNIT, 3}, {"month", T_MONUNIT, 1}, {"fortnight", T_MINUNIT, 20160},
    {"week", T_MINUNIT, 10080},   {"day", T_MINUNIT, 1440},  {"hour", T_MINUNIT, 60}, {"minute", T_MINUNIT, 1},
    {"min", T_MINUNIT, 1},        {"second", T_SECUNIT, 1},  {"sec", T_SECUNIT, 1},
};

// "today" and "now" add nothing but still count as relative items, which makes getdate_at start
// from the reference time instead of midnight. "second" has no row because lookup has already
// taken it as the time unit.
const Entry kOther[] = {
    {"tomorrow", T_MINUNIT, 1440}, {"yesterday", T_MINUNIT, -1440}, {"today", T_MINUNIT, 0}, {"now", T_MINUNIT, 0},
    {"last", T_NUM, -1},     {"previous", T_NUM, -1}, {"this", T_NUM, 0},    {"next", T_NUM, 1},
    {"first", T_NUM, 1},     {"third", T_NUM, 3},     {"fourth", T_NUM, 4},  {"fifth", T_NUM, 5},
    {"sixth", T_NUM, 6},     {"seventh", T_NUM, 7},   {"eigth", T_NUM, 8},   {"ninth", T_NUM, 9},
    {"tenth", T_NUM, 10},    {"eleventh", T_NUM, 11}, {"twelfth", T_NUM, 12}, {"one", T_NUM, 1},
    {"two", T_NUM, 2},       {"three", T_NUM, 3},     {"four", T_NUM, 4},    {"five", T_NUM, 5},
    {"six", T_NUM, 6},       {"seven", T_NUM, 7},     {"eight", T_NUM, 8},   {"nine", T_NUM, 9},
    {"ten", T_NUM, 10},      {"eleven", T_NUM, 11},   {"twelve", T_NUM, 12}, {"ago", T_AGO, 0},
};

std::string dotted(const char* name) {
  std::string d;
  for (const char* p = name; *p; ++p) {
    if (!d.empty()) d += '.';
    d += *p;
  }
  return d;
}

struct LocalInfo {
  struct tm tm;  // the reference time in local time
  std::string zone_name;
};

// Tests run in a fixed order and the first match wins, so a word in two tables takes its earlier
// meaning. T_BAD sends word_token on to lookup_rest.
Token lookup(std::string w, const LocalInfo& li) {
  for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  bool abbrev = false;
  // A three-letter word, or one with a closing dot such as "jan.", may match by prefix. The dot
  // also goes from "a.m.", which is why the meridian tests below compare with "a.m".
  if (w.size() == 3) {
    abbrev = true;
  } else if (w.size() == 4 && w[3] == '.') {
    w.pop_back();
    abbrev = true;
  }
  for (const Entry& e : kMonthsDays)
    if (w == e.name || (abbrev && strncmp(w.c_str(), e.name, 3) == 0)) return {e.kind, e.val};
  if (w == "gmt") return {T_GMT, 0};
  // Tested before kZones, so the local zone's own name gives T_LOCALZONE and leaves the offset
  // alone. "utc" is in no table and is known only when the local zone bears that name.
  if (!li.zone_name.empty() && strcasecmp(w.c_str(), li.zone_name.c_str()) == 0) return {T_LOCALZONE, 0};
  if (w == "am" || w == "a.m") return {T_MER, AM};
  if (w == "pm" || w == "p.m") return {T_MER, PM};
  for (const Entry& e : kZones)
    if (w == e.name || w == dotted(e.name)) return {e.kind, e.val};
  for (const Entry& e : kUnits)
    if (w == e.name) return {e.kind, e.val};
  // Plurals lose their "s" for a second try: "days" finds "day". The size test keeps a lone "s"
  // for the one-letter zones.
  if (w.size() > 1 && w.back() == 's') {
    const std::string single = w.substr(0, w.size() - 1);
    for (const Entry& e : kUnits)
      if (single == e.name) return {e.kind, e.val};
  }
  return {T_BAD, 0};
}

Token lookup_rest(const std::string& lower) {
  for (const Entry& e : kOther)
    if (lower == e.name) return {e.kind, e.val};
  if (lower.size() == 1) {
    char c = lower[0];
    // The letters fall into separate runs because "j" has no zone: "i" ends at 540 and "k" goes on
    // at 600.
    if (c >= 'a' && c <= 'i') return {T_ZONE, 60 * (c - 'a' + 1)};
    if (c >= 'k' && c <= 'm') return {T_ZONE, 600 + 60 * (c - 'k')};
    if (c >= 'n' && c <= 'y') return {T_ZONE, -60 * (c - 'n' + 1)};
    if (c == 'z') return {T_ZONE, 0};
  }
  return {T_BAD, 0};
}

// The word lookup in its order: months and weekdays, GMT, the local zone,
// meridians, zones, units, other words, military zones.
Token word_token(const std::string& word, const LocalInfo& li) {
  Token t = lookup(word, li);
  if (t.kind != T_BAD) return t;
  std::string lower = word;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // lookup worked on its own copy, so lower-casing and dropping the dot are repeated here; "ago."
  // becomes "ago".
  if (lower.size() == 4 && lower[3] == '.') lower.pop_back();
  return lookup_rest(lower);
}

bool lex(const char* s, const LocalInfo& li, std::vector<Token>* out) {
  for (;;) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == 0) break;
    // A sign belongs to a number only when a digit follows at once. In "15-jan-99" the first dash
    // is skipped further down and the second gives -99, whose sign norm_year removes.
    if (isdigit(c) || ((c == '+' || c == '-') && isdigit(static_cast<unsigned char>(s[1])))) {
      bool neg = c == '-';
      if (!isdigit(c)) ++s;
      int64_t v = 0;
      while (isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + (*s++ - '0');
        if (v > INT32_MAX) return false;  // no number of the grammar is this large
      }
      out->push_back({T_NUM, neg ? -v : v});
      continue;
    }
    if (c == '+' || c == '-') {
      ++s;
      continue;
    }
    if (isalpha(c)) {
      std::string w;
      while (isalpha(static_cast<unsigned char>(*s)) || *s == '.') {
        // Letters past the 19th are consumed but dropped. No table word is that long, so the cut
        // cannot make a long word match one.
        if (w.size() < 19) w += *s;
        ++s;
      }
      Token t = word_token(w, li);
      if (t.kind == T_BAD) return false;
      // The sign is taken here so that the number after it is lexed unsigned and the parser
      // applies the direction itself. It must touch the word: "gmt +2" gives T_GMT and a separate
      // number.
      if (t.kind == T_GMT && (*s == '+' || *s == '-')) {
        t.kind = *s == '+' ? T_GMTPLUS : T_GMTMINUS;
        ++s;
      }
      out->push_back(t);
      continue;
    }
    // Parenthesized text is a comment and may nest. Without its closing parenthesis it runs to the
    // end of the text, which is not an error.
    if (c == '(') {
      int depth = 0;
      for (; *s; ++s) {
        if (*s == '(') ++depth;
        else if (*s == ')' && --depth == 0) break;
      }
      if (!*s) break;
      ++s;
      continue;
    }
    out->push_back({T_CHAR, c});
    ++s;
  }
  out->push_back({T_END, 0});
  return true;
}

// year, month, day and zone have no defaults and must be set before parsing. The zero time of day
// makes a date without a time mean midnight. The last counters record items seen, and absolute is
// 0 when no such number was read.
struct State {
  int64_t year, month, day;
  int64_t hour = 0, minutes = 0, seconds = 0;
  int mer = H24;
  int64_t zone;
  int dst = DST_DECIDE;
  int64_t rel_seconds = 0, rel_months = 0;
  int64_t day_ordinal = 0, weekday = 0;
  int64_t absolute = 0;
  int times = 0, zones = 0, dates = 0, days = 0, rels = 0;
  bool ref_dst = false;
};

class Parser {
 public:
  Parser(const std::vector<Token>& t, State* st) : t_(t), s_(st) {}

  bool run() {
    while (peek().kind != T_END)
      if (!item()) return false;
    return true;
  }

 private:
  // Reading past the end yields the last token, the T_END that lex appends, so lookahead needs no
  // bounds checks. The token list must therefore not be empty.
  const Token& peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool is_char(size_t k, char c) const { return peek(k).kind == T_CHAR && peek(k).val == c; }
  bool is_unit(size_t k) const {
    Tok x = peek(k).kind;
    return x == T_MINUNIT || x == T_MONUNIT || x == T_SECUNIT;
  }
  // A number at k that starts an item of its own rather than ending the one
  // before it (the date and time forms that end in an optional number).
  bool starts_item(size_t k) const {
    if (is_char(k + 1, '/') || is_char(k + 1, ':')) return true;
    Tok x = peek(k + 1).kind;
    return x == T_MER || x == T_MONTH || x == T_WDAY || is_unit(k + 1);
  }
  // In "5 jan 10:30" the 10 is followed by ':' and starts a time, so the year stays; in "5 jan
  // 1999 10:30" the 1999 is followed by a plain number and is the year.
  bool trailing_number(size_t k) const { return peek(k).kind == T_NUM && !starts_item(k); }

  // Reads one item and moves p_ past it. Every successful path consumes at least one token, which
  // is what ends the loop in run.
  bool item() {
    const Token& a = peek();
    switch (a.kind) {
      case T_NUM:
        return number_item();
      case T_MONTH: {
        if (peek(1).kind != T_NUM) return false;
        s_->month = a.val;
        s_->day = peek(1).val;
        p_ += 2;
        // A year here needs the comma: "jan 5, 1999" sets it, while in "jan 5 1030" the last
        // number is left for number_item, which reads it as 10:30.
        if (is_char(0, ',') && peek(1).kind == T_NUM) {
          s_->year = peek(1).val;
          p_ += 2;
        }
        ++s_->dates;
        return true;
      }
      case T_WDAY:
        s_->day_ordinal = 1;
        s_->weekday = a.val;
        ++p_;
        if (is_char(0, ',')) ++p_;
        ++s_->days;
        return true;
      case T_ZONE:
        s_->zone = a.val;
        s_->dst = DST_OFF;
        ++p_;
        ++s_->zones;
        return true;
      case T_DSTZONE:
        s_->zone = a.val;
        s_->dst = DST_ON;
        ++p_;
        ++s_->zones;
        return true;
      case T_LOCALZONE:
        s_->dst = s_->ref_dst ? DST_DECIDE : DST_OFF;
        ++p_;
        ++s_->zones;
        return true;
      case T_GMT:
        s_->zone = 0;
        s_->dst = DST_OFF;
        ++p_;
        ++s_->zones;
        return true;
      case T_GMTPLUS:
      case T_GMTMINUS: {
        ++p_;
        int64_t off;
        if (peek().kind != T_NUM) return false;
        // Both spellings give minutes: "gmt+5:30" is 5 * 60 + 30 = 330, and "gmt+530" is 530 - 40
        // * 5 = 330. The sign is then turned, since east is negative in s_->zone.
        if (is_char(1, ':') && peek(2).kind == T_NUM) {
          off = peek().val * 60 + peek(2).val;
          p_ += 3;
        } else {
          off = peek().val - 40 * (peek().val / 100);
          ++p_;
        }
        s_->zone = a.kind == T_GMTPLUS ? -off : off;
        s_->dst = DST_OFF;
        ++s_->zones;
        return true;
      }
      case T_MINUNIT:
        s_->rel_seconds += a.val * 60;
        return rel_done();
      case T_MONUNIT:
        s_->rel_months += a.val;
        return rel_done();
      case T_SECUNIT:
        s_->rel_seconds += 1;
        return rel_done();
      default:
        return false;
    }
  }

  bool rel_done() {
    ++p_;
    ++s_->rels;
    // "ago" negates the whole sum so far, not just the last item: "1 month 2 days ago" gives -1
    // month and -172800 seconds.
    if (peek().kind == T_AGO) {
      s_->rel_seconds = -s_->rel_seconds;
      s_->rel_months = -s_->rel_months;
      ++p_;
    }
    return true;
  }

  // The token after the number decides what it is, and the plain number comes last because it fits
  // anywhere.
  bool number_item() {
    const int64_t n = peek().val;
    if (peek(1).kind == T_MER) {
      set_time(n, 0, 0, static_cast<int>(peek(1).val));
      p_ += 2;
      return true;
    }
    if (is_char(1, ':')) {
      if (peek(2).kind != T_NUM) return false;
      const int64_t m = peek(2).val;
      int64_t sec = s_->seconds;
      p_ += 3;
      if (is_char(0, ':')) {
        if (peek(1).kind != T_NUM) return false;
        sec = peek(1).val;
        p_ += 2;
      }
      if (peek().kind == T_MER) {
        set_time(n, m, sec, static_cast<int>(peek().val));
        // A number after a 24-hour time is the year, as in "jan 5 10:30:00 1999".
        ++p_;
      } else if (trailing_number(0)) {
        set_time(n, m, sec, H24);
        s_->year = peek().val;
        s_->dst = DST_DECIDE;
        ++p_;
      } else {
        set_time(n, m, sec, H24);
      }
      return true;
    }
    if (is_char(1, '/')) {
      if (peek(2).kind != T_NUM) return false;
      s_->month = n;
      s_->day = peek(2).val;
      p_ += 3;
      if (is_char(0, '/')) {
        if (peek(1).kind != T_NUM) return false;
        s_->year = peek(1).val;
        p_ += 2;
      }
      ++s_->dates;
      return true;
    }
    if (peek(1).kind == T_MONTH) {
      s_->day = n;
      s_->month = peek(1).val;
      p_ += 2;
      if (trailing_number(0)) {
        s_->year = peek().val;
        ++p_;
      }
      ++s_->dates;
      return true;
    }
    if (peek(1).kind == T_WDAY) {
      s_->day_ordinal = n;
      s_->weekday = peek(1).val;
      p_ += 2;
      ++s_->days;
      return true;
    }
    if (is_unit(1)) {
      const Token& u = peek(1);
      // Steps over the number only; rel_done steps over the unit. "3 days" adds 3 * 1440 * 60 =
      // 259200 seconds, and "last month" adds -1 month.
      ++p_;
      if (u.kind == T_MINUNIT) s_->rel_seconds += n * u.val * 60;
      else if (u.kind == T_MONUNIT) s_->rel_months += n * u.val;
      else s_->rel_seconds += n;
      return rel_done();
    }
    // A plain number.
    ++p_;
    // Once a date and a time are known, the number is a year, as in "jan 5 10:30 est 1999".
    // Otherwise a large number is a finished time in seconds that getdate_at returns as it is, and
    // a smaller one is a clock time: 1430 is 14:30.
    if (s_->times && s_->dates && !s_->rels) {
      s_->year = n;
    } else if (n >= 2359) {
      s_->absolute = n;
    } else {
      ++s_->times;
      s_->hour = n / 100;
      s_->minutes = n % 100;
      s_->seconds = 0;
      s_->mer = H24;
    }
    return true;
  }

  void set_time(int64_t h, int64_t m, int64_t sec, int mer) {
    s_->hour = h;
    s_->minutes = m;
    s_->seconds = sec;
    s_->mer = mer;
    ++s_->times;
  }

  const std::vector<Token>& t_;
  State* s_;
  size_t p_ = 0;
};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; convert checks the month before it calls this.
int64_t mlen(int64_t y, int64_t m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Two-digit years map to 1970 to 2069: 70 becomes 1970 and 69 becomes 2069. Larger years pass
// through, so applying it twice does no harm.
int64_t norm_year(int64_t y) {
  if (y < 0) y = -y;
  if (y < 70) y += 2000;
  else if (y < 100) y += 1900;
  return y;
}

int64_t time_of_day(int64_t h, int64_t m, int64_t s, int mer) {
  if (m < 0 || m > 59 || s < 0 || s > 59) return kFail;
  switch (mer) {
    case AM:
    case PM:
      if (h < 1 || h > 12) return kFail;
      // h % 12 turns 12 into 0, so 12 am is 0 seconds and 12 pm is 43200.
      return (h % 12) * 3600 + m * 60 + s + (mer == PM ? 43200 : 0);
    default:
      if (h < 0 || h > 23) return kFail;
      return h * 3600 + m * 60 + s;
  }
}

bool local_dst(int64_t t) {
  if (t < INT32_MIN || t > INT32_MAX) return false;
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  return localtime_r(&tt, &tm) && tm.tm_isdst > 0;
}

struct tm local_tm(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

int64_t convert(int64_t month, int64_t day, int64_t year, int64_t h, int64_t mi, int64_t s, int mer, int64_t zone,
                int dst) {
  int64_t tod = time_of_day(h, mi, s, mer);
  if (tod < 0) return kFail;
  year = norm_year(year);
  // The date as given must exist before the zone moves it across midnight.
  if (month < 1 || month > 12 || day < 1 || day > mlen(year, month)) return kFail;
  // The zone moves the time by at most one day step: December 31 20:00 est is 72000 + 18000 =
  // 90000 seconds, which becomes 3600 on January 1 of the next year.
  int64_t utc = tod + zone * 60;
  if (utc >= 86400) {
    utc -= 86400;
    if (++day > mlen(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  } else if (utc < 0) {
    utc += 86400;
    if (--day < 1) {
      if (--month < 1) {
        month = 12;
        --year;
      }
      // The length is that of the month just stepped back to, so month and year have to change
      // first.
      day = mlen(year, month);
    }
  }
  // Checked after the zone shift, so 12/31/1969 19:00 est is accepted and gives 0.
  if (year < 1970 || year > 2069) return kFail;
  int64_t days = 0;
  // Division by 4 is enough for a leap year in this range, as 2000 was one.
  for (int64_t y = 1970; y < year; ++y) days += 365 + (y % 4 == 0);
  for (int64_t m = 1; m < month; ++m) days += mlen(year, m);
  days += day - 1;
  int64_t r = days * 86400 + utc;
  if (r > INT32_MAX) return kFail;
  // r was built with the standard offset. In summer the wall clock runs an hour ahead, so the true
  // instant is an hour earlier.
  if (dst == DST_ON || (dst == DST_DECIDE && local_dst(r))) r -= 3600;
  return r;
}

// Returns the distance to future, adjusted to keep the local hour. If 12:00 plus 86400 seconds
// shows 13:00 after a clock change, the result is 82800. Adding 1 modulo 24 keeps the hours 23 and
// 0 one apart.
int64_t dst_corrected(int64_t start, int64_t future) {
  const int hs = local_tm(start).tm_hour, hf = local_tm(future).tm_hour;
  return future - start + static_cast<int64_t>((hs + 1) % 24 - (hf + 1) % 24) * 3600;
}

// Returns an offset to add to start, not a time. January 31, 2023 plus one month: target is 123 *
// 12 + 0 + 1 = 1477, so y is 123 and m is 2, and the day is cut to 28.
int64_t rel_month(const State& st, int64_t start) {
  if (st.rel_months == 0) return 0;
  if (start < INT32_MIN || start > INT32_MAX) return kFail;
  struct tm tm = local_tm(start);
  const int64_t target = int64_t{tm.tm_year} * 12 + tm.tm_mon + st.rel_months;
  const int64_t y = target >= 0 ? target / 12 : -((-target + 11) / 12);  // years since 1900
  const int64_t m = target - y * 12 + 1;
  // Only the years 1970 to 2069 have seconds of their own.
  if (y < 70 || y > 169) return kFail;
  const int64_t year = norm_year(y >= 100 ? y - 100 : y);
  const int64_t day = std::min<int64_t>(tm.tm_mday, mlen(year, m));
  // st.zone is still the local offset here, because getdate_at refuses a named zone together with
  // relative items.
  const int64_t t = convert(m, day, year, tm.tm_hour, tm.tm_min, tm.tm_sec, H24, st.zone, DST_DECIDE);
  if (t == kFail) return kFail;
  return dst_corrected(start, t);
}

// Goes forward 0 to 6 days to the weekday, then by whole weeks. From a Wednesday, "friday" is 2
// days on, "2 friday" 9 days on and "last friday" 2 - 7 = 5 days back. On a Friday, plain "friday"
// means a week later.
int64_t rel_day(const State& st, int64_t t) {
  if (t < INT32_MIN || t > INT32_MAX) return kFail;
  const int d = local_tm(t).tm_wday;
  int64_t o = st.day_ordinal;
  const int64_t w = st.weekday;
  int64_t n = t + ((w - d + 7) % 7) * 86400;
  if (w == d && o == 1) o = 2;
  n += 7 * 86400 * (o > 0 ? o - 1 : o);
  return dst_corrected(t, n);
}

std::mutex& date_lock() {
  static std::mutex m;  // function-local static: safe against concurrent first use
  return m;
}

// Returns -1 on failure. times receives the number of clock times read, even when parsing fails,
// and may be null.
int32_t getdate_at(const char* text, int32_t ref, int32_t* times) {
  if (times) *times = 0;
  if (!text) return -1;
  if (strcmp(text, "forever") == 0) return INT32_MAX;
  std::lock_guard<std::mutex> g(date_lock());
  LocalInfo li;
  time_t rt = ref;
  localtime_r(&rt, &li.tm);
  li.zone_name = li.tm.tm_zone ? li.tm.tm_zone : "";
  State st;
  st.year = li.tm.tm_year + 1900;
  st.month = li.tm.tm_mon + 1;
  st.day = li.tm.tm_mday;
  st.ref_dst = li.tm.tm_isdst > 0;
  // tm_gmtoff counts seconds east and includes summer time; this gives standard minutes west, as
  // in kZones. With -14400 in summer: -(-14400 - 3600) / 60 = 300.
  st.zone = -(li.tm.tm_gmtoff - (st.ref_dst ? 3600 : 0)) / 60;

  std::vector<Token> toks;
  bool ok = lex(text, li, &toks);
  if (ok) ok = Parser(toks, &st).run();
  if (times) *times = st.times;
  if (!ok) return -1;
  // Relative items may repeat, the others may not. A zone needs a clock time and cannot go with
  // relative items.
  if (st.times > 1 || st.zones > 1 || st.dates > 1 || st.days > 1) return -1;
  if (st.zones && (!st.times || st.rels)) return -1;
  if (st.absolute) return static_cast<int32_t>(st.absolute);

  int64_t r;
  if (st.dates || st.times || st.days) {
    r = convert(st.month, st.day, st.year, st.hour, st.minutes, st.seconds, st.mer, st.zone, st.dst);
    if (r == kFail) return -1;
  } else if (st.rels) {
    r = ref;
  } else {
    // Text with no items, such as an empty string, means local midnight of the reference day.
    r = int64_t{ref} - (li.tm.tm_hour * 3600 + li.tm.tm_min * 60 + li.tm.tm_sec);
  }
  // Seconds go first, then months, then the weekday, each starting from the result before. In a
  // common year, January 30 with "1 month 1 day" becomes January 31 and then February 28.
  r += st.rel_seconds;
  const int64_t rm = rel_month(st, r);
  if (rm == kFail) return -1;
  r += rm;
  if (r == -1 || (st.rel_months < 0 && r > ref)) return -1;
  // A weekday beside a date is accepted but has no effect on the result.
  if (st.days && !st.dates) {
    const int64_t d = rel_day(st, r);
    if (d == kFail) return -1;
    r += d;
  }
  if (r < INT32_MIN || r > INT32_MAX) return -1;
  // -1 would read as failure, so a weekday step that lands on it gives 0.
  if (r == -1) return 0;
  return static_cast<int32_t>(r);
}

}  // namespace

extern "C" {

CBX_EXPORT int32_t cbx_getdate_at(const char* text, int32_t ref, int32_t* times) {
  return getdate_at(text, ref, times);
}

CBX_EXPORT int32_t cbx_getdate(const char* text) { return getdate_at(text, static_cast<int32_t>(time(nullptr)), nullptr); }

// Moves a day given without a clock time to its last second, unless it lies less than a day back.
CBX_EXPORT int32_t cbx_getendofday_at(const char* text, int32_t now) {
  int32_t times = 0;
  const int64_t r = getdate_at(text, now, &times);
  if (r == -1) return -1;
  // Times in the future also return here unchanged, "forever" among them.
  if (int64_t{now} - r <= 86399) return static_cast<int32_t>(r);
  const int64_t e = getdate_at("23:59:59", now, nullptr);
  const int64_t back = int64_t{now} - r;
  int64_t out;
  if (times || back % 86400 != 0) {
    // Asks whether r is a local midnight, allowing an hour either way for a clock change in
    // between. A bare date passes and gets 86399 seconds more.
    const bool midnight = !times && ((e - r + 1) % 86400 == 0 || (e - r + 3601) % 86400 == 0 ||
                                     (e - r - 3599) % 86400 == 0);
    out = midnight ? r + 86399 : r;
  } else {
    // A whole number of days back, as with "2 days ago": at noon e - now is 43199, which leads to
    // 23:59:59 of that day.
    out = r + (e - now);
  }
  return out > INT32_MAX ? -1 : static_cast<int32_t>(out);
}

CBX_EXPORT int32_t cbx_getendofday(const char* text) {
  return cbx_getendofday_at(text, static_cast<int32_t>(time(nullptr)));
}

// buf must hold 11 bytes, the digits and the terminator. Negative times print as large unsigned
// numbers, so -1 gives 4294967295, which lex refuses to read back.
CBX_EXPORT char* cbx_putdate(int32_t t, char* buf) {
  // The 32-bit value: at most 10 digits.
  snprintf(buf, 11, "%u", static_cast<uint32_t>(t));
  return buf;
}

}  // extern "C"
