// Client of the storage server's file index (cbxindexd): connection,
// index sessions, purges of save sets, index paths.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/qevproto.h>

#include "cbx/export.h"
#include "cbx/fxproto.h"
#include "cbx/saveproto.h"

CBX_BEGIN_DECLS

#define CBX_INDEX_PATH_MAX 1560
#define CBX_PURGE_IDS 100

struct resdb;

// Client side of an open index session.
typedef struct index_handle {
  CLIENT* clnt;
  cbxfx_handle session;
} index_handle;

// Save-set ids to purge, grouped by index name.
typedef struct index_purgeblk {
  char* name;
  int32_t count;
  uint32_t ids[CBX_PURGE_IDS];
  struct index_purgeblk* next;
} index_purgeblk;

CBX_EXPORT struct resdb* set_indexpath_db(struct resdb* db);
CBX_EXPORT char* get_dflt_index_path(char* client, char* buf);

CBX_EXPORT errinfo* index_pconn(const vrdnsvc_parms* parms, const vrdnauth_ocred* cred, CLIENT** out);
CBX_EXPORT errinfo* index_connect(const char* host, CLIENT** out, int32_t retries);
CBX_EXPORT errinfo* index_start(CLIENT* clnt, cbxname client, int32_t word, int32_t kind, int32_t wait,
                                index_handle** out);
CBX_EXPORT errinfo* index_end(index_handle* h, int32_t mode);
CBX_EXPORT void index_free_handle(index_handle* h);
CBX_EXPORT errinfo* index_store(index_handle* h, const saverec* rec, int32_t sync);
CBX_EXPORT errinfo* index_delete(index_handle* h, cbxfx_query* query, int32_t sync);
CBX_EXPORT errinfo* index_delete_ss(index_handle* h, u_int count, uint32_t* times, int32_t sync);
CBX_EXPORT errinfo* index_update(index_handle* h, cbxfx_query* query, const saverec* rec);
// *cursor is NULL for the first page, then the malloc'ed position of the
// last answer (replaced, the old one freed); free the last one when done.
CBX_EXPORT errinfo* index_lookup(index_handle* h, cbxfx_last** cursor, cbxfx_query* query, int32_t* count,
                                 sreca* out);
CBX_EXPORT errinfo* index_lookup_1(index_handle* h, cbxfx_query* query, saverec** out);
CBX_EXPORT errinfo* index_rmhost(CLIENT* clnt, cbxname client);
CBX_EXPORT errinfo* index_crossck(CLIENT* clnt, cbxname client, int32_t w1, int32_t w2, int32_t w3);
CBX_EXPORT errinfo* index_info(CLIENT* clnt, cbxname client, int32_t word, cbxfx_query* query, cbxfx_stat* out);
CBX_EXPORT errinfo* index_sessions(CLIENT* clnt, cbxfx_sessions* out);
CBX_EXPORT errinfo* index_flush(CLIENT* clnt, cbxname client);
CBX_EXPORT void index_setquery(const cbx_key* key, const cbx_qtime* when, cbxfx_query* out);
CBX_EXPORT void index_purgelist(index_purgeblk** head, const char* name, uint32_t id);
CBX_EXPORT void index_purgelist_free(index_purgeblk* list);
CBX_EXPORT void index_purge(index_purgeblk* list);

CBX_END_DECLS
