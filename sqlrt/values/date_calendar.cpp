// Day counts and the Gregorian calendar: day 1 is 1 January 1900, the range
// runs from 1 January of year 1 (-693594) to 31 December 9999 (2958464).
#include "date_internal.h"

namespace {

constexpr int16_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before the first of each month in a common year.
constexpr int16_t kBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

}  // namespace

namespace sqlrt::date {

bool leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_days(int month, int year) {
  return month == 2 && leap(year) ? 29 : kMonthDays[month - 1];
}

int day_of_year(int month, int day, int year) {
  return kBefore[month - 1] + (month > 2 && leap(year) ? 1 : 0) + day - 1;
}

}  // namespace sqlrt::date

using namespace sqlrt::date;

extern "C" {

SQLRT_API int rjulmdy(int32_t date, int16_t mdy[3]) {
  if (date == kNullDate) {
    mdy[0] = mdy[1] = mdy[2] = 0;
    return 0;
  }
  if (date < kMinDate || date > kMaxDate) {
    mdy[0] = mdy[1] = mdy[2] = 0;
    return -1210;
  }
  int32_t a = date + 693594;
  const int32_t c4 = (4 * a + 3) / 146097;
  a -= (146097 * c4) / 4;
  const int32_t y4 = (4 * a + 3) / 1461;
  a -= (1461 * y4) / 4;
  const int year = 100 * c4 + y4 + 1;
  // Day of the year from 1; the month is the last one starting before it.
  int d = a + 1;
  const int lp = leap(year) ? 1 : 0;
  int month = (d + 30) / 31;  // never past the month sought
  if (month < 12 && d > kBefore[month] + (month >= 2 ? lp : 0)) ++month;
  d -= kBefore[month - 1] + (month > 2 ? lp : 0);
  mdy[0] = static_cast<int16_t>(month);
  mdy[1] = static_cast<int16_t>(d);
  mdy[2] = static_cast<int16_t>(year);
  return 0;
}

SQLRT_API int rmdyjul(int16_t mdy[3], int32_t* date) {
  const int month = mdy[0], day = mdy[1], year = mdy[2];
  if (month == 0 && day == 0 && year == 0) {
    *date = kNullDate;
    return 0;
  }
  if (year < 1 || year > 9999) return -1204;
  if (month < 1 || month > 12) return -1205;
  if (day < 1 || day > month_days(month, year)) return -1206;
  const int32_t y = year - 1;
  *date = ((y % 100) * 1461) / 4 + (y / 100) * 146097 / 4 + day - 693595 +
          day_of_year(month, 1, year);
  return 0;
}

SQLRT_API int rleapyear(int year) { return leap(year) ? 1 : 0; }

SQLRT_API int rdayofweek(int32_t date) {
  if (date == kNullDate) return 0;
  // Days before year 1 never reach here from valid dates; keep the result in 0..6 anyway.
  int r = static_cast<int>((static_cast<int64_t>(date) + 693595) % 7);
  return r < 0 ? r + 7 : r;
}

}  // extern "C"

// The same entry points with a leading underscore.
SQLRT_ALIAS(int, _rjulmdy, rjulmdy, (int32_t, int16_t*));
SQLRT_ALIAS(int, _rmdyjul, rmdyjul, (int16_t*, int32_t*));
SQLRT_ALIAS(int, _rleapyear, rleapyear, (int));
SQLRT_ALIAS(int, _rdayofweek, rdayofweek, (int32_t));
