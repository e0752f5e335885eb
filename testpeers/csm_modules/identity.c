/* A module that passes every message as it is, both ways. */
#include "modcommon.h"

/* Serves both directions, as csm_init puts pass in the outgoing and the incoming slot. Each call
   hands back a new buffer with the same bytes, empty for a NULL input, which release destroys. */
static int32_t pass(void* conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  (void)conn;
  *out = copy_buf(in ? in->data : NULL, in ? in->len : 0);
  if (!*out) return fail(st, -5001, "out of memory");
  st->code = CSM_DONE;
  return 0;
}

int32_t csm_init(void** modctx, const csm_support_t* support, csm_ops_t* ops, const char* global,
                 int32_t* modflags, csm_status_t* st) {
  (void)modctx;
  (void)global;
  sup = support;
  ops->version = 1;
  ops->outgoing = pass;
  ops->incoming = pass;
  ops->release = release;
  *modflags = 0;
  st->code = 0;
  return 0;
}
