// Dates as text: DBDATE scans (against Python), pictures (against
// strftime), DBCENTURY, the DBDATE picture, the locale-format pair and
// today's date. Settings read once per process are tested in children.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <locale.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "ntest/command.h"

namespace {

using childtest::in_child;

// 21 December 2026, noon UTC: the fixed "today" of the century rule.
time_t fixed_today() { return 1797854400; }

// Expected day numbers come from rmdyjul, which the calendar tests check on their own. A triple it
// refuses fails the test here, and r keeps its 0, which is 31 December 1899.
int32_t day_of(int y, int m, int d) {
  int16_t mdy[3] = {static_cast<int16_t>(m), static_cast<int16_t>(d), static_cast<int16_t>(y)};
  int32_t r = 0;
  EXPECT_EQ(rmdyjul(mdy, &r), 0);
  return r;
}

// Only the command's output is passed on, not its status, so callers have to notice a failed
// command by its missing or wrong text.
std::string run(const std::string& cmd) { return ntest::run(cmd).out; }

// The tests folder (the tools folder is compiled in as an absolute path).
std::string here() { return std::filesystem::path(SQLRT_TEST_TOOLS).parent_path().string(); }

TEST(DateText, DoneWhenMdy4RoundTripAgainstPython) {
  // A null value in the list means that the variable is unset in the child. The settings have to
  // be in place before the first date call, since the runtime reads them once.
  in_child({{"DBDATE", "MDY4/"}, {"CLIENT_LOCALE", nullptr}}, [] {
    int32_t d = 0;
    ASSERT_EQ(rstrdate("12/25/1998", &d), 0);
    char text[1024];
    ASSERT_EQ(rfmtdate(d, "yyyy-mm-dd", text), 0);
    std::string py = run("python3 -c \"import datetime;print(datetime.datetime.strptime("
                         "'12/25/1998','%m/%d/%Y').date().strftime('%Y-%m-%d'))\"");
    while (!py.empty() && py.back() == '\n') py.pop_back();
    EXPECT_EQ(std::string(text), py);
    // The literal guards the Python comparison, and rdatestr then has to give back the text in
    // DBDATE order.
    EXPECT_EQ(std::string(text), "1998-12-25");
    ASSERT_EQ(rdatestr(d, text), 0);
    EXPECT_STREQ(text, "12/25/1998");
  });
}

TEST(DateText, ScansUnderDbdate) {
  struct Case {
    const char* dbdate;
    // How a two-digit year is completed, with today in December 2026. For 98, P takes the past
    // year 1998, F the future year 2098, R the current century and so 2098, and C the closest
    // year: 1998 is 28 years away, 2098 is 72.
    const char* century;
    const char* text;
    // -1204, -1205 and -1206 blame the year, month or day, as in rmdyjul; -1218 reports text left
    // over after a complete date. A month of 13 under MDY is an error and is not retried as a day.
    int rc;
    int y, m, d;
  } cases[] = {
      {"MDY4/", "R", "12/25/1998", 0, 1998, 12, 25},
      {"MDY4/", "R", "  12/25/1998  ", 0, 1998, 12, 25},
      {"MDY4/", "R", "12251998", 0, 1998, 12, 25},
      {"MDY4/", "P", "122598", 0, 1998, 12, 25},
      {"MDY4/", "R", "122598", 0, 2098, 12, 25},
      {"MDY4/", "F", "122598", 0, 2098, 12, 25},
      {"MDY4/", "C", "122598", 0, 1998, 12, 25},
      {"MDY4/", "P", "1/5/98", 0, 1998, 1, 5},
      {"MDY4/", "R", "1225", -1204, 0, 0, 0},
      {"MDY4/", "R", "125/1998", -1206, 0, 0, 0},
      {"MDY4/", "R", "12/2519988", -1218, 0, 0, 0},
      {"MDY4/", "R", "12/25/1998 5", -1218, 0, 0, 0},
      {"MDY4/", "R", "Dec 25, 1998", 0, 1998, 12, 25},
      {"MDY4/", "R", "DECEMBER 25 1998", 0, 1998, 12, 25},
      {"MDY4/", "R", "2/29/1900", -1206, 0, 0, 0},
      {"MDY4/", "R", "13/01/1998", -1205, 0, 0, 0},
      {"MDY4/", "R", "12/25/", -1204, 0, 0, 0},
      {"DMY4-", "R", "25-12-1998", 0, 1998, 12, 25},
      {"DMY4-", "R", "25 dec 1998", 0, 1998, 12, 25},
      {"Y4MD.", "R", "1998.12.25", 0, 1998, 12, 25},
      {"Y2MD-", "P", "981225", 0, 1998, 12, 25},
      {"Y2MD-", "P", "98-12-25", 0, 1998, 12, 25},
      {"Y4MD-", "P", "981225", 0, 1998, 12, 25},
      {"DMY20", "P", "251298", 0, 1998, 12, 25},
  };
  for (const auto& c : cases) {
    // One child per row, because a process keeps the DBDATE and DBCENTURY it read first.
    in_child({{"DBDATE", c.dbdate}, {"DBCENTURY", c.century}, {"CLIENT_LOCALE", nullptr}}, [&] {
      // The century rule depends on today, so the clock has to be fixed before the scan; with the
      // real clock the expected years would shift over time.
      nc_set_clock(fixed_today);
      SCOPED_TRACE(std::string(c.dbdate) + " " + c.century + " '" + c.text + "'");
      // A value that is neither the expected day nor null, so both outcomes prove that rstrdate
      // wrote the output. This differs from rmdyjul and rdefmtdate, which leave it alone on
      // failure.
      int32_t d = 77;
      EXPECT_EQ(rstrdate(c.text, &d), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(d, day_of(c.y, c.m, c.d));
      } else {
        EXPECT_EQ(d, DATE_NULL) << "a failed scan leaves the null date";
      }
    });
  }
  // Empty text: null date, no error.
  in_child({{"DBDATE", "MDY4/"}}, [] {
    // Blanks alone count as empty text and overwrite the 5 with null.
    int32_t d = 5;
    EXPECT_EQ(rstrdate("   ", &d), 0);
    EXPECT_EQ(d, DATE_NULL);
  });
}

TEST(DateText, ScansAgainstPython) {
  struct Setting {
    const char* dbdate;
    const char* letter;
  } settings[] = {{"MDY4/", "R"}, {"DMY4-", "R"}, {"Y4MD.", "R"}, {"MDY2/", "P"},
                  {"DMY2 ", "F"}, {"Y2MD0", "C"}, {"MDY40", "R"}, {"Y2DM-", "R"}};
  for (const auto& s : settings) {
    // The date passed to the script has to be the same day as fixed_today, or the two sides would
    // complete two-digit years differently. The quotes keep the trailing space of "DMY2 ", which
    // is its separator; the shell would drop it otherwise.
    const std::string cmd = "python3 " + here() + "/date_scan_oracle.py '" + s.dbdate + "' " +
                            s.letter + " 2026-12-21 400 " + std::to_string(std::strlen(s.dbdate));
    // Python runs in the parent, before the child exists, so the settings under test do not reach
    // it.
    const std::string out = run(cmd);
    ASSERT_FALSE(out.empty()) << cmd;
    in_child({{"DBDATE", s.dbdate}, {"DBCENTURY", s.letter}, {"CLIENT_LOCALE", nullptr}}, [&] {
      nc_set_clock(fixed_today);
      size_t pos = 0;
      int n = 0, bad = 0;
      while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl - pos);
        // A last line without a newline is still handled: substr takes the rest of the text, and
        // pos moves to the end to stop the loop.
        pos = nl == std::string::npos ? out.size() : nl + 1;
        // Text and day number are split at a tab, because the date text may itself contain spaces.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string text = line.substr(0, tab);
        const int32_t want = std::atoi(line.c_str() + tab + 1);
        int32_t got = 0;
        const int rc = rstrdate(text.c_str(), &got);
        ++n;
        // The && counts only real mismatches and lets the first four be reported.
        if ((rc != 0 || got != want) && ++bad < 5)
          ADD_FAILURE() << s.dbdate << " '" << text << "' rc " << rc << " got " << got
                        << " want " << want;
      }
      // Guards against a short or unusable output, where few or no lines would be compared and bad
      // would stay 0.
      EXPECT_GT(n, 300);
      EXPECT_EQ(bad, 0);
    });
  }
}

// rfmtdate against strftime of the same fields.
TEST(DateText, PicturesAgainstStrftime) {
  struct Case {
    // Picture letters work in either case: mmm is the short month name, and both ddd and ww give
    // the short weekday name. Other text is copied, such as the single D in "Date:". A % has no
    // meaning in a picture, so the strftime side needs %% to print one.
    const char* picture;
    const char* strf;
  } cases[] = {
      {"mm/dd/yyyy", "%m/%d/%Y"},      {"dd.mm.yy", "%d.%m.%y"},
      {"ddd, mmm dd yyyy", "%a, %b %d %Y"}, {"yyyymmdd", "%Y%m%d"},
      {"ww mm dd yyyy", "%a %m %d %Y"},   {"DD-MMM-YYYY", "%d-%b-%Y"},
      {"Date: yyyy/mm/dd (x)", "Date: %Y/%m/%d (x)"}, {"mm%dd%yy", "%m%%%d%%%y"},
  };
  // The two non-C locales bring translated names in different encodings, UTF-8 and ISO-8859-1.
  for (const char* loc : {"C", "de_DE.UTF-8", "fr_FR.ISO-8859-1"}) {
    in_child({{"CLIENT_LOCALE", loc}}, [&] {
      locale_t l = newlocale(LC_ALL_MASK, loc, nullptr);
      ASSERT_NE(l, nullptr) << loc << " (LOCPATH " << (getenv("LOCPATH") ? getenv("LOCPATH") : "") << ")";
      int bad = 0;
      // Starts at year 1000 because glibc's %Y does not pad shorter years with zeros, while yyyy
      // does. The step of 37 days is not a multiple of 7, so the sample moves through all
      // weekdays.
      for (int32_t n = day_of(1000, 1, 1); n <= DATE_MAX && bad < 5; n += 37) {
        int16_t mdy[3];
        ASSERT_EQ(rjulmdy(n, mdy), 0);
        // Only the fields that the formats above use are filled in; a new row with %j, for
        // instance, would also need tm_yday.
        struct tm t{};
        t.tm_mday = mdy[1];
        // struct tm counts months from 0 and years from 1900, so 12/1998 becomes 11 and 98.
        t.tm_mon = mdy[0] - 1;
        t.tm_year = mdy[2] - 1900;
        t.tm_wday = rdayofweek(n);
        for (const auto& c : cases) {
          char want[256], got[1024];
          strftime_l(want, sizeof want, c.strf, &t, l);
          if (rfmtdate(n, c.picture, got) != 0 || std::strcmp(want, got) != 0) {
            if (++bad < 5) ADD_FAILURE() << loc << " " << c.picture << " day " << n << ": '" << got
                                         << "' want '" << want << "'";
          }
        }
      }
      freelocale(l);
    });
  }
}

// Without CLIENT_LOCALE (nor DBDATE, NC_DATE, DBNLS) the runtime opens the
// default locale en_US.1252 and gives it out as CLIENT_LOCALE; a machine
// without any en_US locale still gets the en_US date format.
TEST(DateText, DefaultLocaleIsEnUs) {
  const childtest::Env unset = {{"CLIENT_LOCALE", nullptr}, {"DBDATE", nullptr},
                                {"NC_DATE", nullptr},       {"DBNLS", nullptr}};
  // Shared by both children below, so that dates read and print alike whether or not the default
  // locale could be opened.
  auto check_dates = [] {
    int32_t d = 0;
    ASSERT_EQ(rstrdate("12/25/1998", &d), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    char text[1024];
    ASSERT_EQ(rdatestr(d, text), 0);
    EXPECT_STREQ(text, "12/25/1998");
  };
  in_child(unset, [&] {
    // Probes for the locale first, as the getenv check further down only holds where it is
    // installed.
    locale_t l = newlocale(LC_ALL_MASK, "en_US.CP1252", nullptr);
    if (!l) GTEST_SKIP() << "en_US.CP1252 not compiled";
    freelocale(l);
    check_dates();
    // Has to come after check_dates: the runtime sets the variable when it opens the locale, and
    // the child started without it.
    const char* cl = getenv("CLIENT_LOCALE");
    ASSERT_NE(cl, nullptr);
    EXPECT_STREQ(cl, "en_US.CP1252");
  });
  // With LOCPATH pointing at an empty folder, the C library finds no en_US locale to open, which
  // brings out the built-in format on a machine that has the locale installed.
  const std::string empty = ::testing::TempDir() + "/no-locales";
  std::filesystem::create_directories(empty);
  childtest::Env bare = unset;
  bare.emplace_back("LOCPATH", empty.c_str());
  in_child(bare, [&] {
    check_dates();
    EXPECT_EQ(getenv("CLIENT_LOCALE"), nullptr) << "no locale of that name was opened";
  });
}

TEST(DateText, PictureEdges) {
  in_child({{"CLIENT_LOCALE", nullptr}}, [] {
    char text[1024];
    // The four-letter year is padded with zeros: year 5 prints as 0005.
    EXPECT_EQ(rfmtdate(day_of(5, 3, 7), "yyyy-mm-dd", text), 0);
    EXPECT_STREQ(text, "0005-03-07");
    // A picture needs year, month and day. One that lacks a part gives -1212, even though the date
    // itself is valid.
    EXPECT_EQ(rfmtdate(day_of(2005, 3, 7), "yy", text), -1212);
    EXPECT_EQ(rfmtdate(day_of(2005, 3, 7), "dd mm", text), -1212);
    EXPECT_EQ(rfmtdate(DATE_MAX + 1, "dd/mm/yyyy", text), -1210);
    // The null date is not an error; it prints as an empty string.
    EXPECT_EQ(rfmtdate(DATE_NULL, "dd/mm/yyyy", text), 0);
    EXPECT_STREQ(text, "");
    int32_t d = 0;
    EXPECT_EQ(rdefmtdate(&d, "yyyy-mm-dd", "1998-12-25"), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    // Month names are read as well as written, and the next picture shows that the fields need no
    // separators between them.
    EXPECT_EQ(rdefmtdate(&d, "dd mmm yyyy", "25 Dec 1998"), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    EXPECT_EQ(rdefmtdate(&d, "mmddyyyy", "12251998"), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    d = 42;
    // Here the picture lacks the year, which is -1212. Two lines down the picture is complete and
    // the text lacks the year, which is -1204.
    EXPECT_EQ(rdefmtdate(&d, "mm/dd", "12/25"), -1212);
    EXPECT_EQ(d, 42) << "rdefmtdate does not preset null";
    EXPECT_EQ(rdefmtdate(&d, "mm/dd/yyyy", "12/25"), -1204);
  });
}

TEST(DateText, DbdatePicture) {
  struct Case {
    const char* dbdate;
    // The default order is month, day, year with a slash. A final 0 means no separator, a missing
    // or unknown one (Y4MD, MDY4x) becomes a slash, and small letters are accepted. A repeated
    // part, a year length of 3 or a missing year gives an empty picture.
    const char* picture;
  } cases[] = {{nullptr, "mm/dd/yyyy"}, {"DMY20", "ddmmyy"},   {"Y4MD", "yyyy/mm/dd"},
               {"Y4MD-", "yyyy-mm-dd"}, {"dmy4.", "dd.mm.yyyy"}, {"MDY2 ", "mm dd yy"},
               {"MDY4x", "mm/dd/yyyy"}, {"MMY4/", ""},           {"MDY3/", ""},
               {"MD", ""}};
  for (const auto& c : cases) {
    in_child({{"DBDATE", c.dbdate}}, [&] {
      char text[16];
      // Fills the buffer so that an fmtstr that writes nothing cannot pass for the empty picture
      // of the unreadable settings.
      std::memset(text, 'x', sizeof text);
      fmtstr(text);
      EXPECT_STREQ(text, c.picture) << (c.dbdate ? c.dbdate : "(unset)");
    });
  }
}

TEST(DateText, LocaleFormatPair) {
  in_child({{"CLIENT_LOCALE", nullptr}, {"DBDATE", "DMY4."}}, [] {
    char text[64];
    // The same day in a leap and a common year: January and February have 31 + 29 = 60 days before
    // it in 2000 and 31 + 28 = 59 in 1999, so %j must give 061 and 060.
    const int32_t march2000 = day_of(2000, 3, 1), march1999 = day_of(1999, 3, 1);
    ASSERT_EQ(dlx_nc_format_date(text, sizeof text, &march2000, "%j"), 0);
    EXPECT_STREQ(text, "061");  // day of year 60, counted from 0
    ASSERT_EQ(dlx_nc_format_date(text, sizeof text, &march1999, "%j"), 0);
    EXPECT_STREQ(text, "060");
    // A null format falls back to the DBDATE picture, here DMY4 with a dot.
    ASSERT_EQ(dlx_nc_format_date(text, sizeof text, &march2000, nullptr), 0);
    EXPECT_STREQ(text, "01.03.2000");
    // The text needs ten characters and a terminator, so a size of 5 must be refused.
    EXPECT_EQ(dlx_nc_format_date(text, 5, &march2000, nullptr), -1) << "does not fit";
    const int32_t bad = DATE_MAX + 1;
    // This pair returns only 0 or -1 in these cases; the reason is read from _nc_ext_errno() after
    // the failing call.
    EXPECT_EQ(dlx_nc_format_date(text, sizeof text, &bad, "%d"), -1);
    EXPECT_EQ(*_nc_ext_errno(), 9);
    int32_t d = 7;
    EXPECT_EQ(dlx_nc_convert_date(&d, "25.12.1998", nullptr), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    EXPECT_EQ(dlx_nc_convert_date(&d, "1998-12-25", "%Y-%m-%d"), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    // Reset, as d holds a valid date from the calls before and an unchanged output could not be
    // told apart.
    d = 7;
    EXPECT_EQ(dlx_nc_convert_date(&d, "1900-02-29", "%Y-%m-%d"), -1);
    EXPECT_EQ(*_nc_ext_errno(), 37);
    EXPECT_EQ(d, 7) << "stored only on success";
    // A month of 13 and a 29 February in a common year are told apart by their codes, 40 and 37.
    EXPECT_EQ(dlx_nc_convert_date(&d, "31.13.1998", nullptr), -1);
    EXPECT_EQ(*_nc_ext_errno(), 40);
  });
}

// Without DBDATE the locale's own date format is parsed by the locale library.
TEST(DateText, LocaleDateFormatWithoutDbdate) {
  in_child({{"CLIENT_LOCALE", "de_DE.UTF-8"}, {"DBDATE", nullptr}, {"NC_DATE", nullptr}}, [] {
    int32_t d = 0;
    ASSERT_EQ(rstrdate("25.12.1998", &d), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
    // Text after a complete date is refused here too, with the same code as under DBDATE.
    EXPECT_EQ(rstrdate("25.12.1998 junk", &d), -1218);
    char text[64];
    ASSERT_EQ(rdatestr(day_of(1998, 12, 25), text), 0);
    EXPECT_STREQ(text, "25.12.1998");
    ASSERT_EQ(rfmtdate(day_of(1998, 3, 5), "dd mmm yyyy", text), 0);
    // The bytes c3 a4 are the UTF-8 form of the umlaut. The escape ends before the r because r is
    // not a hex digit; a letter from a to f there would be taken into it.
    EXPECT_STREQ(text, "05 M\xc3\xa4r 1998");
    // Small m on purpose: a month name is matched without regard to case, even though rfmtdate
    // writes it with a capital.
    ASSERT_EQ(rdefmtdate(&d, "dd mmm yyyy", "05 m\xc3\xa4r 1998"), 0);
    EXPECT_EQ(d, day_of(1998, 3, 5));
  });
  // With DBDATE unset, NC_DATE supplies the format, separators included.
  in_child({{"NC_DATE", "%Y|%m|%d"}, {"DBDATE", nullptr}}, [] {
    int32_t d = 0;
    ASSERT_EQ(rstrdate("1998|12|25", &d), 0);
    EXPECT_EQ(d, day_of(1998, 12, 25));
  });
  // A year read with a wide field is not cut to 16 bits (67534 = 65536 + 1998).
  in_child({{"NC_DATE", "%.9Y-%m-%d"}, {"DBDATE", nullptr}}, [] {
    int32_t d = 0;
    // Cut to 16 bits the year would be a plausible 1998 and the scan would succeed, so the range
    // check has to see the full value.
    EXPECT_EQ(rstrdate("67534-12-25", &d), -1204);
    EXPECT_EQ(d, DATE_NULL);
  });
}

TEST(DateText, EraPictures) {
  in_child({{"CLIENT_LOCALE", "ja_JP.EUC-JP"}}, [] {
    locale_t l = newlocale(LC_ALL_MASK, "ja_JP.EUC-JP", nullptr);
    if (!l) GTEST_SKIP() << "ja_JP.EUC-JP not compiled";
    struct tm t{};
    // 1 May 2021 in struct tm terms: 121 years after 1900, and month 4 counted from 0.
    t.tm_year = 121;
    t.tm_mon = 4;
    t.tm_mday = 1;
    char want[64], got[1024];
    // The C library gives the expected text: %EC is the era name and %Ey the year within the era,
    // which the picture writes as e and yy.
    strftime_l(want, sizeof want, "%EC%Ey/%m/%d", &t, l);
    ASSERT_EQ(rfmtdate(day_of(2021, 5, 1), "eyy/mm/dd", got), 0);
    EXPECT_STREQ(got, want);
    int32_t d = 0;
    // Reads back the text just written, so the era has to turn into the same Gregorian year.
    EXPECT_EQ(rdefmtdate(&d, "eyy/mm/dd", got), 0);
    EXPECT_EQ(d, day_of(2021, 5, 1));
    EXPECT_EQ(rdefmtdate(&d, "eyy/mm/dd", "10/12/25"), -1237) << "an era is required";
    freelocale(l);
  });
}

time_t g_now;
// Has the shape of time(), including the optional pointer, so it can replace it in the runtime.
// The test moves the clock by changing g_now.
time_t fake_time(time_t* t) {
  if (t) *t = g_now;
  return g_now;
}

// The cache of today ends at local midnight, also where the zone's offset
// is not a whole number of hours.
TEST(DateText, TodayRenewsAtLocalMidnight) {
  // POSIX zone strings count westward, so -5:30 means five and a half hours ahead of UTC.
  in_child({{"TZ", "IST-5:30"}}, [] {
    tzset();
    // Installed before the first rtoday, so that the real date never gets into the cache.
    ASSERT_EQ(_dltxcexp(CEXP_TIME, reinterpret_cast<cexp_fn>(fake_time), 0), 0);
    g_now = 1797876540;  // 2026-12-21 18:09 UTC = 23:39 local
    int32_t d = 0;
    rtoday(&d);
    EXPECT_EQ(d, day_of(2026, 12, 21));
    // A cache renewed by the UTC hour would still hold the 21st here: 18:09 and 18:39 share the
    // hour, but local midnight lies between them.
    g_now += 30 * 60;  // 18:39 UTC, the same clock hour, but 00:09 local
    rtoday(&d);
    EXPECT_EQ(d, day_of(2026, 12, 22));
    g_now += 60;
    rtoday(&d);
    EXPECT_EQ(d, day_of(2026, 12, 22));
    // The local time is now 00:10 on the 19th. A cache that only checks for the end of its day
    // would go on answering the 22nd, so it has to notice times before its day as well.
    g_now -= 86400 * 3;  // the clock went back
    rtoday(&d);
    EXPECT_EQ(d, day_of(2026, 12, 19));
  });
}

// A host that replaces the run-time localtime decides the local date.
struct tm* fake_localtime(const time_t*) {
  // Static because the caller gets a pointer to it, as with the real localtime.
  static struct tm t{};
  t.tm_year = 2000 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  return &t;
}

TEST(DateText, TodayThroughTheRunTimeLocaltime) {
  in_child({}, [] {
    // The fake ignores the time it is given, so only an rtoday that goes through the replaced
    // function can return 1 March 2000.
    ASSERT_EQ(_dltxcexp(CEXP_LOCALTIME, reinterpret_cast<cexp_fn>(fake_localtime), 0), 0);
    int32_t d = 0;
    rtoday(&d);
    EXPECT_EQ(d, day_of(2000, 3, 1));
  });
}

// DBCENTURY and the DBDATE picture are read once, whichever thread asks first.
TEST(DateText, LazySettingsFromManyThreads) {
  in_child({{"DBDATE", "Y4MD-"}, {"DBCENTURY", "P"}}, [] {
    nc_set_clock(fixed_today);
    std::vector<std::thread> ts;
    // Sized before the threads start, so each one writes to its own element and needs no lock.
    std::vector<std::string> pics(8);
    std::vector<int32_t> dates(8, 0);
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        char p[16];
        fmtstr(p);
        pics[i] = p;
        // The return code is not needed: a failed scan stores the null date, which the comparison
        // after the join would catch.
        rstrdate("98-12-25", &dates[i]);
      });
    // The results may be read only once the threads have finished writing them.
    for (auto& t : ts) t.join();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(pics[i], "yyyy-mm-dd");
      EXPECT_EQ(dates[i], day_of(1998, 12, 25));
    }
  });
}

// A DBDATE that cannot be read leaves the date format unset; an unloadable
// client locale fails every date conversion.
TEST(DateText, UnsetFormatAndMissingLocale) {
  in_child({{"DBDATE", "XYZ"}, {"CLIENT_LOCALE", nullptr}}, [] {
    int32_t d = 5;
    EXPECT_EQ(rstrdate("12/25/1998", &d), -1212);
    char text[64];
    EXPECT_EQ(rdatestr(day_of(1998, 12, 25), text), -1212);
    const int32_t x = day_of(1998, 12, 25);
    // The null format asks for the DBDATE format, which is unset, so this call fails like rdatestr
    // but reports it as -1 with code 22.
    EXPECT_EQ(dlx_nc_format_date(text, sizeof text, &x, nullptr), -1);
    EXPECT_EQ(*_nc_ext_errno(), 22);
    // Fails for a reason of its own: the picture has no month or day. The complete picture on the
    // next line works.
    EXPECT_EQ(rfmtdate(x, "yyyy", text), -1212);
    EXPECT_EQ(rfmtdate(x, "dd/mm/yyyy", text), 0) << "a picture needs no DBDATE";
  });
  // Unlike the missing default locale, a locale that was asked for by name has no fallback. Even
  // an all-numeric picture fails, and only the sign of the code is checked.
  in_child({{"CLIENT_LOCALE", "xx_YY.nonesuch"}}, [] {
    int32_t d = 5;
    EXPECT_LT(rstrdate("12/25/1998", &d), 0);
    char text[64];
    EXPECT_LT(rfmtdate(100, "dd/mm/yyyy", text), 0);
    EXPECT_EQ(dlx_nc_convert_date(&d, "12/25/1998", nullptr), -1);
  });
}

}  // namespace
