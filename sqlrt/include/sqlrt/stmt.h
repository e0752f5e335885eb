// Statement records of the SQL runtime: finding a prepared statement or a
// cursor by name, its initial set-up, and the reserved-word check. C and
// C++. The record itself is the runtime's own: programs hold pointers.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

typedef struct sqlcurs_t sqlcurs_t;

#ifdef __cplusplus
extern "C" {
#endif

// The record of a name, made when missing; null with SQLCODE set on
// failure (an invalid name leaves SQLCODE alone). Kind 0 a cursor, 1 a
// statement, 2 either (lookup only); plus 100 to take the name as it is
// (at most 35 bytes). `version` is not used.
SQLRT_API sqlcurs_t* sqli_curs_locate(int32_t version, const char* name, int32_t kind);
// Gives a record that was never set up its initial values.
SQLRT_API void _sqsetup(sqlcurs_t* rec);
// 0 when the name, lower-cased, is a reserved word of the statement
// language, else -1.
SQLRT_API int32_t a_kwcheck(const char* name);

struct sqlda_entry;
struct valrec_t;
// Runs one statement on the current connection: by text (pieces ending
// with null) or by the id of the type-and-id pair, with `nin` input values
// from host variables or, without them, from value records. The pair
// takes the type and id the server reported. With `collflag` the statement
// works on the collection or row variable of the first input in the client
// (pair[0] its type, `collargs` a collargs_t). Returns SQLCODE.
SQLRT_API int32_t sqli_stmt(void* ignored, int16_t* pair, char** pieces, int32_t nin,
                            struct sqlda_entry* inhv, struct valrec_t* invals, void* collargs,
                            int32_t collflag);

// DATABASE (open mode for the server), CLOSE DATABASE, BEGIN, COMMIT and
// ROLLBACK WORK on the current connection; each returns SQLCODE, -1 when
// the thread's SQL block cannot be had.
SQLRT_API int32_t sqli_db_open(const char* name, int16_t mode);
SQLRT_API int32_t sqli_db_close(void);
SQLRT_API int32_t sqli_trans_begin(void);
SQLRT_API int32_t sqli_trans_commit(void);
SQLRT_API int32_t sqli_trans_rollback(void);

// Singleton SELECT into `nout` output host variables (NOT FOUND: 100),
// by text or by the record's id (a null record: a record of the call's
// own), with input host variables or, for _fgislct, value records; with
// `collflag` from the collection variable of the first input (`collargs`
// a collargs_t for its field names). Returns SQLCODE.
SQLRT_API int32_t sqli_slct(void* ignored, sqlcurs_t* rec, char** pieces, int32_t nin,
                            struct sqlda_entry* inhv, int32_t nout, struct sqlda_entry* outhv,
                            int32_t outopt, void* collargs, int32_t collflag);
SQLRT_API int32_t _fgislct(sqlcurs_t* rec, char** pieces, int32_t nin, struct valrec_t* invals,
                           int32_t nout, struct sqlda_entry* outhv);
SQLRT_API int32_t __fgislct(sqlcurs_t* rec, char** pieces, int32_t nin, struct valrec_t* invals,
                            int32_t nout, struct sqlda_entry* outhv);
// EXECUTE PROCEDURE with input and output host variables; `release`
// frees the server statement afterwards. -685/-684 when the procedure
// returns fewer/other values than there are output variables.
SQLRT_API int32_t sqli_proc_exec_2(void* ignored, sqlcurs_t* rec, char** pieces, int32_t nin,
                                   struct sqlda_entry* inhv, int32_t nout, struct sqlda_entry* outhv,
                                   int32_t descout, int32_t outopt, int32_t release);
SQLRT_API int32_t sqli_proc_exec(void* ignored, sqlcurs_t* rec, char** pieces, int32_t nin,
                                 struct sqlda_entry* inhv, int32_t nout, struct sqlda_entry* outhv,
                                 int32_t outopt, int32_t release);
// CREATE PROCEDURE FROM a file: the file's text is the statement.
SQLRT_API int32_t sqli_proc_create(const char* filename);

struct sqlda;
// PREPARE: the statement record of `name` holding the prepared `text`
// (null on error, SQLCODE set). Under DLX_DEFERRED_PREPARE=1 the text
// goes to the server with the first EXECUTE. With `collflag` a statement on
// a collection variable (`collargs` a collargs_t, `collvalue` its type).
SQLRT_API sqlcurs_t* sqli_prep(void* ignored, const char* name, const char* text, void* collargs,
                               int32_t collvalue, int32_t collflag);
// EXECUTE of a prepared statement with input values from an sqlda (or the
// value records `invals`) and, for a SELECT or EXECUTE PROCEDURE, output
// into an sqlda; a descriptor name takes a named system descriptor in place
// of either (-469 when none has the name). SQLCODE.
SQLRT_API int32_t sqli_exec(void* ignored, sqlcurs_t* rec, struct sqlda* in, const char* indesc,
                            struct valrec_t* invals, struct sqlda* out, const char* outdesc, void* ignored2,
                            int32_t outopt);
// EXECUTE IMMEDIATE of a text. SQLCODE.
SQLRT_API int32_t sqli_exec_immed(const char* text);
// DESCRIBE: a new sqlda in *out, one block the caller frees through the
// run-time table's free (free unless the program replaced it); its names
// stay valid while the statement keeps its description. Without `out` the
// named system descriptor is filled (-469 when none has the name, -479 when
// it has too few items). Returns 0 for a SELECT, else the statement type.
SQLRT_API int32_t sqli_describe_stmt(void* ignored, sqlcurs_t* rec, struct sqlda** out, const char* descname);

#ifdef __cplusplus
}  // extern "C"
#endif
