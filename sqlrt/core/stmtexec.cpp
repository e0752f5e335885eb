// Statements that run without a cursor and without a text: DATABASE and
// CLOSE DATABASE, BEGIN, COMMIT and ROLLBACK WORK, and the terminator
// check of character input values.
#include <cstring>

#include "conn_internal.h"
#include "xfer_internal.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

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

}  // namespace

extern "C" {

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
    if (int32_t rc = sq_send_hostvalue(st, &hv[i], hv[i].type, ip)) return rc;
  }
  return 0;
}

int32_t sqli_stmt(void*, int16_t* pair, char** pieces, int32_t nin, sqlda_entry* inhv, valrec_t* invals,
                  void*, int32_t collflag) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (collflag) {  // statements on collection variables are not built
    _iqseterr(-1812);
    return -1812;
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
  sqlstream_t* s = conn->cn_stream;
  // Where this request starts: a value that cannot be sent takes back the
  // whole unsent request, so that the server never runs a statement with
  // a broken value list.
  char* mark = s->ss_wr;
  int32_t markleft = s->ss_sndleft;
  char* sent = s->ss_reqstart;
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
    if (s->ss_reqstart == sent && mark && s->ss_wr >= mark) {
      s->ss_wr = mark;  // nothing of it went out
      s->ss_sndleft = markleft;
      st->st_inrequest = 0;
    } else {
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
  int32_t t = pair[0];
  if (code_of(st) >= 0 && (t == 1 || t == 12 || t == 13 || t == 31 || t == 38)) {
    if (sq_redirect(st) != 0) {
      if (conn->cn_stmtrelease) pair[1] = -1;
      return code_of(st);
    }
    if (t != 13 && st->st_curconn) {
      if (t != 31) refresh_warn27(st);
      sq_curs_freeall(st->st_curconn);
      if (t == 1 || t == 12 || t == 38) st->st_curconn->cn_dbopen = 1;
      if (t == 31) st->st_curconn->cn_dbopen = 0;
    }
  }
  if (conn->cn_stmtrelease) pair[1] = -1;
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
