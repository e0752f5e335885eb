// Time conversions between seconds since 1970, DOS date and time and Win32
// file times; compare functions; migration statistics.
#include "cbx/timeconv.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <hostbase/catalog.h>
#include <hostbase/timefmt.h>

namespace {

// Below this a time has no DOS form (30 December 1979 UTC).
constexpr int32_t kDosFloor = 315360000;
// Seconds from 1 January 1601 to 1 January 1970.
constexpr int64_t kFileTimeEpoch = 11644473600LL;
// A file time counts steps of 100 nanoseconds, so one second holds ten million of them.
constexpr int64_t kTicks = 10000000;

// Reads the fields as local time. mktime carries fields that are out of range, so 31 February ends
// up in March. Failure and results outside 32 bits both give 0, which callers read as "no time".
int32_t local_to_unix(struct tm* tm) {
  // The zone decides whether daylight saving applies at that local time.
  tm->tm_isdst = -1;
  time_t t = mktime(tm);
  if (t == static_cast<time_t>(-1) || t < INT32_MIN || t > INT32_MAX) return 0;
  return static_cast<int32_t>(t);
}

}  // namespace

extern "C" {

// Compares instead of subtracting, because the difference of two unsigned values, such as 0 and
// 4294967295, need not fit an int.
CBX_EXPORT int comp_u_long(const void* a, const void* b) {
  uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

CBX_EXPORT int comp_u_time(const void* a, const void* b) { return comp_u_long(a, b); }

// The search uses the order of comp_u_long, so the array must be sorted ascending as unsigned
// numbers.
CBX_EXPORT int32_t is_arraymem(uint32_t value, const uint32_t* array, int32_t count) {
  if (!array || count <= 0) return 0;
  return local_bsearch(&value, array, static_cast<size_t>(count), sizeof *array, comp_u_long) != nullptr;
}

CBX_EXPORT int32_t is_in_time_array(uint32_t t, const uint32_t* array, int32_t count) {
  if (!array || count <= 0) return 0;
  return local_bsearch(&t, array, static_cast<size_t>(count), sizeof *array, comp_u_time) != nullptr;
}

// The date holds years since 1980 in its top 7 bits, then 4 bits of month and 5 of day. The time
// holds 5 bits of hour, 6 of minute and 5 of two-second steps. Date 0x5821 with time 0x6000 is 1
// January 2024, 12:00:00 local time.
CBX_EXPORT int32_t dostounixtime(uint16_t dosdate, uint16_t dostime) {
  if (dosdate == 0 && dostime == 0) return 0;
  struct tm tm {};
  tm.tm_mday = dosdate & 0x1f;
  tm.tm_mon = ((dosdate >> 5) & 0xf) - 1;
  tm.tm_year = (dosdate >> 9) + 80;
  tm.tm_sec = (dostime & 0x1f) * 2;
  tm.tm_min = (dostime >> 5) & 0x3f;
  tm.tm_hour = dostime >> 11;
  return local_to_unix(&tm);
}

CBX_EXPORT void unixtodostime(const int32_t* t, uint16_t* dosdate, uint16_t* dostime) {
  *dosdate = 0;
  *dostime = 0;
  // A first test before the zone is applied. Both outputs are already 0, so each early return
  // reports "no time".
  if (*t < kDosFloor) return;
  const struct tm* tm = pc_localtime(t);
  // The floor lies in 1979 in zones east of UTC.
  if (!tm || tm->tm_year < 80) return;
  *dosdate = static_cast<uint16_t>(((tm->tm_year - 80) << 9) | ((tm->tm_mon + 1) << 5) | tm->tm_mday);
  *dostime = static_cast<uint16_t>((tm->tm_hour << 11) | (tm->tm_min << 5) | (tm->tm_sec / 2));
}

CBX_EXPORT int32_t ConvertDOSTimeToCalendar(uint32_t dos) {
  if (dos == 0) return 0;
  return dostounixtime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos & 0xffff));
}

// The date goes in the high half and the time in the low half. DOS seconds are stored halved, so
// 12:00:01 comes back as 12:00:00.
CBX_EXPORT uint32_t ConvertCalendarToDOSTime(int32_t t) {
  uint16_t d, tm;
  unixtodostime(&t, &d, &tm);
  return (uint32_t{d} << 16) | tm;
}

CBX_EXPORT int32_t win32tounixtime(cbx_filetime ft) {
  const uint64_t v = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  const int64_t s = static_cast<int64_t>(v / kTicks) - kFileTimeEpoch;
  // -1 is mapped to 0 as well, in line with local_to_unix, where -1 means failure.
  if (s < INT32_MIN || s > INT32_MAX || s == -1) return 0;
  return static_cast<int32_t>(s);
}

CBX_EXPORT cbx_filetime unixtowin32time(int32_t t) {
  // Widened before the sum. Even the lowest 32-bit time stays positive after the shift to 1601, so
  // the cast to unsigned keeps its value.
  const uint64_t v = static_cast<uint64_t>((int64_t{t} + kFileTimeEpoch) * kTicks);
  return cbx_filetime{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// Reads "name=value" items parted by one space. A null text succeeds with all fields zero, and a
// malformed item returns 0 with the fields still zero.
CBX_EXPORT int32_t migstats_parse(const char* text, migstats_t* out) {
  memset(out, 0, sizeof *out);
  if (!text) return 1;
  static const char* const names[] = {"date",        "premig files", "premig k", "mig files",
                                      "mig k",       "demig files",  "demig k"};
  int32_t vals[7] = {};
  const char* item = text;
  bool at_end = false;
  for (;;) {
    const char* eq = strchr(item, '=');
    if (!eq) break;
    const char* vstart = eq + 1;
    const char* vend = vstart;
    while (*vend && *vend != ' ') ++vend;
    char* stop = nullptr;
    const long v = strtol(vstart, &stop, 0);
    // The value must fill the whole stretch up to the space or the end. Base 0 also admits
    // hexadecimal and octal. The range covers signed and unsigned 32-bit values.
    if (stop != vend || vend == vstart || v < INT32_MIN || v > static_cast<long>(UINT32_MAX)) return 0;
    const size_t nlen = static_cast<size_t>(eq - item);
    int which = -1;
    for (int i = 0; i < 7; ++i) {
      // Names may be shortened, and the first match in table order wins: "mig" selects "mig
      // files", so "mig k" has to be written in full.
      if (nlen <= strlen(names[i]) && vdstrncmp(item, names[i], nlen) == 0) {
        which = i;
        break;
      }
    }
    if (which < 0) return 0;
    vals[which] = static_cast<int32_t>(static_cast<uint32_t>(v));
    at_end = *vend == '\0';
    item = at_end ? vend : vend + 1;
  }
  // Copies the seven values as one block, so the structure must begin with seven 32-bit fields in
  // the order of names.
  memcpy(out, vals, sizeof vals);
  return at_end ? 1 : 0;
}

}  // extern "C"
