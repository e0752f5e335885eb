// Inner operations of dlsqlrt beside the installed sqlrt/stream.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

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

void sq_set_conn_stream(sq_conn_stream_fn fn);
sqlstream_t* sq_current_stream(sqlthread_t* st);

// Ends the request being built: the code 12, a flush, and the thread's
// request-in-progress flag set. 0 or -1.
int32_t sq_end_request(sqlthread_t* st);

#ifdef __cplusplus
}  // extern "C"
#endif
