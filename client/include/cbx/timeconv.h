// Time conversions between seconds since 1970, packed DOS date and time and
// Win32 file times; compare functions for sorted 32-bit arrays; migration
// statistics; the free-form date parser.
#pragma once

#include <stdint.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// 100-nanosecond intervals since 1 January 1601 UTC, low half first.
typedef struct cbx_filetime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} cbx_filetime;

typedef struct migstats_t {
  int32_t date;
  int32_t premig_files;
  int32_t premig_k;
  int32_t mig_files;
  int32_t mig_k;
  int32_t demig_files;
  int32_t demig_k;
} migstats_t;

CBX_EXPORT int comp_u_long(const void* a, const void* b);
CBX_EXPORT int comp_u_time(const void* a, const void* b);
CBX_EXPORT int32_t is_arraymem(uint32_t value, const uint32_t* array, int32_t count);
CBX_EXPORT int32_t is_in_time_array(uint32_t t, const uint32_t* array, int32_t count);

// Local DOS date and time to seconds; 0 for a zero date and time or on failure.
CBX_EXPORT int32_t dostounixtime(uint16_t dosdate, uint16_t dostime);
// Both fields 0 for times before 315360000 or a local year before 1980.
CBX_EXPORT void unixtodostime(const int32_t* t, uint16_t* dosdate, uint16_t* dostime);
CBX_EXPORT int32_t ConvertDOSTimeToCalendar(uint32_t dos);
CBX_EXPORT uint32_t ConvertCalendarToDOSTime(int32_t t);
CBX_EXPORT int32_t win32tounixtime(cbx_filetime ft);
CBX_EXPORT cbx_filetime unixtowin32time(int32_t t);

CBX_EXPORT int32_t migstats_parse(const char* text, migstats_t* out);

// Seconds since 1970 of a free-form date relative to now; -1 when unreadable.
CBX_EXPORT int32_t cbx_getdate(const char* text);
// The same relative to `ref`; stores the number of time items in *times
// when given (also on failure).
CBX_EXPORT int32_t cbx_getdate_at(const char* text, int32_t ref, int32_t* times);
CBX_EXPORT int32_t cbx_getendofday(const char* text);
// The same with `now` given.
CBX_EXPORT int32_t cbx_getendofday_at(const char* text, int32_t now);
// Writes t as the decimal text that cbx_getdate reads (buf: at least 11 bytes).
CBX_EXPORT char* cbx_putdate(int32_t t, char* buf);

CBX_END_DECLS
