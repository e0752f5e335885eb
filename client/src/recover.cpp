// The recover start and the binding of a recover session to its media
// daemon. Not built yet: both fail.
#include <errno.h>

#include "cbx/session.h"

extern "C" {

CBX_EXPORT errinfo* cbx_rstart(rlistp_t*, int32_t, rstart_reply*) {
  return err_setstr(0, 0, "%s is not available", "cbx_rstart");
}

CBX_EXPORT errinfo* cbx_bind_recov_mm(rs_info*, int32_t, const char*, const char*, uint32_t) {
  return err_setstr(0, 0, "%s is not available", "cbx_bind_recov_mm");
}

}  // extern "C"
