// Var records: the host form of variable-length values (lvarchar, opaque
// types of varying size). Every entry takes the address of the host
// variable's record pointer, so that a null pointer can be given a new
// record. C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/valrec.h"

// dlx_var_t and its flags (DV_RTALLOC, DV_NULL) are in sqlrt/valrec.h.

#ifdef __cplusplus
extern "C" {
#endif

// Each returns SQLCODE (0, -1822 an invalid argument, -1823 a value that
// does not fit a caller's buffer, -1820 no record, -406 no memory), except
// the three queries, which return their answer.
SQLRT_API int32_t dlx_var_init(dlx_var_t** var);
SQLRT_API int32_t dlx_var_flag(dlx_var_t** var, int32_t mode);
SQLRT_API int32_t dlx_var_alloc(dlx_var_t** var, int32_t size);
SQLRT_API int32_t dlx_var_dealloc(dlx_var_t** var);
SQLRT_API int32_t dlx_var_setdata(dlx_var_t** var, const char* data, int32_t length);
SQLRT_API int32_t dlx_var_setlen(dlx_var_t** var, int32_t length);
SQLRT_API int32_t dlx_var_setnull(dlx_var_t** var, int32_t mode);
// 1 null, 0 not; no record: SQLCODE (-1822).
SQLRT_API int32_t dlx_var_isnull(dlx_var_t** var);
// The data, or null when the value is null or there is no record.
SQLRT_API char* dlx_var_getdata(dlx_var_t** var);
// The length; no record: SQLCODE (-1820).
SQLRT_API int32_t dlx_var_getlen(dlx_var_t** var);

#ifdef __cplusplus
}  // extern "C"
#endif
