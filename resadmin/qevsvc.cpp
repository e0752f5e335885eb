// The service dispatcher of program 390101 version 3.
#include <cstring>
#include <string>

#include "callnet/svc.h"
#include "callnet/xdrfr.h"
#include "qev/qevsvc.h"
#include "qev/registry.h"
#include "qev_internal.h"

namespace {

// Arguments and results of every procedure, in the dispatcher's frame.
union Args {
  QEVPROC_GETIDS_args getids;
  QEVPROC_RETRIEVE_args retrieve;
  QEVPROC_RES_args res;
  VRDN_AUTH_args auth;
  VRDN_REAUTH_args reauth;
};
union Results {
  getids_reply getids;
  retrieve_reply retrieve;
  update_reply update;
  create_reply create;
  delete_reply del;
  vrdnauth_reply auth;
  vrdnparms_reply parms;
};

// The answer of a procedure this process does not serve: status 2 with
// QEV code 1 (operation not supported).
template <typename R>
R* unsupported(R* r) {
  r->status = QEV_ERROR;
  r->err.number = 30001;
  r->err.text = strdup("Operation not supported");
  return r;
}


bool is_qev(const errinfo* e, int32_t code) {
  return e != nullptr && ERR_TYPE(e->number) == ERRT_QEV && ERR_CODE(e->number) == code;
}

template <typename R>
R* fail(R* r, const errinfo* e) {
  r->status = QEV_ERROR;
  err_dup2(e, &r->err);
  return r;
}

void* do_getids(QEVPROC_GETIDS_args* a, getids_reply* r) {
  residlist* ids = nullptr;
  int32_t t = 0;
  if (errinfo* e = queryhand_call(a->query, &ids, &t, a->max)) return fail(r, e);
  r->status = QEV_OK;
  r->modtime = t;
  r->ids = ids;
  return r;
}

void* do_retrieve(QEVPROC_RETRIEVE_args* a, struct cn_svc_req* rq, retrieve_reply* r) {
  reslist* head = nullptr;
  reslist** tail = &head;
  for (residlist* i = a->ids; i != nullptr; i = i->next) {
    resource res{};
    res.rid = i->rid;
    errinfo* e = retrvhand_call(&res, a->wanted);
    if (e == nullptr) e = qev_check_proc_access(rq, res.attrs, QEVPROC_RETRIEVE);
    if (e != nullptr) {
      attrlist_free(res.attrs);
      reslist_free(head);
      return fail(r, e);
    }
    if (a->wanted != nullptr) {
      attrlist keys = attrlist_dup(a->wanted);
      attrlist_intersect(&keys, &res.attrs);
      attrlist_free(keys);
    }
    *tail = reslist_new(&res.rid, res.attrs);
    tail = &(*tail)->next;
  }
  r->status = QEV_OK;
  r->resources = head;
  return r;
}

errinfo* fetch(resource* res, const resid& rid) {
  res->attrs = nullptr;
  res->rid = rid;
  return retrvhand_call(res, nullptr);
}

void* do_update(QEVPROC_RES_args* a, struct cn_svc_req* rq, update_reply* r) {
  if (a->direction == QEV_FROM_MASTER) return fail(r, qev::qev_err(1, 202, "bad direction"));
  if (errinfo* e = reshand_update(a->res, rq)) return fail(r, e);
  r->status = QEV_OK;
  r->rid = a->res->rid;
  return r;
}

void* do_create(QEVPROC_RES_args* a, struct cn_svc_req* rq, create_reply* r) {
  resource* res = a->res;
  errinfo* e = qev_check_proc_access(rq, res->attrs, QEVPROC_CREATE);
  if (e == nullptr && res->rid.seq != 0) e = qev::qev_err(18, 0, "Sequence number mismatch");
  const char* type = attrlist_type(res->attrs);
  if (e == nullptr && type == nullptr) e = qev::qev_err(27, 0, "No type attribute specified");
  if (e == nullptr) e = reshand_call(type, res, nullptr, RES_CREATE);
  if (e != nullptr) return fail(r, e);
  r->status = QEV_OK;
  r->res.rid = res->rid;
  r->res.attrs = res->attrs;
  res->attrs = nullptr;
  return r;
}

void* do_delete(QEVPROC_RES_args* a, struct cn_svc_req* rq, delete_reply* r) {
  resource cur{};
  errinfo* e = fetch(&cur, a->res->rid);
  if (e == nullptr) e = qev_check_proc_access(rq, cur.attrs, QEVPROC_DELETE);
  if (e == nullptr && cur.rid.seq != a->res->rid.seq) e = qev::qev_err(18, 0, "Sequence number mismatch");
  const char* type = attrlist_type(cur.attrs);
  if (e == nullptr && type == nullptr) e = qev::qev_err(27, 0, "No type attribute specified");
  std::string tname = type != nullptr ? type : "";
  if (e == nullptr) e = reshand_call(tname.c_str(), &cur, nullptr, RES_DELETE);
  attrlist_free(cur.attrs);
  // A resource that is gone already counts as deleted.
  if (e != nullptr && !is_qev(e, 12)) return fail(r, e);
  r->status = QEV_OK;
  return r;
}

void* body(uint32_t proc, Args* a, struct cn_svc_req* rq, Results* r) {
  qev_p* p = get_qev_p();
  switch (proc) {
    case QEVPROC_GETIDS: return do_getids(&a->getids, &r->getids);
    case QEVPROC_RETRIEVE: return do_retrieve(&a->retrieve, rq, &r->retrieve);
    case QEVPROC_UPDATE: return do_update(&a->res, rq, &r->update);
    case QEVPROC_CREATE: return do_create(&a->res, rq, &r->create);
    case QEVPROC_DELETE: return do_delete(&a->res, rq, &r->del);
    case VRDN_AUTH:
      if (p->auth_callout == nullptr) return unsupported(&r->auth);
      return p->auth_callout(a->auth.service, a->auth.parms, rq, &r->auth);
    case VRDN_REAUTH:
      if (p->reauth_callout == nullptr) return unsupported(&r->auth);
      return p->reauth_callout(a->reauth.cred, rq, &r->auth);
    case VRDN_PARMS:
      if (p->parms_callout == nullptr) return unsupported(&r->parms);
      return p->parms_callout(a->auth.service, a->auth.parms, rq, &r->parms);
    default: return nullptr;
  }
}

}  // namespace

// The codecs are called through xdrproc_t, as every ONC RPC service does.
#if defined(__clang__)
#define QEV_NO_FN_CHECK __attribute__((no_sanitize("function")))
#else
#define QEV_NO_FN_CHECK
#endif

extern "C" {

QEV_NO_FN_CHECK QEV_EXPORT void qev_program_3(struct cn_svc_req* rq, CN_SVCXPRT* x) {
  xdrproc_t args_codec = nullptr;
  xdrproc_t reply_codec = nullptr;
  switch (rq->rq_proc) {
    case QEVPROC_NULL:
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
  std::memset(&args, 0, sizeof args);
  if (!CN_SVC_GETARGS(x, args_codec, &args)) {
    cn_svcerr_decode(x);
    args_codec(&__xdr, &args);
    return;
  }
  Results res;
  std::memset(&res, 0, sizeof res);
  void* r = body(rq->rq_proc, &args, rq, &res);
  if (r != nullptr && !cn_svc_sendreply(x, reply_codec, r)) cn_svcerr_systemerr(x);
  args_codec(&__xdr, &args);
  if (r != nullptr) reply_codec(&__xdr, r);
}

}  // extern "C"
