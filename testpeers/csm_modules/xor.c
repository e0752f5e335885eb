/* A module that greets its peer with "HELLO" (the client sends it and waits
 * for the same answer; the server reads it and answers) and then xors every
 * byte with a key (the connection option as a decimal number, 90 when
 * none). Bytes may come in any pieces. */
#include <stdlib.h>

#include "modcommon.h"

typedef struct {
  char got[5];
  int n;
  int answered;
  unsigned char key;
} conn_t;

static conn_t* conn_make(void** conn, const char* option) {
  if (!*conn) {
    conn_t* c = (conn_t*)sup->mem.alloc(sizeof(conn_t));
    if (!c) return NULL;
    c->key = (unsigned char)(option && *option ? atoi(option) : 90);
    *conn = c;
  }
  return (conn_t*)*conn;
}


/* Takes greeting bytes; 1 complete and right, 0 more needed, -1 wrong.
 * *used: the bytes of in it took. */
static int take(conn_t* c, const csm_buf_t* in, int32_t* used) {
  int32_t i = 0;
  for (; in && i < in->len && c->n < 5; ++i) c->got[c->n++] = in->data[i];
  if (used) *used = i;
  if (c->n < 5) return 0;
  return memcmp(c->got, "HELLO", 5) == 0 ? 1 : -1;
}


static int32_t client_step(void** conn, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                           csm_buf_t** out, int32_t flags, const char* option, csm_status_t* st) {
  (void)modctx;
  (void)info;
  (void)flags;
  int first = *conn == NULL;
  conn_t* c = conn_make(conn, option);
  if (!c) return fail(st, -5001, "out of memory");
  if (first) {
    *out = copy_buf("HELLO", 5);
    st->code = CSM_SEND_WAIT;
    return 0;
  }
  int32_t used = 0;
  int r = take(c, in, &used);
  if (r < 0) return fail(st, -5003, "the peer did not greet");
  if (r && in && used < in->len) {
    /* What came behind the greeting is the first message received. */
    *out = copy_buf(in->data + used, in->len - used);
    st->code = CSM_DONE_MORE;
    return 0;
  }
  st->code = r ? CSM_DONE : CSM_NEED_MORE;
  return 0;
}

static int32_t server_step(void** conn, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                           csm_buf_t** out, const char* option, csm_status_t* st) {
  (void)modctx;
  (void)info;
  conn_t* c = conn_make(conn, option);
  if (!c) return fail(st, -5001, "out of memory");
  if (c->answered) {
    st->code = CSM_DONE;
    return 0;
  }
  int r = take(c, in, NULL);
  if (r < 0) return fail(st, -5003, "the client did not greet");
  if (r == 0) {
    st->code = CSM_NEED_MORE;
    return 0;
  }
  c->answered = 1;
  *out = copy_buf("HELLO", 5);
  st->code = CSM_SEND_AGAIN;
  return 0;
}

static int32_t xform(void* conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  conn_t* c = (conn_t*)conn;
  int32_t n = in ? in->len : 0;
  *out = sup->buf.make_sized(n);
  if (!*out) return fail(st, -5001, "out of memory");
  for (int32_t i = 0; i < n; ++i) (*out)->data[i] = (char)(in->data[i] ^ c->key);
  st->code = CSM_DONE;
  return 0;
}

static int32_t end_conn(void** conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  (void)in;
  (void)out;
  sup->mem.free(*conn);
  *conn = NULL;
  st->code = CSM_DONE;
  return 0;
}

static int32_t abort_conn(void** conn, csm_buf_t** out, csm_status_t* st) { return end_conn(conn, NULL, out, st); }


int32_t csm_init(void** modctx, const csm_support_t* support, csm_ops_t* ops, const char* global,
                 int32_t* modflags, csm_status_t* st) {
  (void)modctx;
  (void)global;
  sup = support;
  ops->version = 1;
  ops->client_step = client_step;
  ops->server_step = server_step;
  ops->outgoing = xform;
  ops->incoming = xform;
  ops->close = end_conn;
  ops->abort = abort_conn;
  ops->release = release;
  *modflags = 0;
  st->code = 0;
  return 0;
}
