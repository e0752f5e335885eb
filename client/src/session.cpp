// Save and recover sessions of the calling thread: the connection to cbxd,
// the start of a direct save (straight to the media daemon, with the file
// index kept by this client) or of an indirect session through the server,
// the save stream, the end of the session and the cleanup.
#include "cbx/session.h"

#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <errno.h>
#include <hostbase/output.h>
#include <hostbase/sockets.h>
#include <qev/vrdnauth.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "cbx/fxclnt.h"
#include "cbx/idxns.h"
#include "cbx/mmclnt.h"
#include "cbx/ssbook.h"
#include "cbx/util.h"
#include "cbx_internal.h"
#include "immediate.h"
#include "pending.h"

namespace {

constexpr uint32_t kSendBuf = 30720;
constexpr uint32_t kRecvBuf = 10240;
constexpr int32_t kMaxWait = 999;  // longest wait for the approved save time

cbx_session_clock_fn clock_fn = nullptr;
int32_t now() { return clock_fn ? clock_fn() : static_cast<int32_t>(time(nullptr)); }

const char* text_of(const errinfo* e) { return e && e->text ? e->text : ""; }

errinfo* no_connection() { return err_setstr(0, 0, "%s", cbx::cat(148, "No current connection")); }

enum clnt_stat status_of(CLIENT* c) {
  rpc_err e{};
  clnt_geterr(c, &e);
  return e.re_status;
}

errinfo* rpc_error(enum clnt_stat st) { return err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr); }

void copy_name(char* dst, const char* src) { snprintf(dst, 64, "%.63s", src ? src : ""); }

void install_callout(cbx_t* t, CLIENT* c) {
  if (c && t->callout.fn) clnt_control(c, CLSET_POLL, reinterpret_cast<char*>(&t->callout));
}

bool plain_flavour(CLIENT* c) {
  if (!c || !c->cl_auth) return true;
  const int f = c->cl_auth->ah_cred.oa_flavor;
  return f == AUTH_NONE || f == AUTH_UNIX || f == AUTH_SHORT;
}

// The write function of a direct save's stream: the filled buffer and a
// large block go out as one chunk. Once a chunk could not be sent the
// stream takes no more data (no buffer comes back), so the writer's next
// section fails at once instead of at the session's end.
char* chunk_writer(XDR* x, char* buf, int32_t* len, char* block, int32_t blocklen) {
  cbx_t* t = cbx::state();
  cbx_sc* sc = &t->sc;
  const int32_t n1 = buf ? *len : 0;
  const int32_t n2 = block ? blocklen : 0;
  if (!sc->failed && (n1 > 0 || n2 > 0)) {
    mm_chunkbuf cb{static_cast<ssid_t>(reinterpret_cast<uintptr_t>(x->x_public)), buf,
                   static_cast<uint32_t>(n1 > 0 ? n1 : 0), block, static_cast<uint32_t>(n2 > 0 ? n2 : 0)};
    if (mm_chunk2(sc->mm, &cb)) sc->failed = 1;
  }
  if (sc->failed) return nullptr;
  *len = CBX_SC_BUFSIZE;
  return sc->buf;
}

// The save call (procedure 3) of an indirect session: the session id, then
// what `fn` writes on the call's stream.
errinfo* save_call(cbx_t* t, save_writer_fn fn) {
  save_request req{t->session_id, fn};
  save_reply r{};
  if (!clntcbx_save_2(&req, t->clnt, &r)) return rpc_error(status_of(t->clnt));
  errinfo* e = r.status.status == 1 ? err_dup(&r.status.err) : nullptr;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_save_reply), reinterpret_cast<char*>(&r));
  return e;
}

// What the indirect stream hands to the save call it is making.
struct pending_piece {
  const char* buf;
  uint32_t len;
  const char* block;
  uint32_t blocklen;
};
thread_local pending_piece g_piece{};

bool_t put_piece(XDR* x) {
  const pending_piece& p = g_piece;
  return (p.len == 0 || XDR_PUTBYTES(x, p.buf, p.len)) && (p.blocklen == 0 || XDR_PUTBYTES(x, p.block, p.blocklen));
}

// The write function of an indirect save's stream: the filled buffer and a
// large block go to cbxd as the data of one save call, in stream order; a
// refused call fails the session. The buffer always comes back whole.
char* indirect_writer(XDR*, char* buf, int32_t* len, char* block, int32_t blocklen) {
  cbx_t* t = cbx::state();
  cbx_sc* sc = &t->sc;
  const int32_t n1 = buf ? *len : 0;
  const int32_t n2 = block ? blocklen : 0;
  if (!sc->failed && (n1 > 0 || n2 > 0)) {
    g_piece = {buf, static_cast<uint32_t>(n1 > 0 ? n1 : 0), block, static_cast<uint32_t>(n2 > 0 ? n2 : 0)};
    errinfo* e = t->clnt ? save_call(t, put_piece) : no_connection();
    g_piece = {};
    if (e) {
      hb_dprintf(1, "save to `%s' failed: %s\n", t->server ? t->server : "", text_of(e));
      sc->failed = 1;
    }
  }
  *len = CBX_SC_BUFSIZE;
  return sc->buf;
}

// The save stream of an indirect save session, counted from offset 0.
errinfo* indirect_stream(cbx_sc* sc) {
  if (!sc->buf && !(sc->buf = static_cast<char*>(malloc(CBX_SC_BUFSIZE)))) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  if (!xdrfrw2_create(&sc->xdrs, nullptr, indirect_writer)) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  sc->failed = 0;
  sc->nbytes = 0;
  xdrfr_count(&sc->xdrs, &sc->nbytes);
  return nullptr;
}

void close_index(cbx_sc* sc) {
  if (sc->index) {
    index_free_handle(sc->index);
    sc->index = nullptr;
  }
  cbx::destroy_client(sc->index_clnt);
}

// Authenticates to the file index with `list` (kept by the caller), connects
// and opens the index session (kind 1 save, 0 recover).
errinfo* direct_index(cbx_t* t, attrlist list, int32_t mode) {
  cbx_sc* sc = &t->sc;
  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  if (errinfo* e = vrdn_auth(t->server, t->clnt, "cbxindexd", list, -1, nullptr, nullptr, &bytes, &len, &svc)) {
    hb_dprintf(1, "save index auth failed: %s\n", text_of(e));
    return e;
  }
  close_index(sc);
  errinfo* e = nullptr;
  if (!svc) {
    free(bytes);
    return err_setall(ERRT_SYSTEM, 0, 22, nullptr);
  }
  vrdnauth_ocred cred{len, bytes};
  e = index_pconn(svc, &cred, &sc->index_clnt);
  free(bytes);
  if (e) {
    hb_dprintf(1, "connect to index prog %lu vers %lu on `%s' failed: %s\n", static_cast<unsigned long>(svc->word1),
               static_cast<unsigned long>(svc->word2), svc->text1 ? svc->text1 : "", text_of(e));
    xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
    return e;
  }
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
  install_callout(t, sc->index_clnt);
  e = index_start(sc->index_clnt, sc->client, static_cast<int32_t>(sc->appid), mode == 1 ? 1 : 0, 0, &sc->index);
  if (e) {
    cbx::destroy_client(sc->index_clnt);
    hb_dprintf(1, "index start failed: %s\n", text_of(e));
  }
  return e;
}

const char* first_value(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a && a->values ? a->values->text : nullptr;
}

// The direct-save set-up of cbx_start: parameters and credentials from
// cbxd, the media daemon's connection, the index session, the first save
// set and the save stream. On success the connection to cbxd is closed.
errinfo* direct_setup(cbx_t* t, attrlist attrs) {
  cbx_sc* sc = &t->sc;
  attrlist list = attrlist_dup(attrs);
  if (attrs && !list) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  if (errinfo* e = cbx_info2attrs(t->mode, static_cast<uint32_t>(sc->appid), sc->client, sc->cur_ssname,
                                  static_cast<uint32_t>(sc->save_time), sc->level, static_cast<uint32_t>(sc->expiry),
                                  sc->esize, 0, t->server, &list)) {
    attrlist_free(list);
    return e;
  }
  vrdnauth_parms parms{};
  if (errinfo* e = vrdn_parms(t->server, t->clnt, "cbxmmd", list, -1, nullptr, &parms)) return e;
  list = parms.attributes;
  parms.attributes = nullptr;
  vrdnauth_parms_clear(&parms);

  int32_t store = 0;
  if (const char* v = first_value(list, "store index entries")) {
    if (strcasecmp(v, "No") == 0) store = -1;
    else if (strcasecmp(v, "Yes") == 0) store = 1;
    hb_dprintf(2, "got `%s' value of `%s'\n", "store index entries", v);
  }
  sc->store_index = store == -1 ? 0 : 1;
  if (const char* v = first_value(list, "SS cutoff size")) {
    uint32_t kb = 0;
    if (cbx_parse_amount(v, &kb)) {
      // The cut-off is a 32-bit byte count: larger amounts are held at its top.
      const uint64_t bytes = uint64_t{kb} * 1024;
      sc->cutoff = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
      hb_dprintf(1, "got `%s' of %s from `%s'\n", "SS cutoff size", v, t->server);
    }
  }

  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  if (errinfo* e = vrdn_auth(t->server, t->clnt, "cbxmmd", list, -1, nullptr, nullptr, &bytes, &len, &svc)) {
    hb_dprintf(1, "save mmd auth failed: %s\n", text_of(e));
    attrlist_free(list);
    return e;
  }
  if (!svc) {
    free(bytes);
    attrlist_free(list);
    return err_setall(ERRT_SYSTEM, 0, 22, nullptr);
  }
  vrdnauth_ocred cred{len, bytes};
  errinfo* e = mm_pconn(&sc->mm, svc, &cred, 1);
  free(bytes);
  if (e) {
    hb_dprintf(1, "connect to mm prog %lu vers %lu on `%s' failed: %s\n", static_cast<unsigned long>(svc->word1),
               static_cast<unsigned long>(svc->word2), svc->text1 ? svc->text1 : "", text_of(e));
    attrlist_free(list);
    xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
    return e;
  }
  std::string mm_host = svc->text1 ? svc->text1 : "";
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
  install_callout(t, sc->mm->clnt);

  if (sc->store_index == 1) {
    if ((e = direct_index(t, list, 1)) != nullptr) {
      attrlist_free(list);
      mm_exit(&sc->mm);
      return e;
    }
  }
  attrlist_free(list);

  sc->failed = 0;
  sc->ssid = static_cast<uint32_t>(-1);
  sc->mark_bytes = 0;
  sc->nbytes = 0;
  memset(&sc->sfhead, 0, sizeof sc->sfhead);
  sc->start_time = static_cast<int32_t>(time(nullptr));
  ss_t ss{};
  ssid_t id = sc->ssid;
  e = mm_sstart(sc->mm, &ss, sc->start_time, &id);
  // A media daemon on this machine lends shared-memory records: the stream
  // is then written straight into them (the immediate road); otherwise, or
  // when its set-up fails, chunks travel over the socket.
  const bool immediate = !e && is_myname(mm_host.c_str(), nullptr) && cbx::immediate_setup(id);
  if (immediate) {
    if (!xdrfr_create(&sc->xdrs, nullptr, cbx::immediate_writer, 0)) e = err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  } else {
    if (!e && !sc->buf && !(sc->buf = static_cast<char*>(malloc(CBX_SC_BUFSIZE))))
      e = err_setall(ERRT_SYSTEM, 0, 12, nullptr);
    if (!e && !xdrfrw2_create(&sc->xdrs, nullptr, chunk_writer)) e = err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  }
  if (e) {
    hb_dprintf(1, "mmsave setup failed: %s\n", text_of(e));
    if (sc->index) {
      index_end(sc->index, 0);
      sc->index = nullptr;
    }
    close_index(sc);
    mm_exit(&sc->mm);
    return e;
  }
  sc->save_time = static_cast<int32_t>(ss.savetime);
  sc->ssid = id;
  sc->xdrs.x_public = reinterpret_cast<char*>(static_cast<uintptr_t>(id));
  xdrfr_count(&sc->xdrs, &sc->nbytes);

  t->direct = 1;
  sc->sf_start_fn = sf_start;
  sc->sf_end_fn = sf_end;
  cbx::destroy_client(t->clnt);
  t->session_id = static_cast<uint32_t>(-1);
  hb_dprintf(1, "ssid %lu using %s save to `%s'\n", static_cast<unsigned long>(id), immediate ? "immediate" : "direct",
             mm_host.c_str());
  return nullptr;
}

// Sets the socket buffer of the save (send) or recover (receive) side to
// the first size the client accepts.
void set_socket_buffer(CLIENT* c, bool save) {
  for (intptr_t size : {32768, 16384, 8192})
    if (clnt_control(c, save ? CLSET_SNDBUF : CLSET_RCVBUF, reinterpret_cast<char*>(size))) return;
}

// The server's start (procedure 15, else 1) of an indirect session.
errinfo* server_start(cbx_t* t, int32_t word, int32_t suggested, attrlist attrs) {
  cbx_sc* sc = &t->sc;
  sc->store_index = 1;
  ctxstart_pools req{};
  req.start.mode = t->mode;
  req.start.word = word;
  req.start.esize = static_cast<int32_t>(sc->esize);
  req.start.expiry = sc->expiry;
  req.start.stime = suggested;
  req.start.ssname = sc->cur_ssname;
  req.start.level = sc->level + 3;
  req.attrs = attrs;
  set_socket_buffer(t->clnt, t->mode == CBX_MODE_SAVE);
  ctxinfo info{};
  if (!clntcbx_start_pools_2(sc->client, &req, t->clnt, &info)) {
    const enum clnt_stat st = status_of(t->clnt);
    if (t->mode == CBX_MODE_CLONE || (t->mode == CBX_MODE_SAVE && sc->appid == 3) || st != RPC_PROCUNAVAIL)
      return rpc_error(st);
    if (!clntcbx_start_2(sc->client, &req.start, t->clnt, &info)) return rpc_error(status_of(t->clnt));
  }
  if (info.status.status == 1) {
    errinfo* e = err_dup(&info.status.err);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_ctxinfo), reinterpret_cast<char*>(&info));
    return e;
  }
  const uint32_t session_id = info.session_id;
  const int32_t esize = info.esize;
  const int32_t approved = info.save_time;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_ctxinfo), reinterpret_cast<char*>(&info));
  if (!clntcbx_null_2(t->clnt)) return rpc_error(status_of(t->clnt));
  sc->save_time = approved;
  t->session_id = session_id;
  sc->esize = static_cast<uint32_t>(esize);
  return nullptr;
}

}  // namespace

extern "C" {

CBX_EXPORT void cbx_session_set_clock(cbx_session_clock_fn fn) { clock_fn = fn; }

CBX_EXPORT errinfo* cbx_init(const char* server) {
  cbx_t* t = cbx::state();
  if (!t) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  if (t->clnt || t->direct == 1) return err_setall(0, 2, 0, cbx::cat(8, "Connection already initiated"));
  if (!server || !vdgethostbyname(server))
    return err_setstr(0, 0, cbx::cat(960, "%s is not a known host name"), server ? server : "");
  const cbx_callout keep = t->callout;
  cbx_exit();
  t->callout = keep;
  if (!(t->server = strdup(server))) return err_set(ERRT_SYSTEM, 12);
  CLIENT* c = clnt_buf_create(server, CBXPROG, CBXVERS, nullptr, kSendBuf, kRecvBuf);
  if (!c) return err_setall(ERRT_RPC, 2, 0, cn_clnt_spcreateerror(cbx::cat(2, "RPC create failed")));
  // Each call to the server has a bound for its whole exchange
  // (CBX_SERVER_TIMEOUT_MS, 5 minutes), never none: a stalled server does
  // not hold the session for ever.
  cn_clnt_timeout_setting(c, "CBX_SERVER_TIMEOUT_MS", 300000);
  clnt_control(c, CLSET_DRAIN, reinterpret_cast<char*>(1));
  install_callout(t, c);
  vrdn_authinit(nullptr, "cbxd", -1, nullptr);
  auth_create_default(c, nullptr, nullptr, 0);
  if (!clntcbx_null_2(c)) {
    const enum clnt_stat st = status_of(c);
    cbx::destroy_client(c);
    return rpc_error(st);
  }
  t->clnt = c;
  return nullptr;
}

CBX_EXPORT errinfo* cbx_start(const char* client, const char* ssname, uint32_t appid, int32_t mode, int32_t word,
                              int32_t expiry, int32_t* time_io, uint32_t* esize, int32_t level, attrlist attrs,
                              int32_t* direct_out) {
  cbx_t* t = cbx::state();
  if (!t || !t->clnt) return no_connection();
  cbx_sc* sc = &t->sc;
  copy_name(sc->client, client);
  copy_name(sc->ssname, ssname);
  copy_name(sc->cur_ssname, ssname);
  t->mode = mode;
  sc->expiry = expiry;
  sc->level = level;
  sc->appid = static_cast<int32_t>(appid);
  t->direct = 0;
  const int32_t suggested = time_io ? *time_io : 0;
  sc->save_time = suggested;
  sc->esize = esize ? *esize : 0;

  bool served = false;
  attrlist start_attrs = attrs;
  attrlist browse_attrs = nullptr;
  if (mode == CBX_MODE_SAVE && !plain_flavour(t->clnt)) {
    errinfo* e = direct_setup(t, attrs);
    if (!e) {
      served = true;
    } else if (ERR_TYPE(e->number) == ERRT_RPC &&
               (ERR_CODE(e->number) == RPC_PROCUNAVAIL || ERR_CODE(e->number) == RPC_AUTHERROR)) {
      hb_dprintf(3, "`%s' doesn't support direct saves: %s\n", t->server, text_of(e));
      hb_dprintf(1, "using indirect saves to `%s'\n", t->server);
    } else {
      hb_dprintf(2, "direct save returns: %s\n", text_of(e));
      return e;
    }
  } else if (mode == CBX_MODE_RECOVER && !plain_flavour(t->clnt)) {
    browse_attrs = attrlist_dup(attrs);
    errinfo* e = (attrs && !browse_attrs) ? err_setall(ERRT_SYSTEM, 0, 12, nullptr)
                                          : cbx_info2attrs(mode, appid, sc->client, sc->cur_ssname,
                                                           static_cast<uint32_t>(sc->save_time), level,
                                                           static_cast<uint32_t>(expiry), sc->esize,
                                                           sc->store_index, t->server, &browse_attrs);
    if (!e) e = direct_index(t, browse_attrs, 0);
    if (!e) t->direct = 1;
    else hb_dprintf(1, "no direct browsing to `%s'\n", t->server);
    start_attrs = browse_attrs;
  }
  if (!served) {
    errinfo* e = server_start(t, word, suggested, start_attrs);
    attrlist_free(browse_attrs);
    // A save through the server writes its stream as save calls.
    if (!e && mode == CBX_MODE_SAVE) e = indirect_stream(sc);
    if (e) return e;
  }
  if (time_io) *time_io = sc->save_time;
  if (esize) *esize = sc->esize;
  if (direct_out) *direct_out = t->direct;
  t->indirect = !t->direct;

  if (mode == CBX_MODE_SAVE && time_io && suggested < sc->save_time) {
    const int32_t current = now();
    if (current < sc->save_time) {
      const uint32_t diff = static_cast<uint32_t>(sc->save_time - current);
      if (diff <= static_cast<uint32_t>(kMaxWait)) {
        hb_dprintf(1, "snoozing %lu seconds to sync up with approved save time...\n", static_cast<unsigned long>(diff));
        snooze(diff);
      } else {
        printerr(cbx::cat(149, "outrageous time difference of %lu between now %lu,\nsuggested time %lu, and approved "
                               "time %lu?\n"),
                 static_cast<unsigned long>(diff), static_cast<unsigned long>(current),
                 static_cast<unsigned long>(suggested), static_cast<unsigned long>(sc->save_time));
      }
    } else {
      hb_dprintf(2, "approved time %lu is not beyond current time %lu\n", static_cast<unsigned long>(sc->save_time),
                 static_cast<unsigned long>(current));
    }
  }
  if (t->clnt) clnt_control(t->clnt, CLSET_IOSTATS, const_cast<char*>("cbxclnt"));
  return nullptr;
}

CBX_EXPORT errinfo* cbx_end(ctxstatus* status) {
  cbx_t* t = cbx::state();
  if (!t) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  cbx_sc* sc = &t->sc;
  ctxstatus scratch{};
  if (!status) status = &scratch;
  errinfo* result = nullptr;
  if (t->direct && t->mode == CBX_MODE_SAVE) {
    if (sc->ssid == static_cast<uint32_t>(-1)) return no_connection();
    gen_ctxstatus(sc, status, 1);
    // A media failure (write, mark or flush) fails the session even when
    // the index kept up: the data the daemon holds is incomplete. Such a
    // save set gets no end at the media daemon (its connection is closed
    // unfinished), and its index entries are never committed, so the
    // earlier copies stay the active ones.
    if (sc->failed) {
      result = err_setstr(0, 0, "%s", cbx::cat(150, "mm save failure"));
    } else if (errinfo* e = mm_send(sc->mm, sc->ssid, 0, static_cast<int32_t>(sc->nfiles))) {
      result = e;
    }
    if (sc->index) {
      // The thread has one current error: the session's is kept aside
      // while the index session ends.
      std::string kept = result ? text_of(result) : "";
      const int32_t number = result ? result->number : 0;
      errinfo* e = index_end(sc->index, result ? 0 : 1);
      sc->index = nullptr;
      if (result) {
        errinfo saved{number, kept.data()};
        result = err_dup(&saved);
      } else {
        result = e;
      }
    }
    if (result) {
      status->status.status = 1;
      status->status.err.number = result->number;
      free(status->status.err.text);
      status->status.err.text = strdup(text_of(result));
    }
  } else {
    if (sc->index) {
      result = index_end(sc->index, 1);
      sc->index = nullptr;
    }
    // What an indirect save's stream still holds goes out before the end;
    // a save whose data did not all reach the server is not ended there
    // (the server keeps nothing of an unfinished save set).
    if (t->mode == CBX_MODE_SAVE && sc->xdrs.x_ops && t->clnt && t->session_id != static_cast<uint32_t>(-1) &&
        (!xdr_flush(&sc->xdrs) || sc->failed)) {
      result = err_setstr(0, 0, "%s", cbx::cat(150, "mm save failure"));
      status->status.status = 1;
      status->status.err.number = result->number;
      free(status->status.err.text);
      status->status.err.text = strdup(text_of(result));
    } else if (t->session_id == static_cast<uint32_t>(-1)) {
      // nothing to end at cbxd
    } else if (!t->clnt) {
      return no_connection();
    } else if (!clntcbx_end_2(t->session_id, t->clnt, status)) {
      result = rpc_error(status_of(t->clnt));
    } else if (status->status.status == 1) {
      result = err_dup(&status->status.err);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_ctxstatus), reinterpret_cast<char*>(status));
      status->status.status = 1;
    } else {
      clnt_control(t->clnt, CLSET_IOSTATS, nullptr);
    }
  }
  if (status == &scratch) xdr_free(reinterpret_cast<xdrproc_t>(xdr_ctxstatus), reinterpret_cast<char*>(&scratch));
  cbx_exit();
  return result;
}

CBX_EXPORT errinfo* cbx_exit(void) {
  cbx_t* t = cbx::state();
  if (!t) return nullptr;
  cbx_sc* sc = &t->sc;
  cbx::destroy_client(t->clnt);
  free(t->server);
  t->server = nullptr;
  // Whatever the session left open is closed here, also the media handle
  // of a recover session: the save context is cleared below.
  if (sc->xdrs.x_ops && sc->xdrs.x_ops->x_destroy) XDR_DESTROY(&sc->xdrs);
  mm_exit(&sc->mm);
  close_index(sc);
  free(sc->buf);
  sc->buf = nullptr;
  cbx::immediate_discard(sc);
  cbx::ssbook_reset(sc);
  cbx_sc_init(sc);
  t->direct = t->indirect = t->volumes_ok = 0;
  t->session_id = static_cast<uint32_t>(-1);
  memset(&t->callout, 0, sizeof t->callout);
  return nullptr;
}

CBX_EXPORT errinfo* cbx_save(save_writer_fn fn) {
  cbx_t* t = cbx::state();
  if (!t) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  if (t->direct) {
    if (t->sc.ssid == static_cast<uint32_t>(-1)) return no_connection();
    return fn(&t->sc.xdrs) ? nullptr : err_set(ERRT_RPC, 1);
  }
  if (!t->clnt) return no_connection();
  // Bytes the session's stream holds go before this call's.
  if (t->sc.xdrs.x_ops && (!xdr_flush(&t->sc.xdrs) || t->sc.failed))
    return err_setstr(0, 0, "%s", cbx::cat(150, "mm save failure"));
  return save_call(t, fn);
}

CBX_EXPORT errinfo* cbx_direct_index_setup(cbx_t* t, int32_t mode) {
  if (!t) t = cbx::state();
  if (!t) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  attrlist list = nullptr;
  attrlist_set(&list, "auth mode", mode == 1 ? "save" : "recover");
  if (t->server) attrlist_set(&list, "auth server", t->server);
  attrlist_set(&list, "auth index", t->sc.client);
  errinfo* e = direct_index(t, list, mode);
  attrlist_free(list);
  return e;
}

CBX_EXPORT errinfo* cbx_index_end(void) {
  cbx_t* t = cbx::state();
  if (!t) return nullptr;
  errinfo* e = index_end(t->sc.index, 0);
  t->sc.index = nullptr;
  return e;
}

CBX_EXPORT void cbx_set_callout(cbx_callout_fn fn, void* arg, int32_t seconds) {
  cbx_t* t = cbx::state();
  if (!t) return;
  t->callout.fn = fn;
  t->callout.arg = arg;
  t->callout.sec = seconds;
  auto put = [&](CLIENT* c) {
    if (c) clnt_control(c, CLSET_POLL, reinterpret_cast<char*>(&t->callout));
  };
  put(t->clnt);
  if (t->sc.mm) put(t->sc.mm->clnt);
  put(t->sc.index_clnt);
}

CBX_EXPORT void cbx_get_callout(cbx_callout* out) {
  cbx_t* t = cbx::state();
  if (out && t) *out = t->callout;
}

CBX_EXPORT int32_t is_magic1(void) {
  cbx_t* t = cbx::state();
  return t ? t->indirect : 0;
}

}  // extern "C"
