// Day counts, calendar fields, weekdays and leap years, against
// std::chrono over the whole range and against Python's datetime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sqlrt/date.h"

namespace {

using namespace std::chrono;

// Day 0 of the runtime's count, so day n is kDayZero + days{n}: n = 1 gives 1 January 1900 and n =
// 36525 gives 1 January 2000.
constexpr sys_days kDayZero = sys_days{year{1899} / December / 31};

struct Mdy {
  int m, d, y;
};

// Presets the fields to -1 before the call, so a field that rjulmdy leaves unwritten cannot pass
// for the zeros expected of null and out-of-range days. The return code goes to rc only when the
// caller asks for it.
Mdy julmdy(int32_t date, int* rc = nullptr) {
  int16_t mdy[3] = {-1, -1, -1};
  const int r = rjulmdy(date, mdy);
  if (rc) *rc = r;
  return {mdy[0], mdy[1], mdy[2]};
}

TEST(DateCalendar, EdgeDays) {
  struct Case {
    int32_t date;
    // Weekdays count from Sunday = 0: day 0 was a Sunday and day 1 a Monday. A wday of -1 marks
    // the out-of-range rows, whose weekday is not checked. The null date also has weekday 0, so
    // the number alone does not tell it from a Sunday.
    int rc, m, d, y, wday;
  } cases[] = {
      {1, 0, 1, 1, 1900, 1},           {0, 0, 12, 31, 1899, 0},
      {DATE_MIN, 0, 1, 1, 1, 1},       {DATE_MAX, 0, 12, 31, 9999, 5},
      {DATE_MAX + 1, -1210, 0, 0, 0, -1}, {DATE_MIN - 1, -1210, 0, 0, 0, -1},
      {DATE_NULL, 0, 0, 0, 0, 0},       {36525, 0, 1, 1, 2000, 6},   {36524, 0, 12, 31, 1999, 5},
  };
  for (const auto& c : cases) {
    int rc;
    const Mdy r = julmdy(c.date, &rc);
    EXPECT_EQ(rc, c.rc) << c.date;
    EXPECT_EQ(r.m, c.m) << c.date;
    EXPECT_EQ(r.d, c.d) << c.date;
    EXPECT_EQ(r.y, c.y) << c.date;
    if (c.wday >= 0) {
      EXPECT_EQ(rdayofweek(c.date), c.wday) << c.date;
    }
  }
}

TEST(DateCalendar, TripleChecksInOrder) {
  struct Case {
    int16_t m, d, y;
    // Each part has its own code: -1204 year, -1205 month, -1206 day. The row 13/1/0 has both a
    // bad month and a bad year and must give -1204, which pins the year as checked before the
    // month. The February rows cover the century rule: 2000 is leap, 1900 and 100 are not.
    int rc;
  } cases[] = {
      {2, 29, 1900, -1206}, {2, 29, 2000, 0},    {13, 1, 0, -1204}, {13, 1, 1999, -1205},
      {0, 1, 1999, -1205},  {4, 31, 1999, -1206}, {1, 0, 1999, -1206}, {1, 1, 10000, -1204},
      {12, 31, 9999, 0},    {1, 1, 1, 0},          {2, 29, 4, 0},      {2, 29, 100, -1206},
  };
  for (const auto& c : cases) {
    int16_t mdy[3] = {c.m, c.d, c.y};
    // A marker value, so that a write to the output on a failed call shows up.
    int32_t d = 12345;
    EXPECT_EQ(rmdyjul(mdy, &d), c.rc) << c.m << "/" << c.d << "/" << c.y;
    if (c.rc != 0) {
      EXPECT_EQ(d, 12345) << "output changed on failure";
    }
  }
}

TEST(DateCalendar, NullRoundTrip) {
  // All three fields zero stand for the null date and convert without error, although year 0 with
  // another field set is refused with -1204.
  int16_t mdy[3] = {0, 0, 0};
  int32_t d = 5;
  ASSERT_EQ(rmdyjul(mdy, &d), 0);
  EXPECT_EQ(d, DATE_NULL);
  const Mdy r = julmdy(d);
  EXPECT_EQ(r.m + r.d + r.y, 0);
  EXPECT_EQ(rdayofweek(DATE_NULL), 0);
}

// Every day of the range, both directions, against std::chrono.
TEST(DateCalendar, WholeRangeAgainstChrono) {
  int bad = 0;
  // The loop stops after five failures, because a systematic error would otherwise report millions
  // of days.
  for (int32_t n = DATE_MIN; n <= DATE_MAX && bad < 5; ++n) {
    const year_month_day ymd{kDayZero + days{n}};
    int16_t mdy[3];
    // std::chrono converts month and day explicitly to unsigned only, hence the double cast before
    // comparing with the signed fields.
    if (rjulmdy(n, mdy) != 0 || mdy[0] != static_cast<int>(static_cast<unsigned>(ymd.month())) ||
        mdy[1] != static_cast<int>(static_cast<unsigned>(ymd.day())) || mdy[2] != static_cast<int>(ymd.year())) {
      ADD_FAILURE() << "rjulmdy " << n;
      ++bad;
      // The reverse conversion takes mdy as input, so it would say nothing once the fields are
      // wrong.
      continue;
    }
    int32_t back;
    if (rmdyjul(mdy, &back) != 0 || back != n) {
      ADD_FAILURE() << "rmdyjul " << n;
      ++bad;
    }
    // c_encoding() numbers Sunday as 0, the same base as rdayofweek, so no shift is needed.
    if (rdayofweek(n) != static_cast<int>(weekday{kDayZero + days{n}}.c_encoding())) {
      ADD_FAILURE() << "rdayofweek " << n;
      ++bad;
    }
  }
  for (int y = 1; y <= 9999; ++y)
    ASSERT_EQ(rleapyear(y), year{y}.is_leap() ? 1 : 0) << y;
}

TEST(DateCalendar, AgainstPythonDatetime) {
  const auto script = std::filesystem::path(SQLRT_TEST_TOOLS).parent_path() / "date_oracle.py";
  // popen starts a shell and can succeed even when python3 cannot be run. Such a failure shows up
  // later, in the exit status and the line count.
  const std::string cmd = "python3 " + script.string() + " 97";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int n, y, m, d, w, lines = 0, bad = 0;
  // Reading ends at the first line that does not give five numbers, whether that is the end of the
  // output or an error text.
  while (std::fscanf(f, "%d %d %d %d %d", &n, &y, &m, &d, &w) == 5) {
    ++lines;
    const Mdy r = julmdy(n);
    int16_t mdy[3] = {static_cast<int16_t>(m), static_cast<int16_t>(d), static_cast<int16_t>(y)};
    int32_t back = 0;
    if (r.m != m || r.d != d || r.y != y || rdayofweek(n) != w || rmdyjul(mdy, &back) != 0 ||
        back != n || rleapyear(y) != ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) {
      // Counts each disagreement but reports only the first four.
      if (++bad < 5) ADD_FAILURE() << "day " << n << " python " << y << "-" << m << "-" << d;
    }
  }
  // pclose waits for the script and returns its status, so a script that died halfway fails here
  // even if its lines so far agreed.
  ASSERT_EQ(pclose(f), 0);
  // Without this floor an empty output would pass, as bad would still be 0.
  EXPECT_GT(lines, 37000);
  EXPECT_EQ(bad, 0);
}

// Every year of the range: where it starts, its weekday and its length.
TEST(DateCalendar, EveryYearAgainstPython) {
  const auto script = std::filesystem::path(SQLRT_TEST_TOOLS).parent_path() / "date_oracle.py";
  FILE* f = popen(("python3 " + script.string() + " 1 years").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int y, n, w, leap, years = 0, bad = 0;
  while (std::fscanf(f, "%d %d %d %d", &y, &n, &w, &leap) == 4) {
    ++years;
    int16_t jan1[3] = {1, 1, static_cast<int16_t>(y)};
    int32_t d = 0;
    // The day before 1 January must be 31 December of the previous year, which ties the years
    // together without gap or overlap. For year 1 that day lies below DATE_MIN, so the condition
    // below skips it with y > 1.
    const Mdy before = julmdy(n - 1);
    if (rmdyjul(jan1, &d) != 0 || d != n || rdayofweek(n) != w || rleapyear(y) != leap ||
        (y > 1 && (before.m != 12 || before.d != 31 || before.y != y - 1))) {
      if (++bad < 5) ADD_FAILURE() << "year " << y;
    }
  }
  ASSERT_EQ(pclose(f), 0);
  EXPECT_EQ(years, 9999);
  EXPECT_EQ(bad, 0);
}

}  // namespace
