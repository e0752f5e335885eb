/* A module that passes every message as it is, both ways. */
#include <string.h>

#include "sqlrt/csm.h"

static const csm_support_t* sup;

static int32_t pass(void* conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  (void)conn;
  *out = sup->buf.make_sized(in ? in->len : 0);
  if (!*out) {
    st->code = -5001;
    return -1;
  }
  if (in && in->len > 0) memcpy((*out)->data, in->data, (size_t)in->len);
  st->code = CSM_DONE;
  return 0;
}

static int32_t release(void* conn, csm_buf_t* b, csm_status_t* st) {
  (void)conn;
  (void)st;
  sup->buf.destroy(b);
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
