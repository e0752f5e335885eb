// The end of a request and the exported stream services, on the stream of
// the calling thread's current connection (the connection record's own,
// unless a test puts another way in).
#include "conn_internal.h"
#include "sqlrt/stream.h"

namespace {

sqlstream_t* conn_stream(sqlconn_t* c) { return c->cn_stream; }
sq_conn_stream_fn g_conn_stream = conn_stream;

// Runs CheckGlobInit first, so a service may be the thread's first call into the library. Null
// when that set-up fails or no connection is current; the services turn it into -1.
sqlstream_t* current() {
  sqlthread_t* st = CheckGlobInit();
  return st ? sq_current_stream(st) : nullptr;
}

}  // namespace

extern "C" {

// Null puts conn_stream back, so the pointer can always be called. It is shared by the whole
// process: a replacement redirects every thread.
void sq_set_conn_stream(sq_conn_stream_fn fn) { g_conn_stream = fn ? fn : conn_stream; }

sqlstream_t* sq_current_stream(sqlthread_t* st) {
  return st && st->st_curconn ? g_conn_stream(st->st_curconn) : nullptr;
}

int32_t sq_end_request(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  // A stream implies a non-null st, so st_inrequest can be set below without a check.
  if (!s) return -1;
  sqs_put_short(12, s);
  int32_t rc = sqs_flush(s);
  // Set even when the flush failed. While it is nonzero, _sqclrca raises -439 and sq_entry_begin
  // returns null.
  st->st_inrequest = 1;
  return rc;
}

int32_t service2(void) {
  sqlstream_t* s = current();
  return s ? sqs_get_short(s) : -1;
}

int32_t service3(void) {
  sqlstream_t* s = current();
  if (!s) return -1;
  // The flush result is dropped here, while sq_end_request returns it.
  sqs_flush(s);
  return 0;
}

int32_t service4(const void* data, int32_t n) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_put_raw(data, n, s);
  return 0;
}

int32_t service5(int32_t value) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_put_length(value, s);
  return 0;
}

int32_t service6(int32_t value) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_put_short(value, s);
  return 0;
}

int32_t service8(void* dst, int32_t n) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_get_padded(dst, n, s);
  return 0;
}

int32_t service9(void) {
  sqlstream_t* s = current();
  return s ? sqs_get_long(s) : -1;
}

int32_t service10(int32_t n) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_skip_shorts(n, s);
  return 0;
}

int32_t service11(int32_t n) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_skip(n, s);
  return 0;
}

int32_t service12(const void* data, int32_t n) {
  sqlstream_t* s = current();
  if (!s) return -1;
  sqs_put_padded(data, n, s);
  // 0 says only that a stream was there.
  return 0;
}

}  // extern "C"
