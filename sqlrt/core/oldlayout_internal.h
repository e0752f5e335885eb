// Inner steps of the older layouts shared with the statement records:
// the marks of converted item arrays and their release.
#pragma once

#include <stdint.h>

#include "conn_internal.h"
#include "sqlrt/oldlayout.h"

#ifdef __cplusplus
extern "C" {
#endif

// Marks in the flags word (`owned`) of a converted array's first item.
#define SQ_CONV_COPY 0x20  // the array is a converted copy
#define SQ_CONV_KEPT 0x40  // a statement record keeps it

// The thread's statement flag set when a record with an older copy is
// removed (service20 then leaves the older copy alone).
#define ST_RECFREED 0x10

// Frees a converted item array unless it is `slot` (the array the thread
// still holds), which only loses its SQ_CONV_KEPT mark; arrays without the
// SQ_CONV_COPY mark are left alone.
void sqlvar_free_converted(sqlda_entry* items, void* slot);

// A record's converted input and output arrays, when the record is set up
// again or removed.
void sq_oldconv_release(sqlcurs_t* c, sqlthread_t* st);

// DECLARE keeping `in` and `out` as the record's input and output arrays:
// the converted arrays the record held and does not keep again are
// released (as by sq_oldconv_release) and its two pointers cleared; the
// converted ones among `in` and `out` get SQ_CONV_KEPT, so that service19
// leaves them to the record.
void sq_oldconv_keep(sqlcurs_t* c, sqlda_entry* in, sqlda_entry* out, sqlthread_t* st);

// Entries of the conversion map, and converted arrays held (for tests).
int32_t sq_oldmap_count(void);
int32_t sq_oldconv_count(void);

#ifdef __cplusplus
}  // extern "C"
#endif
