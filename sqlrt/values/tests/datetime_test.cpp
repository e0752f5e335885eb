// Datetime and interval values: qualifiers, text forms, conversion between
// qualifiers, arithmetic and the current time with DBTODAY.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "child_process.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/datetime.h"
#include "../dtime_internal.h"

namespace {

// TU_DTENCODE takes no digit count, so these stand for datetime qualifiers of standard width.
// Interval qualifiers are built with TU_IENCODE, which also takes the digits of the leading field.
constexpr int kYS = TU_DTENCODE(TU_YEAR, TU_SECOND);
constexpr int kYD = TU_DTENCODE(TU_YEAR, TU_DAY);
constexpr int kYF3 = TU_DTENCODE(TU_YEAR, TU_F3);
constexpr int kYF5 = TU_DTENCODE(TU_YEAR, TU_F5);
constexpr int kHM = TU_DTENCODE(TU_HOUR, TU_MINUTE);
constexpr int kMD = TU_DTENCODE(TU_MONTH, TU_DAY);

// The decimal does not say which fields it covers, so the caller passes the qualifier it wants
// shown. A failed conversion is recorded by EXPECT_EQ and does not stop the calling test.
std::string dt_text(const dec_t& v, int q) {
  char buf[64];
  EXPECT_EQ(rdtimestr(&v, q, buf), 0);
  return buf;
}
std::string iv_text(const dec_t& v, int q) {
  char buf[64];
  EXPECT_EQ(rinvstr(&v, q, buf), 0);
  return buf;
}
// Shows the raw decimal behind a value so that tests can check how fields are stored, apart from
// the text routines.
std::string dec_text(const dec_t& v) {
  char buf[64];
  EXPECT_EQ(dectoasc(&v, buf, 40, -1), 0);
  // dectoasc pads the field with blanks and is given exactly 40 bytes, so the string is built from
  // that length and not from a terminator.
  std::string s(buf, 40);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Zeros are stripped only when there is a point. The stored form of 13:45 then loses its ".0"
  // but keeps the zeros of 134500.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}
// The qualifier goes in twice: into dt_qual for calls that take the whole struct, and to
// rstrdtime, which gets just the decimal part.
dtime_t dt(const char* text, int q) {
  dtime_t d{static_cast<int16_t>(q), {}};
  EXPECT_EQ(rstrdtime(text, &d.dt_dec, q), 0) << text;
  return d;
}
intrvl_t iv(const char* text, int q) {
  intrvl_t i{static_cast<int16_t>(q), {}};
  EXPECT_EQ(rstrinv(text, &i.in_dec, q), 0) << text;
  return i;
}

TEST(Datetime, QualifierChecks) {
  // interval selects the rules: 0 checks qual as a datetime qualifier, 1 as an interval qualifier.
  // A leading width of 9 is therefore good for DAY TO SECOND as an interval but rejected for a
  // datetime.
  struct Case {
    int interval, qual, rc;
  } cases[] = {
      {0, kYS, 0},
      {0, kYF5, 0},
      {0, TU_DTENCODE(TU_FRAC, TU_F3), 0},
      {0, TU_ENCODE(1, TU_FRAC, TU_F1), 0},  // FRACTION TO FRACTION(1)
      {0, 0, DT_E_BADQUAL},
      {0, TU_ENCODE(6, TU_DAY, TU_YEAR), DT_E_BADQUAL},       // last before first
      {0, TU_ENCODE(25, TU_YEAR, TU_SECOND), DT_E_BADQUAL},   // too long
      {1, TU_IENCODE(4, TU_YEAR, TU_MONTH), 0},
      {1, TU_IENCODE(4, TU_YEAR, TU_DAY), DT_E_BADQUAL},      // year-month to day
      {1, TU_IENCODE(2, TU_MONTH, TU_HOUR), DT_E_BADQUAL},
      {1, TU_IENCODE(9, TU_DAY, TU_SECOND), 0},
      {0, TU_IENCODE(9, TU_YEAR, TU_DAY), DT_E_BADQUAL},      // not the standard width
      {0, TU_ENCODE(8, 3, 9), DT_E_BADQUAL},                  // odd unit codes
  };
  for (const auto& c : cases) {
    // The recorded error is cleared before the call. Otherwise a row expecting 0 would still see
    // the code left by an earlier bad row.
    CheckGenInit()->gt_error = 0;
    EXPECT_EQ(chkqual(c.interval, c.qual), c.rc) << std::hex << c.qual;
    EXPECT_EQ(fntoerrno(), c.rc) << "recorded";
  }
}

TEST(Datetime, DatetimeTextEdgeCases) {
  // Reads and prints back unchanged; HOUR TO MINUTE 13:45 is 134500.
  dtime_t a = dt("1998-12-25 13:45:07", kYS);
  // Fields lie side by side as decimal digits: 1998 12 25 13 45 07.
  EXPECT_EQ(dec_text(a.dt_dec), "19981225134507");
  EXPECT_EQ(dt_text(a.dt_dec, kYS), "1998-12-25 13:45:07");
  dtime_t b = dt("13:45", kHM);
  EXPECT_EQ(dec_text(b.dt_dec), "134500");
  dtime_t c = dt("1998-12-25 13:45:07.123", kYF3);
  EXPECT_EQ(dt_text(c.dt_dec, kYF3), "1998-12-25 13:45:07.123");
  dtime_t f = dt(".123", TU_DTENCODE(TU_FRAC, TU_F3));
  // The decimal point falls right after the seconds, so a fraction by itself is a value below 1.
  // Its datetime text starts with the point, without the zero.
  EXPECT_EQ(dec_text(f.dt_dec), "0.123");
  EXPECT_EQ(dt_text(f.dt_dec, TU_DTENCODE(TU_FRAC, TU_F3)), ".123");
  // Blanks around the text are ignored, and the year is printed back with four digits, leading
  // zeros included.
  dtime_t lead = dt("  0005-03-07  ", kYD);
  EXPECT_EQ(dt_text(lead.dt_dec, kYD), "0005-03-07");
  dtime_t three = dt("998-03-07", kYD);
  EXPECT_EQ(dt_text(three.dt_dec, kYD), "0998-03-07") << "three digits are taken as they are";

  struct Bad {
    const char* text;
    int qual, rc;
  } bad[] = {
      {"1998-12", kYD, DT_E_NONDIGIT},
      {"1998-12-25x", kYD, DT_E_TRAILING},
      {"1998-13-01", kYD, DT_E_RANGE},
      {"1998-02-29", kYD, DT_E_RANGE},
      {"19981-02-01", kYD, DT_E_FIRSTLONG},
      {"1998-12-251", kYD, DT_E_TRAILING},
      {"1998-1225", kYD, DT_E_RANGE},  // a digit where "-" belongs
      {"1998/12/25", kYD, DT_E_NONDIGIT},
      {"24:00", kHM, DT_E_RANGE},
      {"1.5", TU_DTENCODE(TU_FRAC, TU_F3), DT_E_RANGE},
      {"x", TU_DTENCODE(TU_FRAC, TU_F3), DT_E_NOPOINT},
      {"1998-12-25", 0, DT_E_BADQUAL},
  };
  for (const auto& c : bad) {
    dec_t v;
    // Set to a non-null sign first, so that finding DECPOSNULL afterwards proves the failing call
    // wrote it.
    v.dec_pos = 1;
    EXPECT_EQ(rstrdtime(c.text, &v, c.qual), c.rc) << c.text;
    EXPECT_EQ(v.dec_pos, DECPOSNULL) << c.text << " leaves null";
  }
  dec_t e;
  EXPECT_EQ(rstrdtime("   ", &e, kYD), 0);
  EXPECT_EQ(e.dec_pos, DECPOSNULL) << "blank text is null";
  // Starts non-empty so the check shows that printing a null stores an empty string and still
  // returns 0.
  char out[8] = "x";
  EXPECT_EQ(rdtimestr(&e, kYD, out), 0);
  EXPECT_STREQ(out, "");
}

TEST(Datetime, TwoDigitYearTakesItsCenturyFromDbcentury) {
  for (const char* letter : {"P", "F"}) {
    childtest::run({{"DBCENTURY", letter}}, [&](childtest::Checker& k) {
      // A fixed clock makes the outcome independent of the day the test runs. Seen from 2026, year
      // 98 is 1998 for "P", the nearest one in the past, and 2098 for "F", the nearest one ahead.
      nc_set_clock([]() -> time_t { return 1797854400; });  // 21 December 2026
      dec_t v;
      k.eq(rstrdtime("98-12-25", &v, kYD), 0, "two-digit year");
      char buf[32];
      rdtimestr(&v, kYD, buf);
      k.eq(std::string(buf), std::string(letter[0] == 'P' ? "1998-12-25" : "2098-12-25"), letter);
    });
  }
}

TEST(Datetime, IntervalTextEdgeCases) {
  const int d3h = TU_IENCODE(3, TU_DAY, TU_HOUR), d5h = TU_IENCODE(5, TU_DAY, TU_HOUR);
  dec_t v;
  // The leading field may have as many digits as the qualifier grants it: DAY(3) takes 123 but not
  // 1234.
  EXPECT_EQ(rstrinv("1234 05", &v, d3h), DT_E_FIRSTLONG);
  intrvl_t n = iv("-3 04", d3h);
  // The sign belongs to the whole interval and is kept in dec_pos: 1 for positive, 0 for negative,
  // DECPOSNULL for null.
  EXPECT_EQ(n.in_dec.dec_pos, 0) << "negative";
  // The leading field prints right-aligned in its digit count plus one column for the sign. DAY(3)
  // gives four columns, "  -3", and DAY(5) below gives six.
  EXPECT_EQ(iv_text(n.in_dec, d3h), "  -3 04");
  intrvl_t a = iv("123 04", d3h);
  // The fields below DAY take two digits each down to the second, even when the qualifier stops at
  // HOUR: 123 04 00 00.
  EXPECT_EQ(dec_text(a.in_dec), "123040000");
  EXPECT_EQ(iv_text(iv("-3 04", d5h).in_dec, d5h), "    -3 04");
  EXPECT_EQ(iv_text(iv("0 04", d5h).in_dec, d5h), "     0 04");
  const int ym = TU_IENCODE(4, TU_YEAR, TU_MONTH);
  EXPECT_EQ(iv_text(iv("12-11", ym).in_dec, ym), "   12-11");
  // Fields after the first must stay within their natural range, since larger amounts belong in
  // the field above. A leading field is bounded just by its digits, which is why 100 hours pass
  // below.
  EXPECT_EQ(rstrinv("12-12", &v, ym), DT_E_RANGE) << "month 0-11";
  EXPECT_EQ(rstrinv("5 24", &v, d3h), DT_E_RANGE) << "hour 0-23";
  const int hs = TU_IENCODE(5, TU_HOUR, TU_F2);
  EXPECT_EQ(iv_text(iv("100:00:00.5", hs).in_dec, hs), "   100:00:00.50");
}

TEST(Datetime, ExtendAndToDate) {
  dtime_t a = dt("1998-12-25 13:45:07.12345", kYF5);
  dec_t r;
  ASSERT_EQ(rdtextend(&a.dt_dec, kYF5, &r, kHM), 0);
  EXPECT_EQ(dt_text(r, kHM), "13:45") << "finer fields dropped";
  ASSERT_EQ(rdtextend(&a.dt_dec, kYF5, &r, kYF3), 0);
  EXPECT_EQ(dt_text(r, kYF3), "1998-12-25 13:45:07.123") << "truncated, not rounded";
  dtime_t ym = dt("1998-12", TU_DTENCODE(TU_YEAR, TU_MONTH));
  ASSERT_EQ(rdtextend(&ym.dt_dec, ym.dt_qual, &r, kYS), 0);
  EXPECT_EQ(dt_text(r, kYS), "1998-12-01 00:00:00") << "day 1, time zero";
  int32_t day = 0;
  ASSERT_EQ(rdttodate(&a.dt_dec, kYF5, &day), 0);
  // rmdyjul takes month, day, year in that order. Using it for the expected value keeps the test
  // free of a hard-coded day number.
  int16_t mdy[3] = {12, 25, 1998};
  int32_t want;
  rmdyjul(mdy, &want);
  EXPECT_EQ(day, want);
  ASSERT_EQ(sqlrt::dt::date_to_datetime(want, &r, kYS), 0);
  EXPECT_EQ(dt_text(r, kYS), "1998-12-25 00:00:00");
  dec_t null;
  decsetnull(&null);
  // A null datetime is not an error here: the call returns 0 and hands on the date type's own
  // null.
  ASSERT_EQ(rdttodate(&null, kYS, &day), 0);
  EXPECT_EQ(day, DATE_NULL);
}

TEST(Datetime, ArithmeticEdgeCases) {
  const int ym = TU_IENCODE(4, TU_YEAR, TU_MONTH), dd = TU_IENCODE(2, TU_DAY, TU_DAY);
  dtime_t jan31 = dt("1998-01-31", kYD), out{};
  intrvl_t none{static_cast<int16_t>(ym), {}};
  decsetnull(&none.in_dec);
  EXPECT_EQ(dtaddinv(&jan31, &none, &out), 0);
  EXPECT_EQ(out.dt_dec.dec_pos, DECPOSNULL) << "a null interval gives null";
  intrvl_t month = iv("0-01", ym), day = iv("1", dd);
  // Adding months keeps the day of the month and fails if that day does not exist. It does not
  // fall back to the last day of the month.
  EXPECT_EQ(dtaddinv(&jan31, &month, &out), DT_E_ARITH) << "no 31 February";
  EXPECT_EQ(out.dt_dec.dec_pos, DECPOSNULL);
  ASSERT_EQ(dtaddinv(&jan31, &day, &out), 0);
  EXPECT_EQ(dt_text(out.dt_dec, kYD), "1998-02-01");
  dtime_t md = dt("12-15", kMD);
  const int mm = TU_IENCODE(2, TU_MONTH, TU_MONTH);
  intrvl_t one_month = iv("1", mm);
  // One month after 12-15 passes December, and a MONTH TO DAY value has no year field to take the
  // carry.
  EXPECT_EQ(dtaddinv(&md, &one_month, &out), DT_E_ARITH) << "no year to carry into";
  dtime_t a = dt("1999-03-01", kYD), b = dt("1998-03-01", kYD);
  // The qualifier set in diff beforehand tells dtsub which fields to produce, here whole days.
  intrvl_t diff{static_cast<int16_t>(TU_IENCODE(5, TU_DAY, TU_DAY)), {}};
  ASSERT_EQ(dtsub(&a, &b, &diff), 0);
  EXPECT_EQ(iv_text(diff.in_dec, diff.in_qual), "   365");
  ASSERT_EQ(dtsub(&b, &a, &diff), 0);
  EXPECT_EQ(iv_text(diff.in_dec, diff.in_qual), "  -365");
  // Subtracting months back over a year end; a negative interval.
  dtime_t mar = dt("1998-03-28 10:00:00", kYS);
  // "-1-01" is minus 13 months as a whole, not minus one year plus one month. From March 1998 that
  // leads to February 1997.
  intrvl_t neg = iv("-1-01", ym);
  ASSERT_EQ(dtaddinv(&mar, &neg, &out), 0);
  EXPECT_EQ(dt_text(out.dt_dec, kYS), "1997-02-28 10:00:00");
  dtime_t mar31 = dt("1998-03-31 10:00:00", kYS);
  EXPECT_EQ(dtaddinv(&mar31, &neg, &out), DT_E_ARITH) << "1997-02-31 does not exist";
  // Subtracting the negative interval adds the 13 months: March 1998 becomes April 1999.
  EXPECT_EQ(dtsubinv(&mar, &neg, &out), 0);
  EXPECT_EQ(dt_text(out.dt_dec, kYS), "1999-04-28 10:00:00");
  const int hs = TU_IENCODE(2, TU_HOUR, TU_SECOND);
  dtime_t late = dt("1999-12-31 23:59:30", kYS);
  intrvl_t sec = iv("0:00:45", hs);
  ASSERT_EQ(dtaddinv(&late, &sec, &out), 0);
  EXPECT_EQ(dt_text(out.dt_dec, kYS), "2000-01-01 00:00:15") << "carries into the date";
  dtime_t end = dt("9999-12-31 23:59:30", kYS);
  EXPECT_EQ(dtaddinv(&end, &sec, &out), -1204) << "past the last date";
}

TEST(Datetime, IntervalCopies) {
  const int hm = TU_IENCODE(2, TU_HOUR, TU_MINUTE);
  // 25:30 is 1530 minutes, or 1 day 1 hour 30 minutes. The rows regroup that amount into other
  // fields. DAY TO HOUR drops the 30 minutes, while DAY TO DAY is refused because it has no field
  // in common with HOUR TO MINUTE.
  intrvl_t a = iv("25:30", hm);
  struct Case {
    int qual, rc;
    const char* text;
  } cases[] = {
      {TU_IENCODE(2, TU_DAY, TU_MINUTE), 0, "  1 01:30"},
      {TU_IENCODE(2, TU_DAY, TU_HOUR), 0, "  1 01"},
      {TU_IENCODE(2, TU_DAY, TU_DAY), DT_E_INCOMPAT, ""},
      {TU_IENCODE(4, TU_MINUTE, TU_SECOND), 0, " 1530:00"},
      {TU_IENCODE(3, TU_HOUR, TU_F2), 0, "  25:30:00.00"},
  };
  for (const auto& c : cases) {
    dec_t r;
    EXPECT_EQ(rinvcopy(&a.in_dec, hm, &r, c.qual), c.rc) << c.text;
    if (c.rc == 0) EXPECT_EQ(iv_text(r, c.qual), c.text);
    else EXPECT_EQ(r.dec_pos, DECPOSNULL);
  }
  dec_t r;
  intrvl_t ym = iv("1-02", TU_IENCODE(4, TU_YEAR, TU_MONTH));
  // Year-month and day-time intervals do not convert into each other, because a month has no fixed
  // number of days.
  EXPECT_EQ(rinvcopy(&ym.in_dec, ym.in_qual, &r, TU_IENCODE(2, TU_DAY, TU_DAY)), DT_E_INCOMPAT);
  EXPECT_EQ(fntoerrno(), DT_E_INCOMPAT);
  const int ds = TU_IENCODE(9, TU_DAY, TU_SECOND);
  intrvl_t five = iv("5 00:00:00", ds);
  // Five days are 120 hours, which needs three digits and so overflows HOUR(2). The same value
  // fits HOUR(3) just below.
  EXPECT_EQ(rinvcopy(&five.in_dec, ds, &r, TU_IENCODE(2, TU_HOUR, TU_SECOND)), DT_E_OVERFLOW);
  intrvl_t out{static_cast<int16_t>(TU_IENCODE(3, TU_HOUR, TU_SECOND)), {}};
  // invextend has no qualifier argument: it reads the target from out.in_qual, which must be set
  // before the call.
  EXPECT_EQ(invextend(&five, &out), 0);
  EXPECT_EQ(iv_text(out.in_dec, out.in_qual), " 120:00:00");
  // ym months into MONTH(3) TO MONTH
  EXPECT_EQ(rinvcopy(&ym.in_dec, ym.in_qual, &r, TU_IENCODE(3, TU_MONTH, TU_MONTH)), 0);
  // 1 year 2 months is 14 months, printed in three digits plus the sign column.
  EXPECT_EQ(iv_text(r, TU_IENCODE(3, TU_MONTH, TU_MONTH)), "  14");
}

TEST(Datetime, ProductsAndQuotients) {
  const int ds = TU_IENCODE(3, TU_DAY, TU_SECOND);
  // The operand is 1.5 days or 36 hours. Times 2.5 gives 3.75 days, divided by 4 gives 9 hours,
  // and divided by the 6-hour interval gives the plain number 6.
  intrvl_t a = iv("1 12:00:00", ds), out{static_cast<int16_t>(ds), {}};
  ASSERT_EQ(invmuldbl(&a, 2.5, &out), 0);
  EXPECT_EQ(iv_text(out.in_dec, ds), "   3 18:00:00");
  ASSERT_EQ(invdivdbl(&a, 4, &out), 0);
  EXPECT_EQ(iv_text(out.in_dec, ds), "   0 09:00:00");
  intrvl_t h = iv("6:00:00", TU_IENCODE(2, TU_HOUR, TU_SECOND));
  double ratio = 0;
  ASSERT_EQ(invdivinv(&a, &h, &ratio), 0);
  EXPECT_DOUBLE_EQ(ratio, 6.0);
  ASSERT_EQ(invmuldbl(&a, 1000, &out), DT_E_OVERFLOW) << "1500 days in DAY(3)";
}

TEST(Datetime, ResultQualifiers) {
  // TU_ENCODE takes the total digit count, unlike TU_IENCODE. Of the 14 digits, hour, minute and
  // second use six, which leaves eight for the day.
  EXPECT_EQ(sqlrt::dt::result_len(kYS, kYS, 57, 10, 10), TU_ENCODE(14, TU_DAY, TU_SECOND));
  // The result runs from the larger first unit of the two operands to the finer last unit, so HOUR
  // TO MINUTE with YEAR TO DAY spans YEAR TO MINUTE.
  EXPECT_EQ(sqlrt::dt::result_len(kHM, kYD, 44, 10, 10), TU_DTENCODE(TU_YEAR, TU_MINUTE));
  EXPECT_EQ(sqlrt::dt::result_len(TU_IENCODE(3, TU_DAY, TU_HOUR), 0, 58, 14, 2),
            TU_IENCODE(9, TU_DAY, TU_HOUR));
  // The same span rule for two intervals. DAY leads the result, so its width 3 comes from the
  // operand that has a DAY field, not from HOUR(5).
  EXPECT_EQ(sqlrt::dt::result_len(TU_IENCODE(3, TU_DAY, TU_HOUR), TU_IENCODE(5, TU_HOUR, TU_SECOND), 47, 14,
                        14),
            TU_IENCODE(3, TU_DAY, TU_SECOND));
  // Decimal lengths hold precision in the high byte and scale in the low byte. The sum needs 10
  // integer digits, one more for a carry, and 2 places: precision 13 (0x0D), scale 2.
  EXPECT_EQ(sqlrt::dt::result_len(0x0502, 0x0A00, 56, 5, 2), 0x0D02) << "DECIMAL(5,2) + INTEGER";
  // Precisions 5 + 5 give 10, raised to 16 (0x10). The scales 2 + 2 give 4.
  EXPECT_EQ(sqlrt::dt::result_len(0x0502, 0x0502, 58, 5, 5), 0x1004) << "product, at least 16";
  EXPECT_EQ(sqlrt::dt::result_len(0x0502, 0x0A00, 59, 5, 2), 0x0FFF) << "quotient floating";
  char buf[64];
  int n = rtudesc(14, TU_IENCODE(5, TU_DAY, TU_SECOND), buf);
  // The text is taken by the length rtudesc returns. A bad qualifier, as below, returns length 0
  // and records the error.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "day(5) to second");
  n = rtudesc(10, kYF3, buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "year to fraction(3)");
  CheckGenInit()->gt_error = 0;
  EXPECT_EQ(rtudesc(14, TU_IENCODE(4, TU_YEAR, TU_DAY), buf), 0);
  EXPECT_EQ(fntoerrno(), DT_E_BADQUAL);
  EXPECT_STREQ(rtuname(TU_F3), "fraction");
}

// The clock hook is a plain function pointer and cannot capture anything, so the moment it reports
// is kept in a global that the tests set.
time_t g_now = 0;
time_t fake_time(time_t* t) {
  // Keeps the contract of time(): the value is returned and also stored if a pointer is given.
  if (t) *t = g_now;
  return g_now;
}

TEST(Datetime, CurrentTimeAndDbtoday) {
  childtest::run({{"TZ", "UTC"}, {"DBTODAY", nullptr}}, [](childtest::Checker& k) {
    g_now = 915148800 + 3723;  // 1999-01-01 01:02:03 UTC
    _dltxcexp(CEXP_TIME, reinterpret_cast<cexp_fn>(fake_time), 0);
    dtime_t d{0, {}};  // invalid qualifier: YEAR TO FRACTION(3)
    dtcurrent(&d);
    k.eq(static_cast<int>(d.dt_qual), kYF3, "qualifier");
    char buf[64];
    rdtimestr(&d.dt_dec, d.dt_qual, buf);
    k.eq(std::string(buf), std::string("1999-01-01 01:02:03.000"), "now");
  });
  // DBTODAY replaces the starting moment but does not freeze it: later calls add the time the
  // clock has moved on since.
  childtest::run({{"TZ", "UTC"}, {"DBTODAY", "1999-12-31 23:59:00"}}, [](childtest::Checker& k) {
    g_now = 915148800;  // 1999-01-01 00:00:00 UTC
    _dltxcexp(CEXP_TIME, reinterpret_cast<cexp_fn>(fake_time), 0);
    dtime_t d{static_cast<int16_t>(kYS), {}};
    char buf[64];
    dtcurrent(&d);
    rdtimestr(&d.dt_dec, d.dt_qual, buf);
    k.eq(std::string(buf), std::string("1999-12-31 23:59:00"), "DBTODAY moment");
    // 90 seconds after 23:59:00 is 00:00:30 on the next day, so the carry has to reach the year as
    // well.
    g_now += 90;
    dtcurrent(&d);
    rdtimestr(&d.dt_dec, d.dt_qual, buf);
    k.eq(std::string(buf), std::string("2000-01-01 00:00:30"), "the clock runs on");
    int32_t today = 0;
    // The hooked clock still stands in 1999, so a result of 1 January 2000 can come just from the
    // DBTODAY setting.
    rtoday(&today);
    int16_t mdy[3] = {1, 1, 2000};
    int32_t want;
    rmdyjul(mdy, &want);
    k.eq(today, want, "rtoday follows DBTODAY");
  });
}

}  // namespace
