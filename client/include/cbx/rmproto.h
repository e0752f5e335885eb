// The resource-manager protocol: program 390109 version 2, its records,
// codecs and client stubs. Words and strings named only by position are
// passed through unchanged (their meaning is the resource manager's).
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <qev/values.h>

#include "cbx/export.h"
#include "cbx/mmproto.h"

// Lays out what travels between a client and the resource manager. A call's arguments are gathered
// in an args struct that points at the caller's records, the matching codec turns that struct into
// XDR, and a stub sends it over the CLIENT the caller supplies. Calls with an answer fill the
// caller's res or return 1 or 0, while reports go out without waiting and return a success value
// the caller chose. Records, codecs and stubs describe one wire layout, so a changed field must
// change in the codec and in the peer too.
CBX_BEGIN_DECLS

#define RMPROG 390109u
#define RMVERS 2u

#define RMPROC_NULL 0
#define RMPROC_DEVOP 1
#define RMPROC_PROGRESS 2
#define RMPROC_SESSION 3
#define RMPROC_EVENT 6
#define RMPROC_ERROR 7
#define RMPROC_BROKER 8
#define RMPROC_BROKER_UPDATE 9
#define RMPROC_SAVE_NEED 10
#define RMPROC_RECOVER_NEED 11
#define RMPROC_LABEL_DONE 12
#define RMPROC_LABEL_FAIL 13
#define RMPROC_INDX_SETINFO 14
#define RMPROC_INDX_SETPROGRESS 15
#define RMPROC_NEWSESSION 16
#define RMPROC_MONITOR_DEVICE_DONE 17
#define RMPROC_MONITOR_DEVICE_FAIL 18
#define RMPROC_CHANGE_SERVER_STATE 19

// Largest string a reply or argument decode accepts.
#define RM_STRING_DECODE_MAX 16384u

typedef int32_t mm_op;
// These kinds are plain 32-bit words rather than C enums, so their size is fixed and a value
// unknown to this client can still be held and passed on.
typedef int32_t mm_types;
typedef int32_t mm_rewind;
typedef int32_t mm_erop;
typedef int32_t rm_types;
typedef int32_t rm_priority;
typedef int32_t rm_action;
typedef int32_t rm_mode;
typedef int32_t rm_unop;

typedef struct mm_rate { int32_t w1; int32_t w2; } mm_rate;
typedef struct mm_moving { int32_t w1; int32_t w2; } mm_moving;
typedef struct mm_error { int32_t w1; int32_t w2; char* text; } mm_error;

// What a device is doing: operations 0 to 10.
typedef struct mm_action {
  // Selects the union member, so set it before filling u and test it before reading u. Operations
  // 0 and 7 to 10 have no member. With op 3, for instance, u.value is valid, while u.error.text
  // would be stray bytes taken for a pointer.
  int32_t op;
  union {
    mm_rate rate;        // 1, 2
    int32_t value;       // 3, 6
    mm_moving moving;    // 4
    mm_error error;      // 5
  } u;
} mm_action;

typedef struct rm_devop {
  char* s1;
  char* s2;
  int32_t w3;
  mm_action action;
} rm_devop;

typedef struct rm_progress {
  char* s[2];
  int32_t w[8];
} rm_progress;

// The fourteenth word (w[RM_SESSION_ID]) is the id procedure 16 assigns.
#define RM_SESSION_ID 13
// Words are addressed by index: the id sits at w[13], and one more word, w[14], follows it.
typedef struct rm_session {
  char* s[5];
  int32_t w[15];
} rm_session;

// Shared by two procedures: the event call sends it together with an action word, the error report
// sends it alone.
typedef struct rm_event {
  int32_t time;
  char* source;  // <= 64
  rm_priority priority;
  char* message;
} rm_event;

// Serves as both request and reply of the save-need and recover-need calls, which is why those
// stubs take one as need and another as res.
typedef struct rm_mount {
  char* s[4];
  int32_t w[5];
} rm_mount;

// Absence has two levels: this record may lack attrs, and some calls may also leave out the whole
// record.
typedef struct rm_volsel {
  int32_t w[3];
  attrlist attrs;  // optional
} rm_volsel;

typedef struct rm_daemon { int32_t w1; int32_t w2; char* name; } rm_daemon;
typedef struct rm_bupdate { int32_t w1; int32_t w2; char* s[3]; } rm_bupdate;
typedef struct rm_unmount { int32_t w1; char* s1; char* s2; } rm_unmount;

// The volume is embedded by value, not pointed to. The first four fields match rm_monitor_device,
// but the two trailing words make the two records different on the wire.
typedef struct rm_label {
  int32_t w1;
  int32_t w2;
  vol_t vol;
  char* text;
  int32_t w3;
  int32_t w4;
} rm_label;

typedef struct rm_monitor_device {
  int32_t w1;
  int32_t w2;
  vol_t vol;
  char* text;
} rm_monitor_device;

typedef struct rm_idxstat { char* client; int32_t w[3]; } rm_idxstat;
typedef struct rm_idxprog { char* s1; char* s2; } rm_idxprog;

// The args structs hold pointers to the caller's records, not copies, so those records must stay
// alive until the call returns.
typedef struct RM_DEVOP_args { rm_devop* devop; } RM_DEVOP_args;
typedef struct RM_PROGRESS_args { rm_progress* progress; } RM_PROGRESS_args;
typedef struct RM_SESSION_args { rm_session* session; } RM_SESSION_args;
typedef struct RM_ERROR_args { rm_event* event; } RM_ERROR_args;
typedef struct RM_INDX_SETINFO_args { rm_idxstat* stat; } RM_INDX_SETINFO_args;
typedef struct RM_INDX_SETPROGRESS_args { rm_idxprog* prog; } RM_INDX_SETPROGRESS_args;
typedef struct RM_EVENT_args { int32_t action; rm_event* event; } RM_EVENT_args;
typedef struct RM_BROKER_args { int32_t w; rm_volsel* wishes; } RM_BROKER_args;  // wishes optional
typedef struct RM_BROKER_UPDATE_args { rm_bupdate* update; } RM_BROKER_UPDATE_args;
// The wishes carry no optional mark here, unlike in the broker and new-session arguments.
typedef struct RM_SAVE_NEED_args { rm_mount* need; rm_volsel* wishes; } RM_SAVE_NEED_args;
// There is no place for wishes, so a volume selection cannot reach the manager through this
// procedure.
typedef struct RM_RECOVER_NEED_args { rm_mount* need; } RM_RECOVER_NEED_args;
typedef struct RM_LABEL_DONE_args { rm_label* label; } RM_LABEL_DONE_args;
typedef struct RM_LABEL_FAIL_args { int32_t w1; char* s1; int32_t w2; char* s2; } RM_LABEL_FAIL_args;
typedef struct RM_NEWSESSION_args { rm_session* session; rm_volsel* wishes; } RM_NEWSESSION_args;  // wishes optional
typedef struct RM_MONITOR_DEVICE_DONE_args { rm_monitor_device* dev; } RM_MONITOR_DEVICE_DONE_args;
typedef struct RM_MONITOR_DEVICE_FAIL_args { int32_t w1; char* s1; char* s2; } RM_MONITOR_DEVICE_FAIL_args;

// By XDR convention one routine encodes, decodes or frees according to x->x_op, and returns FALSE
// on failure. Zero a record before decoding into it, since XDR takes a non-NULL string pointer as
// an existing buffer.
CBX_EXPORT bool_t xdr_mm_op(XDR* x, mm_op* p);
CBX_EXPORT bool_t xdr_mm_types(XDR* x, mm_types* p);
CBX_EXPORT bool_t xdr_mm_rewind(XDR* x, mm_rewind* p);
CBX_EXPORT bool_t xdr_mm_erop(XDR* x, mm_erop* p);
CBX_EXPORT bool_t xdr_rm_types(XDR* x, rm_types* p);
CBX_EXPORT bool_t xdr_rm_priority(XDR* x, rm_priority* p);
CBX_EXPORT bool_t xdr_rm_action(XDR* x, rm_action* p);
CBX_EXPORT bool_t xdr_rm_mode(XDR* x, rm_mode* p);
CBX_EXPORT bool_t xdr_rm_unop(XDR* x, rm_unop* p);
CBX_EXPORT bool_t xdr_mm_rate(XDR* x, mm_rate* p);
CBX_EXPORT bool_t xdr_mm_moving(XDR* x, mm_moving* p);
CBX_EXPORT bool_t xdr_mm_error(XDR* x, mm_error* p);
CBX_EXPORT bool_t xdr_mm_action(XDR* x, mm_action* p);
CBX_EXPORT bool_t xdr_rm_devop(XDR* x, rm_devop* p);
CBX_EXPORT bool_t xdr_rm_progress(XDR* x, rm_progress* p);
CBX_EXPORT bool_t xdr_rm_session(XDR* x, rm_session* p);
CBX_EXPORT bool_t xdr_rm_event(XDR* x, rm_event* p);
CBX_EXPORT bool_t xdr_rm_mount(XDR* x, rm_mount* p);
CBX_EXPORT bool_t xdr_rm_volsel(XDR* x, rm_volsel* p);
CBX_EXPORT bool_t xdr_rm_daemon(XDR* x, rm_daemon* p);
CBX_EXPORT bool_t xdr_rm_bupdate(XDR* x, rm_bupdate* p);
CBX_EXPORT bool_t xdr_rm_unmount(XDR* x, rm_unmount* p);
CBX_EXPORT bool_t xdr_rm_label(XDR* x, rm_label* p);
CBX_EXPORT bool_t xdr_rm_monitor_device(XDR* x, rm_monitor_device* p);
CBX_EXPORT bool_t xdr_rm_idxstat(XDR* x, rm_idxstat* p);
CBX_EXPORT bool_t xdr_rm_idxprog(XDR* x, rm_idxprog* p);
CBX_EXPORT bool_t xdr_RM_DEVOP_args(XDR* x, RM_DEVOP_args* p);
CBX_EXPORT bool_t xdr_RM_PROGRESS_args(XDR* x, RM_PROGRESS_args* p);
CBX_EXPORT bool_t xdr_RM_SESSION_args(XDR* x, RM_SESSION_args* p);
CBX_EXPORT bool_t xdr_RM_ERROR_args(XDR* x, RM_ERROR_args* p);
CBX_EXPORT bool_t xdr_RM_INDX_SETINFO_args(XDR* x, RM_INDX_SETINFO_args* p);
CBX_EXPORT bool_t xdr_RM_INDX_SETPROGRESS_args(XDR* x, RM_INDX_SETPROGRESS_args* p);
CBX_EXPORT bool_t xdr_RM_EVENT_args(XDR* x, RM_EVENT_args* p);
CBX_EXPORT bool_t xdr_RM_BROKER_args(XDR* x, RM_BROKER_args* p);
CBX_EXPORT bool_t xdr_RM_BROKER_UPDATE_args(XDR* x, RM_BROKER_UPDATE_args* p);
CBX_EXPORT bool_t xdr_RM_SAVE_NEED_args(XDR* x, RM_SAVE_NEED_args* p);
CBX_EXPORT bool_t xdr_RM_RECOVER_NEED_args(XDR* x, RM_RECOVER_NEED_args* p);
CBX_EXPORT bool_t xdr_RM_LABEL_DONE_args(XDR* x, RM_LABEL_DONE_args* p);
CBX_EXPORT bool_t xdr_RM_LABEL_FAIL_args(XDR* x, RM_LABEL_FAIL_args* p);
CBX_EXPORT bool_t xdr_RM_NEWSESSION_args(XDR* x, RM_NEWSESSION_args* p);
CBX_EXPORT bool_t xdr_RM_MONITOR_DEVICE_DONE_args(XDR* x, RM_MONITOR_DEVICE_DONE_args* p);
CBX_EXPORT bool_t xdr_RM_MONITOR_DEVICE_FAIL_args(XDR* x, RM_MONITOR_DEVICE_FAIL_args* p);

// Stubs with a reply: 25-second time-out; NULL on failure (the void ones:
// 1 answered, 0 failed).
CBX_EXPORT int32_t clntrm_null_2(CLIENT* clnt);
CBX_EXPORT int32_t clntrm_event_2(int32_t action, rm_event* event, CLIENT* clnt);
CBX_EXPORT rm_daemon* clntrm_broker_2(int32_t w, rm_volsel* wishes, CLIENT* clnt, rm_daemon* res);
CBX_EXPORT rm_unmount* clntrm_broker_update_2(rm_bupdate* update, CLIENT* clnt, rm_unmount* res);
CBX_EXPORT rm_mount* clntrm_save_need_2(rm_mount* need, rm_volsel* wishes, CLIENT* clnt, rm_mount* res);
CBX_EXPORT rm_mount* clntrm_recover_need_2(rm_mount* need, CLIENT* clnt, rm_mount* res);
CBX_EXPORT int32_t clntrm_label_done_2(rm_label* label, CLIENT* clnt);
CBX_EXPORT int32_t clntrm_label_fail_2(int32_t w1, char* s1, int32_t w2, char* s2, CLIENT* clnt);
// The id comes back through a pointer so that an assigned 0 differs from a failed call, which
// gives NULL. Copying the id into the session's words is the work of cbxrm_newsession.
CBX_EXPORT uint32_t* clntrm_newsession_2(rm_session* session, rm_volsel* wishes, CLIENT* clnt, uint32_t* res);
CBX_EXPORT int32_t clntrm_monitor_device_done_2(rm_monitor_device* dev, CLIENT* clnt);
CBX_EXPORT int32_t clntrm_monitor_device_fail_2(int32_t w1, char* s1, char* s2, CLIENT* clnt);
// The argument is a single word, so it has no args struct. A NULL return means failure, whereas a
// pointer to 0 is an answer.
CBX_EXPORT int32_t* clntrm_change_server_state_2(int32_t state, CLIENT* clnt, int32_t* res);

// One-way stubs: zero time-out, no reply; RPC_TIMEDOUT counts as sent.
// The success value, or 0.
CBX_EXPORT int32_t clntrm_devop_2(rm_devop* a, CLIENT* clnt, int32_t ok);
// Pass a non-zero ok, or success and failure look alike. With ok 1, RPC_TIMEDOUT gives 1 and
// another RPC error gives 0. Getting ok back means the report was sent, not that the manager
// received or accepted it.
CBX_EXPORT int32_t clntrm_progress_2(rm_progress* a, CLIENT* clnt, int32_t ok);
// Takes the same record as the new-session call, but being one-way it cannot bring back an id.
CBX_EXPORT int32_t clntrm_session_2(rm_session* a, CLIENT* clnt, int32_t ok);
CBX_EXPORT int32_t clntrm_error_2(rm_event* a, CLIENT* clnt, int32_t ok);
CBX_EXPORT int32_t clntrm_indx_setinfo_2(rm_idxstat* a, CLIENT* clnt, int32_t ok);
CBX_EXPORT int32_t clntrm_indx_setprogress_2(rm_idxprog* a, CLIENT* clnt, int32_t ok);

CBX_END_DECLS
