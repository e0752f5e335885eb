// Cursors from DECLARE to FREE: declaration on a text or a prepared
// statement, OPEN (sent at once, or kept for the first FETCH under OPTOFC),
// CLOSE, FREE, the AUTOFREE and deferred-prepare settings, the kept input
// values of a deferred OPEN, and what COMMIT and ROLLBACK do to open
// cursors.
#include <cstring>

#include "cursor_internal.h"
#include "oldlayout_internal.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/stmt.h"
#include "sysdesc_internal.h"
#include "xfer_internal.h"

namespace {

using sqcurs::code_of;
using sqcurs::fail;
using sqcurs::caps;

// Gives false without a current connection, so callers need no check of their own before asking.
bool ansi(sqlthread_t* st) { return st->st_curconn && st->st_curconn->cn_warn[1]; }
bool releasing(sqlthread_t* st) { return st->st_curconn && st->st_curconn->cn_stmtrelease; }
int32_t optmsg() { return *fnOptMsg(); }

void free_text(char** pieces) {
  if (!pieces) return;
  for (char** p = pieces; *p; ++p) cexp_free(*p);
  cexp_free(pieces);
}

// A null array counts as zero pieces, the same as an empty one, so a record that holds no text can
// be compared without a special case.
int32_t count_pieces(char* const* p) {
  int32_t n = 0;
  while (p && p[n]) ++n;
  return n;
}

// The kept text equals the pieces given (the last one without its
// trailing blanks).
bool same_text(char* const* kept, char* const* pieces) {
  // The trimming here must mirror copy_text. Kept {"select a ", "from t"} matches given {"select a
  // ", "from t  "}: the blank ending the first piece counts, those ending the last do not. If the
  // two rules differed, declaring the same text again would look like a change and close the
  // record.
  int32_t n = count_pieces(pieces);
  if (count_pieces(kept) != n) return false;
  for (int32_t i = 0; i < n; ++i) {
    size_t len = std::strlen(pieces[i]);
    if (i == n - 1)
      while (len > 0 && pieces[i][len - 1] == ' ') --len;
    if (std::strlen(kept[i]) != len || std::memcmp(kept[i], pieces[i], len) != 0) return false;
  }
  return true;
}

char** copy_text(char* const* pieces) {
  int32_t n = count_pieces(pieces);
  // The zeroed extra slot is the null terminator. Unfilled slots are null too, so free_text stops
  // at the right place when a later piece can't be allocated.
  auto** out = static_cast<char**>(cexp_calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!out) return nullptr;
  for (int32_t i = 0; i < n; ++i) {
    size_t len = std::strlen(pieces[i]);
    if (i == n - 1)
      while (len > 0 && pieces[i][len - 1] == ' ') --len;
    out[i] = static_cast<char*>(cexp_malloc(len + 1));
    if (!out[i]) {
      free_text(out);
      return nullptr;
    }
    std::memcpy(out[i], pieces[i], len);
    out[i][len] = '\0';
  }
  return out;
}

void both(sqlcurs_t* c, uint32_t set, uint32_t clear) {
  // Clearing comes before setting, so a bit named in both masks ends up set. The linked record
  // gets the same change, which keeps a statement and its cursor agreeing on these settings.
  c->cs_flags = (c->cs_flags & ~clear) | set;
  if (c->cs_linked) c->cs_linked->cs_flags = (c->cs_linked->cs_flags & ~clear) | set;
}

// The kept values of a deferred OPEN are dropped.
void drop_pending(sqlcurs_t* c) {
  sq_curs_freeinput(c);
  cexp_free(c->cs_saveddesc);
  c->cs_saveddesc = nullptr;
  c->cs_defopen = 0;
}

// The close routine shared by CLOSE (freeing 0) and FREE (1).
int32_t close_routine(sqlcurs_t* c, int32_t freeing, sqlthread_t* st) {
  // An id of -1 means there is no server statement to close, so nothing is sent and just the local
  // state below is reset.
  if (c->cs_id != -1) {
    if (c->cs_type == 6) {
      st->st_sqlca->sqlerrd[2] = 0;
      // Rows still buffered in an insert cursor must reach the server before the close. If that
      // fails, the routine returns before the flags are reset, so the cursor still counts as open.
      if (sq_put_buffered(c)) {
        if (sq_put_flush(c, st) == 0) sq_getreplies(c, 0, st);
        if (code_of(st) < 0) return code_of(st);
        c->cs_pending = 0;
      }
    }
    // Both flags together mean the server has already closed and freed the statement, so no
    // message may name its id again.
    const bool srvfreed = (c->cs_flags & SQ_CS_SRVFREE) && (c->cs_flags & SQ_CS_SRVCLOSED);
    if (!srvfreed) {
      if (c->cs_type != 6 || !(c->cs_flags & SQ_CS_END) || true) sq_send_stmtid(st, c->cs_id);
      // A cursor on a text gives its statement back with the close under
      // the release setting; one on a prepared statement keeps it.
      const bool release = (freeing || releasing(st)) && !(c->cs_flags & SQ_CS_PREPARED) && !c->cs_linked;
      if (release) sq_send_release(st);
      else sq_send_close(st);
      sq_getreplies(c, optmsg(), st);
      if (c->cs_type == 6 && c->cs_varcount > 0 && code_of(st) >= 0) st->st_sqlca->sqlerrd[2] = c->cs_pending;
      c->cs_pending = 0;
      if (release && code_of(st) >= 0) {
        // The statement is gone on the server: the next OPEN sends the text.
        char** text = c->cs_text;
        // Keeps what the declaration and the AUTOFREE settings chose and drops the run-time bits,
        // such as SQ_CS_SRVFREE and SQ_CS_USEID, that described the released statement.
        uint32_t keep = c->cs_flags & (SQ_CS_CURSOR | SQ_CS_SCROLL | 0x1000 | 0x400 | 0x800);
        // The text is taken off the record while sq_curs_freebufs runs and put back afterwards,
        // because the next OPEN needs it to send the statement again.
        c->cs_text = nullptr;
        sq_curs_freebufs(c, st);
        c->cs_text = text;
        c->cs_flags = keep;
        c->cs_type = -1;
      }
    }
  }
  // Reached with or without a server exchange, so after a failed close request the record still
  // counts as closed locally.
  c->cs_flags &= ~(SQ_CS_OPEN | SQ_CS_END | SQ_CS_USEID);
  c->cs_nrows = 0;
  c->cs_bufpos = c->cs_buf;
  drop_pending(c);
  return code_of(st);
}

// At most one of hv and vals is set, and n counts its entries. Code that takes both looks at hv
// first and uses vals when hv is null.
struct Inputs {
  int32_t n = 0;
  sqlda_entry* hv = nullptr;
  valrec_t* vals = nullptr;
};

// Declaration on a text, shared by both forms of DECLARE.
int32_t declare_text(sqlcurs_t*& rec, char** pieces, sqlda* in, sqlda* out, int32_t flags, sqlthread_t* st) {
  // rec is a reference because redeclaring a cursor that stood on a prepared statement frees its
  // record and locates a new one by name. After this call the caller must use the updated pointer.
  if (rec->cs_id != -1) {
    if ((rec->cs_flags & (SQ_CS_CURSOR | SQ_CS_PREPARED)) == (SQ_CS_CURSOR | SQ_CS_PREPARED)) {
      // The name is copied out first, since the free below removes the record that holds it. The
      // zeroed buffer keeps the copy terminated, at up to 129 characters.
      char name[130] = {};
      if (rec->cs_name) std::strncpy(name, rec->cs_name, sizeof name - 1);
      if (sqli_curs_free(0, rec) < 0) return code_of(st);
      rec = sqli_curs_locate(0, name, 0);
      if (!rec) return fail(-404);
    } else if (!same_text(rec->cs_text, pieces) || (rec->cs_flags & SQ_CS_CURSOR) ||
               (rec->cs_flags & 0x1020) != (static_cast<uint32_t>(flags) & 0x1020)) {
      // Reached when the text differs, the record is already a cursor, or the 0x1020 bits change.
      // Otherwise the record keeps its server statement without a close.
      if (sqli_curs_close(0, rec) < 0) return code_of(st);
    }
  }
  sqlda_entry* inv = in && in->count > 0 ? in->items : nullptr;
  sqlda_entry* outv = out && out->count > 0 ? out->items : nullptr;
  // Converted older arrays kept here are the record's until it is set up
  // again or removed; those it held before and keeps no more go now.
  sq_oldconv_keep(rec, inv, outv, st);
  _sqsetup(rec);
  rec->cs_nin = in ? in->count : 0;
  rec->cs_invals = inv;
  rec->cs_nout = out ? out->count : 0;
  rec->cs_outvars = outv;
  if (!pieces || !pieces[0]) return fail(-404);
  // The copy is made before the old text is freed, so a failed allocation returns -406 with
  // cs_text still untouched by this step.
  char** text = copy_text(pieces);
  if (!text) return fail(-406);
  free_text(rec->cs_text);
  rec->cs_text = text;
  // The 0x1020 bits are replaced, not added to. A record holding 0x20 that is redeclared with
  // flags 0x1000 ends with 0x1000 and without 0x20.
  rec->cs_flags = (rec->cs_flags & ~0x1020u) | SQ_CS_CURSOR | (static_cast<uint32_t>(flags) & 0x1020);
  // A cursor name that is a keyword raises warnings when DBANSIWARN is set; the declaration itself
  // still goes through.
  if (dlx_getenv("DBANSIWARN") && rec->cs_name && a_kwcheck(rec->cs_name)) {
    st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
    st->st_sqlca->sqlwarn.sqlwarn5 = 'W';
    sq_diag_warn(5);
  }
  if (code_of(st) == 0) sq_diag_record(st);
  return code_of(st);
}

// Sends the statement text with its describe request (OPEN step 8);
// 0 or the SQLCODE. *sent111 tells whether request 111 went out.
int32_t send_text(sqlcurs_t* c, Inputs& in, bool defer, bool* sent111, sqlthread_t* st) {
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  // Runs before the command is sent, so bad input values stop the OPEN before the statement text
  // goes out. The value list is passed when there is no item array.
  if (int32_t rc = sq_check_terminators(st, in.n, in.hv, in.hv ? nullptr : in.vals)) return rc;
  if (sq_send_command(st, sq_text_paramcount(c->cs_text), c->cs_text) != 0) return code_of(st);
  const bool defprep = st->st_stmtflags & ST_DEFER_PREPARE;
  // The deferred form needs a server capability and either the thread's setting or the cursor's
  // own flag. *sent111 then tells OPEN not to send a statement id after it.
  if ((caps(st) & (SQ_CAP_20 | SQ_CAP_40)) && (defprep || (c->cs_flags & SQ_CS_DEFERRED))) {
    sq_send_describe_deferred(st);
    *sent111 = true;
  } else {
    sq_send_describe(st);
  }
  sq_send_prepare_end(st);
  // Replies stay unread when both the prepare and the OPEN are deferred; otherwise they are read
  // now, and any description they bring is offered to the linked statement.
  if (!(defprep && defer)) {
    sq_getreplies(c, 0, st);
    sq_curs_sharedesc(c);
  }
  // -586 is let through as a non-failure, as it is after the open request in sqli_curs_open.
  if (code_of(st) < 0 && code_of(st) != -586) {
    c->cs_flags &= ~(SQ_CS_OPEN | SQ_CS_END);
    return code_of(st);
  }
  return 0;
}

}  // namespace

extern "C" {

void sq_curs_sharedesc(sqlcurs_t* c) {
  sqlcurs_t* stmt = c ? c->cs_linked : nullptr;
  // The statement takes the description when it has neither columns nor a buffer of its own. A
  // repeated call after a successful copy therefore changes nothing.
  if (stmt && c->cs_cols && stmt->cs_cols != c->cs_cols && !stmt->cs_cols && !stmt->cs_buf) {
    sq_curs_copydesc(stmt, c);
    stmt->cs_flags |= SQ_CS_PREPARED;
  }
}

int32_t sq_type_fixedlen(int32_t type) {
  // The mask drops bit 15 and keeps the other flag bits. 0x800D becomes 13 and gives 1, while
  // 0x10D stays 269 and gives 0.
  switch (type & 0x7FFF) {
    case 0: case 13: case 15: case 16: case 100: case 109: case 114: case 116: return 1;
    default: return 0;
  }
}

int32_t sq_open_deferrable(const sqlcurs_t* c, sqlthread_t* st) {
  return st->st_curconn && st->st_curconn->cn_optofc && (caps(st) & SQ_CAP_BASE) && c->cs_type != 6;
}

int32_t sq_autofree_applies(const sqlcurs_t* c, sqlthread_t* st) {
  // The cursor's own choice wins over the thread's: 0x400 turns AUTOFREE on, 0x800 turns it off,
  // and with neither bit the thread setting decides.
  if (c->cs_flags & 0x400) return 1;
  if (c->cs_flags & 0x800) return 0;
  return (st->st_stmtflags & ST_AUTOFREE) != 0;
}

void sq_curs_freeinput(sqlcurs_t* c) {
  if (!c) return;
  cexp_free(c->cs_savedin);  // one block: header, items and their data
  c->cs_savedin = nullptr;
}

// The copy is one block: the sqlda header, the items, then each item's
// value, indicator, name and indicator data, each 8-byte aligned.
int32_t sq_curs_saveinput(sqlcurs_t* c, int32_t count, const sqlda_entry* items, const sqlda* desc,
                          const char* descname) {
  sq_curs_freeinput(c);
  // A negative count, or a count without items, is treated as no input. A block with just the
  // header is still made, so an OPEN without values has a kept copy too.
  if (count < 0 || (count > 0 && !items)) count = 0;
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
  auto align = [](size_t n) { return (n + 7) & ~static_cast<size_t>(7); };
  auto data_size = [](const sqlda_entry& e) -> int64_t {
    if (!e.data) return 0;
    // With no declared length, a string type is measured by its terminator, so the data must end
    // in a zero byte. The extra 1 copies that byte as well.
    if (e.length <= 0 && sq_type_fixedlen(e.type)) return static_cast<int64_t>(std::strlen(e.data)) + 1;
    if (e.length <= 0) {
      // A fixed-size value of declared length 0 is copied by its type's size.
      int32_t sz = rtypmsize(e.type & 0x7FFF, 0);
      return sz > 0 ? sz : 0;
    }
    int32_t sz = rtypmsize(e.type & 0x7FFF, e.length);
    return sz > 0 ? sz : e.length;
  };
  auto ind_size = [](const sqlda_entry& e) -> int64_t {
    if (!e.ind_data || e.ind_type == -1) return 0;
    int32_t sz = e.ind_length > 0 ? e.ind_length : rtypmsize(e.ind_type & 0x7FFF, e.ind_length);
    // A string indicator without a declared length is measured to its terminator, replacing the
    // size just taken from its type.
    if (sq_type_fixedlen(e.ind_type) && e.ind_length <= 0) sz = static_cast<int32_t>(std::strlen(e.ind_data)) + 1;
    return sz > 0 ? sz : 0;
  };
  size_t total = align(sizeof(sqlda)) + align(sizeof(sqlda_entry) * static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const sqlda_entry& e = items[i];
    // This sum must match, part by part, how far p moves in the copy loop, or the copy runs past
    // the block. A 4-byte value with no indicator data and the name "id" takes 8 + 8 + 8 = 24
    // bytes.
    total += align(static_cast<size_t>(data_size(e))) + align(sizeof(int16_t)) + align(static_cast<size_t>(ind_size(e)));
    if (e.name) total += align(std::strlen(e.name) + 1);
  }
  // Zeroed memory leaves data, ind_data and name null for items that have none, as the loop sets
  // those pointers just when there is something to copy.
  auto* block = static_cast<char*>(cexp_calloc(1, total));
  if (!block) return fail(-406);
  auto* d = reinterpret_cast<sqlda*>(block);
  auto* out = reinterpret_cast<sqlda_entry*>(block + align(sizeof(sqlda)));
  char* p = block + align(sizeof(sqlda)) + align(sizeof(sqlda_entry) * static_cast<size_t>(count));
  d->count = static_cast<int16_t>(count);
  d->items = count > 0 ? out : nullptr;
  if (descname && desc && desc->name[0]) std::memcpy(d->name, desc->name, sizeof d->name);
  if (desc) d->allocated = desc->allocated;
  for (int32_t i = 0; i < count; ++i) {
    const sqlda_entry& e = items[i];
    sqlda_entry& o = out[i];
    o.type = e.type;
    o.length = e.length;
    o.ind_type = e.ind_type;
    o.ind_length = e.ind_length;
    o.ext_id = e.ext_id;
    o.ext_name = e.ext_name;
    o.ext_name_len = e.ext_name_len;
    o.ext_owner = e.ext_owner;
    o.ext_owner_len = e.ext_owner_len;
    o.source_type = e.source_type;
    o.source_id = e.source_id;
    int64_t ds = data_size(e);
    if (e.data && ds > 0) {
      o.data = p;
      std::memcpy(p, e.data, static_cast<size_t>(ds));
      p += align(static_cast<size_t>(ds));
    }
    // The copy gets an indicator even if the item had none, with 0 standing for a present value.
    o.ind = reinterpret_cast<int16_t*>(p);
    *o.ind = e.ind ? *e.ind : 0;
    // An item with neither data nor indicator has no value to send, so the copy is marked null.
    if (!e.data && !e.ind) *o.ind = -1;
    p += align(sizeof(int16_t));
    int64_t is = ind_size(e);
    if (is > 0) {
      o.ind_data = p;
      std::memcpy(p, e.ind_data, static_cast<size_t>(is));
      p += align(static_cast<size_t>(is));
    }
    if (e.name) {
      o.name = p;
      std::memcpy(p, e.name, std::strlen(e.name) + 1);
      p += align(std::strlen(e.name) + 1);
    }
  }
  c->cs_savedin = block;
  return 0;
}

int32_t sqli_curs_decl_stat(int32_t, sqlcurs_t* rec, const char* name, char** pieces, sqlda* in, sqlda* out,
                            int32_t flags, void* collbind, void* collhv, int32_t cw1, int32_t cw2, int32_t coll) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (coll)
    return sqli_curs_decl_coll(rec, name, pieces, in, out, static_cast<collitem_t*>(collbind),
                               static_cast<const char*>(collhv), cw1, cw2);
  if (!rec) return fail(-404);
  return declare_text(rec, pieces, in, out, flags, st);
}

int32_t sqli_curs_decl_dynm(int32_t, sqlcurs_t* rec, const char* name, sqlcurs_t* stmt, int32_t flags,
                            int32_t coll) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (coll || (stmt && stmt->cs_collstmt)) return sqli_curs_decl_dynm_coll(rec, name, stmt);
  if (!rec) return fail(-404);
  // A record that owns a server statement from its own text gives it up before it moves to a
  // prepared one. One already on a prepared statement is freed and located again inside
  // declare_text.
  if (rec->cs_id != -1 && !(rec->cs_flags & SQ_CS_PREPARED)) sq_stmt_release(rec, st);
  if (!stmt || !stmt->cs_text || !stmt->cs_text[0]) return fail(-481);
  // The cursor gets its own copy of the statement's text. No input or output items are passed, so
  // it starts without declared ones.
  if (declare_text(rec, stmt->cs_text, nullptr, nullptr, flags, st) < 0) return code_of(st);
  // A statement is linked to one cursor at a time. If it is already linked, the new cursor still
  // gets the text and SQ_CS_PREPARED, but no link is made here.
  if (!(stmt->cs_flags & SQ_CS_LINKED)) {
    stmt->cs_linked = rec;
    stmt->cs_flags |= SQ_CS_LINKED;
    sq_curs_copydesc(rec, stmt);
    // Of these four bits the statement keeps those the cursor also has. If both hold 0x400 it
    // stays, while an 0x800 found on the statement alone is cleared.
    stmt->cs_flags &= ~((0x400u | 0x800u | SQ_CS_SRVFREE | SQ_CS_CLOSED) & ~rec->cs_flags);
    rec->cs_linked = stmt;
  }
  rec->cs_flags |= SQ_CS_PREPARED;
  return code_of(st);
}

int32_t sqli_curs_open(int32_t, sqlcurs_t* rec, sqlda* in, const char* descname, valrec_t* vals, int32_t mode,
                       int32_t reopt) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  // Cleared before anything else, since CLOSE and FREE read this bit as "already closed by the
  // server" and would send no close for the new opening.
  if (rec) rec->cs_flags &= ~SQ_CS_SRVCLOSED;
  if (rec && rec->cs_collstmt) {
    if (int32_t rc = _sqclrca(st)) return rc;
    // Wraps the declared input values in a descriptor on the stack, so the collection code sees
    // one form of input whether or not the caller passed its own.
    sqlda declared{};
    declared.count = rec->cs_nin;
    declared.items = rec->cs_invals;
    sqlda* vin = in ? in : &declared;
    if (sq_curs_colltype_check(rec, vin) < 0) return code_of(st) ? code_of(st) : fail(-1825);
    return sqli_curs_open_coll(rec, vin, descname);
  }
  // A value list is read while OPEN runs: such an OPEN goes at once, as the
  // copy kept for the first FETCH holds a descriptor or the declared values
  // only (the FETCH sent those instead of the list).
  const bool defer = rec && sq_open_deferrable(rec, st) && !(vals && !in && !descname);
  // A deferred PREPARE reaching its OPEN.
  if (rec && (rec->cs_flags & SQ_CS_PREPARED) && rec->cs_linked &&
      (rec->cs_linked->cs_flags & (SQ_CS_LINKED | SQ_CS_DEFERRED)) == (SQ_CS_LINKED | SQ_CS_DEFERRED) &&
      (!defer || rec->cs_defopen != 0)) {
    // The cursor takes over the id the statement has gained. SQ_CS_USEID records this, and without
    // it the test before sq_send_stmtid below would hold the id back.
    sqlcurs_t* stmt = rec->cs_linked;
    if (stmt->cs_id >= 0) {
      rec->cs_id = stmt->cs_id;
      rec->cs_flags |= SQ_CS_USEID;
    }
  }
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (rec && (caps(st) & (SQ_CAP_OLD7 | SQ_CAP_08)) && defer && sq_autofree_applies(rec, st) &&
      (rec->cs_flags & (SQ_CS_OPEN | SQ_CS_END)) == (SQ_CS_OPEN | SQ_CS_END) && (rec->cs_flags & SQ_CS_SRVFREE)) {
    sq_curs_drop(st, rec);  // the server freed it when it was exhausted
    _iqseterr(-404);
    return -1;
  }
  if (!rec || !rec->cs_text) return fail(-404);
  Inputs vin;
  sqlda* desc = in;
  if (descname) {
    desc = static_cast<sqlda*>(sq_desc_find(descname, st));
    if (!desc) return fail(-469);
  }
  // A named descriptor comes first, then the one passed in, then the value list, then the declared
  // values. A value list carries no count, so its length is the number of parameters in the text.
  if (desc) {
    vin.n = desc->count;
    vin.hv = desc->items;
  } else if (vals) {
    vin.n = sq_text_paramcount(rec->cs_text);
    vin.vals = vals;
  } else {
    vin.n = rec->cs_nin;
    vin.hv = rec->cs_invals;
  }
  rec->cs_flags &= ~SQ_CS_SCROLLFAIL;
  bool sent111 = false;
  // Without a server id the text must go first. An OPEN about to be kept skips this; it happens
  // when the kept OPEN is finally sent, with cs_defopen already 1.
  if ((!defer || rec->cs_defopen != 0) && rec->cs_id == -1) {
    if (int32_t rc = send_text(rec, vin, defer, &sent111, st)) return rc;
  }
  if (rec->cs_type == 6 && mode == 1) return fail(-416);
  if (defer && (rec->cs_defopen == 0 || mode != 2)) {
    // An OPEN in mode 0 is kept and returns 0; a later call in mode 2 finds cs_defopen 1 and
    // passes this block to send it. A second OPEN in between gets -586 on an ANSI connection;
    // elsewhere its values replace the kept ones.
    if (rec->cs_defopen != 0 && ansi(st)) {
      _iqseterr(-586);
      return -1;
    }
    drop_pending(rec);
    if (descname) {
      size_t len = std::strlen(descname);
      rec->cs_saveddesc = static_cast<char*>(cexp_malloc(len + 1));
      if (!rec->cs_saveddesc) {
        _iqseterr(-406);
        return -1;
      }
      std::memcpy(rec->cs_saveddesc, descname, len + 1);
    } else if (vin.hv || vin.n == 0) {
      // The values are copied now because the program may change its variables before the first
      // FETCH sends them.
      if (sq_curs_saveinput(rec, vin.n, vin.hv, in, nullptr) != 0) return -1;
    }
    // The argument is gone by the time the OPEN is sent, so the choice is stored as a flag.
    if (reopt) rec->cs_flags |= SQ_CS_REOPT;
    else rec->cs_flags &= ~SQ_CS_REOPT;
    // Must follow drop_pending, which sets it to 0.
    rec->cs_defopen = 1;
    sq_diag_record(st);
    return 0;
  }
  if (!defer && rec->cs_defopen == 1) {
    drop_pending(rec);  // an earlier OPEN never sent gives way to this one
    rec->cs_defopen = 0;
  }
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  if (int32_t rc = sq_check_terminators(st, vin.n, vin.hv, vin.hv ? nullptr : vin.vals)) return rc;
  if (!sent111 && !((rec->cs_flags & SQ_CS_PREPARED) && rec->cs_linked &&
                    (rec->cs_linked->cs_flags & SQ_CS_DEFERRED) && !(rec->cs_flags & SQ_CS_USEID)))
    sq_send_stmtid(st, rec->cs_id);
  if (rec->cs_name) sq_send_cursname(st, rec);
  if (rec->cs_flags & SQ_CS_SCROLL) sq_send_scroll(st);
  if (rec->cs_flags & 0x1000) sq_send_hold(st);
  if (rec->cs_type == 6) {
    // Opening an insert cursor that is still open first sends its buffered rows, so they are not
    // lost to the new opening.
    if ((rec->cs_flags & SQ_CS_OPEN) && sq_put_buffered(rec)) {
      if (sq_put_flush(rec, st) == 0) sq_getreplies(rec, 0, st);
      if (code_of(st) < 0) return code_of(st);
    }
  } else {
    st->st_blobcount = 0;
    int32_t rc = sq_send_invalues(st, vin.n, vin.hv, vin.vals);
    // Empties the local row buffer, so no row of an earlier opening can be taken for one of this.
    rec->cs_nrows = 0;
    rec->cs_bufpos = rec->cs_buf;
    rec->cs_firstrow = rec->cs_lastrow = 0;
    if (rc == 0) rc = sq_blob_send_all(vin.hv, vin.vals, vin.n, st);
    if (rc) {
      if (ansi(st)) sq_send_release(st);
      sq_getreplies(rec, optmsg(), st);
      if (code_of(st) == -276 && (rec->cs_flags & SQ_CS_SRVFREE)) sq_curs_drop(st, rec);
      // The replies are read first to leave the connection in step, then their code is cleared so
      // the caller gets the sending error rc.
      _sqclrca(st);
      return fail(rc);
    }
  }
  if ((caps(st) & (SQ_CAP_OLD7 | SQ_CAP_08)) && rec->cs_type != 6 && sq_autofree_applies(rec, st)) {
    sq_send_autofree(st);
    // Set on the linked record as well, so that closing or freeing either one takes into account
    // that the server frees the statement itself.
    both(rec, SQ_CS_SRVFREE, 0);
  }
  if ((caps(st) & SQ_CAP_BASE) && reopt) sq_send_open_alt(st);
  else sq_send_open(st);
  const bool linked_deferred = rec->cs_linked && (rec->cs_linked->cs_flags & SQ_CS_DEFERRED);
  // With cn_optofc set and mode 2 the replies are left unread here, so the test below sees just
  // errors raised while sending.
  if (!(st->st_curconn->cn_optofc && mode == 2)) sq_getreplies(rec, linked_deferred ? 0 : optmsg(), st);
  if (code_of(st) < 0 && code_of(st) != -586) {
    rec->cs_flags &= ~(SQ_CS_OPEN | SQ_CS_END);
    if (code_of(st) == -276 && (rec->cs_flags & SQ_CS_SRVFREE)) sq_curs_drop(st, rec);
    return code_of(st);
  }
  sq_curs_sharedesc(rec);
  // SQ_CS_USEID is set along with SQ_CS_OPEN because, on an ANSI connection, CLOSE accepts a
  // declared cursor as open when it has both.
  rec->cs_flags = (rec->cs_flags | SQ_CS_OPEN | SQ_CS_USEID) & ~SQ_CS_END;
  rec->cs_flags &= ~SQ_CS_CLOSED;
  if (rec->cs_type == 6) rec->cs_pending = 0;
  if (code_of(st) == 0) sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_curs_close(int32_t, sqlcurs_t* rec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  if (rec && rec->cs_collstmt) {
    // Closing a collection record that carries this flag does nothing and succeeds.
    if (rec->cs_flags & SQ_CS_BYPREPARE) {
      sq_diag_record(st);
      return 0;
    }
    return sqli_curs_close_coll(rec);
  }
  if (!rec || (!rec->cs_text && !(rec->cs_flags & SQ_CS_PREPARED))) return fail(-404);
  if (ansi(st)) {
    const bool declared = rec->cs_flags & SQ_CS_CURSOR;
    const bool open = declared ? (rec->cs_flags & (SQ_CS_OPEN | SQ_CS_USEID)) == (SQ_CS_OPEN | SQ_CS_USEID)
                               : (rec->cs_flags & SQ_CS_OPEN) != 0;
    // On an ANSI connection, closing a cursor that isn't open is error -259, but an OPEN still
    // kept for the first FETCH counts as open. Other connections skip this test.
    if (!open && rec->cs_defopen != 1) return fail(-259);
  }
  const bool defer = sq_open_deferrable(rec, st);
  // The server has already closed this cursor, so just the local state is reset and no message is
  // sent. Scroll cursors take the normal close below.
  if (defer && (rec->cs_flags & SQ_CS_SRVCLOSED) && !(rec->cs_flags & SQ_CS_SCROLL)) {
    drop_pending(rec);
    rec->cs_flags &= ~SQ_CS_OPEN;
    sq_diag_record(st);
    if (rec->cs_flags & SQ_CS_SRVFREE) sq_curs_drop(st, rec);
    return code_of(st);
  }
  if (rec->cs_defopen == 1) drop_pending(rec);  // never sent: nothing to close on the server
  if (defer) rec->cs_defopen = 0;
  // Read before close_routine, whose release path rewrites cs_flags and loses this bit.
  const bool srvfree = rec->cs_flags & SQ_CS_SRVFREE;
  close_routine(rec, 0, st);
  if (srvfree) {
    sq_diag_record(st);
    both(rec, SQ_CS_CLOSED, 0);
    return code_of(st);
  }
  if (code_of(st) == 0) sq_diag_record(st);
  both(rec, SQ_CS_CLOSED, 0);
  return code_of(st);
}

int32_t sqli_curs_free(int32_t, sqlcurs_t* rec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  if (rec && rec->cs_collstmt) return sqli_curs_free_coll(rec);
  if (!rec) return fail(-404);
  // Saved before close_routine can clear SQ_CS_OPEN, since the test after it needs the state at
  // entry.
  const bool open_srvfree = (rec->cs_flags & SQ_CS_OPEN) && (rec->cs_flags & SQ_CS_SRVFREE);
  if (!(rec->cs_flags & SQ_CS_LINKED)) {
    if ((rec->cs_flags & SQ_CS_OPEN) && (rec->cs_text || (rec->cs_flags & SQ_CS_PREPARED))) {
      if (!(open_srvfree && (rec->cs_flags & SQ_CS_SRVCLOSED))) close_routine(rec, 1, st);
    } else if (!(rec->cs_flags & SQ_CS_OPEN) && rec->cs_id != -1 && !rec->cs_linked && rec->cs_type != 1 &&
               rec->cs_type != 38 &&
               !((rec->cs_flags & SQ_CS_SRVFREE) && (rec->cs_flags & SQ_CS_CLOSED))) {
      // The cursor isn't open but still has a server statement, so a release is enough. Linked
      // records, types 1 and 38, and statements the server freed at close don't come here.
      sq_send_stmtid(st, rec->cs_id);
      sq_send_release(st);
      sq_getreplies(rec, optmsg(), st);
    }
  }
  drop_pending(rec);
  if (!(open_srvfree && (rec->cs_flags & SQ_CS_SRVCLOSED)) || true) {
    if (rec->cs_name) {
      rec->cs_flags &= ~SQ_CS_TYPESTATE;
      // Read before the record is removed, so the result reports the exchange with the server
      // whatever the removal does to the code.
      int32_t code = code_of(st);
      sq_curs_remove(rec, st);
      if (code == 0) sq_diag_record(st);
      return code;
    }
  }
  if (code_of(st) == 0) sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_autofree_set(int32_t, sqlcurs_t* rec, int32_t mode) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -406;
  if (int32_t rc = _sqclrca(st)) return rc;
  // Modes 2 and 3 switch AUTOFREE on and off for the thread and need no record. Mode 0 switches it
  // on for one cursor, and other values switch it off.
  if (mode == 2 || mode == 3) {
    if (mode == 2) st->st_stmtflags = static_cast<uint16_t>((st->st_stmtflags | ST_AUTOFREE) & ~ST_AUTOFREE_OFF);
    else st->st_stmtflags = static_cast<uint16_t>((st->st_stmtflags | ST_AUTOFREE_OFF) & ~ST_AUTOFREE);
  } else {
    if (!rec || (!rec->cs_text && !(rec->cs_flags & SQ_CS_PREPARED))) return fail(-404);
    if (rec->cs_flags & SQ_CS_BYPREPARE) return fail(-276);
    // The opposite bit must be cleared too: sq_autofree_applies tests 0x400 first, so a leftover
    // 0x400 would override a later 0x800.
    if (mode == 0) both(rec, 0x400, 0x800);
    else both(rec, 0x800, 0x400);
  }
  if (code_of(st) == 0) sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_defprep_set(int32_t mode) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -406;
  if (int32_t rc = _sqclrca(st)) return rc;
  // A mode other than 0 or 1 leaves the setting as it is and still succeeds.
  if (mode == 1) st->st_stmtflags |= ST_DEFER_PREPARE;
  else if (mode == 0) st->st_stmtflags = static_cast<uint16_t>(st->st_stmtflags & ~ST_DEFER_PREPARE);
  sq_diag_record(st);
  return code_of(st);
}

int32_t sq_curs_txend_type(int32_t type, sqlthread_t* st) {
  if (!st || !st->st_curconn) return 0;
  // The records of the connection: a walk over a snapshot, since CLOSE
  // may remove a record that AUTOFREE freed.
  sqlcurs_node_t* n = static_cast<sqlcurs_node_t*>(st->st_curconn->cn_stmts);
  while (n) {
    sqlcurs_node_t* next = n->cn_next;
    sqlcurs_t* c = &n->cn_curs;
    // A first OPEN that is still kept has not set this flag, so the end of a transaction leaves it
    // waiting for its FETCH.
    if (c->cs_flags & SQ_CS_OPEN) {
      if (c->cs_type == 6) {
        // COMMIT sends the buffered rows and ROLLBACK drops them. Both must happen before the
        // close below, which would otherwise send whatever is still buffered.
        if (type == 35 && sq_put_buffered(c)) {
          if (sq_put_flush(c, st) == 0) sq_getreplies(c, optmsg(), st);
          if (code_of(st) < 0) return -1;
        } else if (type == 36) {
          sq_put_drop(c);
        }
      }
      // Cursors with 0x1000, for which OPEN calls sq_send_hold, stay open across the transaction.
      // Records that aren't declared cursors are passed over as well.
      if (!(c->cs_flags & 0x1000) && (c->cs_flags & SQ_CS_CURSOR)) {
        // A failed close ends the walk, and its code is what the function returns.
        if (sqli_curs_close(0, c) < 0) break;
      }
    }
    n = next;
  }
  return code_of(st);
}

}  // extern "C"
