// Time texts: fixed numeric forms, localised strftime forms and zone helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "hb_internal.h"

extern "C" {
const char DOS_Epoch[] = " 1-01-80 12:00a";
}

namespace {

// Size of each function's own buffer, and the limit localised works to. A caller's buffer arrives
// without a size, so one passed to an i18n_ function needs room for up to this many bytes.
constexpr size_t kLocalSize = 600;
std::once_flag tz_once;

// POSIX does not require localtime_r to read the zone settings, so tzset must have run first. It
// also fills timezone and tzname, which functions below read directly.
void zone_setup() {
  std::call_once(tz_once, [] {
    hb::ProcLock l;
    tzset();
    hb::proc()->tz_ready = true;
  });
}

bool local(time_t t, struct tm* out) {
  zone_setup();
  return localtime_r(&t, out) != nullptr;
}

// The broken-down local time; the fixed Thursday 1 January 1970 for t <= 0.
bool pc_local(int32_t t, struct tm* out) {
  if (t <= 0) {
    // The zeroed fields mean midnight in January. No zone is applied, so a time of 0 reads the
    // same everywhere instead of falling on 31 December 1969 west of Greenwich.
    std::memset(out, 0, sizeof *out);
    out->tm_year = 70;
    out->tm_mday = 1;
    out->tm_wday = 4;
    return true;
  }
  return local(t, out);
}

std::string asctext(const struct tm& tm) {
  char buf[64];
  // The blanks keep the 25-character width of a normal result, so callers that cut the text by
  // column still work.
  if (!asctime_r(&tm, buf)) return std::string(24, ' ') + "\n";
  return buf;
}

// ctime text (26 bytes with newline and terminator).
std::string ctime_text(int32_t t) {
  zone_setup();
  // timezone counts seconds west of UTC, so this turns away times before 1 January 1970 local
  // time. At 18000 (five hours west), 17999 gives blanks and 18000 gives midnight.
  if (t < timezone) return std::string(24, ' ') + "\n";
  struct tm tm;
  if (!local(t, &tm)) return std::string(24, ' ') + "\n";
  return asctext(tm);
}

char* put(char* buf, size_t size, const std::string& s) {
  std::snprintf(buf, size, "%s", s.c_str());
  return buf;
}

char* forever(char* buf) { return put(buf, kLocalSize, "forever"); }
char* i18n_forever(char* buf) { return put(buf, kLocalSize, hb::cat(189, "forever")); }

// Returns null when the time cannot be broken down, and the caller then supplies its own text.
// With utc set no zone offset is added, so t can be read as a length of time.
char* localised(int32_t t, char* buf, const char* fmt, bool utc) {
  struct tm tm;
  if (utc) {
    time_t tt = t;
    if (t < 0 || !gmtime_r(&tt, &tm)) return nullptr;
  } else if (!pc_local(t, &tm)) {
    return nullptr;
  }
  vdstrftime(buf, kLocalSize, fmt, &tm);
  return buf;
}

// Each function that uses this gets a separate buffer per thread, so a result lasts until the same
// function is called again on that thread. It expands to a declaration and an if, so it belongs at
// the top of a function body.
#define OWN_BUFFER(b)                       \
  static thread_local char own_[kLocalSize]; \
  if (!(b)) (b) = own_

}  // namespace

extern "C" {

HB_EXPORT struct tm* pc_localtime(const int32_t* t) {
  static thread_local struct tm tm;
  if (!pc_local(t ? *t : 0, &tm)) return nullptr;
  return &tm;
}

HB_EXPORT char* pc_ctime(const int32_t* t) {
  static thread_local char buf[32];
  return put(buf, sizeof buf, ctime_text(t ? *t : 0));
}

HB_EXPORT char* nctime(const int32_t* t, char* out) {
  OWN_BUFFER(out);
  int32_t v = t ? *t : 0;
  if (v == HB_FOREVER) return forever(out);
  // Cutting at 24 drops the newline, and the 25th byte is the terminator.
  return put(out, 25, ctime_text(v).substr(0, 24));
}

HB_EXPORT char* friendly_time(const int32_t* t, char* out) {
  OWN_BUFFER(out);
  struct tm tm;
  pc_local(t ? *t : 0, &tm);
  std::string a = asctext(tm).substr(0, 16) + " " + std::to_string(tm.tm_year + 1900);
  std::string r;
  // Runs of blanks shrink to one, so "Thu Jan  1 00:00 1970" becomes "Thu Jan 1 00:00 1970".
  for (char c : a)
    if (!(c == ' ' && !r.empty() && r.back() == ' ')) r += c;
  return put(out, 64, r);
}

HB_EXPORT char* gmt_ctime(const int32_t* t, char* out) {
  OWN_BUFFER(out);
  int32_t v = t ? *t : 0;
  if (v == HB_FOREVER) return forever(out);
  struct tm tm;
  pc_local(v, &tm);
  std::string a = asctext(tm);
  int32_t east = seceastgmt(&tm);
  // The sign is split off so that the division works on a positive number: -12600 seconds gives
  // 210 minutes, printed as -0330.
  char sign = east < 0 ? '-' : '+';
  int32_t m = (east < 0 ? -east : east) / 60;
  std::snprintf(out, 64, "%.19s GMT%c%.2d%.2d %.4s", a.c_str(), sign, m / 60, m % 60,
                a.size() >= 24 ? a.c_str() + 20 : "");
  return out;
}

HB_EXPORT char* dtime(const int32_t* t, char* out) {
  OWN_BUFFER(out);
  int32_t v = t ? *t : 0;
  if (v == HB_FOREVER) return forever(out);
  struct tm tm;
  if (v > 0 && local(v, &tm) && tm.tm_year + 1900 >= 1980) {
    // Hours 0 and 12 both print as 12, told apart by the a or p; 15:05 on 7 March 2024 gives "
    // 3-07-24  3:05p".
    int h = tm.tm_hour % 12;
    if (h == 0) h = 12;
    std::snprintf(out, 32, "%2d-%02d-%02d %2d:%02d%c", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, h,
                  tm.tm_min, tm.tm_hour >= 12 ? 'p' : 'a');
    return out;
  }
  return put(out, 32, DOS_Epoch);
}

HB_EXPORT char* short_time(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (t == HB_FOREVER) return forever(buf);
  struct tm tm;
  if (!pc_local(t, &tm)) {
    // Padded to eight columns, the width of the date printed below.
    std::snprintf(buf, 32, "%8.8s", "no date");
    return buf;
  }
  std::snprintf(buf, 32, "%2d/%2.2d/%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
  return buf;
}

HB_EXPORT char* long_time(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (t == HB_FOREVER) return forever(buf);
  struct tm tm;
  if (!pc_local(t, &tm)) {
    std::snprintf(buf, 32, "%17.17s", "-----no time-----");
    return buf;
  }
  std::snprintf(buf, 32, "%2d/%2.2d/%2.2d %2d:%2.2d:%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

HB_EXPORT char* day_hm(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  std::string c = ctime_text(t);
  // Takes the weekday from column 0 and hh:mm:ss from column 11 of the ctime text. A time that
  // ctime_text refuses comes out as blanks.
  std::snprintf(buf, 32, "%3.3s %8.8s", c.c_str(), c.size() >= 19 ? c.c_str() + 11 : "");
  return buf;
}

HB_EXPORT char* i18n_long_time(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (t == HB_FOREVER) return i18n_forever(buf);
  if (!localised(t, buf, "%x %X", false)) return put(buf, kLocalSize, hb::cat(59, "-----no time-----"));
  return buf;
}

HB_EXPORT char* i18n_short_time(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (t == HB_FOREVER) return i18n_forever(buf);
  if (!localised(t, buf, "%x", false)) return put(buf, kLocalSize, hb::cat(60, "no date"));
  return buf;
}

HB_EXPORT char* i18n_time_only(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (t == HB_FOREVER) return i18n_forever(buf);
  if (!localised(t, buf, "%X", false)) return put(buf, kLocalSize, hb::cat(61, "no time"));
  return buf;
}

// Formats t as UTC, so 3661 reads as 01:01:01 in the C locale whatever the zone. A negative t gets
// the fallback text.
HB_EXPORT char* i18n_duration(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (t == HB_FOREVER) return i18n_forever(buf);
  if (!localised(t, buf, "%X", true)) return put(buf, kLocalSize, hb::cat(61, "no time"));
  return buf;
}

HB_EXPORT char* i18n_day_hm(int32_t t, char* buf) {
  OWN_BUFFER(buf);
  if (!localised(t, buf, "%a %X", false)) buf[0] = '\0';
  return buf;
}

HB_EXPORT const char* vdettzname(void) {
  zone_setup();
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // The string belongs to the C library, so the caller must not free it.
  return tzname[tm.tm_isdst > 0 ? 1 : 0];
}

HB_EXPORT int32_t seceastgmt(const struct tm* tm) {
  zone_setup();
  struct tm c;
  if (tm) {
    // The offset in force at that local time (half-hour daylight saving
    // zones included).
    c = *tm;
    // mktime works on the copy and fills in its offset. Since -1 is also a real time, one second
    // before the epoch, the offset is tested too. timezone counts westward, hence the minus sign.
    if (mktime(&c) == static_cast<time_t>(-1) && c.tm_gmtoff == 0) return static_cast<int32_t>(-timezone);
  } else {
    time_t now = time(nullptr);
    localtime_r(&now, &c);
  }
  return static_cast<int32_t>(c.tm_gmtoff);
}

}  // extern "C"
