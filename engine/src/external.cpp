// External modules: programs of their own that a save record names.
#include <cstring>

#include "internal.h"

using namespace xfer;

extern "C" {

XFER_EXPORT int32_t external_recover(asm_io* io, sfhead* sfh, asm_filterdata_fn) {
  const char* mod = sfh->sf_rec.sr_ar && sfh->sf_rec.sr_ar->names ? sfh->sf_rec.sr_ar->names->name : "";
  printerr(msg(113, "external ASM `%s' not found or not executable\n"), mod);
  uint32_t attr = 0;
  dosattr da{};
  if (getua(&sfh->sf_rec, &da)) {
    attr = da.fattr.attrs;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_dosattr), reinterpret_cast<char*>(&da));
  }
  int32_t whole = (attr & ASM_ATTR_SECTIONS) ? (sfh->sf_magic == SF_MAGIC_CLEAR ? 1 : 2) : 0;
  return consume_filedata(io->xdrs, 1, whole) ? ASM_WARN : ASM_FATAL;
}

XFER_EXPORT int32_t free_asmport(int32_t) { return 1; }

}  // extern "C"
