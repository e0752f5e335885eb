// The environment table of the runtime: 53 known variables whose values
// come from what the program set (dlx_putenv) and from the user's registry
// environment; every other name goes to the process environment.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

// One row: name, buffer in the explicit block, kind, maximum.
typedef struct env_entry_t env_entry_t;
struct env_entry_t {
  const char* name;
  void* value;      // kind 2: the address of the native pointer
  int32_t kind;     // 0 string, 1 Y/N flag, 2 pointer, 3 server setting, 4 Y/N character
  int32_t maximum;  // a value must be shorter than this
};
// The value block: the byte buffers at their offsets (2132 bytes), then the
// native pointers of CLIENT_LOCALE and DB_LOCALE. Its layout is the
// registry configuration library's (ntshim/hivecfg.h, hivecfg_env_block);
// callers hold it by pointer.
typedef struct hivecfg_env_block env_values_t;
#define ENV_TABLE_ROWS 53  // HIVECFG_ENV_ROWS
#define ENV_W32OPTIONS_OFFSET 1875  // process-wide WIN32OPTIONS, 257 bytes

#ifdef __cplusplus
extern "C" {
#endif

// Exported lookups: the value or null (the text belongs to the library).
SQLRT_API char* dlx_getenv(const char* name);
SQLRT_API char* _dlx_getenv(const char* name);
SQLRT_API char* ggetenv(const char* name);
SQLRT_API char* _ggetenv(const char* name);
// NAME=value: 0, -1, or putenv's result for a name outside the table.
SQLRT_API int32_t dlx_putenv(char* text);
SQLRT_API int32_t _dlx_putenv(char* text);
// The address of the explicit value block (the network login record): a
// program reads and writes the settings through it.
SQLRT_API env_values_t* fninetlogin(void);

#ifdef __cplusplus
}  // extern "C"
#endif
