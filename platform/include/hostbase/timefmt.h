// Texts of times (signed 32-bit seconds since 1970 UTC; 2147483647 is
// "forever"). Formatters given a NULL buffer use one of their own per thread.
#pragma once

#include <stdint.h>
#include <time.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

#define HB_FOREVER 2147483647

HB_EXPORT extern const char DOS_Epoch[];

// Broken-down local time; 1 January 1970 00:00:00 (a Thursday) for t <= 0.
// The record belongs to the calling thread.
HB_EXPORT struct tm* pc_localtime(const int32_t* t);
HB_EXPORT char* pc_ctime(const int32_t* t);
HB_EXPORT char* nctime(const int32_t* t, char* out);
HB_EXPORT char* friendly_time(const int32_t* t, char* out);
HB_EXPORT char* gmt_ctime(const int32_t* t, char* out);
HB_EXPORT char* dtime(const int32_t* t, char* out);

HB_EXPORT char* short_time(int32_t t, char* buf);
HB_EXPORT char* long_time(int32_t t, char* buf);
HB_EXPORT char* day_hm(int32_t t, char* buf);
HB_EXPORT char* i18n_day_hm(int32_t t, char* buf);
HB_EXPORT char* i18n_duration(int32_t t, char* buf);
HB_EXPORT char* i18n_long_time(int32_t t, char* buf);
HB_EXPORT char* i18n_short_time(int32_t t, char* buf);
HB_EXPORT char* i18n_time_only(int32_t t, char* buf);

HB_EXPORT const char* vdettzname(void);
// Seconds east of UTC for the local time tm (now when NULL).
HB_EXPORT int32_t seceastgmt(const struct tm* tm);

HB_END_DECLS
