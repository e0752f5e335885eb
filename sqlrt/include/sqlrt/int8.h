// Eight-byte integers (SQL INT8, SERIAL8): sign-and-magnitude values with a
// 10-byte big-endian packed form.
#pragma once

#include <stdint.h>

#include "sqlrt/decimal.h"
#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Value = (high * 2^32 + low), negated when sign is -1. sign 0 is null.
typedef struct dlx_int8 {
  uint32_t low;
  uint32_t high;
  // Zero needs a nonzero sign here: a record cleared to all zero bytes reads as null, not as 0.
  int16_t sign;
} dlx_int8_t;

// The fields take 10 bytes and alignment adds two of padding. The large-object records embed this
// struct and travel as raw bytes, so a size change would shift their layout.
SQLRT_STATIC_ASSERT(sizeof(dlx_int8_t) == 12);

// Packed form: sign (2 bytes), low (4), high (4), all big-endian.
#define DLX_INT8_PACKED_LEN 10


// No length is passed, so area must have room for 10 bytes. For example, -5 packs as FF FF 00 00
// 00 05 00 00 00 00.
SQLRT_API void stint8(const dlx_int8_t* value, char* area);
SQLRT_API void ldint8(const char* area, dlx_int8_t* value);

SQLRT_API int dlx_int8cvlong(int32_t value, dlx_int8_t* result);
SQLRT_API int dlx_int8cvint(int value, dlx_int8_t* result);
SQLRT_API int dlx_int8tolong(const dlx_int8_t* value, int32_t* result);
SQLRT_API int dlx_int8toint4(const dlx_int8_t* value, int32_t* result);
SQLRT_API int dlx_int8toint(const dlx_int8_t* value, int* result);
SQLRT_API int dlx_int8toint2(const dlx_int8_t* value, int16_t* result);

SQLRT_API int dlx_int8cvasc(const char* text, int length, dlx_int8_t* result);
SQLRT_API int dlx_int8toasc(const dlx_int8_t* value, char* buffer, int size);
SQLRT_API int dlx_int8cvdec(const dec_t* value, dlx_int8_t* result);
// A 64-bit magnitude has at most 20 digits, 10 of the 16 pairs, so dec_t can hold it exactly.
SQLRT_API int dlx_int8todec(const dlx_int8_t* value, dec_t* result);
SQLRT_API int dlx_int8cvdbl(double value, dlx_int8_t* result);
SQLRT_API int dlx_int8cvflt(double value, dlx_int8_t* result);
// A double has 53 significant bits, so 2^53 + 1 has no exact result.
SQLRT_API int dlx_int8todbl(const dlx_int8_t* value, double* result);
SQLRT_API int dlx_int8toflt(const dlx_int8_t* value, float* result);

SQLRT_API int dlx_int8add(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* result);
SQLRT_API int dlx_int8sub(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* result);
SQLRT_API int dlx_int8mul(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* result);
SQLRT_API int dlx_int8div(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* quotient);
SQLRT_API int dlx_int8cmp(const dlx_int8_t* a, const dlx_int8_t* b);
SQLRT_API void dlx_int8copy(const dlx_int8_t* source, dlx_int8_t* destination);

#ifdef __cplusplus
}  // extern "C"
#endif
