// The bytes of a var record (dlx_var_t) as an input value: its data of its
// length, which must lie within the size of its buffer. Not installed.
#pragma once

#include <stdint.h>

#include "sqlrt/valrec.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 and the count of bytes at dv_data in *n (0 without data), or -1822
// when the length is negative or more than the record's buffer holds.
int32_t sq_var_bytes(const dlx_var_t* v, int32_t* n);

#ifdef __cplusplus
}  // extern "C"
#endif
