// XDR helpers shared by the storage protocols.
#include "cbx_internal.h"

#include <hostbase/catalog.h>

// Wraps the XDR primitives for strings, counted bytes and word arrays so that a null pointer
// encodes as length 0 and can be freed, and looks up catalog messages with a default text.
extern "C" CBX_EXPORT bool_t cbx_xdr_string(XDR* xdrs, char** sp, u_int maxsize) {
  if (xdrs->x_op == XDR_ENCODE && *sp == nullptr) {
    // A null string travels as the empty string.
    u_int zero = 0;
    return xdr_u_int(xdrs, &zero);
  }
  if (xdrs->x_op == XDR_FREE && *sp == nullptr) return TRUE;
  return xdr_string(xdrs, sp, maxsize);
}

namespace cbx {

const char* cat(int32_t number, const char* def) { return vdcatgets(Catd, kCatSet, number, def); }

bool_t bytes(XDR* xdrs, char** val, uint32_t* len, uint32_t max) {
  if (xdrs->x_op == XDR_ENCODE && *val == nullptr) {
    // A null pointer with a nonzero length is refused before anything reaches the stream.
    if (*len != 0) return FALSE;
    u_int zero = 0;
    return xdr_u_int(xdrs, &zero);
  }
  if (xdrs->x_op == XDR_FREE && *val == nullptr) {
    *len = 0;
    return TRUE;
  }
  // xdr_bytes wants a u_int; after decoding, n holds the length from the stream.
  u_int n = *len;
  bool_t ok = xdr_bytes(xdrs, val, &n, max);
  *len = n;
  return ok;
}

bool_t words(XDR* xdrs, uint32_t* w, u_int n) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  // Without an inline buffer the loop below codes word by word.
  if (int32_t* buf = XDR_INLINE(xdrs, static_cast<int>(n * 4))) {
    for (u_int i = 0; i < n; ++i) {
      if (xdrs->x_op == XDR_ENCODE)
        IXDR_PUT_U_INT32(buf, w[i]);
      else
        w[i] = IXDR_GET_U_INT32(buf);
    }
    return TRUE;
  }
  for (u_int i = 0; i < n; ++i)
    if (!xdr_u_int(xdrs, &w[i])) return FALSE;
  return TRUE;
}

}  // namespace cbx
