/*
 * Checks the time texts in two ways. An installed program first prints them for a list of times in
 * several zones, and its output is compared line by line with that of a Python script. The
 * FixedZone tests then call the functions in this process with the zone set to UTC, covering
 * special values, exact layouts and the buffers that each thread has for itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/testroot.h"

namespace {

using hbtest::quote;
using hbtest::run;

// Every time text, in each zone, against Python's time module.
TEST(TimeTexts, AgainstPythonInSeveralZones) {
  ntshim::TempRoot root;
  std::string prog = hbtest::install_prog(root.dir(), "cbx/bin/prog");
  const char* zones[] = {"UTC", "EST5EDT", "Asia/Kolkata", "Australia/Lord_Howe"};
  // 17999 and 18000 lie on either side of local midnight in EST5EDT, five hours behind UTC. The
  // list also has a negative time and ends at the largest 32-bit value.
  const long times[] = {0,          -5,         1,          17999,      18000,     19800,
                        315532800,  315550800,  889056420,  889105800,  889092000, 1000000000,
                        1704067200, 1719792000, 1712413800, 2147483646, 2147483647};
  std::string args;
  for (long t : times) args += " " + std::to_string(t);
  for (const char* tz : zones) {
    std::string env = "TZ=" + quote(tz) + " ";
    auto ours = run(env + hbtest::libpath() + quote(prog) + " time" + args);
    auto py = run(env + quote(hbtest::python3()) + " " + quote(hbtest::testdata() + "/timetexts.py") + args);
    ASSERT_EQ(py.status, 0) << py.out;
    ASSERT_EQ(ours.status, 0) << ours.out;
    // Line by line, so that a difference shows its time.
    std::istringstream a(ours.out), b(py.out);
    std::string la, lb;
    int line = 0;
    while (std::getline(b, lb)) {
      std::getline(a, la);
      EXPECT_EQ(la, lb) << "TZ=" << tz << " line " << line << " (time " << times[line / 14] << ")";
      ++line;
    }
    EXPECT_EQ(line, 14 * static_cast<int>(std::size(times)));
    // Catches surplus lines of ours, which the loop over Python's output would not see.
    EXPECT_FALSE(std::getline(a, la));
  }
}

class FixedZone : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value before the first text is formatted.
    tzset();
  }
};

TEST_F(FixedZone, ForeverAndFixedForms) {
  char b[600];
  const int32_t f = HB_FOREVER;
  EXPECT_STREQ(nctime(&f, b), "forever");
  EXPECT_STREQ(gmt_ctime(&f, b), "forever");
  EXPECT_STREQ(dtime(&f, b), "forever");
  EXPECT_STREQ(short_time(f, b), "forever");
  EXPECT_STREQ(long_time(f, b), "forever");
  EXPECT_STREQ(i18n_long_time(f, b), "forever");
  EXPECT_STREQ(i18n_short_time(f, b), "forever");
  EXPECT_STREQ(i18n_time_only(f, b), "forever");
  EXPECT_STREQ(i18n_duration(f, b), "forever");

  int32_t zero = 0;
  // Zero is shown as the start of 1980, not of 1970.
  EXPECT_STREQ(dtime(&zero, b), " 1-01-80 12:00a");
  EXPECT_STREQ(DOS_Epoch, " 1-01-80 12:00a");
  // 5 March 1998 00:07 and 13:30 UTC.
  int32_t early = 889056420, pm = 889104600;
  EXPECT_STREQ(dtime(&early, b), " 3-05-98 12:07a");
  EXPECT_STREQ(dtime(&pm, b), " 3-05-98  1:30p");
  EXPECT_STREQ(short_time(pm, b), " 3/05/98");
  EXPECT_STREQ(long_time(pm, b), " 3/05/98 13:30:00");
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds.
  EXPECT_STREQ(i18n_duration(3725, b), "01:02:05");
  int32_t jan8 = 884250300;  // Thu Jan 8 09:05 1998
  EXPECT_STREQ(friendly_time(&jan8, b), "Thu Jan 8 09:05 1998");

  int32_t neg = -5;
  struct tm* tm = pc_localtime(&neg);
  ASSERT_NE(tm, nullptr);
  // A negative time is raised to 1 January 1970, a Thursday, instead of falling into 1969.
  EXPECT_EQ(tm->tm_year, 70);
  EXPECT_EQ(tm->tm_yday, 0);
  EXPECT_EQ(tm->tm_wday, 4);
  EXPECT_EQ(tm->tm_mday, 1);
  EXPECT_EQ(tm->tm_isdst, 0);
  EXPECT_EQ(seceastgmt(nullptr), 0);
  EXPECT_STREQ(vdettzname(), "UTC");
}

TEST_F(FixedZone, OwnBuffersArePerThread) {
  int32_t a = 889104600, c = 1000000000;
  char* mine = nullptr;
  std::string other;
  mine = long_time(a, nullptr);
  // The text is copied inside the thread, while its buffer certainly still exists; mine points
  // into this thread's buffer and must survive the other call.
  std::thread t([&] { other = long_time(c, nullptr); });
  t.join();
  EXPECT_STREQ(mine, " 3/05/98 13:30:00");
  EXPECT_EQ(other, " 9/09/01  1:46:40");
  // Many threads formatting at once get their own texts.
  std::vector<std::thread> ts;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) got[i] = i18n_long_time(889104600 + i * 86400, nullptr);
      T_threadexit();
    });
  for (auto& th : ts) th.join();
  for (int i = 0; i < 8; ++i) {
    char want[32];
    // Each thread formats a day of its own, so i = 2 must give 03/07/98 and a shared buffer would
    // show a wrong date.
    std::snprintf(want, sizeof want, "03/%02d/98 13:30:00", 5 + i);
    EXPECT_EQ(got[i], want);
  }
}

}  // namespace
