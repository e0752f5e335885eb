// Authentication of incoming requests for the storage server's services:
// flavour-30013 credentials, and AUTH_UNIX under the resource
// administration's rule.
#include "cbx/authn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <callnet/clnt.h>
#include <callnet/svc.h>
#include <callnet/xdrfr.h>
#include <hostbase/output.h>
#include <qev/qevsvc.h>
#include <qev/vrdnauth.h>

#include "cbx_internal.h"

namespace {

// Decides whether an incoming request is accepted and, when the caller passes out, returns the
// identity behind it as a vrdnauth_parms. The client host is determined first, then the credential
// flavour selects the path: AUTH_VRDN is decoded with the key, AUTH_UNIX is put to the resource
// administration's rule. NULL means accepted; an unsuitable flavour gives system error 13.
errinfo* not_adequate(uint32_t flavor) {
  errinfo* e = err_setstr(ERRT_SYSTEM, 13, cbx::cat(144, "authentication type %u not adequate"), flavor);
  hb_dprintf(1, "%s...\n", e->text);
  return e;
}

}  // namespace

extern "C" {

CBX_EXPORT errinfo* cbx_authenticate(char* host, vrdnauth_parms** out, struct cn_svc_req* rq,
                                     const unsigned char* key, int32_t warn_port) {
  // Cleared first, so an early error never leaves a stale pointer with the caller.
  if (out) *out = nullptr;
  char local[256];
  if (!host) host = local;
  // On failure host holds the error text instead of a name; it is passed as an argument so that a
  // percent sign in it is not taken as a format.
  if (!svc_req_client(rq, host)) return err_setstr(ERRT_SYSTEM, 13, "%s", host);
  if (!rq) {
    if (!out) return nullptr;
    // Zeroed, so that a record only partly filled when building fails can still be released by its
    // codec.
    auto* p = static_cast<vrdnauth_parms*>(calloc(1, sizeof(vrdnauth_parms)));
    if (!p) return err_set(ERRT_SYSTEM, 12);
    if (errinfo* e = build_vrdnauth_parms(0, p)) {
      xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p);
      return e;
    }
    *out = p;
    return nullptr;
  }
  const uint32_t flavor = static_cast<uint32_t>(rq->rq_cred.oa_flavor);
  if (flavor == AUTH_VRDN) {
    auto* c = static_cast<const svcauth_vrdn_cred*>(rq->rq_clntcred);
    char* server = nullptr;
    vrdnauth_parms* parms = nullptr;
    errinfo* e = c && c->bytes ? vrdn_auth_decode(c->bytes, c->len, key, &server, &parms) : not_adequate(flavor);
    if (e) {
      if (Debug > 0) {
        fputs(cbx::cat(142, "cbx_authenticate AUTH_VRDN failed...\n"), stderr);
        err_print(e);
      }
      free(server);
      return e;
    }
    hb_dprintf(2, "cbx_authenticate AUTH_VRDN by %s...\n", server ? server : "");
    free(server);
    // The caller takes over parms when it asked for them; otherwise they are released here.
    if (out) *out = parms;
    else xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), parms);
    return nullptr;
  }
  sockaddr_in in{};
  if (rq->rq_xprt) memcpy(&in, rq->rq_xprt->xp_raddr, sizeof in);
  // Only reports the port and refuses nothing; the family is checked first because the port field
  // has this meaning only for an IPv4 address.
  if (warn_port && in.sin_family == AF_INET && ntohs(in.sin_port) > 1024)
    hb_dprintf(1, "non AUTH_VRDN access from unreserved port %d on %s\n", ntohs(in.sin_port), host);
  if (flavor == AUTH_UNIX) hb_dprintf(1, "cbx_authenticate atype AUTH_UNIX...\n");
  else hb_dprintf(1, "cbx_authenticate atype %u...\n", flavor);
  if (flavor == AUTH_UNIX) {
    // AUTH_UNIX proves nothing by itself: the resource administration's
    // rule decides whether it is believed.
    auto* au = static_cast<const struct authunix_parms*>(rq->rq_clntcred);
    if (!au || !qev_unix_believed(rq, au, 1)) return not_adequate(flavor);
    if (!out) return nullptr;
    return vrdn_auth_authunix(au, out);
  }
  // Other flavours carry nothing to build an identity from, so they fail only when the caller
  // asked for one.
  if (out) return not_adequate(flavor);
  return nullptr;
}

}  // extern "C"
