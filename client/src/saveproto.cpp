// The save protocol: records, codecs and stubs of program 390103 version 2.
#include "cbx/saveproto.h"

#include <qev/qevproto.h>

#include "cbx_internal.h"

using cbx::array;
using cbx::chain;
using cbx::optional;
using cbx::optional_chain;

namespace {

bool_t i32(XDR* x, int32_t* v) { return xdr_int(x, v); }

// xdr_reference puts no presence flag on the wire, so *p must not be null when encoding. Decoding
// into a null pointer allocates the record, and XDR_FREE releases it.
bool_t ref_ctxstart(XDR* x, ctxstart** p) {
  return xdr_reference(x, reinterpret_cast<char**>(p), sizeof(ctxstart), cbx::xp(xdr_ctxstart));
}

// The _node codecs handle the fields of a single record; following the list is left to chain or
// optional_chain, which take them as callbacks. The bound ~0u is 4294967295, so the 32-bit count
// is not limited further.
bool_t rchnk_node(XDR* x, rchnk_t* c) {
  return array(x, &c->pieces.pieces_val, &c->pieces.pieces_len, ~0u, xdr_clist_t);
}

bool_t rlist_node(XDR* x, rlist_t* l) {
  // The nested chunk list precedes the two words on the wire, so this order is part of the
  // protocol.
  if (!optional_chain(x, &l->chunks, rchnk_node)) return FALSE;
  return xdr_int(x, &l->w1) && xdr_int(x, &l->w2);
}

bool_t rs_info_node(XDR* x, rs_info* i) {
  if (!xdr_cbxname(x, &i->name) || !xdr_int(x, &i->w1) || !xdr_int(x, &i->w2)) return FALSE;
  return optional_chain(x, &i->list, rlist_node);
}

bool_t saveerrs_node(XDR* x, saveerrs* e) {
  if (!optional(x, &e->disp, xdr_disposition)) return FALSE;
  return xdr_ssaverec(x, &e->rec);
}

bool_t errinfo_codec(XDR* x, errinfo* e) { return xdr_errinfo(x, e); }

}  // namespace

namespace cbx {
// Transfers nothing and reports success, which lets an RPC with no arguments or no result pass
// through clnt_call.
bool_t void_codec(XDR*, void*) { return TRUE; }

// Gives 1 when the call succeeded and 0 otherwise. The reason for a failure stays in the client
// handle, where clnt_geterr can fetch it.
int32_t call_void(CLIENT* clnt, u_long proc, xdrproc_t xa, void* args, struct timeval tmo) {
  return clnt_call(clnt, proc, xa, reinterpret_cast<caddr_t>(args), reinterpret_cast<xdrproc_t>(void_codec), nullptr,
                   tmo) == RPC_SUCCESS;
}
}  // namespace cbx

extern "C" {

CBX_EXPORT bool_t xdr_errstring(XDR* x, char** s) { return cbx_xdr_string(x, s, 1024); }
// This codec and the four below it move a bare integer with no range check, so an unknown value
// decodes successfully and has to be rejected by whoever uses it.
CBX_EXPORT bool_t xdr_cbx_dtype(XDR* x, int32_t* v) { return i32(x, v); }
CBX_EXPORT bool_t xdr_cbx_qtype(XDR* x, int32_t* v) { return i32(x, v); }
CBX_EXPORT bool_t xdr_ctxmode(XDR* x, int32_t* v) { return i32(x, v); }
CBX_EXPORT bool_t xdr_ctxpriority(XDR* x, int32_t* v) { return i32(x, v); }
CBX_EXPORT bool_t xdr_cbxstatus(XDR* x, int32_t* v) { return i32(x, v); }

// A tagged union: status 0 has no body, status 1 is followed by the error. Freeing uses the status
// held in memory, so err is reached only while status is still 1; resetting it before xdr_free
// would skip the error.
CBX_EXPORT bool_t xdr_cbxstat(XDR* x, cbxstat* s) {
  if (!xdr_int(x, &s->status)) return FALSE;
  switch (s->status) {
    case 0:
      return TRUE;
    case 1:
      return errinfo_codec(x, &s->err);
    default:
      // An unknown status fails the codec, and with it each reply that embeds this record, because
      // the length of the body cannot be known.
      return FALSE;
  }
}

// The kind selects the active member of the union and must be set before encoding or freeing. Kind
// 2 is complete without a body.
CBX_EXPORT bool_t xdr_cbx_key(XDR* x, cbx_key* k) {
  if (!xdr_int(x, &k->kind)) return FALSE;
  switch (k->kind) {
    case 0:
      return xdr_cbxname(x, &k->u.name);
    case 1:
      return xdr_fileid(x, &k->u.fid);
    case 2:
      return TRUE;
    default:
      return FALSE;
  }
}

// Kind 0 sends the tag alone, 4 bytes; kind 1 adds the time, 8 bytes in all. Decoding kind 0
// leaves the time field untouched.
CBX_EXPORT bool_t xdr_cbx_qtime(XDR* x, cbx_qtime* t) {
  if (!xdr_int(x, &t->kind)) return FALSE;
  switch (t->kind) {
    case 0:
      return TRUE;
    case 1:
      return xdr_int(x, &t->time);
    default:
      return FALSE;
  }
}

CBX_EXPORT bool_t xdr_ctxstart(XDR* x, ctxstart* s) {
  // Codes five consecutive 32-bit fields beginning at mode, so these must stay adjacent and in
  // wire order; inserting or moving one in the struct would change the request.
  if (!cbx::words(x, reinterpret_cast<uint32_t*>(&s->mode), 5)) return FALSE;
  return xdr_cbxname(x, &s->ssname) && xdr_int(x, &s->level);
}

// The plain start record comes first and the attributes follow, so the start part is coded exactly
// as in the older-style start request.
CBX_EXPORT bool_t xdr_ctxstart_pools(XDR* x, ctxstart_pools* s) {
  return xdr_ctxstart(x, &s->start) && xdr_attrlist_p(x, &s->attrs);
}

// The && tests whether the codec worked, not the status value: the three words from session_id on
// are present even when the status reports an error.
CBX_EXPORT bool_t xdr_ctxinfo(XDR* x, ctxinfo* i) {
  return xdr_cbxstat(x, &i->status) && cbx::words(x, &i->session_id, 3);
}

CBX_EXPORT bool_t xdr_ctxstatus(XDR* x, ctxstatus* s) {
  return xdr_cbxstat(x, &s->status) && cbx::words(x, reinterpret_cast<uint32_t*>(&s->size), 3);
}

CBX_EXPORT bool_t xdr_disposition(XDR* x, disposition* d) { return xdr_int(x, &d->kind) && xdr_cbxname(x, &d->name); }

CBX_EXPORT bool_t xdr_verlist(XDR* x, verlist* v) {
  return xdr_disposition(x, &v->disp) && optional(x, &v->rec, xdr_ssaverec);
}

CBX_EXPORT bool_t xdr_mverlist(XDR* x, mverlist* v) {
  return xdr_disposition(x, &v->disp) && optional(x, &v->rec, xdr_saverec);
}

CBX_EXPORT bool_t xdr_versions_reply(XDR* x, versions_reply* r) {
  // The count limit here is CBX_MAX_VERSIONS, while the mversions reply below passes ~0u.
  return xdr_cbxstat(x, &r->status) &&
         array(x, &r->versions.versions_val, &r->versions.versions_len, CBX_MAX_VERSIONS, xdr_verlist);
}

// Carries no cbxstat, only the more word ahead of the array, so this reply has no field for a
// server error.
CBX_EXPORT bool_t xdr_mversions_reply(XDR* x, mversions_reply* r) {
  return xdr_int(x, &r->more) &&
         array(x, &r->versions.versions_val, &r->versions.versions_len, ~0u, xdr_mverlist);
}

// The record is optional independently of the status, so a status of 0 does not by itself mean
// that rec is set.
CBX_EXPORT bool_t xdr_lookup_reply(XDR* x, lookup_reply* r) {
  return xdr_cbxstat(x, &r->status) && optional(x, &r->rec, xdr_ssaverec);
}

CBX_EXPORT bool_t xdr_mlookup_reply(XDR* x, mlookup_reply* r) {
  return xdr_cbxstat(x, &r->status) && optional(x, &r->rec, xdr_saverec);
}

CBX_EXPORT bool_t xdr_ssreq(XDR* x, ssreq* q) { return cbx::words(x, q->w, 4); }

CBX_EXPORT bool_t xdr_ssreqa(XDR* x, ssreqa* q) { return array(x, &q->ssreqa_val, &q->ssreqa_len, ~0u, xdr_ssreq); }

CBX_EXPORT bool_t xdr_volumes_reply(XDR* x, volumes_reply* r) {
  return xdr_cbxstat(x, &r->status) &&
         array(x, &r->answers.answers_val, &r->answers.answers_len, ~0u, xdr_disposition);
}

// chain starts from a record the caller already holds; optional_chain, used for errs below, starts
// from a pointer and so can also express an empty list.
CBX_EXPORT bool_t xdr_saveerrs(XDR* x, saveerrs* e) { return chain(x, e, saveerrs_node); }

CBX_EXPORT bool_t xdr_save_reply(XDR* x, save_reply* r) {
  return xdr_cbxstat(x, &r->status) && optional_chain(x, &r->errs, saveerrs_node);
}

CBX_EXPORT bool_t xdr_clist_t(XDR* x, clist_t* c) { return cbx::words(x, c->w, 3); }
CBX_EXPORT bool_t xdr_rchnk_t(XDR* x, rchnk_t* c) { return chain(x, c, rchnk_node); }
CBX_EXPORT bool_t xdr_rlist_t(XDR* x, rlist_t* l) { return chain(x, l, rlist_node); }
CBX_EXPORT bool_t xdr_rlistp_t(XDR* x, rlistp_t* l) { return optional_chain(x, l, rlist_node); }
CBX_EXPORT bool_t xdr_rs_info(XDR* x, rs_info* i) { return chain(x, i, rs_info_node); }

CBX_EXPORT bool_t xdr_rstart_reply(XDR* x, rstart_reply* r) {
  // The error is coded bare, without the tag of cbxstat, so its fields are on the wire even when
  // nothing went wrong.
  return errinfo_codec(x, &r->err) && optional_chain(x, &r->list, rlist_node) &&
         optional_chain(x, &r->info, rs_info_node);
}

CBX_EXPORT bool_t xdr_rstatus_reply(XDR* x, rstatus_reply* r) {
  return errinfo_codec(x, &r->err) && optional_chain(x, &r->list, rlist_node);
}

// Decodes just the status and leaves whatever follows unread on the stream. Encoding is refused,
// and freeing releases only what the status holds.
CBX_EXPORT bool_t xdr_retrieve_results(XDR* x, retrieve_results* r) {
  switch (x->x_op) {
    case XDR_FREE:
      return xdr_cbxstat(x, &r->status);
    case XDR_ENCODE:
      return FALSE;
    case XDR_DECODE:
      if (!xdr_cbxstat(x, &r->status)) return FALSE;
      // Lends the stream to the caller for reading on from this point. The pointer is borrowed: it
      // is valid only as long as the stream itself.
      r->xdrs = x;
      return TRUE;
  }
  return FALSE;
}

CBX_EXPORT bool_t xdr_CBX_START_args(XDR* x, CBX_START_args* a) {
  return xdr_cbxname(x, &a->client) && ref_ctxstart(x, &a->req);
}

CBX_EXPORT bool_t xdr_CBX_START_POOLS_args(XDR* x, CBX_START_POOLS_args* a) {
  return xdr_cbxname(x, &a->client) &&
         xdr_reference(x, reinterpret_cast<char**>(&a->req), sizeof(ctxstart_pools), cbx::xp(xdr_ctxstart_pools));
}

CBX_EXPORT bool_t xdr_CBX_RETRIEVE_args(XDR* x, CBX_RETRIEVE_args* a) {
  return xdr_u_int(x, &a->session_id) && optional_chain(x, &a->list, rlist_node);
}

CBX_EXPORT bool_t xdr_CBX_VERSIONS_args(XDR* x, CBX_VERSIONS_args* a) {
  // The key may be absent, but time goes through xdr_reference and must point to a record; a query
  // without a time passes kind 0 instead of null.
  return xdr_u_int(x, &a->session_id) && optional(x, &a->key, xdr_cbx_key) &&
         xdr_reference(x, reinterpret_cast<char**>(&a->time), sizeof(cbx_qtime), cbx::xp(xdr_cbx_qtime)) &&
         xdr_int(x, &a->count);
}

CBX_EXPORT bool_t xdr_CBX_LOOKUP_args(XDR* x, CBX_LOOKUP_args* a) {
  return xdr_u_int(x, &a->session_id) && optional(x, &a->key, xdr_cbx_key) &&
         xdr_reference(x, reinterpret_cast<char**>(&a->time), sizeof(cbx_qtime), cbx::xp(xdr_cbx_qtime));
}

CBX_EXPORT bool_t xdr_CBX_RSTART_args(XDR* x, CBX_RSTART_args* a) {
  // list is a pointer to a list pointer: optional covers the outer level and xdr_rlistp_t the
  // inner, so a missing list and a present but empty one are distinct.
  return xdr_u_int(x, &a->session_id) && optional(x, &a->list, xdr_rlistp_t) && xdr_int(x, &a->word);
}

CBX_EXPORT bool_t xdr_CBX_VOLUMES_args(XDR* x, CBX_VOLUMES_args* a) {
  return xdr_u_int(x, &a->session_id) &&
         xdr_reference(x, reinterpret_cast<char**>(&a->questions), sizeof(ssreqa), cbx::xp(xdr_ssreqa));
}

// Unlike the stubs that return a result pointer, this one returns a truth value. The session code
// uses it as a probe after connecting and after a server start.
CBX_EXPORT int32_t clntcbx_null_2(CLIENT* clnt) {
  return cbx::call_void(clnt, CBXPROC_NULL, reinterpret_cast<xdrproc_t>(cbx::void_codec), nullptr);
}

CBX_EXPORT ctxinfo* clntcbx_start_2(char* client, ctxstart* req, CLIENT* clnt, ctxinfo* res) {
  // The arguments are packed in wire order into a local struct, which suffices because the call is
  // synchronous. A non-null return means only that the RPC worked; the server's refusal is in
  // res->status. Start with a zeroed res, since decoding reuses non-null pointers, and release it
  // with xdr_free.
  CBX_START_args a{client, req};
  return cbx::call(clnt, CBXPROC_START, xdr_CBX_START_args, &a, xdr_ctxinfo, res);
}

CBX_EXPORT ctxstatus* clntcbx_end_2(uint32_t session_id, CLIENT* clnt, ctxstatus* res) {
  return cbx::call(clnt, CBXPROC_END, xdr_u_int, &session_id, xdr_ctxstatus, res);
}

CBX_EXPORT save_reply* clntcbx_save_2(save_request* req, CLIENT* clnt, save_reply* res) {
  // The argument type is itself a pointer, so the codec receives the address of this local copy.
  CBX_SAVE_args a = req;
  return cbx::call(clnt, CBXPROC_SAVE, xdr_CBX_SAVE_args, &a, xdr_save_reply, res);
}

CBX_EXPORT retrieve_results* clntcbx_retrieve_2(uint32_t session_id, rlist_t* list, CLIENT* clnt,
                                                retrieve_results* res) {
  CBX_RETRIEVE_args a{session_id, list};
  // On success res->xdrs refers to the reply stream, from which the caller reads the remaining
  // data.
  return cbx::call(clnt, CBXPROC_RETRIEVE, xdr_CBX_RETRIEVE_args, &a, xdr_retrieve_results, res);
}

CBX_EXPORT versions_reply* clntcbx_versions_2(uint32_t session_id, cbx_key* key, cbx_qtime* time, int32_t count,
                                              CLIENT* clnt, versions_reply* res) {
  CBX_VERSIONS_args a{session_id, key, time, count};
  return cbx::call(clnt, CBXPROC_VERSIONS, xdr_CBX_VERSIONS_args, &a, xdr_versions_reply, res);
}

CBX_EXPORT lookup_reply* clntcbx_lookup_2(uint32_t session_id, cbx_key* key, cbx_qtime* time, CLIENT* clnt,
                                          lookup_reply* res) {
  CBX_LOOKUP_args a{session_id, key, time};
  return cbx::call(clnt, CBXPROC_LOOKUP, xdr_CBX_LOOKUP_args, &a, xdr_lookup_reply, res);
}

// When the server answers RPC_PROCUNAVAIL, the session code may retry through clntcbx_start_2 with
// the same embedded start record.
CBX_EXPORT ctxinfo* clntcbx_start_pools_2(char* client, ctxstart_pools* req, CLIENT* clnt, ctxinfo* res) {
  CBX_START_POOLS_args a{client, req};
  return cbx::call(clnt, CBXPROC_START_POOLS, xdr_CBX_START_POOLS_args, &a, xdr_ctxinfo, res);
}

CBX_EXPORT rstart_reply* clntcbx_rstart_2(uint32_t session_id, rlistp_t* list, int32_t word, CLIENT* clnt,
                                          rstart_reply* res) {
  CBX_RSTART_args a{session_id, list, word};
  return cbx::call(clnt, CBXPROC_RSTART, xdr_CBX_RSTART_args, &a, xdr_rstart_reply, res);
}

CBX_EXPORT volumes_reply* clntcbx_volumes_2(uint32_t session_id, ssreqa* questions, CLIENT* clnt,
                                            volumes_reply* res) {
  // questions must not be null, as its codec uses xdr_reference; to ask nothing, pass an array of
  // length 0.
  CBX_VOLUMES_args a{session_id, questions};
  return cbx::call(clnt, CBXPROC_VOLUMES, xdr_CBX_VOLUMES_args, &a, xdr_volumes_reply, res);
}

}  // extern "C"
