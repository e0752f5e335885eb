// Codec of the header of an ONC RPC call message.
//
// cn_xdr_callmsg stands for xdr_callmsg, which libtirpc also exports.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "callnet/export.h"

CN_BEGIN_DECLS

// Longest decoded credential body (flavour-30013 credentials carry the
// user's groups and attributes); verifiers and everything encoded stay at
// 400 bytes.
#define CN_MAX_CRED_DECODE 32744

// Decoding fills null body pointers with malloc'ed buffers of the body's
// length; the caller frees them (also after a failure).
CN_EXPORT bool_t cn_xdr_callmsg(XDR* xdrs, struct rpc_msg* msg);

CN_END_DECLS
