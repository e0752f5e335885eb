// Datetime and interval values: qualifiers, fields, text forms, conversion
// between qualifiers and to dates, and the current time with DBTODAY.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dtime_internal.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"

namespace sqlrt::dt {

namespace {

// A value is kept as base-100 digit pairs, with SECOND at position 0 and YEAR at 5. Positions 6 to
// 15 take the overflow of a long leading field, and -1 to -3 hold the fraction.
constexpr int kLow = -3, kHigh = 15, kPairs = kHigh - kLow + 1;  // pair positions
int kpos(int slot) { return 5 - slot; }  // pair position of a field up to SECOND

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

i128 pow10(int n) {
  i128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// What is left of the total length once the later fields have taken their digits. For YEAR TO DAY
// that is 8 - 4 = 4. Only the first field of a qualifier can vary in width.
int Qual::first_width() const {
  if (start == TU_FRAC) return frac_digits();
  return len - (end - start);
}

bool Qual::has(int slot) const { return slot >= first_slot() && slot <= last_slot(); }

// An unknown month (out of 1 to 12) gets 31 and an unknown year (0) gives February 29 days, so a
// value lacking those fields is not refused for a day that could exist.
int month_len(int month, int year) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2) {
    if (year == 0) return 29;
    return rleapyear(year) ? 29 : 28;
  }
  return days[month - 1];
}

// Splits a decimal into its fields. The sign becomes -1 for null, 0 for negative and 1 for
// positive; the fields themselves hold magnitudes. pack() is the reverse and reads the same sign
// codes.
void unpack(const dec_t* v, int q, Fields& out) {
  out = Fields{};
  if (!v || v->dec_pos == DECPOSNULL) {
    out.sign = -1;
    return;
  }
  out.sign = v->dec_pos == 0 ? 0 : 1;
  unsigned char pr[kPairs] = {};
  for (int i = 0; i < v->dec_ndgts && i < DECSIZE; ++i) {
    // dec_exp counts the pairs before the decimal point, so pair i sits at position dec_exp - 1 -
    // i. With dec_exp 7, the pairs 20 and 24 land at 6 and 5, the year 2024. Pairs outside the
    // array are dropped.
    const int k = v->dec_exp - 1 - i;
    if (k >= kLow && k <= kHigh) pr[k - kLow] = static_cast<unsigned char>(v->dec_dgts[i]);
  }
  const Qual u = qual_of(q);
  const int last = u.last_slot() > 5 ? 5 : u.last_slot();
  for (int s = u.first_slot(); s <= last; ++s) {
    if (s == u.first_slot()) {
      // The first field owns its own position and everything above it, so the scan starts at the
      // highest nonzero pair. It stops at the field's own position, which makes an all-zero field
      // come out as 0.
      int top = kHigh;
      while (top > kpos(s) && pr[top - kLow] == 0) --top;
      if (top - kpos(s) < 9) {  // up to 18 digits: 64-bit arithmetic
        uint64_t val = 0;
        for (int k = top; k >= kpos(s); --k) val = val * 100 + pr[k - kLow];
        out.f[s] = val;
      } else {
        i128 val = 0;
        for (int k = top; k >= kpos(s); --k) val = val * 100 + pr[k - kLow];
        out.f[s] = val;
      }
    } else {
      out.f[s] = pr[kpos(s) - kLow];
    }
  }
  // Two and a half pairs make the five fraction digits: .12345 is stored as 12, 34, 50 and gives
  // 12000 + 340 + 5 = 12345.
  if (u.frac_digits() > 0)
    out.f[kFrac] = pr[-1 - kLow] * 1000 + pr[-2 - kLow] * 10 + pr[-3 - kLow] / 10;
}

// The 64-bit counterpart of unpack(). It returns false for null and for a first field beyond 18
// digits, and the caller then has to take another path. The sign is not reported, and only the
// fields named by the qualifier are written, so the others in f keep their previous contents.
bool unpack_small(const dec_t* v, int q, int64_t f[7]) {
  if (!v || v->dec_pos == DECPOSNULL) return false;
  unsigned char pr[kPairs] = {};
  const int nd = v->dec_ndgts < DECSIZE ? v->dec_ndgts : DECSIZE;
  for (int i = 0; i < nd; ++i) {
    const int k = v->dec_exp - 1 - i;
    if (k >= kLow && k <= kHigh) pr[k - kLow] = static_cast<unsigned char>(v->dec_dgts[i]);
  }
  const Qual u = qual_of(q);
  const int first = u.first_slot();
  const int last = u.last_slot() > 5 ? 5 : u.last_slot();
  if (first <= last) {
    int top = kHigh;
    while (top > kpos(first) && pr[top - kLow] == 0) --top;
    // Nine pairs are 18 digits, the most that surely fit in int64_t; a tenth pair could overflow
    // it.
    if (top - kpos(first) >= 9) return false;  // beyond 18 digits
    uint64_t val = 0;
    for (int k = top; k >= kpos(first); --k) val = val * 100 + pr[k - kLow];
    f[first] = static_cast<int64_t>(val);
    for (int s = first + 1; s <= last; ++s) f[s] = pr[kpos(s) - kLow];
  }
  if (u.frac_digits() > 0) f[kFrac] = pr[-1 - kLow] * 1000 + pr[-2 - kLow] * 10 + pr[-3 - kLow] / 10;
  return true;
}

namespace {

// The pairs of a value's fields under q, normalised into out; T is the
// field's integer type (the 64-bit form avoids 128-bit arithmetic).
template <typename T>
int pack_pairs(int sign, const T* f, int q, dec_t* out) {
  // The pairs from the highest position down, as decnormalize reads them:
  // position k at run[kHigh - k].
  unsigned char run[kPairs] = {};
  // Maps a position to its place in run, which is ordered from the highest position down, the
  // reverse of the arrays used in unpacking.
  auto at = [&run](int k) -> unsigned char& { return run[kHigh - k]; };
  const Qual u = qual_of(q);
  const int last = u.last_slot() > 5 ? 5 : u.last_slot();
  for (int s = u.first_slot(); s <= last; ++s) {
    // Only the magnitude goes into the pairs; the sign travels separately to decnormalize.
    T val = f[s] < 0 ? -f[s] : f[s];
    if (s == u.first_slot()) {
      int k = kpos(s);
      // Peels off low pairs with 128-bit division only until the rest fits in 64 bits. k carries
      // on into the next loop, so the two loops together write one unbroken run of pairs upwards.
      if constexpr (sizeof(T) > sizeof(uint64_t)) {
        for (; val > static_cast<T>(UINT64_MAX); ++k) {
          if (k > kHigh) return DEC_E_OVERFLOW;
          at(k) = static_cast<unsigned char>(val % 100);
          val /= 100;
        }
      }
      // The rest in 64 bits (the common case: no 128-bit division).
      for (auto v64 = static_cast<uint64_t>(val); v64 > 0; ++k) {
        // The first field may spill into the positions above its own, but not past the top one.
        // More digits than that are an overflow, reported before anything is written to out.
        if (k > kHigh) return DEC_E_OVERFLOW;
        at(k) = static_cast<unsigned char>(v64 % 100);
        v64 /= 100;
      }
    } else {
      // A later field has exactly one pair, so a value above 99 would lose its upper digits here.
      // Range checks are the work of datetime_ok() and interval_ok(), not of packing.
      at(kpos(s)) = static_cast<unsigned char>(static_cast<uint64_t>(val) % 100);
    }
  }
  const int n = u.frac_digits();
  if (n > 0) {
    static const int cuts[5] = {1, 10, 100, 1000, 10000};  // 10^(5 - n)
    // Digits beyond the qualifier's precision are cut off, not rounded. With n = 3, cut is 100 and
    // 12345 becomes 12300, stored as the pairs 12, 30, 0.
    const int cut = n >= 5 ? 1 : cuts[5 - n];
    const int fr = static_cast<int>(f[kFrac] % 100000) / cut * cut;
    at(-1) = static_cast<unsigned char>(fr / 1000);
    at(-2) = static_cast<unsigned char>(fr / 10 % 100);
    at(-3) = static_cast<unsigned char>(fr % 10 * 10);
  }
  // The exponent is kHigh + 1 because run[0] is position kHigh, and a leading pair at position k
  // belongs to exponent k + 1.
  return decnormalize(out, sign, kHigh + 1, run, kPairs);
}

}  // namespace

int pack(const Fields& f, int q, dec_t* out) {
  if (f.sign == -1) {
    decsetnull(out);
    return 0;
  }
  return pack_pairs(f.sign, f.f, q, out);
}

// Sign 1 is fixed: the result is neither null nor marked negative by this call, whatever the signs
// in f.
int pack_small(const int64_t f[7], int q, dec_t* out) { return pack_pairs(1, f, q, out); }

// Checks only the fields the qualifier has. The month is tested before the day because the day's
// limit depends on it. Without a year, February 29 passes; with the year 2023 it fails.
bool datetime_ok(const Fields& f, const Qual& q) {
  if (q.has(0) && (f.f[0] < 1 || f.f[0] > 9999)) return false;
  if (q.has(1) && (f.f[1] < 1 || f.f[1] > 12)) return false;
  if (q.has(2)) {
    const int m = q.has(1) ? static_cast<int>(f.f[1]) : 0;
    const int y = q.has(0) ? static_cast<int>(f.f[0]) : 0;
    if (f.f[2] < 1 || f.f[2] > (m ? month_len(m, y) : 31)) return false;
  }
  if (q.has(3) && (f.f[3] < 0 || f.f[3] > 23)) return false;
  if (q.has(4) && (f.f[4] < 0 || f.f[4] > 59)) return false;
  if (q.has(5) && (f.f[5] < 0 || f.f[5] > 59)) return false;
  return f.f[kFrac] >= 0 && f.f[kFrac] <= 99999;
}

bool interval_ok(const Fields& f, const Qual& q) {
  const int first = q.first_slot();
  // Upper limits for fields after the first. The zeros for YEAR and DAY are not consulted under a
  // qualifier accepted by chkqual(), since those units can then only come first.
  const int limits[6] = {0, 11, 0, 23, 59, 59};
  for (int s = first + 1; s <= 5 && s <= q.last_slot(); ++s)
    if (f.f[s] < 0 || f.f[s] > limits[s]) return false;
  if (first <= 5 && f.f[first] < 0) return false;
  // The leading field is bounded by its declared width instead of a calendar limit: a DAY field of
  // width 3 accepts up to 999.
  if (first <= 5 && f.f[first] >= pow10(q.first_width())) return false;
  return f.f[kFrac] >= 0 && f.f[kFrac] <= 99999;
}

}  // namespace sqlrt::dt

using namespace sqlrt::dt;

namespace {

int record(int code) {
  gen_set_error(code);
  return code;
}

bool valid_unit_start(int s) { return s == TU_FRAC || (s <= TU_SECOND && s % 2 == 0); }
bool valid_unit_end(int e) { return e > TU_SECOND || e % 2 == 0; }

// Text of one separator after a unit (the slot of that unit).
char separator_after(int slot) {
  switch (slot) {
    case 0: case 1: return '-';
    case 2: return ' ';
    case 3: case 4: return ':';
    default: return '.';
  }
}

// The text reader of datetimes (datetime) and intervals.
int read_value(const char* text, dec_t* value, int q, bool datetime) {
  decsetnull(value);
  const Qual u = qual_of(q);
  const char* p = text;
  while (is_space(*p)) ++p;
  if (!*p) return 0;
  Fields f;
  if (u.start == TU_FRAC) {
    while (*p == '0') ++p;
    // Zeros before the point are tolerated, but another digit there would be a whole second, which
    // a pure fraction cannot hold.
    if (is_digit(*p)) return DT_E_RANGE;
    if (*p != '.') return DT_E_NOPOINT;
    ++p;
  } else {
    int n = 0;
    while (is_digit(p[n])) ++n;
    const int width = u.first_width();
    if (n > width) return DT_E_FIRSTLONG;
    // A year of one or two digits needs a century. The choice is put off until the loop ends
    // because rgetcentury() also takes the month and day, which are read later.
    const bool century = datetime && u.start == TU_YEAR && n <= 2;
    int yy = -1;
    const int last = u.last_slot() > 5 ? 5 : u.last_slot();
    for (int s = u.first_slot(); s <= last; ++s) {
      i128 val = 0;
      // Only a leading field can have more than two digits; its full run was measured above and is
      // within the width. Shorter ones share the two-digit path below.
      if (s == u.first_slot() && n > 2) {
        for (int i = 0; i < n; ++i) val = val * 10 + (p[i] - '0');
        p += n;
      } else {
        // One or two digits; a blank in the first place counts as 0.
        int got = 0;
        if (*p == ' ' && is_digit(p[1])) {
          ++p;
          ++got;
        }
        if (!is_digit(*p)) return DT_E_NONDIGIT;
        for (; got < 2 && is_digit(*p); ++got) val = val * 10 + (*p++ - '0');
      }
      if (s == 0 && century) yy = static_cast<int>(val);
      f.f[s] = val;
      const bool at_last = s == u.last_slot();
      if (at_last) break;
      if (*p == separator_after(s)) {
        ++p;
      } else {
        // A digit here means the field had a third digit, as in "123" for minutes, hence a range
        // error; other characters are malformed text.
        return is_digit(*p) ? DT_E_RANGE : DT_E_NONDIGIT;
      }
    }
    if (yy >= 0) {
      // Fields the qualifier lacks count as January and as the 1st. A negative result from
      // rgetcentury() is passed on as the error code; otherwise century 20 and yy 24 give 2024.
      const int m = u.has(1) ? static_cast<int>(f.f[1]) : 1;
      const int d = u.has(2) ? static_cast<int>(f.f[2]) : 1;
      const int c = rgetcentury(m, d, yy);
      if (c < 0) return c;
      f.f[0] = c * 100 + yy;
    }
  }
  const int nf = u.frac_digits();
  // The p[-1] test finds the point that the loop consumed after SECOND. For a fraction-only
  // qualifier the point was consumed above.
  if (nf > 0 && (u.start == TU_FRAC || p[-1] == '.')) {
    int fr = 0, got = 0;
    for (; got < nf && is_digit(*p); ++got) fr = fr * 10 + (*p++ - '0');
    // Scales to five digits whatever the precision: ".5" gives 5, then 50000. Digits beyond nf
    // stay unread and end up as trailing text.
    for (int i = got; i < 5; ++i) fr *= 10;
    f.f[kFrac] = fr;
  }
  while (is_space(*p)) ++p;
  if (*p) return DT_E_TRAILING;
  if (pack(f, q, value) != 0) return DT_E_RANGE;
  // Packing checks no calendar rules, so the packed value is validated afterwards, and reset to
  // null if it fails so that no bad value is left with the caller.
  if (dtvalidate(value, q, datetime ? 1 : 0) != 0) {
    decsetnull(value);
    return DT_E_RANGE;
  }
  return 0;
}

// Writes the fields of a value (without sign) in the datetime layout.
char* write_fields(const Fields& f, const Qual& u, char* o) {
  if (u.start == TU_FRAC) {
    *o++ = '.';
  } else {
    const int last = u.last_slot() > 5 ? 5 : u.last_slot();
    for (int s = u.first_slot(); s <= last; ++s) {
      const int w = s == u.first_slot() ? u.first_width() : 2;
      char tmp[48];
      i128 v = f.f[s] < 0 ? -f.f[s] : f.f[s];
      for (int i = w - 1; i >= 0; --i) {
        tmp[i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
      }
      if (s != u.first_slot()) *o++ = separator_after(s - 1);
      std::memcpy(o, tmp, static_cast<size_t>(w));
      o += w;
    }
    if (u.frac_digits() > 0) *o++ = '.';
  }
  int fr = static_cast<int>(f.f[kFrac]);
  char digits[5];
  for (int i = 4; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fr % 10);
    fr /= 10;
  }
  for (int i = 0; i < u.frac_digits(); ++i) *o++ = digits[i];
  *o = 0;
  return o;
}

using localtime_fn = struct tm* (*)(const time_t*);

bool local_time(time_t t, struct tm* out) {
  // While the table still holds the standard localtime, localtime_r is used instead, which fills
  // the caller's struct and not a shared static one. If another function has been installed, its
  // result is copied out at once.
  if (reinterpret_cast<localtime_fn>(cexp_table.slot[CEXP_LOCALTIME]) ==
      static_cast<localtime_fn>(localtime))
    return localtime_r(&t, out) != nullptr;
  const struct tm* r = cexp_localtime(&t);
  if (!r) return false;
  *out = *r;
  return true;
}

constexpr int kFullQual = TU_DTENCODE(TU_YEAR, TU_F5);

}  // namespace

extern "C" {

// Returns 0, or records DT_E_BADQUAL as the current error and returns it. Only the low 16 bits of
// qual count.
int chkqual(int interval, int qual) {
  const int q = qual & 0xffff;
  const int s = TU_START(q), e = TU_END(q), len = TU_LEN(q);
  bool ok = q > 0 && valid_unit_start(s) && valid_unit_end(e);
  // An interval may not span months and days, since a month has no fixed number of days.
  if (ok && interval && s <= TU_MONTH && e >= TU_DAY) ok = false;
  if (ok) ok = (e >= s && len <= 24 && len >= 1) || (s == TU_FRAC && e == TU_F1);
  // Intervals: the first field needs at least one digit.
  if (ok && s != TU_FRAC && len - (e - s) < 1) ok = false;
  if (ok && s == TU_FRAC && e < TU_F1) ok = false;
  // A datetime's fields have their standard widths.
  if (ok && !interval && !(s == TU_FRAC && e == TU_F1) && len != TU_DTLEN(s, e)) ok = false;
  return ok ? 0 : record(DT_E_BADQUAL);
}

// Null is valid under any qualifier. A failure is only returned, not recorded as the current
// error.
int dtvalidate(const dec_t* value, int qual, int datetime) {
  if (!value || value->dec_pos == DECPOSNULL) return 0;
  Fields f;
  unpack(value, qual, f);
  const Qual u = qual_of(qual);
  return (datetime ? datetime_ok(f, u) : interval_ok(f, u)) ? 0 : DT_E_RANGE;
}

int rstrdtime(const char* text, dec_t* value, int qual) {
  decsetnull(value);
  if (chkqual(0, qual) != 0) return DT_E_BADQUAL;
  return read_value(text ? text : "", value, qual, true);
}

// The caller must set dt_qual beforehand; it decides how the text is read.
int dtcvasc(const char* text, dtime_t* d) {
  const int rc = loc_ensure_init();
  if (rc < 0) return rc;
  return rstrdtime(text, &d->dt_dec, d->dt_qual);
}

int rstrinv(const char* text, dec_t* value, int qual) {
  decsetnull(value);
  if (chkqual(1, qual) != 0) return DT_E_BADQUAL;
  const char* p = text ? text : "";
  while (is_space(*p)) ++p;
  const bool neg = *p == '-';
  if (neg) ++p;
  const int rc = read_value(p, value, qual, false);
  // The sign is applied after the magnitude has been read and validated. Null and zero are left
  // alone, so "-0" does not become a negative zero.
  if (rc == 0 && neg && value->dec_pos == 1 && value->dec_ndgts > 0) value->dec_pos = 0;
  return rc;
}

int incvasc(const char* text, intrvl_t* i) { return rstrinv(text, &i->in_dec, i->in_qual); }

int rdtimestr(const dec_t* value, int qual, char* text) {
  // Emptied first, so a bad qualifier or a null value yields an empty string.
  text[0] = 0;
  if (chkqual(0, qual) != 0) return DT_E_BADQUAL;
  if (!value || value->dec_pos == DECPOSNULL) return 0;
  Fields f;
  unpack(value, qual, f);
  write_fields(f, qual_of(qual), text);
  return 0;
}

int dttoasc(dtime_t* d, char* text) {
  const int rc = loc_ensure_init();
  if (rc < 0) return rc;
  return rdtimestr(&d->dt_dec, d->dt_qual, text);
}

int rinvstr(const dec_t* value, int qual, char* text) {
  text[0] = 0;
  if (chkqual(1, qual) != 0) return DT_E_BADQUAL;
  if (!value || value->dec_pos == DECPOSNULL) return 0;
  Fields f;
  unpack(value, qual, f);
  const Qual u = qual_of(qual);
  text[0] = ' ';
  write_fields(f, u, text + 1);
  int sign_at = 0;
  if (u.start != TU_FRAC) {
    const int w = u.first_width();
    // Blanks the leading zeros of the first field but keeps its last digit. sign_at follows the
    // last blank, so the minus touches the number: -5 in a width of 3 goes from " 005" to "  -5".
    for (int i = 1; i < w && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9'; ++i) {
      text[i] = ' ';
      sign_at = i;
    }
  }
  if (value->dec_pos == 0 && value->dec_ndgts > 0) text[sign_at] = '-';
  return 0;
}

int intoasc(intrvl_t* i, char* text) { return rinvstr(&i->in_dec, i->in_qual, text); }

// Converts a datetime between qualifiers. Larger units missing from the source come from the
// current time, smaller ones get their lowest value. So 10:30 as HOUR TO MINUTE becomes today at
// 10:30:00 under YEAR TO SECOND.
int rdtextend(const dec_t* in, int qual, dec_t* out, int outqual) {
  gen_set_error(0);
  if (chkqual(0, qual) != 0 || chkqual(0, outqual) != 0) return DT_E_BADQUAL;
  if (!in || in->dec_pos == DECPOSNULL) {
    decsetnull(out);
    return 0;
  }
  const Qual s = qual_of(qual), t = qual_of(outqual);
  Fields src, row;
  unpack(in, qual, src);
  if (t.first_slot() < s.first_slot()) {
    dec_t now;
    const int rc = dtgetcurrent(&now);
    if (rc != 0) return rc;
    unpack(&now, kFullQual, row);
  }
  // Clears what the current time left from the source's first field down; otherwise the present
  // minutes or seconds would leak into the result.
  for (int k = s.first_slot(); k <= kFrac; ++k) row.f[k] = 0;
  for (int k = s.first_slot(); k <= s.last_slot(); ++k) row.f[k] = src.f[k];
  // Days and months start at 1, so the zero set above would be invalid: 2024-02 extended to a day
  // becomes 2024-02-01.
  if (t.has(2) && s.last_slot() < 2) row.f[2] = 1;
  if (t.has(1) && s.last_slot() < 1) row.f[1] = 1;
  row.sign = src.sign;
  return pack(row, outqual, out) == 0 ? 0 : DT_E_RANGE;
}

int dtextend(dtime_t* in, dtime_t* out) {
  const int rc = loc_ensure_init();
  if (rc < 0) return rc;
  return rdtextend(&in->dt_dec, in->dt_qual, &out->dt_dec, out->dt_qual);
}

// Goes through YEAR TO DAY, so a value without a date part, such as HOUR TO SECOND, yields the
// current date. Null becomes DATE_NULL.
int rdttodate(const dec_t* value, int qual, int32_t* date) {
  if (!value || value->dec_pos == DECPOSNULL) {
    *date = DATE_NULL;
    return 0;
  }
  dec_t ymd;
  const int q = TU_DTENCODE(TU_YEAR, TU_DAY);
  const int rc = rdtextend(value, qual, &ymd, q);
  if (rc != 0) return rc;
  Fields f;
  unpack(&ymd, q, f);
  // Keeps the fields small enough for the int16_t casts below; the date itself is judged by
  // rmdyjul().
  if (f.f[0] > 9999 || f.f[1] > 12 || f.f[2] > 31) return DT_E_RANGE;
  int16_t mdy[3] = {static_cast<int16_t>(f.f[1]), static_cast<int16_t>(f.f[2]),
                    static_cast<int16_t>(f.f[0])};
  return rmdyjul(mdy, date);
}

int rdatetodt(int32_t date, dec_t* value, int qual) {
  int16_t mdy[3];
  if (date == DATE_NULL) {
    decsetnull(value);
    return 0;
  }
  const int rc = rjulmdy(date, mdy);
  if (rc != 0) return rc;
  Fields f;
  // rjulmdy() delivers month, day, year, while the fields run from year to day.
  f.f[0] = mdy[2];
  f.f[1] = mdy[0];
  f.f[2] = mdy[1];
  dec_t ymd;
  const int q = TU_DTENCODE(TU_YEAR, TU_DAY);
  pack(f, q, &ymd);
  return rdtextend(&ymd, q, value, qual);
}

// Turns DBTODAY into an offset from the clock, kept per thread, so that the time still advances
// from the given moment. It ends with either GT_TODAY_OFFSET or GT_TODAY_NONE set, which stops
// dtgetcurrent() from loading again. Text that does not read as YEAR TO SECOND leaves the clock
// unshifted.
void dbtoday_load(void) {
  genthread_t* g = CheckGenInit();
  if (!g) return;
  g->gt_flags &= ~(GT_TODAY_LOADING | GT_TODAY_OFFSET | GT_TODAY_NONE);
  const char* v = dlx_getenv("DBTODAY");
  if (!v || !*v) {
    g->gt_flags |= GT_TODAY_NONE;
    return;
  }
  g->gt_flags |= GT_TODAY_LOADING;  // the current time below is the clock's own
  dtime_t when{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_SECOND)), {}};
  dtime_t now{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_SECOND)), {}};
  intrvl_t off{static_cast<int16_t>(TU_IENCODE(9, TU_DAY, TU_SECOND)), {}};
  bool ok = dtcvasc(v, &when) == 0 && when.dt_dec.dec_pos != DECPOSNULL;
  if (ok) {
    // This leads back into dtgetcurrent(). The loading flag keeps that call from starting another
    // load or applying an offset, and so must stay set until the difference is taken.
    dtcurrent(&now);
    ok = dtsub(&when, &now, &off) == 0 && off.in_dec.dec_pos != DECPOSNULL;
  }
  g->gt_flags &= ~GT_TODAY_LOADING;
  if (ok) {
    g->gt_todayoff = off;
    g->gt_flags |= GT_TODAY_OFFSET;
  } else {
    g->gt_flags |= GT_TODAY_NONE;
  }
}

// Gives the current time under kFullQual, shifted by the DBTODAY offset if one is set. The clock
// is read in whole seconds.
int dtgetcurrent(dec_t* value) {
  genthread_t* g = CheckGenInit();
  if (g && !(g->gt_flags & (GT_TODAY_LOADING | GT_TODAY_OFFSET | GT_TODAY_NONE))) dbtoday_load();
  const time_t t = cexp_time(nullptr);
  struct tm lt{};
  if (!local_time(t, &lt)) {
    decsetnull(value);
    return DT_E_RANGE;
  }
  Fields f;
  f.f[0] = lt.tm_year + 1900;
  f.f[1] = lt.tm_mon + 1;
  f.f[2] = lt.tm_mday;
  f.f[3] = lt.tm_hour;
  f.f[4] = lt.tm_min;
  f.f[5] = lt.tm_sec > 59 ? 59 : lt.tm_sec;  // a leap second
  pack(f, kFullQual, value);
  if (g && (g->gt_flags & GT_TODAY_OFFSET) && !(g->gt_flags & GT_TODAY_LOADING)) {
    // The sum goes to a separate variable so that a failed addition leaves the unshifted time in
    // value.
    dec_t moved;
    if (rdtaddinv(value, kFullQual, &g->gt_todayoff.in_dec, g->gt_todayoff.in_qual, 0, &moved) == 0)
      *value = moved;
  }
  return 0;
}

// An unusable qualifier in d is replaced by YEAR TO F3 and the error chkqual() recorded is
// cleared. On a failed clock read d becomes null.
void dtcurrent(dtime_t* d) {
  if (chkqual(0, d->dt_qual) != 0) {
    gen_set_error(0);
    d->dt_qual = TU_DTENCODE(TU_YEAR, TU_F3);
  }
  dtime_t now{static_cast<int16_t>(kFullQual), {}};
  if (dtgetcurrent(&now.dt_dec) != 0) {
    decsetnull(&d->dt_dec);
    return;
  }
  dtextend(&now, d);
}

const char* rtuname(int unit) {
  switch (unit) {
    case TU_YEAR: return "year";
    case TU_MONTH: return "month";
    case TU_DAY: return "day";
    case TU_HOUR: return "hour";
    case TU_MINUTE: return "minute";
    case TU_SECOND: return "second";
    default: return "fraction";
  }
}

// Writes the qualifier in words and returns the length. No terminating zero is added, so the
// caller must use the returned count; 0 means a barred interval qualifier.
int rtudesc(int type, int qual, char* buffer) {
  const int s = TU_START(qual), e = TU_END(qual);
  const bool interval = (type & 0xff) == 14;
  if (interval && s <= TU_MONTH && e >= TU_DAY) {
    gen_set_error(DT_E_BADQUAL);
    return 0;
  }
  char* o = buffer;
  auto put = [&o](const char* t) {
    const size_t n = std::strlen(t);
    std::memcpy(o, t, n);
    o += n;
  };
  put(rtuname(s));
  if (interval && s != TU_FRAC) {
    const int w = TU_LEN(qual) - (e - s);
    // The width is shown only when it differs from the usual 4 for years or 2 for other units, as
    // in "day(3) to second".
    if (w != (s == TU_YEAR ? 4 : 2)) {
      char num[16];
      const int n = std::snprintf(num, sizeof num, "(%d)", w);
      std::memcpy(o, num, static_cast<size_t>(n));
      o += n;
    }
  }
  put(" to ");
  put(rtuname(e));
  if (e > TU_SECOND) {
    *o++ = '(';
    *o++ = static_cast<char>('0' + e - TU_SECOND);
    *o++ = ')';
  }
  return static_cast<int>(o - buffer);
}

}  // extern "C"
