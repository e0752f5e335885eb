// Inner operations of the bind lists shared with the statement records.
#pragma once

#include <stdint.h>

typedef struct sqlcurs_t sqlcurs_t;

#ifdef __cplusplus
extern "C" {
#endif

// Frees the bind-list item copies a record keeps from its declaration
// (only arrays the bind lists made; a program's own are left alone) and
// sets the record's counts to 0.
void sq_bindcopy_release(sqlcurs_t* c);
// Copies held by declared cursors in the process (tests).
int32_t sq_bindcopy_count(void);

#ifdef __cplusplus
}  // extern "C"
#endif
