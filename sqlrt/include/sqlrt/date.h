// SQL DATE values: signed 32-bit day counts (day 1 is 1 January 1900) and
// their conversions to calendar fields and text.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

typedef int32_t datenum_t;

#define DATE_NULL INT32_MIN
#define DATE_MIN (-693594)  // 1 January of year 1
#define DATE_MAX 2958464    // 31 December 9999

#ifdef __cplusplus
extern "C" {
#endif

// mdy: month, day, year. 0, 0, 0 stands for the null date.
SQLRT_API int rjulmdy(int32_t date, int16_t mdy[3]);
SQLRT_API int rmdyjul(int16_t mdy[3], int32_t* date);
SQLRT_API int rleapyear(int year);
// 0 Sunday .. 6 Saturday; 0 for the null date.
SQLRT_API int rdayofweek(int32_t date);
SQLRT_API void rtoday(int32_t* date);

// Text in the DBDATE form (or the locale's date format) to a date and back;
// rdatestr and rfmtdate write at most 1024 bytes.
SQLRT_API int rstrdate(const char* text, int32_t* date);
SQLRT_API int rdatestr(int32_t date, char* text);
// Conversions under a picture such as "mm/dd/yyyy" or "ddd, mmm dd yyyy".
SQLRT_API int rdefmtdate(int32_t* date, const char* picture, const char* text);
SQLRT_API int rfmtdate(int32_t date, const char* picture, char* text);
// The DBDATE picture ("mm/dd/yyyy" by default) into text (11 bytes at least).
SQLRT_API void fmtstr(char* text);

// Locale-aware conversions with a locale date format (null: the current
// date format). 0, or -1 with the locale library's error number set.
SQLRT_API int dlx_nc_convert_date(int32_t* date, const char* text, const char* format);
SQLRT_API int dlx_nc_format_date(char* text, int size, const int32_t* date, const char* format);

#ifdef __cplusplus
}  // extern "C"
#endif
