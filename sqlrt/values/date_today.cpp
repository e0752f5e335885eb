// Today's date, cached per thread until the next local midnight.
#include <ctime>

#include "date_internal.h"
#include "sqlrt/core.h"
#include "sqlrt/datetime.h"

namespace {

using localtime_fn = struct tm* (*)(const time_t*);

// The local date of t through the run-time table's localtime slot; the
// platform's own localtime is called in its reentrant form (threads).
bool local_date(time_t t, struct tm* out) {
  if (reinterpret_cast<localtime_fn>(cexp_table.slot[CEXP_LOCALTIME]) ==
      static_cast<localtime_fn>(localtime))
    return localtime_r(&t, out) != nullptr;
  const struct tm* r = cexp_localtime(&t);
  if (!r) return false;
  *out = *r;
  return true;
}

struct TodayCache {
  int32_t day = 0;
  time_t from = 0;   // the clock when it was computed
  time_t until = 0;  // the next local midnight
};

}  // namespace

extern "C" SQLRT_API void rtoday(int32_t* date) {
  genthread_t* gen = CheckGenInit();
  if (!gen) return;
  if (!(gen->gt_flags & (GT_TODAY_LOADING | GT_TODAY_OFFSET | GT_TODAY_NONE))) dbtoday_load();
  if ((gen->gt_flags & GT_TODAY_OFFSET) && !(gen->gt_flags & GT_TODAY_LOADING)) {
    // The current day under the DBTODAY offset (its calendar date taken
    // directly, not through a text round trip).
    dtime_t now{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_DAY)), {}};
    dtcurrent(&now);
    int32_t d;
    if (rdttodate(&now.dt_dec, now.dt_qual, &d) == 0 && d != DATE_NULL) {
      gen->gt_dbtoday = d;
      gen->gt_today = d;
      *date = d;
    }
    return;
  }
  thread_local TodayCache cache;
  const time_t now = cexp_time(nullptr);
  if (cache.until != 0 && now >= cache.from && now < cache.until) {
    *date = cache.day;
    return;
  }
  struct tm lt{};
  if (!local_date(now, &lt)) return;
  int16_t mdy[3] = {static_cast<int16_t>(lt.tm_mon + 1), static_cast<int16_t>(lt.tm_mday),
                    static_cast<int16_t>(lt.tm_year + 1900)};
  int32_t d;
  if (rmdyjul(mdy, &d) != 0) return;
  struct tm next = lt;
  next.tm_mday += 1;
  next.tm_hour = next.tm_min = next.tm_sec = 0;
  next.tm_isdst = -1;
  time_t until = mktime(&next);
  if (until <= now) until = now + 1;  // a broken zone table: recompute next time
  cache = {d, now, until};
  if (genthread_t* g = CheckGenInit()) {
    g->gt_today = d;
    g->gt_todayhour = static_cast<int32_t>(now / 3600);
  }
  *date = d;
}

// The same entry points with a leading underscore.
SQLRT_ALIAS(void, _rtoday, rtoday, (int32_t*));
