// Inner steps of the statement road shared by its units: statements with
// output values (singleton SELECT, procedures), the row decoder, prepare,
// execute and describe, and the packing of host values into rows.
#pragma once

#include <stdint.h>

#include "conn_internal.h"
#include "sqlrt/sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

// Buffers (sqlrt/core/stmtexec.cpp): renew frees *buf and allocates
// `size` bytes; ensure keeps a buffer of at least `need` bytes (a missing
// one is made at `*size`). 0, or -406 with *buf null and *size 0.
int32_t sq_buf_renew(char** buf, int32_t* size, int32_t newsize);
int32_t sq_buf_ensure(char** buf, int32_t* size, int32_t need);

// Where the request being built stands; taking it back forgets what was
// written since, when none of it went out (1), else 0.
typedef struct sq_reqmark_t sq_reqmark_t;
struct sq_reqmark_t {
  sqlstream_t* s;
  char* wr;
  int32_t left;
  char* start;
};
void sq_req_mark(sqlthread_t* st, sq_reqmark_t* m);
int32_t sq_req_takeback(sqlthread_t* st, const sq_reqmark_t* m);

// The statement-release setting of the current connection (stays on).
void sq_set_release(sqlthread_t* st, int32_t on);

// Database effects of a statement that opened, closed or changed the
// database (types 1, 12, 13, 31, 38); 0, or the SQLCODE of a failed
// reconnection.
int32_t sq_db_effects(sqlthread_t* st, int32_t type);

// Request 100: the host types of `n` values (header: code, mode 1 and the
// count first), written only when a value or a described column is of an
// extended type, or the counts of values and described columns differ.
// Also counts the variable-length values into the statement's
// variable-length column count. 0, or the error.
int32_t sq_send_typeinfo_items(sqlthread_t* st, sqlcurs_t* c, int32_t header, int32_t n, const sqlda_entry* items);

// Writes request 5 from host variables or value records; 0 or the error.
int32_t sq_send_invalues(sqlthread_t* st, int32_t n, sqlda_entry* hv, valrec_t* vals);

// Starts a statement on the record: the text (1 and 22) or the id (4),
// then the values (5). 0, or the error after the replies were read.
int32_t sq_stmt_begin(sqlcurs_t* c, char** pieces, int32_t nin, sqlda_entry** vlist, valrec_t* invals,
                      sqlda_entry* inhv, sqlthread_t* st, int32_t release);

// Singleton SELECT and EXECUTE of a prepared SELECT into host variables.
int32_t sq_exec_into(sqlcurs_t* c, char** pieces, int32_t nin, sqlda_entry* inhv, int32_t nout,
                     sqlda_entry* outhv, valrec_t* invals, int32_t outopt, int32_t release, sqlthread_t* st,
                     int32_t describe, const char* descname);

// Decodes the row at the record's buffer position into the output items
// (the descriptor's, else the declared ones). Built-in column types only;
// other types are refused with -1812.
int32_t sq_row_decode(sqlcurs_t* c, int32_t nout, sqlda_entry* outhv, sqlda* desc, int32_t sysdesc,
                      int32_t nullerr, int32_t arrflag, int32_t arrrow, sqlthread_t* st);
// Bytes a column takes in a row (0: the value carries its own length).
int32_t sq_wire_valsize(int32_t type, int32_t len);

// Prepare and execute (sqlrt/core/prepare.cpp).
int32_t sq_prepare(sqlcurs_t* c, const char* text, sqlthread_t* st);
int32_t sq_execute(sqlcurs_t* c, sqlda* in, const char* indesc, valrec_t* invals, int32_t immediate,
                   sqlthread_t* st);
int32_t sq_exec_desc(sqlcurs_t* c, sqlda* in, const char* indesc, valrec_t* invals, sqlda* out,
                     const char* outdesc, int32_t outopt, sqlthread_t* st);
// 2 SELECT, 6 INSERT, 56 EXECUTE (PROCEDURE) by the first word, else -1.
int32_t sq_text_kind(const char* text);

// Describe (sqlrt/core/describe.cpp).
int32_t sq_coldesc_to_item(const sq_coldesc_t* d, int16_t* type, int32_t* len);
int32_t sq_describe_sqlda(sqlcurs_t* c, sqlda** out, sqlthread_t* st);
// Removes a record's older copy from the older-layout map and frees it
// (sqlrt/core/oldlayout.cpp); the thread's ST_RECFREED flag is set.
void sq_olddesc_forget(sqlcurs_t* c);

// Row packing of host values (sqlrt/core/hostval.cpp).
int32_t sq_hostvar_to_row(sqlcurs_t* c, sqlda_entry* hv, char* pos, int32_t type, int32_t len, sqlthread_t* st,
                          int32_t a1, int32_t a2, int32_t a3);
// The failure step of an insert cursor's row: the error is set, the row's
// place given back (no insert cursors yet: the error only).
void sq_put_abort(sqlcurs_t* c, int32_t code, sqlthread_t* st);

#ifdef __cplusplus
}  // extern "C"
#endif
