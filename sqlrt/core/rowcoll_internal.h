// Collection and row values of the statement road (sqlrt/core/rowcoll.cpp)
// beside the row decoder's columns (cursor_internal.h).
#pragma once

#include <stdint.h>

#include "conn_internal.h"
#include "sqlrt/sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

// One input value of request 5 from a collection or row host variable: the
// wire type (send/receive, 44), with `named` the type's owner and name (the
// variable's type text when the item names none), the indicator and a zero
// word, then the variable packed into its counted wire form. 0 or the
// SQLCODE (also set).
int32_t sq_send_collvalue(sqlthread_t* st, const sqlda_entry* e, int32_t wire, int32_t named, const int16_t* ind);

#ifdef __cplusplus
}  // extern "C"
#endif
