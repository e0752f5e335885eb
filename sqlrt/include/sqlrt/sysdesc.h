// Named system descriptors (ALLOCATE, DEALLOCATE, GET and SET DESCRIPTOR)
// and the WHENEVER STOP status dump. C and C++.
//
// A system descriptor is an ordinary `sqlda` (sqlrt/sqlda.h) that the
// runtime keeps by name for the calling thread. GET and SET take an array
// of field requests: GET stops at the first request whose field code is 0,
// SET at the first whose host type is 0; both stop at the first error.
// Field codes: 1 TYPE, 2 LENGTH, 3 PRECISION, 4 NULLABLE, 5 INDICATOR,
// 6 DATA, 7 NAME, 8 SCALE, 9 IND_LENGTH, 10 IND_TYPE, 11 IND_DATA,
// 12 EXT_ID, 13 EXT_NAME, 14 EXT_NAME_LENGTH, 15 EXT_OWNER_LENGTH,
// 16 EXT_OWNER, 17 SOURCE_TYPE, 18 SOURCE_ID.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"

// One field request of GET or SET DESCRIPTOR (32 bytes; the bytes after
// the qualifier are not read).
typedef struct desc_field_t desc_field_t;
struct desc_field_t {
  void* df_host;    // host variable
  int16_t df_code;  // field code (above)
  int16_t df_type;  // host type code
  int32_t df_len;   // host length
  int16_t df_qual;  // host types 112 and 115: qualifier of the datetime or interval text
  char df_rest[14];
};
SQLRT_STATIC_ASSERT(sizeof(desc_field_t) == 32);

#ifdef __cplusplus
extern "C" {
#endif

// Each returns SQLCODE (0 or a negative error), -1 without an SQL block.
// ALLOCATE DESCRIPTOR name WITH MAX count (1 to 32767 items).
SQLRT_API int32_t sqli_desc_alloc(const char* name, int32_t count);
SQLRT_API int32_t _sqli_desc_alloc(const char* name, int32_t count);
// DEALLOCATE DESCRIPTOR name.
SQLRT_API int32_t sqli_desc_dealloc(const char* name);
SQLRT_API int32_t _sqli_desc_dealloc(const char* name);
// GET and SET DESCRIPTOR of item `item` (from 1; -1 the COUNT); `xopen`
// not 0 gives type codes in the X/Open form. The first argument is not read.
SQLRT_API int32_t sqli_desc_get(int32_t ignored, const char* name, int32_t item, desc_field_t* fields,
                                int32_t xopen);
SQLRT_API int32_t _sqli_desc_get(int32_t ignored, const char* name, int32_t item, desc_field_t* fields,
                                 int32_t xopen);
SQLRT_API int32_t sqli_desc_set(int32_t ignored, const char* name, int32_t item, desc_field_t* fields,
                                int32_t xopen);
SQLRT_API int32_t _sqli_desc_set(int32_t ignored, const char* name, int32_t item, desc_field_t* fields,
                                 int32_t xopen);

// WHENEVER ... STOP: writes the banner and the thread's sqlca to the
// standard error stream and flushes it; the process goes on.
SQLRT_API void sqli_stop_whenever(void);
SQLRT_API void _sqli_stop_whenever(void);

#ifdef __cplusplus
}  // extern "C"
#endif
