// DATETIME and INTERVAL values: a 16-bit qualifier (digit count * 256 +
// first unit * 16 + last unit) and a dec_t whose digits are the fields,
// the decimal point after the SECOND position.
#pragma once

#include <stdint.h>

#include "sqlrt/decimal.h"
#include "sqlrt/export.h"

// Unit codes.
#define TU_YEAR 0
#define TU_MONTH 2
#define TU_DAY 4
#define TU_HOUR 6
#define TU_MINUTE 8
#define TU_SECOND 10
#define TU_FRAC 12          // FRACTION as first unit
#define TU_F1 11
#define TU_F2 12
#define TU_F3 13
#define TU_F4 14
#define TU_F5 15

#define TU_ENCODE(len, s, e) ((((len) & 0xff) << 8) | (((s) & 0xf) << 4) | ((e) & 0xf))
#define TU_LEN(q) (((q) >> 8) & 0xff)
#define TU_START(q) (((q) >> 4) & 0xf)
#define TU_END(q) ((q) & 0xf)
// The standard length of a datetime qualifier.
#define TU_DTLEN(s, e) ((e) - (s) + 2 + ((s) == TU_YEAR ? 2 : 0))
#define TU_DTENCODE(s, e) TU_ENCODE(TU_DTLEN(s, e), s, e)
// An interval qualifier whose first field has `p` digits.
#define TU_IENCODE(p, s, e) TU_ENCODE((p) + (e) - (s), s, e)

// Error numbers.
#define DT_E_FIRSTLONG (-1261)   // first field has more digits than its width
#define DT_E_NONDIGIT (-1262)    // a non-digit where a field or separator belongs
#define DT_E_RANGE (-1263)       // a field out of range
#define DT_E_TRAILING (-1264)    // characters after the value
#define DT_E_OVERFLOW (-1265)    // an interval's first field overflows its width
#define DT_E_INCOMPAT (-1266)    // incompatible qualifiers
#define DT_E_ARITH (-1267)       // arithmetic gives a field out of range
#define DT_E_BADQUAL (-1268)     // invalid qualifier
#define DT_E_NOPOINT (-1271)     // a FRACTION-only text without "."

#ifdef __cplusplus
extern "C" {
#endif

// Text forms: a datetime or interval text takes at most 32 bytes with its
// terminator (24 digits, 6 separators and a sign).
SQLRT_API int dtcvasc(const char* text, dtime_t* d);
SQLRT_API int rstrdtime(const char* text, dec_t* value, int qual);
SQLRT_API int dttoasc(dtime_t* d, char* text);
SQLRT_API int rdtimestr(const dec_t* value, int qual, char* text);
SQLRT_API int incvasc(const char* text, intrvl_t* i);
SQLRT_API int rstrinv(const char* text, dec_t* value, int qual);
SQLRT_API int intoasc(intrvl_t* i, char* text);
SQLRT_API int rinvstr(const dec_t* value, int qual, char* text);
SQLRT_API int dtextend(dtime_t* in, dtime_t* out);
SQLRT_API int rdtextend(const dec_t* in, int qual, dec_t* out, int outqual);
SQLRT_API int invextend(intrvl_t* in, intrvl_t* out);
SQLRT_API int rinvcopy(const dec_t* in, int qual, dec_t* out, int outqual);
SQLRT_API int rdttodate(const dec_t* value, int qual, int32_t* date);
SQLRT_API void dtcurrent(dtime_t* d);
SQLRT_API int dtaddinv(dtime_t* d, intrvl_t* i, dtime_t* out);
SQLRT_API int dtsubinv(dtime_t* d, intrvl_t* i, dtime_t* out);
SQLRT_API int dtsub(dtime_t* a, dtime_t* b, intrvl_t* out);
SQLRT_API int invmuldbl(intrvl_t* i, double x, intrvl_t* out);
SQLRT_API int invdivdbl(intrvl_t* i, double x, intrvl_t* out);
SQLRT_API int invdivinv(intrvl_t* a, intrvl_t* b, double* out);
SQLRT_API const char* rtuname(int unit);
SQLRT_API int rtudesc(int type, int qual, char* buffer);
// Text under formats. Datetimes use the locale library's format language
// (the caller's format or DBTIME, translated; NC_DATETIME; the locale's);
// intervals the directives %Y %m %d %H %M %S %F[n] (and %y %I writing).
SQLRT_API int dtcvfmtasc(const char* text, const char* fmt, dtime_t* d);
// Writes at most len characters and the terminator.
SQLRT_API int dttofmtasc(dtime_t* d, char* buf, int len, const char* fmt);
SQLRT_API int incvfmtasc(const char* text, const char* fmt, intrvl_t* i);
// buf holds len bytes, the terminator included.
SQLRT_API int intofmtasc(intrvl_t* i, char* buf, int len, const char* fmt);
// Locale-aware pair: 0, or -1 with the locale library's error number set.
SQLRT_API int dlx_nc_convert_datetime(dtime_t* d, const char* text, const char* fmt);
SQLRT_API int dlx_nc_format_datetime(char* buf, int size, dtime_t* d, const char* fmt);

#ifdef __cplusplus
}  // extern "C"
#endif
