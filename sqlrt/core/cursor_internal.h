// Cursors, fetch and insert cursors: the inner steps their units share.
#pragma once

#include <stdint.h>

#include "stmt_internal.h"
#include "sqlrt/envtab.h"
#include "sqlrt/stmt.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/cursor.h"

#ifdef __cplusplus
extern "C" {
#endif

// Cursors (sqlrt/core/cursor.cpp).
// Keeps a private copy (one block) of the input items of a deferred OPEN
// in c->cs_savedin; 0 or -406.
int32_t sq_curs_saveinput(sqlcurs_t* c, int32_t count, const sqlda_entry* items, const sqlda* desc,
                          const char* descname);
void sq_curs_freeinput(sqlcurs_t* c);
// 1 for types whose length is the declared length (CHAR, VARCHAR, NCHAR,
// NVARCHAR and the host types 100, 109, 114, 116).
int32_t sq_type_fixedlen(int32_t type);
// End of a transaction (type 35 COMMIT, 36 ROLLBACK): SQLCODE, or -1 when
// a flush fails.
int32_t sq_curs_txend_type(int32_t type, sqlthread_t* st);
// OPEN is deferrable: OPTOFC, capability 0x1, not an INSERT.
int32_t sq_open_deferrable(const sqlcurs_t* c, sqlthread_t* st);
// AUTOFREE applies to the cursor.
int32_t sq_autofree_applies(const sqlcurs_t* c, sqlthread_t* st);
// A cursor on a deferred-prepared statement gives the description its
// replies brought to the statement (which then owns it).
void sq_curs_sharedesc(sqlcurs_t* c);

// Fetch (sqlrt/core/fetch.cpp).
int32_t sq_fetch_seq(sqlcurs_t* c, sqlda* out, int32_t sysdesc, int32_t nullerr, const char* descname);
int32_t sq_fetch_scroll(sqlcurs_t* c, sqlda* posvar, sqlda* out, int32_t sysdesc, sq_fetchspec_t* spec,
                        const char* descname);
int32_t sq_scroll_position(sqlcurs_t* c, int32_t* dir, int32_t* pos);
int32_t sq_hostvar_size(const sqlda_entry* e);
int32_t sq_outtypes_build(sqlcurs_t* c, sqlthread_t* st, int32_t count, sqlda_entry* items, int32_t mode);
int32_t sq_outtype_match(const sqlda_entry* kept, const sqlda_entry* item);
int32_t sq_outtype_check(const sqlda_entry* kept, const sqlda_entry* item, int32_t wire);
int32_t sq_cv_fromdb(const char* in, int32_t inlen, char* out, int32_t outlen, int32_t pad, int32_t* cut);
int32_t sq_xvalue_decode(sqlda_entry* e, const char* p, int32_t left, int32_t* used, int16_t* ind,
                         sqlthread_t* st);
// A SET, MULTISET, LIST, ROW or COLLECTION column (types 19-23) of a row
// into a collection or row host variable (sqlrt/core/rowcoll.cpp): the
// 4-byte length and the packed bytes at p, at most `left` bytes; *used
// receives the bytes taken. 0 or the SQLCODE (also set).
int32_t sq_row_decode_coll(sqlda_entry* e, const sq_coldesc_t* d, const char* p, int64_t left, int64_t* used,
                           int16_t* ind, sqlthread_t* st);

// Insert cursors (sqlrt/core/put.cpp).
int32_t sq_put_row(sqlcurs_t* c, int32_t n, sqlda_entry* items, sqlthread_t* st);
int32_t sq_put_pack(sqlcurs_t* c, int32_t n, sqlda_entry* items, int32_t checking, sqlthread_t* st);
int32_t sq_put_flush(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_put_charlen(const sqlda_entry* e);
int32_t sq_put_nullsize(sqlda_entry* e, const sqlda_entry* kept);
int32_t sq_put_varsize(sqlcurs_t* c, int32_t n, const sqlda_entry* items, sqlthread_t* st, int32_t* size);
// Rows buffered in an insert cursor (the test of OPEN, CLOSE, COMMIT, FLUSH).
int32_t sq_put_buffered(const sqlcurs_t* c);
// Drops the buffered rows (ROLLBACK).
void sq_put_drop(sqlcurs_t* c);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
// Small steps the cursor units share.
namespace sqcurs {
inline int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }
inline int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}
inline int32_t caps(sqlthread_t* st) { return st->st_curconn ? st->st_curconn->cn_caps : 0; }
}  // namespace sqcurs
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Fetched rows (sqlrt/core/rowdecode.cpp, fetch.cpp).
// An entry of the output type list kept for an extended type (its
// reserved3 word): the columns' values then come in the announced form.
#define SQ_OUTTYPE_MARKED 0x1
// Stores an extended value (null flag, length and bytes) into its host
// item. Mode SQ_XV_VARREC: the lvarchar item holds a var record the
// runtime made for it; SQ_XV_ALLOC: an lvarchar text host is reallocated
// to the value's room (lvarchar allocation mode). 0 or the SQLCODE (also
// set).
#define SQ_XV_VARREC 0x1
#define SQ_XV_ALLOC 0x2
int32_t sq_xvalue_store(sqlda_entry* e, int32_t null, const char* bytes, int32_t len, int32_t mode, int16_t* ind,
                        sqlthread_t* st);
#ifdef __cplusplus
}  // extern "C"
#endif
