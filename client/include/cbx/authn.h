// Authentication of an incoming request by a storage-server service.
#pragma once

#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/qevproto.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

struct cn_svc_req;

// The caller of `rq` (NULL: this process) as credential parameters in
// *out (may be NULL; free with xdr_free_pointer(xdr_vrdnauth_parms, ...)).
// host: a buffer of at least 256 bytes for the caller's host name, or NULL.
// A flavour-30013 credential is read with `key` (NULL: the server key); an
// AUTH_UNIX one is believed only from this machine, uid 0 only from a
// reserved port, and only where QEV_UNIX_CHANGES allows changes; other
// flavours give no parameters. warn_port: note callers on unreserved ports.
CBX_EXPORT errinfo* cbx_authenticate(char* host, vrdnauth_parms** out, struct cn_svc_req* rq,
                                     const unsigned char* key, int32_t warn_port);

CBX_END_DECLS
