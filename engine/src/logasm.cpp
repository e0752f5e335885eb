// The log module: recovers like the default module, without comparing the
// recovered size with the saved one (a log grows while it is saved).
#include "internal.h"

using namespace xfer;

namespace {
void log_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  h->end_seen = 1;
  if (*attr & ASM_ATTR_SECTIONS) asdf_recover_sections(io, sfh, attr, h);
  else uasm_recover_data(io, sfh, attr, h);
}
}  // namespace

extern "C" XFER_EXPORT int32_t logasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  return recover_with(io, sfh, attr, log_data);
}
