// Client of the storage server's file index: connection, index sessions,
// purges of save sets, the default index path.
#include "cbx/fxclnt.h"

#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <hostbase/catalog.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <hostbase/retrybound.h>
#include <hostbase/paths.h>
#include <qev/vrdnauth.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cbx/paths.h"
#include "cbx_internal.h"
#include "fxproto_internal.h"

namespace {

// Talks to the index daemon over RPC. index_connect obtains a credential and the service's
// address, index_pconn builds the CLIENT from them, and index_start opens a session whose
// index_handle the store, delete, update and lookup calls use until index_end frees it. A reply
// with status 1 carries the daemon's error record, which is copied before the reply is released.
// Unsynchronised stores and deletes are batched, so their outcome shows only in a later call that
// waits for an answer. index_purge runs the whole sequence for a list of indexes.
constexpr uint32_t kSendBuf = 0x4000;
constexpr uint32_t kRecvBuf = 10240;
// An integer of pointer size, because clnt_control receives the value itself in its pointer
// argument.
constexpr uintptr_t kSendBufAfter = 0x7800;
constexpr int32_t kBusy = -13;
constexpr timeval kZero = {0, 0};

// kBusy counts as busy whatever its severity.
bool busy(const errinfo& e) { return ERR_SEVERITY(e.number) == 3 || e.number == kBusy; }

// A busy index is waited out for at most CBX_INDEX_BUSY_LIMIT_SECS (30
// minutes by default), and never once the process is told to stop.
hb::RetryBound busy_bound() { return hb::RetryBound("CBX_INDEX_BUSY_LIMIT_SECS", 1800); }

// A call that spent its whole time-out is not sent again: the time-out is
// its bound. Nothing is repeated once the process is told to stop.
bool rpc_retry(const errinfo* e) {
  // A null error gives false, so the loops can ask after a success too.
  return e && ERR_TYPE(e->number) == ERRT_RPC && ERR_SEVERITY(e->number) == 3 && ERR_CODE(e->number) != RPC_TIMEDOUT &&
         Quit == 0;
}

enum clnt_stat status_of(CLIENT* c) {
  rpc_err e{};
  clnt_geterr(c, &e);
  return e.re_status;
}

// The RPC status becomes the error's code, which rpc_retry compares with RPC_TIMEDOUT.
errinfo* rpc_error(CLIENT* c) { return err_setall(ERRT_RPC, 0, static_cast<int32_t>(status_of(c)), nullptr); }

// Makes the daemon's error record current and releases the reply.
errinfo* peer_error(const errinfo& e) { return err_dup(&e); }

void free_stat(cbxstat* s) { xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(s)); }

// A call answering cbxstat: RPC failure, the daemon's error, or none.
// `wait_busy` sleeps 5 s and repeats on a busy answer, within the busy
// bound (then the busy answer is returned); every call repeats at once on
// an RPC error of severity 3.
template <typename Fn>
errinfo* stat_call(CLIENT* clnt, bool wait_busy, Fn&& call) {
  // Created outside the loop, so one limit covers all repeats together.
  hb::RetryBound bound = busy_bound();
  for (;;) {
    // Each attempt starts from a zeroed result, so the decoder finds no pointers left from the
    // attempt before.
    cbxstat st{};
    errinfo* e = nullptr;
    if (!call(&st)) {
      e = rpc_error(clnt);
    } else if (st.status == 1) {
      if (wait_busy && busy(st.err)) {
        hb_dprintf(2, "Index busy. sleeping...\n");
        if (bound.another(5000, "file index")) {
          free_stat(&st);
          continue;
        }
      }
      // Copied while the reply still exists; free_stat below releases the original text.
      e = peer_error(st.err);
    }
    free_stat(&st);
    if (rpc_retry(e)) continue;
    return e;
  }
}

// Batched call: no result decoder, zero time-out; it travels with the next
// shipped call of the session.
template <typename A>
errinfo* batched(CLIENT* clnt, u_long proc, bool_t (*xa)(XDR*, A*), A* args) {
  enum clnt_stat st = clnt_call(clnt, proc, cbx::xp(xa), reinterpret_cast<caddr_t>(args), nullptr, nullptr, kZero);
  // With a zero time-out RPC_TIMEDOUT only says that no answer was awaited, so it counts as sent.
  // An error of the daemon cannot show here.
  if (st != RPC_SUCCESS && st != RPC_TIMEDOUT) return err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr);
  return nullptr;
}

errinfo* no_session() { return err_setall(ERRT_SYSTEM, 0, 9, nullptr); }

CBXFX_STORE_args store_args(index_handle* h, const saverec* rec, int32_t word) {
  // The record is copied by assignment: whatever it points to still belongs to the caller and must
  // last through the call.
  return CBXFX_STORE_args{h->session, *rec, word};
}

}  // namespace

extern "C" {

CBX_EXPORT char* get_dflt_index_path(char* client, char* buf) {
  // client is passed on as writable text, so it must not be a literal. buf needs room for
  // CBX_INDEX_PATH_MAX bytes.
  lcase(client);
  char joined[CBX_INDEX_PATH_MAX];
  // The system's own paths use '/'.
  snprintf(joined, sizeof joined, "%s%c%s", find_cbxindexdir(), '/', client);
  // When the path cannot be resolved the joined form is returned, so the caller gets a path either
  // way.
  if (!fullpath2(joined, buf, CBX_INDEX_PATH_MAX, 0)) snprintf(buf, CBX_INDEX_PATH_MAX, "%s", joined);
  return buf;
}

CBX_EXPORT errinfo* index_pconn(const vrdnsvc_parms* parms, const vrdnauth_ocred* cred, CLIENT** out) {
  *out = nullptr;
  const uint32_t prog = static_cast<uint32_t>(parms->word1);
  const uint32_t vers = static_cast<uint32_t>(parms->word2);
  // A different program or version is only logged; the connection is still made with the numbers
  // received.
  if (prog != CBXFXPROG || vers != CBXFXVERS)
    hb_dprintf(1, "index_pconn got prog %lu vers %lu instead of %lu, %lu\n", static_cast<unsigned long>(prog),
               static_cast<unsigned long>(vers), static_cast<unsigned long>(CBXFXPROG),
               static_cast<unsigned long>(CBXFXVERS));
  const vrdn_target target = {parms->text1, prog, vers, parms->text2};
  CLIENT* c = nullptr;
  if (errinfo* e = clnt_authvrdn_create(&target, cred, kSendBuf, kRecvBuf, 3, &c)) return e;
  // Each call's whole exchange is bounded (CBX_INDEX_TIMEOUT_MS, 5 minutes):
  // a stalled index service does not hold a save or a lookup for ever.
  cn_clnt_timeout_setting(c, "CBX_INDEX_TIMEOUT_MS", 300000);
  clnt_control(c, CLSET_SNDBUF, reinterpret_cast<char*>(kSendBufAfter));
  *out = c;
  return nullptr;
}

CBX_EXPORT errinfo* index_connect(const char* host, CLIENT** out, int32_t retries) {
  *out = nullptr;
  // retries counts the repeats, not the attempts: 3 allows four attempts with a 10-second pause
  // between them. Only a failed authentication is repeated; an error from index_pconn is returned
  // at once.
  for (int32_t tries = 0;; ++tries) {
    char* bytes = nullptr;
    uint32_t len = 0;
    vrdnsvc_parms* svc = nullptr;
    errinfo* e = vrdn_auth(host, nullptr, "cbxindexd", nullptr, -1, nullptr, nullptr, &bytes, &len, &svc);
    if (!e) {
      // Borrows bytes, which may therefore be freed only after index_pconn has returned.
      vrdnauth_ocred cred{len, bytes};
      // An authentication that succeeds without service data is an error, since there is nothing
      // to connect to.
      errinfo* r = svc ? index_pconn(svc, &cred, out) : err_setall(ERRT_SYSTEM, 0, 22, nullptr);
      free(bytes);
      if (svc) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
      return r;
    }
    const bool again = ERR_SEVERITY(e->number) == 3 || e->number == kBusy ||
                       (ERR_TYPE(e->number) == ERRT_RPC && ERR_SEVERITY(e->number) == 4);
    if (!again || tries >= retries) return e;
    hb_dprintf(2, "Auth server unavailable.  sleeping...\n");
    delay(10000);
  }
}

CBX_EXPORT errinfo* index_start(CLIENT* clnt, cbxname client, int32_t word, int32_t kind, int32_t wait,
                                index_handle** out) {
  *out = nullptr;
  hb::RetryBound bound = busy_bound();
  for (;;) {
    cbxfx_start_res r{};
    errinfo* e = nullptr;
    if (!clntcbxfx_start_5(client, word, kind, clnt, &r)) {
      e = rpc_error(clnt);
    } else if (r.status == 1) {
      // Without wait a busy index is reported to the caller at once.
      if (wait && busy(r.u.err)) {
        hb_dprintf(2, "Index busy: `%s', snoozing...\n", r.u.err.text ? r.u.err.text : "");
        // The old reply is released before the next attempt, as r is built anew in each round.
        if (bound.another(20000, "file index start")) {
          xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_start_res), reinterpret_cast<char*>(&r));
          continue;
        }
      }
      e = peer_error(r.u.err);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_start_res), reinterpret_cast<char*>(&r));
    } else {
      auto* h = static_cast<index_handle*>(calloc(1, sizeof(index_handle)));
      if (!h) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_start_res), reinterpret_cast<char*>(&r));
        return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
      }
      h->clnt = clnt;
      // For this reason the reply is not freed on success: xdr_free would release the session
      // bytes that the handle now owns.
      h->session = r.u.handle;  // the reply's bytes become the handle's
      clnt_control(clnt, CLSET_IOSTATS, const_cast<char*>("idxclnt"));
      *out = h;
      return nullptr;
    }
    if (rpc_retry(e)) continue;
    return e;
  }
}

CBX_EXPORT void index_free_handle(index_handle* h) {
  if (!h) return;
  // The CLIENT is left alone. It belongs to the caller and may serve further sessions, as in
  // index_purge.
  free(h->session.cbxfx_handle_val);
  free(h);
}

// Frees the handle on every path, also when an error is returned, so the caller must not use it
// again.
CBX_EXPORT errinfo* index_end(index_handle* h, int32_t mode) {
  if (!h || !h->clnt) {
    index_free_handle(h);
    return no_session();
  }
  errinfo* e = nullptr;
  // Mode 0 sends the end once and ignores the outcome. Other modes wait out a busy index and
  // report errors.
  if (mode == 0) {
    cbxstat st{};
    clntcbxfx_end_5(h->session.cbxfx_handle_len, h->session.cbxfx_handle_val, 0, h->clnt, &st);
    free_stat(&st);
  } else {
    e = stat_call(h->clnt, true, [&](cbxstat* st) {
      return clntcbxfx_end_5(h->session.cbxfx_handle_len, h->session.cbxfx_handle_val, mode, h->clnt, st) != nullptr;
    });
    if (!e) clnt_control(h->clnt, CLSET_IOSTATS, nullptr);
  }
  index_free_handle(h);
  return e;
}

CBX_EXPORT errinfo* index_store(index_handle* h, const saverec* rec, int32_t sync) {
  if (!h || !h->clnt) return no_session();
  // With sync zero the record is only queued and a null result does not mean that it was stored.
  // Otherwise the call waits, and a busy answer goes back to the caller.
  if (!sync) {
    CBXFX_STORE_args a = store_args(h, rec, 0);
    return batched(h->clnt, CBXFXPROC_STORE, xdr_CBXFX_STORE_args, &a);
  }
  return stat_call(h->clnt, false, [&](cbxstat* st) {
    CBXFX_STORE_args a = store_args(h, rec, sync);
    return cbx::call(h->clnt, CBXFXPROC_STORE, xdr_CBXFX_STORE_args, &a, xdr_cbxstat, st) != nullptr;
  });
}

CBX_EXPORT errinfo* index_delete(index_handle* h, cbxfx_query* query, int32_t sync) {
  if (!h || !h->clnt) return no_session();
  // The query is borrowed, and the same arguments serve each repeat of the call.
  CBXFX_DELETE_args a{h->session, query, sync ? sync : 0};
  if (!sync) return batched(h->clnt, CBXFXPROC_DELETE, xdr_CBXFX_DELETE_args, &a);
  return stat_call(h->clnt, false, [&](cbxstat* st) {
    return cbx::call(h->clnt, CBXFXPROC_DELETE, xdr_CBXFX_DELETE_args, &a, xdr_cbxstat, st) != nullptr;
  });
}

CBX_EXPORT errinfo* index_delete_ss(index_handle* h, u_int count, uint32_t* times, int32_t sync) {
  if (!h || !h->clnt) return no_session();
  // The array of times is not copied. The batched call encodes it before returning, so the caller
  // may reuse it afterwards.
  CBXFX_DELETE_SS_args a{h->session, {count, times}, sync ? sync : 0};
  if (!sync) return batched(h->clnt, CBXFXPROC_DELETE_SS, xdr_CBXFX_DELETE_SS_args, &a);
  return stat_call(h->clnt, false, [&](cbxstat* st) {
    return cbx::call(h->clnt, CBXFXPROC_DELETE_SS, xdr_CBXFX_DELETE_SS_args, &a, xdr_cbxstat, st) != nullptr;
  });
}

CBX_EXPORT errinfo* index_update(index_handle* h, cbxfx_query* query, const saverec* rec) {
  if (!h || !h->clnt) return no_session();
  CBXFX_UPDATE_args a{h->session, query, *rec};
  // There is no batched form: an update always waits for the daemon's answer.
  return stat_call(h->clnt, false, [&](cbxstat* st) {
    return cbx::call(h->clnt, CBXFXPROC_UPDATE, xdr_CBXFX_UPDATE_args, &a, xdr_cbxstat, st) != nullptr;
  });
}

CBX_EXPORT errinfo* index_lookup(index_handle* h, cbxfx_last** cursor, cbxfx_query* query, int32_t* count,
                                 sreca* out) {
  if (!h || !h->clnt) return no_session();
  // cursor, count and out change only on success, so a repeat sends the same request and a failed
  // lookup leaves the caller's position intact.
  for (;;) {
    cbxfx_lookup_res r{};
    errinfo* e = nullptr;
    if (!clntcbxfx_lookup_5(h->session.cbxfx_handle_len, h->session.cbxfx_handle_val, *cursor, query, *count,
                            h->clnt, &r)) {
      e = rpc_error(h->clnt);
    } else if (r.status == 1) {
      e = peer_error(r.u.err);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_lookup_res), reinterpret_cast<char*>(&r));
    } else {
      // The old position is replaced by the one in the reply. A scan starts with a null cursor,
      // and the caller frees the last one and the records.
      free(*cursor);
      *cursor = r.u.ok.pos;
      *count = static_cast<int32_t>(r.u.ok.recs.sreca_len);
      *out = r.u.ok.recs;
      return nullptr;
    }
    if (rpc_retry(e)) continue;
    return e;
  }
}

CBX_EXPORT errinfo* index_lookup_1(index_handle* h, cbxfx_query* query, saverec** out) {
  *out = nullptr;
  cbxfx_last* cursor = nullptr;
  int32_t count = 1;
  sreca recs{};
  errinfo* e = index_lookup(h, &cursor, query, &count, &recs);
  free(cursor);
  // On failure recs is still empty, so nothing is left to release.
  if (e) return e;
  // No match is not an error: the result is null and *out stays null, so callers must test both.
  if (recs.sreca_len > 0) {
    *out = recs.sreca_val[0];
    // The first record passes to the caller; any extra ones are freed, and then the array that
    // held the pointers.
    for (u_int i = 1; i < recs.sreca_len; ++i) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_saverec), recs.sreca_val[i]);
  }
  free(recs.sreca_val);
  return nullptr;
}

CBX_EXPORT errinfo* index_rmhost(CLIENT* clnt, cbxname client) {
  // Waits while the index is busy, within the limit of stat_call.
  return stat_call(clnt, true, [&](cbxstat* st) { return clntcbxfx_delete_client_5(client, clnt, st) != nullptr; });
}

CBX_EXPORT errinfo* index_crossck(CLIENT* clnt, cbxname client, int32_t w1, int32_t w2, int32_t w3) {
  return stat_call(clnt, true,
                   [&](cbxstat* st) { return clntcbxfx_manage_5(client, 1, w1, w2, w3, clnt, st) != nullptr; });
}

CBX_EXPORT errinfo* index_info(CLIENT* clnt, cbxname client, int32_t word, cbxfx_query* query, cbxfx_stat* out) {
  // Has its own loop because the reply carries data as well as a status. A busy index is waited
  // for without asking the caller.
  hb::RetryBound bound = busy_bound();
  for (;;) {
    cbxfx_info_res r{};
    errinfo* e = nullptr;
    if (!clntcbxfx_info_5(client, word, query, clnt, &r)) {
      e = rpc_error(clnt);
    } else if (r.status == 1) {
      if (busy(r.u.err)) {
        hb_dprintf(2, "Index busy. sleeping...\n");
        if (bound.another(5000, "file index")) {
          xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_info_res), reinterpret_cast<char*>(&r));
          continue;
        }
      }
      e = peer_error(r.u.err);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_info_res), reinterpret_cast<char*>(&r));
    } else {
      *out = r.u.stat;
      return nullptr;
    }
    if (rpc_retry(e)) continue;
    return e;
  }
}

CBX_EXPORT errinfo* index_sessions(CLIENT* clnt, cbxfx_sessions* out) {
  hb::RetryBound bound = busy_bound();
  for (;;) {
    // On success the list moves to out and the reply is not freed, so the caller has to release
    // it.
    cbxfx_sessions_res r{};
    errinfo* e = nullptr;
    if (!clntcbxfx_sessions_5(clnt, &r)) {
      e = rpc_error(clnt);
    } else if (r.status == 1) {
      if (busy(r.u.err)) {
        hb_dprintf(2, "Index busy. sleeping...\n");
        if (bound.another(5000, "file index")) {
          xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_sessions_res), reinterpret_cast<char*>(&r));
          continue;
        }
      }
      e = peer_error(r.u.err);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_sessions_res), reinterpret_cast<char*>(&r));
    } else {
      *out = r.u.sessions;
      return nullptr;
    }
    if (rpc_retry(e)) continue;
    return e;
  }
}

CBX_EXPORT errinfo* index_flush(CLIENT* clnt, cbxname client) {
  for (;;) {
    // The call yields no status record, so only an RPC failure can be reported.
    if (clntcbxfx_flush_5(client, clnt)) return nullptr;
    errinfo* e = rpc_error(clnt);
    if (!rpc_retry(e)) return e;
  }
}

CBX_EXPORT void index_setquery(const cbx_key* key, const cbx_qtime* when, cbxfx_query* out) {
  memset(out, 0, sizeof *out);
  // The query points into key instead of copying it, so key must outlive the query. Any other kind
  // leaves both name and fid null.
  if (key->kind == 0) out->name = key->u.name;
  else if (key->kind == 1) out->fid = const_cast<fileid*>(&key->u.fid);
  if (when->kind) {
    out->time.kind = 7;
    out->time.time = when->time;
  }
}

CBX_EXPORT void index_purgelist(index_purgeblk** head, const char* name, uint32_t id) {
  // Holds the link rather than the block, so a new block goes in the same way at the head, in the
  // middle or at the end.
  index_purgeblk** at = head;
  while (*at && strcasecmp((*at)->name, name) != 0) at = &(*at)->next;
  // A new block goes in front of the full one of the same name. The next search then meets the
  // block with room first, and the blocks of one name stay adjacent, as index_purge requires.
  if (!*at || (*at)->count >= CBX_PURGE_IDS) {
    auto* b = static_cast<index_purgeblk*>(calloc(1, sizeof(index_purgeblk)));
    char* copy = strdup(name);
    if (!b || !copy) {
      free(b);
      free(copy);
      return;
    }
    b->name = copy;
    b->next = *at;
    *at = b;
  }
  (*at)->ids[(*at)->count++] = id;
}

CBX_EXPORT void index_purgelist_free(index_purgeblk* list) {
  while (list) {
    index_purgeblk* next = list->next;
    free(list->name);
    free(list);
    list = next;
  }
}

CBX_EXPORT void index_purge(index_purgeblk* list) {
  CLIENT* clnt = nullptr;
  // Nothing is returned to the caller; failures are only printed. The list is not freed here.
  if (errinfo* e = index_connect(nullptr, &clnt, 3)) {
    printerr("can't connect to indexd for purge (%s)\n", e->text ? e->text : "");
    return;
  }
  index_purgeblk* b = list;
  while (b) {
    // The blocks of one name stand together: one session for all of them.
    index_purgeblk* end = b->next;
    while (end && strcasecmp(end->name, b->name) == 0) end = end->next;
    index_handle* h = nullptr;
    errinfo* e = index_start(clnt, b->name, 0, 2, 1, &h);
    if (e && ERR_TYPE(e->number) == ERRT_SYSTEM && ERR_CODE(e->number) == 2) {
      // A missing index is skipped; the other indexes are still purged.
      hb_dprintf(2, "index %s doesn't exist, skipping purge\n", b->name);
      b = end;
      continue;
    }
    // Batched: the deletions travel ahead of the index_end below, whose answer is the first one
    // waited for.
    if (!e) e = index_delete_ss(h, static_cast<u_int>(b->count), b->ids, 0);
    // Covers a failed start, where h is null, and a failed delete, where the open session is
    // dropped with mode 0.
    if (e) {
      printerr("can't purge saveset from index %s (%s)\n", b->name, e->text ? e->text : "");
      if (h) index_end(h, 0);
      b = end;
      continue;
    }
    for (index_purgeblk* more = b->next; more != end; more = more->next)
      index_delete_ss(h, static_cast<u_int>(more->count), more->ids, 0);
    // Commits the deletions and frees the handle, while the connection stays open for the next
    // name.
    if (errinfo* ce = index_end(h, 2))
      printerr(cbx::cat(891, "can't commit purge to index %s (%s)\n"), b->name, ce->text ? ce->text : "");
    b = end;
  }
  // The authentication is reached through the client handle, so it has to go before clnt_destroy
  // frees that.
  if (clnt->cl_auth) auth_destroy(clnt->cl_auth);
  clnt->cl_auth = nullptr;
  clnt_destroy(clnt);
}

}  // extern "C"
