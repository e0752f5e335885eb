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
void sq_set_asf_call(sq_asf_call_t fn);
int32_t sq_asf_call(asfctx_t* ctx, asfreq_t* req);

// Puts (the stream is the last argument).
void sqs_put_bytes(const void* data, int32_t n, sqlstream_t* s);
void sqs_put_raw(const void* data, int32_t n, sqlstream_t* s);
void sqs_put_padded(const void* data, int32_t n, sqlstream_t* s);
void sqs_put_string(const void* data, int32_t n, sqlstream_t* s);
void sqs_put_byte(int32_t v, sqlstream_t* s);
void sqs_put_short(int32_t v, sqlstream_t* s);
void sqs_put_length(int32_t v, sqlstream_t* s);
void sqs_put_long(int32_t v, sqlstream_t* s);
void sqs_put_int8(const dlx_int8_t* v, sqlstream_t* s);
void sqs_put_float(float v, sqlstream_t* s);
void sqs_put_double(double v, sqlstream_t* s);
void sqs_put_decimal(const dec_t* v, sqlstream_t* s);
void sqs_put_blob(const tblob_t* b, sqlstream_t* s);
// A row or collection value with its type description: the long byte
// count, the description, the value record's three longs, the data and a
// pad when the data length is odd.
void sqs_put_typedesc(collvar_t* c, sqlstream_t* s);
void sqs_put_pad(sqlstream_t* s);

// Gets. A failed receive fills what is wanted with 0xFF.
void sqs_get_bytes(void* dst, int32_t n, sqlstream_t* s);
void sqs_get_padded(void* dst, int32_t n, sqlstream_t* s);
int32_t sqs_get_byte(sqlstream_t* s);
int32_t sqs_get_short(sqlstream_t* s);
int32_t sqs_get_ushort(sqlstream_t* s);
int32_t sqs_get_long(sqlstream_t* s);
// The int8, float and double gets take a destination or none.
void sqs_get_int8(dlx_int8_t* v, sqlstream_t* s);
float sqs_get_float(float* v, sqlstream_t* s);
double sqs_get_double(double* v, sqlstream_t* s);
// Reads a decimal; a length above 17 is skipped, the status gets -408 and
// the destination is null. 0 or -408.
int32_t sqs_get_decimal(dec_t* v, sqlstream_t* s);
void sqs_get_blob(tblob_t* b, sqlstream_t* s);
void sqs_get_pad(sqlstream_t* s);
void sqs_skip(int32_t n, sqlstream_t* s);
void sqs_skip_shorts(int32_t n, sqlstream_t* s);
// Skips `count` chunked values: 0, or -1 when a piece lacks code 39.
int32_t sqs_skip_chunks(int32_t count, sqlstream_t* s);

// Stream control: 0 or -1.
int32_t sqs_begin(sqlstream_t* s);
int32_t sqs_flush(sqlstream_t* s);
void sqs_wait_notify(int32_t state, int32_t* notified, sqlstream_t* s);

// The stream of the thread's current connection. The connection record
// owns it; the connection layer gives the way from one to the other.
typedef sqlstream_t* (*sq_conn_stream_fn)(sqlconn_t* conn);
void sq_set_conn_stream(sq_conn_stream_fn fn);
sqlstream_t* sq_current_stream(sqlthread_t* st);

// Ends the request being built: the code 12, a flush, and the thread's
// request-in-progress flag set. 0 or -1.
int32_t sq_end_request(sqlthread_t* st);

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
