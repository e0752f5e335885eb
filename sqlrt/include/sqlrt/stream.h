// The "sqli" stream of a connection: a send buffer with its write cursor,
// a receive buffer with its read cursor, and the transport call context.
// Integers travel big-endian, floats and doubles in the client's own
// (little-endian) order; strings, padded bytes and decimals are padded to
// an even length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/asf.h"
#include "sqlrt/core.h"
#include "sqlrt/decimal.h"
#include "sqlrt/int8.h"
#include "sqlrt/valrec.h"

// Transport requests of the stream: 16 get a send buffer, 6 send, 7
// receive (ASF_Call of sqlrt/asf.h, with the buffer in the request's
// transfer block and the 16-bit word -1 for 6 and 7).
#define ASF_TIMEDOUT 6

typedef struct sqlconn_t sqlconn_t;
typedef struct collvar_t collvar_t;

typedef struct sqlstream_t sqlstream_t;
struct sqlstream_t {
  int32_t ss_rcvleft;       // unread bytes in the receive buffer
  int32_t ss_sndleft;       // free bytes in the send buffer
  char* ss_rd;              // read cursor
  char* ss_wr;              // write cursor
  char* ss_rcvstart;        // start of the receive buffer's data
  char* ss_rcvmark;         // received data not yet traced
  char* ss_sndstart;        // start of the send buffer's data
  char* ss_reqstart;        // first byte not yet sent
  asfctx_t ss_ctx;          // transport context
  rscbufctl* ss_sndbuf;     // the transport's current send buffer
  rscbufctl* ss_rcvbuf;     // the transport's current receive buffer
  sqlconn_t* ss_owner;      // the connection
  void* ss_os;              // the current thread's OSTCB (first word: broken)
  int16_t* ss_inrequest;    // the current thread's request-in-progress flag
  // Interrupt callback and its time-out. They belong to the connection
  // record; the stream carries them until that record exists.
  void (*ss_breakcb)(int32_t state);
  int32_t ss_breaktimeout;
  int32_t ss_notified;      // last state given to the callback
  int32_t ss_waitbound;     // ms a reply may take in all; 0 unbounded
};

#ifdef __cplusplus
extern "C" {
#endif

// The communication layer's entry (0, or -1 with the context's status set):
// ASF_Call, replaceable so that the stream can run over a stand-in
// transport (null puts ASF_Call back).
typedef int32_t (*sq_asf_call_t)(asfctx_t* ctx, asfreq_t* req);

// The stream of the thread's current connection. The connection record
// owns it; the connection layer gives the way from one to the other.
typedef sqlstream_t* (*sq_conn_stream_fn)(sqlconn_t* conn);

// Exports working on the current connection's stream; -1 without an SQL
// block or a current connection.
SQLRT_API int32_t service2(void);                       // get short
SQLRT_API int32_t service3(void);                       // flush
SQLRT_API int32_t service4(const void* data, int32_t n);  // put raw bytes
SQLRT_API int32_t service5(int32_t value);              // put length
SQLRT_API int32_t service6(int32_t value);              // put short
SQLRT_API int32_t service8(void* dst, int32_t n);       // get padded bytes
SQLRT_API int32_t service9(void);                       // get long
SQLRT_API int32_t service10(int32_t n);                 // skip n shorts
SQLRT_API int32_t service11(int32_t n);                 // skip n bytes, rounded up to even
SQLRT_API int32_t service12(const void* data, int32_t n);  // put padded bytes

#ifdef __cplusplus
}  // extern "C"
#endif
