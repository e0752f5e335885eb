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
// takes the type and id the server reported. Collection statements are not
// supported (-1812). Returns SQLCODE.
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

#ifdef __cplusplus
}  // extern "C"
#endif
