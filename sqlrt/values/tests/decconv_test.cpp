// Decimal conversions: text, digit strings, field text, integers, floating
// values and locale formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "child_process.h"
#include "decimal_testutil.h"
#include "ntshim/lexicore.h"
#include "sqlrt/core.h"

namespace {

using dectest::make;
using dectest::num;
using dectest::text;

// deccvasc takes a byte count and does not rely on a terminator, so the length is passed along
// here.
int32_t cvasc(const char* t, dec_t* d) { return deccvasc(t, static_cast<int32_t>(std::strlen(t)), d); }

// The expected text is sign, exponent and base-100 digits in hex. The exponent counts digit pairs
// before the point: 12000 is 01 20 00, stored as 01 14 with exponent 3 and the trailing zero pair
// dropped. Sign 0 is negative and "N" is null. Malformed text leaves the same "1:-64:" as a true
// zero, so the return code has to tell them apart.
TEST(Deccvasc, Table) {
  struct Case {
    const char* in;
    int32_t rc;
    const char* want;  // S:E:PAIRS
  } cases[] = {
      {"   ", 0, "N"},
      {"", 0, "N"},
      {"1.2.3", -1213, "1:-64:"},
      {"12e3", 0, "1:3:0114"},             // 12000
      {"1e126", -1213, "1:-64:"},
      {"1e125", -1213, "1:-64:"},
      {"1e124", 0, "1:63:01"},
      {"1e-129", 0, "1:-64:0a"},
      {"1e-130", 0, "1:-64:01"},
      {"1e-131", -1213, "1:-64:"},
      {"0x1F", 0, "1:1:1f"},
      {"-0x10", 0, "0:1:10"},
      {"0X7fffffff", 0, "1:5:152f30242f"},
      {"0x1f  \n", 0, "1:1:1f"},
      {"0x1g", -1213, "1:-64:"},
      {"12abc", -1213, "1:-64:"},
      {"abc", -1213, "1:-64:"},
      {"-", -1213, "1:-64:"},
      {"  -12.50  ", 0, "0:1:0c32"},
      {"+.5", 0, "1:0:32"},
      {"0.001", 0, "1:-1:0a"},
      {"000123", 0, "1:2:0117"},
      {"1.5e", 0, "1:1:0132"},             // no exponent digits: 0
      {"1e+2", 0, "1:2:01"},
      {"12 3", -1213, "1:-64:"},
      {"12\nxyz", 0, "1:1:0c"},            // only the first line counts
      {"0", 0, "1:-64:"},
  };
  for (const auto& c : cases) {
    // Starts as a recognisable value, so a row would fail if deccvasc left the result untouched.
    dec_t d = make(1, 7, {7});
    EXPECT_EQ(cvasc(c.in, &d), c.rc) << "[" << c.in << "]";
    EXPECT_EQ(text(d), c.want) << "[" << c.in << "]";
  }
}

TEST(Deccvasc, HexAccumulatesIn64BitsAndReportsOverflow) {
  dec_t d;
  ASSERT_EQ(cvasc("0xFFFFFFFFFFFFFFFF", &d), 0);
  EXPECT_EQ(text(d), text(num("18446744073709551615")));
  ASSERT_EQ(cvasc("0x80000000", &d), 0);  // past 32 bits: no wrap, no null
  EXPECT_EQ(text(d), text(num("2147483648")));
  ASSERT_EQ(cvasc("-0x80000000", &d), 0);
  EXPECT_EQ(text(d), text(num("-2147483648")));
  // This is 2 to the 64th, one more than the accumulator can hold. It is reported as overflow,
  // -1200, and not as malformed text, -1213.
  EXPECT_EQ(cvasc("0x10000000000000000", &d), -1200);
  EXPECT_EQ(text(d), "1:-64:");
}

TEST(Deccvasc, FortyDigitsKeepThirtyTwoAndTheMagnitude) {
  dec_t d;
  ASSERT_EQ(cvasc("1234567890123456789012345678901234567899", &d), 0);
  // The first dropped digit is a 3, so the kept digits do not change. The eight lost places become
  // zeros to the left of the point, which keeps the size of the number.
  EXPECT_EQ(text(d), text(num("1234567890123456789012345678901200000000")));
  // 40 integer digits are 20 pairs.
  EXPECT_EQ(d.dec_exp, 20);
}

TEST(Deccvasc, LongTextIsCopiedAndLengthBounded) {
  std::string t(300, ' ');
  t += "42";
  dec_t d;
  ASSERT_EQ(deccvasc(t.data(), static_cast<int32_t>(t.size()), &d), 0);
  EXPECT_EQ(text(d), "1:1:2a");
  // Only `len` bytes are read: "12" of "123".
  ASSERT_EQ(deccvasc("123", 2, &d), 0);
  EXPECT_EQ(text(d), "1:1:0c");
}

TEST(Deccvasc, ThousandsSeparatorFromDbmoneyIsSteppedOver) {
  // The settings come from the environment, so the cases with different DBMONEY values each get
  // their own childtest::run.
  childtest::run({{"DBMONEY", "$."}, {"CLIENT_LOCALE", nullptr}}, [](childtest::Checker& c) {
    dec_t d;
    c.eq(cvasc("1,234.5", &d), 0, "1,234.5 parses");
    c.eq(text(d), text(num("1234.5")), "1,234.5 is 1234.5");
    // With "." as the decimal point, the comma is the thousands separator and is accepted just in
    // the integer part.
    c.eq(cvasc("1.234,5", &d), -1213, "thousands separator after the point");
  });
  childtest::run({{"DBMONEY", "DM,"}, {"CLIENT_LOCALE", nullptr}}, [](childtest::Checker& c) {
    dec_t d;
    c.eq(cvasc("1.234,5", &d), 0, "1.234,5 parses");
    // The pairs are 12, 34 and 50, with two of them before the point.
    c.eq(text(d), "1:2:0c2232", "1.234,5 is 1234.5");
    char f[8];
    dec_t v = make(1, 1, {12, 50});
    // The decimal separator of DBMONEY is used for output too, so text written here can be read
    // back under the same setting.
    c.eq(dectoasc(&v, f, 5, 2), 0, "dectoasc");
    c.eq(std::string(f, 5), std::string("12,50"), "comma separator written");
  });
}

TEST(Deccvasc, SeparatorsOfTheClientLocale) {
  childtest::run({{"DBMONEY", nullptr}, {"CLIENT_LOCALE", "en_us.1252"}}, [](childtest::Checker& c) {
    dec_t d;
    c.eq(cvasc("1,234,567.5", &d), 0, "grouped en_US text");
    // The integer part has seven digits, so its first pair holds the single digit 1: 1 23 45 67,
    // then 50 for the fraction.
    c.eq(text(d), text(make(1, 4, {1, 23, 45, 67, 50})), "value");
  });
  childtest::run({{"DBMONEY", nullptr}, {"CLIENT_LOCALE", "fr_fr.8859-1"}}, [](childtest::Checker& c) {
    dec_t d;
    // The literal is split after \xa0 because a hex escape takes in every hex digit that follows,
    // and "234" would become part of it.
    c.eq(cvasc("1\xa0" "234,5", &d), 0, "French grouping with a no-break space");
    c.eq(text(d), "1:2:0c2232", "1234.5");
    c.eq(cvasc("1,234\xa0" "5", &d), -1213, "grouping after the decimal separator");
    c.eq(cvasc("1.5", &d), -1213, "a point is no separator here");
  });
}

// Returns exactly width characters, padding included. Bytes that dectoasc did not write would show
// as '?'.
std::string field(const dec_t& v, int width, int places, int32_t* rc = nullptr) {
  std::string f(static_cast<size_t>(width), '?');
  int32_t r = dectoasc(&v, f.data(), width, places);
  if (rc) *rc = r;
  return f;
}

// A places value of -1 shows the digits the value has. If they do not fit, decimal places are
// given up first, with rounding: 123.456 in five columns becomes 123.5. Two columns cannot hold
// even 123, so the field is filled with '*' and the call returns -1.
TEST(Dectoasc, NarrowingFieldsTrimPlacesThenUseExponentForm) {
  dec_t v = num("123.456");
  int32_t rc;
  EXPECT_EQ(field(v, 7, -1), "123.456");
  EXPECT_EQ(field(v, 9, -1), "123.456  ");
  EXPECT_EQ(field(v, 5, -1), "123.5");
  EXPECT_EQ(field(v, 3, -1), "123");
  EXPECT_EQ(field(v, 4, -1), "123 ");  // one place would need 5
  EXPECT_EQ(field(v, 2, -1, &rc), "**");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(field(num("0"), 5, -1), "0.0  ");
  EXPECT_EQ(field(num("5"), 4, -1), "5.0 ");
  EXPECT_EQ(field(num("-0.001"), 6, 2), "0.00  ");  // no minus on a value that shows as zero
  // Below 1 the shown digits come from a text rounded further right.
  EXPECT_EQ(field(num("-0.006"), 6, 2), "0.00  ");
  EXPECT_EQ(field(num("-0.06"), 6, 2), "-0.06 ");
  EXPECT_EQ(field(num("0.0456"), 6, 2), "0.04  ");
  EXPECT_EQ(field(num("0.0456"), 6, 3), "0.045 ");
  EXPECT_EQ(field(num("1.5e50"), 8, -1), "1.5e50  ");
  // The exponent form is trimmed the same way: nine columns leave room for two decimals of 1.234.
  EXPECT_EQ(field(num("-1.234e-7"), 9, -1), "-1.23e-07");
  // Rounding 9.9999 to the decimals that fit carries to 10, which is written as the next power of
  // ten.
  EXPECT_EQ(field(num("9.9999e99"), 7, -1), "1e100  ");
  // A null gives a blank field, not a zero.
  EXPECT_EQ(field(make(-1, 0, {}), 4, 2), "    ");
  // More places than the field holds are trimmed to what fits, however many
  // were asked for.
  EXPECT_EQ(field(v, 10, 1000), "123.456000");
  EXPECT_EQ(field(v, 10, INT32_MAX), "123.456000");
  EXPECT_EQ(field(num("0.5"), 6, INT32_MAX), "0.5000");
}

// Full 32-digit values with an even and an odd count of integer digits,
// rounding that carries through every digit, and texts on both sides of the
// 80 characters that the short path of the digit text builds.
TEST(Dectoasc, ThirtyTwoDigitsCarriesAndLongTexts) {
  // Storage is 16 pairs aligned on the decimal point. Sixteen integer digits fill eight pairs and
  // leave 16 places. Fifteen also take eight pairs, with half of the first unused, so the second
  // row keeps 31 digits and loses its last one.
  struct Row {
    const char* value;
    int width, places;
    int32_t rc;
    const char* field;
  } rows[] = {
      {"1234567890123456.7890123456789012", 40, -1, 0, "1234567890123456.7890123456789012       "},
      {"-123456789012345.67890123456789012", 40, -1, 0, "-123456789012345.6789012345678901       "},
      {"99999999999999999999999999999999", 35, -1, 0, "99999999999999999999999999999999.0 "},
      {"9.9999999999999999999999999999999", 10, -1, 0, "10.0000000"},
      {"-9.9999999999999999999999999999999", 34, 30, 0, "-9.999999999999999999999999999999 "},
      {"0.125", 6, 2, 0, "0.13  "},
      {"-9.995", 6, 2, 0, "-10.00"},
      {"-9.995", 5, 2, 0, "-10.0"},
      {"123.5", 90, 77, 0, "123.50000000000000000000000000000000000000000000000000000000000000000000000000000         "},
      {"123.5", 90, 78, 0, "123.500000000000000000000000000000000000000000000000000000000000000000000000000000        "},
      {"12345.678", 4, -1, -1, "****"},
      {"12345.678", 5, -1, 0, "12346"},
      {"0.00000000000000000000000000000012345", 12, -1, 0, "1.2345e-31  "},
      {"1e120", 8, 0, 0, "1e120   "},
      {"-0.0000000004", 8, 3, 0, "0.000   "},
  };
  for (const auto& r : rows) {
    int32_t rc = 0;
    // Rounding can lengthen the number: -9.995 at two places becomes -10.00, six characters. In
    // five columns one place is given up and -10.0 remains.
    const std::string got = field(num(r.value), r.width, r.places, &rc);
    EXPECT_EQ(got, r.field) << r.value << " width " << r.width << " places " << r.places;
    EXPECT_EQ(rc, r.rc) << r.value << " width " << r.width << " places " << r.places;
  }
}

TEST(Dbltoasc, BelowOneLeavesNulsForTrailingZeros) {
  dec_t v = num("0.5");
  std::string f(8, '?');
  ASSERT_EQ(dbltoasc(&v, f.data(), 8, 4), 0);
  // The field is 0.5000 with its last three zeros stored as NUL bytes, then two blanks of padding.
  // The explicit length 8 is needed, as the literal would otherwise end at the first NUL.
  EXPECT_EQ(f, std::string("0.5\0\0\0  ", 8));
  dec_t m = num("-0.001");
  std::string g(8, '?');
  ASSERT_EQ(dbltoasc(&m, g.data(), 8, 2), 0);
  // dectoasc drops the sign in the same case and writes 0.00, so the two functions are not
  // interchangeable.
  EXPECT_EQ(g, "-0.00   ");  // the minus sign is never taken back
}

TEST(DecDigitStrings, EcvtAndFcvtForms) {
  int32_t dp = -99, sg = -99;
  dec_t a = num("0.001");
  // The second argument counts places after the point for decfcvt but significant digits for
  // dececvt. 0.001 at one place rounds to zero, which is given as "0" with point position 0.
  EXPECT_STREQ(decfcvt(&a, 1, &dp, &sg), "0");
  EXPECT_EQ(dp, 0);
  dec_t b = num("99.96");
  // Rounding 99.96 to three digits carries into a new leading digit, so the point position moves
  // from 2 to 3.
  EXPECT_STREQ(dececvt(&b, 3, &dp, &sg), "100");
  EXPECT_EQ(dp, 3);
  EXPECT_EQ(sg, 0);
  EXPECT_STREQ(decfcvt(&b, 1, &dp, &sg), "1000");
  EXPECT_EQ(dp, 3);
  dec_t c = num("-12.345");
  // Digits beyond those the value has are filled with zeros up to the count asked for.
  EXPECT_STREQ(dececvt(&c, 8, &dp, &sg), "12345000");
  EXPECT_EQ(dp, 2);
  EXPECT_EQ(sg, 1);
  dec_t n = make(-1, 0, {});
  dp = 77;
  // A null gives as many blanks as digits were requested.
  EXPECT_STREQ(dececvt(&n, 3, &dp, &sg), "   ");
  EXPECT_EQ(dp, 77);  // not set for a null
  // The text lives in one per-thread buffer that only grows.
  char* p1 = dececvt(&c, 5, &dp, &sg);
  char* p2 = dececvt(&c, 70, &dp, &sg);
  // Both calls return the same address, so the second text overwrites the first. A caller that
  // needs a result later has to copy it before the next call on the thread.
  EXPECT_EQ(p1, p2);
}

TEST(DecDigitStrings, CallerBufferVariantsReportTooSmall) {
  dec_t v = num("12.5");
  int32_t dp, sg;
  char buf[8];
  EXPECT_EQ(dlx_decfcvt(&v, 2, &dp, &sg, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1250");
  // "1250" needs five bytes with its terminator, so a size of 4 is refused and 5 succeeds.
  EXPECT_EQ(dlx_decfcvt(&v, 2, &dp, &sg, buf, 4), -1273);  // exactly the text's length
  EXPECT_EQ(dlx_decfcvt(&v, 2, &dp, &sg, buf, 5), 0);
  EXPECT_EQ(dlx_dececvt(&v, 3, &dp, &sg, buf, 0), -1273);
  EXPECT_EQ(dlx_dececvt(&v, 3, &dp, &sg, buf, 4), 0);
  EXPECT_STREQ(buf, "125");
}

// Fractions are cut off towards zero, -123.9 giving -123, but the range is checked before that:
// 2147483647.5 is refused although its integer part would fit. -2147483648 is refused as well,
// because that pattern means null in a 32-bit integer.
TEST(DecimalIntegers, LongAndIntConversions) {
  dec_t d;
  int32_t l = 0;
  struct Case {
    const char* v;
    int32_t rc, want;
  } longs[] = {
      {"2147483647", 0, 2147483647},  {"2147483647.5", -1200, 0}, {"-123.9", 0, -123},
      {"-2147483647", 0, -2147483647}, {"-2147483648", -1200, 0},  {"1e12", -1200, 0},
      {"0.99", 0, 0},                  {"0", 0, 0},                {"1200", 0, 1200},
  };
  for (const auto& c : longs) {
    d = num(c.v);
    // The marker value shows that a failed conversion leaves the caller's variable as it was.
    l = 4242;
    EXPECT_EQ(dectolong(&d, &l), c.rc) << c.v;
    EXPECT_EQ(l, c.rc == 0 ? c.want : 4242) << c.v;
  }
  d = make(-1, 0, {});
  EXPECT_EQ(dectolong(&d, &l), 0);
  EXPECT_EQ(l, INT32_MIN);
  int32_t i = 0;
  EXPECT_EQ(dectoint(&d, &i), 0);
  // The null of dectoint is the 16-bit one, -32768, even though the result variable has 32 bits.
  // The valid range is therefore -32767 to 32767.
  EXPECT_EQ(i, -32768);
  d = num("32768");
  EXPECT_EQ(dectoint(&d, &i), -1200);
  d = num("-32767");
  EXPECT_EQ(dectoint(&d, &i), 0);
  EXPECT_EQ(i, -32767);
  // In the other direction the reserved smallest value turns into a decimal null, for the 32-bit
  // form here and the 16-bit form below.
  ASSERT_EQ(deccvlong(INT32_MIN, &d), 0);
  EXPECT_EQ(d.dec_pos, -1);
  ASSERT_EQ(deccvlong(-1234567, &d), 0);
  EXPECT_EQ(text(d), text(num("-1234567")));
  ASSERT_EQ(deccvint(-32768, &d), 0);
  EXPECT_EQ(d.dec_pos, -1);
  ASSERT_EQ(deccvint(100, &d), 0);
  EXPECT_EQ(text(d), "1:2:01");
}

TEST(DecimalFloating, NullPatternsExactTenthAndRange) {
  dec_t d;
  ASSERT_EQ(deccvdbl(0.1, &d), 0);
  // The double nearest 0.1 is slightly off, but rounded to 16 digits it is exactly 0.1, stored as
  // the single pair 10 (0a).
  EXPECT_EQ(text(d), "1:0:0a");
  double ff;
  // Null is the pattern with all bits set. It is a NaN, so it is built bytewise here, and the
  // result further down is compared bytewise because a NaN does not equal itself.
  std::memset(&ff, 0xFF, sizeof ff);
  ASSERT_EQ(deccvdbl(ff, &d), 0);
  EXPECT_EQ(d.dec_pos, -1);
  float fnull;
  std::memset(&fnull, 0xFF, sizeof fnull);
  ASSERT_EQ(deccvflt(fnull, &d), 0);
  EXPECT_EQ(d.dec_pos, -1);
  ASSERT_EQ(deccvdbl(0.0, &d), 0);
  EXPECT_EQ(text(d), "1:-64:");
  EXPECT_EQ(deccvdbl(1e200, &d), -1200);
  EXPECT_EQ(deccvdbl(HUGE_VAL, &d), -1200);
  ASSERT_EQ(deccvflt(0.1f, &d), 0);
  EXPECT_EQ(text(d), "1:0:0a");  // eight digits of the float
  double out = 0;
  dec_t v = num("-123.456");
  ASSERT_EQ(dectodbl(&v, &out), 0);
  EXPECT_EQ(out, -123.456);
  v = make(-1, 0, {});
  ASSERT_EQ(dectodbl(&v, &out), 0);
  unsigned char b[8];
  std::memcpy(b, &out, 8);
  for (unsigned char x : b) EXPECT_EQ(x, 0xFF);
  float fo = 1;
  v = num("1e50");
  // 1e50 is a valid decimal but exceeds the float range. The output keeps its earlier value 1.
  EXPECT_EQ(dectoflt(&v, &fo), -1200);
  EXPECT_EQ(fo, 1);
  v = num("2.5");
  ASSERT_EQ(dectoflt(&v, &fo), 0);
  EXPECT_EQ(fo, 2.5f);
}

TEST(DecLocaleNumbers, FormatKindsAndErrorNumbers) {
  dec_t v = num("12.5");
  char buf[32];
  int32_t* err = _nc_ext_errno();
  *err = 0;
  // A format may hold one numeric conversion, and two are refused. In this test formatting
  // failures set error 9 and parsing failures set 22.
  EXPECT_EQ(dlx_nc_format_number(buf, sizeof buf, &v, "%d and %f"), -1);
  EXPECT_EQ(*err, 9);
  dec_t r;
  *err = 0;
  EXPECT_EQ(dlx_nc_convert_number(&r, "12", "no conversion"), -1);
  EXPECT_EQ(*err, 22);
  ASSERT_EQ(dlx_nc_format_number(buf, sizeof buf, &v, "%.2f"), 0);
  EXPECT_STREQ(buf, "12.50");
  ASSERT_EQ(dlx_nc_format_number(buf, sizeof buf, &v, "[%5d]"), 0);
  // Text around the conversion is copied as it stands, and the width 5 applies to the number
  // alone.
  EXPECT_STREQ(buf, "[   12]");
  dec_t big = num("40000");
  *err = 0;
  // %d goes by the 16-bit integer range, so 40000 is refused. For the same reason the text -32768
  // is read back as null below.
  EXPECT_EQ(dlx_nc_format_number(buf, sizeof buf, &big, "%d"), -1);
  EXPECT_EQ(*err, 9);
  ASSERT_EQ(dlx_nc_convert_number(&r, "-32768", "%d"), 0);
  EXPECT_EQ(r.dec_pos, -1);
  // Literal text in the format has to be matched by the input before the number is read.
  ASSERT_EQ(dlx_nc_convert_number(&r, "x=2.25", "x=%f"), 0);
  EXPECT_EQ(text(r), text(num("2.25")));
  ASSERT_EQ(dlx_nc_convert_number(&r, "7.5", nullptr), 0);
  EXPECT_EQ(text(r), text(num("7.5")));
  ASSERT_EQ(dlx_nc_format_number(buf, 10, &v, nullptr), 0);
  EXPECT_STREQ(buf, "12.5");
  // "%%" is a literal; a starred width is no numeric conversion.
  *err = 0;
  EXPECT_EQ(dlx_nc_convert_number(&r, "5", "%%d"), -1);
  EXPECT_EQ(*err, 22);
  *err = 0;
  EXPECT_EQ(dlx_nc_format_number(buf, sizeof buf, &v, "%*d"), -1);
  EXPECT_EQ(*err, 9);
  ASSERT_EQ(dlx_nc_format_number(buf, sizeof buf, &v, "%+10.3e"), 0);
  EXPECT_STREQ(buf, "+1.250e+01");
}

// Without a format, a conversion that fails for want of memory is a failure,
// not an empty text; a field too narrow still gives its '*' text.
void* failing_realloc(void*, size_t) { return nullptr; }

TEST(DecLocaleNumbers, PlainFormatReportsAFailedConversion) {
  childtest::in_child({}, [] {
    dec_t v = num("12.5");
    char buf[32];
    // The per-thread digit buffer is had on first use: here it cannot be.
    const cexp_fn saved = cexp_table.slot[CEXP_REALLOC];
    ASSERT_EQ(_dltxcexp(CEXP_REALLOC, reinterpret_cast<cexp_fn>(failing_realloc), 0), 0);
    // The buffer is filled with another character, so the empty string checked below must have
    // been written by the failing call.
    std::memset(buf, 'Q', sizeof buf);
    *_nc_ext_errno() = 0;
    EXPECT_EQ(dlx_nc_format_number(buf, sizeof buf, &v, nullptr), -1);
    EXPECT_EQ(*_nc_ext_errno(), 9);
    EXPECT_STREQ(buf, "");
    // The saved function is put back first, because the two narrow-field checks that follow need a
    // working allocation.
    ASSERT_EQ(_dltxcexp(CEXP_REALLOC, saved, 0), 0);
    ASSERT_EQ(dlx_nc_format_number(buf, 3, &v, nullptr), 0);
    // The size counts the terminator. Three bytes leave two characters, so 12.5 is rounded to 13.
    // With one character left the number cannot be shown, which gives "*" and still counts as
    // success.
    EXPECT_STREQ(buf, "13");
    ASSERT_EQ(dlx_nc_format_number(buf, 2, &v, nullptr), 0);
    EXPECT_STREQ(buf, "*");
  });
}

TEST(DecLocaleNumbers, GroupedFormatsUnderAGermanLocale) {
  childtest::run({{"CLIENT_LOCALE", "de_DE.UTF-8"}, {"DBMONEY", nullptr}}, [](childtest::Checker& c) {
    dec_t v = make(1, 4, {1, 23, 45, 67, 50}), r;  // 1234567.5
    char buf[32];
    // The apostrophe flag asks for grouping. In this locale that means points between the
    // thousands and a comma before the decimals.
    c.eq(dlx_nc_format_number(buf, sizeof buf, &v, "%'.1f"), 0, "format");
    c.eq(std::string(buf), std::string("1.234.567,5"), std::string("grouped German text: ") + buf);
    c.eq(dlx_nc_convert_number(&r, "1.234.567,5", "%'f"), 0, "parse");
    // Parsing the grouped text gives back the very pairs that were formatted, so the two
    // directions agree on the separators.
    c.eq(text(r), text(v), "parsed value");
    // The money settings follow the locale: "1.234,5" is plain text here.
    c.eq(dlx_nc_convert_number(&r, "1.234,5", nullptr), 0, "plain text");
    // Without a format, the point is still stepped over as a thousands separator and the comma
    // read as the decimal one, giving 12 34 50.
    c.eq(text(r), "1:2:0c2232", "plain value");
  });
}

}  // namespace
