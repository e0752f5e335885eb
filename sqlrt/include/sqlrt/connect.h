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
// When CLIENT_LOCALE was unset and no en_US locale could be opened: the C
// locale handle that stands in for en_US (it gets the en_US date format).
extern locale_handle* loc_en_us_standin;

extern unsigned char sq_ctype[257];
extern unsigned char sq_lowertab[256];
extern unsigned char sq_uppertab[256];

// Makes sure the client locale is loaded: 0, or a negative error.
int32_t loc_ensure_init(void);
// Makes `h` the current client locale, remembering the previous one;
// loc_restore puts that back. Both reset the money settings. 0 or an error.
int32_t loc_switch(locale_handle* h);
int32_t loc_restore(void);
// Loads the runtime character tables from the locale when DBNLS is 1 or 2.
void rldctype(void);
// -1, 0, 1 by the locale's collation; *err 0, -202, -23102 or -1211.
int32_t loc_collate_cmp(locale_handle* h, const char* a, int32_t la, const char* b,
                        int32_t lb, int32_t* err);
int32_t loc_wc_in_range(nc_wchar_t wc, nc_wchar_t lo, nc_wchar_t hi);

// Environment lookup (sqlrt/envtab.h): explicit values, the process
// environment, then the registry environment for table variables.
SQLRT_API char* dlx_getenv(const char* name);

// Date format state, calendar flag and name lists of the locale set-up.
extern datefmt_state_t datefmt_state;
extern int32_t loc_gregorian;
extern loc_namelist* loc_month_names[2];  // [0] full, [1] abbreviated
extern loc_namelist* loc_era_names[2];
int32_t getncxfmt(void);

#ifdef __cplusplus
}  // extern "C"
#endif
