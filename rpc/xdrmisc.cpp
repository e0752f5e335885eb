// Generic flush and free of XDR streams and 32-bit codec aliases.
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>

#include "callnet/xdrfr.h"
#include "callnet/xdrrec.h"
#include "cn_internal.h"
#include "hostbase/catalog.h"

namespace {

// libcallnet's catalog set.
constexpr int32_t kCatSet = 21;

// The operations table of libtirpc's stdio streams, learnt from one.
const cn::XdrOps* stdio_ops() {
  static const cn::XdrOps* ops = [] {
    XDR x{};
    xdrstdio_create(&x, stderr, XDR_ENCODE);
    return x.x_ops;
  }();
  return ops;
}

}  // namespace

extern "C" {

XDR __xdr = {XDR_FREE, nullptr, nullptr, nullptr, nullptr, 0};

int32_t xdr_flush(XDR* xdrs) {
  if (cn::is_xdrfr(xdrs)) return xdrfr_flush(xdrs) >= 0 ? 1 : 0;
  if (cn::is_xdrrec(xdrs)) return xdrrec_flush(xdrs);
  if (xdrs != nullptr && xdrs->x_ops == stdio_ops())
    return std::fflush(static_cast<FILE*>(xdrs->x_private)) == 0 ? 1 : 0;
  std::fputs(vdcatgets(Catd, kCatSet, 163, "xdr_flush: unknown xdr type to flush\n"), stderr);
  return 0;
}

void cn_xdr_free(xdrproc_t proc, void* obj) {
  if (obj != nullptr) proc(&__xdr, obj);
}

void xdr_free_pointer(xdrproc_t proc, void* obj) {
  if (obj == nullptr) return;
  proc(&__xdr, obj);
  std::free(obj);
}

bool_t xxdr_u_long(XDR* xdrs, uint32_t* v) { return xdr_u_int32_t(xdrs, v); }
bool_t xdr_nlong_t(XDR* xdrs, int32_t* v) { return xdr_int32_t(xdrs, v); }
bool_t xdr_nulong_t(XDR* xdrs, uint32_t* v) { return xdr_u_int32_t(xdrs, v); }

}  // extern "C"
