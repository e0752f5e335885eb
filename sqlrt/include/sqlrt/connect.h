// Connectivity services used by the value types: the client locale and its
// handle, the runtime's character tables, the environment lookup and the
// date-format state of the locale set-up.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

// The locale library's handle and wide character (ntshim/lexicore.h, which
// the library's own sources include for the handle's fields).
typedef struct locale_handle locale_handle;
typedef uint32_t nc_wchar_t;

// Error numbers of the locale glue.
#define LOC_E_LOAD (-23101)    // the client locale cannot be loaded
#define LOC_E_LIB (-23102)     // locale library error
#define LOC_E_NOCONV (-202)    // a character does not convert
#define LOC_E_NOMEM (-1211)

// Runtime character tables: class table indexed by byte + 1 (entry 0 for
// end of file), lower- and upper-case tables. ASCII until rldctype loads
// them from the locale (DBNLS 1 or 2).
#define SQ_CT_UPPER 0x1
#define SQ_CT_LOWER 0x2
#define SQ_CT_DIGIT 0x4
#define SQ_CT_SPACE 0x8
#define SQ_ISDIGIT(c) (sq_ctype[(unsigned char)(c) + 1] & SQ_CT_DIGIT)
#define SQ_ISSPACE(c) (sq_ctype[(unsigned char)(c) + 1] & SQ_CT_SPACE)
#define SQ_ISALPHA(c) (sq_ctype[(unsigned char)(c) + 1] & (SQ_CT_UPPER | SQ_CT_LOWER))

// Date format state built by getncxfmt.
typedef struct datefmt_state_t datefmt_state_t;
struct datefmt_state_t {
  int32_t set;          // the state is built
  char* format;         // locale format text, or null
  int32_t order[3];     // fields in text order: 1 day, 2 month, 3 year
  int32_t era;          // 0 none; 1, 2, 3 the era forms of DBDATE
  int32_t order_known;  // order[] is known
};

// A list of lower-case names: a chain of blocks.
typedef struct loc_namelist loc_namelist;
struct loc_namelist {
  int32_t count;
  loc_namelist* next;
  char** names;
};

#ifdef __cplusplus
extern "C" {
#endif

// The loaded client locale (CLIENT_LOCALE; en_US.1252 when unset).
SQLRT_API extern locale_handle* ncx_env;

// Loads the runtime character tables from the locale when DBNLS is 1 or 2.
SQLRT_API int32_t rldctype(void);

// Environment lookup (sqlrt/envtab.h): explicit values, the process
// environment, then the registry environment for table variables.
SQLRT_API char* dlx_getenv(const char* name);

SQLRT_API int32_t getncxfmt(void);

#ifdef __cplusplus
}  // extern "C"
#endif
