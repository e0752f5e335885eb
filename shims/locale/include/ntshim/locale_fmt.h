// Date, time and money text of the locale library: formatting and parsing
// with locale formats, month and era names, the two-digit-year century
// rule, and money over the locale's monetary conventions.
#pragma once

#include <cstdint>
#include <ctime>

#include "ntshim/lexicore.h"

// Error numbers of the date and time parsers and formatters.
#define NC_E_TNOMEM 3      // no memory for a conversion
#define NC_E_TBADDAY 37
#define NC_E_TBADMON 40
#define NC_E_TBADYEAR 41
#define NC_E_TNOERA 43
#define NC_E_CBADDAY 27    // century rule: bad day
#define NC_E_CBADMON 30    // century rule: bad month
#define NC_E_CBADYEAR 31   // century rule: bad year

extern "C" {

// Writes `t` under `fmt` into buf (size bytes with the terminator): bytes
// written without it, or 0 with the error number set. Besides the
// strftime directives: %iY (four-digit year), %iy (two-digit year), %Eg
// (era name), and field width and precision ("%04.4Ey").
NC_API int32_t nc_mbsftime(locale_handle* h, char* buf, int32_t size, const char* fmt,
                           const loctime_t* t);
// Parses text under fmt into t (fields not in the format are left as they
// are). Two-digit years take their century from nc_getcentury with the
// letter `century` (0: the default rule). The end of the parsed text, or
// null with the error number set.
NC_API const char* nc_mbsptime(locale_handle* h, const char* text, const char* fmt,
                               loctime_t* t, int32_t century);
// A format read once, for callers that use it for many values: made for
// reading (nc_timefmt_scan) or for writing (nc_timefmt_print), each with
// the rules of nc_mbsptime and nc_mbsftime. A format with a directive that
// does not read fails where that directive is met, as theirs do. Null when
// memory runs out (error number set).
typedef struct nc_timefmt nc_timefmt;
NC_API nc_timefmt* nc_timefmt_make(const char* fmt, int32_t reading);
NC_API void nc_timefmt_free(nc_timefmt* f);
NC_API const char* nc_timefmt_scan(locale_handle* h, const nc_timefmt* f, const char* text,
                                   loctime_t* t, int32_t century);
NC_API int32_t nc_timefmt_print(locale_handle* h, char* buf, int32_t size, const nc_timefmt* f,
                                const loctime_t* t);
// The century (0..99) for a two-digit year under the rule P (past: the
// latest such date not after today), F (future: the earliest not before
// today), C (closest to today) or R / 0 (the current century); -1 with the
// error number 27, 30 or 31 for a bad day, month or year.
NC_API int32_t nc_getcentury(locale_handle* h, int32_t month, int32_t day, int32_t yy,
                             int32_t letter);
// Largest display width that `fmt` can expand to (kind 1: dates); -1 on a
// bad format.
NC_API int32_t nc_mbsfmtexpand(locale_handle* h, int32_t kind, const char* fmt);

// Money text under a strfmon format with one conversion: bytes written, or
// -1 with the error number set.
NC_API int32_t nc_mbsfmon(locale_handle* h, char* buf, int32_t size, const char* fmt,
                          double value);
// Reads money text (currency symbol, sign or parentheses, grouped digits,
// the monetary decimal point): 1 and the value, or 0 with the error number.
NC_API int32_t nc_mbspmon(locale_handle* h, const char* text, const char* fmt, double* value);

// Replaces the clock of the century rule (tests); null restores time().
NC_API void nc_set_clock(time_t (*clock)(void));

}  // extern "C"
