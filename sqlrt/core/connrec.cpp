// The connection record: creation with its stream and owned copies,
// release with everything it owns, and the process-wide state in which
// connections are kept (list, default connection, kinds and mode).
#include <cstring>

#include "conn_internal.h"
#include "xfer_internal.h"
#include "sqlrt/oslayer.h"

namespace {

// Builds and destroys connection records and holds the one process-wide state that links them.
// sq_conn_new returns a record that is in no list yet. sq_conn_free does not unlink, so a listed
// record must go through sq_conn_unlink first or the list keeps a dangling pointer. sq_conn_unlink
// does not take the mutex itself; its caller brackets it with sq_conn_lock and sq_conn_unlock.
sq_connstate_t g_state;

}  // namespace

extern "C" {

char* sq_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = cexp_strlen(s);
  auto* d = static_cast<char*>(cexp_malloc(n + 1));
  if (d) cexp_memcpy(d, s, n + 1);
  return d;
}

sq_connstate_t* sq_conn_state(void) { return &g_state; }

int32_t sq_conn_lock(void) {
  void* m = sq_process_mutex(SQ_MX_CONNLIST);
  return m && os_mutex_lock(m) == 0 ? 0 : -1;
}

int32_t sq_conn_unlock(void) {
  void* m = sq_process_mutex(SQ_MX_CONNLIST);
  return m && os_mutex_unlock(m) == 0 ? 0 : -1;
}

sqlconn_t* sq_conn_new(const char* spec, const char* name, const void* userrec, int32_t concurrent,
                       sqlthread_t* st) {
  auto* c = static_cast<sqlconn_t*>(cexp_calloc(1, sizeof(sqlconn_t)));
  if (!c) return nullptr;
  bool ok = true;
  if (spec) ok = (c->cn_dbspec = sq_strdup(spec)) != nullptr;
  if (ok && name) ok = (c->cn_name = sq_strdup(name)) != nullptr;
  if (ok && userrec) {
    auto* u = static_cast<const dlx_conn_user_t*>(userrec);
    if (u->kind == 1 && u->value) {
      auto* pair = static_cast<char* const*>(u->value);
      c->cn_userkind = 1;
      // A null user or password stays null and is no error; only a failed copy clears ok.
      ok = (!pair[0] || (c->cn_user = sq_strdup(pair[0]))) && (!pair[1] || (c->cn_password = sq_strdup(pair[1])));
    } else if (u->kind == 2) {
      c->cn_userkind = 16;
      c->cn_cred = u->value;
    }
  }
  if (ok) ok = (c->cn_stream = static_cast<sqlstream_t*>(cexp_calloc(1, sizeof(sqlstream_t)))) != nullptr;
  // The record came zeroed, so sq_conn_free can release it half built: members not reached yet are
  // null.
  if (!ok) {
    sq_conn_free(c);
    return nullptr;
  }
  c->cn_stream->ss_owner = c;
  c->cn_stream->ss_os = CheckOsInit();
  // Points into the thread's block, so the flag is shared with the thread, not copied.
  c->cn_stream->ss_inrequest = st ? &st->st_inrequest : nullptr;
  c->cn_stream->ss_breaktimeout = -1;
  c->cn_concurrent = concurrent;
  c->cn_breaktimeout = -1;
  c->cn_xact[0] = -1;
  c->cn_sharing = 1;
  c->cn_stmtrelease = 1;
  return c;
}

void sq_conn_free(sqlconn_t* c) {
  if (!c) return;
  sq_xfer_conn_gone(c);  // its transfer file
  sq_curs_freeall(c);
  cexp_free(c->cn_dbspec);
  cexp_free(c->cn_name);
  cexp_free(c->cn_user);
  if (c->cn_password) std::memset(c->cn_password, 0, cexp_strlen(c->cn_password));
  cexp_free(c->cn_password);
  cexp_free(c->cn_server);
  cexp_free(c->cn_delimident);
  cexp_free(c->cn_stream);
  cexp_free(c);
}

int32_t sq_conn_unlink(sqlconn_t* c) {
  // p addresses the link itself, so the head needs no special case: for A, B, removing B rewrites
  // A's cn_next.
  for (sqlconn_t** p = &g_state.list; *p; p = &(*p)->cn_next) {
    if (*p == c) {
      *p = c->cn_next;
      c->cn_next = nullptr;
      return 0;
    }
  }
  return -1;
}

}  // extern "C"
