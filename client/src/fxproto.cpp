// The file-index protocol (program 390105 version 5): codecs and stubs.
#include "cbx/fxproto.h"

#include <qev/qevproto.h>

#include "cbx_internal.h"
#include "fxproto_internal.h"

using cbx::array;
using cbx::optional;

using cbx::ref;

namespace {

// The codecs run in all XDR directions, so one function encodes a value, decodes it and frees what
// decoding allocated, and the order of an && chain is the order on the wire. A stub with several
// arguments packs them into an args struct on its own stack and passes it to cbx::call with the
// matching argument and result codecs and the caller's res. Replies with a payload go through
// result, which reads a status and then picks an arm; most other calls bring back a cbxstat. The
// stubs keep no state between calls: connection, arguments and result storage come from the
// caller.
bool_t i32(XDR* x, int32_t* v) { return xdr_int(x, v); }
// Kept as a function with a uint32_t* parameter so that it can serve as the element codec of an
// array, as in xdr_cbxfx_times.
bool_t u32(XDR* x, uint32_t* v) { return xdr_u_int(x, v); }

// Handles and other unbounded byte strings: no maximum on the wire; a
// decoded one is held to what a sane peer sends.
constexpr uint32_t kHandleDecodeMax = 1u << 16;

// The status word, then the arm of 0 or the error record of 1; any other
// status fails to decode.
template <typename R, typename Fn>
bool_t result(XDR* x, R* r, Fn&& ok) {
  // When freeing, xdr_int leaves the status as it is, so the value from the decode picks the arm
  // to release. Changing the status of a decoded result before freeing it would release the wrong
  // arm.
  if (!xdr_int(x, &r->status)) return FALSE;
  switch (r->status) {
    case 0:
      // The lambdas passed in capture r by reference, which holds because they run here, before
      // their enclosing codec returns.
      return ok(x);
    case 1:
      return xdr_errinfo(x, &r->u.err);
    default:
      return FALSE;
  }
}

}  // namespace

extern "C" {

// The 65536-byte bound is passed for decoding only. Freeing gets ~0u just as encoding does, so the
// bound cannot stand in the way of releasing memory.
CBX_EXPORT bool_t xdr_cbxfx_handle(XDR* x, cbxfx_handle* p) {
  return cbx::bytes(x, &p->cbxfx_handle_val, &p->cbxfx_handle_len, x->x_op == XDR_DECODE ? kHandleDecodeMax : ~0u);
}
CBX_EXPORT bool_t xdr_cbxfx_times(XDR* x, cbxfx_times* p) {
  return array(x, &p->cbxfx_times_val, &p->cbxfx_times_len, ~0u, u32);
}
// Fixed-size opaque data carries no length word, so both ends must agree on CBXFX_LAST_SIZE. XDR
// pads the bytes to a multiple of four.
CBX_EXPORT bool_t xdr_cbxfx_last(XDR* x, cbxfx_last* p) { return xdr_opaque(x, p->bytes, CBXFX_LAST_SIZE); }
// A saverecp is itself a pointer, coded as optional. xdr_sreca uses this as its element codec, so
// a record list is an array of pointers, any of which may be null, and not an array of records.
CBX_EXPORT bool_t xdr_saverecp(XDR* x, saverecp* p) { return optional(x, p, xdr_saverec); }
CBX_EXPORT bool_t xdr_sreca(XDR* x, sreca* p) { return array(x, &p->sreca_val, &p->sreca_len, ~0u, xdr_saverecp); }
// This type and the three after it travel as plain 32-bit integers with no range check. A value
// outside the known ones still decodes, and whoever reads it has to deal with it.
CBX_EXPORT bool_t xdr_cbxfx_stype(XDR* x, cbxfx_stype* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_cbxfx_time_match(XDR* x, cbxfx_time_match* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_cbxfx_endop(XDR* x, cbxfx_endop* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_cbxfxmanage_action(XDR* x, cbxfxmanage_action* p) { return i32(x, p); }

// The time is on the wire only when kind is not 0: kind 0 takes 4 bytes, any other kind 8.
// Decoding kind 0 leaves p->time unwritten, so test kind before reading it.
CBX_EXPORT bool_t xdr_cbxfx_qtime(XDR* x, cbxfx_qtime* p) {
  if (!i32(x, &p->kind)) return FALSE;
  if (p->kind == 0) return TRUE;
  return i32(x, &p->time);
}
CBX_EXPORT bool_t xdr_cbxfx_query(XDR* x, cbxfx_query* p) {
  return xdr_cbxname(x, &p->name) && optional(x, &p->fid, xdr_fileid) && xdr_cbxfx_qtime(x, &p->time);
}
// The three signed words are coded through an unsigned pointer of the same width, which keeps
// their bits: -1 travels as 0xFFFFFFFF and comes back as -1.
CBX_EXPORT bool_t xdr_cbxfx_stat(XDR* x, cbxfx_stat* p) {
  return cbx::words(x, reinterpret_cast<uint32_t*>(p->w), 3);
}
// The two integers sit between two pairs of names; moving a field here changes the wire format.
CBX_EXPORT bool_t xdr_cbxfx_sinfo(XDR* x, cbxfx_sinfo* p) {
  return xdr_cbxname(x, &p->name1) && xdr_cbxname(x, &p->name2) && i32(x, &p->w3) && i32(x, &p->w4) &&
         xdr_cbxname(x, &p->name5) && xdr_cbxname(x, &p->name6);
}
CBX_EXPORT bool_t xdr_cbxfx_sessions(XDR* x, cbxfx_sessions* p) {
  return array(x, &p->cbxfx_sessions_val, &p->cbxfx_sessions_len, ~0u, xdr_cbxfx_sinfo);
}

// The handle of the success arm has the type that END, STORE, DELETE, UPDATE and LOOKUP requests
// carry as their first field, so a START reply comes before those calls.
CBX_EXPORT bool_t xdr_cbxfx_start_res(XDR* x, cbxfx_start_res* r) {
  return result(x, r, [&](XDR* xx) { return xdr_cbxfx_handle(xx, &r->u.handle); });
}
CBX_EXPORT bool_t xdr_cbxfx_lookup_res(XDR* x, cbxfx_lookup_res* r) {
  return result(x, r, [&](XDR* xx) {
    // The position may be absent and precedes the records. It has the same type as the pos field
    // of a LOOKUP request.
    return optional(xx, &r->u.ok.pos, xdr_cbxfx_last) && xdr_sreca(xx, &r->u.ok.recs);
  });
}
CBX_EXPORT bool_t xdr_cbxfx_info_res(XDR* x, cbxfx_info_res* r) {
  return result(x, r, [&](XDR* xx) { return xdr_cbxfx_stat(xx, &r->u.stat); });
}
CBX_EXPORT bool_t xdr_cbxfx_sessions_res(XDR* x, cbxfx_sessions_res* r) {
  return result(x, r, [&](XDR* xx) { return xdr_cbxfx_sessions(xx, &r->u.sessions); });
}

CBX_EXPORT bool_t xdr_CBXFX_START_args(XDR* x, CBXFX_START_args* a) {
  return xdr_cbxname(x, &a->client) && i32(x, &a->word) && i32(x, &a->kind);
}
CBX_EXPORT bool_t xdr_CBXFX_END_args(XDR* x, CBXFX_END_args* a) {
  return xdr_cbxfx_handle(x, &a->handle) && i32(x, &a->mode);
}
CBX_EXPORT bool_t xdr_CBXFX_STORE_args(XDR* x, CBXFX_STORE_args* a) {
  return xdr_cbxfx_handle(x, &a->handle) && xdr_saverec(x, &a->rec) && i32(x, &a->word);
}
// The query is a pointer coded with ref, whereas the pos of a LOOKUP request goes through
// optional; only the latter is meant to be absent.
CBX_EXPORT bool_t xdr_CBXFX_DELETE_args(XDR* x, CBXFX_DELETE_args* a) {
  return xdr_cbxfx_handle(x, &a->handle) && ref(x, &a->query, xdr_cbxfx_query) && i32(x, &a->word);
}
CBX_EXPORT bool_t xdr_CBXFX_DELETE_SS_args(XDR* x, CBXFX_DELETE_SS_args* a) {
  return xdr_cbxfx_handle(x, &a->handle) && xdr_cbxfx_times(x, &a->times) && i32(x, &a->word);
}
// The query goes ahead of the record here, and no trailing word follows as it does in STORE and
// DELETE.
CBX_EXPORT bool_t xdr_CBXFX_UPDATE_args(XDR* x, CBXFX_UPDATE_args* a) {
  return xdr_cbxfx_handle(x, &a->handle) && ref(x, &a->query, xdr_cbxfx_query) && xdr_saverec(x, &a->rec);
}
CBX_EXPORT bool_t xdr_CBXFX_LOOKUP_args(XDR* x, CBXFX_LOOKUP_args* a) {
  return xdr_cbxfx_handle(x, &a->handle) && optional(x, &a->pos, xdr_cbxfx_last) &&
         ref(x, &a->query, xdr_cbxfx_query) && i32(x, &a->count);
}
CBX_EXPORT bool_t xdr_CBXFX_MANAGE_args(XDR* x, CBXFX_MANAGE_args* a) {
  return xdr_cbxname(x, &a->client) && i32(x, &a->action) && cbx::words(x, reinterpret_cast<uint32_t*>(a->w), 3);
}
CBX_EXPORT bool_t xdr_CBXFX_INFO_args(XDR* x, CBXFX_INFO_args* a) {
  return xdr_cbxname(x, &a->client) && i32(x, &a->word) && ref(x, &a->query, xdr_cbxfx_query);
}

// Sends no argument and decodes no result, so the returned int32_t is all the caller learns.
CBX_EXPORT int32_t clntcbxfx_null_5(CLIENT* clnt) {
  return cbx::call_void(clnt, CBXFXPROC_NULL, cbx::xp(cbx::void_codec), nullptr);
}
CBX_EXPORT cbxfx_start_res* clntcbxfx_start_5(cbxname client, int32_t word, int32_t kind, CLIENT* clnt,
                                              cbxfx_start_res* res) {
  // Aggregate initialization fills the struct in declaration order. word and kind have the same
  // type, so swapping them would compile and send the wrong request.
  CBXFX_START_args a{client, word, kind};
  return cbx::call(clnt, CBXFXPROC_START, xdr_CBXFX_START_args, &a, xdr_cbxfx_start_res, res);
}
CBX_EXPORT cbxstat* clntcbxfx_end_5(u_int hlen, char* hval, int32_t mode, CLIENT* clnt, cbxstat* res) {
  CBXFX_END_args a{{hlen, hval}, mode};
  return cbx::call(clnt, CBXFXPROC_END, xdr_CBXFX_END_args, &a, xdr_cbxstat, res);
}
CBX_EXPORT cbxstat* clntcbxfx_store_5(u_int hlen, char* hval, uint32_t sr_offset, uint32_t sr_length,
                                      int32_t sr_savetime, int32_t sr_appid, char* sr_name, uint32_t fid_len,
                                      char* fid_val, asmrec* sr_ar, uint32_t sr_catype, uint32_t cattr_len,
                                      char* cattr_val, int32_t word, CLIENT* clnt, cbxstat* res) {
  // The inner braces rebuild the saverec from the flat parameters, with nested length and pointer
  // pairs for the file id and the attributes. Only pointers are stored in the struct, so the
  // caller's buffers must stay valid until the call returns.
  CBXFX_STORE_args a{{hlen, hval},
                     {sr_offset, sr_length, sr_savetime, sr_appid, sr_name, {fid_len, fid_val}, sr_ar, sr_catype,
                      {cattr_len, cattr_val}},
                     word};
  return cbx::call(clnt, CBXFXPROC_STORE, xdr_CBXFX_STORE_args, &a, xdr_cbxstat, res);
}
CBX_EXPORT cbxstat* clntcbxfx_delete_5(u_int hlen, char* hval, cbxfx_query* query, int32_t word, CLIENT* clnt,
                                       cbxstat* res) {
  CBXFX_DELETE_args a{{hlen, hval}, query, word};
  return cbx::call(clnt, CBXFXPROC_DELETE, xdr_CBXFX_DELETE_args, &a, xdr_cbxstat, res);
}
CBX_EXPORT cbxstat* clntcbxfx_delete_ss_5(u_int hlen, char* hval, u_int count, uint32_t* times, int32_t word,
                                          CLIENT* clnt, cbxstat* res) {
  CBXFX_DELETE_SS_args a{{hlen, hval}, {count, times}, word};
  return cbx::call(clnt, CBXFXPROC_DELETE_SS, xdr_CBXFX_DELETE_SS_args, &a, xdr_cbxstat, res);
}
CBX_EXPORT cbxstat* clntcbxfx_update_5(u_int hlen, char* hval, cbxfx_query* query, uint32_t sr_offset,
                                       uint32_t sr_length, int32_t sr_savetime, int32_t sr_appid, char* sr_name,
                                       uint32_t fid_len, char* fid_val, asmrec* sr_ar, uint32_t sr_catype,
                                       uint32_t cattr_len, char* cattr_val, CLIENT* clnt, cbxstat* res) {
  CBXFX_UPDATE_args a{{hlen, hval},
                      query,
                      {sr_offset, sr_length, sr_savetime, sr_appid, sr_name, {fid_len, fid_val}, sr_ar, sr_catype,
                       {cattr_len, cattr_val}}};
  return cbx::call(clnt, CBXFXPROC_UPDATE, xdr_CBXFX_UPDATE_args, &a, xdr_cbxstat, res);
}
CBX_EXPORT cbxfx_lookup_res* clntcbxfx_lookup_5(u_int hlen, char* hval, cbxfx_last* pos, cbxfx_query* query,
                                                int32_t count, CLIENT* clnt, cbxfx_lookup_res* res) {
  CBXFX_LOOKUP_args a{{hlen, hval}, pos, query, count};
  return cbx::call(clnt, CBXFXPROC_LOOKUP, xdr_CBXFX_LOOKUP_args, &a, xdr_cbxfx_lookup_res, res);
}
CBX_EXPORT cbxstat* clntcbxfx_delete_client_5(cbxname client, CLIENT* clnt, cbxstat* res) {
  // A single argument needs no args struct: the codec takes the address of the by-value parameter
  // itself.
  return cbx::call(clnt, CBXFXPROC_DELETE_CLIENT, xdr_cbxname, &client, xdr_cbxstat, res);
}
CBX_EXPORT cbxstat* clntcbxfx_manage_5(cbxname client, int32_t action, int32_t w1, int32_t w2, int32_t w3,
                                       CLIENT* clnt, cbxstat* res) {
  CBXFX_MANAGE_args a{client, action, {w1, w2, w3}};
  return cbx::call(clnt, CBXFXPROC_MANAGE, xdr_CBXFX_MANAGE_args, &a, xdr_cbxstat, res);
}
CBX_EXPORT cbxfx_info_res* clntcbxfx_info_5(cbxname client, int32_t word, cbxfx_query* query, CLIENT* clnt,
                                            cbxfx_info_res* res) {
  CBXFX_INFO_args a{client, word, query};
  return cbx::call(clnt, CBXFXPROC_INFO, xdr_CBXFX_INFO_args, &a, xdr_cbxfx_info_res, res);
}
CBX_EXPORT cbxfx_sessions_res* clntcbxfx_sessions_5(CLIENT* clnt, cbxfx_sessions_res* res) {
  // The cast gives the empty argument the type void*; a bare nullptr would have the type
  // std::nullptr_t.
  return cbx::call(clnt, CBXFXPROC_SESSIONS, cbx::void_codec, static_cast<void*>(nullptr), xdr_cbxfx_sessions_res,
                   res);
}

// Only the index flush calls this one; not exported.
int32_t clntcbxfx_flush_5(cbxname client, CLIENT* clnt) {
  return cbx::call_void(clnt, CBXFXPROC_FLUSH, cbx::xp(xdr_cbxname), &client);
}

}  // extern "C"
