// Save and recover sessions of the calling thread: the connection to the
// server's cbxd (program 390103 version 2), the start of a save (direct to
// the media daemon, or indirect through the server) or recover session, the
// save stream, the end of the session with its final status, and the
// recover start and binding to the media daemon that holds the data.
// Every operation works on the calling thread's cbx_t (cbx/cbxstate.h);
// errors are errinfo pointers, NULL is success.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/values.h>

#include "cbx/bucket.h"
#include "cbx/cbxstate.h"
#include "cbx/export.h"
#include "cbx/saveproto.h"

CBX_BEGIN_DECLS

// Session kinds of cbx_start.
#define CBX_MODE_SAVE 0
#define CBX_MODE_RECOVER 1
#define CBX_MODE_CLONE 2

// Connects the thread to cbxd of `server`. Fails with "Connection already
// initiated" when the thread is connected, "%s is not a known host name"
// for an unknown host.
CBX_EXPORT errinfo* cbx_init(const char* server);

// Starts a session on the thread's connection. `time` (in: suggested save
// time, out: the approved one) and `esize` (in: estimate, out: the size the
// server returned) may be NULL; `direct_out` (may be NULL) receives 1 when
// the session reached the media daemon or the file index directly. A save
// whose approved time lies less than 1000 s ahead waits until then.
CBX_EXPORT errinfo* cbx_start(const char* client, const char* ssname, uint32_t appid, int32_t mode, int32_t word,
                              int32_t expiry, int32_t* time, uint32_t* esize, int32_t level, attrlist attrs,
                              int32_t* direct_out);

// Ends the session (index commit, media flush, final status into `status`,
// which the caller zeroes) and closes everything as cbx_exit does.
CBX_EXPORT errinfo* cbx_end(ctxstatus* status);

// Closes the server, media and index connections and resets the session;
// may be called at any time; returns NULL.
CBX_EXPORT errinfo* cbx_exit(void);

// Writes save data: indirect, one save procedure whose argument encoder
// calls `fn`; direct, `fn` on the save context's stream.
CBX_EXPORT errinfo* cbx_save(save_writer_fn fn);

// Opens the file-index session of a direct session (mode 1 save, else
// recover).
CBX_EXPORT errinfo* cbx_direct_index_setup(cbx_t* t, int32_t mode);
// Ends the file-index session without commit and forgets the handle.
CBX_EXPORT errinfo* cbx_index_end(void);

CBX_EXPORT void cbx_set_callout(cbx_callout_fn fn, void* arg, int32_t seconds);
CBX_EXPORT void cbx_get_callout(cbx_callout* out);

// 1 when the current session is not a direct save (the indirect word).
CBX_EXPORT int32_t is_magic1(void);

// Seam for tests: the clock against which cbx_start waits for the approved
// save time (NULL: time()).
typedef int32_t (*cbx_session_clock_fn)(void);
CBX_EXPORT void cbx_session_set_clock(cbx_session_clock_fn fn);

// Procedure 16 with the session id; the reply (with its own error record)
// is the caller's.
CBX_EXPORT errinfo* cbx_rstart(rlistp_t* list, int32_t word, rstart_reply* reply);
// Connects the session's media handle (cbx_getsc()->mm) to the daemon named
// by `loc` (the rs_info of the recover start: name, version word, session id
// word), authenticated as "auth mode" "recover" when `authenticate` is set.
CBX_EXPORT errinfo* cbx_bind_recov_mm(rs_info* loc, int32_t authenticate, const char* server, const char* client,
                                      uint32_t idxns);

CBX_END_DECLS
