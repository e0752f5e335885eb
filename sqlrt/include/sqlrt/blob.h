// TEXT and BYTE values: locators (loc_t of sqlrt/valrec.h) set up from a
// descriptor, their temporary files removed, and the fetch of one value
// into a locator. C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/valrec.h"

// Location kinds of a locator.
#define LOCMEMORY 1
#define LOCFNAME 2
#define LOCFILE 3
#define LOCUSER 4
// Open flags of a locator.
#define LOC_RONLY 0x1
#define LOC_WONLY 0x2
#define LOC_APPEND 0x4
#define LOC_DESCFLAG 0x20  // the server's descriptor flag 0x10, sent back

#ifdef __cplusplus
extern "C" {
#endif

// Sets up `count` locators for the TEXT and BYTE items of `desc`, in item
// order: named-file locators without a name (the program names the files
// before values are fetched). Returns count.
SQLRT_API int32_t initlocator(loc_t* locs, int32_t count, sqlda* desc);
// Removes the files that `count` named-file locators name (a locator
// without a name is skipped). Returns count.
SQLRT_API int32_t remloctmp(int32_t count, loc_t* locs);
// Fetches one TEXT or BYTE value of statement `stmt` (a statement record)
// into a locator: `coldata` holds the column's 56-byte descriptor
// (`collen` bytes), `type` the column's SQL type. The indicator (-1 null,
// 1 cut, 0) goes to *ind when given. 0 or -1 (the status says why).
SQLRT_API int32_t _sqg_blob(void* stmt, const char* coldata, int32_t collen, int32_t type, loc_t* loc,
                            int32_t* ind);
SQLRT_API int32_t __sqg_blob(void* stmt, const char* coldata, int32_t collen, int32_t type, loc_t* loc,
                             int32_t* ind);

#ifdef __cplusplus
}  // extern "C"
#endif
