// Datetime and interval arithmetic, differences, comparison, extension and
// interval copies on random values of every qualifier range, against Python's
// datetime and timedelta (and a month model, datetime_oracle.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/datetime.h"
#include "ntest/command.h"

namespace {

// The tests folder (the tools folder is compiled in as an absolute path).
std::string here() { return std::filesystem::path(SQLRT_TEST_TOOLS).parent_path().string(); }

// The code below relies on the spacing of these values: units lie 2 apart starting with year at 0,
// so u / 2 indexes a table of six fields, and the fraction codes follow TU_SECOND one by one, so e
// - TU_SECOND is the number of digits. In both arrays the entries from index 2 on are the day-time
// ones.
const int kUnits[] = {TU_YEAR, TU_MONTH, TU_DAY, TU_HOUR, TU_MINUTE, TU_SECOND};
const int kEnds[] = {TU_YEAR, TU_MONTH, TU_DAY, TU_HOUR, TU_MINUTE, TU_SECOND,
                     TU_F1,   TU_F2,    TU_F3,  TU_F4,   TU_F5};

// Stands in for time() so that fields taken from the clock are the same on each run and can be
// matched by Python.
time_t fixed_clock(time_t* t) {
  const time_t v = 992563200;  // 2001-06-15 00:00:00 UTC
  if (t) *t = v;
  return v;
}

struct Gen {
  // The seed is fixed, so a failing case comes back on the next run with the same standard
  // library. Adding or moving a draw changes the values that follow.
  std::mt19937_64 rng{20261226};
  int64_t in(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }

  // A datetime text of qualifier s..e; year fixed when year > 0.
  std::string datetime(int s, int e, int year = 0) {
    const int y = year ? year : static_cast<int>(in(1, 9999));
    const int m = static_cast<int>(in(1, 12));
    int16_t mdy[3] = {static_cast<int16_t>(m), 1, static_cast<int16_t>(y)};
    int dim = 31;
    // Finds the length of the month by trying days from 31 down until rmdyjul accepts one; for
    // February 2001 that is 28 at the fourth try.
    for (int d = 31; d >= 28; --d) {
      mdy[1] = static_cast<int16_t>(d);
      int32_t j;
      if (rmdyjul(mdy, &j) == 0) {
        dim = d;
        break;
      }
    }
    // Draws all fields even if the qualifier uses few of them. Initializers in braces are
    // evaluated left to right, which keeps the order of the draws fixed.
    const int64_t v[6] = {y, m, in(1, dim), in(0, 23), in(0, 59), in(0, 59)};
    std::string t;
    // Whole fields only; a fraction is added after the loop. DAY TO MINUTE, for example, gives "15
    // 09:30", with no separator before the first field.
    for (int u = s; u <= (e > TU_SECOND ? TU_SECOND : e); u += 2) {
      char buf[16];
      if (u != s) t += u == TU_MONTH || u == TU_DAY ? '-' : u == TU_HOUR ? ' ' : ':';
      std::snprintf(buf, sizeof buf, u == TU_YEAR ? "%04lld" : "%02lld", static_cast<long long>(v[u / 2]));
      t += buf;
    }
    if (e > TU_SECOND) {
      t += '.';
      for (int i = 0; i < e - TU_SECOND; ++i) t += static_cast<char>('0' + in(0, 9));
    }
    return t;
  }

  // An interval text of qualifier s..e whose first field has at most w digits.
  std::string interval(int s, int e, int w) {
    std::string t = in(0, 1) ? "-" : "";
    const int digits = static_cast<int>(in(1, w));
    // The leading digit may be 0, so the number can be shorter than drawn: 0, 0, 7 gives "7". It
    // is never longer than w digits.
    int64_t first = in(0, 9);
    for (int i = 1; i < digits; ++i) first = first * 10 + in(0, 9);
    t += std::to_string(first);
    // Largest value of each field when it is not the first. Year and day have 0 because an
    // interval can only begin with them: year-month and day-time intervals do not mix.
    const int lim[6] = {0, 11, 0, 23, 59, 59};
    for (int u = s + 2; u <= (e > TU_SECOND ? TU_SECOND : e); u += 2) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%c%02lld", u == TU_MONTH ? '-' : u == TU_HOUR ? ' ' : ':',
                    static_cast<long long>(in(0, lim[u / 2])));
      t += buf;
    }
    if (e > TU_SECOND) {
      t += '.';
      for (int i = 0; i < e - TU_SECOND; ++i) t += static_cast<char>('0' + in(0, 9));
    }
    return t;
  }
};

// line is the question for the script and got the runtime's answer to it, either a text or an
// error.
struct Case {
  std::string line, got;
};

std::vector<std::string> python(const std::vector<Case>& cases) {
  // A file of this process's own: test runs side by side share TempDir().
  const std::string in = ::testing::TempDir() + "/dt_oracle_in." + std::to_string(::getpid()) + ".txt";
  {
    // The inner block closes the stream, so the data is on file before the script reads it.
    std::ofstream f(in);
    for (const auto& c : cases) f << c.line << "\n";
  }
  const std::string cmd = "python3 " + here() + "/datetime_oracle.py < " + in;
  std::vector<std::string> out = ntest::lines(ntest::run(cmd).out);
  std::remove(in.c_str());
  return out;
}

// Errors become text too, so that a refused operation is compared with Python's answer just like a
// result.
std::string err(int rc) { return "ERR " + std::to_string(rc); }

TEST(DatetimeOracle, RandomValuesOfEveryQualifierAgreeWithPython) {
  // UTC makes the fixed clock read 15 June 2001 in local time as well.
  childtest::run({{"TZ", "UTC"}, {"DBTODAY", nullptr}}, [](childtest::Checker& k) {
    _dltxcexp(CEXP_TIME, reinterpret_cast<cexp_fn>(fixed_clock), 0);
    Gen g;
    std::vector<Case> cases;
    char buf[128];
    // Datetime plus interval.
    for (int n = 0; n < 6000; ++n) {
      const int s = kUnits[g.in(0, 5)];
      int e;
      do e = kEnds[g.in(0, 10)]; while (e < s);
      // A value that starts at the month has no year in its text, so its day is drawn for 2001,
      // the year of the fixed clock. That keeps 02-29 out.
      const std::string dtext = g.datetime(s, e, s == TU_MONTH ? 2001 : 0);
      int is, ie, w;
      // Year-month intervals are used when the datetime ends before the day, and otherwise for
      // about a third of the values that start at year or month. The rest get day-time intervals.
      if (s <= TU_MONTH && (e < TU_DAY || g.in(0, 2) == 0)) {
        is = s == TU_YEAR ? (g.in(0, 1) ? TU_YEAR : TU_MONTH) : TU_MONTH;
        // Adding months to a value that holds only a year is left out, so fewer than 6000 cases
        // may result.
        if (e < is) continue;
        ie = is == TU_YEAR && e >= TU_MONTH && g.in(0, 1) ? TU_MONTH : is;
        w = is == TU_YEAR ? 4 : 5;
      } else {
        if (e < TU_DAY) continue;
        // Redraws until the interval's fields lie within those of the datetime.
        do is = kUnits[g.in(2, 5)]; while (is < s || is > e);
        do ie = kEnds[g.in(2, 10)]; while (ie < is || ie > e);
        w = static_cast<int>(g.in(1, 9));
      }
      const int dq = TU_DTENCODE(s, e), iq = TU_IENCODE(w, is, ie);
      // Days are held to six digits, at most about 2,738 years. Nine digits would push most sums
      // out of the range of years 1 to 9999, which has only 3,652,059 days.
      const std::string itext = g.interval(is, ie, is == TU_DAY ? (w > 6 ? 6 : w) : w);
      dtime_t d{static_cast<int16_t>(dq), {}}, r{};
      intrvl_t i{static_cast<int16_t>(iq), {}};
      // The generator makes only valid texts here, so a refusal is a failure and not a case to
      // skip.
      if (rstrdtime(dtext.c_str(), &d.dt_dec, dq) != 0 || rstrinv(itext.c_str(), &i.in_dec, iq) != 0) {
        k.expect(false, "reading " + dtext + " / " + itext);
        continue;
      }
      const int rc = dtaddinv(&d, &i, &r);
      std::string got = err(rc);
      if (rc == 0) {
        rdtimestr(&r.dt_dec, dq, buf);
        got = buf;
      }
      cases.push_back({"add|" + dtext + "|" + std::to_string(s) + "|" + std::to_string(e) + "|" +
                           itext + "|" + std::to_string(is) + "|" + std::to_string(ie),
                       got});
    }
    // Differences and comparison of YEAR TO e values.
    for (int n = 0; n < 3000; ++n) {
      const int e = kEnds[g.in(0, 10)];
      const int q = TU_DTENCODE(TU_YEAR, e);
      const std::string a = g.datetime(TU_YEAR, e), b = g.datetime(TU_YEAR, e);
      dtime_t x{static_cast<int16_t>(q), {}}, y{static_cast<int16_t>(q), {}};
      rstrdtime(a.c_str(), &x.dt_dec, q);
      rstrdtime(b.c_str(), &y.dt_dec, q);
      // Without days the difference is counted in months, otherwise from days down to e. The
      // widths hold the extremes: years 1 to 9999 span at most 119,987 months and 3,652,058 days.
      intrvl_t diff{static_cast<int16_t>(e < TU_DAY ? TU_IENCODE(6, TU_MONTH, TU_MONTH)
                                                    : TU_IENCODE(9, TU_DAY, e)),
                    {}};
      const int rc = dtsub(&x, &y, &diff);
      std::string got = err(rc);
      if (rc == 0) {
        rinvstr(&diff.in_dec, diff.in_qual, buf);
        got = buf;
      }
      const std::string tail = "|" + std::to_string(TU_YEAR) + "|" + std::to_string(e);
      cases.push_back({"sub|" + a + "|" + b + tail, got});
      // The packed decimals can be compared directly because both values have the same qualifier.
      cases.push_back({"cmp|" + a + "|" + b + tail, std::to_string(deccmp(&x.dt_dec, &y.dt_dec))});
    }
    // Extension between any two datetime qualifiers (the clock fills the
    // fields in front of the source's).
    for (int n = 0; n < 3000; ++n) {
      const int s = kUnits[g.in(0, 5)], s2 = kUnits[g.in(0, 5)];
      int e, e2;
      do e = kEnds[g.in(0, 10)]; while (e < s);
      do e2 = kEnds[g.in(0, 10)]; while (e2 < s2);
      // The year is random here, so a month-day text may be 02-29 from a leap year with no year to
      // support it. Such a text is passed over below if it cannot be read.
      const std::string text = g.datetime(s, e);
      dec_t v, r;
      if (rstrdtime(text.c_str(), &v, TU_DTENCODE(s, e)) != 0) continue;  // 31 Feb without a year
      // For example, 09:30 extended to YEAR TO MINUTE becomes 2001-06-15 09:30 under the fixed
      // clock.
      const int rc = rdtextend(&v, TU_DTENCODE(s, e), &r, TU_DTENCODE(s2, e2));
      std::string got = err(rc);
      if (rc == 0) {
        rdtimestr(&r, TU_DTENCODE(s2, e2), buf);
        got = buf;
      }
      char line[160];
      std::snprintf(line, sizeof line, "ext|%s|%d|%d|%d|%d", text.c_str(), s, e, s2, e2);
      cases.push_back({line, got});
    }
    // Interval copies between day-time qualifiers.
    for (int n = 0; n < 4000; ++n) {
      int s, e, s2, e2;
      s = kUnits[g.in(2, 5)];
      do e = kEnds[g.in(2, 10)]; while (e < s);
      s2 = kUnits[g.in(2, 5)];
      do e2 = kEnds[g.in(2, 10)]; while (e2 < s2);
      const int w = static_cast<int>(g.in(1, 9)), w2 = static_cast<int>(g.in(1, 9));
      // The target is drawn independently of the source, so its first field may be too narrow for
      // the value; an error from that is compared as well.
      const int q = TU_IENCODE(w, s, e), q2 = TU_IENCODE(w2, s2, e2);
      const std::string text = g.interval(s, e, w);
      dec_t v, r;
      if (rstrinv(text.c_str(), &v, q) != 0) {
        k.expect(false, "reading interval " + text);
        continue;
      }
      const int rc = rinvcopy(&v, q, &r, q2);
      std::string got = err(rc);
      if (rc == 0) {
        rinvstr(&r, q2, buf);
        got = buf;
      }
      char line[256];
      // Both widths go to the script, unlike in the addition cases.
      std::snprintf(line, sizeof line, "ivc|%s|%d|%d|%d|%d|%d|%d", text.c_str(), w, s, e, w2, s2, e2);
      cases.push_back({line, got});
    }
    const std::vector<std::string> want = python(cases);
    // A script that stops early gives fewer lines, which the loop below would not notice, as it
    // ends with the shorter list.
    k.eq(want.size(), cases.size(), "one answer per case");
    int bad = 0;
    for (size_t n = 0; n < cases.size() && n < want.size(); ++n) {
      // The first 20 disagreements are listed; the total is still counted for the final check.
      if (cases[n].got != want[n] && ++bad <= 20)
        k.expect(false, cases[n].line + ": got '" + cases[n].got + "', Python '" + want[n] + "'");
    }
    k.eq(bad, 0, "disagreements");
  });
}

}  // namespace
