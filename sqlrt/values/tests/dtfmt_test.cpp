// Datetime and interval text under formats: implied qualifiers, the DBTIME
// translation, datetimes through the locale library, intervals here.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../dtime_internal.h"
#include "child_process.h"
#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/datetime.h"

namespace {

using sqlrt::dt::fmtqual;

constexpr int kYS = TU_DTENCODE(TU_YEAR, TU_SECOND);
constexpr int kYF3 = TU_DTENCODE(TU_YEAR, TU_F3);
constexpr int kD3H = TU_IENCODE(3, TU_DAY, TU_HOUR);

// A format and the text it writes.
struct WriteCase {
  const char* fmt;
  const char* want;
};

// 1998-12-25 13:45:07, YEAR TO SECOND.
dtime_t christmas(childtest::Checker& k) {
  dtime_t d{static_cast<int16_t>(kYS), {}};
  k.eq(dtcvfmtasc("1998-12-25 13:45:07", "%Y-%m-%d %H:%M:%S", &d), 0, "read");
  return d;
}

TEST(DatetimeFormats, ImpliedQualifiers) {
  struct Case {
    const char* fmt;
    int qual;
  } cases[] = {
      {"%H:%M", TU_DTENCODE(TU_HOUR, TU_MINUTE)},
      {"%d %H:%M", TU_DTENCODE(TU_DAY, TU_MINUTE)},
      {"%y", TU_DTENCODE(TU_YEAR, TU_YEAR)},
      {"%F3", TU_DTENCODE(TU_FRAC, TU_F3)},
      {"%x", TU_DTENCODE(TU_YEAR, TU_F2)},
      {"plain text", 0},
      {"%%Y", 0},
      {"%iY-%m", TU_DTENCODE(TU_YEAR, TU_MONTH)},
      {"%S.%4F", TU_DTENCODE(TU_SECOND, TU_F4)},
      {"%S.%.5F", TU_DTENCODE(TU_SECOND, TU_F5)},
      {"%S.%iF", TU_DTENCODE(TU_SECOND, TU_F2)},
      {"%EC", 0},
      {"%Ey", TU_DTENCODE(TU_YEAR, TU_YEAR)},
      {"%T %D", TU_DTENCODE(TU_YEAR, TU_SECOND)},
      {"%F7", -1275},
      {"%H %", -1276},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtqual(c.fmt), c.qual) << c.fmt;
  EXPECT_EQ(TU_LEN(fmtqual("%H:%M")), 4);
}

TEST(DatetimeFormats, DbtimeTranslation) {
  struct Case {
    const char* in;
    int writing, rc;
    const char* out;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", 0, 0, "%04Y-%02m-%02d %02H:%02M:%02S"},
      {"%Y-%m-%d %H:%M:%S", 1, 0, "%04Y-%02m-%02d %02H:%02M:%02S"},
      {"%S.%F", 0, 0, "%02S.%iF2"},
      {"%S.%F3", 1, 0, "%02S.%iF3"},
      {"%4.2Y", 0, 0, "%4Y"},
      {"%4.2Y", 1, 0, "%4.2Y"},
      {"%.3d", 0, 0, "%3d"},
      {"%-5H", 1, 0, "%-5H"},
      {"%Y/%m/%dJ1", 0, 0, "%Eg%Ey/%m/%d"},
      {"%yC1", 1, 0, "%Eg%02.2Ey"},
      {"%Yj2", 1, 0, "%EC%04.4Ey"},
      {"%H %", 0, -1276, ""},
      {"%3:", 0, -1275, ""},
  };
  for (const auto& c : cases) {
    char out[128] = "";
    EXPECT_EQ(sqlrt::dt::translate_dbtime(c.in, c.writing, out, sizeof out), c.rc) << c.in;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.out) << c.in << (c.writing ? " writing" : " reading");
    }
  }
}

TEST(DatetimeFormats, DatetimesThroughTheLocaleLibrary) {
  childtest::run({{"DBTIME", nullptr}, {"NC_DATETIME", nullptr}, {"DBCENTURY", nullptr}, {"CLIENT_LOCALE", "C"}},
                 [](childtest::Checker& k) {
    dtime_t d{static_cast<int16_t>(kYF3), {}};
    k.eq(dtcvfmtasc("1998-12-25 13:45:07.123", "%Y-%m-%d %H:%M:%S.%F3", &d), 0, "read");
    char buf[64];
    k.eq(dttofmtasc(&d, buf, 30, "%Y-%m-%d %H:%M:%S.%F3"), 0, "write");
    k.eq(std::string(buf), std::string("1998-12-25 13:45:07.123"), "text");
    k.eq(dttofmtasc(&d, buf, 30, "%d.%m.%y %H%M"), 0, "another format");
    k.eq(std::string(buf), std::string("25.12.98 1345"), "text");
    k.eq(dttofmtasc(&d, buf, 5, "%Y-%m-%d"), -1273, "does not fit");
    k.eq(dttofmtasc(&d, buf, 30, "no fields"), 0, "a format that names no unit");
    k.eq(std::string(buf), std::string("no fields"), "copied");
    dtime_t hm{static_cast<int16_t>(TU_DTENCODE(TU_HOUR, TU_MINUTE)), {}};
    k.eq(dtcvfmtasc("13:45", "%H:%M", &hm), 0, "HOUR TO MINUTE");
    k.eq(dtcvfmtasc("", "%H:%M", &hm), -1272, "empty text");
    k.eq(dtcvfmtasc("13:45 junk", "%H:%M", &hm), -1263, "text after the value");
    k.eq(dtcvfmtasc("13", "", &hm), -1277, "empty format");
    k.eq(dtcvfmtasc("1998-13-25", "%Y-%m-%d", &d), -1277, "bad month");
    // The composite directives read back what they write: %D is
    // %m/%d/%y, %T %H:%M:%S, %R %H:%M.
    char comp[64];
    k.eq(dttofmtasc(&d, comp, 40, "%D %T"), 0, "write %D %T");
    k.eq(std::string(comp), std::string("12/25/98 13:45:07"), "text of %D %T");
    // Read back (two-digit years by the DBCENTURY rule, here the current
    // century).
    dtime_t back{static_cast<int16_t>(kYS), {}};
    k.eq(dtcvfmtasc("12/25/24 13:45:07", "%D %T", &back), 0, "read %D %T");
    k.eq(dttofmtasc(&back, buf, 40, "%Y-%m-%d %H:%M:%S"), 0, "write it again");
    k.eq(std::string(buf), std::string("2024-12-25 13:45:07"), "the value read");
    k.eq(dttofmtasc(&back, comp, 40, "%D %T"), 0, "and written");
    k.eq(std::string(comp), std::string("12/25/24 13:45:07"), "as it was read");
    dtime_t hm2{static_cast<int16_t>(TU_DTENCODE(TU_HOUR, TU_MINUTE)), {}};
    k.eq(dtcvfmtasc("13:45", "%R", &hm2), 0, "read %R");
    k.eq(dttofmtasc(&hm2, buf, 40, "%H.%M"), 0, "write HOUR TO MINUTE");
    k.eq(std::string(buf), std::string("13.45"), "the %R value");
    k.eq(dtcvfmtasc("at 13:45:07 on 12/25/98", "at %T on %D", &back), 0, "among text");
    k.expect(dtcvfmtasc("13:45", "%T", &back) < 0, "%T needs its seconds");
    k.expect(dtcvfmtasc("12/25", "%D", &back) < 0, "%D needs its year");
    // The default: the locale's datetime format.
    dtime_t ys{static_cast<int16_t>(kYS), {}};
    rstrdtime("1998-12-25 13:45:07", &ys.dt_dec, kYS);
    struct tm t{};
    t.tm_year = 98, t.tm_mon = 11, t.tm_mday = 25, t.tm_hour = 13, t.tm_min = 45, t.tm_sec = 7;
    t.tm_wday = 5;
    char want[64];
    strftime(want, sizeof want, nc_nl_langinfo(ncx_env, NC_D_T_FMT), &t);
    k.eq(dttofmtasc(&ys, buf, 60, nullptr), 0, "default format");
    k.eq(std::string(buf), std::string(want), "the locale's datetime format, as strftime");
    // The locale-aware pair.
    dtime_t any{0, {}};
    k.eq(dlx_nc_convert_datetime(&any, "1998-12-25 13:45", "%Y-%m-%d %H:%M"), 0, "nc convert");
    k.eq(static_cast<int>(any.dt_qual), TU_DTENCODE(TU_YEAR, TU_MINUTE), "YEAR TO the last unit");
    k.eq(dlx_nc_format_datetime(buf, sizeof buf, &any, "%H:%M %d/%m/%Y"), 0, "nc format");
    k.eq(std::string(buf), std::string("13:45 25/12/1998"), "text");
    k.eq(dlx_nc_convert_datetime(&any, "x", "%F7"), -1, "bad format");
    k.eq(*_nc_ext_errno(), 22, "error number 22");
  });
  childtest::run({{"DBTIME", "%Y/%m/%d %H.%M"}, {"CLIENT_LOCALE", "C"}}, [](childtest::Checker& k) {
    dtime_t d{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_MINUTE)), {}};
    k.eq(dtcvfmtasc("1998/12/25 13.45", nullptr, &d), 0, "DBTIME reading");
    char buf[64];
    k.eq(dttofmtasc(&d, buf, 40, nullptr), 0, "DBTIME writing");
    k.eq(std::string(buf), std::string("1998/12/25 13.45"), "text");
  });
}

// Formats are kept per thread between calls (translated, with their
// qualifier): alternating formats, and DBTIME changing between calls, give
// what each call's own format says.
TEST(DatetimeFormats, KeptFormatsFollowEachCall) {
  childtest::run({{"DBTIME", "%Y/%m/%d %H.%M.%S"}, {"CLIENT_LOCALE", "C"}}, [](childtest::Checker& k) {
    dtime_t d = christmas(k);
    const WriteCase cases[] = {
        {"%Y-%m-%d %H:%M:%S", "1998-12-25 13:45:07"},
        {"%d.%m.%y", "25.12.98"},
        {"%4.2Y|%-5H|%.3m|%06Y|%3d|%_3d", "0098|   13|012|001998|025| 25"},
        {nullptr, "1998/12/25 13.45.07"},
        {"%H:%M", "13:45"},
        {"%A %j", "Friday 359"},
        {"%Y-%m-%d %H:%M:%S", "1998-12-25 13:45:07"},
    };
    char buf[64];
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        k.eq(dttofmtasc(&d, buf, 60, c.fmt), 0, c.fmt ? c.fmt : "DBTIME");
        k.eq(std::string(buf), std::string(c.want), c.fmt ? c.fmt : "DBTIME");
      }
    }
    // A qualifier of its own under each format.
    dtime_t hm{static_cast<int16_t>(TU_DTENCODE(TU_HOUR, TU_MINUTE)), {}};
    k.eq(dtcvfmtasc("07:08", "%H:%M", &hm), 0, "HOUR TO MINUTE");
    k.eq(dtcvfmtasc("1999/01/02 03.04.05", nullptr, &d), 0, "DBTIME reading");
    k.eq(dttofmtasc(&d, buf, 60, "%Y-%m-%d %H:%M:%S"), 0, "write");
    k.eq(std::string(buf), std::string("1999-01-02 03:04:05"), "the value DBTIME read");
    // DBTIME changed: the next call without a format follows it.
    setenv("DBTIME", "%d-%m-%Y", 1);
    k.eq(dttofmtasc(&d, buf, 60, nullptr), 0, "changed DBTIME");
    k.eq(std::string(buf), std::string("02-01-1999"), "the new DBTIME");
    dtime_t day{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_DAY)), {}};
    k.eq(dtcvfmtasc("03-04-2005", nullptr, &day), 0, "read under the new DBTIME");
    k.eq(dttofmtasc(&day, buf, 60, "%Y-%m-%d"), 0, "write it");
    k.eq(std::string(buf), std::string("2005-04-03"), "the value the new DBTIME read");
    unsetenv("DBTIME");
    k.expect(dtcvfmtasc("03-04-2005", nullptr, &day) < 0, "DBTIME gone: the locale's format");
  });
}

TEST(DatetimeFormats, Intervals) {
  intrvl_t i{static_cast<int16_t>(kD3H), {}};
  ASSERT_EQ(incvfmtasc("100 05", "%d %H", &i), 0);
  char text[64];
  rinvstr(&i.in_dec, kD3H, text);
  EXPECT_STREQ(text, " 100 05");
  intrvl_t hm{static_cast<int16_t>(TU_IENCODE(2, TU_HOUR, TU_MINUTE)), {}};
  ASSERT_EQ(incvfmtasc("5:3", "%H:%M", &hm), 0);
  rinvstr(&hm.in_dec, hm.in_qual, text);
  EXPECT_STREQ(text, "  5:03");
  EXPECT_EQ(incvfmtasc("", "%H:%M", &hm), -1272);
  EXPECT_EQ(incvfmtasc("5x3", "%H:%M", &hm), -1277);
  EXPECT_EQ(incvfmtasc("5:3", "%I:%M", &hm), -1276);
  EXPECT_EQ(incvfmtasc("5:3 junk", "%H:%M", &hm), -1277);
  intrvl_t frac{static_cast<int16_t>(TU_IENCODE(2, TU_SECOND, TU_F3)), {}};
  ASSERT_EQ(incvfmtasc("12.345", "%S%F3", &frac), 0);
  rinvstr(&frac.in_dec, frac.in_qual, text);
  EXPECT_STREQ(text, " 12.345");
  EXPECT_EQ(incvfmtasc("12 345", "%S%F3", &frac), -1271);

  intrvl_t neg{static_cast<int16_t>(kD3H), {}};
  rstrinv("-3 04", &neg.in_dec, kD3H);
  char out[32];
  ASSERT_EQ(intofmtasc(&neg, out, sizeof out, "%d %H"), 0);
  EXPECT_STREQ(out, "-03 04");
  EXPECT_EQ(intofmtasc(&neg, out, sizeof out, "%b"), -1276);
  ASSERT_EQ(intofmtasc(&neg, out, sizeof out, "%d %H%F"), 0);
  EXPECT_STREQ(out, "-03 04") << "no fraction in the interval: %F writes nothing";
  EXPECT_EQ(intofmtasc(&neg, out, 3, "%d %H"), -1273) << "shorter than the format";
  intrvl_t ds{static_cast<int16_t>(TU_IENCODE(3, TU_DAY, TU_F3)), {}};
  rstrinv("2 13:05:09.250", &ds.in_dec, ds.in_qual);
  ASSERT_EQ(intofmtasc(&ds, out, sizeof out, "%d days %I:%M:%S%F3"), 0);
  EXPECT_STREQ(out, "02 days 01:05:09.250");
  ASSERT_EQ(intofmtasc(&ds, out, sizeof out, "%H hours"), 0);
  EXPECT_STREQ(out, "61 hours") << "the first field carries the days";
}


// Every numeric directive the writer compiles, with its flags, widths and
// precisions, under the caller's format and under DBTIME; the text must fit
// length characters; a changed DBTIME takes effect on the next call.
TEST(DatetimeFormats, WrittenDirectivesAndWidths) {
  childtest::run({{"DBTIME", "%d.%m.%Y"}, {"NC_DATETIME", nullptr}, {"CLIENT_LOCALE", "C"}},
                 [](childtest::Checker& k) {
    constexpr int kYF5 = TU_DTENCODE(TU_YEAR, TU_F5);
    dtime_t d{static_cast<int16_t>(kYF5), {}};
    k.eq(dtcvfmtasc("1998-12-25 13:45:07.12345", "%Y-%m-%d %H:%M:%S.%F5", &d), 0, "read");
    dtime_t early{static_cast<int16_t>(kYF5), {}};
    k.eq(dtcvfmtasc("0005-01-02 03:04:05.00007", "%Y-%m-%d %H:%M:%S.%F5", &early), 0, "read early");
    dtime_t hm{static_cast<int16_t>(TU_DTENCODE(TU_HOUR, TU_MINUTE)), {}};
    k.eq(dtcvfmtasc("07:08", "%H:%M", &hm), 0, "read HOUR TO MINUTE");
    struct Case {
      dtime_t* v;
      const char* fmt;
      const char* want;
    } cases[] = {
        {&d, "%Y-%m-%d %H:%M:%S", "1998-12-25 13:45:07"},
        {&early, "%Y-%m-%d %H:%M:%S", "0005-01-02 03:04:05"},
        {&early, "%y|%iY|%iy", "05|0005|05"},
        {&d, "%y|%iY|%iy", "98|1998|98"},
        {&d, "%F|%F1|%F5|%3F|%.3F|%.5F", "12|1|12345|12|123|12345"},
        {&early, "%F|%F5|%.4F", "00|00007|0000"},
        {&d, "%6H|%-6H|%_4M|%04S|%.1S|%.4S|%8.3d|%.0m", "000013|    13|  45|0007|7|0007|00000025|12"},
        {&early, "%1Y|%2Y|%.2Y|%4.2Y|%-5Y|%_4Y", "5|05|05|0005|    5|   5"},
        {&d, "%% %H%%", "% 13%"},
        {&hm, "%H:%M", "07:08"},
        {&hm, "%H-%M%%", "07-08%"},
        {&d, "%H:%M", "13:45"},  // extended to the format's qualifier first
        {&d, "%d.%m.%Y %H:%M:%S.%F3 tail", "25.12.1998 13:45:07.123 tail"},
        {&d, nullptr, "25.12.1998"},
    };
    char buf[128];
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        const std::string what = c.fmt ? c.fmt : "DBTIME";
        std::memset(buf, 'x', sizeof buf);
        k.eq(dttofmtasc(c.v, buf, 100, c.fmt), 0, what);
        k.eq(std::string(buf), std::string(c.want), what + ": " + buf);
      }
    }
    // A 64-character field is the widest; a wider one is a bad format.
    k.eq(dttofmtasc(&d, buf, 100, "%64H"), 0, "width 64");
    k.eq(std::string(buf), std::string(62, '0') + "13", "width 64 text");
    k.eq(dttofmtasc(&d, buf, 100, "%65H"), -1276, "width 65");
    // The text must fit length characters, terminator apart.
    struct Room {
      const char* fmt;
      int len, rc;
    } rooms[] = {
        {"%Y-%m-%d", 10, 0}, {"%Y-%m-%d", 9, -1273}, {"%Y-%m-%d", 0, -1273},
        {"%H", 2, 0},        {"%H", 1, -1273},       {"%8H", 7, -1273},
        {nullptr, 10, 0},    {nullptr, 9, -1273},
    };
    for (const auto& r : rooms) {
      const std::string what = std::string(r.fmt ? r.fmt : "DBTIME") + " in " + std::to_string(r.len);
      std::memset(buf, 'x', sizeof buf);
      k.eq(dttofmtasc(&d, buf, r.len, r.fmt), r.rc, what);
      if (r.rc != 0) k.eq(buf[0], '\0', what + ": the empty text");
      else k.eq(std::strlen(buf), static_cast<size_t>(r.len), what + ": the whole text");
    }
    // DBTIME changed between calls, also to a text of the same length at
    // the same place, and removed.
    k.eq(dttofmtasc(&d, buf, 100, nullptr), 0, "DBTIME");
    setenv("DBTIME", "%m.%d.%Y", 1);
    k.eq(dttofmtasc(&d, buf, 100, nullptr), 0, "changed DBTIME");
    k.eq(std::string(buf), std::string("12.25.1998"), "the new DBTIME");
    static char entry[] = "DBTIME=%H:%M:%S";
    putenv(entry);
    k.eq(dttofmtasc(&d, buf, 100, nullptr), 0, "DBTIME in the caller's text");
    k.eq(std::string(buf), std::string("13:45:07"), "that text");
    std::memcpy(entry + 7, "%S:%M:%H", 8);
    k.eq(dttofmtasc(&d, buf, 100, nullptr), 0, "that text changed in place");
    k.eq(std::string(buf), std::string("07:45:13"), "the changed text");
    unsetenv("DBTIME");
    k.eq(dttofmtasc(&d, buf, 100, nullptr), 0, "DBTIME removed");
    k.eq(std::string(buf), std::string("Fri Dec 25 13:45:07 1998"), std::string("the locale's format: ") + buf);
    // The caller's text changed in place at the same address.
    char own[] = "%Y-%m-%d";
    k.eq(dttofmtasc(&d, buf, 100, own), 0, "own text");
    std::memcpy(own, "%d/%m/%Y", 8);
    k.eq(dttofmtasc(&d, buf, 100, own), 0, "own text changed");
    k.eq(std::string(buf), std::string("25/12/1998"), "the changed own text");
  });
}

// The writer's output for flags, widths and precisions of every numeric
// directive against the locale library's general writer on the same record.
TEST(DatetimeFormats, WrittenDirectivesMatchTheLocaleWriter) {
  childtest::run({{"CLIENT_LOCALE", "C"}}, [](childtest::Checker& k) {
    dtime_t d{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_F5)), {}};
    k.eq(dtcvfmtasc("2024-02-09 04:05:06.98765", "%Y-%m-%d %H:%M:%S.%F5", &d), 0, "read");
    loctime_t t{};
    t.lt_usec = 987650, t.lt_sec = 6, t.lt_min = 5, t.lt_hour = 4, t.lt_mday = 9, t.lt_mon = 1;
    t.lt_year = 124;
    const char* flags[] = {"", "-", "_", "0"};
    const char* widths[] = {"", "0", "1", "2", "3", "5", "7"};
    const char* precs[] = {"", ".", ".0", ".1", ".2", ".4", ".6"};
    const char* letters[] = {"Y", "y", "m", "d", "H", "M", "S", "F", "F3", "iY", "iy", "iF"};
    for (const char* l : letters)
      for (const char* f : flags)
        for (const char* w : widths)
          for (const char* p : precs) {
            const std::string fmt = std::string("<%") + f + w + p + l + ">";
            char tr[128], want[128], got[128];
            if (sqlrt::dt::translate_dbtime(fmt.c_str(), 1, tr, sizeof tr) != 0) continue;
            // The record holds the fields of the format's qualifier only,
            // the fraction cut to its digits.
            const int q = fmtqual(tr);
            if (q <= 0) continue;  // copied as it is
            const sqlrt::dt::Qual u = sqlrt::dt::qual_of(q);
            loctime_t r{};
            r.lt_mday = 1;
            if (u.has(0)) r.lt_year = t.lt_year;
            if (u.has(1)) r.lt_mon = t.lt_mon;
            if (u.has(2)) r.lt_mday = t.lt_mday;
            if (u.has(3)) r.lt_hour = t.lt_hour;
            if (u.has(4)) r.lt_min = t.lt_min;
            if (u.has(5)) r.lt_sec = t.lt_sec;
            static const int cut[6] = {1000000, 100000, 10000, 1000, 100, 10};
            const int fd = u.frac_digits();
            if (fd > 0) r.lt_usec = t.lt_usec / cut[fd] * cut[fd];
            const int n = nc_mbsftime(ncx_env, want, 100, tr, &r);
            const int rc = dttofmtasc(&d, got, 99, fmt.c_str());
            k.eq(rc == 0, n > 0, fmt + " result");
            if (rc == 0 && n > 0) k.eq(std::string(got), std::string(want), fmt + " " + tr + " got " + got + " want " + want);
          }
  });
}

// Each thread keeps its own compiled format: threads writing under
// different formats at once each get their own text.
TEST(DatetimeFormats, ThreadsKeepTheirOwnWritingFormat) {
  childtest::run({{"DBTIME", "%H.%M.%S"}, {"CLIENT_LOCALE", "C"}}, [](childtest::Checker& k) {
    dtime_t d = christmas(k);
    const WriteCase cases[] = {
        {"%Y-%m-%d", "1998-12-25"}, {"%d/%m/%y %H", "25/12/98 13"},
        {nullptr, "13.45.07"},      {"%6M|%.1S", "000045|7"},
    };
    int bad[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        char buf[64];
        for (int n = 0; n < 2000; ++n) {
          const WriteCase& c = cases[(i + n / 500) % 4];
          dtime_t v = d;
          if (dttofmtasc(&v, buf, 60, c.fmt) != 0 || std::strcmp(buf, c.want) != 0) ++bad[i];
        }
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) k.eq(bad[i], 0, "thread " + std::to_string(i));
  });
}

}  // namespace
