/* A module that misbehaves as its global options say: "version2" (a table
 * of version 2), "initfail" (csm_init fails), "baddisp" (an outgoing
 * disposition of 9), "earlywait" (the handshake waits before it sent
 * anything), "fail5003" (the handshake fails with -5003), "end" (the
 * incoming transform ends the module with -5008), "spin" (the outgoing
 * transform asks to be called again for ever). */
#include "modcommon.h"

/* The mode is the module context (the library may be configured several
 * times with other options); the connection context is the same text. */
static int is_(const void* mode, const char* m) { return mode && strcmp((const char*)mode, m) == 0; }

static int32_t client_step(void** conn, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                           csm_buf_t** out, int32_t flags, const char* option, csm_status_t* st) {
  (void)info; (void)in; (void)out; (void)flags; (void)option;
  *conn = modctx;
#define is(m) is_(modctx, m)
  if (is("earlywait")) {
    st->code = CSM_NEED_MORE;
    return 0;
  }
  if (is("fail5003")) return fail(st, -5003, "refused by the module");
  st->code = CSM_DONE;
  return 0;
}

#undef is
#define is(m) is_(conn, m)
static int32_t copy(csm_buf_t* in, csm_buf_t** out) {
  *out = copy_buf(in ? in->data : NULL, in ? in->len : 0);
  return *out ? 0 : -1;
}

static int32_t outgoing(void* conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  if (is("baddisp")) {
    st->code = 9;
    return 0;
  }
  if (is("spin")) {
    st->code = CSM_SEND_AGAIN;
    return 0;
  }
  if (copy(in, out)) return st->code = -5001, -1;
  st->code = CSM_DONE;
  return 0;
}

static int32_t incoming(void* conn, csm_buf_t* in, csm_buf_t** out, csm_status_t* st) {
  if (is("end")) {
    st->code = -1;
    st->code2 = CSM_E_END;
    return -1;
  }
  if (copy(in, out)) return st->code = -5001, -1;
  st->code = CSM_DONE;
  return 0;
}


static int32_t module_end(void** modctx, csm_status_t* st) {
  (void)st;
  sup->mem.free(*modctx);
  *modctx = NULL;
  return 0;
}

#undef is
#define is(m) is_(mode, m)
int32_t csm_init(void** modctx, const csm_support_t* support, csm_ops_t* ops, const char* global,
                 int32_t* modflags, csm_status_t* st) {
  sup = support;
  char* mode = (char*)sup->mem.alloc(32);
  if (!mode) return st->code = -5001, -1;
  strncpy(mode, global ? global : "", 31);
  *modctx = mode;
  if (is("initfail")) {
    sup->mem.free(mode);
    *modctx = NULL;
    return fail(st, -5001, "cannot start");
  }
  ops->version = is("version2") ? 2 : 1;
  ops->module_end = module_end;
  ops->client_step = client_step;
  ops->outgoing = outgoing;
  ops->incoming = incoming;
  ops->release = release;
  *modflags = 0;
  st->code = 0;
  return 0;
}
