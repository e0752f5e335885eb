// Dynamic SQL: PREPARE keeps a statement on the server under an id in a
// named record, EXECUTE runs it with input (and for SELECT and EXECUTE
// PROCEDURE output) values, EXECUTE IMMEDIATE prepares and runs a text in
// one call. With DLX_DEFERRED_PREPARE=1 on a server that takes it
// (capability 0x20 or 0x40) the prepare travels with the first execution.
#include <cctype>
#include <cstring>

#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/envtab.h"
#include "sqlrt/locglue.h"
#include "sqlrt/stmt.h"
#include "stmt_internal.h"
#include "sysdesc_internal.h"

namespace {

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}

bool server_defers(sqlthread_t* st) {
  return st->st_curconn && (st->st_curconn->cn_caps & (SQ_CAP_20 | SQ_CAP_40));
}

bool deferring(sqlthread_t* st, const sqlcurs_t* c) {
  return ((st->st_stmtflags & ST_DEFER_PREPARE) || (c->cs_flags & SQ_CS_DEFERRED)) && server_defers(st);
}

void free_text(char** pieces) {
  if (!pieces) return;
  for (char** p = pieces; *p; ++p) cexp_free(*p);
  cexp_free(pieces);
}

// A one-piece text list holding a copy of `text`; null when memory runs out.
char** text_list(const char* text) {
  auto** list = static_cast<char**>(cexp_calloc(2, sizeof(char*)));
  if (!list) return nullptr;
  list[0] = sq_strdup(text ? text : "");
  if (!list[0]) {
    cexp_free(list);
    return nullptr;
  }
  return list;
}

// The input values of an execution: an sqlda's items, else value records
// (one per placeholder of the statement's text).
struct Inputs {
  int32_t n = 0;
  sqlda_entry* hv = nullptr;
  valrec_t* vals = nullptr;
};

Inputs inputs_of(const sqlcurs_t* c, sqlda* in, valrec_t* invals) {
  Inputs r;
  if (in) {
    r.n = in->count;
    r.hv = in->items;
  } else if (invals) {
    r.vals = invals;
    r.n = sq_text_paramcount(c->cs_text);
  } else if (c->cs_invals) {
    r.n = c->cs_nin;
    r.hv = c->cs_invals;
  }
  return r;
}

// The named system descriptor of an execution, else the given sqlda;
// false with -469 set when the name is not allocated.
bool desc_or(const char* name, sqlda** da, sqlthread_t* st) {
  if (!name) return true;
  *da = static_cast<sqlda*>(sq_desc_find(name, st));
  if (*da) return true;
  fail(-469);
  return false;
}

// A record whose prepare was deferred drops its kept text and the mark.
void drop_deferred(sqlcurs_t* c) {
  if (!(c->cs_flags & SQ_CS_DEFERRED)) return;
  free_text(c->cs_text);
  c->cs_text = nullptr;
  c->cs_flags &= ~SQ_CS_DEFERRED;
}

// The statement record of a name, made when missing (-404 when none).
sqlcurs_t* record_of(const char* name, sqlthread_t* st) {
  sqlcurs_t* c = sqli_curs_locate(0, name, 1);
  if (!c && code_of(st) == 0) _iqseterr(-404);
  return c;
}

int32_t exec_prepared(sqlcurs_t* rec, sqlda* in, const char* indesc, valrec_t* invals, sqlda* out,
                      const char* outdesc, int32_t outopt, sqlthread_t* st);

}  // namespace

extern "C" {

int32_t sq_text_kind(const char* text) {
  if (!text) return -1;
  const char* p = text;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  char word[80];
  size_t n = 0;
  while (p[n] && !std::isspace(static_cast<unsigned char>(p[n])) && n < sizeof word - 1) {
    word[n] = p[n];
    ++n;
  }
  word[n] = '\0';
  loc_downshift(word);
  if (std::strcmp(word, "select") == 0) return 2;
  if (std::strcmp(word, "insert") == 0) return 6;
  if (std::strcmp(word, "execute") == 0) return 56;
  return -1;
}

int32_t sq_prepare(sqlcurs_t* c, const char* text, sqlthread_t* st) {
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (!c) return fail(-404);
  _sqsetup(c);
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  if (c->cs_id != -1) {
    if (c->cs_flags & SQ_CS_DEFERRED) {
      free_text(c->cs_text);
      c->cs_text = nullptr;
    } else {
      sq_stmt_release(c, st);  // requests 4 and 11 and their replies
      c->cs_type = 0;
      _sqsetup(c);
    }
  }
  if (code_of(st) >= 0) {
    if (sq_send_prepare(st, text) != 0) return code_of(st);
    if (!c->cs_text) {
      c->cs_text = text_list(text);
      if (!c->cs_text) return fail(-406);
    }
    const bool defer = deferring(st, c);
    if (defer) c->cs_flags |= SQ_CS_DEFERRED;
    else c->cs_flags &= ~SQ_CS_DEFERRED;  // a server that cannot take it gets the plain prepare
    if (defer) sq_send_describe_deferred(st);
    else sq_send_describe(st);
    sq_send_prepare_end(st);
    if (!defer) sq_getreplies(c, 0, st);
  }
  if (code_of(st) < 0) {
    sq_curs_remove(c, st);
    return code_of(st);
  }
  c->cs_flags |= SQ_CS_PREPARED | SQ_CS_BYPREPARE;
  return code_of(st);
}

sqlcurs_t* sqli_prep(void*, const char* name, const char* text, void* collargs, int32_t collvalue,
                     int32_t collflag) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  if (_sqclrca(st) != 0) return nullptr;
  const char* di = st->st_curconn ? st->st_curconn->cn_delimident : dlx_getenv("DELIMIDENT");
  bool delim = di && (*di == 'y' || *di == 'Y');
  char clean[19];
  if (!name || sq_ident_check(name, delim, clean) != 0) {
    _iqseterr(-481);
    return nullptr;
  }
  const bool defer = st->st_stmtflags & ST_DEFER_PREPARE;
  if (!text && !collflag) {
    _iqseterr(-410);
    return nullptr;
  }
  // A statement on a collection variable, and under DLX_DEFERRED_PREPARE
  // any statement, is kept in its record without a server exchange.
  if (collflag || defer) {
    const auto* a = static_cast<const collargs_t*>(collargs);
    return sqli_prep_coll(name, text, a ? a->ca_items : nullptr, a ? a->ca_names : nullptr,
                          defer ? sq_text_kind(text) : collvalue, a ? a->ca_position : 0);
  }
  sqlcurs_t* c = record_of(name, st);
  if (!c) return nullptr;
  drop_deferred(c);
  // The new text is kept in place of the old one.
  free_text(c->cs_text);
  c->cs_text = nullptr;
  if (sq_prepare(c, text, st) < 0) return nullptr;
  return c;
}

int32_t sq_execute(sqlcurs_t* c, sqlda* in, const char* indesc, valrec_t* invals, int32_t immediate,
                   sqlthread_t* st) {
  const int32_t type = c->cs_type;
  if ((type == 35 || type == 36) && st->st_curconn) sq_curs_txend(st->st_curconn, type == 36);
  if (type == 1 || type == 12 || type == 38) sq_mark_dbstmt(st);
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  Inputs vin;
  if (!immediate) {
    if (!desc_or(indesc, &in, st)) return -469;
    vin = inputs_of(c, in, invals);
    int32_t marks = sq_text_paramcount(c->cs_text);
    if (marks > 0 && marks != vin.n) return fail(-254);
    if (int32_t rc = sq_check_terminators(st, vin.n, vin.hv, vin.hv ? nullptr : vin.vals)) return rc;
  }
  const bool deferred = c->cs_flags & SQ_CS_DEFERRED;
  sq_reqmark_t mark{};
  sq_req_mark(st, &mark);
  if (!(deferred && c->cs_id == -1)) sq_send_stmtid(st, c->cs_id);
  if (!immediate) {
    if (int32_t rc = sq_send_invalues(st, vin.n, vin.hv, vin.vals)) {
      // A value refused before anything went out takes the whole request
      // back; only a request already partly sent is answered.
      if (!sq_req_takeback(st, &mark)) sq_getreplies(c, 0, st);
      _sqclrca(st);
      return fail(rc);
    }
  }
  sq_send_execute(st);
  if (immediate) sq_send_release(st);
  sq_getreplies(c, 0, st);
  // Database statements free every record of the connection, this one too.
  if (code_of(st) >= 0) sq_db_effects(st, c->cs_type);
  return code_of(st);
}

int32_t sq_exec_desc(sqlcurs_t* c, sqlda* in, const char* indesc, valrec_t* invals, sqlda* out,
                     const char* outdesc, int32_t outopt, sqlthread_t* st) {
  if (!desc_or(indesc, &in, st) || !desc_or(outdesc, &out, st)) return -469;
  Inputs vin = inputs_of(c, in, invals);
  int32_t nout = out ? out->count : c->cs_nout;
  sqlda_entry* outhv = out ? out->items : c->cs_outvars;
  if (c->cs_type == 2) {
    sq_exec_into(c, c->cs_text, vin.n, vin.hv, nout, outhv, vin.vals, outopt, 0, st, outdesc != nullptr,
                 outdesc);
  } else if (nout == 0 || !outhv) {
    return sq_execute(c, in, nullptr, invals, 0, st);
  } else {
    sqli_proc_exec_2(nullptr, c, c->cs_text, vin.n, vin.hv, nout, outhv, 0, outopt, 0);
  }
  if (sq_rowlens_t* rl = c->cs_rowlens) {
    if (rl->rl_lens) std::memset(rl->rl_lens, 0, sizeof(int32_t) * static_cast<size_t>(rl->rl_cap));
    rl->rl_total = 0;
    rl->rl_index = -1;
  }
  return code_of(st);
}

int32_t sqli_exec(void*, sqlcurs_t* rec, sqlda* in, const char* indesc, valrec_t* invals, sqlda* out,
                  const char* outdesc, void*, int32_t outopt) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (rec && rec->cs_collstmt && !(rec->cs_flags & SQ_CS_DEFERRED)) {
    // The first input must be the collection or row variable the statement
    // works on.
    if (int32_t rc = _sqclrca(st)) return rc;
    sqlda* first = in;
    if (indesc && !desc_or(indesc, &first, st)) return -469;
    if (sq_curs_colltype_check(rec, first) != 1) return code_of(st);
    return sqli_exec_coll(rec, in, indesc, out, outdesc);
  }
  sq_reqmark_t mark{};
  bool prepared_now = false;
  if (rec && (rec->cs_flags & SQ_CS_DEFERRED) && !(rec->cs_flags & SQ_CS_PREPARED)) {
    char* text = rec->cs_text && rec->cs_text[0] ? sq_strdup(rec->cs_text[0]) : nullptr;
    if (!text) {
      if (int32_t rc = _sqclrca(st)) return rc;
      return fail(rec->cs_text ? -406 : -410);
    }
    sq_req_mark(st, &mark);
    int32_t rc = sq_prepare(rec, text, st);
    cexp_free(text);
    if (rc < 0) return rc;  // the record is gone with the failed prepare
    prepared_now = true;
  }
  int32_t rc = exec_prepared(rec, in, indesc, invals, out, outdesc, outopt, st);
  // A deferred prepare whose execution failed before anything was sent is
  // taken back with it: it must not go out with the next request.
  if (rc < 0 && prepared_now && rec->cs_id == -1 && sq_req_takeback(st, &mark))
    rec->cs_flags &= ~(SQ_CS_PREPARED | SQ_CS_BYPREPARE);
  return rc;
}

}  // extern "C"

namespace {

int32_t exec_prepared(sqlcurs_t* rec, sqlda* in, const char* indesc, valrec_t* invals, sqlda* out,
                      const char* outdesc, int32_t outopt, sqlthread_t* st) {
  if (int32_t rc = _sqclrca(st)) return rc;
  if (!rec) return fail(-404);
  if (rec->cs_id == -1 && !(rec->cs_flags & SQ_CS_DEFERRED)) return fail(-410);
  if (rec->cs_flags & SQ_CS_LINKED) return fail(-765);
  if (rec->cs_type == 2 || rec->cs_type == 56) return sq_exec_desc(rec, in, indesc, invals, out, outdesc, outopt, st);
  return sq_execute(rec, in, indesc, invals, 0, st);
}

}  // namespace

extern "C" {

int32_t sqli_exec_immed(const char* text) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  sqlcurs_t rec{};
  _sqsetup(&rec);
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  rec.cs_id = -1;
  if (sq_send_prepare(st, text) != 0) return code_of(st);
  if (server_defers(st) && (st->st_stmtflags & ST_DEFER_PREPARE)) {
    sq_send_describe_deferred(st);
    sq_send_prepare_end(st);
    rec.cs_flags |= SQ_CS_DEFERRED;
  } else {
    sq_send_describe(st);
    sq_send_prepare_end(st);
    sq_getreplies(&rec, 0, st);
  }
  if (code_of(st) >= 0) {
    _sqclrca(st);
    st->st_sqlca->sqlerrd[2] = 0;
    rec.cs_flags |= SQ_CS_PREPARED;
    sq_execute(&rec, nullptr, nullptr, nullptr, 1, st);
  }
  sq_curs_clear(&rec);
  return code_of(st);
}

}  // extern "C"
