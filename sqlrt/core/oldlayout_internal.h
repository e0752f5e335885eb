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

// Entries of the conversion map (for tests).
int32_t sq_oldmap_count(void);

#ifdef __cplusplus
}  // extern "C"
#endif
