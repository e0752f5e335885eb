// Inner operations of dlsqlrt beside the installed sqlrt/decimal.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/decimal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal to the library (not exported).
// Builds r from sign, exponent and a run of n pairs (n may exceed 16; the
// 17th pair rounds). 0, -1200 or -1201.
int32_t decnormalize(dec_t* r, int32_t sign, int32_t exp, const unsigned char* run, int32_t n);
// precision * 256 + scale.
int32_t decvalprec(const dec_t* v);
bool deciszero(const dec_t* v);

// Base-100 complement of a run of pair bytes, in place.
void deccomplement(unsigned char* run, int32_t n);

// Internal: digit text of mode 0 (significant digits), 1 (decimal places)
// or 2 (display) in the per-thread buffer; null without that buffer.
char* decdigitstr(const dec_t* v, int32_t n, int32_t* decpt, int32_t* sign, int32_t mode);
// Internal: the exponent form of dectoasc (field of `width`, not terminated).
int32_t dectoexpasc(const dec_t* v, char* field, int32_t width, int32_t decpt, int32_t neg);
// Internal: 1 floating conversion, 2 integer, 0 none, -1 more than one.
int32_t numfmtkind(const char* fmt);

#ifdef __cplusplus
}  // extern "C"
#endif
