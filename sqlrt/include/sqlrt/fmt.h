// Number and money formatting: the picture engine (rfmtlong, rfmtdouble,
// rfmtdec), the conversions between plain, locale and money text, and the
// locale-aware money conversions.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sqlrt/decimal.h"
#include "sqlrt/export.h"

#define FMT_PICTURE_MAX 80

#ifdef __cplusplus
extern "C" {
#endif

// Formats a number under a picture of at most 80 bytes (# & * < digit
// positions; , . separators; $ @ - + ( ) floating symbols). 0, -1217 for a
// longer picture, or a conversion error; a number that does not fit gives
// '*' characters.
SQLRT_API int rfmtlong(int32_t value, const char* picture, char* out);
SQLRT_API int rfmtdouble(double value, const char* picture, char* out);
SQLRT_API int rfmtdec(const dec_t* value, const char* picture, char* out);

// Replaces the first '.' of a numeric text by the decimal separator, in place.
SQLRT_API void rdecstr(char* text, int32_t length);
// Locale numeric text to plain text: 0, or -1273 when it exceeds max bytes.
SQLRT_API int gDecstrtoANSI(const char* text, char* out, int32_t max);

// Money text through the locale: 0, or -1 with the locale error number set.
SQLRT_API int dlx_nc_convert_money(dec_t* result, const char* text, const char* format);
SQLRT_API int dlx_nc_format_money(char* buffer, int32_t size, const dec_t* value,
                                  const char* format);

#ifdef __cplusplus
}  // extern "C"
#endif
