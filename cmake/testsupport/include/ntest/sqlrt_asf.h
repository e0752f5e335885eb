// The SQL runtime's transport layer opened and closed for a test or a
// benchmark: every driver, the caller's own process as the client. For
// programs that link the runtime (this header needs its <sqlrt/asf.h> and <sqlrt/asf_drv.h>).
#pragma once

#include <stdint.h>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"

namespace ntest {

// One call of the layer outside any association; ASF_Call's result, its
// code in *asfcode.
inline int32_t asf_call_global(asfreq_t* r, int32_t* asfcode) {
  asfctx_t c{};
  c.flags = 1;
  c.timeout = -1;
  int32_t rc = ASF_Call(&c, r);
  if (asfcode) *asfcode = c.asfcode;
  return rc;
}

// Opens the layer for every driver; as asf_call_global.
inline int32_t asf_open_every_driver(int32_t* asfcode = nullptr) {
  static asf_tpentry_t every{};
  asfreq_t r{};
  if (asf_req_init(ASF_GLOBINIT, &r) != 0) return -1;
  r.u.mode = 0x11;
  r.u.globinit.count = 1;
  r.u.globinit.entries = &every;
  return asf_call_global(&r, asfcode);
}

// Closes the layer again; as asf_call_global.
inline int32_t asf_close(int32_t* asfcode = nullptr) {
  asfreq_t r{};
  asf_req_init(ASF_GLOBTERM, &r);
  return asf_call_global(&r, asfcode);
}

}  // namespace ntest
