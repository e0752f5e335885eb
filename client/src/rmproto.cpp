// The resource-manager protocol (390109 version 2): codecs and stubs.
#include "cbx/rmproto.h"

#include <qev/qevproto.h>

#include "cbx_internal.h"

using cbx::optional;
using cbx::ref;

namespace {

bool_t i32(XDR* x, int32_t* v) { return xdr_int(x, v); }
// Signed and unsigned words of the same width may share storage, so one word codec serves both.
bool_t i32s(XDR* x, int32_t* w, u_int n) { return cbx::words(x, reinterpret_cast<uint32_t*>(w), n); }

// Strings without a bound on the wire; a decoded one is held to a size a
// sane peer sends.
bool_t str(XDR* x, char** s) {
  return cbx_xdr_string(x, s, x->x_op == XDR_DECODE ? RM_STRING_DECODE_MAX : ~0u);
}
// Stops at the first string that fails; those decoded before it stay in the array for the caller
// to free.
bool_t strs(XDR* x, char** s, int n) {
  for (int i = 0; i < n; ++i)
    if (!str(x, &s[i])) return FALSE;
  return TRUE;
}

// Shared by the one-way stubs: no time is spent waiting for a reply.
const struct timeval kZero = {0, 0};

// A one-way call: void result codec, no result, zero time-out; a time-out
// on reading the status means sent.
int32_t oneway(CLIENT* clnt, u_long proc, xdrproc_t xa, void* args, int32_t ok) {
  if (!clnt) return 0;
  // The void codec is passed rather than a null pointer. In Sun RPC, a null result codec with a
  // zero time-out lets a stream client hold the message in its buffer, while a real codec makes it
  // go out now and the call then report a time-out.
  enum clnt_stat st = clnt_call(clnt, proc, xa, reinterpret_cast<caddr_t>(args), cbx::xp(cbx::void_codec), nullptr,
                                kZero);
  // Other states, such as a failure to encode or to send, give 0, which makes the loops in the
  // client drop the connection and try again. The value of ok is handed back unchanged, so callers
  // that test for success must pass a nonzero one.
  return st == RPC_SUCCESS || st == RPC_TIMEDOUT ? ok : 0;
}

}  // namespace

extern "C" {

// This and the following enumeration codecs carry one plain word without a range check. A value
// unknown to this side decodes successfully, so code that switches on it needs a default.
CBX_EXPORT bool_t xdr_mm_op(XDR* x, mm_op* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mm_types(XDR* x, mm_types* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mm_rewind(XDR* x, mm_rewind* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mm_erop(XDR* x, mm_erop* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_rm_types(XDR* x, rm_types* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_rm_priority(XDR* x, rm_priority* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_rm_action(XDR* x, rm_action* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_rm_mode(XDR* x, rm_mode* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_rm_unop(XDR* x, rm_unop* p) { return i32(x, p); }

// In this and the codecs below, the order of the && terms is the order on the wire. Reordering
// them breaks the exchange with the peer even though it compiles.
CBX_EXPORT bool_t xdr_mm_rate(XDR* x, mm_rate* p) { return i32(x, &p->w1) && i32(x, &p->w2); }
CBX_EXPORT bool_t xdr_mm_moving(XDR* x, mm_moving* p) { return i32(x, &p->w1) && i32(x, &p->w2); }
CBX_EXPORT bool_t xdr_mm_error(XDR* x, mm_error* p) { return i32(x, &p->w1) && i32(x, &p->w2) && str(x, &p->text); }

// A tagged union: the op word goes first and selects which member of u follows. Of the members
// handled here, only the error of op 5 holds a string, so freeing has work to do for that one
// alone.
CBX_EXPORT bool_t xdr_mm_action(XDR* x, mm_action* p) {
  // Checked before the first word is written, so an op of 11 leaves the stream untouched. It
  // applies to encoding only, because when decoding p->op has not been read yet.
  if (x->x_op == XDR_ENCODE && (p->op < 0 || p->op > 10)) return FALSE;
  if (!i32(x, &p->op)) return FALSE;
  switch (p->op) {
    case 0:
    case 7:
    case 8:
    case 9:
    case 10:
      // These ops consist of the tag alone; nothing follows on the wire.
      return TRUE;
    case 1:
    case 2:
      return xdr_mm_rate(x, &p->u.rate);
    case 3:
    case 6:
      // Ops 3 and 6 share a single word.
      return i32(x, &p->u.value);
    case 4:
      return xdr_mm_moving(x, &p->u.moving);
    case 5:
      return xdr_mm_error(x, &p->u.error);
    default:
      // A decoded op of 11 ends here and is refused, since the length of what follows is not
      // known. Freeing such a value succeeds, because no member was filled in.
      return x->x_op == XDR_FREE;
  }
}

CBX_EXPORT bool_t xdr_rm_devop(XDR* x, rm_devop* p) {
  return str(x, &p->s1) && str(x, &p->s2) && i32(x, &p->w3) && xdr_mm_action(x, &p->action);
}
CBX_EXPORT bool_t xdr_rm_progress(XDR* x, rm_progress* p) { return strs(x, p->s, 2) && i32s(x, p->w, 8); }
// Five strings, then fifteen words. The word at RM_SESSION_ID is the one cbxrm_newsession fills in
// from the server's answer.
CBX_EXPORT bool_t xdr_rm_session(XDR* x, rm_session* p) { return strs(x, p->s, 5) && i32s(x, p->w, 15); }
CBX_EXPORT bool_t xdr_rm_event(XDR* x, rm_event* p) {
  // The source is bounded by 64 in both directions, whereas the message is bounded only when
  // decoded.
  return i32(x, &p->time) && cbx_xdr_string(x, &p->source, 64) && i32(x, &p->priority) && str(x, &p->message);
}
CBX_EXPORT bool_t xdr_rm_mount(XDR* x, rm_mount* p) { return strs(x, p->s, 4) && i32s(x, p->w, 5); }
// The words come first, then the attribute list through its own pointer codec.
CBX_EXPORT bool_t xdr_rm_volsel(XDR* x, rm_volsel* p) { return i32s(x, p->w, 3) && xdr_attrlist_p(x, &p->attrs); }
CBX_EXPORT bool_t xdr_rm_daemon(XDR* x, rm_daemon* p) { return i32(x, &p->w1) && i32(x, &p->w2) && str(x, &p->name); }
CBX_EXPORT bool_t xdr_rm_bupdate(XDR* x, rm_bupdate* p) {
  return i32(x, &p->w1) && i32(x, &p->w2) && strs(x, p->s, 3);
}
CBX_EXPORT bool_t xdr_rm_unmount(XDR* x, rm_unmount* p) { return i32(x, &p->w1) && str(x, &p->s1) && str(x, &p->s2); }
CBX_EXPORT bool_t xdr_rm_label(XDR* x, rm_label* p) {
  // The volume is a member, not a pointer, so it is always sent; a caller without one sends zeros.
  return i32(x, &p->w1) && i32(x, &p->w2) && xdr_vol_t(x, &p->vol) && str(x, &p->text) && i32(x, &p->w3) &&
         i32(x, &p->w4);
}
CBX_EXPORT bool_t xdr_rm_monitor_device(XDR* x, rm_monitor_device* p) {
  return i32(x, &p->w1) && i32(x, &p->w2) && xdr_vol_t(x, &p->vol) && str(x, &p->text);
}
CBX_EXPORT bool_t xdr_rm_idxstat(XDR* x, rm_idxstat* p) { return str(x, &p->client) && i32s(x, p->w, 3); }
CBX_EXPORT bool_t xdr_rm_idxprog(XDR* x, rm_idxprog* p) { return str(x, &p->s1) && str(x, &p->s2); }

// The argument structs hold pointers to the caller's data, so a stub can wrap what it was given
// without copying it. The codecs follow the pointer and put the pointed-to record on the wire.
CBX_EXPORT bool_t xdr_RM_DEVOP_args(XDR* x, RM_DEVOP_args* p) { return ref(x, &p->devop, xdr_rm_devop); }
CBX_EXPORT bool_t xdr_RM_PROGRESS_args(XDR* x, RM_PROGRESS_args* p) { return ref(x, &p->progress, xdr_rm_progress); }
CBX_EXPORT bool_t xdr_RM_SESSION_args(XDR* x, RM_SESSION_args* p) { return ref(x, &p->session, xdr_rm_session); }
CBX_EXPORT bool_t xdr_RM_ERROR_args(XDR* x, RM_ERROR_args* p) { return ref(x, &p->event, xdr_rm_event); }
CBX_EXPORT bool_t xdr_RM_INDX_SETINFO_args(XDR* x, RM_INDX_SETINFO_args* p) { return ref(x, &p->stat, xdr_rm_idxstat); }
CBX_EXPORT bool_t xdr_RM_INDX_SETPROGRESS_args(XDR* x, RM_INDX_SETPROGRESS_args* p) {
  return ref(x, &p->prog, xdr_rm_idxprog);
}
CBX_EXPORT bool_t xdr_RM_EVENT_args(XDR* x, RM_EVENT_args* p) {
  return i32(x, &p->action) && ref(x, &p->event, xdr_rm_event);
}
CBX_EXPORT bool_t xdr_RM_BROKER_args(XDR* x, RM_BROKER_args* p) {
  // The wishes go through optional here and in RM_NEWSESSION_args, but through ref in
  // RM_SAVE_NEED_args. The two are not interchangeable, as the peer must decode with the matching
  // form.
  return i32(x, &p->w) && optional(x, &p->wishes, xdr_rm_volsel);
}
CBX_EXPORT bool_t xdr_RM_BROKER_UPDATE_args(XDR* x, RM_BROKER_UPDATE_args* p) {
  return ref(x, &p->update, xdr_rm_bupdate);
}
CBX_EXPORT bool_t xdr_RM_SAVE_NEED_args(XDR* x, RM_SAVE_NEED_args* p) {
  return ref(x, &p->need, xdr_rm_mount) && ref(x, &p->wishes, xdr_rm_volsel);
}
CBX_EXPORT bool_t xdr_RM_RECOVER_NEED_args(XDR* x, RM_RECOVER_NEED_args* p) { return ref(x, &p->need, xdr_rm_mount); }
CBX_EXPORT bool_t xdr_RM_LABEL_DONE_args(XDR* x, RM_LABEL_DONE_args* p) { return ref(x, &p->label, xdr_rm_label); }
CBX_EXPORT bool_t xdr_RM_LABEL_FAIL_args(XDR* x, RM_LABEL_FAIL_args* p) {
  // No pointer to a record here: the fields are encoded straight from the argument struct.
  return i32(x, &p->w1) && str(x, &p->s1) && i32(x, &p->w2) && str(x, &p->s2);
}
CBX_EXPORT bool_t xdr_RM_NEWSESSION_args(XDR* x, RM_NEWSESSION_args* p) {
  return ref(x, &p->session, xdr_rm_session) && optional(x, &p->wishes, xdr_rm_volsel);
}
CBX_EXPORT bool_t xdr_RM_MONITOR_DEVICE_DONE_args(XDR* x, RM_MONITOR_DEVICE_DONE_args* p) {
  return ref(x, &p->dev, xdr_rm_monitor_device);
}
CBX_EXPORT bool_t xdr_RM_MONITOR_DEVICE_FAIL_args(XDR* x, RM_MONITOR_DEVICE_FAIL_args* p) {
  return i32(x, &p->w1) && str(x, &p->s1) && str(x, &p->s2);
}

CBX_EXPORT int32_t clntrm_null_2(CLIENT* clnt) {
  // Neither arguments nor a result, so there is no struct to point to.
  return cbx::call_void(clnt, RMPROC_NULL, cbx::xp(cbx::void_codec), nullptr);
}
CBX_EXPORT int32_t clntrm_event_2(int32_t action, rm_event* event, CLIENT* clnt) {
  // The struct lives on this stack frame, which is enough because it is needed only until the call
  // returns.
  RM_EVENT_args a{action, event};
  return cbx::call_void(clnt, RMPROC_EVENT, cbx::xp(xdr_RM_EVENT_args), &a);
}
// The answer is decoded into the caller's res, and the returned pointer tells success from
// failure: the retry loops take NULL as a reason to reconnect.
CBX_EXPORT rm_daemon* clntrm_broker_2(int32_t w, rm_volsel* wishes, CLIENT* clnt, rm_daemon* res) {
  RM_BROKER_args a{w, wishes};
  return cbx::call(clnt, RMPROC_BROKER, xdr_RM_BROKER_args, &a, xdr_rm_daemon, res);
}
CBX_EXPORT rm_unmount* clntrm_broker_update_2(rm_bupdate* update, CLIENT* clnt, rm_unmount* res) {
  RM_BROKER_UPDATE_args a{update};
  return cbx::call(clnt, RMPROC_BROKER_UPDATE, xdr_RM_BROKER_UPDATE_args, &a, xdr_rm_unmount, res);
}
CBX_EXPORT rm_mount* clntrm_save_need_2(rm_mount* need, rm_volsel* wishes, CLIENT* clnt, rm_mount* res) {
  RM_SAVE_NEED_args a{need, wishes};
  return cbx::call(clnt, RMPROC_SAVE_NEED, xdr_RM_SAVE_NEED_args, &a, xdr_rm_mount, res);
}
// Unlike the save request, this one has no place for wishes in its arguments.
CBX_EXPORT rm_mount* clntrm_recover_need_2(rm_mount* need, CLIENT* clnt, rm_mount* res) {
  RM_RECOVER_NEED_args a{need};
  return cbx::call(clnt, RMPROC_RECOVER_NEED, xdr_RM_RECOVER_NEED_args, &a, xdr_rm_mount, res);
}
CBX_EXPORT int32_t clntrm_label_done_2(rm_label* label, CLIENT* clnt) {
  RM_LABEL_DONE_args a{label};
  return cbx::call_void(clnt, RMPROC_LABEL_DONE, cbx::xp(xdr_RM_LABEL_DONE_args), &a);
}
CBX_EXPORT int32_t clntrm_label_fail_2(int32_t w1, char* s1, int32_t w2, char* s2, CLIENT* clnt) {
  RM_LABEL_FAIL_args a{w1, s1, w2, s2};
  return cbx::call_void(clnt, RMPROC_LABEL_FAIL, cbx::xp(xdr_RM_LABEL_FAIL_args), &a);
}
// The id comes back through res while the return value reports success, so an id of 0 is not
// confused with a failed call at this level.
CBX_EXPORT uint32_t* clntrm_newsession_2(rm_session* session, rm_volsel* wishes, CLIENT* clnt, uint32_t* res) {
  RM_NEWSESSION_args a{session, wishes};
  return cbx::call(clnt, RMPROC_NEWSESSION, xdr_RM_NEWSESSION_args, &a, xdr_u_int, res);
}
CBX_EXPORT int32_t clntrm_monitor_device_done_2(rm_monitor_device* dev, CLIENT* clnt) {
  RM_MONITOR_DEVICE_DONE_args a{dev};
  return cbx::call_void(clnt, RMPROC_MONITOR_DEVICE_DONE, cbx::xp(xdr_RM_MONITOR_DEVICE_DONE_args), &a);
}
CBX_EXPORT int32_t clntrm_monitor_device_fail_2(int32_t w1, char* s1, char* s2, CLIENT* clnt) {
  RM_MONITOR_DEVICE_FAIL_args a{w1, s1, s2};
  return cbx::call_void(clnt, RMPROC_MONITOR_DEVICE_FAIL, cbx::xp(xdr_RM_MONITOR_DEVICE_FAIL_args), &a);
}
CBX_EXPORT int32_t* clntrm_change_server_state_2(int32_t state, CLIENT* clnt, int32_t* res) {
  // Argument and result are both a bare integer, so the parameter's own address serves and no
  // argument struct is needed.
  return cbx::call(clnt, RMPROC_CHANGE_SERVER_STATE, xdr_int, &state, xdr_int, res);
}

// The one-way stubs from here on wrap the record and leave the verdict to oneway: ok comes back if
// the message counts as sent, otherwise 0. They tell nothing about whether the server processed
// it.
CBX_EXPORT int32_t clntrm_devop_2(rm_devop* a, CLIENT* clnt, int32_t ok) {
  RM_DEVOP_args r{a};
  return oneway(clnt, RMPROC_DEVOP, cbx::xp(xdr_RM_DEVOP_args), &r, ok);
}
CBX_EXPORT int32_t clntrm_progress_2(rm_progress* a, CLIENT* clnt, int32_t ok) {
  RM_PROGRESS_args r{a};
  return oneway(clnt, RMPROC_PROGRESS, cbx::xp(xdr_RM_PROGRESS_args), &r, ok);
}
CBX_EXPORT int32_t clntrm_session_2(rm_session* a, CLIENT* clnt, int32_t ok) {
  RM_SESSION_args r{a};
  return oneway(clnt, RMPROC_SESSION, cbx::xp(xdr_RM_SESSION_args), &r, ok);
}
CBX_EXPORT int32_t clntrm_error_2(rm_event* a, CLIENT* clnt, int32_t ok) {
  RM_ERROR_args r{a};
  return oneway(clnt, RMPROC_ERROR, cbx::xp(xdr_RM_ERROR_args), &r, ok);
}
// The same stub works on either kind of client; the choice of the datagram one is made by
// cbxrm_indx_setinfo.
CBX_EXPORT int32_t clntrm_indx_setinfo_2(rm_idxstat* a, CLIENT* clnt, int32_t ok) {
  RM_INDX_SETINFO_args r{a};
  return oneway(clnt, RMPROC_INDX_SETINFO, cbx::xp(xdr_RM_INDX_SETINFO_args), &r, ok);
}
CBX_EXPORT int32_t clntrm_indx_setprogress_2(rm_idxprog* a, CLIENT* clnt, int32_t ok) {
  RM_INDX_SETPROGRESS_args r{a};
  return oneway(clnt, RMPROC_INDX_SETPROGRESS, cbx::xp(xdr_RM_INDX_SETPROGRESS_args), &r, ok);
}

}  // extern "C"
