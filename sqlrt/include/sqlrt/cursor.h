// Cursors, fetch and insert cursors: DECLARE, OPEN, FETCH, PUT, FLUSH,
// CLOSE, FREE and the AUTOFREE and deferred-prepare settings. C and C++.
// Each returns SQLCODE (0, 100 no row, or a negative error), -1 without an
// SQL block.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

typedef struct sq_fetchspec_t sq_fetchspec_t;
struct sq_fetchspec_t {
  int32_t fs_pos;      // ABSOLUTE and RELATIVE without a position variable
  int16_t fs_dir;      // 1 NEXT .. 7 RELATIVE
  int16_t fs_nullerr;  // a null into a host variable without indicator is -467
};
SQLRT_STATIC_ASSERT(sizeof(sq_fetchspec_t) == 8);

#ifdef __cplusplus
extern "C" {
#endif

SQLRT_API int32_t sqli_curs_decl_stat(int32_t version, sqlcurs_t* rec, const char* name, char** pieces, sqlda* invals,
                            sqlda* outvars, int32_t flags, void* collbind, void* collhostvar, int32_t cw1,
                            int32_t cw2, int32_t coll);
SQLRT_API int32_t sqli_curs_decl_dynm(int32_t version, sqlcurs_t* rec, const char* name, sqlcurs_t* stmt, int32_t flags,
                            int32_t coll);
SQLRT_API int32_t sqli_curs_open(int32_t version, sqlcurs_t* rec, sqlda* in, const char* descname, valrec_t* vals,
                       int32_t mode, int32_t reopt);
SQLRT_API int32_t sqli_curs_close(int32_t version, sqlcurs_t* rec);
SQLRT_API int32_t sqli_curs_free(int32_t version, sqlcurs_t* rec);
SQLRT_API int32_t sqli_autofree_set(int32_t version, sqlcurs_t* rec, int32_t mode);
SQLRT_API int32_t sqli_defprep_set(int32_t mode);
SQLRT_API int32_t sqli_curs_fetch(int32_t version, sqlcurs_t* rec, sqlda* posvar, sqlda* out, const char* descname,
                        sq_fetchspec_t* spec);
SQLRT_API int32_t sqli_curs_put(int32_t version, sqlcurs_t* rec, sqlda* in, const char* descname);
SQLRT_API int32_t sqli_curs_flush(int32_t version, sqlcurs_t* rec);

#ifdef __cplusplus
}  // extern "C"
#endif
