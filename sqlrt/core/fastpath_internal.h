// Inner operations of the fast path to server routines: the per-call
// context, the message writers and the reply readers the reply loop calls.
#pragma once

#include <stdint.h>

#include "conn_internal.h"
#include "sqlrt/fastpath.h"

#ifdef __cplusplus
extern "C" {
#endif

// The context of one lookup or call, in the statement record's routine
// slot while it runs.
typedef struct routine_call_t routine_call_t;
struct routine_call_t {
  routine_info_t* rc_info;  // where reply 104 goes, or null
  int32_t rc_handle;        // from reply 101
  int16_t rc_fullinfo;      // 0 a lookup (104 carries everything), 1 a call
};

// The longest value of a 32-bit length a server may send.
#define SQ_FP_MAXVALUE (1 << 20)

// Message 101: the text in the database code set and the want-information
// flag. 0, or the error (set in the status; nothing written).
int32_t sq_send_getroutine(sqlthread_t* st, const char* text, int32_t want);
// Message 102.
void sq_send_fastpath(sqlthread_t* st, int32_t handle, int32_t nin, int32_t withinfo);
// Message 104 from a routine information record.
int32_t sq_send_routine_info(sqlthread_t* st, const routine_info_t* info);
// The input values of a call (message 5); 0 or the error that stops them.
int32_t sq_send_fastpath_values(sqlthread_t* st, int32_t n, const sqlda_entry* items);

// Reply readers: 0, or a protocol error (-408, or -1 for a broken link)
// that makes the reply loop drop the connection.
int32_t sq_reply_routine_handle(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_reply_routine_info(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_reply_fastpath_values(sqlcurs_t* c, sqlthread_t* st);
// One returned value into an output item (null: read and dropped). 0, an
// error of the value (the caller reports it), or SQ_FP_PROTO when the
// value cannot be read.
#define SQ_FP_PROTO (-408)
int32_t sq_fastpath_value_decode(sqlda_entry* item, int32_t* err, sqlthread_t* st);

// Frees the lists of a routine information record and zeroes it.
void sq_routine_info_clear(routine_info_t* info);

// The large-object calls (sqlrt/core/lo.cpp). The routine cache of the
// thread, freed with its SQL block; a routine's handle on the current
// connection (cached); zeroed items; the pieces of a write; the read
// reply into at most nbytes of buf (the bytes read, or -1).
void sq_lo_cache_free(sqlthread_t* st);
int32_t sq_lo_routine(const char* text, int32_t* handle, sqlthread_t* st);
sqlda_entry* sq_lo_items_alloc(int32_t n);
void sq_lo_writedata(sqlstream_t* s, const char* buf, int32_t nbytes);
int32_t sq_lo_readreply(char* buf, int32_t nbytes, sqlthread_t* st);

#ifdef __cplusplus
}  // extern "C"
#endif
