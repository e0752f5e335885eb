// Statements that run without a cursor: by text or id, singleton SELECT
// into host variables, EXECUTE PROCEDURE, CREATE PROCEDURE from a file,
// DATABASE and CLOSE DATABASE, BEGIN, COMMIT and ROLLBACK WORK, and the
// terminator check of character input values.
#include <cstring>

#include "xfer_internal.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "stmt_internal.h"
#include "sysdesc_internal.h"

namespace {

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

// The replies of the request in the buffer, into a scratch record.
int32_t replies(sqlthread_t* st, int32_t defer) {
  sqlcurs_t scratch{};
  scratch.cs_id = -1;
  scratch.cs_flags = SQ_CS_NODESC;
  sq_getreplies(&scratch, defer, st);
  sq_curs_clear(&scratch);
  return code_of(st);
}

// The connection's copies of sqlwarn2 and sqlwarn7.
void refresh_warn27(sqlthread_t* st) {
  sqlconn_t* c = st->st_curconn;
  if (!c) return;
  c->cn_warn[1] = st->st_sqlca->sqlwarn.sqlwarn2 == 'W';
  c->cn_warn[5] = st->st_sqlca->sqlwarn.sqlwarn7 == 'W';
}

// Clears the status and checks the connection: 0, or the SQLCODE.
int32_t start(sqlthread_t* st) {
  if (int32_t rc = _sqclrca(st)) return rc;
  return _sqs_(nullptr, st);
}

// Where the request being built starts: a value that cannot be sent takes
// back the whole unsent request, so that the server never runs a
// statement with a broken value list.
using ReqMark = sq_reqmark_t;

ReqMark mark_request(sqlthread_t* st) {
  ReqMark m;
  sq_req_mark(st, &m);
  return m;
}

bool take_back(sqlthread_t* st, const ReqMark& m) { return sq_req_takeback(st, &m) != 0; }

bool releasing(sqlthread_t* st) { return st->st_curconn && st->st_curconn->cn_stmtrelease; }

// With the release flag: request 11 under the release setting, else 10.
void release_or_close(sqlthread_t* st, int32_t release) {
  if (!release) return;
  if (releasing(st)) sq_send_release(st);
  else sq_send_close(st);
}

// The host types of the outputs (request 100) on a server with capability
// 0x4; a statement sent as text is marked as announced with it. 0, or the
// error after the replies of what was written were read.
int32_t announce_types(sqlcurs_t* c, sqlthread_t* st, int32_t release, bool deferred, int32_t nout,
                       const sqlda_entry* outhv) {
  if (!st->st_curconn || !(st->st_curconn->cn_caps & SQ_CAP_OBJREL)) return 0;
  if (c->cs_id == -1) c->cs_flags |= SQ_CS_TEXTANNOUNCED;
  if (deferred) return 0;
  int32_t rc = sq_send_typeinfo_items(st, c, 1, nout, outhv);
  if (rc == 0) return 0;
  c->cs_flags &= ~SQ_CS_TEXTANNOUNCED;
  release_or_close(st, release);
  sq_getreplies(c, 0, st);
  _iqseterr(rc);
  return rc;
}

// Frees what a record used for one statement holds; a caller's named
// record keeps its name and place.
void done_with(sqlcurs_t* c, sqlcurs_t* scratch) {
  if (c == scratch) sq_curs_clear(c);
}

}  // namespace

extern "C" {

void sq_req_mark(sqlthread_t* st, sq_reqmark_t* m) {
  *m = sq_reqmark_t{};
  if (st->st_curconn && (m->s = st->st_curconn->cn_stream)) {
    m->wr = m->s->ss_wr;
    m->left = m->s->ss_sndleft;
    m->start = m->s->ss_reqstart;
  }
}

int32_t sq_req_takeback(sqlthread_t* st, const sq_reqmark_t* m) {
  sqlstream_t* s = m->s;
  if (!s || s->ss_reqstart != m->start || !m->wr || s->ss_wr < m->wr) return 0;
  s->ss_wr = m->wr;
  s->ss_sndleft = m->left;
  st->st_inrequest = 0;
  return 1;
}

int32_t sq_buf_renew(char** buf, int32_t* size, int32_t newsize) {
  cexp_free(*buf);
  *buf = newsize > 0 ? static_cast<char*>(cexp_malloc(static_cast<size_t>(newsize))) : nullptr;
  *size = *buf ? newsize : 0;
  return *buf || newsize <= 0 ? 0 : -406;
}

int32_t sq_buf_ensure(char** buf, int32_t* size, int32_t need) {
  if (!*buf) return sq_buf_renew(buf, size, *size > need ? *size : need);
  if (*size >= need) return 0;
  return sq_buf_renew(buf, size, need);
}

void sq_set_release(sqlthread_t* st, int32_t on) {
  if (st && st->st_curconn) st->st_curconn->cn_stmtrelease = on ? 1 : 0;
}

int32_t sq_db_effects(sqlthread_t* st, int32_t t) {
  if (t != 1 && t != 12 && t != 13 && t != 31 && t != 38) return 0;
  if (sq_redirect(st) != 0) return code_of(st) ? code_of(st) : -1;
  sqlconn_t* c = st->st_curconn;
  if (t != 13 && c) {
    if (t != 31) refresh_warn27(st);
    sq_curs_freeall(c);
    if (t == 1 || t == 12 || t == 38) {
      c->cn_dbopen = 1;
      if (sq_conn_is_implicit(st)) {
        // The implicit connection takes every warning copy from the open;
        // a server without the base capability marks the database as
        // storing floats as decimals.
        auto& w = st->st_sqlca->sqlwarn;
        const char flags[6] = {w.sqlwarn1, w.sqlwarn2, w.sqlwarn3, w.sqlwarn4, w.sqlwarn6, w.sqlwarn7};
        for (int i = 0; i < 6; ++i) c->cn_warn[i] = flags[i] == 'W';
        if (!(c->cn_caps & SQ_CAP_BASE)) {
          c->cn_warn[3] = 1;
          w.sqlwarn4 = 'W';
        }
      }
    }
    if (t == 31) c->cn_dbopen = 0;
  }
  return 0;
}

int32_t sq_check_terminators(sqlthread_t* st, int32_t count, const sqlda_entry* hv, const valrec_t* vals) {
  if (!st || !st->st_curconn || !st->st_curconn->cn_warn[1]) return 0;
  for (int32_t i = 0; i < count; ++i) {
    if (hv) {
      const sqlda_entry& e = hv[i];
      int32_t t = e.type & 0x7FFF;
      if (t >= 200) continue;
      int16_t ind = 0;
      sq_hostind_of(&e, &ind);
      if (ind == -1) return 0;
      if ((t == 100 || t == 109 || t == 114) && e.length > 0 && e.data &&
          !std::memchr(e.data, '\0', static_cast<size_t>(e.length))) {
        _iqseterr(-766);
        return -766;
      }
    } else if (vals) {
      const valrec_t& v = vals[i];
      int32_t t = v.v_type & 0xFF;
      if ((t == 0 || t == 13 || t == 15 || t == 16) && v.v.v_text.data && v.v.v_text.len > 0 &&
          !std::memchr(v.v.v_text.data, '\0', static_cast<size_t>(v.v.v_text.len))) {
        _iqseterr(-766);
        return -766;
      }
    }
  }
  return 0;
}

// Writes request 5 from host variables (their typed indicators read) or
// value records; 0 or the error that stops the list.
int32_t sq_send_invalues(sqlthread_t* st, int32_t n, sqlda_entry* hv, valrec_t* vals) {
  if (n <= 0) return 0;
  if (!hv) return vals ? sq_send_values(st, 1, vals, n) : 0;
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1803;
  sqs_put_short(5, s);
  sqs_put_short(n, s);
  for (int32_t i = 0; i < n; ++i) {
    int16_t ind = 0;
    const int16_t* ip = hv[i].ind;
    if (!ip && hv[i].ind_data && hv[i].ind_type != -1) {
      if (int32_t rc = sq_hostind_of(&hv[i], &ind)) return rc;
      ip = &ind;
    }
    if ((hv[i].type & 0x7FFF) >= 200) {  // the fixed-length-text binding's host types: as value records
      valrec_t v{};
      if (_sqhostval(&hv[i], &v) != 0) {
        _iqseterr(-415);
        return -415;
      }
      if (int32_t rc = sq_send_valrec0(st, &v)) return rc;
      continue;
    }
    if (int32_t rc = sq_send_hostvalue(st, &hv[i], hv[i].type, ip)) return rc;
  }
  return 0;
}

int32_t sqli_stmt(void*, int16_t* pair, char** pieces, int32_t nin, sqlda_entry* inhv, valrec_t* invals,
                  void* collargs, int32_t collflag) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (collflag) {  // the statement works on the first input, a collection or row variable
    const auto* a = static_cast<const collargs_t*>(collargs);
    return sqli_stmt_coll(nin, inhv, a ? a->ca_items : nullptr, a ? a->ca_names : nullptr,
                          a ? a->ca_cursor : nullptr, pair ? pair[0] : 0, a ? a->ca_position : 0);
  }
  int16_t spare[2] = {0, -1};
  if (!pair) pair = spare;
  if (pair[0] == 0) pair[1] = -1;
  if (pair[1] == -1 && (!pieces || !pieces[0])) {
    _iqseterr(-410);
    return -410;
  }
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  if (int32_t rc = sq_check_terminators(st, nin, inhv, inhv ? nullptr : invals)) return rc;
  sqlconn_t* conn = st->st_curconn;
  const ReqMark mark = mark_request(st);
  const bool deferring = conn->cn_optmsg && *fnOptMsg() == 1;
  if (pair[1] == -1) {
    if (sq_send_command(st, nin, pieces) != 0) return code_of(st);
    if (!deferring) sq_send_describe(st);
  } else {
    sq_send_stmtid(st, pair[1]);
  }
  sqlcurs_t rec{};
  rec.cs_id = -1;
  rec.cs_flags = SQ_CS_NODESC;
  const bool release = conn->cn_stmtrelease && pair[0] != 1 && pair[0] != 12 && pair[0] != 31 && pair[0] != 38;
  st->st_blobcount = 0;
  int32_t rc = sq_send_invalues(st, nin, inhv, invals);
  if (rc == 0) rc = sq_blob_send_all(inhv, invals, nin, st);  // TEXT and BYTE data after request 5
  if (rc) {
    if (!take_back(st, mark)) {
      if (release) sq_send_release(st);
      sq_getreplies(&rec, 0, st);
    }
    sq_curs_clear(&rec);
    _sqclrca(st);
    _iqseterr(rc);
    return rc;
  }
  sq_send_execute(st);
  if (release) sq_send_release(st);
  sq_getreplies(&rec, *fnOptMsg(), st);
  pair[0] = rec.cs_type > 0 ? rec.cs_type : pair[0];
  pair[1] = rec.cs_id;
  sq_curs_clear(&rec);
  if (code_of(st) >= 0 && sq_db_effects(st, pair[0]) != 0) {
    if (conn->cn_stmtrelease) pair[1] = -1;
    return code_of(st);
  }
  if (conn->cn_stmtrelease) pair[1] = -1;
  return code_of(st);
}

int32_t sq_stmt_begin(sqlcurs_t* c, char** pieces, int32_t nin, sqlda_entry** vlist, valrec_t* invals,
                      sqlda_entry* inhv, sqlthread_t* st, int32_t release) {
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (vlist) *vlist = inhv;
  _sqsetup(c);
  const bool deferred = c->cs_flags & SQ_CS_DEFERRED;
  if (!deferred && c->cs_id == -1 && !(pieces && pieces[0])) {
    _iqseterr(-410);
    return -410;
  }
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  if (int32_t rc = sq_check_terminators(st, nin, inhv, inhv ? nullptr : invals)) return rc;
  const ReqMark mark = mark_request(st);
  if (deferred || c->cs_id != -1) {
    // A deferred prepare still without an id travels in this request.
    if (!(deferred && c->cs_id == -1)) sq_send_stmtid(st, c->cs_id);
  } else {
    if (sq_send_command(st, nin, pieces) != 0) return code_of(st);
    sq_send_describe(st);
  }
  if (int32_t rc = sq_send_invalues(st, nin, inhv, invals)) {
    if (take_back(st, mark)) {  // nothing of the statement went out
      _sqclrca(st);
      _iqseterr(rc);
      return rc;
    }
    release_or_close(st, release);
    sq_getreplies(c, 0, st);
    _sqclrca(st);
    _iqseterr(rc);
    return rc;
  }
  c->cs_nrows = 0;
  c->cs_bufpos = c->cs_buf;
  return 0;
}

int32_t sq_exec_into(sqlcurs_t* c, char** pieces, int32_t nin, sqlda_entry* inhv, int32_t nout,
                     sqlda_entry* outhv, valrec_t* invals, int32_t outopt, int32_t release, sqlthread_t* st,
                     int32_t describe, const char* descname) {
  (void)outopt;
  if (int32_t rc = sq_stmt_begin(c, pieces, nin, nullptr, invals, inhv, st, release)) return rc;
  if (int32_t rc = announce_types(c, st, release, c->cs_flags & SQ_CS_DEFERRED, nout, outhv)) return rc;
  sq_send_execrow(st);
  release_or_close(st, release);
  sq_getreplies(c, 0, st);
  int32_t code = code_of(st);
  if (code == -25587 || code == -25582) return code;
  c->cs_bufpos = c->cs_buf;
  if (code >= 0 && (c->cs_flags & SQ_CS_END)) {
    bool warn2 = st->st_curconn && st->st_curconn->cn_warn[1];
    if ((c->cs_nrows == 0 && c->cs_type != 3) || (c->cs_type == 3 && warn2 && st->st_sqlca->sqlerrd[2] <= 0))
      _iqseterr(100);
  }
  if (c->cs_nrows > 0 && code_of(st) == 0) {
    // A deferred prepare's description arrived only now: the descriptor
    // takes it before the row.
    if (describe && descname && (c->cs_flags & SQ_CS_DEFERRED)) {
      if (sq_describe_sysdesc(c, descname, st) != 0) return code_of(st);
      auto* d = static_cast<sqlda*>(sq_desc_find(descname, st));
      nout = d->count;
      outhv = d->items;
    }
    sq_row_decode(c, nout, outhv, nullptr, 0, 0, 0, 0, st);
    c->cs_flags &= ~SQ_CS_TEXTANNOUNCED;
  }
  if (release && releasing(st)) sq_curs_freebufs(c, st);
  return code_of(st);
}

int32_t sqli_slct(void*, sqlcurs_t* rec, char** pieces, int32_t nin, sqlda_entry* inhv, int32_t nout,
                  sqlda_entry* outhv, int32_t outopt, void* collargs, int32_t collflag) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (collflag) {  // a singleton SELECT from the first input, a collection or row variable
    const auto* a = static_cast<const collargs_t*>(collargs);
    if (int32_t rc = _sqclrca(st)) return rc;
    return sqli_slct_coll(nin > 0 ? inhv : nullptr, nout, outhv, a ? a->ca_names : nullptr);
  }
  sqlcurs_t scratch{};
  sqlcurs_t* c = rec ? rec : &scratch;
  sq_exec_into(c, pieces, nin, inhv, nout, outhv, nullptr, outopt, 1, st, 0, nullptr);
  done_with(c, &scratch);
  return code_of(st);
}

int32_t _fgislct(sqlcurs_t* rec, char** pieces, int32_t nin, valrec_t* invals, int32_t nout, sqlda_entry* outhv) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  sqlcurs_t scratch{};
  sqlcurs_t* c = rec ? rec : &scratch;
  sq_exec_into(c, pieces, nin, nullptr, nout, outhv, invals, 0, 1, st, 0, nullptr);
  done_with(c, &scratch);
  return code_of(st);
}

int32_t __fgislct(sqlcurs_t* rec, char** pieces, int32_t nin, valrec_t* invals, int32_t nout,
                  sqlda_entry* outhv) {
  return _fgislct(rec, pieces, nin, invals, nout, outhv);
}

int32_t sqli_proc_exec_2(void*, sqlcurs_t* rec, char** pieces, int32_t nin, sqlda_entry* inhv, int32_t nout,
                         sqlda_entry* outhv, int32_t descout, int32_t outopt, int32_t release) {
  (void)outopt;
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (descout) {  // output into a system descriptor is filled by its own unit
    if (int32_t rc = _sqclrca(st)) return rc;
    _iqseterr(-469);
    return -469;
  }
  sqlcurs_t scratch{};
  sqlcurs_t* c = rec ? rec : &scratch;
  if (sq_stmt_begin(c, pieces, nin, nullptr, nullptr, inhv, st, release) != 0) {
    done_with(c, &scratch);
    return code_of(st);
  }
  // TEXT and BYTE input values are counted by request 5; their transfer
  // (request 41) comes with its own unit.
  if (int32_t rc = announce_types(c, st, release, false, nout, outhv)) {
    done_with(c, &scratch);
    return rc;
  }
  sq_send_procexec(st);
  release_or_close(st, release);
  sq_getreplies(c, 0, st);
  int32_t code = code_of(st);
  if (code == -25587 || code == -25582) {
    done_with(c, &scratch);
    return code;
  }
  c->cs_bufpos = c->cs_buf;
  if (c->cs_varcount > 0 && c->cs_rowlens) c->cs_rowlens->rl_index = 0;
  if (c->cs_nrows > 0 && code >= 0) {
    sq_row_decode(c, nout, outhv, nullptr, 0, 0, 0, 0, st);
    c->cs_flags &= ~SQ_CS_TEXTANNOUNCED;
  }
  if (code_of(st) >= 0 && (c->cs_flags & SQ_CS_END) && c->cs_nrows == 0) _iqseterr(100);
  if (st->st_sqlca->sqlwarn.sqlwarn3 == 'W') {
    int32_t mismatch = c->cs_ncols < nout ? -685 : -684;
    _sqclrca(st);
    _iqseterr(mismatch);
  }
  if (release && releasing(st)) sq_curs_freebufs(c, st);
  done_with(c, &scratch);
  return code_of(st);
}

int32_t sqli_proc_exec(void* ignored, sqlcurs_t* rec, char** pieces, int32_t nin, sqlda_entry* inhv,
                       int32_t nout, sqlda_entry* outhv, int32_t outopt, int32_t release) {
  return sqli_proc_exec_2(ignored, rec, pieces, nin, inhv, nout, outhv, 0, outopt, release);
}

int32_t sqli_proc_create(const char* filename) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = start(st)) return rc;
  if (sq_send_textfile(st, filename) != 0) return code_of(st);
  sq_send_describe(st);
  sq_send_execute(st);
  replies(st, *fnOptMsg());
  return code_of(st);
}

int32_t sqli_db_open(const char* name, int16_t mode) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  sq_mark_dbstmt(st);
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  if (sq_send_dbopen(st, name, mode) != 0) return code_of(st);
  replies(st, *fnOptMsg());
  if (code_of(st) >= 0 && sq_redirect(st) == 0 && st->st_curconn) {
    refresh_warn27(st);
    sq_curs_freeall(st->st_curconn);
    st->st_curconn->cn_dbopen = 1;
  }
  return code_of(st);
}

int32_t sqli_db_close(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = start(st)) return rc;
  sq_curs_closeall(st);
  sq_send_dbclose(st);
  replies(st, *fnOptMsg());
  if (st->st_curconn) {
    sq_curs_freeall(st->st_curconn);
    st->st_curconn->cn_dbopen = 0;
  }
  return code_of(st);
}

int32_t sqli_trans_begin(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = start(st)) return rc;
  sq_send_begin(st);
  if (replies(st, *fnOptMsg()) == 0) sq_diag_record(st);
  return code_of(st);
}

static int32_t trans_end(int32_t rollback) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  if (st->st_curconn) sq_curs_txend(st->st_curconn, rollback);
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  if (rollback) sq_send_rollback(st);
  else sq_send_commit(st);
  if (replies(st, 0) == 0) sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_trans_commit(void) { return trans_end(0); }
int32_t sqli_trans_rollback(void) { return trans_end(1); }

}  // extern "C"
