// The resource-manager client: one stream and one datagram connection per
// thread (in its cbx_t), one-way reports and retrying requests.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "cbx/export.h"
#include "cbx/rmproto.h"

CBX_BEGIN_DECLS

// Stores the flag in rm_enabled; while it is 0 most calls do nothing.
CBX_EXPORT void cbxrm_control(int32_t flag);
// Connects to the resource manager on host (NULL: the default server): 1,
// or 0 when the client cannot be made. Disabled: 1 and nothing else.
CBX_EXPORT int32_t cbxrm_host(const char* host);
CBX_EXPORT void cbxrm_close(void);
// Uses clnt (not destroyed here) as the stream client.
CBX_EXPORT CLIENT* cbxrm_set_handle(CLIENT* clnt);

// Requests retried until answered. They give up (NULL or 0) only when the
// process is asked to quit, or when the client is disabled and no handle
// was handed in. Between failed connection attempts they wait 0, 1, ... 5 s.
CBX_EXPORT rm_mount* rm_need(int32_t recover, rm_mount* need, rm_volsel* wishes, rm_mount* res);
CBX_EXPORT rm_daemon* cbxrm_broker(int32_t w, rm_volsel* wishes, rm_daemon* res);
CBX_EXPORT rm_unmount* rm_broker_update(rm_bupdate* update, rm_unmount* res);
CBX_EXPORT int32_t cbxrm_event(int32_t action, rm_event* event);
CBX_EXPORT int32_t rm_label_done(int32_t w1, int32_t w2, const vol_t* vol, char* text, int32_t w3, int32_t w4);
CBX_EXPORT int32_t rm_label_fail(int32_t w1, char* s1, int32_t w2, char* s2);
CBX_EXPORT int32_t rm_monitor_device_done(int32_t w1, int32_t w2, const vol_t* vol, char* text);
CBX_EXPORT int32_t rm_monitor_device_fail(int32_t w1, char* s1, char* s2);
CBX_EXPORT void cbxrm_session(rm_session* session);
// The session id assigned (also stored in session->w[RM_SESSION_ID]);
// 0 when disabled.
CBX_EXPORT uint32_t cbxrm_newsession(rm_session* session, rm_volsel* wishes);

// One-way reports.
CBX_EXPORT void cbxrm_devop(rm_devop* devop);
CBX_EXPORT void cbxrm_progress(rm_progress* progress);
CBX_EXPORT int32_t cbxrm_error(rm_event* event);
CBX_EXPORT int32_t cbxrm_report_event(const char* message, int32_t priority, const char* source);
CBX_EXPORT int32_t cbxrm_message(const char* message, const char* source);
CBX_EXPORT int32_t cbxrm_indx_setinfo(const char* client, int32_t w1, int32_t w2, int32_t w3);
CBX_EXPORT int32_t cbxrm_indx_setprogress(const char* s1, const char* s2);

CBX_END_DECLS
