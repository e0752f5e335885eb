// Two small exports of dlsqlrt: filling an area and freeing memory the
// runtime handed out. C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills `count` bytes of `area` with `byte` (note the order of the last two).
SQLRT_API void byfill(void* area, int32_t count, int32_t byte);
// Frees `address` (kinds 2 and 3, memory the runtime allocated); any other
// kind frees nothing.
SQLRT_API void SqlFreeMem(void* address, int32_t kind);

#ifdef __cplusplus
}  // extern "C"
#endif
