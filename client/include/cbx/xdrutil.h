// XDR helpers shared by the storage protocols.
//
// cbx_xdr_string stands for xdr_string (which libtirpc also exports) with
// the rule of the storage protocols: a null string pointer is encoded as
// the empty string (length 0) instead of being refused.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

CBX_EXPORT bool_t cbx_xdr_string(XDR* xdrs, char** sp, u_int maxsize);

CBX_END_DECLS
