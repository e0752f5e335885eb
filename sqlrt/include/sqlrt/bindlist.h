// Bind lists: for callers that do not lay out descriptor areas. Each
// thread owns an input and an output list; the caller sizes a list, binds
// its host variables one call at a time and runs a statement wrapper,
// which hands the lists to the ordinary statement operation. C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/collitems.h"
#include "sqlrt/cursor.h"
#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"

// The literal item of the collection statements' value lists.
typedef collitem_t lit_item_t;

#ifdef __cplusplus
extern "C" {
#endif

// Sizing: the list holds n items (0 .. 32767; outside that range, or when
// memory is short, it holds none and the deferred binding error gets
// -406) and binding starts again at its first item. The first two return
// the thread block (none without one), the others the thread's list.
SQLRT_API void* sqli_mt_ibc(int32_t n);
SQLRT_API void* sqli_mt_obc(int32_t n);
SQLRT_API sqlda* sqli_mt_alloc_isqlda(void* ignored, int32_t n);
SQLRT_API sqlda* sqli_mt_alloc_osqlda(void* ignored, int32_t n);

// Binds the next item of the input (output) list: host type, variable and
// length, the indicator's type, variable and length, the extended type's
// owner (length, name) and name (length, name; a second form of the two),
// source type and id. 0, -428 beyond the list's count (nothing stored), or
// the type check's error (the item stays bound unnormalised).
SQLRT_API int32_t sqli_mt_ibind(int32_t type, void* host, int32_t len, int32_t indtype, void* ind, int32_t indlen,
                                int32_t ownerlen, char* owner, int32_t namelen, char* name, int32_t namelen2,
                                char* name2, int32_t srctype, int32_t srcid);
SQLRT_API int32_t sqli_mt_obind(int32_t type, void* host, int32_t len, int32_t indtype, void* ind, int32_t indlen,
                                int32_t ownerlen, char* owner, int32_t namelen, char* name, int32_t namelen2,
                                char* name2, int32_t srctype, int32_t srcid);
// The type check of a bound item: integer codes 101-103 become 101 (length
// 2) or 103 (4), else -430; floating 104/105 become 104 (4) or 105 (8),
// else -431; a date (110) needs length 4, else -432; -1 without a thread
// block.
SQLRT_API int32_t service14(int16_t* type, int32_t len);
// Fills one GET/SET DESCRIPTOR field request (the qualifier only for host
// types 112 and 115).
SQLRT_API void sqli_mt_hostbind(void* ignored, desc_field_t* request, int32_t code, int32_t type, int32_t qual,
                                int32_t len, void* host);
// n literal items of the collection statements, uninitialised, freed by
// the caller through the run-time table's free; none when memory is short
// or n is negative (the deferred binding error gets -406).
SQLRT_API lit_item_t* sqli_mt_alloc_literal(void* ignored, int32_t n);
// Fills one literal item: its value, type, length, qualifier, literal flag.
SQLRT_API void sqli_mt_litbind(void* ignored, lit_item_t* item, char* value, int32_t type, int32_t len,
                               int32_t qual, int32_t literal);

// Statement wrappers: the core's operations with the thread's lists. A
// count above what the list holds bound is refused with -428 and nothing
// is sent.
SQLRT_API void sqli_mt_stmnt(char** pieces, int32_t nin);
SQLRT_API int32_t sqli_mt_slct(char** pieces, int32_t nin, int32_t nout, int32_t option);
SQLRT_API sqlcurs_t* sqli_mt_prepare(const char* name, const char* text);
SQLRT_API int32_t sqli_mt_execute(const char* name, int32_t nin, const char* indesc, int32_t nout,
                                  const char* outdesc, int32_t option);
SQLRT_API int32_t sqli_mt_describe(void* ignored, const char* name, sqlda** result, const char* desc);
// DECLARE on a text: the cursor keeps copies of the first nin and nout
// items, freed when it is declared again, freed or removed.
SQLRT_API void sqli_mt_dclcur(void* ignored, const char* cursor, char** pieces, int32_t nin, int32_t nout,
                              int32_t flags, void* collbind, void* collhostvar, int32_t cw1, int32_t cw2,
                              int32_t coll);
SQLRT_API int32_t sqli_mt_dyndcl(const char* cursor, const char* stmt, int32_t option);
SQLRT_API int32_t sqli_mt_copen(void* ignored, const char* cursor, int32_t nin, sqlda* in, const char* desc,
                                int32_t option1, int32_t option2);
// FETCH: f1 the position, f2 the direction, f3 the null-is-error flag.
SQLRT_API int32_t sqli_mt_nftch(void* ignored, const char* cursor, int32_t nout, int32_t nin, int32_t f2, int32_t f1,
                                sqlda* out, sqlda* in, int32_t f3, const char* desc);
SQLRT_API int32_t sqli_mt_insput(void* ignored, const char* cursor, int32_t nin, sqlda* in, const char* desc);
SQLRT_API int32_t sqli_mt_close(const char* cursor);
SQLRT_API int32_t sqli_mt_flush(const char* cursor);
SQLRT_API int32_t sqli_mt_free(const char* name);
SQLRT_API int32_t sqli_mt_exproc(char* text, int32_t nin, int32_t nout, int32_t option);
SQLRT_API int32_t sqli_mt_database(const char* name, int32_t mode);
SQLRT_API int32_t sqli_mt_connect(void* ignored, int32_t kind, const char* env, const char* name, void* user,
                                  int32_t option);
SQLRT_API int32_t sqli_mt_disconnect(int32_t kind, const char* name);
SQLRT_API int32_t sqli_mt_setconnect(int32_t kind, const char* name);

// Writes "VORN RUNTIME ERROR" and the text to the standard error stream
// and ends the process with exit code 1.
SQLRT_API void sqli_mt_rerror(const char* text) __attribute__((noreturn));

#ifdef __cplusplus
}  // extern "C"
#endif
