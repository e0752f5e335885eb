// Operations on eight-byte integers shared inside the runtime (value
// conversions, expression operators); exported as C++ names for the tests.
#pragma once

#include "sqlrt/int8.h"

namespace sqlrt::int8 {

inline uint64_t mag(const dlx_int8_t& v) { return (uint64_t{v.high} << 32) | v.low; }

inline void set(dlx_int8_t& v, uint64_t m, int16_t sign) {
  v.low = static_cast<uint32_t>(m);
  v.high = static_cast<uint32_t>(m >> 32);
  v.sign = m == 0 ? int16_t{1} : sign;  // zero is never negative
}

inline void set_null(dlx_int8_t& v) { v.low = v.high = 0; v.sign = 0; }

// With check on, a result whose magnitude has bit 63 set is -1284.
SQLRT_API int addcore(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* r, bool check);
SQLRT_API int subcore(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* r, bool check);
SQLRT_API int mulcore(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* r, bool check);
// Truncating division; the remainder (when asked) has a's sign.
SQLRT_API int divrem(const dlx_int8_t* a, const dlx_int8_t* b, dlx_int8_t* q, dlx_int8_t* rem);
SQLRT_API int cmpmag(const dlx_int8_t* a, const dlx_int8_t* b);
SQLRT_API bool iszero(const dlx_int8_t* v);
// Both null 0, only a null -1, only b null 1, else dlx_int8cmp.
SQLRT_API int cmpnull(const dlx_int8_t* a, const dlx_int8_t* b);
// Adds 1; null gives -2; an overflow leaves the value 1 and returns 0.
SQLRT_API int inc(dlx_int8_t* v);

}  // namespace sqlrt::int8
