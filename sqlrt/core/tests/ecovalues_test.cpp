// The value entries of the fixed-length-text binding: their fields, status
// arguments and edge cases, the qualifier texts, and message texts from a
// message file written by the layout's own script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../ecoframe_internal.h"
#include "../ecotypes_internal.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/envtab.h"
#include "sqlrt/fmt.h"
#include "sqlrt/msgfile.h"
#include "../../connect/tests/msgfile_fixture.h"

namespace {

// Calls the entries the way a by-reference caller does, with pointers to lengths, qualifiers and
// status, and compares whole fields including their blank fill. Most output buffers start out full
// of '#', so a byte written past the stated length shows as a lost '#'. Results come back mainly
// through a status argument; the date-text and case-shift entries take none and are checked
// through fnsqlcode(). Fields carry no terminator, so comparisons use an explicit character count.
std::string field(const char* p, size_t n) { return std::string(p, n); }

// A trailing newline turns into a blank but still counts towards the length: "abc\n" fits 4
// characters as "abc ", while "ab\n" into 2 gives -22234 although only the newline is lost. A cut
// text still fills the field.
TEST(EcoFields, CopyIntoFixedFields) {
  struct Case {
    const char* text;
    int32_t len;
    const char* want;
    int32_t rc;
  } cases[] = {
      {"abc", 5, "abc  ", 0},      {"abc\n", 4, "abc ", 0},  {"abcdef", 4, "abcd", -22234},
      {"ab\n", 2, "ab", -22234},   {"", 3, "   ", 0},        {"x", 0, "", -22234},
  };
  for (const Case& c : cases) {
    char f[16];
    std::memset(f, '#', sizeof f);
    EXPECT_EQ(eco_strtofix(c.text, f, c.len), c.rc) << c.text;
    EXPECT_EQ(field(f, static_cast<size_t>(c.len)), c.want) << c.text;
    EXPECT_EQ(f[c.len], '#') << c.text;
  }
  char f[4] = {'#', '#', '#', '#'};
  // A negative length must be refused before anything is stored, hence the check that the first
  // byte is still '#'.
  EXPECT_EQ(eco_strtofix("a", f, -1), -22275);
  EXPECT_EQ(f[0], '#');
  EXPECT_EQ(eco_trimlen("ab  ", 4), 2);
  // A zero byte ends the text, so the 'b' behind it does not count.
  EXPECT_EQ(eco_trimlen("\0b  ", 4), 0);
  EXPECT_EQ(eco_trimlen("    ", 4), 0);
}

// Outside the fraction-only cases, the high byte of a code counts digits and the two low hex
// digits name the first and last field. DAY(3) TO SECOND is 3+2+2+2 = 9 digits, day is 4 and
// second is A, giving 0x094A. A precision on the leading field matters for kind 14 only: day(10)
// to hour fails there with -1261, while kind 10 yields the plain 0x0446.
TEST(EcoQualifiers, TextsAndTheirCodes) {
  struct Case {
    int32_t kind;
    const char* text;
    int32_t code;
  } cases[] = {
      {14, "year to month", 0x0602},      {10, "day to second", 0x084A},     {14, "year to day", -1268},
      {14, "day(10) to hour", -1261},     {10, "day(10) to hour", 0x0446},   {10, "day to hour minute", -1264},
      {10, "YEAR TO SECOND", 0x0E0A},     {14, "DAY(3) TO SECOND", 0x094A},  {10, "Hour To Fraction(3)", 0x096D},
      {14, "day() to hour", -1262},       {14, "day(  ) to hour", -1262},    {10, "week to day", -1263},
      {10, "day to fraction(6)", -1261},  {10, "day to hour(2)", -1268},     {10, "hour to day", -1268},
      {14, "day(3 to hour", -1268},       {10, "day from hour", -1263},      {10, "fraction to fraction", 0x02DD},
      {10, "fraction to fraction(2)", 0x02CC}, {10, "yearyearyear to day", -1268}, {10, "  day  to  hour  ", 0x0446},
      {14, "hour(9) to second", 0x0D6A},  {10, "day to", -1263},
  };
  for (const Case& c : cases) EXPECT_EQ(eco_qualparse(c.kind, c.text), c.code) << c.text;
}

TEST(EcoQualifiers, ThroughTheEntries) {
  int32_t flag = 1, q = 0, status = 1, len = 16;
  // The three trailing blanks belong to the 16 characters passed, so the parser has to accept a
  // blank-filled field.
  const char text[] = "year to month   ";
  ECO_IQU(&flag, text, &len, &q, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(q, 0x0602);
  flag = 0;
  ECO_IQU(&flag, text, &len, &q, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(q, 0x0602);  // the same text as a datetime
  // The array is far shorter than 300 bytes, so the entry has to refuse the length itself before
  // reading that far.
  len = 300;
  ECO_IQU(&flag, text, &len, &q, &status);
  EXPECT_EQ(status, -22275);
  char out[24];
  // The way back from code to text: the leading precision is written out, in lower case, and 16
  // characters are filled up to 24.
  int32_t olen = 24, code = 0x094A;
  flag = 1;
  ECO_SQU(&flag, &code, out, &olen, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(out, 24), "day(3) to second        ");
}

TEST(EcoDates, EntriesAndTheirStatuses) {
  int32_t mdy[3] = {1, 21, 1998}, date = 0, status = 1;
  ECO_MDY(mdy, &date, &status);
  ASSERT_EQ(status, 0);
  int32_t want = 0;
  ASSERT_EQ(rdefmtdate(&want, "mm/dd/yyyy", "01/21/1998"), 0);
  EXPECT_EQ(date, want);
  int32_t back[3] = {};
  ECO_JUL(&date, back, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 21);
  EXPECT_EQ(back[2], 1998);
  // 65537 is 65536 + 1, so its low 16 bits alone read as 1; -1205 shows the range check sees the
  // full value. What the failed call leaves in date is not checked, and date is set again before
  // its next use.
  int32_t bad[3] = {65537, 21, 1998};  // would wrap into month 1
  ECO_MDY(bad, &date, &status);
  EXPECT_EQ(status, -1205);

  // The picture edge cases: a 10-character field gets the 8 characters
  // and two blanks; a 6-character one the first six and -22234.
  ASSERT_EQ(rdefmtdate(&date, "mm/dd/yyyy", "01/21/1998"), 0);
  const char pic[] = "mm/dd/yy";
  int32_t plen = 8, tlen = 10;
  char t[16];
  std::memset(t, '#', sizeof t);
  ECO_FMT(&date, pic, &plen, t, &tlen, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(t, 11), "01/21/98  #");
  tlen = 6;
  std::memset(t, '#', sizeof t);
  ECO_FMT(&date, pic, &plen, t, &tlen, &status);
  EXPECT_EQ(status, -22234);
  EXPECT_EQ(field(t, 7), "01/21/#");
  plen = 257;
  ECO_FMT(&date, pic, &plen, t, &tlen, &status);
  EXPECT_EQ(status, -22275);

  int32_t got = 0;
  const char text[] = "01/21/1998", pic4[] = "mm/dd/yyyy";
  plen = 10;
  tlen = 10;
  ECO_DEF(&got, pic4, &plen, text, &tlen, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, date);
  // Starts at -1, which is no weekday, so an entry that stores nothing cannot pass. Wednesday as 3
  // means Sunday counts as 0.
  int32_t wd = -1;
  ECO_DAY(&date, &wd);
  EXPECT_EQ(wd, 3);  // a Wednesday
  // Both century cases: 2000 divides by 400 and is a leap year, 1900 divides only by 100 and is
  // not. Any nonzero value counts as yes.
  int32_t year = 2000, leap = 0;
  ECO_LYR(&year, &leap);
  EXPECT_NE(leap, 0);
  year = 1900;
  ECO_LYR(&year, &leap);
  EXPECT_EQ(leap, 0);
  int32_t today = 0, now = 0;
  ECO_TDY(&today);
  rtoday(&now);
  // The entry is asked first and rtoday() second, so a midnight between the two calls gives a
  // difference of 1, which is allowed.
  EXPECT_LE(now - today, 1);
}

TEST(EcoDates, DateTextInTheDbdateFormatAndSqlcode) {
  int32_t date = 0;
  ASSERT_EQ(rdefmtdate(&date, "mm/dd/yyyy", "01/21/2026"), 0);
  char t[12];
  int32_t len = 12;
  std::memset(t, '#', sizeof t);
  ECO_DAT(&date, t, &len);
  EXPECT_EQ(*fnsqlcode(), 0);
  char s[11] = {};
  ASSERT_EQ(rdatestr(date, s), 0);
  // The expected text comes from rdatestr() rather than a literal, so the test holds for whatever
  // date format the environment sets.
  EXPECT_EQ(field(t, 12), std::string(s) + std::string(12 - std::strlen(s), ' '));
  len = 3;
  dummy2(&date, t, &len);
  EXPECT_EQ(*fnsqlcode(), -22234);
  int32_t back = 0, status = 1, tlen = static_cast<int32_t>(std::strlen(s));
  ECO_STR(s, &tlen, &back, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(back, date);
}

TEST(EcoTexts, CaseShiftsKeepTheFieldLength) {
  char f[8] = {'a', 'b', 'C', ' ', ' ', 'x', '#', '#'};
  int32_t len = 6;
  ECO_USH(f, &len);
  EXPECT_EQ(field(f, 8), "ABC  X##");
  ECO_DSH(f, &len);
  EXPECT_EQ(field(f, 8), "abc  x##");
  // Over-long fields must be left wholly unchanged, not shifted up to some limit.
  std::string big(300, 'a');
  len = 300;
  ECO_USH(big.data(), &len);
  EXPECT_EQ(*fnsqlcode(), -22275);
  EXPECT_EQ(big, std::string(300, 'a'));
}

TEST(EcoDatetimes, ArithmeticAndExtension) {
  const std::string a = "2026-12-27 10:00:00", b = "2026-12-25 08:30:00";
  int32_t la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
  int32_t qdt = 0x0E0A, qinv = 0x094A, status = 1, olen = 16;
  char out[32];
  std::memset(out, '#', sizeof out);
  ECO_DTS(a.c_str(), &la, &qdt, b.c_str(), &lb, &qdt, out, &olen, &qinv, &status);
  EXPECT_EQ(status, 0);
  // 27 December 10:00 less 25 December 08:30 is 2 days 1:30. The day(3) value is right-aligned in
  // four columns, making 13 characters, and three blanks fill the 16.
  EXPECT_EQ(field(out, 16), "   2 01:30:00   ");

  const std::string inv = "   2 01:30:00";
  int32_t li = static_cast<int32_t>(inv.size());
  olen = 19;
  // Subtracting the interval from a must give b, and adding it to b below must give a again, so
  // the three entries check each other.
  ECO_DSI(a.c_str(), &la, &qdt, inv.c_str(), &li, &qinv, out, &olen, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(out, 19), b);
  ECO_DAI(b.c_str(), &lb, &qdt, inv.c_str(), &li, &qinv, out, &olen, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(out, 19), a);

  int32_t qday = 0x0804;  // YEAR TO DAY
  olen = 12;
  ECO_DTX(a.c_str(), &la, &qdt, out, &olen, &qday, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(out, 12), "2026-12-27  ");

  // 1 day 2 hours times 1.5 and divided by 2; two intervals divided.
  const std::string d = "   1 02:00:00";
  int32_t ld = static_cast<int32_t>(d.size());
  unsigned char num[10];
  valrec_t v;
  double x = 1.5;
  rcvarval(&x, 105, &v, 8, nullptr);
  // The factor goes from double to value record to the 10-byte host form, because the interval
  // entries take their number in that form.
  ASSERT_EQ(eco_valtohost(&v, num, 207, 0x0A08, nullptr), 0);
  olen = 13;
  ECO_IMN(d.c_str(), &ld, &qinv, num, out, &olen, &qinv, &status);
  EXPECT_EQ(status, 0);
  // 26 hours times 1.5 is 39 hours, that is 1 day 15 hours; halved further down, 26 hours become
  // 13.
  EXPECT_EQ(field(out, 13), "   1 15:00:00");
  x = 2;
  rcvarval(&x, 105, &v, 8, nullptr);
  ASSERT_EQ(eco_valtohost(&v, num, 207, 0x0A08, nullptr), 0);
  ECO_IDN(d.c_str(), &ld, &qinv, num, out, &olen, &qinv, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(out, 13), "   0 13:00:00");
  const std::string e = "   0 13:00:00";
  int32_t le = static_cast<int32_t>(e.size());
  unsigned char q[10];
  ECO_IDI(d.c_str(), &ld, &qinv, e.c_str(), &le, &qinv, q, &status);
  EXPECT_EQ(status, 0);
  const unsigned char two[10] = {0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0x0C};
  // 26 hours over 13 hours is 2. All ten bytes are compared, so the stored form has to match and
  // not just the value.
  EXPECT_EQ(std::memcmp(q, two, 10), 0);

  int32_t bad = 400;
  ECO_DTS(a.c_str(), &bad, &qdt, b.c_str(), &lb, &qdt, out, &olen, &qinv, &status);
  EXPECT_EQ(status, -22275);
}

TEST(EcoDatetimes, CurrentTimeFillsTwentyThreeCharacters) {
  char out[24];
  std::memset(out, '#', sizeof out);
  int32_t olen = 23, status = 1;
  ECO_DTC(out, &olen, &status);
  EXPECT_EQ(status, 0);
  const std::string s = field(out, 23);
  EXPECT_EQ(s.size(), 23u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], ' ');
  // The layout is 10 characters of date, a blank, 8 of time, a point and 3 fraction digits, 23 in
  // all. A field of 20 therefore fails with -22234.
  EXPECT_EQ(s[19], '.');
  EXPECT_EQ(out[23], '#');
  olen = 20;
  ECO_DTC(out, &olen, &status);
  EXPECT_EQ(status, -22234);
}

TEST(EcoDatetimes, PictureConversions) {
  struct Case {
    int which;  // 0 DTCVASC, 1 INCVASC, 2 DTTOASC, 3 INTOASC
    const char* text;
    const char* pic;
    int32_t qual;
    int32_t olen;
    const char* want;
    int32_t status;
  } cases[] = {
      {0, "27/12/2026   ", "%d/%m/%Y", 0x0804, 12, "2026-12-27  ", 0},
      {0, "     ", "%d/%m/%Y", 0x0804, 12, "", -1272},
      {0, "27/12/2026", "%d/%m/%Y", 0x0804, 0, "", -1273},
      {0, "27/12/2026", "%d/%m/%Y", 0x0804, 8, "2026-12-", -1273},
      {2, "2026-12-27", "%d.%m.%Y", 0x0804, 12, "27.12.2026  ", 0},
      {1, "3 04", "%d %H", 0x0446, 8, "  3 04  ", 0},
      {3, "  3 04", "%d days %H hours", 0x0446, 18, "03 days 04 hours  ", 0},
  };
  for (const Case& c : cases) {
    char out[32];
    std::memset(out, '#', sizeof out);
    int32_t tl = static_cast<int32_t>(std::strlen(c.text)), pl = static_cast<int32_t>(std::strlen(c.pic));
    int32_t q = c.qual, ol = c.olen, status = 1;
    // The argument order differs: the two entries that read by picture take the qualifier after
    // the output field, the two that write by picture take it right after the input text.
    switch (c.which) {
      case 0: ECO_DTCVASC(c.text, &tl, c.pic, &pl, out, &ol, &q, &status); break;
      case 1: ECO_INCVASC(c.text, &tl, c.pic, &pl, out, &ol, &q, &status); break;
      case 2: ECO_DTTOASC(c.text, &tl, &q, c.pic, &pl, out, &ol, &status); break;
      default: ECO_INTOASC(c.text, &tl, &q, c.pic, &pl, out, &ol, &status); break;
    }
    EXPECT_EQ(status, c.status) << c.text;
    // With -1273 the field still holds the cut text, such as "2026-12-" in 8 characters, so it is
    // compared too. After -1272 the contents are left unchecked.
    if (c.status == 0 || c.status == -1273) {
      EXPECT_EQ(field(out, std::strlen(c.want)), c.want) << c.text;
    }
  }
}

TEST(EcoNumbers, PicturesIntoFields) {
  int32_t value = -1234, plen = 9, tlen = 12, status = 1;
  char out[12];
  ECO_FIN(&value, "-,---,--&", &plen, out, &tlen, &status);
  char want[32] = {};
  ASSERT_EQ(rfmtlong(-1234, "-,---,--&", want), 0);
  EXPECT_EQ(status, 0);
  // Only the 9 picture characters are compared with rfmtlong(); the float case below also checks
  // the blank fill up to 12.
  EXPECT_EQ(field(out, 9), want);
  float f = 2.5f;
  plen = 6;
  ECO_FFL(&f, "###.##", &plen, out, &tlen, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(field(out, 12), "  2.50      ");
}

// Message texts come from a message file the layout's own script writes.
class EcoMessages : public MsgFileFixture {
 public:
  void SetUp() override {
    MsgFileFixture::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be tested
    // here before the file is written.
    if (HasFatalFailure()) return;
    write("msg/en_us/04E4/os.dxm", 0xFE68,
          {{30001, "value %s here %d %n"}, {30002, "ends in a newline\n"}, {30003, std::string(250, 'm')},
           {30004, "no parameter"}});
  }
  // ECO_MSG of a number and parameter into an out field of len bytes.
  static std::string msg(int32_t number, const std::string& param, int32_t len, int32_t* status) {
    std::string out;
    // The call runs on a thread of its own. The lambda captures locals by reference, so the join
    // has to come before the return.
    std::thread([&] {
      // The record is a 4-byte number, a 2-byte parameter length and the parameter bytes without a
      // terminator; "P" makes 7 bytes.
      std::vector<unsigned char> rec(6 + param.size());
      std::memcpy(rec.data(), &number, 4);
      const auto pl = static_cast<int16_t>(param.size());
      std::memcpy(rec.data() + 4, &pl, 2);
      std::memcpy(rec.data() + 6, param.data(), param.size());
      std::vector<char> f(static_cast<size_t>(len) + 1, '#');
      ECO_MSG(rec.data(), f.data(), &len, status);
      out.assign(f.data(), static_cast<size_t>(len));
    }).join();
    return out;
  }
};

TEST_F(EcoMessages, ParameterNewlineAndBounds) {
  int32_t status = 1;
  // Only the first %s takes the parameter; the rest stays text.
  EXPECT_EQ(msg(30001, "P", 24, &status), "value P here %d %n      ");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(msg(30002, "", 20, &status), "ends in a newline   ");
  EXPECT_EQ(status, 0);
  // The 300-character field has room for the 250-character text and the 10-character parameter
  // together, so -22240 comes from a limit other than the caller's field.
  msg(30003, std::string(10, 'p'), 300, &status);
  EXPECT_EQ(status, -22240);
  // A message cut to its field reports -1232, not the -22234 of the other text entries, and the
  // field still gets the first 5 characters.
  EXPECT_EQ(msg(30004, "", 5, &status), "no pa");
  EXPECT_EQ(status, -1232);
  msg(30004, std::string(257, 'p'), 10, &status);
  EXPECT_EQ(status, -22275);
  // This number is not in the message file; only a nonzero status is required, not a particular
  // one.
  msg(39999, "", 10, &status);
  EXPECT_NE(status, 0);
}

}  // namespace
