// The service dispatcher of program 390101 version 3.
#include <cstring>

#include "callnet/svc.h"
#include "callnet/xdrfr.h"
#include "qev_internal.h"

namespace {

// Arguments and results of every procedure, in the dispatcher's frame.
union Args {
  QEVPROC_GETIDS_args getids;
  QEVPROC_RETRIEVE_args retrieve;
  // Shared by update, create and delete, which take the same resource and direction.
  QEVPROC_RES_args res;
  // Also holds the VRDN_PARMS arguments, which use the same codec and layout.
  VRDN_AUTH_args auth;
  VRDN_REAUTH_args reauth;
};
union Results {
  getids_reply getids;
  retrieve_reply retrieve;
  update_reply update;
  create_reply create;
  delete_reply del;
  // Used for both VRDN_AUTH and VRDN_REAUTH.
  vrdnauth_reply auth;
  vrdnparms_reply parms;
};

// The answer of a procedure this process does not serve: status 2 with
// QEV code 1 (operation not supported).
template <typename R>
R* unsupported(R* r) {
  r->status = QEV_ERROR;
  r->err.number = 30001;
  // The text must be on the heap, because the dispatcher frees the reply through its codec. If
  // strdup fails, the null text is sent as an empty string.
  r->err.text = strdup("Operation not supported");
  return r;
}

// Procedure bodies. Those of 101-105 belong to the resource databases'
// service; until one is built they answer "not supported". 120-122 are
// answered through the local callouts of an authentication server.
void* body(uint32_t proc, Args* a, struct cn_svc_req* rq, Results* r) {
  qev_p* p = get_qev_p();
  switch (proc) {
    case QEVPROC_GETIDS: return unsupported(&r->getids);
    case QEVPROC_RETRIEVE: return unsupported(&r->retrieve);
    case QEVPROC_UPDATE: return unsupported(&r->update);
    case QEVPROC_CREATE: return unsupported(&r->create);
    case QEVPROC_DELETE: return unsupported(&r->del);
    case VRDN_AUTH:
      if (p->auth_callout == nullptr) return unsupported(&r->auth);
      // The callout may fill the record it is given or return another one. The dispatcher sends
      // and then releases the contents of what comes back, so its pointers must be heap memory.
      // Null means that no reply is sent.
      return p->auth_callout(a->auth.service, a->auth.parms, rq, &r->auth);
    case VRDN_REAUTH:
      if (p->reauth_callout == nullptr) return unsupported(&r->auth);
      return p->reauth_callout(a->reauth.cred, rq, &r->auth);
    case VRDN_PARMS:
      if (p->parms_callout == nullptr) return unsupported(&r->parms);
      // The arguments were decoded into the union as VRDN_PARMS_args, which is read here through
      // the auth member.
      return p->parms_callout(a->auth.service, a->auth.parms, rq, &r->parms);
    // Not reached from the dispatcher, which rejects unknown procedures before decoding.
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// Picks the codec pair for the procedure, decodes the arguments, runs the body, sends the reply
// and then releases both sides. A new procedure needs a case here and one in body.
QEV_EXPORT void qev_program_3(struct cn_svc_req* rq, CN_SVCXPRT* x) {
  xdrproc_t args_codec = nullptr;
  xdrproc_t reply_codec = nullptr;
  switch (rq->rq_proc) {
    case QEVPROC_NULL:
      // The null procedure answers at once, without decoding arguments.
      cn_svc_sendreply(x, reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)), nullptr);
      return;
    case QEVPROC_GETIDS:
      args_codec = qev::xp(xdr_QEVPROC_GETIDS_args);
      reply_codec = qev::xp(xdr_getids_reply);
      break;
    case QEVPROC_RETRIEVE:
      args_codec = qev::xp(xdr_QEVPROC_RETRIEVE_args);
      reply_codec = qev::xp(xdr_retrieve_reply);
      break;
    case QEVPROC_UPDATE:
      args_codec = qev::xp(xdr_QEVPROC_UPDATE_args);
      reply_codec = qev::xp(xdr_update_reply);
      break;
    case QEVPROC_CREATE:
      args_codec = qev::xp(xdr_QEVPROC_CREATE_args);
      reply_codec = qev::xp(xdr_create_reply);
      break;
    case QEVPROC_DELETE:
      args_codec = qev::xp(xdr_QEVPROC_DELETE_args);
      reply_codec = qev::xp(xdr_delete_reply);
      break;
    case VRDN_AUTH:
      args_codec = qev::xp(xdr_VRDN_AUTH_args);
      reply_codec = qev::xp(xdr_vrdnauth_reply);
      break;
    case VRDN_REAUTH:
      args_codec = qev::xp(xdr_VRDN_REAUTH_args);
      reply_codec = qev::xp(xdr_vrdnauth_reply);
      break;
    case VRDN_PARMS:
      args_codec = qev::xp(xdr_VRDN_PARMS_args);
      reply_codec = qev::xp(xdr_vrdnparms_reply);
      break;
    default:
      cn_svcerr_noproc(x);
      return;
  }
  Args args;
  // The decoders take a non-null pointer for a heap block to reuse, so leftover stack bytes here
  // would end up in realloc or free.
  std::memset(&args, 0, sizeof args);
  if (!CN_SVC_GETARGS(x, args_codec, &args)) {
    cn_svcerr_decode(x);
    // A failed decode can leave part of the arguments allocated; the codec run with __xdr releases
    // them.
    args_codec(&__xdr, &args);
    return;
  }
  Results res;
  // Releasing a reply visits its error and its result whatever the status, so fields the body
  // leaves unset must be null.
  std::memset(&res, 0, sizeof res);
  void* r = body(rq->rq_proc, &args, rq, &res);
  if (r != nullptr && !cn_svc_sendreply(x, reply_codec, r)) cn_svcerr_systemerr(x);
  // Released only after the reply is sent. A reply must not share heap blocks with the arguments,
  // or they would be freed twice.
  args_codec(&__xdr, &args);
  if (r != nullptr) reply_codec(&__xdr, r);
}

}  // extern "C"
