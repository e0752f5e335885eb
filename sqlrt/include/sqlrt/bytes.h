// Byte, string and fixed-text helpers, case conversion and the packed forms
// of variable-length values.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares C-linkage helpers that work on buffers the caller supplies; the copying calls take the
// source before the destination, the reverse of memcpy and strcpy.
SQLRT_API int32_t bycmpr(const void* a, const void* b, int32_t len);
SQLRT_API void bycopy(const void* src, void* dst, int32_t len);
SQLRT_API int32_t byleng(const char* s, int32_t len);
SQLRT_API int32_t dlx_byleng(const char* s, int32_t len);
// The length sits between source and destination here, while stchar takes it last.
SQLRT_API int32_t ldchar(const char* from, int32_t len, char* to);
SQLRT_API void stchar(const char* from, char* to, int32_t len);
// No destination size is passed, so the caller must have room for the existing text, s and the
// terminator.
SQLRT_API void stcat(const char* s, char* dst);
SQLRT_API void stcopy(const char* s, char* dst);
SQLRT_API int32_t stleng(const char* s);
SQLRT_API char* stchr(const char* s, int32_t c);
SQLRT_API int32_t stcmpr(const char* a, const char* b);
SQLRT_API int32_t cmprstr(const char* a, const char* b, int32_t len);
SQLRT_API int32_t charcmp(const char* a, int32_t la, const char* b, int32_t lb);
SQLRT_API void rdownshift(char* s);
SQLRT_API void rupshift(char* s);
SQLRT_API float ldfltnull(const void* p, int16_t* ind);
// The null state goes in by value here, whereas ldfltnull takes a pointer for it.
SQLRT_API void stfltnull(double f, void* p, int16_t isnull);
SQLRT_API double lddblnull(const void* p, int16_t* ind);
SQLRT_API void stdblnull(double d, void* p, int16_t isnull);

#ifdef __cplusplus
}  // extern "C"
#endif
