// Client stubs of the QEV protocol and the credential procedures.
#include <cstring>

#include "callnet/xdrfr.h"
#include "qev_internal.h"

namespace {

// Sends each remote procedure of the protocol through one shared helper. A stub packs its
// parameters into an argument record on the stack and names the codecs for the arguments and the
// reply; the helper clears the caller's reply, makes the call with a 25 second limit and returns
// the reply, or null if the call failed. A returned reply can still carry an error status, and its
// decoded parts belong to the caller.
const struct timeval kTimeout = {25, 0};

template <typename A, typename R>
R* call(CLIENT* c, uint32_t proc, bool_t (*xa)(XDR*, A*), A* args, bool_t (*xr)(XDR*, R*), R* out) {
  // The decoders reuse non-null pointers as heap blocks, so the reply must start out zeroed.
  std::memset(out, 0, sizeof *out);
  if (c == nullptr) return nullptr;
  enum clnt_stat st = CLNT_CALL(c, proc, reinterpret_cast<xdrproc_t>(xa), reinterpret_cast<char*>(args),
                                reinterpret_cast<xdrproc_t>(xr), reinterpret_cast<char*>(out), kTimeout);
  if (st != RPC_SUCCESS) {
    // Decoding may have failed halfway; running the codec with __xdr releases what was already
    // allocated, and the second memset leaves no stale pointers.
    xr(&__xdr, out);
    std::memset(out, 0, sizeof *out);
    return nullptr;
  }
  return out;
}

}  // namespace

extern "C" {

QEV_EXPORT getids_reply* clntqevproc_getids_3(int32_t max, attrlist query, CLIENT* clnt, getids_reply* out) {
  // The query travels without a presence flag, so a null query fails to encode.
  QEVPROC_GETIDS_args a{max, query};
  return call(clnt, QEVPROC_GETIDS, xdr_QEVPROC_GETIDS_args, &a, xdr_getids_reply, out);
}

QEV_EXPORT retrieve_reply* clntqevproc_retrieve_3(int32_t sizehint, residlist* ids, attrlist reserved,
                                                  attrlist wanted, CLIENT* clnt, retrieve_reply* out) {
  // ids must not be null, while reserved and wanted may be: they are sent with a presence flag.
  QEVPROC_RETRIEVE_args a{sizehint, ids, reserved, wanted};
  return call(clnt, QEVPROC_RETRIEVE, xdr_QEVPROC_RETRIEVE_args, &a, xdr_retrieve_reply, out);
}

QEV_EXPORT update_reply* clntqevproc_update_3(resource* res, int32_t direction, CLIENT* clnt, update_reply* out) {
  QEVPROC_UPDATE_args a{res, direction};
  return call(clnt, QEVPROC_UPDATE, xdr_QEVPROC_UPDATE_args, &a, xdr_update_reply, out);
}

QEV_EXPORT create_reply* clntqevproc_create_3(resource* res, int32_t direction, CLIENT* clnt, create_reply* out) {
  QEVPROC_CREATE_args a{res, direction};
  return call(clnt, QEVPROC_CREATE, xdr_QEVPROC_CREATE_args, &a, xdr_create_reply, out);
}

QEV_EXPORT delete_reply* clntqevproc_delete_3(resource* res, int32_t direction, CLIENT* clnt, delete_reply* out) {
  QEVPROC_DELETE_args a{res, direction};
  return call(clnt, QEVPROC_DELETE, xdr_QEVPROC_DELETE_args, &a, xdr_delete_reply, out);
}

QEV_EXPORT vrdnauth_reply* clntvrdn_auth_3(char* service, vrdnauth_parms* parms, CLIENT* clnt,
                                           vrdnauth_reply* out) {
  // A null service is sent as an empty string, and null parms as an absent record.
  VRDN_AUTH_args a{service, parms};
  return call(clnt, VRDN_AUTH, xdr_VRDN_AUTH_args, &a, xdr_vrdnauth_reply, out);
}

QEV_EXPORT vrdnauth_reply* clntvrdn_reauth_3(vrdnauth_ocred* cred, CLIENT* clnt, vrdnauth_reply* out) {
  VRDN_REAUTH_args a{cred};
  return call(clnt, VRDN_REAUTH, xdr_VRDN_REAUTH_args, &a, xdr_vrdnauth_reply, out);
}

QEV_EXPORT vrdnparms_reply* clntvrdn_parms_3(char* service, vrdnauth_parms* parms, CLIENT* clnt,
                                             vrdnparms_reply* out) {
  VRDN_PARMS_args a{service, parms};
  return call(clnt, VRDN_PARMS, xdr_VRDN_PARMS_args, &a, xdr_vrdnparms_reply, out);
}

}  // extern "C"
