/* A module that deflates every outgoing message into one frame: a 32-bit
 * big-endian length of the compressed bytes, a 32-bit big-endian length of
 * the message, then the zlib stream. Incoming bytes are gathered until a
 * frame is whole (disposition 5 before); one frame gives one message
 * (disposition 2 while more whole frames wait). The connection starts with
 * a one-byte greeting "Z": the client sends it and waits for the server's. */
#include <stdlib.h>
#include <zlib.h>

#include "modcommon.h"

/* Fills the operations table in csm_init: two step functions exchange the greeting, one function
   each deflates and inflates messages, and close and abort share one teardown. The conn_t made in
   the first step call carries the state of a connection. Both step functions take its absence to
   mean a first call, and inflate_in uses it without a check, so a step must run before incoming
   data. The code left in st tells the caller what comes next. */
#define MAX_MESSAGE (16u << 20)


typedef struct {
  /* Bytes received but not yet turned into messages. They start at a frame header, with n bytes
     used of the cap allocated. */
  unsigned char* acc;
  size_t n, cap;
  int again; /* called again with the input already taken */
} conn_t;

static uint32_t be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}


static conn_t* conn_of(void** conn) {
  if (!*conn) *conn = sup->mem.alloc(sizeof(conn_t));
  return (conn_t*)*conn;
}

static csm_buf_t* greeting(void) { return copy_buf("Z", 1); }

static int32_t client_step(void** conn, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                           csm_buf_t** out, int32_t flags, const char* option, csm_status_t* st) {
  (void)modctx; (void)info; (void)flags; (void)option;
  /* Must be read before conn_of fills *conn, or the greeting would not be sent. */
  int first = *conn == NULL;
  if (!conn_of(conn)) return fail(st, -5001, "out of memory");
  if (first) {
    *out = greeting();
    st->code = CSM_SEND_WAIT;
    return 0;
  }
  if (!in || in->len < 1) {
    st->code = CSM_NEED_MORE;
    return 0;
  }
  if (in->data[0] != 'Z') return fail(st, -5003, "the server did not greet");
  /* Of 21 bytes received, the 20 behind the greeting go out as they came, without being inflated
     here. */
  if (in->len > 1) {
    /* What came behind the greeting is the first message received. */
    *out = copy_buf(in->data + 1, in->len - 1);
    if (!*out) return fail(st, -5001, "out of memory");
    st->code = CSM_DONE_MORE;
    return 0;
  }
  st->code = CSM_DONE;
  return 0;
}

static int32_t server_step(void** conn, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                           csm_buf_t** out, const char* option, csm_status_t* st) {
  (void)modctx; (void)info; (void)option;
  int first = *conn == NULL;
  if (!conn_of(conn)) return fail(st, -5001, "out of memory");
  /* The first call already answered the greeting, so the second has nothing left to send. */
  if (!first) {
    st->code = CSM_DONE;
    return 0;
  }
  if (!in || in->len != 1 || in->data[0] != 'Z') return fail(st, -5003, "the client did not greet");
  *out = greeting();
  st->code = CSM_SEND_AGAIN;
  return 0;
}

static int32_t deflate_out(void* conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  (void)conn;
  uLong n = in ? (uLong)in->len : 0;
  /* The worst-case size, so the stream fits; compress2 then replaces clen with the real size. */
  uLongf clen = compressBound(n);
  *out = sup->buf.make_sized((int32_t)(clen + 8));
  if (!*out) return fail(st, -5001, "out of memory");
  unsigned char* p = (unsigned char*)(*out)->data;
  if (compress2(p + 8, &clen, in ? (const Bytef*)in->data : (const Bytef*)"", n, 6) != Z_OK)
    return fail(st, -5002, "deflate failed");
  /* Written last because clen is only now known: 100 bytes deflated to 40 give the header 40, 100
     and a buffer length of 48. */
  put32(p, (uint32_t)clen);
  put32(p + 4, (uint32_t)n);
  (*out)->len = (int32_t)(clen + 8);
  st->code = CSM_DONE;
  return 0;
}

static int32_t inflate_in(void* vc, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  conn_t* c = (conn_t*)vc;
  /* On a repeated call the input is already in acc; appending it again would duplicate its bytes. */
  if (!c->again && in && in->len > 0) {
    if (c->n + (size_t)in->len > c->cap) {
      /* Twice the need, to save reallocations: 100 bytes held and 50 arriving give a capacity of
         300. */
      size_t cap = (c->n + (size_t)in->len) * 2;
      unsigned char* p = (unsigned char*)realloc(c->acc, cap);
      if (!p) return fail(st, -5001, "out of memory");
      c->acc = p;
      c->cap = cap;
    }
    memcpy(c->acc + c->n, in->data, (size_t)in->len);
    c->n += (size_t)in->len;
  }
  c->again = 0;
  if (c->n < 8) {
    st->code = CSM_NEED_MORE;
    return 0;
  }
  uint32_t clen = be32(c->acc), mlen = be32(c->acc + 4);
  /* Both lengths come from the peer, so they are bounded before anything waits for them or
     allocates by them. */
  if (mlen > MAX_MESSAGE || clen > compressBound(MAX_MESSAGE)) return fail(st, -5002, "frame too long");
  if (c->n < 8 + (size_t)clen) {
    st->code = CSM_NEED_MORE;
    return 0;
  }
  *out = sup->buf.make_sized((int32_t)mlen);
  if (!*out) return fail(st, -5001, "out of memory");
  uLongf got = mlen;
  /* A longer stream fails in uncompress itself; a shorter one is caught by comparing got. */
  if (uncompress((Bytef*)(*out)->data, &got, c->acc + 8, clen) != Z_OK || got != mlen) {
    sup->buf.destroy(*out);
    *out = NULL;
    return fail(st, -5002, "corrupt frame");
  }
  /* The ranges may overlap, hence memmove. With 70 bytes held and clen 40, 48 are dropped and 22
     move to the front. */
  memmove(c->acc, c->acc + 8 + clen, c->n - 8 - clen);
  c->n -= 8 + (size_t)clen;
  /* Another whole frame waiting: the same input again. */
  int more = c->n >= 8 && c->n >= 8 + (size_t)be32(c->acc);
  c->again = more;
  st->code = more ? CSM_DONE_MORE : CSM_DONE;
  return 0;
}

static int32_t end_conn(void** conn, csm_buf_t** out, csm_status_t* st) {
  (void)out;
  conn_t* c = (conn_t*)*conn;
  if (c) {
    /* acc came from realloc and the struct from the support allocator, so each goes back its own
       way. */
    free(c->acc);
    sup->mem.free(c);
  }
  *conn = NULL;
  st->code = CSM_DONE;
  return 0;
}

static int32_t close_conn(void** conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  (void)in;
  return end_conn(conn, out, st);
}


int32_t csm_init(void** modctx, const csm_support_t* support, csm_ops_t* ops, const char* global,
                 int32_t* modflags, csm_status_t* st) {
  (void)modctx;
  (void)global;
  /* Must be set before an operation runs, since they allocate through it. */
  sup = support;
  ops->version = 1;
  ops->client_step = client_step;
  ops->server_step = server_step;
  ops->outgoing = deflate_out;
  ops->incoming = inflate_in;
  ops->close = close_conn;
  ops->abort = end_conn;
  ops->release = release;
  *modflags = 0;
  st->code = 0;
  return 0;
}
