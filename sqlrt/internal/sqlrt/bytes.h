// Inner operations of dlsqlrt beside the installed sqlrt/bytes.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal helpers (not exported).
void stshort(int16_t v, void* p);             // host order
int16_t ldshort(const void* p);
float ldfloat(const void* p);
void stfloat(float f, void* p);
double lddouble(const void* p);
void stdouble(double d, void* p);
int32_t stnleng(const char* s, int32_t max);  // 0 for null
bool byallequal(const void* p, int32_t len, unsigned char b);
void bycopyfwd(const void* src, void* dst, int32_t len);
void byfillsafe(void* p, int32_t len, unsigned char b);
void stclip(char* s, int32_t len);            // len < 0: the string's own length
void rcapitalize(char* s, int32_t len);
// Case conversion with its internal result: 0, -941 (a character cannot be
// converted) or the locale error.
int32_t sq_caseconv(char* s, bool upper);

// Exported before, now inner (tests link dlsqlrt_inner).
SQLRT_API int32_t stcasecmp(const char* a, const char* b);
SQLRT_API void stvardata(void* out, const void* data, int32_t len, int32_t isnull);

#ifdef __cplusplus
}  // extern "C"
#endif
