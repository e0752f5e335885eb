// Client of the storage server's media daemons (program 390104): handles,
// connections, save sets, chunks, marks, recover and clone streams, label,
// device and session set-up calls, and mkdirpath.
#pragma once

#include <netdb.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <sys/types.h>

#include <callnet/clnt.h>
#include <hostbase/errinfo.h>
#include <qev/qevproto.h>
#include <qev/values.h>

#include "cbx/export.h"
#include "cbx/mmproto.h"
#include "cbx/saveproto.h"

CBX_BEGIN_DECLS

typedef struct mm_handle {
  CLIENT* clnt;       // first: a handle is also a pointer to a client handle
  char* host;         // NULL: the local host
  uint32_t version;   // 5 + 100 * daemon number
  int32_t last_ping;  // time of the last good mm_null; 0 until then
  int32_t clone;      // 1 while a clone save stream is open
} mm_handle;

// The buffer record of mm_chunk2: two data areas sent as one chunk.
typedef struct mm_chunkbuf {
  ssid_t ssid;
  const char* area1;
  uint32_t count1;
  const char* area2;
  uint32_t count2;
} mm_chunkbuf;

// Authenticated connection for a direct save; parms: host (text1),
// program (word1), version (word2), transport (text2).
CBX_EXPORT errinfo* mm_pconn(mm_handle** out, const vrdnsvc_parms* parms, const vrdnauth_ocred* cred, int32_t ping);
CBX_EXPORT void mm_version(mm_handle** hp, uint32_t version);
CBX_EXPORT errinfo* mm_server(mm_handle* h, const char* host);
CBX_EXPORT void mm_exit(mm_handle** hp);
CBX_EXPORT errinfo* mm_null(mm_handle* h);
CBX_EXPORT errinfo* mm_null_old(mm_handle* h);
CBX_EXPORT errinfo* mm_set_callback(mm_handle* h, clnt_poll_fn fn, void* arg);

CBX_EXPORT errinfo* mm_sstart(mm_handle* h, ss_t* ss, int32_t time, ssid_t* ssid);
CBX_EXPORT errinfo* mm_send(mm_handle* h, ssid_t ssid, int32_t word1, int32_t word2);
CBX_EXPORT errinfo* mm_chunk(mm_handle* h, ssid_t ssid, chunk_t* chunk);
CBX_EXPORT errinfo* mm_chunk2(mm_handle* h, mm_chunkbuf* buf);
CBX_EXPORT errinfo* mm_mark(mm_handle* h, ssid_t ssid, int32_t word);
CBX_EXPORT errinfo* mm_rstart(mm_handle* h, char* name, rlistp_t* list, int32_t word, rstart_reply* out);
CBX_EXPORT errinfo* mm_retrieve(mm_handle* h, uint32_t session_id, XDR** out);
CBX_EXPORT errinfo* mm_rend(mm_handle** hp, uint32_t session_id, rstatus_reply* out);
CBX_EXPORT errinfo* mm_crstart(mm_handle* h, rlistp_t* list, char* text, crstart_reply* out);
CBX_EXPORT errinfo* mm_clonestart(mm_handle* h, attrlist* attrs, ssid_t* out);
CBX_EXPORT errinfo* mm_cloneend(mm_handle* h, ssid_t ssid);

CBX_EXPORT errinfo* mm_deactivate(mm_handle* h, char* s1, char* s2, char* s3, char* s4, int32_t word);
CBX_EXPORT errinfo* mm_check(mm_handle* h, char* name1, char* name2);
CBX_EXPORT errinfo* mm_read_label(mm_handle* h, char* device, vol_t* vol, int32_t word);
CBX_EXPORT errinfo* mm_write_label(mm_handle* h, char* device, vol_t* vol);
CBX_EXPORT errinfo* mm_monitor_device(mm_handle* h, char* n1, char* n2, char* n3, char* n4);
CBX_EXPORT errinfo* mm_setup_save_session(mm_handle* h, char* name, int32_t word);
CBX_EXPORT errinfo* mm_setup_recover_session(mm_handle* h, char* name);
CBX_EXPORT errinfo* mm_setup_clone_save_session(mm_handle* h, attrlist* attrs);
CBX_EXPORT errinfo* mm_setup_clone_recover_session(mm_handle* h, rlistp_t* list);
CBX_EXPORT errinfo* mm_recover_space(mm_handle* h, char* name, attrlist* attrs);
CBX_EXPORT errinfo* mm_ichunk_send(mm_handle* h, ssid_t ssid, uint32_t count, ichunk_t* pieces);
CBX_EXPORT errinfo* mm_ichunk_setup(mm_handle* h, ssid_t ssid, ichunk_setup_results* out);
CBX_EXPORT XDR* get_clone_xdrs(void);

// Creates the directory and its missing parents ('/' or '\' separate).
CBX_EXPORT int32_t mkdirpath(const char* path, mode_t mode);

// Seam for tests: the clock of the ping age (NULL: time()).
typedef int32_t (*cbx_clock_fn)(void);
CBX_EXPORT void mm_set_clock(cbx_clock_fn fn);

CBX_END_DECLS
