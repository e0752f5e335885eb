// The media-daemon protocol and the media-database records it carries.
#include "cbx/mmproto.h"

#include <initializer_list>

#include <qev/qevproto.h>

#include "cbx_internal.h"

using cbx::array;
using cbx::optional;
using cbx::optional_chain;

namespace {

// One bound of 64 serves the strings of ss_t, vol_t, deactivate_req and MM_CRSTART_args, so a
// change here moves the limit for all of them at once.
bool_t str64(XDR* x, char** s) { return cbx_xdr_string(x, s, 64); }

// The status already read picks what follows: 0 has no body, 1 and 2 carry an errinfo, and any
// other value fails the whole reply. A free pass chooses by the same status, so it must be left as
// decoded until then.
bool_t reply_err(XDR* x, int32_t status, errinfo* e) {
  switch (status) {
    case 0:
      return TRUE;
    case 1:
    case 2:
      return xdr_errinfo(x, e);
    default:
      return FALSE;
  }
}

bool_t cbxname_p(XDR* x, char** s) { return xdr_cbxname(x, s); }

// Codes the pointee in place through xdr_reference, with no presence flag on the wire, so a null
// pointer cannot be represented and an encoding caller must supply an object. On decode a null *p
// is given sizeof(T) fresh bytes, and the free pass releases them.
template <typename T>
bool_t ref(XDR* x, T** p, bool_t (*code)(XDR*, T*)) {
  return xdr_reference(x, reinterpret_cast<char**>(p), sizeof(T), cbx::xp(code));
}


// A one-way or void call of a stub: 1 on success.
int32_t call_void(CLIENT* clnt, u_long proc, xdrproc_t xa, void* args) { return cbx::call_void(clnt, proc, xa, args); }

}  // namespace

extern "C" {

CBX_EXPORT bool_t xdr_ssid_t(XDR* x, ssid_t* p) { return xdr_u_int(x, p); }
CBX_EXPORT bool_t xdr_volid_t(XDR* x, volid_t* p) { return xdr_u_int(x, p); }
CBX_EXPORT bool_t xdr_ssids_t(XDR* x, ssids_t* p) {
  return array(x, &p->ssids_t_val, &p->ssids_t_len, ~0u, xdr_ssid_t);
}
// Six 32-bit fields starting at offset are coded as one run, 24 bytes in all, so they must stay
// adjacent and in wire order. Reordering them in the struct changes the protocol without a compile
// error.
CBX_EXPORT bool_t xdr_ssfrag_t(XDR* x, ssfrag_t* p) { return cbx::words(x, &p->offset, 6); }
CBX_EXPORT bool_t xdr_ssclone_t(XDR* x, ssclone_t* p) {
  return cbx::words(x, &p->cloneid, 2) && array(x, &p->frags.frags_val, &p->frags.frags_len, ~0u, xdr_ssfrag_t);
}

// Encode, decode and free all walk this one sequence, so its order is the wire order and must
// match the peer. The runs of four and five words stop where pointer fields begin, because a
// pointer cannot be coded as plain words.
CBX_EXPORT bool_t xdr_ss_t(XDR* x, ss_t* p) {
  if (!cbx::words(x, &p->recword, 4)) return FALSE;
  if (!str64(x, &p->client) || !str64(x, &p->name)) return FALSE;
  if (!cbx::words(x, &p->level, 5)) return FALSE;
  if (!xdr_attrlist_p(x, &p->attrs)) return FALSE;
  return array(x, &p->clones.clones_val, &p->clones.clones_len, ~0u, xdr_ssclone_t);
}

CBX_EXPORT bool_t xdr_vol_t(XDR* x, vol_t* p) {
  if (!cbx::words(x, &p->recword, 2)) return FALSE;
  // The order of this list, not the struct layout, sets the wire order of the six strings.
  for (char** s : {&p->name, &p->family, &p->type, &p->location, &p->pool, &p->barcode})
    if (!str64(x, s)) return FALSE;
  // Fifteen adjacent words from capacity make 60 bytes on the wire; a field added to this stretch
  // of vol_t needs the count changed as well.
  if (!cbx::words(x, &p->capacity, 15)) return FALSE;
  return xdr_ssids_t(x, &p->ssids);
}

CBX_EXPORT bool_t xdr_mmstatus(XDR* x, mmstatus* s) { return xdr_int(x, s); }

CBX_EXPORT bool_t xdr_sstart_reply(XDR* x, sstart_reply* r) {
  // The status has to be coded before the switch, since on decode only then does it say which arm
  // of the union is live.
  if (!xdr_int(x, &r->status)) return FALSE;
  switch (r->status) {
    case 0:
      // Success carries a body here, so reply_err, whose case 0 reads nothing, cannot serve this
      // reply.
      return xdr_ssid_t(x, &r->u.ok.ssid) && xdr_int(x, &r->u.ok.savetime);
    case 1:
    case 2:
      return xdr_errinfo(x, &r->u.err);
    default:
      return FALSE;
  }
}

// The left-to-right && matters: r->status is passed by value, so it must be decoded before
// reply_err is called.
CBX_EXPORT bool_t xdr_mm_reply(XDR* x, mm_reply* r) { return xdr_int(x, &r->status) && reply_err(x, r->status, &r->err); }

CBX_EXPORT bool_t xdr_chunk_t(XDR* x, chunk_t* c) {
  // The tighter limit binds only incoming data; encode and free pass ~0u, so MM_CHUNK_DECODE_MAX
  // does not restrict a chunk being sent.
  return cbx::bytes(x, &c->chunk_t_val, &c->chunk_t_len, x->x_op == XDR_DECODE ? MM_CHUNK_DECODE_MAX : ~0u);
}

// XDR gives signed and unsigned 32-bit integers the same bits, so the cast to uint32_t loses no
// sign.
CBX_EXPORT bool_t xdr_ichunk_t(XDR* x, ichunk_t* c) { return cbx::words(x, reinterpret_cast<uint32_t*>(&c->files), 4); }

CBX_EXPORT bool_t xdr_ichunks_t(XDR* x, ichunks_t* c) {
  // The limit counts ichunk_t entries, not bytes: each is four words, so 10 entries carry 160
  // bytes of fields.
  return array(x, &c->ichunks_t_val, &c->ichunks_t_len, x->x_op == XDR_DECODE ? MM_ICHUNKS_DECODE_MAX : ~0u,
               xdr_ichunk_t);
}

CBX_EXPORT bool_t xdr_ichunk_setup_results(XDR* x, ichunk_setup_results* r) {
  return xdr_cbxname(x, &r->name) && cbx::words(x, reinterpret_cast<uint32_t*>(&r->size), 4);
}

CBX_EXPORT bool_t xdr_ichunk_info_t(XDR* x, ichunk_info_t* i) {
  // xdr_opaque writes no length before the block, only its bytes padded to a multiple of four, so
  // both ends must agree on the size of block.
  return cbx::words(x, reinterpret_cast<uint32_t*>(&i->word0), 8) && xdr_opaque(x, i->block, sizeof i->block) &&
         cbx::words(x, reinterpret_cast<uint32_t*>(&i->last_index), 3);
}

CBX_EXPORT bool_t xdr_deactivate_req(XDR* x, deactivate_req* r) {
  for (auto& s : r->s)
    if (!str64(x, &s)) return FALSE;
  return xdr_int(x, &r->word);
}

CBX_EXPORT bool_t xdr_MM_SSTART_args(XDR* x, MM_SSTART_args* a) {
  return optional(x, &a->ss, xdr_ss_t) && xdr_int(x, &a->time) && xdr_ssid_t(x, &a->ssid);
}

CBX_EXPORT bool_t xdr_MM_CHUNK_args(XDR* x, MM_CHUNK_args* a) {
  return xdr_ssid_t(x, &a->ssid) && ref(x, &a->chunk, xdr_chunk_t);
}

CBX_EXPORT bool_t xdr_MM_MARK_args(XDR* x, MM_MARK_args* a) { return xdr_ssid_t(x, &a->ssid) && xdr_int(x, &a->word); }

// ssid and the two words after it form one run of three, in the order clntmm_send_5 fills them.
CBX_EXPORT bool_t xdr_MM_SEND_args(XDR* x, MM_SEND_args* a) { return cbx::words(x, &a->ssid, 3); }

CBX_EXPORT bool_t xdr_MM_ICHUNK_SETUP_args(XDR* x, MM_ICHUNK_SETUP_args* a) { return cbx::words(x, &a->ssid, 2); }

CBX_EXPORT bool_t xdr_MM_ICHUNK_args(XDR* x, MM_ICHUNK_args* a) {
  return xdr_ssid_t(x, &a->ssid) && ref(x, &a->pieces, xdr_ichunks_t);
}

CBX_EXPORT bool_t xdr_MM_RSTART_args(XDR* x, MM_RSTART_args* a) {
  return optional(x, &a->name, cbxname_p) && optional(x, &a->list, xdr_rlistp_t) && xdr_int(x, &a->word);
}

CBX_EXPORT bool_t xdr_MM_DEACTIVATE_args(XDR* x, MM_DEACTIVATE_args* a) { return ref(x, &a->req, xdr_deactivate_req); }

CBX_EXPORT bool_t xdr_MM_CHECK_args(XDR* x, MM_CHECK_args* a) {
  return xdr_cbxname(x, &a->name1) && xdr_cbxname(x, &a->name2);
}

CBX_EXPORT bool_t xdr_MM_READ_LABEL_args(XDR* x, MM_READ_LABEL_args* a) {
  return xdr_cbxname(x, &a->device) && optional(x, &a->vol, xdr_vol_t) && xdr_int(x, &a->word);
}

CBX_EXPORT bool_t xdr_MM_WRITE_LABEL_args(XDR* x, MM_WRITE_LABEL_args* a) {
  return xdr_cbxname(x, &a->device) && optional(x, &a->vol, xdr_vol_t);
}

CBX_EXPORT bool_t xdr_MM_CRSTART_args(XDR* x, MM_CRSTART_args* a) {
  return optional(x, &a->list, xdr_rlistp_t) && str64(x, &a->text);
}

CBX_EXPORT bool_t xdr_MM_CLONESTART_args(XDR* x, MM_CLONESTART_args* a) { return optional(x, &a->attrs, xdr_attrlist_p); }

CBX_EXPORT bool_t xdr_MM_MONITOR_DEVICE_args(XDR* x, MM_MONITOR_DEVICE_args* a) {
  // No count is sent ahead of the names, so the peer must expect exactly as many as the array
  // holds.
  for (auto& n : a->names)
    if (!xdr_cbxname(x, &n)) return FALSE;
  return TRUE;
}

CBX_EXPORT bool_t xdr_MM_SETUP_SAVE_SESSION_args(XDR* x, MM_SETUP_SAVE_SESSION_args* a) {
  return xdr_cbxname(x, &a->name) && xdr_int(x, &a->word);
}

CBX_EXPORT bool_t xdr_MM_SETUP_CLONE_SAVE_SESSION_args(XDR* x, MM_SETUP_CLONE_SAVE_SESSION_args* a) {
  return optional(x, &a->attrs, xdr_attrlist_p);
}

CBX_EXPORT bool_t xdr_MM_SETUP_CLONE_RECOVER_SESSION_args(XDR* x, MM_SETUP_CLONE_RECOVER_SESSION_args* a) {
  return optional(x, &a->list, xdr_rlistp_t);
}

CBX_EXPORT bool_t xdr_MM_RECOVER_SPACE_args(XDR* x, MM_RECOVER_SPACE_args* a) {
  return xdr_cbxname(x, &a->name) && optional(x, &a->attrs, xdr_attrlist_p);
}

CBX_EXPORT bool_t xdr_crstart_reply(XDR* x, crstart_reply* r) {
  // Keeps the stream in the state so that reading can go on from it after this reply. The pointer
  // is stored before the reply is read, so it stays set even if decoding then fails; without a
  // state the reply is still decoded.
  if (x->x_op == XDR_DECODE)
    if (cbx_t* t = cbx::state()) t->clone_xdrs = x;
  return xdr_rstart_reply(x, r);
}

// Decoding consumes nothing: it hands the stream itself to the caller, positioned where the result
// data starts. Freeing has nothing to release because *out is borrowed, and encoding is refused
// since a stream pointer has no wire form.
CBX_EXPORT bool_t xdr_mmretrieve_reply(XDR* x, XDR** out) {
  switch (x->x_op) {
    case XDR_DECODE:
      *out = x;
      return TRUE;
    case XDR_FREE:
      return TRUE;
    default:
      return FALSE;
  }
}

CBX_EXPORT int32_t clntmm_null_5(CLIENT* clnt) {
  return call_void(clnt, MMPROC_NULL, reinterpret_cast<xdrproc_t>(cbx::void_codec), nullptr);
}

CBX_EXPORT sstart_reply* clntmm_sstart_5(ss_t* ss, int32_t time, ssid_t ssid, CLIENT* clnt, sstart_reply* res) {
  // The struct holds the caller's ss pointer, not a copy of the record, so ss must stay valid for
  // the whole call. The braces fill by position and so depend on the member order of
  // MM_SSTART_args; the other stubs that build such a struct work the same way.
  MM_SSTART_args a{ss, time, ssid};
  return cbx::call(clnt, MMPROC_SSTART, xdr_MM_SSTART_args, &a, xdr_sstart_reply, res);
}

CBX_EXPORT int32_t clntmm_chunk_5(ssid_t ssid, chunk_t* chunk, CLIENT* clnt) {
  // chunk is coded through ref, so it must point to a chunk_t; an empty chunk is one with length
  // 0, not a null pointer.
  MM_CHUNK_args a{ssid, chunk};
  return call_void(clnt, MMPROC_CHUNK, cbx::xp(xdr_MM_CHUNK_args), &a);
}

CBX_EXPORT int32_t clntmm_mark_5(ssid_t ssid, int32_t word, CLIENT* clnt) {
  MM_MARK_args a{ssid, word};
  return call_void(clnt, MMPROC_MARK, cbx::xp(xdr_MM_MARK_args), &a);
}

CBX_EXPORT mm_reply* clntmm_send_5(ssid_t ssid, int32_t word1, int32_t word2, CLIENT* clnt, mm_reply* res) {
  MM_SEND_args a{ssid, word1, word2};
  return cbx::call(clnt, MMPROC_SEND, xdr_MM_SEND_args, &a, xdr_mm_reply, res);
}

CBX_EXPORT crstart_reply* clntmm_crstart_5(rlistp_t* list, char* text, CLIENT* clnt, crstart_reply* res) {
  MM_CRSTART_args a{list, text};
  return cbx::call(clnt, MMPROC_CRSTART, xdr_MM_CRSTART_args, &a, xdr_crstart_reply, res);
}

CBX_EXPORT rstart_reply* clntmm_rstart_5(char** name, rlistp_t* list, int32_t word, CLIENT* clnt,
                                         rstart_reply* res) {
  MM_RSTART_args a{name, list, word};
  return cbx::call(clnt, MMPROC_RSTART, xdr_MM_RSTART_args, &a, xdr_rstart_reply, res);
}

CBX_EXPORT XDR** clntmm_retrieve_5(uint32_t session_id, CLIENT* clnt, XDR** res) {
  // What lands in *res is the reply stream, not data, so the caller must read the retrieved data
  // from that XDR itself.
  return cbx::call(clnt, MMPROC_RETRIEVE, xdr_u_int, &session_id, xdr_mmretrieve_reply, res);
}

CBX_EXPORT rstatus_reply* clntmm_rend_5(uint32_t session_id, CLIENT* clnt, rstatus_reply* res) {
  return cbx::call(clnt, MMPROC_REND, xdr_u_int, &session_id, xdr_rstatus_reply, res);
}

CBX_EXPORT int32_t clntmm_deactivate_5(deactivate_req* req, CLIENT* clnt) {
  MM_DEACTIVATE_args a{req};
  return call_void(clnt, MMPROC_DEACTIVATE, cbx::xp(xdr_MM_DEACTIVATE_args), &a);
}

CBX_EXPORT int32_t clntmm_check_5(char* name1, char* name2, CLIENT* clnt) {
  MM_CHECK_args a{name1, name2};
  return call_void(clnt, MMPROC_CHECK, cbx::xp(xdr_MM_CHECK_args), &a);
}

CBX_EXPORT int32_t clntmm_read_label_5(char* device, vol_t* vol, int32_t word, CLIENT* clnt) {
  MM_READ_LABEL_args a{device, vol, word};
  // vol travels only as an argument; the result tells success or failure and brings no label back.
  return call_void(clnt, MMPROC_READ_LABEL, cbx::xp(xdr_MM_READ_LABEL_args), &a);
}

CBX_EXPORT int32_t clntmm_write_label_5(char* device, vol_t* vol, CLIENT* clnt) {
  MM_WRITE_LABEL_args a{device, vol};
  return call_void(clnt, MMPROC_WRITE_LABEL, cbx::xp(xdr_MM_WRITE_LABEL_args), &a);
}

CBX_EXPORT sstart_reply* clntmm_clonestart_5(attrlist* attrs, CLIENT* clnt, sstart_reply* res) {
  MM_CLONESTART_args a{attrs};
  return cbx::call(clnt, MMPROC_CLONESTART, xdr_MM_CLONESTART_args, &a, xdr_sstart_reply, res);
}

CBX_EXPORT mm_reply* clntmm_cloneend_5(uint32_t session_id, CLIENT* clnt, mm_reply* res) {
  return cbx::call(clnt, MMPROC_CLONEEND, xdr_u_int, &session_id, xdr_mm_reply, res);
}

CBX_EXPORT int32_t clntmm_monitor_device_5(char* n1, char* n2, char* n3, char* n4, CLIENT* clnt) {
  // The inner braces fill the names array, so n1 to n4 go out in parameter order.
  MM_MONITOR_DEVICE_args a{{n1, n2, n3, n4}};
  return call_void(clnt, MMPROC_MONITOR_DEVICE, cbx::xp(xdr_MM_MONITOR_DEVICE_args), &a);
}

CBX_EXPORT int32_t clntmm_setup_save_session_5(char* name, int32_t word, CLIENT* clnt) {
  MM_SETUP_SAVE_SESSION_args a{name, word};
  return call_void(clnt, MMPROC_SETUP_SAVE_SESSION, cbx::xp(xdr_MM_SETUP_SAVE_SESSION_args), &a);
}

CBX_EXPORT int32_t clntmm_setup_recover_session_5(char* name, CLIENT* clnt) {
  // The codec takes a char**, so the address of the parameter is passed; it stays valid because
  // the call ends before this frame does.
  return call_void(clnt, MMPROC_SETUP_RECOVER_SESSION, cbx::xp(cbxname_p), &name);
}

CBX_EXPORT int32_t clntmm_setup_clone_save_session_5(attrlist* attrs, CLIENT* clnt) {
  MM_SETUP_CLONE_SAVE_SESSION_args a{attrs};
  return call_void(clnt, MMPROC_SETUP_CLONE_SAVE_SESSION, cbx::xp(xdr_MM_SETUP_CLONE_SAVE_SESSION_args), &a);
}

CBX_EXPORT int32_t clntmm_setup_clone_recover_session_5(rlistp_t* list, CLIENT* clnt) {
  MM_SETUP_CLONE_RECOVER_SESSION_args a{list};
  return call_void(clnt, MMPROC_SETUP_CLONE_RECOVER_SESSION, cbx::xp(xdr_MM_SETUP_CLONE_RECOVER_SESSION_args), &a);
}

}  // extern "C"
