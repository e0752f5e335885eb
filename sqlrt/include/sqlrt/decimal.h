// Exact base-100 decimal numbers: the value of DECIMAL and MONEY columns.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sqlrt/export.h"

#define DECSIZE 16
#define DECUNKNOWN (-2)
#define DECPOSNULL (-1)

// Value = sum of dec_dgts[i] * 100^(dec_exp - 1 - i), negated when dec_pos
// is 0. Zero: dec_ndgts 0, dec_exp -64, dec_pos 1. Null: dec_pos -1,
// dec_ndgts 0, dec_exp 0.
typedef struct dec_t dec_t;
struct dec_t {
  int16_t dec_exp;          // power of 100 of the first pair, -64..63
  int16_t dec_pos;          // 1 positive, 0 negative, -1 null
  int16_t dec_ndgts;        // significant pairs in dec_dgts, 0..16
  char dec_dgts[DECSIZE];   // pairs 0..99, most significant first
};
SQLRT_STATIC_ASSERT(sizeof(dec_t) == 22);  // 3 shorts and 16 pair bytes
SQLRT_STATIC_ASSERT(SQLRT_ALIGNOF(dec_t) == 2);

// Datetime and interval values carry their fields in a dec_t.
typedef struct dtime_t dtime_t;
struct dtime_t {
  int16_t dt_qual;
  dec_t dt_dec;
};
typedef struct intrvl_t intrvl_t;
struct intrvl_t {
  int16_t in_qual;
  dec_t in_dec;
};
SQLRT_STATIC_ASSERT(sizeof(dtime_t) == 24 && sizeof(intrvl_t) == 24);

// Error numbers of decimal operations.
#define DEC_E_OVERFLOW (-1200)
#define DEC_E_UNDERFLOW (-1201)
#define DEC_E_ZERODIV (-1202)
#define DEC_E_BADTEXT (-1213)
#define DEC_E_NOMEM (-406)
#define DEC_E_NOFIT (-1273)

#ifdef __cplusplus
extern "C" {
#endif

// Arithmetic (decimal.cpp). Results may alias operands. 0 or -1200/-1201/-1202.
SQLRT_API int32_t decadd(const dec_t* a, const dec_t* b, dec_t* r);
SQLRT_API int32_t decsub(const dec_t* a, const dec_t* b, dec_t* r);
SQLRT_API int32_t decmul(const dec_t* a, const dec_t* b, dec_t* r);
SQLRT_API int32_t decdiv(const dec_t* a, const dec_t* b, dec_t* r);
// -1, 0, 1; -2 when either is null.
SQLRT_API int32_t deccmp(const dec_t* a, const dec_t* b);
SQLRT_API void deccopy(const dec_t* src, dec_t* dst);
SQLRT_API void decround(dec_t* v, int32_t places);
SQLRT_API void dectrunc(dec_t* v, int32_t places);
// max(precision, scale) * 256 + scale.
SQLRT_API int32_t decprec(const dec_t* v);
// Packed storage form of `len` bytes (at most 18 are read).
SQLRT_API int32_t lddecimal(const char* p, int32_t len, dec_t* r);
SQLRT_API void stdecimal(const dec_t* v, char* p, int32_t len);

// The null and the zero forms (they set the three header fields only).
SQLRT_INLINE void decsetnull(dec_t* r) {
  r->dec_pos = DECPOSNULL;
  r->dec_ndgts = 0;
  r->dec_exp = 0;
}
SQLRT_INLINE void decsetzero(dec_t* r) {
  r->dec_pos = 1;
  r->dec_ndgts = 0;
  r->dec_exp = -64;
}

// Conversions (deccvt.cpp, decasc.cpp, decdbl.cpp, decnls.cpp).
SQLRT_API int32_t deccvasc(const char* text, int32_t len, dec_t* r);
SQLRT_API int32_t dectoasc(const dec_t* v, char* field, int32_t width, int32_t places);
SQLRT_API int32_t dbltoasc(const dec_t* v, char* field, int32_t width, int32_t places);
// Digit text in the calling thread's conversion buffer (valid until the
// thread's next conversion); null when that buffer cannot be had.
SQLRT_API char* dececvt(const dec_t* v, int32_t ndigit, int32_t* decpt, int32_t* sign);
SQLRT_API char* decfcvt(const dec_t* v, int32_t places, int32_t* decpt, int32_t* sign);
SQLRT_API int32_t dlx_dececvt(const dec_t* v, int32_t ndigit, int32_t* decpt, int32_t* sign,
                              char* buf, int32_t bufsize);
SQLRT_API int32_t dlx_decfcvt(const dec_t* v, int32_t places, int32_t* decpt, int32_t* sign,
                              char* buf, int32_t bufsize);
SQLRT_API int32_t deccvint(int32_t i, dec_t* r);
SQLRT_API int32_t dectoint(const dec_t* v, int32_t* out);
SQLRT_API int32_t deccvlong(int32_t l, dec_t* r);
SQLRT_API int32_t dectolong(const dec_t* v, int32_t* out);
SQLRT_API int32_t deccvflt(double f, dec_t* r);
SQLRT_API int32_t deccvdbl(double d, dec_t* r);
SQLRT_API int32_t dectoflt(const dec_t* v, float* out);
SQLRT_API int32_t dectodbl(const dec_t* v, double* out);
SQLRT_API int32_t dlx_nc_convert_number(dec_t* r, const char* text, const char* fmt);
SQLRT_API int32_t dlx_nc_format_number(char* buf, int32_t size, const dec_t* v, const char* fmt);

#ifdef __cplusplus
}  // extern "C"
#endif
