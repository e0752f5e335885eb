// Time conversions and the date parser against a model built on Python's
// datetime and zoneinfo, under TZ=UTC and TZ=America/New_York at fixed
// reference times; comparators and migration statistics.
#include <cbx/timeconv.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares the C time functions with lines printed by a Python script, then checks edge values
// written out by hand. model() starts the script with TZ on its command line, while the Zone
// fixture sets the same TZ in this process, so both sides compute in one zone. It returns no lines
// if the pipe cannot be opened, which the minimum line counts in the tests turn into a failure.
std::vector<std::string> model(const std::string& tz, const std::string& args) {
  std::string cmd = "TZ=" + tz + " " + CBX_PYTHON3 + " " + CBX_TIMEMODEL + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (!p) return lines;
  char buf[512];
  // A line must fit in the buffer with its newline, or it would arrive as two entries.
  while (fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return lines;
}

class Zone : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The value is copied, because setenv may invalidate the pointer from getenv. had_ keeps an
    // unset TZ apart from an empty one, so TearDown restores the exact state.
    const char* old = getenv("TZ");
    saved_ = old ? old : "";
    had_ = old != nullptr;
    setenv("TZ", GetParam(), 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_P(Zone, DosAndFileTimesAgreeWithDatetime) {
  auto lines = model(GetParam(), "conv");
  ASSERT_GT(lines.size(), 20u);
  for (const auto& l : lines) {
    std::istringstream in(l);
    // Fields of a line: Unix time, DOS date, DOS time, the time converted back, and the two halves
    // of the file time.
    long long t, dd, dt, back;
    unsigned long long lo, hi;
    in >> t >> dd >> dt >> back >> lo >> hi;
    const int32_t t32 = static_cast<int32_t>(t);
    // Starting from 1 shows up a function that stores nothing where 0 is expected.
    uint16_t gd = 1, gt = 1;
    unixtodostime(&t32, &gd, &gt);
    EXPECT_EQ(gd, dd) << l;
    EXPECT_EQ(gt, dt) << l;
    EXPECT_EQ(ConvertCalendarToDOSTime(t32), (uint32_t(dd) << 16) | uint32_t(dt)) << l;
    // -1 marks a line without a backward check. DOS times count in steps of two seconds, so `back`
    // can differ from t.
    if (back != -1) {
      EXPECT_EQ(dostounixtime(static_cast<uint16_t>(dd), static_cast<uint16_t>(dt)), back) << l;
      EXPECT_EQ(ConvertDOSTimeToCalendar((uint32_t(dd) << 16) | uint32_t(dt)), back) << l;
    }
    cbx_filetime ft = unixtowin32time(t32);
    EXPECT_EQ(ft.dwLowDateTime, lo) << l;
    EXPECT_EQ(ft.dwHighDateTime, hi) << l;
    // Sub-second ticks are dropped.
    cbx_filetime plus{static_cast<uint32_t>(lo + 9999999), static_cast<uint32_t>(hi)};
    // A file time counts 100 ns ticks, so 9999999 is one short of a full second. If the low word
    // wrapped, it is now smaller than lo and the carry goes into the high word.
    if (plus.dwLowDateTime < lo) ++plus.dwHighDateTime;
    EXPECT_EQ(win32tounixtime(ft), t == -1 ? 0 : t) << l;
    EXPECT_EQ(win32tounixtime(plus), t == -1 ? 0 : t) << l;
  }
}

TEST_P(Zone, DateParserAgreesWithDatetime) {
  for (int32_t ref : {1772902800, 1784124306}) {
    auto lines = model(GetParam(), "dates " + std::to_string(ref));
    ASSERT_GT(lines.size(), 80u);
    for (const auto& l : lines) {
      const auto tab = l.find('\t');
      // Each line is the expected value, a tab, and the text to parse.
      const long long want = std::stoll(l.substr(0, tab));
      const std::string text = l.substr(tab + 1);
      EXPECT_EQ(cbx_getdate_at(text.c_str(), ref, nullptr), want)
          << "\"" << text << "\" at " << ref << " in " << GetParam();
    }
    for (const auto& l : model(GetParam(), "eod " + std::to_string(ref))) {
      const auto tab = l.find('\t');
      const long long want = std::stoll(l.substr(0, tab));
      const std::string text = l.substr(tab + 1);
      EXPECT_EQ(cbx_getendofday_at(text.c_str(), ref), want)
          << "end of day \"" << text << "\" at " << ref << " in " << GetParam();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, Zone, ::testing::Values("UTC", "America/New_York"));

TEST(TimeConv, EdgeValues) {
  EXPECT_EQ(dostounixtime(0, 0), 0);
  EXPECT_EQ(ConvertDOSTimeToCalendar(0), 0);
  // A file time beyond 2038 or before 1901 has no 32-bit form.
  EXPECT_EQ(win32tounixtime(cbx_filetime{0xffffffffu, 0xffffffffu}), 0);
  EXPECT_EQ(win32tounixtime(cbx_filetime{0, 0}), 0);
  // The time count is stored, also on failure.
  int32_t times = -5;
  // Two clock times in one text are refused, yet the count of 2 is still reported.
  EXPECT_EQ(cbx_getdate_at("10:00 11:00", 1772902800, &times), -1);
  EXPECT_EQ(times, 2);
  // A trailing blank changes nothing, and a text with only a date resets the count to 0.
  EXPECT_EQ(cbx_getdate_at("12/25", 1772902800, &times), cbx_getdate_at("12/25 ", 1772902800, nullptr));
  EXPECT_EQ(times, 0);
  EXPECT_EQ(cbx_getdate("forever"), 2147483647);
  EXPECT_EQ(cbx_getdate_at(nullptr, 0, nullptr), -1);
}

TEST(TimeConv, PutdateReadsBack) {
  // Room for ten digits and the terminator, as 2147483647 needs.
  char buf[11];
  for (int32_t t : {2359, 100000, 1772902800, 2147483647}) {
    EXPECT_EQ(cbx_getdate_at(cbx_putdate(t, buf), 1772902800, nullptr), t) << buf;
  }
  // A negative time is the 32-bit value in at most 10 digits.
  char guard[16];
  memset(guard, 'x', sizeof guard);
  EXPECT_STREQ(cbx_putdate(-1, guard), "4294967295");
  // Ten digits and the terminator fill guard[0] to guard[10], so the next byte must be untouched.
  EXPECT_EQ(guard[11], 'x');
}

TEST(TimeConv, ComparatorsAndMembership) {
  // Ascending as unsigned values. Read as signed, the last two would be negative and sort before
  // 3.
  const uint32_t a[] = {3, 9, 0x80000000u, 0xfffffff0u};
  EXPECT_EQ(comp_u_long(&a[2], &a[1]), 1);  // unsigned
  EXPECT_EQ(comp_u_time(&a[1], &a[2]), -1);
  EXPECT_EQ(comp_u_long(&a[1], &a[1]), 0);
  struct Case {
    uint32_t v;
    int32_t in;
  } cases[] = {{3, 1}, {0xfffffff0u, 1}, {0x80000000u, 1}, {4, 0}, {2, 0}, {0xffffffffu, 0}};
  for (auto c : cases) {
    EXPECT_EQ(is_arraymem(c.v, a, 4), c.in) << c.v;
    EXPECT_EQ(is_in_time_array(c.v, a, 4), c.in) << c.v;
  }
  // With a count of 0 nothing is found, though the array starts with 3.
  EXPECT_EQ(is_arraymem(3, a, 0), 0);
}

TEST(TimeConv, MigrationStatistics) {
  struct Case {
    const char* text;
    int32_t result;
    migstats_t want;
  } cases[] = {
      {"date=5 mig k=0x10", 1, {5, 0, 0, 0, 16, 0, 0}},
      {"date=1 premig files=2 premig k=3 mig files=4 mig k=5 demig files=6 demig k=07", 1, {1, 2, 3, 4, 5, 6, 7}},
      {"d=9 mig=4 demig f=2", 1, {9, 0, 0, 4, 0, 2, 0}},
      {"date=5x", 0, {}},
      {"bogus=1", 0, {}},
      {"date=", 0, {}},
      {"", 0, {}},
      {"date=5 trailing", 0, {5, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    migstats_t m;
    // The filler shows up any field the parser leaves unset, also on failure. "date=5 trailing"
    // fails but keeps the 5 it had read.
    memset(&m, 0x55, sizeof m);
    EXPECT_EQ(migstats_parse(c.text, &m), c.result) << c.text;
    EXPECT_EQ(memcmp(&m, &c.want, sizeof m), 0) << c.text;
  }
  migstats_t m;
  memset(&m, 0x55, sizeof m);
  // A null text succeeds with zeroed statistics, while the empty text above fails.
  EXPECT_EQ(migstats_parse(nullptr, &m), 1);
  EXPECT_EQ(m.date | m.demig_k, 0);
}

}  // namespace
