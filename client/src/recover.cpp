// Lookups of a running session, version lists with where each version
// lies, the recover start and retrieve calls, and the binding of a recover
// session to the media daemon that holds its data.
#include "cbx/recover.h"
#include "cbx/session.h"

#include <callnet/clnt.h>
#include <callnet/xdrfr.h>
#include <hostbase/output.h>
#include <qev/values.h>
#include <qev/vrdnauth.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cbx/fxclnt.h"
#include "cbx/idxns.h"
#include "cbx/mmclnt.h"
#include "cbx_internal.h"

namespace {

// One below the limit, because cbx_versions asks for one version more than it returns.
constexpr int32_t kMaxAsked = CBX_MAX_VERSIONS - 1;

errinfo* no_connection() { return err_setstr(0, 0, "%s", cbx::cat(148, "No current connection")); }

enum clnt_stat status_of(CLIENT* c) {
  rpc_err e{};
  clnt_geterr(c, &e);
  return e.re_status;
}

errinfo* rpc_error(CLIENT* c) { return err_set(ERRT_RPC, static_cast<int32_t>(status_of(c))); }

// Frees what the record points to by running its codec over the shared __xdr handle, then clears
// it so that no stale pointer remains. The record itself stays with its owner.
template <typename T>
void release(bool_t (*codec)(XDR*, T*), T* rec) {
  codec(&__xdr, rec);
  memset(rec, 0, sizeof *rec);
}

// A copy of the reply's error made current; the reply is released.
template <typename T>
errinfo* reply_error(bool_t (*codec)(XDR*, T*), T* rec, const errinfo& err) {
  // The error lies inside the record, so it has to be copied before the release.
  errinfo* e = err_dup(&err);
  release(codec, rec);
  return e;
}

// A save record from its wire form into a new clear record, or NULL.
saverec* to_clear(const ssaverec* opq) {
  auto* sr = static_cast<saverec*>(calloc(1, sizeof(saverec)));
  if (!sr) return nullptr;
  if (!sr_opq_to_clr(opq, sr)) {
    // Frees the record as well as whatever the conversion had already put in it; calloc left the
    // remaining pointers null.
    xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_saverec), sr);
    return nullptr;
  }
  return sr;
}

// Frees the records and their array but not the sreca itself, which is left empty. Slots without a
// record are allowed.
void free_answers(sreca* a) {
  if (!a) return;
  for (u_int i = 0; i < a->sreca_len; ++i)
    if (a->sreca_val[i]) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_saverec), a->sreca_val[i]);
  free(a->sreca_val);
  a->sreca_val = nullptr;
  a->sreca_len = 0;
}

void install_callout(cbx_t* t, CLIENT* c) {
  if (c && t->callout.fn) clnt_control(c, CLSET_POLL, reinterpret_cast<char*>(&t->callout));
}

}  // namespace

extern "C" {

// A direct session asks the index itself and gets a clear record; otherwise the server is asked
// and its wire record converted.
CBX_EXPORT errinfo* cbx_lookup(cbx_key* key, cbx_qtime* time, mlookup_reply* reply) {
  memset(reply, 0, sizeof *reply);
  cbx_t* t = cbx::state();
  if (!t) return err_set(ERRT_SYSTEM, 12);
  if (t->direct) {
    if (!t->sc.index) return no_connection();
    cbxfx_query q;
    index_setquery(key, time, &q);
    if (errinfo* e = index_lookup_1(t->sc.index, &q, &reply->rec)) return e;
    // System error 2 is ENOENT: the index answered, but has no such record.
    if (!reply->rec) return err_set(ERRT_SYSTEM, 2);
    return nullptr;
  }
  if (!t->clnt) return no_connection();
  lookup_reply r;
  // A failed call is reported from the client handle; a call that went through can still carry the
  // server's own error, marked by status 1.
  if (!clntcbx_lookup_2(t->session_id, key, time, t->clnt, &r)) return rpc_error(t->clnt);
  if (r.status.status == 1) return reply_error(xdr_lookup_reply, &r, r.status.err);
  errinfo* e = nullptr;
  // A reply without a record is still a success here, so callers must test reply->rec as well as
  // the result.
  if (r.rec) {
    reply->rec = to_clear(r.rec);
    if (!reply->rec) e = err_set(ERRT_SYSTEM, 12);
  }
  release(xdr_lookup_reply, &r);
  return e;
}

// Only a failed call is an error here. Whatever the server says in the results is handed on
// unread, and the caller must look at it.
CBX_EXPORT errinfo* cbx_retrieve(rlist_t* list, retrieve_results* results) {
  cbx_t* t = cbx::state();
  if (!t || !t->clnt) return no_connection();
  if (!clntcbx_retrieve_2(t->session_id, list, t->clnt, results)) return rpc_error(t->clnt);
  return nullptr;
}

CBX_EXPORT errinfo* cbx_rstart(rlistp_t* list, int32_t word, rstart_reply* reply) {
  cbx_t* t = cbx::state();
  if (!t || !t->clnt) return no_connection();
  if (!clntcbx_rstart_2(t->session_id, list, word, t->clnt, reply)) return rpc_error(t->clnt);
  return nullptr;
}

CBX_EXPORT errinfo* cbx_volumes(ssreqa* questions, volumes_reply* reply) {
  cbx_t* t = cbx::state();
  if (!t || !t->clnt) return no_connection();
  if (!clntcbx_volumes_2(t->session_id, questions, t->clnt, reply)) return rpc_error(t->clnt);
  if (reply->status.status == 1) return reply_error(xdr_volumes_reply, reply, reply->status.err);
  // A good answer also settles cbx_volumes_supported, which then needs no probe.
  t->volumes_ok = 1;
  return nullptr;
}

// Works on a three-way state in the session: 0 is not yet known, 1 is supported, -1 is not
// supported.
CBX_EXPORT int32_t cbx_volumes_supported(void) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  if (t->volumes_ok != 0) return t->volumes_ok > 0 ? 1 : 0;
  if (!t->clnt) return 0;
  // An empty question list serves as the probe: that a reply arrives is enough, whatever status it
  // carries.
  ssreqa none{0, nullptr};
  volumes_reply r;
  if (clntcbx_volumes_2(t->session_id, &none, t->clnt, &r)) {
    t->volumes_ok = 1;
    release(xdr_volumes_reply, &r);
  } else if (enum clnt_stat st = status_of(t->clnt); st == RPC_PROCUNAVAIL) {
    t->volumes_ok = -1;
  } else {
    // Other failures say nothing about the procedure, so the state stays 0 and the next call
    // probes again.
    hb_dprintf(1, "unexpected CBX_VOLUMES RPC error %d on probe\n", static_cast<int>(st));
  }
  return t->volumes_ok > 0 ? 1 : 0;
}

// Takes over the records in answers whatever the outcome: they end up in the reply or are freed,
// and answers is left empty. Callers must not free them afterwards.
CBX_EXPORT errinfo* build_mversions_reply(sreca* answers, mversions_reply* reply) {
  if (!answers || answers->sreca_len == 0 || !answers->sreca_val) {
    free_answers(answers);
    return err_set(ERRT_SYSTEM, 22);
  }
  const u_int n = answers->sreca_len;
  reply->versions.versions_len = 0;
  reply->versions.versions_val = static_cast<mverlist*>(calloc(n, sizeof(mverlist)));
  auto* questions = static_cast<ssreq*>(calloc(n, sizeof(ssreq)));
  if (!reply->versions.versions_val || !questions) {
    free(reply->versions.versions_val);
    reply->versions.versions_val = nullptr;
    free(questions);
    free_answers(answers);
    return err_set(ERRT_SYSTEM, 12);
  }
  // The records move into the reply; each becomes one question.
  for (u_int i = 0; i < n; ++i) {
    saverec* sr = answers->sreca_val[i];
    reply->versions.versions_val[i].rec = sr;
    // A missing record leaves its question all zero, so that question i still belongs to version
    // i.
    if (sr) {
      questions[i].w[0] = static_cast<uint32_t>(sr->sr_savetime);
      questions[i].w[1] = sr->sr_offset;
      questions[i].w[2] = sr->sr_length;
    }
  }
  reply->versions.versions_len = n;
  // The records now belong to the reply; only the array that held them is freed.
  free(answers->sreca_val);
  answers->sreca_val = nullptr;
  answers->sreca_len = 0;

  errinfo* e = nullptr;
  cbx_t* t = cbx::state();
  ssreqa qa{n, questions};
  volumes_reply vr;
  if (!t || !t->clnt) {
    e = no_connection();
  } else if (!clntcbx_volumes_2(t->session_id, &qa, t->clnt, &vr)) {
    e = rpc_error(t->clnt);
  } else if (vr.status.status == 1) {
    e = reply_error(xdr_volumes_reply, &vr, vr.status.err);
  } else if (vr.answers.answers_len != n) {
    // Dispositions are matched to versions by position, so a different count cannot be used at
    // all.
    hb_dprintf(1, "got back %u instead of %u dispositions!\n", vr.answers.answers_len, n);
    release(xdr_volumes_reply, &vr);
    e = err_set(ERRT_SYSTEM, 22);
  } else {
    // Each disposition is copied with its pointers, so what they point to now belongs to the
    // reply. Only the array is freed next, and it is emptied before the release, which would
    // otherwise free that memory too.
    for (u_int i = 0; i < n; ++i) reply->versions.versions_val[i].disp = vr.answers.answers_val[i];
    free(vr.answers.answers_val);
    vr.answers.answers_val = nullptr;
    vr.answers.answers_len = 0;
    release(xdr_volumes_reply, &vr);
  }
  free(questions);
  // This also frees the records moved in from answers.
  if (e) release(xdr_mversions_reply, reply);
  return e;
}

CBX_EXPORT errinfo* cbx_versions(char* name, int32_t time, int32_t count, mversions_reply* reply) {
  memset(reply, 0, sizeof *reply);
  cbx_t* t = cbx::state();
  if (!t || !t->clnt) return no_connection();
  if (count < 0) count = 0;
  if (t->direct) {
    if (!t->sc.index) return no_connection();
    cbx_key key{};
    key.kind = 0;
    key.u.name = name;
    cbx_qtime when{1, time};
    cbxfx_query q;
    index_setquery(&key, &when, &q);
    cbxfx_last* cursor = nullptr;
    int32_t got = count;
    sreca answers{};
    if (errinfo* e = index_lookup(t->sc.index, &cursor, &q, &got, &answers)) return e;
    // A cursor left over means the index has further versions; it must be read before it is freed.
    const int32_t more = cursor != nullptr;
    free(cursor);
    if (errinfo* e = build_mversions_reply(&answers, reply)) return e;
    reply->more = more;
    return nullptr;
  }
  // Bounded before 1 is added below. Asking for 10 sends 11: if 11 come back, 10 are kept and more
  // is set.
  if (count > kMaxAsked) count = kMaxAsked;
  cbx_key key{};
  key.kind = 0;
  key.u.name = name;
  cbx_qtime when{1, time};
  versions_reply r;
  if (!clntcbx_versions_2(t->session_id, &key, &when, count + 1, t->clnt, &r)) return rpc_error(t->clnt);
  if (r.status.status == 1) return reply_error(xdr_versions_reply, &r, r.status.err);
  const u_int got = r.versions.versions_len;
  // An empty list, or a first entry without a record, counts as not found.
  if (got == 0 || !r.versions.versions_val[0].rec) {
    hb_dprintf(1, "got back nothing usable from versions on %s\n", name ? name : "");
    release(xdr_versions_reply, &r);
    return err_set(ERRT_SYSTEM, 2);
  }
  // With count 0 one version is asked for; if it comes, nothing is kept and more is 1.
  const u_int keep = std::min(static_cast<u_int>(count), got);
  reply->more = static_cast<u_int>(count) < got ? 1 : 0;
  errinfo* e = nullptr;
  if (keep) {
    reply->versions.versions_val = static_cast<mverlist*>(calloc(keep, sizeof(mverlist)));
    if (!reply->versions.versions_val) e = err_set(ERRT_SYSTEM, 12);
  }
  for (u_int i = 0; !e && i < keep; ++i) {
    verlist& from = r.versions.versions_val[i];
    mverlist& to = reply->versions.versions_val[i];
    to.disp = from.disp;
    // The name has moved to the reply; cleared here, it is not freed with the server's reply.
    from.disp.name = nullptr;
    // The length grows with each slot, so that a release after a failed conversion covers the
    // slots filled so far.
    reply->versions.versions_len = i + 1;
    if (from.rec) {
      to.rec = to_clear(from.rec);
      if (!to.rec) e = err_set(ERRT_SYSTEM, 12);
    }
  }
  release(xdr_versions_reply, &r);
  if (e) release(xdr_mversions_reply, reply);
  return e;
}

// Binds the session's media handle to the host named in loc, or to server when loc names none.
// With authenticate set, the connection is made from the parameters and credential that vrdn_auth
// returns; otherwise by version and host alone.
CBX_EXPORT errinfo* cbx_bind_recov_mm(rs_info* loc, int32_t authenticate, const char* server, const char* client,
                                      uint32_t idxns) {
  cbx_t* t = cbx::state();
  if (!t) return err_set(ERRT_SYSTEM, 12);
  const char* host = server;
  if (loc && loc->name && *loc->name) {
    host = loc->name;
    hb_dprintf(1, "using host name of `%s' for mm service\n", host);
  }
  const uint32_t version = loc ? static_cast<uint32_t>(loc->w1) : 0;
  const uint32_t id = loc ? static_cast<uint32_t>(loc->w2) : 0;
  if (authenticate) {
    char idtext[16], verstext[16];
    snprintf(idtext, sizeof idtext, "%lu", static_cast<unsigned long>(id));
    snprintf(verstext, sizeof verstext, "%lu", static_cast<unsigned long>(version));
    attrlist list = nullptr;
    attrlist_set(&list, "auth mode", "recover");
    if (server) attrlist_set(&list, "auth server", server);
    if (client) attrlist_set(&list, "auth index", client);
    attrlist_set(&list, "auth id", idtext);
    attrlist_set(&list, "auth version", verstext);
    idxns2attrs(idxns, &list);
    char* bytes = nullptr;
    uint32_t len = 0;
    vrdnsvc_parms* svc = nullptr;
    errinfo* e = vrdn_auth(host, nullptr, "cbxmmd", list, -1, nullptr, nullptr, &bytes, &len, &svc);
    attrlist_free(list);
    if (e) {
      hb_dprintf(1, "direct recover mmd auth failed: %s\n", e->text ? e->text : "");
      return e;
    }
    if (!svc) {
      free(bytes);
      return err_set(ERRT_SYSTEM, 22);
    }
    // The credential only points to bytes, which must stay allocated until mm_pconn has returned.
    vrdnauth_ocred cred{len, bytes};
    // The old binding is given up only after authentication has succeeded; an earlier failure
    // leaves it in place.
    mm_exit(&t->sc.mm);
    e = mm_pconn(&t->sc.mm, svc, &cred, 1);
    // Logged before svc is freed, since the message uses its fields.
    if (e)
      hb_dprintf(1, "connect to mm prog %lu vers %lu on `%s' failed: %s\n", static_cast<unsigned long>(svc->word1),
                 static_cast<unsigned long>(svc->word2), svc->text1 ? svc->text1 : "", e->text ? e->text : "");
    free(bytes);
    xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
    if (e) return e;
  } else {
    // Without authentication the handle is set up step by step, and mm_null_old must succeed
    // before the binding counts as good.
    mm_version(&t->sc.mm, version);
    if (errinfo* e = mm_server(t->sc.mm, host)) return e;
    if (errinfo* e = mm_null_old(t->sc.mm)) return e;
  }
  // Binding can leave a different client handle, so the session's callout is put on it each time.
  install_callout(t, t->sc.mm ? t->sc.mm->clnt : nullptr);
  return nullptr;
}

}  // extern "C"
