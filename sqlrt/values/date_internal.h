// Shared pieces of the date conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlrt/rtalloc.h"
#include "sqlrt/date.h"
#include "sqlrt/export.h"

namespace sqlrt::date {

constexpr int32_t kNullDate = DATE_NULL;
constexpr int32_t kMinDate = DATE_MIN;
constexpr int32_t kMaxDate = DATE_MAX;

bool leap(int year);
int month_days(int month, int year);
// Days of the year before month/day (0 for 1 January).
int day_of_year(int month, int day, int year);

// Field kinds of a date order.
enum Field : int8_t { kDay = 1, kMonth = 2, kYear = 3 };

struct Order {
  Field f[3] = {kMonth, kDay, kYear};
};

// Result of translating a picture ("mm/dd/yyyy") into a locale format.
struct Picture {
  Order order;
  int era_kind = 0;
  sqlrt::rt_string format;
};
// 0, -1212 (a field missing) or -1211.
int translate_picture(std::string_view picture, Picture& out);

// The picture of a DBDATE value ("MDY4/" gives "mm/dd/yyyy"); empty when
// the value is not valid. At most 10 characters: held in the string itself,
// never allocated.
SQLRT_API std::string dbdate_picture(std::string_view dbdate);

// Reads a date with a known field order: the numeric scan, then the field
// scan. preset_null: the date is set to null first (rstrdate).
int scan_date(const char* text, const Order& order, int era_kind, const char* locale_format,
              int32_t* date);

// Writes a date with a locale format into buf (size bytes). 0 or an error.
int format_date(int32_t date, const char* format, char* buf, int size);

// Maps a locale library error number of a date parse or format to a code.
int map_locale_error(int err);

// The current date format: 0 and the state, or -1212.
struct FormatState {
  bool set = false;
  bool order_known = false;
  Order order;
  int era_kind = 0;
  sqlrt::rt_string format;
};
const FormatState* current_format();

// The display width of the current date format (Type information).
int display_width();

}  // namespace sqlrt::date

// Locale services of the date conversions (date_locale.cpp).
namespace sqlrt::date {

// 0 when the client locale is ready, else the code the date functions return.
int locale_check();
// Lower-cased through the client locale.
sqlrt::rt_string lower(std::string_view text);
// Full (true) or abbreviated month names in lower case, locale names first,
// then the English ones; position % 12 + 1 is the month.
const sqlrt::rt_vector<sqlrt::rt_string>& month_names(bool full);
// The two era-name lists (lower case); empty when the locale has no eras.
const sqlrt::rt_vector<sqlrt::rt_string>& era_names(int which);
bool has_eras();
bool gregorian();
// DBCENTURY letter ('P', 'F', 'C', 'R') or 0 when unset or invalid.
char century_letter();
// Parses text with a locale format into month, day, year (day preset to 1):
// 0, or a code of map_locale_error.
int parse_with_format(const char* text, const char* format, int16_t mdy[3]);

}  // namespace sqlrt::date
