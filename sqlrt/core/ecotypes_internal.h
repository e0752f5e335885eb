// Host variables of the fixed-length-text binding (host type codes 201 to
// 242: zoned and packed decimals, binary integers of both byte orders with
// and without a decimal scale, a double, a date text and fixed texts) and
// their conversions to and from value records. Inner operations: not
// exported.
#pragma once

#include <stdint.h>

#include "sqlrt/valrec.h"

#ifdef __cplusplus
extern "C" {
#endif

// The length word: bits 0-7 the scale, bits 8-15 the field length in bytes
// (the digit count for the scaled binary codes 217-220 and 235-238); the
// whole 16-bit word is the field length for 226-234 and 240-242; 216
// ignores it. Only its low 16 bits are read.
#define ECO_LEN(bytes, scale) ((((bytes) & 0xFF) << 8) | ((scale) & 0xFF))

// Stores the value of `v` into the host field at `host` of host type
// `type`; the indicator (when given) as the binding's rules say. 0, or the
// error code, also reported through _iqseterr.
int32_t eco_valtohost(valrec_t* v, void* host, int32_t type, int32_t len, int16_t* ind);

// Builds the value record `v` from the host field. 0, or the error code,
// which is also the thread's general error and reported through
// _iqseterr. The record's text (types 233, 234, 240) points into the field.
int32_t eco_hosttoval(void* host, int32_t type, int32_t len, valrec_t* v, int16_t* ind);

// Field bytes of a scaled binary code (217-220, 235-238) for `digits`
// digits; 0 for other codes or more than 18 digits.
int32_t eco_scaled_size(int32_t type, int32_t digits);

#ifdef __cplusplus
}  // extern "C"
#endif
