// Value entries of the fixed-length-text binding: dates, datetimes and
// intervals in text form, qualifier texts, message texts, number pictures
// and case conversion, each reading its fields into terminated texts of
// at most 256 characters and writing its results as blank-padded fields.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ecoframe_internal.h"
#include "ecotypes_internal.h"
#include "sqlrt/bytes.h"
#include "sqlrt/date.h"
#include "sqlrt/datetime.h"
#include "sqlrt/decimal.h"
#include "sqlrt/fmt.h"
#include "sqlrt/msgfile.h"
#include "sqlrt/typeinfo.h"

using eco::get32;
using eco::put32;

namespace {

// Two codes for length trouble stay apart: kFieldLong means a field length is unusable (negative,
// or an input over kScratch), and nothing is converted. kTooLong comes from eco_strtofix after it
// has stored as much of the text as fits.
constexpr int32_t kFieldLong = -22275;
constexpr int32_t kTooLong = -22234;
constexpr int32_t kMsgLong = -22240;
constexpr int32_t kMsgCut = -1232;
constexpr int32_t kEmptyText = -1272;
constexpr int32_t kNoRoom = -1273;
constexpr int32_t kNoMemory = -1211;
constexpr int32_t kScratch = 256;

// A field copied into a terminated text of at most 256 characters.
struct Text {
  char s[kScratch + 1];
  // Stays false when the field was refused. The text is then empty but still terminated, so
  // callers have to test ok to tell a refused field from a blank one.
  bool ok = false;
  Text(const void* field, int32_t len) {
    s[0] = 0;
    // A null field is accepted with length 0 and gives an empty text. Exactly 256 characters still
    // fit, because the buffer has one more byte for the terminator.
    if (len < 0 || len > kScratch || (len > 0 && !field)) return;
    if (len) std::memcpy(s, field, static_cast<size_t>(len));
    s[len] = 0;
    ok = true;
  }
};

// Outputs have no upper limit, unlike inputs, since a long output field only means more blank
// padding.
bool out_ok(int32_t len) { return len >= 0; }

// A datetime of qualifier `q` from its standard text.
int32_t read_dt(const void* field, int32_t len, int32_t q, dtime_t* d) {
  Text t(field, len);
  if (!t.ok) return kFieldLong;
  // The qualifier must be in place before dtcvasc, which reads the text according to dt_qual.
  d->dt_qual = static_cast<int16_t>(q);
  return dtcvasc(t.s, d);
}
int32_t read_inv(const void* field, int32_t len, int32_t q, intrvl_t* i) {
  Text t(field, len);
  if (!t.ok) return kFieldLong;
  i->in_qual = static_cast<int16_t>(q);
  return incvasc(t.s, i);
}
int32_t write_dt(dtime_t* d, char* out, int32_t len) {
  // The length is tested before the conversion, so a negative length leaves the output untouched,
  // while a text that is merely too long is stored cut and gives kTooLong.
  if (!out_ok(len)) return kFieldLong;
  char t[64];
  if (int32_t rc = dttoasc(d, t)) return rc;
  return eco_strtofix(t, out, len);
}
int32_t write_inv(intrvl_t* i, char* out, int32_t len) {
  if (!out_ok(len)) return kFieldLong;
  char t[64];
  if (int32_t rc = intoasc(i, t)) return rc;
  return eco_strtofix(t, out, len);
}

// Length of a picture-conversion input less trailing blanks.
int32_t used_len(const char* field, int32_t len) {
  // A field whose first byte is NUL counts as empty, whatever follows. Only trailing blanks are
  // dropped: " 12  " with length 5 gives 3, and a field of blanks gives 0.
  if (!field || len <= 0 || field[0] == 0) return 0;
  while (len > 0 && field[len - 1] == ' ') --len;
  return len;
}

// Text in a picture to standard text, or back (the picture conversions).
template <class Convert>
int32_t picture_conversion(const char* text, int32_t tlen, const char* pic, int32_t plen, char* out, int32_t olen,
                           Convert&& convert) {
  // The limit applies to the declared lengths before trimming, so a 300-byte field holding 10
  // characters is refused. Negative lengths pass here and become 0 in used_len: an empty text is
  // an error, an empty picture is not.
  if (tlen > kScratch || plen > kScratch) return kFieldLong;
  const int32_t l1 = used_len(text, tlen), l2 = used_len(pic, plen);
  if (l1 <= 0) return kEmptyText;
  if (!out || olen <= 0) return kNoRoom;
  char* t = static_cast<char*>(std::malloc(static_cast<size_t>(l1) + 1));
  // An empty or blank picture reaches the converter as a null pointer, not as an empty string.
  char* p = l2 > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(l2) + 1)) : nullptr;
  if (!t || (l2 > 0 && !p)) {
    std::free(t);
    std::free(p);
    return kNoMemory;
  }
  std::memcpy(t, text, static_cast<size_t>(l1));
  t[l1] = 0;
  if (p) {
    std::memcpy(p, pic, static_cast<size_t>(l2));
    p[l2] = 0;
  }
  char result[kScratch + 1] = {};
  // The converter returns 0 or an error code and leaves a terminated text in result. On an error
  // the output field is not touched.
  int32_t rc = convert(t, p, result);
  if (rc == 0) {
    const size_t n = std::strlen(result);
    const size_t room = static_cast<size_t>(olen);
    // Similar to eco_strtofix, but a cut text gives kNoRoom and a final newline is kept. A
    // 19-character result in a 10-byte field stores the first 10 characters and returns kNoRoom.
    std::memcpy(out, result, n < room ? n : room);
    if (n < room) std::memset(out + n, ' ', room - n);
    if (n > room) rc = kNoRoom;
  }
  std::free(t);
  std::free(p);
  return rc;
}

// Interval times a number read from a signed packed field of 10 bytes
// with 8 places.
int32_t interval_by_number(const char* inv, int32_t len, int32_t q, const void* number, char* out, int32_t olen,
                           int32_t rq, bool divide) {
  intrvl_t i;
  if (int32_t rc = read_inv(inv, len, q, &i)) return rc;
  valrec_t m;
  // 0x0A08 is ECO_LEN(10, 8): 0x0A in the high byte is the field length, 0x08 in the low byte the
  // scale. The decimal in m.v.v_dec is then used directly as factor or divisor.
  if (int32_t rc = eco_hosttoval(const_cast<void*>(number), 207, 0x0A08, &m, nullptr)) return rc;
  intrvl_t o;
  // The result's qualifier is set before the arithmetic because no later step supplies it, and
  // write_inv needs it to form the text.
  o.in_qual = static_cast<int16_t>(rq);
  if (int32_t rc = divide ? invdivdec(&i, &m.v.v_dec, &o) : invmuldec(&i, &m.v.v_dec, &o)) return rc;
  return write_inv(&o, out, olen);
}

// Adds the interval when negate is 0 and subtracts it when it is 1. The result keeps the qualifier
// dq of the datetime given, and any error before write_dt leaves the output field unchanged.
int32_t datetime_and_interval(const char* dt, int32_t dlen, int32_t dq, const char* inv, int32_t ilen, int32_t iq,
                              char* out, int32_t olen, int negate) {
  dtime_t d;
  if (int32_t rc = read_dt(dt, dlen, dq, &d)) return rc;
  intrvl_t i;
  if (int32_t rc = read_inv(inv, ilen, iq, &i)) return rc;
  dtime_t r;
  r.dt_qual = static_cast<int16_t>(dq);
  if (int32_t rc = rdtaddinv(&d.dt_dec, dq, &i.in_dec, iq, negate, &r.dt_dec)) return rc;
  return write_dt(&r, out, olen);
}

// One token of a qualifier text: a word and an optional precision.
struct Token {
  std::string word, prec;
  // Tells "fraction" from "fraction()". Both leave prec empty, but the second is a given precision
  // with no digits, which precision() refuses with -1262.
  bool has_prec = false;
};

// 0, or -1268 (a word or precision over 10 characters, "(" without ")").
int32_t next_token(const char*& p, Token* t) {
  while (*p == ' ') ++p;
  while (*p && *p != ' ' && *p != '(') {
    // The test comes before the append, so ten characters pass and the eleventh fails. At the end
    // of the text the word stays empty with result 0, and eco_qualparse then rejects it as an
    // unknown unit or a missing "to".
    if (t->word.size() == 10) return -1268;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    t->word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p++))));
  }
  // Looks past blanks with a second pointer, so that "second (3)" reads like "second(3)". Without
  // a parenthesis p stays right behind the word, and the next call skips the blanks.
  const char* q = p;
  while (*q == ' ') ++q;
  if (*q == '(') {
    p = q + 1;
    t->has_prec = true;
    while (*p && *p != ')') {
      if (t->prec.size() == 10) return -1268;
      t->prec.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p++))));
    }
    if (*p != ')') return -1268;
    ++p;
  }
  return 0;
}

// Unit codes go up in steps of two, from 0 for year to 12 for fraction; eco_qualparse uses this
// spacing to count digits. The whole word must match in lower case, which next_token has already
// produced.
int32_t unit_of(const std::string& w) {
  static const char* const names[] = {"year", "month", "day", "hour", "minute", "second", "fraction"};
  for (int32_t i = 0; i < 7; ++i)
    if (w == names[i]) return 2 * i;
  return -1;
}

// A precision's number: -1262 for blanks only, -1261 outside lo..hi.
int32_t precision(const std::string& s, int32_t lo, int32_t hi, int32_t* out) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return -1262;
  size_t e = s.find_last_not_of(' ');
  const std::string d = s.substr(a, e - a + 1);
  // Signs, inner blanks and more than two digits are refused, so atoi sees at most 99 and cannot
  // overflow. " 4 " gives 4, but "004" fails although its value would be in range.
  if (d.empty() || d.size() > 2 || d.find_first_not_of("0123456789") != std::string::npos) return -1261;
  const int32_t v = std::atoi(d.c_str());
  if (v < lo || v > hi) return -1261;
  *out = v;
  return 0;
}

}  // namespace

extern "C" {

int32_t eco_trimlen(const char* field, int32_t len) {
  if (!field || len <= 0 || field[0] == 0) return 0;
  while (len > 0 && field[len - 1] == ' ') --len;
  return len;
}

// Fills the whole field: "2024-05" into 10 bytes adds three blanks, into 4 bytes stores "2024" and
// returns kTooLong. No terminator is written, and a null text counts as empty.
int32_t eco_strtofix(const char* text, char* field, int32_t len) {
  if (len < 0) return kFieldLong;
  // Without a field any length but 0 is kTooLong, even for an empty text.
  if (!field) return len ? kTooLong : 0;
  const size_t n = text ? std::strlen(text) : 0;
  const size_t room = static_cast<size_t>(len);
  const size_t copied = n < room ? n : room;
  if (copied) std::memcpy(field, text, copied);
  // Only the last stored character is looked at, so a newline that ends the text becomes a blank
  // while newlines further inside stay.
  if (copied && field[copied - 1] == '\n') field[copied - 1] = ' ';
  if (copied < room) std::memset(field + copied, ' ', room - copied);
  return n > room ? kTooLong : 0;
}

// Turns "unit to unit" into a qualifier: digit count in the bits from 8 up, start unit in bits
// 4-7, end unit in bits 0-3. Errors are negative, so callers can test the sign. "year to
// fraction(3)" has start 0, end 13 and 17 digits, which gives 0x110D.
int32_t eco_qualparse(int32_t kind, const char* text) {
  if (!text) return -1263;
  const bool interval = kind == 14;
  const char* p = text;
  Token first;
  if (int32_t rc = next_token(p, &first)) return rc;
  const int32_t start = unit_of(first.word);
  if (start < 0) return -1263;
  int32_t width = 0;
  bool has_width = false;
  // The width of the leading unit is an interval matter, as in "day(3) to second"; for other kinds
  // has_width stays false and the default widths below apply.
  if (interval && first.has_prec) {
    if (int32_t rc = precision(first.prec, 1, 9, &width)) return rc;
    has_width = true;
  }
  Token to;
  if (int32_t rc = next_token(p, &to)) return rc;
  if (to.word != "to" || to.has_prec) return -1263;
  Token last;
  if (int32_t rc = next_token(p, &last)) return rc;
  int32_t end = unit_of(last.word);
  if (end < 0) return -1263;
  int32_t s = start;
  if (last.has_prec) {
    // Among end units only fraction may carry a precision, so "day to second(2)" fails here.
    if (end != 12) return -1268;
    int32_t f = 0;
    if (int32_t rc = precision(last.prec, 1, 5, &f)) return rc;
    // fraction(1) to fraction(5) become the end codes 11 to 15.
    end = 10 + f;
    // When both ends are fraction, the start takes the same code as the end. For "fraction to
    // fraction(1)" the start would otherwise remain 12, above the end code 11, and fail the order
    // test below.
    if (s == 12) s = end;
  } else if (end == 12) {
    // A fraction without a precision counts as three places, code 13.
    end = 13;
    if (s == 12) s = 13;
  }
  if (end < s) return -1268;
  // An interval may not run from year or month into day or smaller units, since a month has no
  // fixed number of days. Datetimes may, as in "year to second".
  if (interval && s <= 2 && end >= 4) return -1268;
  while (*p == ' ') ++p;
  if (*p) return -1264;
  // Each unit takes two digits and codes are two apart, so end - s counts the digits after the
  // first unit. "hour to minute" gives 8 - 6 + 2 = 4. A given width replaces the 2: "day(3) to
  // second" gives 10 - 4 + 3 = 9.
  int32_t length = has_width ? end - s + width : end - s + 2;
  // A leading year takes four digits, not two, unless a width was given.
  if (!has_width && s == 0) length += 2;
  return length << 8 | s << 4 | end;
}

// --- Dates --------------------------------------------------------------------

void* ECO_DAT(void* date, char* text, int32_t* len) {
  return eco::frame([&](sqlthread_t*) {
    const int32_t n = get32(len);
    char t[kScratch + 1];
    int32_t rc = n < 0 ? kFieldLong : rdatestr(get32(date), t);
    if (rc == 0) rc = eco_strtofix(t, text, n);
    // This entry has no status field, so the code goes out through _iqseterr, and 0 is passed on
    // success too.
    _iqseterr(rc);
  });
}
SQLRT_ALIAS(void*, dummy1, ECO_DAT, (void*, char*, int32_t*));
SQLRT_ALIAS(void*, dummy2, ECO_DAT, (void*, char*, int32_t*));
SQLRT_ALIAS(void*, dummy3, ECO_DAT, (void*, char*, int32_t*));

void* ECO_DAY(void* date, int32_t* weekday) {
  // There is no status field here either: weekday receives whatever rdayofweek returns, 0 for
  // Sunday to 6 for Saturday, or its negative error code.
  return eco::frame([&](sqlthread_t*) { put32(weekday, rdayofweek(get32(date))); });
}

void* ECO_DEF(void* date, const char* pic, int32_t* plen, const char* text, int32_t* tlen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    Text p(pic, get32(plen)), t(text, get32(tlen));
    int32_t d = 0;
    const int32_t rc = (!p.ok || !t.ok) ? kFieldLong : rdefmtdate(&d, p.s, t.s);
    // The date field is written on failure as well; with a refused field it becomes 0. Callers
    // have to look at status before using the date.
    put32(date, d);
    put32(status, rc);
  });
}

void* ECO_FMT(void* date, const char* pic, int32_t* plen, char* text, int32_t* tlen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    Text p(pic, get32(plen));
    char t[1025];
    int32_t rc = !p.ok || get32(tlen) < 0 ? kFieldLong : rfmtdate(get32(date), p.s, t);
    if (rc == 0) rc = eco_strtofix(t, text, get32(tlen));
    put32(status, rc);
  });
}

void* ECO_JUL(void* date, void* mdy, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    int16_t m[3] = {};
    const int32_t rc = rjulmdy(get32(date), m);
    auto* out = static_cast<char*>(mdy);
    // Month, day and year go out as three 4-byte integers at offsets 0, 4 and 8. A null mdy skips
    // the loop, but status is still stored.
    for (int i = 0; i < 3 && out; ++i) put32(out + 4 * i, m[i]);
    put32(status, rc);
  });
}

void* ECO_MDY(void* mdy, void* date, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const auto* in = static_cast<const char*>(mdy);
    // The null test is made for each offset, because a null pointer moved by 4 or 8 would no
    // longer be seen as null by get32.
    int32_t v[3] = {get32(in), get32(in ? in + 4 : nullptr), get32(in ? in + 8 : nullptr)};
    // Values beyond 16 bits are no month, day or year (they must not wrap
    // into valid ones).
    static const int32_t errors[3] = {-1205, -1206, -1204};
    int32_t rc = 0;
    int16_t m[3];
    for (int i = 0; i < 3; ++i) {
      // The first value out of range decides the code, so a bad month is reported before a bad
      // day. A month of 65537 would otherwise be cut to 1 and pass as January.
      if (v[i] < INT16_MIN || v[i] > INT16_MAX) rc = rc ? rc : errors[i];
      m[i] = static_cast<int16_t>(v[i]);
    }
    int32_t d = 0;
    if (rc == 0) rc = rmdyjul(m, &d);
    put32(date, d);
    put32(status, rc);
  });
}

void* ECO_STR(const char* text, int32_t* tlen, void* date, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    Text t(text, get32(tlen));
    int32_t d = 0;
    const int32_t rc = t.ok ? rstrdate(t.s, &d) : kFieldLong;
    put32(date, d);
    put32(status, rc);
  });
}

void* ECO_TDY(void* date) {
  return eco::frame([&](sqlthread_t*) {
    int32_t d = 0;
    rtoday(&d);
    put32(date, d);
  });
}

void* ECO_LYR(int32_t* year, int32_t* result) {
  return eco::frame([&](sqlthread_t*) { put32(result, rleapyear(get32(year))); });
}

// --- Texts ----------------------------------------------------------------------

static void shift(char* text, int32_t* len, bool up) {
  const int32_t n = get32(len);
  // The shift functions need a terminated text and the field has none, so the work is done on a
  // copy that is then written back over the field.
  Text t(text, n);
  if (!t.ok) {
    // Only failures are reported; a successful shift leaves the reported error as it was.
    _iqseterr(kFieldLong);
    return;
  }
  if (up) rupshift(t.s);
  else rdownshift(t.s);
  const size_t got = strnlen(t.s, static_cast<size_t>(n));
  std::memcpy(text, t.s, got);  // the same length: a NUL in the field ends the text
}

void* ECO_DSH(char* text, int32_t* len) {
  return eco::frame([&](sqlthread_t*) { shift(text, len, false); });
}
void* ECO_USH(char* text, int32_t* len) {
  return eco::frame([&](sqlthread_t*) { shift(text, len, true); });
}

void* ECO_MSG(const void* record, char* text, int32_t* len, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const auto* r = static_cast<const unsigned char*>(record);
    if (!r) {
      put32(status, kFieldLong);
      return;
    }
    const int32_t number = get32(r);
    int16_t plen16;
    // The record holds the message number in bytes 0-3, the parameter's length in bytes 4-5 and
    // its text from byte 6. The copy avoids reading a 16-bit value through a pointer that may not
    // be aligned.
    std::memcpy(&plen16, r + 4, 2);
    const int32_t plen = plen16;
    const int32_t olen = get32(len);
    if (plen < 0 || plen > kScratch || olen < 0) {
      put32(status, kFieldLong);
      return;
    }
    char a[kScratch + 1] = {};
    int32_t mlen = 0;
    int32_t rc = rgetlmsg(number, a, kScratch, &mlen);
    a[kScratch] = 0;
    // The length is measured again on the terminated buffer, so the later checks do not depend on
    // the value rgetlmsg stored.
    mlen = static_cast<int32_t>(strnlen(a, kScratch));
    if (plen != 0 && rc == 0) {
      // The two characters of %s are counted as well, so a 250-character message with an
      // 8-character parameter is refused, although the combined text would have 256.
      if (mlen + plen > kScratch) {
        put32(status, kMsgLong);
        return;
      }
      // The parameter replaces the text's first %s; the rest stays text
      // (a message text is never a format of its own).
      std::string b(reinterpret_cast<const char*>(r + 6), static_cast<size_t>(plen));
      std::string c = a;
      const size_t at = c.find("%s");
      // Without a %s in the message the parameter is dropped and the plain message is stored.
      if (at != std::string::npos) c.replace(at, 2, b);
      rc = eco_strtofix(c.c_str(), text, olen);
    } else {
      // Also reached when the lookup failed: what the buffer holds is stored all the same and the
      // lookup's code is kept, unless the text had to be cut.
      const int32_t copy = eco_strtofix(a, text, olen);
      if (copy == kTooLong) rc = copy;
    }
    // In this entry a cut text is reported as kMsgCut instead of the general kTooLong.
    if (rc == kTooLong) rc = kMsgCut;
    put32(status, rc);
  });
}

// --- Number pictures ------------------------------------------------------------

void* ECO_FIN(void* value, const char* pic, int32_t* plen, char* text, int32_t* tlen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    Text p(pic, get32(plen));
    char t[kScratch + 2] = {};
    int32_t rc = !p.ok || get32(tlen) < 0 ? kFieldLong : rfmtlong(get32(value), p.s, t);
    if (rc == 0) rc = eco_strtofix(t, text, get32(tlen));
    put32(status, rc);
  });
}

void* ECO_FFL(void* value, const char* pic, int32_t* plen, char* text, int32_t* tlen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    Text p(pic, get32(plen));
    float f = 0;
    // Copies the four bytes because the field may not be aligned for a float. A null value is
    // formatted as 0.
    if (value) std::memcpy(&f, value, 4);
    char t[kScratch + 2] = {};
    int32_t rc = !p.ok || get32(tlen) < 0 ? kFieldLong : rfmtdouble(static_cast<double>(f), p.s, t);
    if (rc == 0) rc = eco_strtofix(t, text, get32(tlen));
    put32(status, rc);
  });
}

// --- Datetimes and intervals ----------------------------------------------------

void* ECO_DTS(const char* d1, int32_t* l1, int32_t* q1, const char* d2, int32_t* l2, int32_t* q2, char* out,
              int32_t* olen, int32_t* iq, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    gen_set_error(0);
    dtime_t a, b;
    intrvl_t i;
    // The caller chooses the interval's qualifier, and it has to be set before dtsub, which
    // computes the difference d1 - d2 to fit it.
    i.in_qual = static_cast<int16_t>(get32(iq));
    int32_t rc = read_dt(d1, get32(l1), get32(q1), &a);
    if (!rc) rc = read_dt(d2, get32(l2), get32(q2), &b);
    if (!rc) rc = dtsub(&a, &b, &i);
    if (!rc) rc = write_inv(&i, out, get32(olen));
    put32(status, rc);
  });
}

void* ECO_DAI(const char* dt, int32_t* dl, int32_t* dq, const char* inv, int32_t* il, int32_t* iq, char* out,
              int32_t* olen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    put32(status, datetime_and_interval(dt, get32(dl), get32(dq), inv, get32(il), get32(iq), out, get32(olen), 0));
  });
}

void* ECO_DSI(const char* dt, int32_t* dl, int32_t* dq, const char* inv, int32_t* il, int32_t* iq, char* out,
              int32_t* olen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    put32(status, datetime_and_interval(dt, get32(dl), get32(dq), inv, get32(il), get32(iq), out, get32(olen), 1));
  });
}

void* ECO_DTC(char* out, int32_t* olen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    dtime_t d;
    // The parts are 0x11 = 17 digits, start 0 and end 13. The text takes 23 characters with its
    // separators, so a shorter output field gets it cut, with kTooLong in status.
    d.dt_qual = 0x110D;  // YEAR TO FRACTION(3)
    dtcurrent(&d);
    put32(status, write_dt(&d, out, get32(olen)));
  });
}

void* ECO_DTX(const char* dt, int32_t* dl, int32_t* dq, char* out, int32_t* olen, int32_t* tq, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    dtime_t d, o;
    // The target qualifier must be set before dtextend, which reads it to decide which units to
    // add or drop. Leading units that the source lacks are taken from the current date.
    o.dt_qual = static_cast<int16_t>(get32(tq));
    int32_t rc = read_dt(dt, get32(dl), get32(dq), &d);
    if (!rc) rc = dtextend(&d, &o);
    if (!rc) rc = write_dt(&o, out, get32(olen));
    put32(status, rc);
  });
}

void* ECO_INX(const char* inv, int32_t* il, int32_t* iq, char* out, int32_t* olen, int32_t* tq, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    intrvl_t i, o;
    o.in_qual = static_cast<int16_t>(get32(tq));
    int32_t rc = read_inv(inv, get32(il), get32(iq), &i);
    if (!rc) rc = invextend(&i, &o);
    if (!rc) rc = write_inv(&o, out, get32(olen));
    put32(status, rc);
  });
}

void* ECO_IMN(const char* inv, int32_t* il, int32_t* iq, const void* number, char* out, int32_t* olen, int32_t* rq,
              int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    put32(status, interval_by_number(inv, get32(il), get32(iq), number, out, get32(olen), get32(rq), false));
  });
}

void* ECO_IDN(const char* inv, int32_t* il, int32_t* iq, const void* number, char* out, int32_t* olen, int32_t* rq,
              int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    put32(status, interval_by_number(inv, get32(il), get32(iq), number, out, get32(olen), get32(rq), true));
  });
}

void* ECO_IDI(const char* i1, int32_t* l1, int32_t* q1, const char* i2, int32_t* l2, int32_t* q2, void* quotient,
              int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    intrvl_t a, b;
    double x = 0;
    int32_t rc = read_inv(i1, get32(l1), get32(q1), &a);
    if (!rc) rc = read_inv(i2, get32(l2), get32(q2), &b);
    if (!rc) rc = invdivinv(&a, &b, &x);
    if (!rc) {
      valrec_t v;
      rcvarval(&x, host_double, &v, 8, nullptr);
      // The quotient is stored in the format interval_by_number reads, 10 bytes with 8 places, so
      // it can serve as the number for ECO_IMN or ECO_IDN. An earlier error leaves the field
      // unwritten.
      rc = eco_valtohost(&v, quotient, 207, 0x0A08, nullptr);
    }
    put32(status, rc);
  });
}

void* ECO_DTCVASC(const char* text, int32_t* tlen, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* q, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const int32_t qual = get32(q);
    put32(status, picture_conversion(text, get32(tlen), pic, get32(plen), out, get32(olen),
                                     [&](const char* t, const char* p, char* result) {
                                       dtime_t d;
                                       d.dt_qual = static_cast<int16_t>(qual);
                                       // Reads the text by the caller's picture, then dttoasc
                                       // writes the standard form. ECO_DTTOASC goes the other way,
                                       // from standard text to the picture.
                                       int32_t rc = dtcvfmtasc(t, p, &d);
                                       return rc ? rc : dttoasc(&d, result);
                                     }));
  });
}

void* ECO_INCVASC(const char* text, int32_t* tlen, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* q, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const int32_t qual = get32(q);
    put32(status, picture_conversion(text, get32(tlen), pic, get32(plen), out, get32(olen),
                                     [&](const char* t, const char* p, char* result) {
                                       intrvl_t i;
                                       i.in_qual = static_cast<int16_t>(qual);
                                       int32_t rc = incvfmtasc(t, p, &i);
                                       return rc ? rc : intoasc(&i, result);
                                     }));
  });
}

void* ECO_DTTOASC(const char* dt, int32_t* dl, int32_t* q, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const int32_t qual = get32(q);
    put32(status, picture_conversion(dt, get32(dl), pic, get32(plen), out, get32(olen),
                                     [&](const char* t, const char* p, char* result) {
                                       dtime_t d;
                                       d.dt_qual = static_cast<int16_t>(qual);
                                       int32_t rc = dtcvasc(t, &d);
                                       return rc ? rc : dttofmtasc(&d, result, kScratch, p);
                                     }));
  });
}

void* ECO_INTOASC(const char* inv, int32_t* il, int32_t* q, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const int32_t qual = get32(q);
    put32(status, picture_conversion(inv, get32(il), pic, get32(plen), out, get32(olen),
                                     [&](const char* t, const char* p, char* result) {
                                       intrvl_t i;
                                       i.in_qual = static_cast<int16_t>(qual);
                                       // The input is standard interval text here; the picture
                                       // shapes only the result.
                                       int32_t rc = incvasc(t, &i);
                                       return rc ? rc : intofmtasc(&i, result, kScratch + 1, p);
                                     }));
  });
}

// --- Qualifiers -----------------------------------------------------------------

void* ECO_SQU(int32_t* flag, int32_t* q, char* out, int32_t* olen, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    gen_set_error(0);
    char t[1024] = {};
    const int32_t n = rtudesc(get32(flag) ? 14 : 10, get32(q), t);
    // rtudesc returns a length, so its failure is read from the general error. That error has to
    // be cleared before the call, or one left from earlier would be taken for a failure here.
    int32_t rc = gen_get_error();
    if (!rc && n > kScratch) rc = kFieldLong;
    if (!rc) {
      // Ends the text at the returned length; a negative length gives an empty text and so a field
      // of blanks.
      t[n < 0 ? 0 : n] = 0;
      rc = eco_strtofix(t, out, get32(olen));
    }
    put32(status, rc);
  });
}

void* ECO_IQU(int32_t* flag, const char* text, int32_t* tlen, int32_t* q, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    Text t(text, get32(tlen));
    int32_t rc = t.ok ? eco_qualparse(get32(flag) ? 14 : 10, t.s) : kFieldLong;
    // Qualifiers are never negative, so the sign separates them from error codes. "year to day"
    // with flag 0 stores 0x0804 and status 0; on an error q keeps its old value.
    if (rc >= 0) {
      put32(q, rc);
      rc = 0;
    }
    put32(status, rc);
  });
}

}  // extern "C"
