// Connections: CONNECT, DISCONNECT and SET CONNECTION, the implicit
// connection, dormancy, the claim of a connection per thread, interrupts
// and the convenience entries over them.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "conn_internal.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/connect.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/trace.h"

namespace {

// In milliseconds: ten seconds.
constexpr int32_t kExitWaitDefault = 10000;

// Shared by all threads, hence atomic; GetConnect takes numbers from it, the first being 1.
std::atomic<int32_t> g_name_counter{0};

// The name SetConnect and ReleaseConnect return: a copy per thread, taken
// before the switch (the record it names may be freed by the switch).
thread_local char t_prev_name[256];
// DISCONNECT with "keep status": the close steps leave the status alone.
thread_local int32_t t_keep_status;

sq_connstate_t& G() { return *sq_conn_state(); }

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

// Walks the list only, so the default connection is not found here unless it is listed too, and
// records without a name are passed over. The caller holds the list mutex, as the walk follows
// links that other threads may change.
sqlconn_t* find_named(const char* name) {
  for (sqlconn_t* c = G().list; c; c = c->cn_next)
    if (c->cn_name && cexp_strcmp(c->cn_name, name) == 0) return c;
  return nullptr;
}

// Takes the list mutex, or records -1812 and returns -1; on failure the mutex is not held, so the
// caller must not unlock.
int32_t lock_or_fail() {
  if (sq_conn_lock() != 0) {
    _iqseterr(-1812);
    return -1;
  }
  return 0;
}

void unlock() {
  if (sq_conn_unlock() != 0) _iqseterr(-1812);
}

// One request of the layer on the connection's association.
int32_t assoc_call(sqlconn_t* c, int32_t service, int32_t mode, int32_t value) {
  // The first two integers of the request's union carry mode and value, whichever service is asked
  // for. They are set after asf_req_init, so that its preparation of the record cannot overwrite
  // them.
  asfreq_t r;
  asf_req_init(service, &r);
  reinterpret_cast<int32_t*>(&r.u)[0] = mode;
  reinterpret_cast<int32_t*>(&r.u)[1] = value;
  // The call works on a copy of the context, so the time-out of -1 does not stay in the stream,
  // and the error fields are read from that same copy.
  asfctx_t x = c->cn_stream->ss_ctx;
  x.timeout = -1;
  int32_t rc = sq_asf_call(&x, &r);
  if (rc != 0) sq_seterr_text(x.asfcode, x.oserr, x.errstr[0] ? x.errstr : nullptr);
  return rc;
}

void set_names_of(sqlconn_t* c, sqlthread_t* st) {
  if (c) sq_set_names(c->cn_server, c->cn_name, st);
  else sq_set_names(nullptr, nullptr, st);
}

// The first integer of the stream's operating-system block is its error code. A stream without
// such a block counts as not broken.
bool link_broken(sqlstream_t* s) { return s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0; }

// Copies of the six warning characters into flag bits for sq_rd_warnings.
int32_t warn_flags_of(const sqlconn_t* c) {
  // The table leaves out 0x10, which is set in any case. With only cn_warn[3] set the result is
  // 0x18; cn_warn[4] adds 0x20, not 0x10.
  static const int32_t bits[6] = {0x01, 0x02, 0x04, 0x08, 0x20, 0x40};
  int32_t f = 0x10;
  for (int i = 0; i < 6; ++i)
    if (c->cn_warn[i]) f |= bits[i];
  return f;
}

// Frees a connection that is being closed, under the list mutex: from the
// list, or as the default. A record that is neither (a reconnection's or a
// database list's, made current for a moment) stays with its maker.
void drop_record(sqlconn_t* c) {
  if (G().defconn == c) {
    G().defconn = nullptr;
  } else if (sq_conn_unlink(c) != 0) {
    return;
  }
  sq_conn_free(c);
}

// The end of the dormancy request's replies: errors, then 12. Anything
// else is not read as a reply here (it would close the connection being
// checked); false.
bool end_sequence(sqlstream_t* s, sqlthread_t* st) {
  // Bounds the wait for a server that has stopped answering; it is put back to 0 below so that
  // later reads are not limited.
  s->ss_waitbound = sq_exit_wait_ms();
  int32_t code = sqs_get_short(s);
  while (code == 13 && !link_broken(s)) {
    sq_rd_error(st);
    code = sqs_get_short(s);
  }
  s->ss_waitbound = 0;
  if (code == 12 && !link_broken(s)) return true;
  // An error that is already recorded, such as one read from the replies above, is kept; -408 is
  // set only if there is none.
  if (*st->st_sqlcode >= 0) _iqseterr(-408);
  return false;
}

}  // namespace

extern "C" {

// The bound for waits on a server at exit and in the dormancy check. Values from 1 to 86399999 are
// taken, less than a day; an unset or empty variable, text without a number, 0 and negative or
// larger values give the default. "2500" gives 2500, "90000000" gives 10000.
int32_t sq_exit_wait_ms(void) {
  const char* v = cexp_getenv("SQLI_EXITWAIT");
  long n = v && *v ? std::strtol(v, nullptr, 10) : kExitWaitDefault;
  return n > 0 && n < 86400000 ? static_cast<int32_t>(n) : kExitWaitDefault;
}

// Marks the connection as in use by a thread. Only a connection with cn_sharing 1 can be refused,
// and only if it is claimed and not this thread's current one; claiming one's own again succeeds.
// Test and set are separate steps, so the caller holds the list mutex.
int32_t sq_conn_claim(sqlconn_t* c, sqlthread_t* st) {
  if (c->cn_sharing == 1 && c->cn_claimed && st->st_curconn != c) {
    _iqseterr(-1802);
    return -1802;
  }
  c->cn_claimed = 1;
  return 0;
}

void sq_conn_unclaim(sqlconn_t* c) {
  if (c) c->cn_claimed = 0;
}

// Switches the thread's current connection without asking the server or touching claims. The
// in-request flag lives in the thread, so it is saved in the old record and loaded from the new
// one. As this writes to the old record, it must run before that record is freed.
void sq_conn_make_current(sqlconn_t* c, sqlthread_t* st) {
  sqlconn_t* old = st->st_curconn;
  if (old == c) return;
  if (old) old->cn_savedreq = st->st_inrequest;
  st->st_curconn = c;
  if (!c) {
    st->st_inrequest = 0;
    return;
  }
  st->st_inrequest = static_cast<int16_t>(c->cn_savedreq);
  // The stream points into the thread that uses it, so owner, flag and system block are set again
  // at each switch; otherwise a connection taken over from another thread would still refer to
  // that thread.
  c->cn_stream->ss_owner = c;
  c->cn_stream->ss_inrequest = &st->st_inrequest;
  c->cn_stream->ss_os = CheckOsInit();
}

// Makes a freshly connected record current and starts its stream. On any nonzero status the thread
// is left without a current connection, and the caller restores the previous one.
int32_t sq_conn_activate(sqlconn_t* c, sqlthread_t* st) {
  sq_conn_make_current(c, st);
  sqs_begin(c->cn_stream);
  if (code_of(st) != 0) {
    sq_conn_make_current(nullptr, st);
    return code_of(st);
  }
  const sqlca_t* ca = st->st_sqlca;
  // sqlwarn5 is left out, so the indexes shift after the fourth: cn_warn[3] is sqlwarn4, but
  // cn_warn[4] is sqlwarn6. warn_flags_of relies on this order.
  const char w[6] = {ca->sqlwarn.sqlwarn1, ca->sqlwarn.sqlwarn2, ca->sqlwarn.sqlwarn3,
                     ca->sqlwarn.sqlwarn4, ca->sqlwarn.sqlwarn6, ca->sqlwarn.sqlwarn7};
  for (int i = 0; i < 6; ++i) c->cn_warn[i] = w[i] == 'W' ? 1 : 0;
  return 0;
}

// Asks the server with request 84 whether the connection can be left, and returns 0 if so. The
// connection is made current for the exchange and the previous one is put back. A nonzero code is
// recorded as the error if the server says no; code 0 asks without recording that refusal. It can
// wait for the server.
int32_t sq_conn_dormant_check(sqlconn_t* c, int32_t code) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (c->cn_sharing == 1 && !c->cn_claimed) {
    _iqseterr(-1812);
    return -1;
  }
  if (!c->cn_stream->ss_ctx.ascid) return 0;  // its server is gone: nothing is open there
  // This server is not asked with request 84; an open database is enough to refuse.
  if (!(c->cn_caps & SQ_CAP_BASE)) {
    if (!c->cn_dbopen) return 0;
    if (code) _iqseterr(code);
    return -1;
  }
  sqlconn_t* prev = st->st_curconn;
  sq_conn_make_current(c, st);
  sqlstream_t* s = c->cn_stream;
  // Clears an earlier error, so that link_broken below tells only of this exchange.
  if (s->ss_os) *static_cast<int32_t*>(s->ss_os) = 0;
  sqs_put_short(84, s);
  int32_t answer = -1;
  bool unexpected = false;  // a reply that does not belong here
  if (sq_end_request(st) == 0) {
    c->cn_stream->ss_waitbound = sq_exit_wait_ms();
    int32_t r = sqs_get_short(s);
    st->st_inrequest = 0;
    if (link_broken(s)) {
      answer = -1;
    } else if (r == 13) {
      // An error reply followed by a proper end of the sequence counts as leave to go on; the
      // error itself stays recorded.
      sq_rd_error(st);
      answer = end_sequence(s, st) ? 0 : -1;
    } else if (r != 84) {
      answer = -1;
      unexpected = true;
    } else {
      answer = sqs_get_short(s);
      if (answer != 0 && code) _iqseterr(code);
      if (!end_sequence(s, st)) {
        answer = -1;
        unexpected = true;
      }
    }
    c->cn_stream->ss_waitbound = 0;
  }
  st->st_inrequest = 0;
  if (link_broken(s) || unexpected) {
    // No answer within the bound, the link is gone, or the server answered
    // out of turn: the association is released abortively; the record
    // stays for its owner to close.
    assoc_call(c, ASF_RELEASE, 0x8000, 0);
    sq_stream_detach(s);
    if (*st->st_sqlcode >= 0) _iqseterr(-408);
    answer = -1;
  }
  sq_conn_make_current(prev, st);
  return answer;
}

// Ends the association and detaches the stream; the record is not freed. Mode 0 first asks the
// server to exit, mode 2 releases with flag 0, and other modes release abortively. If c was
// current before the call it stays so, and the caller has to clear that before or while dropping
// the record.
int32_t sq_conn_disconnect(sqlconn_t* c, int32_t mode) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  sqlconn_t* prev = st->st_curconn;
  sq_conn_make_current(c, st);
  sqlstream_t* s = c->cn_stream;
  int32_t rc = 0;
  if (!s->ss_ctx.ascid) {
    // The association was already released (a broken link).
  } else if (mode == 0) {
    if (c->cn_caps & SQ_CAP_BASE) {
      sqs_put_short(56, s);
      if (sqs_flush(s) == 0) {
        c->cn_stream->ss_waitbound = sq_exit_wait_ms();
        sqs_get_short(s);
        c->cn_stream->ss_waitbound = 0;
      }
    }
    if (link_broken(s)) {
      // No answer to the exit request within its bound: the association
      // is released abortively and the connection is closed all the same;
      // the status keeps the time-out.
      assoc_call(c, ASF_RELEASE, 0x8000, 0);
    } else if (assoc_call(c, ASF_DISCONNECT, 0, 0) == 0) {
      if (!t_keep_status) _sqclrca(st);
    } else {
      // The orderly disconnect failed, so the association is released abortively, but the result
      // is still -1 and the cursors are kept.
      assoc_call(c, ASF_RELEASE, 0x8000, 0);
      rc = -1;
    }
  } else if (assoc_call(c, ASF_RELEASE, mode == 2 ? 0 : 0x8000, 0) != 0) {
    rc = -1;
  }
  // Done on failure too, and only after the calls above, which take their context from the stream.
  sq_stream_detach(s);
  if (rc == 0) {
    // By the mapping in sq_conn_activate these are sqlwarn2, sqlwarn4 and sqlwarn7.
    c->cn_warn[1] = c->cn_warn[3] = c->cn_warn[5] = 0;
    sq_curs_freeall(c);
  }
  if (prev != c) sq_conn_make_current(prev, st);
  return rc;
}

// Closes one connection without freeing its record. Only mode 0 runs the dormancy check first, so
// the other modes close even with a transaction open.
int32_t sq_conn_close_one(sqlconn_t* c, int32_t mode) {
  sqlthread_t* st = CheckGlobInit();
  int32_t rc = 0;
  if (mode == 0 && sq_conn_dormant_check(c, -1800) != 0) {
    rc = -1;
    // A connection whose server no longer answers is closed all the same
    // (its association is gone); an open transaction keeps it.
    if (!c->cn_stream->ss_ctx.ascid) rc = sq_conn_disconnect(c, 1) == 0 ? 0 : -1;
  } else if (sq_conn_disconnect(c, mode) != 0) {
    rc = -1;
  }
  // The connection stays, so the claim made for closing it is given back. The thread's current
  // connection keeps its claim.
  if (rc != 0 && st && st->st_curconn != c) {
    if (sq_conn_lock() == 0) {
      sq_conn_unclaim(c);
      sq_conn_unlock();
    }
  }
  return rc;
}

// Closes the listed connections and the default one with the list mutex held throughout. In mode 0
// a first pass checks them, and one refusal ends the call before anything is closed. After that
// pass the result is 0 even if some connections were kept.
int32_t sq_conn_close_all(int32_t mode) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (lock_or_fail() != 0) return -1;
  sq_connstate_t& g = G();
  if (!g.list && !st->st_curconn && !g.defconn) {
    if (mode == 0) _iqseterr(-1807);
    unlock();
    return 0;
  }
  auto preclose = [&](sqlconn_t* c) -> int32_t {
    bool claimed = false;
    if (c != st->st_curconn) {
      if (sq_conn_claim(c, st) != 0) return -1;
      claimed = true;
    }
    int32_t rc = 0;
    // A connection that is neither current nor concurrent is not asked again: sqli_connect_open
    // and sqli_connect_set already check it when they move a thread away from it.
    if (c == st->st_curconn || c->cn_concurrent) rc = sq_conn_dormant_check(c, -1800);
    if (claimed) sq_conn_unclaim(c);
    return rc;
  };
  if (mode == 0) {
    if (g.defconn) {
      sq_set_names(nullptr, nullptr, st);
      if (preclose(g.defconn) != 0) {
        unlock();
        return -1;
      }
    }
    for (sqlconn_t* c = g.list; c; c = c->cn_next) {
      set_names_of(c, st);
      if (preclose(c) != 0) {
        unlock();
        return -1;
      }
    }
  }
  // Every connection is claimed before it is closed; one current in another
  // thread is left to that thread (a failed release).
  sqlconn_t* kept = nullptr;
  // Points at the link where the next kept record goes, so kept records stay in their order: with
  // A, B, C and only B busy elsewhere, the new list is B.
  sqlconn_t** keep_tail = &kept;
  sqlconn_t* c = g.list;
  g.list = nullptr;
  while (c) {
    sqlconn_t* next = c->cn_next;
    c->cn_next = nullptr;
    if (c != st->st_curconn && c->cn_sharing == 1 && c->cn_claimed) {
      _iqseterr(-1810);
      *keep_tail = c;
      keep_tail = &c->cn_next;
      c = next;
      continue;
    }
    c->cn_claimed = 1;
    set_names_of(c, st);
    if (sq_conn_disconnect(c, mode) != 0) _iqseterr(-1810);
    // Must come before the free, since the switch writes into the record it leaves.
    if (st->st_curconn == c) sq_conn_make_current(nullptr, st);
    if (g.defconn == c) {
      g.defconn = nullptr;
      g.defkind = 0;
    }
    sq_conn_free(c);
    c = next;
  }
  g.list = kept;
  if (g.defconn) {
    sqlconn_t* d = g.defconn;
    if (d != st->st_curconn && d->cn_sharing == 1 && d->cn_claimed) {
      _iqseterr(-1810);
    } else {
      sq_set_names(nullptr, nullptr, st);
      d->cn_claimed = 1;
      if (sq_conn_disconnect(d, mode) != 0) _iqseterr(-1810);
      if (st->st_curconn == d) sq_conn_make_current(nullptr, st);
      g.defkind = 0;
      g.defconn = nullptr;
      sq_conn_free(d);
    }
  }
  // A current connection that is neither listed nor the default is not freed here, only let go by
  // the thread.
  if (st->st_curconn && st->st_curconn != g.defconn) {
    bool listed = false;
    for (sqlconn_t* k = g.list; k; k = k->cn_next) listed = listed || k == st->st_curconn;
    if (!listed) sq_conn_make_current(nullptr, st);
  }
  // Back to mode 0 only when nothing is left, which lets _sqs_ connect implicitly again; a kept
  // connection keeps the mode.
  if (!g.list && !g.defconn) sq_conn_setmode(&g, 0);
  unlock();
  return 0;
}

// Opens a connection and makes it current. Kind 0 is a named one, 1 the default, 4 the implicit
// default and 5 the tape connection. The record is entered under the mutex before the server is
// contacted, which reserves its name or the default place, and is taken out again if the connect
// fails. The result is the thread's status code.
int32_t sqli_connect_open(void*, int32_t kind, const char* spec, const char* name,
                          const dlx_conn_user_t* user, int32_t concurrent) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  rldctype();
  if (_sqclrca(st) != 0) return code_of(st);
  if (sq_xport_init(st) != 0) return code_of(st);
  sq_mark_connstmt(st);
  if (kind == 0 && (!spec || !*spec)) {
    _iqseterr(-1804);
    return code_of(st);
  }
  char* tapename = nullptr;
  const char* cname = name;
  // Without a name the spec serves as one, so a second unnamed connect with the same spec meets
  // -1802.
  if (!cname) {
    if (spec) cname = spec;
    else if (kind == 5) cname = tapename = sq_strdup(SQ_TAPE_NAME);
  } else if (!*cname) {
    _iqseterr(-1805);
    return code_of(st);
  }
  // Each exit from here on goes through finish, which writes the trace and only then frees the
  // tape name that cname may point to.
  auto finish = [&]() {
    sqtrace_conn(0, spec, cname, kind);
    cexp_free(tapename);
    return code_of(st);
  };
  sqlconn_t* prev = st->st_curconn;
  // Asked before the mutex is taken, as the server's answer may take a while. A concurrent
  // connection may be left with work open, so it is not asked.
  if (prev && !prev->cn_concurrent && sq_conn_dormant_check(prev, -1801) != 0) return finish();
  if (lock_or_fail() != 0) return finish();
  sq_connstate_t& g = G();
  int32_t err = 0;
  switch (kind) {
    case 0:
    case 5:
      if (cname && find_named(cname)) err = -1802;
      break;
    case 4:
      // Mode 2 is set by kinds 0, 1 and 5: after an explicit connect there is no implicit one.
      if (sq_conn_mode(&g) == 2) {
        err = -1811;
        break;
      }
      [[fallthrough]];
    case 1:
      if (g.defconn) err = -1802;
      break;
    default:
      err = -1812;
      break;
  }
  sqlconn_t* c = nullptr;
  if (!err) {
    c = sq_conn_new(kind == 1 ? nullptr : spec, cname, user, concurrent, st);
    if (!c) err = -406;
  }
  if (err) {
    unlock();
    _iqseterr(err);
    return finish();
  }
  // Set while the mutex is still held, so no other thread can claim the record once it becomes
  // visible.
  c->cn_claimed = 1;
  // Kept so that a failed connect can be undone: after a failed implicit connect from mode 0, the
  // mode is 0 again and the next statement may try once more.
  const int32_t oldmode = sq_conn_mode(&g), olddefkind = g.defkind;
  sqlconn_t* const olddef = g.defconn;
  switch (kind) {
    case 1:
      g.defconn = c;
      g.defkind = 2;
      sq_conn_setmode(&g, 2);
      break;
    case 4:
      g.defconn = c;
      g.defkind = 1;
      sq_conn_setmode(&g, 1);
      break;
    case 5: {
      g.defkind = 2;
      sq_conn_setmode(&g, 2);
      // The default connection becomes the thread's current one only when
      // that one is not listed: a record is either listed or the default.
      bool listed = false;
      for (sqlconn_t* k = g.list; k; k = k->cn_next) listed = listed || k == prev;
      if (prev && !listed) g.defconn = prev;
      c->cn_next = g.list;
      g.list = c;
      break;
    }
    default:
      sq_conn_setmode(&g, 2);
      c->cn_next = g.list;
      g.list = c;
      break;
  }
  unlock();
  // The network steps run without the mutex, and each runs only if the one before it succeeded.
  int32_t rc = sq_conn_request(c, nullptr, kind == 4, st, kind == 5);
  if (rc == 0) rc = sq_conn_serverinfo(c->cn_stream->ss_ctx.ascid, &c->cn_server);
  if (rc == 0) rc = sq_conn_activate(c, st);
  if (rc != 0) {
    // The association is released first, then the thread lets go of the record, then it leaves the
    // shared state, and last it is freed; each step still needs the record.
    if (c->cn_stream->ss_ctx.ascid) sq_conn_release(c, 1);
    if (st->st_curconn == c) sq_conn_make_current(nullptr, st);
    if (sq_conn_lock() == 0) {
      // Only kinds 0 and 5 are on the list; the others were entered as the default alone.
      if (kind == 0 || kind == 5) {
        if (sq_conn_unlink(c) != 0) _iqseterr(-1812);
        g.defconn = olddef;
        g.defkind = olddefkind;
      } else {
        g.defconn = olddef;
        g.defkind = olddefkind;
      }
      sq_conn_setmode(&g, oldmode);
      sq_conn_unlock();
    } else {
      _iqseterr(-1812);
    }
    sq_conn_free(c);
    // The previous connection stays the thread's.
    if (prev) sq_conn_make_current(prev, st);
    return finish();
  }
  // The old connection is given up only now that the new one works; on failure above it is still
  // claimed by this thread.
  if (prev && prev != c) {
    if (sq_conn_lock() == 0) {
      sq_conn_unclaim(prev);
      sq_conn_unlock();
    }
  }
  // Comes after activation, because with protocol number 0 sq_srv_caps asks the server over the
  // current stream. Otherwise the number decides: 313 gives the text "9.0313", which is at or
  // above "9.0303" and yields 0xBD.
  int32_t caps = 0;
  if (sq_srv_caps(st, &caps, c->cn_protonum) != 0) return finish();
  c->cn_caps = caps;
  if (!(caps & SQ_CAP_BASE)) {
    c->cn_warn[3] = 1;
    st->st_sqlca->sqlwarn.sqlwarn4 = 'W';
  }
  switch (kind) {
    case 0:
      // A spec that begins with '@' names a server without a database, as GetConnect builds it, so
      // no database counts as open.
      if (spec[0] != '@') c->cn_dbopen = 1;
      sq_set_names(c->cn_server, c->cn_name, st);
      break;
    case 5:
      sq_set_names(c->cn_server, c->cn_name, st);
      break;
    case 4:
      c->cn_dbopen = 1;
      sq_set_names(nullptr, nullptr, st);
      break;
    default:
      sq_set_names(nullptr, nullptr, st);
      break;
  }
  const char* v = dlx_getenv("OPTOFC");
  c->cn_optofc = v && cexp_strcmp(v, "1") == 0;
  v = dlx_getenv("OPTMSG");
  c->cn_optmsg = v && cexp_strcmp(v, "1") == 0;
  v = dlx_getenv("DELIMIDENT");
  c->cn_delimident = sq_strdup(v);  // a copy: a later dlx_putenv rewrites the table's value
  os_set_forkflag(1);
  sq_diag_record(st);
  if (code_of(st) == 0 && (caps & SQ_CAP_BASE)) sq_conn_senv(c);
  return finish();
}

// Makes a connection current, or with dormant set lets go of the current one. Kind 0 finds it by
// name, 1 takes the default and 3 the current one. Leaving a connection that is not concurrent
// needs the server's consent, for which the mutex is dropped.
int32_t sqli_connect_set(int32_t kind, const char* name, int32_t dormant) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (_sqclrca(st) != 0) return code_of(st);
  sq_mark_connstmt(st);
  if (lock_or_fail() != 0) return code_of(st);
  sq_connstate_t& g = G();
  sqlconn_t* t = nullptr;
  int32_t err = 0;
  switch (kind) {
    case 0:
      if (!name || !*name) err = -1805;
      else if (!(t = find_named(name))) err = -1803;
      break;
    case 1:
      if (!(t = g.defconn)) err = -1803;
      break;
    case 3:
      if (!(t = st->st_curconn)) err = -1803;
      break;
    default:
      err = -1812;
      break;
  }
  if (err) {
    unlock();
    _iqseterr(err);
    return code_of(st);
  }
  sqlconn_t* cur = st->st_curconn;
  int32_t flags = 0;
  if (dormant) {
    if (t != cur) {
      unlock();
      _iqseterr(-1813);
      return code_of(st);
    }
    if (!t->cn_concurrent) {
      unlock();
      if (sq_conn_dormant_check(t, -1800) != 0) return code_of(st);
      if (lock_or_fail() != 0) return code_of(st);
    }
    sq_conn_unclaim(t);
    sq_conn_make_current(nullptr, st);
    unlock();
    sq_diag_record(st);
  } else {
    if (cur && !cur->cn_concurrent) {
      // The target is claimed before the mutex is released for the check, so that no other thread
      // takes it meanwhile; if the check refuses, the claim is undone.
      if (t != cur && sq_conn_claim(t, st) != 0) {
        unlock();
        return code_of(st);
      }
      unlock();
      if (sq_conn_dormant_check(cur, -1801) != 0) {
        if (sq_conn_lock() == 0) {
          if (t != cur) sq_conn_unclaim(t);
          sq_conn_unlock();
        }
        return code_of(st);
      }
      if (lock_or_fail() != 0) return code_of(st);
    } else if (t != cur && sq_conn_claim(t, st) != 0) {
      unlock();
      return code_of(st);
    }
    if (cur && cur != t) sq_conn_unclaim(cur);
    unlock();
    sq_conn_make_current(t, st);
    if (kind == 0) sq_set_names(t->cn_server, t->cn_name, st);
    else sq_set_names(nullptr, nullptr, st);
    sq_diag_record(st);
    flags = warn_flags_of(t);
  }
  sq_rd_warnings(flags, st);
  sqtrace_conn(1, t->cn_dbspec, name, kind);
  return code_of(st);
}

// Closes by kind: 0 and 5 by name, 1 and 4 the default, 2 all, 3 the current one. The mode is that
// of sq_conn_disconnect. With keep set, the status is neither cleared at the start nor by a
// successful disconnect.
int32_t sqli_connect_close(int32_t kind, const char* name, int32_t mode, int32_t keep) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (!keep && _sqclrca(st) != 0) return code_of(st);
  if (kind < 0 || kind > 5) {
    _iqseterr(-1812);
    return code_of(st);
  }
  // Saved and put back at the end, so that a keep setting does not outlast this call.
  int32_t saved_keep = t_keep_status;
  t_keep_status = keep;
  char* tracespec = nullptr;
  sq_connstate_t& g = G();
  // Entered with the mutex held and left with it released on each path. If the close fails, the
  // record stays where it is.
  auto close_found = [&](sqlconn_t* c) {
    // Claimed under the mutex, closed outside it, freed under it again.
    bool was_current = c == st->st_curconn;
    if (!was_current && sq_conn_claim(c, st) != 0) {
      unlock();
      return;
    }
    unlock();
    if (sq_conn_close_one(c, mode) != 0) return;
    if (lock_or_fail() != 0) return;
    drop_record(c);
    unlock();
    // Set directly instead of through sq_conn_make_current, which would write the request flag
    // into a record that may just have been freed.
    if (was_current) st->st_curconn = nullptr, st->st_inrequest = 0;
  };
  switch (kind) {
    case 1:
    case 4:
      if (lock_or_fail() != 0) break;
      if (!g.defconn) {
        unlock();
        _iqseterr(-1803);
        break;
      }
      close_found(g.defconn);
      break;
    case 2:
      sq_conn_close_all(mode);
      break;
    case 3: {
      sqlconn_t* c = st->st_curconn;
      if (!c) {
        _iqseterr(-1803);
        break;
      }
      if (sq_conn_close_one(c, mode) != 0) break;
      if (lock_or_fail() != 0) break;
      drop_record(c);
      unlock();
      // Cleared by hand for the same reason as in close_found: the record may be gone.
      st->st_curconn = nullptr;
      st->st_inrequest = 0;
      break;
    }
    default: {  // 0 and 5
      if (name && !*name) {
        _iqseterr(-1805);
        break;
      }
      const char* n = name ? name : kind == 5 ? SQ_TAPE_NAME : nullptr;
      if (lock_or_fail() != 0) break;
      sqlconn_t* c = n ? find_named(n) : nullptr;
      if (!c) {
        unlock();
        _iqseterr(-1803);
        break;
      }
      // Copied because the trace below runs after the record has been freed.
      tracespec = sq_strdup(c->cn_dbspec);
      close_found(c);
      break;
    }
  }
  t_keep_status = saved_keep;
  // With the flag at 0 and the mode still 1, the next _sqs_ makes a new implicit connection.
  if (!st->st_curconn) os_set_forkflag(0);
  set_names_of(st->st_curconn, st);
  sq_diag_record(st);
  sq_rd_warnings(0x10, st);
  sqtrace_conn(2, tracespec, name, kind);
  cexp_free(tracespec);
  return code_of(st);
}

// defkind 1 is set only by an open of kind 4, so this tells an implicit default from an explicit
// one.
int32_t sq_conn_is_implicit(sqlthread_t* st) {
  return st && st->st_curconn && st->st_curconn == G().defconn && G().defkind == 1;
}

int32_t sq_conn_is_default(sqlthread_t* st) {
  return st && st->st_curconn && st->st_curconn == G().defconn;
}

int32_t sq_implicit_connect(sqlthread_t* st) {
  sqli_connect_open(nullptr, 4, nullptr, nullptr, nullptr, 0);
  return st ? code_of(st) : -1;
}

// Run ahead of a statement to see that there is a connection. Mode 0, or mode 1 with the fork flag
// clear, connects implicitly; otherwise a missing current connection gives -1803. A status that is
// already negative is returned untouched.
int32_t _sqs_(void*, sqlthread_t* st) {
  if (!st) st = CheckGlobInit();
  if (!st) return -1;
  if (code_of(st) >= 0) {
    rldctype();
    int32_t mode = sq_conn_mode(&G());
    if (mode == 0 || (mode == 1 && !os_get_forkflag())) sq_implicit_connect(st);
    else if (!st->st_curconn) _iqseterr(-1803);
  }
  return code_of(st);
}

// Lets go of the thread's connection without closing it, so that another thread may claim it. If
// the check finds work still open and the association is alive, the cursors are told of the
// transaction's end and a rollback is sent first.
void sq_conn_thread_end(sqlthread_t* st) {
  sqlconn_t* c = st ? st->st_curconn : nullptr;
  if (!c) return;
  // The thread's operating-system block may already be gone at thread end.
  c->cn_stream->ss_os = nullptr;
  if (!c->cn_concurrent && c->cn_stream->ss_ctx.ascid && sq_conn_dormant_check(c, 0) != 0 &&
      c->cn_stream->ss_ctx.ascid) {
    _sqclrca(st);
    sq_curs_txend(c, 1);
    _sqs_(nullptr, st);
    // _sqs_ may have connected anew; the rollback is meant for c alone.
    if (st->st_curconn == c) {
      sqlcurs_t scratch{};
      sq_send_rollback(st);
      sq_getreplies(&scratch, 0, st);
      sq_curs_clear(&scratch);
      if (code_of(st) == 0) sq_diag_record(st);
    }
  }
  if (sq_conn_lock() == 0) {
    sq_conn_unclaim(c);
    sq_conn_unlock();
  }
  sq_conn_make_current(nullptr, st);
}

int32_t sqlstart(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  _sqclrca(st);
  sqli_connect_open(nullptr, 4, nullptr, nullptr, nullptr, 0);
  if (code_of(st) == 0) {
    os_set_forkflag(1);
    sqlcurs_t scratch{};
    sq_getreplies(&scratch, *fnOptMsg(), st);
    sq_curs_clear(&scratch);
  }
  return st->st_sqlca->sqlcode;
}

// Sends an interrupt on the current connection's association, after clearing the status. Returns 1
// if there is no connection, otherwise the status after the call.
int32_t sqlbreak(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  st->st_sqlca->sqlcode = 0;
  *st->st_sqlcode = 0;
  sq_diag_clear(st);
  sqlconn_t* c = st->st_curconn;
  if (!c) return 1;
  if (c->cn_stream->ss_ctx.ascid) assoc_call(c, ASF_INTERRUPT, 0, 0);
  return code_of(st);
}

// Sets or removes the callback for long waits on the current connection. A time-out of -1 goes
// with a null callback and turns it off; 0 or more needs one. So (-1, null) and (500, cb) are
// accepted, while (500, null) gives -436 and (-1, cb) gives -438.
int32_t sqlbreakcallback(int32_t timeout, void (*cb)(int32_t)) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  st->st_sqlca->sqlcode = 0;
  *st->st_sqlcode = 0;
  sq_diag_clear(st);
  sqlconn_t* c = st->st_curconn;
  int32_t err = 0;
  if (!c) err = -437;
  else if (timeout != -1 && timeout < -1) err = -435;
  else if (timeout != -1 && !cb) err = -436;
  else if (timeout == -1 && cb) err = -438;
  if (err) {
    _iqseterr(err);
    return err;
  }
  c->cn_breaktimeout = timeout;
  c->cn_breakcb = cb;
  // The stream holds its own copy of both values, so the two places must be changed together.
  c->cn_stream->ss_breaktimeout = timeout;
  c->cn_stream->ss_breakcb = cb;
  return 0;
}

// Mode 1 releases the current connection abortively, without the dormancy check; sqlexit does the
// like for all connections with mode 2.
int32_t sqldetach(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  sqli_connect_close(3, nullptr, 1, 0);
  if (code_of(st) == 0) os_set_forkflag(0);
  return code_of(st);
}

int32_t sqlexit(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  sqli_connect_close(2, nullptr, 2, 0);
  if (code_of(st) == 0) os_set_forkflag(0);
  return code_of(st);
}

// Looks only at the thread's flag and does not contact the server: -439 while a request is under
// way, else 0.
int32_t sqldone(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  return st->st_inrequest ? -439 : 0;
}

// Opens a concurrent connection under a generated name, "Conn1" first. The result lies in a buffer
// of the thread that its next call overwrites, and a number is used up even if the connect fails.
char* GetConnect(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  int32_t n = g_name_counter.fetch_add(1) + 1;
  static thread_local char name[32];
  char spec[24];
  std::snprintf(name, sizeof name, "Conn%d", n);
  const char* srv = dlx_getenv("DALTRIXSERVER");
  int w = std::snprintf(spec, sizeof spec, "@%s", srv ? srv : "");
  // snprintf returns the length it needed: a server name of 22 characters gives 23 and fits with
  // its end mark, one of 23 gives 24 and is refused.
  if (w < 0 || w >= static_cast<int>(sizeof spec)) {
    _sqclrca(st);
    _iqseterr(-1804);  // no server name of that length is accepted
    return nullptr;
  }
  sqli_connect_open(nullptr, 0, spec, name, nullptr, 1);
  return code_of(st) == 0 ? name : nullptr;
}

// The name of the current connection as SetConnect and ReleaseConnect
// return it, copied for the thread.
static char* current_name_copy(sqlthread_t* st) {
  sqlconn_t* c = st->st_curconn;
  if (!c) return nullptr;
  // "default" is also the word that SetConnect and ReleaseConnect accept, so the result can be
  // passed back to return to that connection.
  const char* n = c == G().defconn ? "default" : c->cn_name ? c->cn_name : "";
  std::snprintf(t_prev_name, sizeof t_prev_name, "%s", n);
  return t_prev_name;
}

// Returns the name of the connection that was current before the call, or null if there was none.
// That says nothing of success, which is in the status. With a null name nothing is switched.
char* SetConnect(const char* name) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  char* r = current_name_copy(st);
  if (name) {
    if (strcasecmp(name, "default") == 0) sqli_connect_set(1, nullptr, 0);
    else sqli_connect_set(0, name, 0);
  }
  return r;
}

// Closes in mode 0, so an open transaction can refuse it. The result is the earlier current name,
// not that of the closed connection; a null name closes nothing.
char* ReleaseConnect(const char* name) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  char* r = current_name_copy(st);
  if (name) {
    if (strcasecmp(name, "default") == 0) sqli_connect_close(1, nullptr, 0, 0);
    else sqli_connect_close(0, name, 0, 0);
  }
  return r;
}

// Points into the connection record, unlike the copies above, so it must not be used after the
// connection is closed.
char* dlx_getcur_conn_name(void) {
  sqlthread_t* st = CheckGlobInit();
  return st && st->st_curconn ? st->st_curconn->cn_name : nullptr;
}

sqlconn_t* service13(void) {
  sqlthread_t* st = CheckGlobInit();
  return st ? st->st_curconn : nullptr;
}

int32_t _iqftodflag(sqlthread_t* st) {
  if (!st) st = CheckGlobInit();
  return st && st->st_curconn ? st->st_curconn->cn_warn[3] : 0;
}

// Hands out a pending event once: -1 in the first element means none, and it is put there after
// the copy. With no event, no connection or a null ev the result is -1822.
int32_t dlx_xactevent(int16_t* ev) {
  sqlthread_t* st = CheckGlobInit();
  sqlconn_t* c = st ? st->st_curconn : nullptr;
  if (!ev || !c || c->cn_xact[0] == -1) return -1822;
  ev[0] = c->cn_xact[0];
  ev[1] = c->cn_xact[1];
  ev[2] = c->cn_xact[2];
  c->cn_xact[0] = -1;
  return 0;
}

int32_t dlx_lvar_alloc(int32_t mode) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  st->st_lvaralloc = static_cast<int16_t>(mode);
  return 0;
}

// The record keeps the two pointers as given, not copies, so both strings must outlive its use. If
// either allocation fails, the other is freed and -406 recorded.
dlx_conn_user_t* dlx_alloc_conn_user(char* user, char* password) {
  auto* r = static_cast<dlx_conn_user_t*>(cexp_calloc(1, sizeof(dlx_conn_user_t)));
  auto* pair = static_cast<char**>(cexp_calloc(2, sizeof(char*)));
  if (!r || !pair) {
    cexp_free(r);
    cexp_free(pair);
    _iqseterr(-406);
    return nullptr;
  }
  pair[0] = user;
  pair[1] = password;
  r->kind = 1;
  r->value = pair;
  return r;
}

// Frees the pair and the record but not the strings, which remain the caller's, and sets the
// caller's pointer to null so that a second call does nothing.
void dlx_free_conn_user(dlx_conn_user_t** rec) {
  if (!rec || !*rec) return;
  cexp_free((*rec)->value);
  cexp_free(*rec);
  *rec = nullptr;
}

dlx_conn_user_t* dlx_alloc_conn_cred(void* credential) {
  auto* r = static_cast<dlx_conn_user_t*>(cexp_calloc(1, sizeof(dlx_conn_user_t)));
  if (!r) {
    _iqseterr(-406);
    return nullptr;
  }
  r->kind = 2;
  r->value = credential;
  return r;
}

// The credential itself is not freed, as it was only borrowed. A record of kind 1 belongs to
// dlx_free_conn_user, which also frees its pair.
void dlx_free_conn_cred(dlx_conn_user_t** rec) {
  if (!rec || !*rec) return;
  cexp_free(*rec);
  *rec = nullptr;
}

}  // extern "C"

// The exported entries' second names.
SQLRT_ALIAS(int32_t, _sqli_connect_open, sqli_connect_open,
            (void*, int32_t, const char*, const char*, const dlx_conn_user_t*, int32_t));
SQLRT_ALIAS(int32_t, _sqli_connect_close, sqli_connect_close, (int32_t, const char*, int32_t, int32_t));
SQLRT_ALIAS(int32_t, _sqli_connect_set, sqli_connect_set, (int32_t, const char*, int32_t));
SQLRT_ALIAS(int32_t, _sqlstart, sqlstart, (void));
SQLRT_ALIAS(int32_t, _sqlbreak, sqlbreak, (void));
SQLRT_ALIAS(int32_t, _sqlbreakcallback, sqlbreakcallback, (int32_t, void (*)(int32_t)));
SQLRT_ALIAS(int32_t, _sqldetach, sqldetach, (void));
SQLRT_ALIAS(int32_t, _sqlexit, sqlexit, (void));
SQLRT_ALIAS(int32_t, _sqldone, sqldone, (void));
SQLRT_ALIAS(char*, _GetConnect, GetConnect, (void));
SQLRT_ALIAS(char*, _SetConnect, SetConnect, (const char*));
SQLRT_ALIAS(char*, _ReleaseConnect, ReleaseConnect, (const char*));
