// Save and recover sessions of the calling thread.
#include "cbx/session.h"

#include <string.h>

#include "cbx_internal.h"

namespace {
errinfo* not_built(const char* what) { return err_setstr(0, 0, "%s is not available", what); }
}  // namespace

extern "C" {

CBX_EXPORT errinfo* cbx_init(const char*) { return not_built("cbx_init"); }

CBX_EXPORT errinfo* cbx_start(const char*, const char*, uint32_t, int32_t, int32_t, int32_t, int32_t*, uint32_t*,
                              int32_t, attrlist, int32_t*) {
  return not_built("cbx_start");
}

CBX_EXPORT errinfo* cbx_end(ctxstatus*) { return not_built("cbx_end"); }

CBX_EXPORT errinfo* cbx_exit(void) { return nullptr; }

CBX_EXPORT errinfo* cbx_save(save_writer_fn) { return not_built("cbx_save"); }

CBX_EXPORT errinfo* cbx_direct_index_setup(cbx_t*, int32_t) { return not_built("cbx_direct_index_setup"); }

CBX_EXPORT errinfo* cbx_index_end(void) { return nullptr; }

CBX_EXPORT void cbx_set_callout(cbx_callout_fn fn, void* arg, int32_t seconds) {
  cbx_t* t = cbx_get_t();
  if (!t) return;
  t->callout.fn = fn;
  t->callout.arg = arg;
  t->callout.sec = seconds;
}

CBX_EXPORT void cbx_get_callout(cbx_callout* out) {
  cbx_t* t = cbx_get_t();
  if (out && t) *out = t->callout;
}

CBX_EXPORT int32_t is_magic1(void) {
  cbx_t* t = cbx_get_t();
  return t ? t->indirect : 0;
}

}  // extern "C"
