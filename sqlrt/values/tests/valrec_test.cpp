// Value records: conversions of every source type to every scalar target as
// one table, the text-to-number functions, packed column forms byte for
// byte, display text and host variables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/datetime.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"

namespace {

constexpr int kYD = TU_DTENCODE(TU_YEAR, TU_DAY);
constexpr int kYS = TU_DTENCODE(TU_YEAR, TU_SECOND);
constexpr int kHM = TU_DTENCODE(TU_HOUR, TU_MINUTE);
// The 3 is the precision of the leading field, so this is INTERVAL DAY(3) TO HOUR: up to three day
// digits, then two hour digits.
constexpr int kD3H = TU_IENCODE(3, TU_DAY, TU_HOUR);

// Zeroing the whole record leaves v_ind at 0, which reads as not null, and v_qual at 0. The
// builders below therefore set only what differs for their type.
valrec_t rec(int type) {
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  v.v_type = static_cast<int16_t>(type);
  return v;
}
// The record borrows the caller's characters and does not copy them, so the string has to outlive
// the record. The length leaves out the terminator.
valrec_t text(const char* s, int type = SQLT_CHAR) {
  valrec_t v = rec(type);
  v.v.v_text = {const_cast<char*>(s), static_cast<int32_t>(std::strlen(s)), 0, 0};
  return v;
}
// SMALLINT, INTEGER and DATE values share v_int. There is no range check here, which lets the
// tables build values that do not fit their type, such as a SMALLINT of -32768.
valrec_t integer(int type, int32_t i) {
  valrec_t v = rec(type);
  v.v.v_int = i;
  return v;
}
valrec_t dbl(double d) {
  valrec_t v = rec(SQLT_FLOAT);
  v.v.v_double = d;
  return v;
}
valrec_t flt(float f) {
  valrec_t v = rec(SQLT_SMALLFLOAT);
  v.v.v_float = f;
  return v;
}
valrec_t dec(const char* s, int type = SQLT_DECIMAL, int qual = 0x20FF) {
  valrec_t v = rec(type);
  deccvasc(s, static_cast<int32_t>(std::strlen(s)), &v.v.v_dec);
  v.v_qual = static_cast<int16_t>(qual);
  return v;
}
// DATETIME and INTERVAL both keep their digits in v_dec and their field range in v_qual. A literal
// that does not parse is reported with its own text, so a bad row is not mistaken for a failing
// conversion.
valrec_t dtv(const char* s, int q, int type = SQLT_DATETIME) {
  valrec_t v = rec(type);
  v.v_qual = static_cast<int16_t>(q);
  if (type == SQLT_DATETIME) EXPECT_EQ(rstrdtime(s, &v.v.v_dec, q), 0) << s;
  else EXPECT_EQ(rstrinv(s, &v.v.v_dec, q), 0) << s;
  return v;
}
valrec_t int8v(const char* s) {
  valrec_t v = rec(SQLT_INT8);
  dlx_int8cvasc(s, static_cast<int>(std::strlen(s)), &v.v.v_int8);
  return v;
}
// Only the indicator marks the null; the value itself stays zero. A conversion that ignored v_ind
// would give 0 here instead of the null form.
valrec_t null(int type) {
  valrec_t v = rec(type);
  v.v_ind = -1;
  return v;
}
// rmdyjul takes month, day, year in that order, while the arguments here come as year, month, day.
int32_t day_of(int y, int m, int d) {
  int16_t mdy[3] = {static_cast<int16_t>(m), static_cast<int16_t>(d), static_cast<int16_t>(y)};
  int32_t r;
  rmdyjul(mdy, &r);
  return r;
}

// Gives a decimal one canonical text, so that table rows can be compared as strings whatever the
// number of trailing zeros: 1234.50 becomes 1234.5, and 12.00 becomes 12.
std::string dec_str(const dec_t& d) {
  if (d.dec_pos == DECPOSNULL) return "null";
  char b[64];
  dectoasc(&d, b, 40, -1);
  // The field is taken by its fixed width of 40, because the code does not rely on dectoasc ending
  // it with a zero byte. The blanks that pad it are then dropped.
  std::string s(b, 40);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Zeros are stripped only behind a decimal point. Without this test 100 would shrink to 1.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

enum Target { kInt, kLong, kDate, kDbl, kDec, kMoney, kDt, kIv, kInt8, kBool };

// Converts through the exported entry (host variables for INT8 and BOOLEAN).
std::string convert(valrec_t v, Target t, int qual, int* err) {
  char buf[64];
  std::string out;
  // The cases that break share the fntoerrno() after the switch. Those that go through rvalcvar
  // return on their own, so each has to fetch the error itself before leaving.
  switch (t) {
    case kInt: out = std::to_string(toint(&v)); break;
    case kLong: out = std::to_string(tolong(&v)); break;
    case kDate: out = std::to_string(todate(&v)); break;
    // Null is reported through a separate flag, not through the number. The two outcomes differ in
    // the table: a blank CHAR is null without an error, while a DATETIME gives 0 with VC_E_NOCONV
    // and no null flag. Seventeen significant digits are enough to tell any two doubles apart.
    case kDbl: {
      int16_t isnull = 0;
      const double d = todblnull(&v, &isnull);
      std::snprintf(buf, sizeof buf, "%.17g", d);
      out = isnull ? "null" : buf;
      break;
    }
    case kDec: {
      dec_t d;
      todecimal(&v, &d);
      out = dec_str(d);
      break;
    }
    case kMoney: {
      dec_t d;
      rvalcvar(&v, &d, host_money, 22, nullptr);
      *err = fntoerrno();
      return dec_str(d);
    }
    // The text is formatted before the null test, but for a null decimal the buffer is ignored and
    // the word null is returned instead.
    case kDt: {
      dtime_t d;
      todatetime(&v, &d, qual);
      rdtimestr(&d.dt_dec, d.dt_qual, buf);
      out = d.dt_dec.dec_pos == DECPOSNULL ? "null" : buf;
      break;
    }
    case kIv: {
      intrvl_t d;
      tointerval(&v, &d, qual);
      rinvstr(&d.in_dec, d.in_qual, buf);
      out = d.in_dec.dec_pos == DECPOSNULL ? "null" : buf;
      break;
    }
    case kInt8: {
      dlx_int8_t r;
      rvalcvar(&v, &r, host_int8, 10, nullptr);
      *err = fntoerrno();
      // A sign of 0 is the null mark of this type, so it is tested before the number is formatted.
      if (r.sign == 0) return "null";
      dlx_int8toasc(&r, buf, sizeof buf);
      return buf;
    }
    case kBool: {
      // The start value 9 is none of the results a conversion may store (0, 1, or 255 for null).
      // It shows whether the variable was written at all: the row for the text yes fails and
      // expects 9 to be still there.
      unsigned char b = 9;
      rvalcvar(&v, &b, host_boolean, 1, nullptr);
      *err = fntoerrno();
      return std::to_string(b);
    }
  }
  *err = fntoerrno();
  return out;
}

// One row of the table: a source record, the target to convert to, and the expected text and error
// code. Both are checked, since a failing conversion also has a defined result.
struct Conv {
  const char* what;
  valrec_t v;
  Target to;
  // Used by the DATETIME and INTERVAL targets only; other rows pass 0.
  int qual;
  // A borrowed pointer. Rows that compute their expected text point into strings declared ahead of
  // the table, which have to live until the loop has finished.
  const char* want;
  int err;
};

TEST(ValueRecords, ConversionTable) {
  // The date and money settings decide how text is read: 12/25/1998 needs the month-day-year
  // order, and $1,234.50 needs the dollar sign and the point. Checks inside the lambda go through
  // k instead of the gtest macros.
  childtest::run({{"DBDATE", "MDY4/"}, {"DBMONEY", "$."}}, [](childtest::Checker& k) {
    const std::string d1225 = std::to_string(day_of(1998, 12, 25));
    // Serves both the text and the DATETIME rows, so the two routes to a DATE have to agree on the
    // same day number.
    const std::string dmax1 = std::to_string(2958465);
    static const char kToday[] = "today";
    valrec_t todayv = text(kToday);
    int32_t today;
    rtoday(&today);
    const std::string todays = std::to_string(today);
    int32_t scratch;
    // The expected error for the upper-case word is taken from rstrdate itself, so the row demands
    // that the record conversion fails with the same code as the plain text function. The
    // lower-case row expects today's date instead.
    const int today_upper = rstrdate("TODAY", &scratch);
    // An error does not imply a null result. INTEGER 32768 to SMALLINT still returns 32768 along
    // with VC_E_SMALLINT, while text x to INTEGER returns the null form with VC_E_NOTNUM. The
    // value -32768 is refused because it is the null form of SMALLINT. Among the intervals, 25:30
    // becomes 1 day 01:30, as 25 hours are 24 + 1, and the decimal 123040000 is read digit by
    // digit as 123 days and 04 hours.
    const std::vector<Conv> rows = {
        // to SMALLINT
        {"INTEGER 32767", integer(SQLT_INTEGER, 32767), kInt, 0, "32767", 0},
        {"INTEGER 32768", integer(SQLT_INTEGER, 32768), kInt, 0, "32768", VC_E_SMALLINT},
        {"INTEGER -32768", integer(SQLT_INTEGER, -32768), kInt, 0, "-32768", VC_E_SMALLINT},
        {"SMALLINT -32768", integer(SQLT_SMALLINT, -32768), kInt, 0, "-32768", VC_E_SMALLINT},
        {"null", null(SQLT_INTEGER), kInt, 0, "-32768", 0},
        {"text 12", text("12"), kInt, 0, "12", 0},
        {"BYTE", rec(SQLT_BYTE), kInt, 0, "-32768", VC_E_BLOB},
        {"BOOLEAN", rec(SQLT_BOOLEAN), kInt, 0, "-32768", VC_E_NOCONV},
        // to INTEGER
        {"DECIMAL 12.7", dec("12.7"), kLong, 0, "12", 0},
        {"FLOAT 1e10", dbl(1e10), kLong, 0, "-2147483648", VC_E_INTEGER},
        {"INT8 2^31", int8v("2147483648"), kLong, 0, "-2147483648", VC_E_INTEGER},
        {"INT8 -5", int8v("-5"), kLong, 0, "-5", 0},
        {"INTEGER null form", integer(SQLT_INTEGER, INT32_MIN), kLong, 0, "-2147483648", VC_E_INTEGER},
        {"text x", text("x"), kLong, 0, "-2147483648", VC_E_NOTNUM},
        {"DATETIME", dtv("1998-12-25", kYD), kLong, 0, "-2147483648", VC_E_NOCONV},
        // to DATE
        {"text today", todayv, kDate, 0, todays.c_str(), 0},
        {"text 12/25/1998", text("12/25/1998"), kDate, 0, d1225.c_str(), 0},
        {"text TODAY", text("TODAY"), kDate, 0, "-2147483648", today_upper},
        {"DATETIME YEAR TO DAY", dtv("1998-12-25", kYD), kDate, 0, d1225.c_str(), 0},
        {"INTEGER past 9999", integer(SQLT_INTEGER, 2958465), kDate, 0, dmax1.c_str(), VC_E_DATERANGE},
        {"TEXT blob", rec(SQLT_TEXT), kDate, 0, "-2147483648", VC_E_BLOB},
        // to FLOAT
        {"blank CHAR", text("   "), kDbl, 0, "null", 0},
        {"text 1.50e2", text("1.50e2"), kDbl, 0, "150", 0},
        {"SMALLFLOAT 0.5", flt(0.5f), kDbl, 0, "0.5", 0},
        {"DECIMAL 2.25", dec("2.25"), kDbl, 0, "2.25", 0},
        {"INT8 7", int8v("7"), kDbl, 0, "7", 0},
        {"DATETIME", dtv("1998-12-25", kYD), kDbl, 0, "0", VC_E_NOCONV},
        // to DECIMAL
        {"text 1234.5", text("1234.5"), kDec, 0, "1234.5", 0},
        {"text 12a", text("12a"), kDec, 0, "0", VC_E_NOTNUM},
        {"SMALLINT 7", integer(SQLT_SMALLINT, 7), kDec, 0, "7", 0},
        {"DATE", integer(SQLT_DATE, 36153), kDec, 0, "36153", 0},
        {"FLOAT 0.25", dbl(0.25), kDec, 0, "0.25", 0},
        {"INT8 max", int8v("9223372036854775807"), kDec, 0, "9223372036854775807", 0},
        {"null", null(SQLT_DECIMAL), kDec, 0, "null", 0},
        {"INTERVAL", dtv("1 02", kD3H, SQLT_INTERVAL), kDec, 0, "null", VC_E_NOCONV},
        {"BYTE", rec(SQLT_BYTE), kDec, 0, "null", VC_E_BLOB},
        // to MONEY (money text)
        {"money text", text("$1,234.50"), kMoney, 0, "1234.5", 0},
        // to DATETIME
        {"text", text("1998-12-25 13:45:07"), kDt, kYS, "1998-12-25 13:45:07", 0},
        {"text bad", text("1998-13-25"), kDt, kYD, "null", DT_E_RANGE},
        {"DATE", integer(SQLT_DATE, day_of(1998, 12, 25)), kDt, kYS, "1998-12-25 00:00:00", 0},
        {"DATETIME extended", dtv("1998-12-25 13:45:07", kYS), kDt, kHM, "13:45", 0},
        {"DATETIME bad qualifier", dtv("1998-12-25", kYD), kDt, 0x7777, "null", DT_E_BADQUAL},
        {"INTEGER", integer(SQLT_INTEGER, 5), kDt, kYD, "null", VC_E_NOCONV},
        // to INTERVAL
        {"text", text("-3 04"), kIv, kD3H, "  -3 04", 0},
        {"DECIMAL digits copied", dec("123040000"), kIv, kD3H, " 123 04", 0},
        {"INTERVAL copied", dtv("25:30", TU_IENCODE(2, TU_HOUR, TU_MINUTE), SQLT_INTERVAL), kIv,
         TU_IENCODE(2, TU_DAY, TU_MINUTE), "  1 01:30", 0},
        {"INTERVAL other family", dtv("1-02", TU_IENCODE(4, TU_YEAR, TU_MONTH), SQLT_INTERVAL), kIv,
         kD3H, "null", DT_E_INCOMPAT},
        {"TEXT blob", rec(SQLT_TEXT), kIv, kD3H, "null", VC_E_BLOB},
        // to INT8
        {"text", text("-9223372036854775807"), kInt8, 0, "-9223372036854775807", 0},
        {"FLOAT", dbl(12.9), kInt8, 0, "12", 0},
        {"DECIMAL", dec("-77"), kInt8, 0, "-77", 0},
        {"DATETIME", dtv("1998-12-25", kYD), kInt8, 0, "null", VC_E_NOCONV},
        // to BOOLEAN
        {"text t", text("t"), kBool, 0, "1", 0},
        {"text F", text("F"), kBool, 0, "0", 0},
        {"text yes", text("yes"), kBool, 0, "9", VC_E_NOCONV},
        {"null", null(SQLT_BOOLEAN), kBool, 0, "255", 0},
    };
    for (const auto& r : rows) {
      int err = 0;
      const std::string got = convert(r.v, r.to, r.qual, &err);
      k.eq(got, std::string(r.want), std::string(r.what) + ": value");
      k.eq(err, r.err, std::string(r.what) + ": error");
    }
  });
}

TEST(ValueRecords, TextToNumbers) {
  // Blank text is null, not an error, and gives -32768; the same number written out is refused
  // because it would be taken for that null. Trailing blanks and a newline are accepted, but a
  // letter after the digits or a sign alone is not a number.
  struct I {
    const char* text;
    int rc, value;
  } ints[] = {{"-32768", VC_E_SMALLINT, 0}, {"   ", 0, -32768}, {"12x", VC_E_NOTNUM, 0},
              {"12 ", 0, 12},               {"+32767", 0, 32767}, {"-", VC_E_NOTNUM, 0},
              {"12\n", 0, 12}};
  for (const auto& c : ints) {
    int v = 0;
    EXPECT_EQ(rstoi(c.text, &v), c.rc) << c.text;
    // After an error the output is not compared, so the 0 in those rows is only a filler.
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int32_t l = 0;
  EXPECT_EQ(rstol("2147483647", &l), 0);
  EXPECT_EQ(l, 2147483647);
  // One above the largest 32-bit value. At the other end -2147483647 is the lowest number tried,
  // as the next one down is the null form that the empty text produces below.
  EXPECT_EQ(rstol("2147483648", &l), VC_E_INTEGER);
  EXPECT_EQ(rstol("-2147483647", &l), 0);
  EXPECT_EQ(l, -2147483647);
  EXPECT_EQ(rstol("", &l), 0);
  EXPECT_EQ(l, INT32_MIN);
  double d = 0;
  EXPECT_EQ(rstod("1.50e2", &d), 0);
  EXPECT_EQ(d, 150);
  // The largest double is about 1.8e308, so this overflows.
  EXPECT_EQ(rstod("1e309", &d), VC_E_FLOAT);
  // Stray characters after an exponent have an error code of their own; after a plain mantissa, as
  // in 1.5x below, the code is VC_E_NOTNUM.
  EXPECT_EQ(rstod("1e2x", &d), VC_E_EXPONENT);
  EXPECT_EQ(rstod("0x10", &d), 0);
  EXPECT_EQ(d, 16) << "through the decimal conversion";
  EXPECT_EQ(rstod("-0x10", &d), 0);
  EXPECT_EQ(d, -16);
  EXPECT_EQ(rstod("abc", &d), VC_E_NOTNUM);
  EXPECT_EQ(rstod("1.5x", &d), VC_E_NOTNUM);
  EXPECT_EQ(rstod("   ", &d), 0);
  // The null double has all bytes 0xFF, which is a NaN and does not compare equal to itself. It
  // has to be recognised by its bytes through risnull, not by EXPECT_EQ.
  EXPECT_TRUE(risnull(host_double, reinterpret_cast<char*>(&d)));
  EXPECT_EQ(rstod(".5", &d), 0);
  EXPECT_EQ(d, 0.5);
}

// The tests folder (the tools folder is compiled in as an absolute path).
std::string here() { return std::filesystem::path(SQLRT_TEST_TOOLS).parent_path().string(); }

// rstod against a Python model of its own algorithm (
// rstod_model.py); differences from glibc strtod are printed, not asserted.
TEST(ValueRecords, RstodAgainstAModelOfItsAlgorithm) {
  // Hand-picked forms come first: signed zero, leading zeros, more digits than a double can hold,
  // and exponents near both ends. The generated texts are appended to the same list.
  std::vector<std::string> texts = {"0", "1", "-1", "3.14159", "1e10", "1.5e-7", "123456789012345678",
                                    "0.000001", "2.5e300", "9.999e-300", "0.1", "1234.5678e3",
                                    "100e-2", "00012.500", "7e0", "-0.0"};
  // The fixed seed gives the same 400 texts on each run, so a failure can be repeated. The
  // arithmetic is unsigned and simply wraps.
  unsigned seed = 7;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245 + 12345;
    char b[64];
    const int ip = static_cast<int>(seed >> 8) % 100000, fp = static_cast<int>(seed >> 4) % 10000;
    // Exponents run from -300 to 299. With at most five digits before the point, the largest
    // magnitude is just under 1e304, and the smallest non-zero one is 0.0001e-300 = 1e-304. Both
    // lie within the normal range of a double, so overflow and denormals stay out of this
    // comparison.
    const int e = static_cast<int>(seed >> 20) % 600 - 300;
    std::snprintf(b, sizeof b, "%s%d.%04de%d", (seed & 1) ? "-" : "", ip, fp, e);
    texts.emplace_back(b);
  }
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's input.
  std::string in = ::testing::TempDir() + "/rstod_in." + std::to_string(::getpid()) + ".txt";
  {
    FILE* f = std::fopen(in.c_str(), "w");
    for (const auto& t : texts) std::fprintf(f, "%s\n", t.c_str());
    // Closing flushes the buffered lines. It has to happen before the model is started, or the
    // model could read a shortened file.
    std::fclose(f);
  }
  FILE* p = popen(("python3 " + here() + "/rstod_model.py < " + in).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128];
  size_t n = 0, differ = 0;
  // Answer line n belongs to texts[n], so the model must print exactly one line per input line and
  // keep their order. The bound on n prevents surplus output from indexing past the list.
  while (std::fgets(line, sizeof line, p) && n < texts.size()) {
    double want = 0;
    std::string s(line);
    // A line starting with ERR means the model rejects the text, and then any non-zero code from
    // rstod will do. Other lines are read with %la, which accepts hexadecimal floats and so can
    // carry a double without decimal rounding.
    const bool werr = s.rfind("ERR", 0) == 0;
    if (!werr) std::sscanf(line, "%la", &want);
    double got = 0;
    const int rc = rstod(texts[n].c_str(), &got);
    if (werr) {
      EXPECT_NE(rc, 0) << texts[n];
    } else {
      EXPECT_EQ(rc, 0) << texts[n];
      // Exact equality is intended: the model follows the same algorithm, so a difference in the
      // last bit counts as a failure.
      EXPECT_EQ(got, want) << texts[n];
      if (got != std::strtod(texts[n].c_str(), nullptr)) {
        // Every difference is counted, but only the first five are printed.
        if (++differ <= 5)
          std::printf("rstod %s = %.17g, strtod %.17g\n", texts[n].c_str(), got,
                      std::strtod(texts[n].c_str(), nullptr));
      }
    }
    ++n;
  }
  pclose(p);
  // Catches a model that stopped early or never ran. popen starts a shell and succeeds even if
  // python3 cannot be found, in which case n stays 0.
  EXPECT_EQ(n, texts.size());
  std::printf("rstod differs from strtod on %zu of %zu texts\n", differ, texts.size());
}

// The cast to unsigned char matters where char is signed: the byte 0xfe would otherwise be widened
// to a negative int and print as fffffffe.
std::string hex(const char* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[i]));
    s += b;
  }
  return s;
}

TEST(ValueRecords, PackedFormsByteForByte) {
  struct P {
    const char* what;
    valrec_t v;
    // What len means depends on the type: a byte count for plain numbers, the declared size for
    // CHAR and VARCHAR, precision and scale for DECIMAL, the qualifier for DATETIME and INTERVAL.
    int type, len;
    // Two hex digits per byte. It is empty in the rows that expect an error, which turns off both
    // byte checks.
    const char* bytes;
    int rc;
  };
  // Integers are packed with the high byte first, while the FLOAT rows have the low byte first.
  // DECIMAL 123.45 is a header byte followed by base-100 digits: 01, 0x17 = 23, 0x2d = 45. VARCHAR
  // starts with a length byte, so hi is 02 68 69, and its null is length 1 followed by a zero
  // byte. A null CHAR is a zero byte followed by blanks.
  const std::vector<P> rows = {
      {"SMALLINT -2", integer(SQLT_SMALLINT, -2), SQLT_SMALLINT, 2, "fffe", 0},
      {"SMALLINT null", null(SQLT_SMALLINT), SQLT_SMALLINT, 2, "8000", 0},
      {"INTEGER", integer(SQLT_INTEGER, 0x01020304), SQLT_INTEGER, 4, "01020304", 0},
      {"DATE null", null(SQLT_DATE), SQLT_DATE, 4, "80000000", 0},
      {"FLOAT 1.0", dbl(1.0), SQLT_FLOAT, 8, "000000000000f03f", 0},
      {"FLOAT null", null(SQLT_FLOAT), SQLT_FLOAT, 8, "ffffffffffffffff", 0},
      {"SMALLFLOAT from text", text("2"), SQLT_SMALLFLOAT, 4, "00000040", 0},
      {"SMALLFLOAT range", dbl(1e39), SQLT_SMALLFLOAT, 4, "", VC_E_SMFLOAT},
      {"CHAR(5)", text("ab"), SQLT_CHAR, 5, "6162202020", 0},
      {"CHAR(5) null", null(SQLT_CHAR), SQLT_CHAR, 5, "0020202020", 0},
      {"CHAR(3) cut", text("abcdef"), SQLT_CHAR, 3, "616263", 0},
      {"CHAR(6) of INTEGER", integer(SQLT_INTEGER, 42), SQLT_CHAR, 6, "343220202020", 0},
      {"VARCHAR(10) null", null(SQLT_VARCHAR), SQLT_VARCHAR, 10, "0100000000000000000000", 0},
      {"VARCHAR(4)", text("hi", SQLT_VARCHAR), SQLT_VARCHAR, 4, "0268690000", 0},
      {"VARCHAR(4) of SMALLINT", integer(SQLT_SMALLINT, 7), SQLT_VARCHAR, 4, "0137000000", 0},
      {"DECIMAL(5,2) 123.45", dec("123.45"), SQLT_DECIMAL, 0x0502, "c201172d", 0},
      {"DECIMAL(5,2) 12345.67", dec("12345.67"), SQLT_DECIMAL, 0x0502, "", VC_E_PREC},
      {"DECIMAL null", null(SQLT_DECIMAL), SQLT_DECIMAL, 0x0502, "00000000", 0},
      {"DATETIME YEAR TO DAY", text("1998-12-25"), SQLT_DATETIME, kYD, "c713620c19", 0},
      {"INTERVAL DAY(3) TO HOUR", text("-3 04"), SQLT_INTERVAL, kD3H, "3b606000", 0},
      {"INT8 -5", int8v("-5"), SQLT_INT8, 10, "ffff0000000500000000", 0},
      {"INT8 null", null(SQLT_INT8), SQLT_INT8, 10, "00000000000000000000", 0},
      {"LVARCHAR", text("abc"), SQLT_LVARCHAR, 0, "0000000003616263", 0},
      {"LVARCHAR null", null(SQLT_LVARCHAR), SQLT_LVARCHAR, 0, "0100000000", 0},
      {"BOOLEAN from t", text("t"), SQLT_BOOLEAN, 0, "000000000101", 0},
      {"null into NOT NULL", null(SQLT_INTEGER), SQLT_INTEGER | SQLT_F_NONULL, 4, "", VC_E_NONULL},
      {"BYTE into INTEGER", rec(SQLT_BYTE), SQLT_INTEGER, 4, "", VC_E_BLOB},
      {"NULL type", integer(SQLT_INTEGER, 1), SQLT_NULL, 4, "", VC_E_NOPACK},
  };
  for (const auto& r : rows) {
    char out[64];
    // A known fill makes a write past the packed form visible: the byte right after the expected
    // ones must still be 0x77.
    std::memset(out, 0x77, sizeof out);
    valrec_t v = r.v;
    const int rc = rvaldata(&v, out, r.type, r.len);
    EXPECT_EQ(rc, r.rc) << r.what;
    const int n = static_cast<int>(std::strlen(r.bytes)) / 2;
    if (r.rc == 0) {
      EXPECT_EQ(hex(out, n), r.bytes) << r.what;
    }
    if (n > 0) {
      EXPECT_EQ(static_cast<unsigned char>(out[n]), 0x77) << r.what << ": nothing past the form";
    }
  }
}

TEST(ValueRecords, PackedFormsReadBack) {
  // Length 1 with a zero byte is the null mark. It differs from an empty VARCHAR, whose length
  // byte would be 0.
  const char vnull[] = {1, 0};
  valrec_t v;
  ASSERT_EQ(rdataval(vnull, SQLT_VARCHAR, 10, &v), 0);
  EXPECT_LT(v.v_ind, 0) << "VARCHAR 1, 0 is null";
  const char snull[] = {static_cast<char>(0x80), 0};
  ASSERT_EQ(rdataval(snull, SQLT_SMALLINT, 2, &v), 0);
  EXPECT_LT(v.v_ind, 0) << "SMALLINT 0x80 0x00 is null";
  // High byte first: 0xfffe is -2.
  const char s2[] = {static_cast<char>(0xff), static_cast<char>(0xfe)};
  ASSERT_EQ(rdataval(s2, SQLT_SMALLINT, 2, &v), 0);
  EXPECT_EQ(v.v.v_int, -2);
  EXPECT_EQ(v.v_qual, VQ_SMALLINT);
  const char vc[] = {5, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(rdataval(vc, SQLT_VARCHAR, 3, &v), 0);
  EXPECT_EQ(v.v.v_text.len, 3) << "cut to the declared maximum";
  // The NULL type has no packed form in either direction; rvaldata refuses it with the same code.
  EXPECT_EQ(rdataval(vc, SQLT_NULL, 0, &v), VC_E_NOPACK);
  // Every scalar type round-trips through its packed form.
  struct R {
    valrec_t v;
    int type, len;
  } rows[] = {{integer(SQLT_INTEGER, -7), SQLT_INTEGER, 4},
              {dbl(-2.5), SQLT_FLOAT, 8},
              {dec("-123.45", SQLT_DECIMAL, 0x0502), SQLT_DECIMAL, 0x0502},
              {dec("9.99", SQLT_MONEY, 0x0802), SQLT_MONEY, 0x0802},
              {dtv("1998-12-25 13:45:07", kYS), SQLT_DATETIME, kYS},
              {dtv("-3 04", kD3H, SQLT_INTERVAL), SQLT_INTERVAL, kD3H},
              {int8v("-9223372036854775807"), SQLT_INT8, 10},
              {text("xyz", SQLT_VARCHAR), SQLT_VARCHAR, 20}};
  for (auto& r : rows) {
    char packed[64], a[96], b[96];
    ASSERT_EQ(rvaldata(&r.v, packed, r.type, r.len), 0) << r.type;
    valrec_t back;
    ASSERT_EQ(rdataval(packed, r.type, r.len, &back), 0) << r.type;
    // The two records are compared by display text and not by memory, because a record read back
    // holds its characters at another address than the original. The width of 0 asks for the whole
    // text, without a field.
    ASSERT_EQ(rvalstr(&r.v, a, 0, 0), 0);
    ASSERT_EQ(rvalstr(&back, b, 0, 0), 0);
    EXPECT_STREQ(a, b) << r.type;
  }
  // A packed DATETIME fetched into host char gives its display text.
  char packed[16];
  valrec_t d = text("1998-12-25 13:45:07");
  ASSERT_EQ(rvaldata(&d, packed, SQLT_DATETIME, kYS), 0);
  char host[32];
  ASSERT_EQ(rdatastr(packed, SQLT_DATETIME, kYS, host, 0, 0), 0);
  EXPECT_STREQ(host, "1998-12-25 13:45:07");
  valrec_t fetched;
  rdataval(packed, SQLT_DATETIME, kYS, &fetched);
  // Starts at a value that is not expected, so the 0 checked below must have been stored by the
  // call.
  int16_t ind = 9;
  ASSERT_EQ(rvalcvar(&fetched, host, host_char, sizeof host, &ind), 0);
  // Only the 19 characters of the date text are compared, so whatever host_char holds after them
  // does not matter.
  EXPECT_EQ(std::string(host).substr(0, 19), "1998-12-25 13:45:07");
  EXPECT_EQ(ind, 0);
}

TEST(ValueRecords, DisplayText) {
  char out[128];
  valrec_t v = integer(SQLT_SMALLINT, 12345);
  // Five digits do not fit a field of 3. The field is filled with asterisks, so a cut number
  // cannot be mistaken for a smaller one.
  EXPECT_EQ(rvalstr(&v, out, 3, 0), VC_E_WIDTH);
  EXPECT_EQ(std::string(out, 3), "***");
  // The last argument chooses the side: 1 puts the text at the left of the field, 0 at the right.
  // Fields are compared by length and not as C strings.
  EXPECT_EQ(rvalstr(&v, out, 8, 1), 0);
  EXPECT_EQ(std::string(out, 8), "12345   ");
  EXPECT_EQ(rvalstr(&v, out, 8, 0), 0);
  EXPECT_EQ(std::string(out, 8), "   12345");
  valrec_t f = dbl(1e200);
  EXPECT_EQ(rvalstr(&f, out, 10, 1), 0);
  EXPECT_EQ(std::string(out, 10), "1.00e+200 ") << "exponent form, precision 2";
  valrec_t n = null(SQLT_INTEGER);
  // Overwritten first, so that the empty string below proves the call stored a terminator for the
  // null.
  out[0] = 'x';
  EXPECT_EQ(rvalstr(&n, out, 0, 0), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(rvalstr(&n, out, 4, 0), 0);
  EXPECT_EQ(std::string(out, 4), "    ");
  valrec_t b = rec(SQLT_BOOLEAN);
  char one = 1;
  // A BOOLEAN record carries its value as one byte of data behind the text pointer, not in v_int.
  // The byte has to stay alive while the record is used.
  b.v.v_text = {&one, 1, 0, 0};
  EXPECT_EQ(rvalstr(&b, out, 0, 0), 0);
  EXPECT_STREQ(out, "t");
  // The scale of 2 in the qualifier governs the display, so 1234.5678 is rounded to 1234.57
  // although the record holds all the digits.
  valrec_t d = dec("1234.5678", SQLT_DECIMAL, 0x0A02);
  EXPECT_EQ(rvalstr(&d, out, 0, 0), 0);
  EXPECT_STREQ(out, "1234.57");
  valrec_t i = int8v("-42");
  EXPECT_EQ(rvalstr(&i, out, 0, 0), 0);
  EXPECT_STREQ(out, "-42");
  valrec_t blob = rec(SQLT_BYTE);
  std::strcpy(out, "keep");
  EXPECT_EQ(rvalstr(&blob, out, 0, 0), VC_E_NOCONV);
  EXPECT_STREQ(out, "keep") << "untouched";
}

// Number of bytes the packed form takes, for the column types used in the host variable round
// trip.
int packed_size(int type, int len) {
  switch (type) {
    case SQLT_SMALLINT: return 2;
    case SQLT_INTEGER: case SQLT_DATE: return 4;
    case SQLT_FLOAT: return 8;
    case SQLT_INT8: return 10;
    // The low byte of the length is the declared maximum; one more byte holds the actual length.
    case SQLT_VARCHAR: return (len & 0xff) + 1;
    // DECIMAL, DATETIME and INTERVAL have the digit count in the high byte and take a header byte
    // plus one byte per digit pair. DECIMAL(5,2) gives (5 + 0 + 3) / 2 = 4. An odd scale can cost
    // one more byte, because pairs are aligned on the decimal point: DECIMAL(6,3) needs two pairs
    // on either side, (6 + 1 + 3) / 2 = 5.
    default: return (((len >> 8) & 0xff) + (len & 1) + 3) / 2;
  }
}

// Display texts longer than a number's field: a date under a long locale
// format, money with 28-byte currency symbols.
TEST(ValueRecords, LongDisplayTexts) {
  // The result is 300 filler characters and 11 for the blank and the date, 311 in all. That is far
  // more than a number needs, so a scratch buffer sized for numbers would not hold it.
  const std::string fmt = std::string(300, 'x') + " %m/%d/%Y";
  childtest::run({{"DBDATE", nullptr}, {"NC_DATE", fmt.c_str()}}, [&](childtest::Checker& k) {
    valrec_t d = integer(SQLT_DATE, day_of(1998, 12, 25));
    char out[2048];
    k.eq(rvalstr(&d, out, 0, 0), 0, "unbounded");
    k.eq(std::string(out), std::string(300, 'x') + " 12/25/1998", "the whole date text");
    k.eq(rvalstr(&d, out, 20, 0), VC_E_WIDTH, "a field of 20");
    k.eq(std::string(out, 20), std::string(20, '*'), "asterisks");
  });
  const std::string sym(28, 'S');
  // What stands before the point in DBMONEY is printed in front of the amount and what stands
  // after it behind. The expected text is 28 + 10 + 28 = 66 characters.
  const std::string money = sym + "." + std::string(28, 'B');
  childtest::run({{"DBMONEY", money.c_str()}}, [&](childtest::Checker& k) {
    valrec_t m = dec("1234567.89", SQLT_MONEY, 0x0902);
    char out[512];
    k.eq(rvalstr(&m, out, 0, 0), 0, "money");
    k.eq(std::string(out), sym + "1234567.89" + std::string(28, 'B'), "both symbols");
  });
}

// For character hosts the length includes the terminator, so 11 bytes take ten characters. A cut
// is not an error: the call returns 0 and the indicator receives the full source length, here 20.
// A null sets the indicator to -1.
TEST(ValueRecords, HostVariables) {
  // CHAR text of 20 characters into host_char of 11 bytes.
  valrec_t t = text("abcdefghijklmnopqrst");
  char host[32];
  std::memset(host, 'x', sizeof host);
  int16_t ind = 0;
  EXPECT_EQ(rvalcvar(&t, host, host_char, 11, &ind), 0);
  EXPECT_STREQ(host, "abcdefghij");
  EXPECT_EQ(ind, 20);
  EXPECT_EQ(host[11], 'x') << "nothing past the host variable";
  // One byte has room for the terminator only. This is reported as an error, yet the host variable
  // is still left as a valid empty string.
  EXPECT_EQ(rvalcvar(&t, host, host_char, 1, &ind), VC_E_HOSTSHORT);
  EXPECT_STREQ(host, "");
  // host_string drops trailing blanks, so a value made of blanks arrives empty.
  valrec_t blanks = text("    ");
  EXPECT_EQ(rvalcvar(&blanks, host, host_string, sizeof host, &ind), 0);
  EXPECT_STREQ(host, "");
  // Length 0: the caller guarantees room for the text and its terminator.
  EXPECT_EQ(rvalcvar(&t, host, host_string, 0, &ind), 0);
  EXPECT_STREQ(host, "abcdefghijklmnopqrst");
  valrec_t vc = text("ab", SQLT_VARCHAR);
  EXPECT_EQ(rvalcvar(&vc, host, host_varchar, 10, &ind), 0);
  EXPECT_STREQ(host, "ab");
  valrec_t n = null(SQLT_INTEGER);
  int32_t l = 5;
  EXPECT_EQ(rvalcvar(&n, &l, host_long, 4, &ind), 0);
  EXPECT_EQ(l, INT32_MIN);
  EXPECT_EQ(ind, -1);
  // rcvarval goes the other way, from host variable to record. With no indicator passed, the null
  // form in the variable itself decides.
  int16_t s = -32768;
  valrec_t r;
  ASSERT_EQ(rcvarval(&s, host_short, &r, 2, nullptr), 0);
  EXPECT_LT(r.v_ind, 0) << "host_short -32768 is null";
  // An unknown host type and a null host pointer are both refused with -1.
  EXPECT_EQ(rcvarval(&s, 999, &r, 2, nullptr), -1);
  EXPECT_EQ(rcvarval(nullptr, host_long, &r, 4, nullptr), -1);
  // host_lvarchar with length 0 reads a dlx_var_t.
  char data[] = "hello";
  dlx_var_t var{0, 5, 5, data};
  ASSERT_EQ(rcvarval(&var, host_lvarchar, &r, 0, nullptr), 0);
  EXPECT_EQ(r.v.v_text.len, 5);
  // The pointers are equal because the characters are not copied. The host buffer has to stay
  // valid as long as the record is in use.
  EXPECT_EQ(r.v.v_text.data, data);
  // A runtime-allocated dlx_var_t that is too small grows.
  dlx_var_t grow{DV_RTALLOC, 0, 1, static_cast<char*>(std::malloc(1))};
  valrec_t lv = text("a longer value", SQLT_LVARCHAR);
  // The value has 14 characters and the buffer 1 byte. DV_RTALLOC marks the buffer as one the
  // library may replace, so dv_data can change in this call and an earlier copy of the pointer
  // must not be used afterwards.
  EXPECT_EQ(rvalcvar(&lv, &grow, host_lvarcharptr, 0, &ind), 0);
  EXPECT_EQ(grow.dv_len, 14);
  EXPECT_GE(grow.dv_size, 14);
  EXPECT_EQ(std::string(grow.dv_data, 14), "a longer value");
  // The caller still owns the buffer after it has grown, and frees it through the current dv_data.
  std::free(grow.dv_data);
  char small[2];
  // Without DV_RTALLOC the buffer belongs to the caller and is not replaced, so a value that is
  // too long is an error.
  dlx_var_t fixed{0, 0, 2, small};
  EXPECT_EQ(rvalcvar(&lv, &fixed, host_lvarcharptr, 0, &ind), VC_E_OPAQUESMALL);
  EXPECT_EQ(ind, 1);
  // DECIMAL(5,2) overflow into a decimal host of another precision.
  valrec_t big = dec("12345.67", SQLT_DECIMAL, 0x0702);
  dec_t hd;
  EXPECT_EQ(rvalcvar(&big, &hd, host_decimal, 0x0502, &ind), VC_E_PREC);
  valrec_t fits = dec("123.456", SQLT_DECIMAL, 0x0603);
  EXPECT_EQ(rvalcvar(&fits, &hd, host_decimal, 0x0502, &ind), 0);
  char txt[32];
  dectoasc(&hd, txt, 10, -1);
  EXPECT_EQ(std::string(txt, 10).substr(0, 6), "123.46");
  float fl;
  // The largest float is about 3.4e38, so this double is in range for its own type but not for the
  // host variable.
  valrec_t huge = dbl(1e39);
  EXPECT_EQ(rvalcvar(&huge, &fl, host_float, 4, &ind), VC_E_SMFLOAT);
  valrec_t notblob = integer(SQLT_INTEGER, 1);
  loc_t loc;
  EXPECT_EQ(rvalcvar(&notblob, &loc, host_locator, 0, &ind), VC_E_NOTBLOB);
  EXPECT_EQ(rvalcvar(&notblob, host, host_collection, 0, &ind), VC_E_COLL);
  // Packed column values round-trip through host variables.
  struct H {
    // Each row names a column type with its length, and the host type with the length that goes
    // with it: a byte size for most, but the qualifier for DATETIME and INTERVAL.
    valrec_t v;
    int type, len, host, hlen;
  } rows[] = {{integer(SQLT_INTEGER, 123456), SQLT_INTEGER, 4, host_long, 4},
              {integer(SQLT_SMALLINT, -12), SQLT_SMALLINT, 2, host_short, 2},
              {dbl(2.5), SQLT_FLOAT, 8, host_double, 8},
              {dec("-12.34"), SQLT_DECIMAL, 0x0602, host_decimal, 22},
              {dtv("1998-12-25 13:45:07", kYS), SQLT_DATETIME, kYS, host_datetime, kYS},
              {dtv("-3 04", kD3H, SQLT_INTERVAL), SQLT_INTERVAL, kD3H, host_interval, kD3H},
              {int8v("123456789012"), SQLT_INT8, 10, host_int8, 10},
              {integer(SQLT_DATE, 36153), SQLT_DATE, 4, host_date, 4},
              {text("abc", SQLT_VARCHAR), SQLT_VARCHAR, 10, host_string, 20}};
  for (auto& h : rows) {
    char packed[64], hv[64], again[64];
    // Clears what the previous row left, so each host variable starts from the same contents.
    std::memset(hv, 0, sizeof hv);
    ASSERT_EQ(rvaldata(&h.v, packed, h.type, h.len), 0) << h.type;
    valrec_t fetched;
    ASSERT_EQ(rdataval(packed, h.type, h.len, &fetched), 0);
    ASSERT_EQ(rvalcvar(&fetched, hv, h.host, h.hlen, &ind), 0) << h.type;
    valrec_t sent;
    ASSERT_EQ(rcvarval(hv, h.host, &sent, h.hlen, &ind), 0);
    ASSERT_EQ(rvaldata(&sent, again, h.type, h.len), 0) << h.type;
    const int bytes = packed_size(h.type, h.len);
    // Comparing packed bytes also catches a change in precision or qualifier on the way through
    // the host variable. Only the bytes of the form are compared, since the rest of both arrays
    // was never set.
    EXPECT_EQ(hex(packed, bytes), hex(again, bytes)) << h.type;
  }
}

}  // namespace
