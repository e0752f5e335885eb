// Statements on collection and row variables: collection variables of the
// program, the type text of a collection host variable, the text lists of a
// statement record, prepare, declare, open, fetch, put, flush, close, free,
// describe and execute of collection statements, the singleton SELECT and
// INSERT, UPDATE and DELETE on a collection variable. They run on the
// variable's record and never reach the server (only the release of a
// server copy does).
#include <cstring>
#include <vector>

#include "sqlrt/bytes.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/stmt.h"
#include "sqlrt/typeinfo.h"
#include "../core/conn_internal.h"
#include "../core/sysdesc_internal.h"

namespace {

// The low byte of a type word holds the base type and the bits above it are flags, so 0x0813 and
// 0x0013 both give 19.
int base(int t) { return t & 0xff; }

// The result may be null when neither side has described the type, so callers test it before
// reading entries.
colltypeinfo_t* ti_of(const collvar_t* c) { return c->cl_typed ? c->cl_typeinfo : c->cl_svr_typeinfo; }
// A variable without type information, or with no entries, counts as a collection rather than a
// row.
bool row_var(const collvar_t* c) {
  const colltypeinfo_t* ti = ti_of(c);
  return ti && ti->nfields > 0 && base(ti->entries[0].type) == SQLT_ROW;
}

// The statement prologue: the thread's block, the status cleared, the row
// count 0; null with *rc set when the statement cannot start.
sqlthread_t* begin(int32_t* rc) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) {
    *rc = -1;
    return nullptr;
  }
  // A refusal here leaves its code in the thread's status, so that code is handed back rather than
  // a fixed one.
  if (_sqclrca(st) != 0) {
    *rc = *st->st_sqlcode;
    return nullptr;
  }
  st->st_sqlca->sqlerrd[2] = 0;
  return st;
}
// Posts the code and returns what the thread's status holds afterwards, so the return value and
// the program's SQLCODE agree.
int32_t fail(sqlthread_t* st, int32_t code) {
  _iqseterr(code);
  return *st->st_sqlcode;
}
// Any code but 0 goes through fail, including a positive one such as 100. Callers that don't want
// a positive code reported turn it into 0 first.
int32_t result(sqlthread_t* st, int32_t rc) {
  if (rc != 0) return fail(st, rc);
  sq_diag_record(st);
  return *st->st_sqlcode;
}

// A host variable naming a collection or row.
bool coll_host(int t) {
  // A base type of 19 to 23 is accepted whatever its flag bits. The host type codes are tested
  // whole first and then without bit 0x80; in that masked form a collection code also needs
  // 0x8000, while a row code needs nothing more.
  const int low = t & 0xff;
  if (low >= 19 && low <= 23) return true;
  if (t == host_collection || t == host_row) return true;
  return ((t & 0x7f) == host_collection && (t & 0x8000)) || (t & 0x7f) == host_row;
}
// Its record: -1817 not a collection, -1814 no record, -1815 no descriptor.
int32_t coll_of(const sqlda_entry* hv, collvar_t** out, bool need_desc) {
  // The checks run in this order, and *out is written only when all of them pass, so a caller must
  // not use it after a nonzero result. With need_desc false, a variable that has no type
  // description yet is let through.
  if (!hv || !coll_host(hv->type)) return -1817;
  auto* c = reinterpret_cast<collvar_t*>(hv->data);
  if (!c) return CL_E_NOCOLLREC;
  if (need_desc && !ti_of(c)) return CL_E_NODESC;
  *out = c;
  return 0;
}

// The list ends at an item whose type, length and value are all zero, and that item is copied too.
// The copy is shallow: ci_value still points to the caller's storage. A null result means either
// no list or no memory, which keep_statement tells apart by looking at its argument.
collitem_t* copy_items(const collitem_t* items) {
  if (!items) return nullptr;
  size_t n = 0;
  while (items[n].ci_type || items[n].ci_len || items[n].ci_value) ++n;
  auto* c = static_cast<collitem_t*>(cexp_malloc((n + 1) * sizeof(collitem_t)));
  if (c) std::memcpy(c, items, (n + 1) * sizeof(collitem_t));
  return c;
}
// Names lie in fixed slots of COLL_NAME_SLOT bytes, and a slot starting with a zero byte ends
// them. Only the used slots are copied, because the zeroed allocation already supplies the end
// slot; of the source's end slot just the first byte is read.
char* copy_names(const char* names) {
  if (!names) return nullptr;
  size_t n = 0;
  while (names[n * COLL_NAME_SLOT]) ++n;
  const size_t bytes = (n + 1) * COLL_NAME_SLOT;
  auto* c = static_cast<char*>(cexp_calloc(1, bytes));
  if (c) std::memcpy(c, names, n * COLL_NAME_SLOT);
  return c;
}

collvar_t* coll_rec(sqlcurs_t* r) { return static_cast<collvar_t*>(r->cs_coll); }

// The record's own inputs or outputs as a list.
sqlda own_list(int16_t n, sqlda_entry* e) {
  sqlda d{};
  d.count = n;
  d.items = e;
  return d;
}

// Resets a record for a new collection statement: the core releases its
// client side, the collection block goes.
void reset(sqlcurs_t* r, sqlthread_t* st) {
  // The release must come first, since it closes a position that may still be open and frees the
  // copied items. The name, cs_id, cs_type and cs_linked are left alone here; keep_statement sets
  // the type and id afterwards.
  sqli_curs_coll_release(r);
  free_text_list(r->cs_text);
  r->cs_text = nullptr;
  sq_curs_freebufs(r, st);
  r->cs_flags = 0;
  r->cs_coll = nullptr;
  r->cs_collstmt = 0;
  r->cs_nin = r->cs_nout = 0;
  r->cs_invals = r->cs_outvars = nullptr;
}

// Items, names, type and insert position of a collection statement.
int32_t keep_statement(sqlcurs_t* r, collitem_t* items, const char* names, int32_t type,
                       int32_t position) {
  // On -406 the block stays on the record with whatever was copied, and the next reset or free
  // releases it.
  collstmt_t* b = sqli_curs_collblock(r, 1);
  if (!b) return -406;
  r->cs_collstmt = 1;
  r->cs_type = static_cast<int16_t>(type);
  // An id of 0 sets a kept collection statement apart from a deferred one, whose id is -1 and
  // which describe refuses with -410.
  r->cs_id = 0;
  b->cs_items = copy_items(items);
  b->cs_fieldnames = copy_names(names);
  b->cs_inspos = position;
  // A null copy is an error only where there was something to copy; a statement without items or
  // names is valid.
  if ((items && !b->cs_items) || (names && !b->cs_fieldnames)) return -406;
  return 0;
}

int32_t count_of(const sqlda* d) { return d ? d->count : 0; }

// Writes *rc only when the descriptor is not found, so callers test the pointer and then pass rc
// on.
sqlda* named_desc(const char* name, sqlthread_t* st, int32_t* rc) {
  auto* d = static_cast<sqlda*>(sq_desc_find(name, st));
  if (!d) *rc = -469;
  return d;
}

bool has_placeholder(const collitem_t* it) {
  for (; it && (it->ci_type || it->ci_len || it->ci_value); ++it)
    if (it->ci_type == CI_PLACEHOLDER) return true;
  return false;
}

}  // namespace

extern "C" {

// The block is made on first need and belongs to the record. With create 0, null means that the
// record has no collection block; with create 1, it means no record or no memory. A new block is
// zeroed, so it starts closed and without items, names or buffer.
collstmt_t* sqli_curs_collblock(sqlcurs_t* rec, int create) {
  if (!rec) return nullptr;
  auto* b = static_cast<collstmt_t*>(rec->cs_collhostvar);
  if (!b && create) {
    b = static_cast<collstmt_t*>(cexp_calloc(1, sizeof(collstmt_t)));
    rec->cs_collhostvar = b;
  }
  return b;
}

void sqli_curs_coll_release(sqlcurs_t* rec) {
  collstmt_t* b = sqli_curs_collblock(rec, 0);
  if (!b) return;
  // An open position is closed while the block still exists, because the position is stored inside
  // it. The collection comes from the position itself, so this works whatever cs_coll holds.
  if (b->cs_open && b->cs_pos.cc_coll) dlx_coll_close(b->cs_pos.cc_coll, &b->cs_pos);
  cexp_free(b->cs_pos.cc_elembuf);
  cexp_free(b->cs_items);
  cexp_free(b->cs_template);
  cexp_free(b->cs_fieldnames);
  cexp_free(b);
  rec->cs_collhostvar = nullptr;
}

// ---------------------------------------------------------------------------
// Collection variables of the program.

int32_t dlx_cl_alloc(collvar_t** var, colltypeentry_t* fields) {
  // Without fields the variable starts untyped, and statements that need a description refuse it
  // with CL_E_NODESC until it has one.
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!var) return fail(st, -1);
  auto* c = static_cast<collvar_t*>(cexp_calloc(1, sizeof(collvar_t)));
  if (!c) return fail(st, -406);
  if (fields) {
    // An entry with seqno 0 ends the fields. The count stops at 32767 because nfields takes it as
    // a 16-bit number. Seqnos 1, 2, 0 give n = 2, and 168 bytes are copied below.
    int n = 0;
    while (fields[n].seqno != 0 && n < 32767) ++n;
    auto* ti = static_cast<colltypeinfo_t*>(cexp_calloc(1, COLLTI_SIZE(n) + 4));
    if (!ti) {
      cexp_free(c);
      return fail(st, -406);
    }
    if (n) std::memcpy(ti->entries, fields, 84u * static_cast<size_t>(n));
    ti->nfields = static_cast<int16_t>(n);
    if ((rc = dlx_coll_init(c, ti, 1, nullptr, 0)) != 0) {
      cexp_free(ti);
      cexp_free(c);
      return fail(st, rc);
    }
    // The flag is set only after the init has succeeded. Until then both blocks are still this
    // method's own and are freed here on failure.
    c->cl_flags |= COLL_OWNTYPES;
  }
  *var = c;
  return result(st, 0);
}

int32_t dlx_cl_dealloc(collvar_t** var) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  // Releasing a null variable is a success, so a second release through the same pointer does
  // nothing.
  if (!var || !*var) {
    if (var) *var = nullptr;
    return result(st, 0);
  }
  collvar_t* c = *var;
  if (c->cl_curs) return fail(st, CL_E_OPENPOS);  // a position would dangle
  // A nonzero handle means the server holds a copy, which has to be released there before the
  // handle is lost with the record.
  if (c->cl_handle != 0) {
    sq_send_collfree(st, c->cl_handle);
    // The reply loop fills a record: a scratch one (it needs one).
    sqlcurs_t scratch{};
    scratch.cs_id = -1;
    rc = sq_getreplies(&scratch, 0, st);
    sq_curs_clear(&scratch);
  }
  // The record's own areas go too (a server copy's record owns them as well).
  dlx_coll_free(c);
  cexp_free(c);
  *var = nullptr;
  // The variable is already gone and *var is null at this point, so a failed server release is
  // reported but cannot be repeated. A negative SQLCODE takes precedence over the reply loop's
  // code.
  if (rc < 0 || *st->st_sqlcode < 0) return *st->st_sqlcode < 0 ? *st->st_sqlcode : fail(st, rc);
  return result(st, 0);
}

// Unlike ti_of, this takes cl_typeinfo whenever it is present, whatever cl_typed says. Null stands
// for no variable, no type, no memory or a type that could not be turned into text.
char* cl_type_text(collvar_t* coll) {
  if (!coll) return nullptr;
  colltypeinfo_t* ti = coll->cl_typeinfo ? coll->cl_typeinfo : coll->cl_svr_typeinfo;
  if (!ti || ti->nfields <= 0) return nullptr;
  const colltypeentry_t& e = ti->entries[0];
  // With flag 0x1000 the text is the type's own name rather than its spelled-out structure. The
  // stored length is clamped to the name field, and the end byte is added here because the copy
  // goes by length.
  if (e.type & 0x1000) {
    int n = e.xtype_nm_len;
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof e.xtype_name)) n = sizeof e.xtype_name;
    auto* t = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
    if (!t) return nullptr;
    std::memcpy(t, e.xtype_name, static_cast<size_t>(n));
    t[n] = '\0';
    return t;
  }
  char* t = nullptr;
  if (dlx_cltypetostr(ti, 0, &t) != 0) return nullptr;
  return t;
}

// ---------------------------------------------------------------------------
// Text lists.

void free_text_list(char** list) {
  // The list ends at its first null pointer. That lets save_text_list release a half-filled list,
  // since its array was zeroed when allocated.
  if (!list) return;
  for (char** p = list; *p; ++p) cexp_free(*p);
  cexp_free(list);
}

// The old list is freed before the new one is read, so texts must not be the record's own list. On
// failure the result is -1, not an SQL code, and the record is left without text; callers post
// -406.
int32_t save_text_list(char** texts, sqlcurs_t* rec) {
  if (!rec) return -1;
  free_text_list(rec->cs_text);
  rec->cs_text = nullptr;
  if (!texts) return 0;
  size_t n = 0;
  while (texts[n]) ++n;
  auto** list = static_cast<char**>(cexp_calloc(n + 1, sizeof(char*)));
  if (!list) return -1;
  for (size_t i = 0; i < n; ++i) {
    size_t len = std::strlen(texts[i]);
    // Only the last text is cut, and only when it ends in a blank. Earlier pieces keep their
    // blanks.
    if (i + 1 == n && len > 0 && texts[i][len - 1] == ' ')
      len = static_cast<size_t>(dlx_byleng(texts[i], static_cast<int32_t>(len)));
    list[i] = static_cast<char*>(cexp_malloc(len + 1));
    if (!list[i]) {
      free_text_list(list);
      return -1;
    }
    std::memcpy(list[i], texts[i], len);
    list[i][len] = '\0';
  }
  rec->cs_text = list;
  return 0;
}

// Returns 0 only for two lists with equal texts in equal number. A null list equals nothing, not
// even another null. For {a} against {a, b} the loop stops at index 1, and the text left over in
// the second list makes the result 1.
int32_t cmp_text_lists(char** a, char** b) {
  if (!a || !b) return 1;
  size_t i = 0;
  for (; a[i] && b[i]; ++i)
    if (stcmpr(a[i], b[i]) != 0) return 1;
  return a[i] || b[i] ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Prepare and declare.

sqlcurs_t* sqli_prep_coll(const char* name, const char* text, collitem_t* items, const char* names,
                          int32_t type, int32_t position) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return nullptr;
  sqlcurs_t* r = sqli_curs_locate(0, name, 1);
  if (!r) {
    // The lookup may have posted its own code; -404 is used only when it did not.
    if (*st->st_sqlcode == 0) fail(st, -404);
    return nullptr;
  }
  const bool deferred = (st->st_stmtflags & ST_DEFER_PREPARE) != 0;
  r->cs_flags &= ~SQ_CS_DEFERRED;
  // The type is saved before the release and reset, for a deferred statement that is prepared with
  // type 0.
  const int16_t kept_type = r->cs_type;
  // This runs before reset, which clears the cs_collstmt mark that the test depends on.
  if (r->cs_id >= 0 || r->cs_collstmt) sq_stmt_release(r, st);
  reset(r, st);
  char* one[] = {const_cast<char*>(text ? text : ""), nullptr};
  if (save_text_list(one, r) != 0) {
    fail(st, -406);
    return nullptr;
  }
  // A deferred statement keeps its text and type but not its items, names or insert position, and
  // it gets no collection block here.
  if (deferred) {
    // Not on the server until the first OPEN or EXECUTE takes it there.
    r->cs_flags |= SQ_CS_DEFERRED;
    r->cs_id = -1;
    r->cs_type = static_cast<int16_t>(type ? type : kept_type);
    return r;
  }
  if ((rc = keep_statement(r, items, names, type, position)) != 0) {
    fail(st, rc);
    return nullptr;
  }
  // SQ_CS_PREPARED makes OPEN expect the collection variable as the first input value.
  r->cs_flags |= SQ_CS_BYPREPARE | SQ_CS_PREPARED;
  return r;
}

int32_t sqli_curs_decl_coll(sqlcurs_t* cursor, const char* name, char** texts, sqlda* inputs,
                            sqlda* outputs, collitem_t* items, const char* names, int32_t type,
                            int32_t position) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  // A record passed in wins over the name, and a name that is not known is refused rather than
  // created.
  sqlcurs_t* r = cursor ? cursor : (name ? sqli_curs_locate(0, name, 0) : nullptr);
  if (!r) return fail(st, -404);
  if (r->cs_collstmt || r->cs_type > 0) {
    if ((r->cs_flags & SQ_CS_CURSOR) && (r->cs_flags & SQ_CS_PREPARED)) {
      if ((rc = sqli_curs_free_coll(r)) < 0) return rc;
      // Freeing hands a named record to sq_curs_remove, so a cursor found by name has to be looked
      // up again.
      if (!cursor && name && !(r = sqli_curs_locate(0, name, 0))) return fail(st, -404);
      _sqclrca(st);
    } else if (cmp_text_lists(r->cs_text, texts) != 0) {
      collstmt_t* b = sqli_curs_collblock(r, 0);
      // Only an open cursor is closed (closing one that is not open would
      // refuse every new declaration with -259).
      if (b && b->cs_open && (rc = sqli_curs_close_coll(r)) < 0) return rc;
      // The close above was a full statement with its own status, which must not carry over into
      // this declaration.
      _sqclrca(st);
    }
  }
  // This also runs when the text is unchanged, so a position still open then is closed by the
  // release inside reset.
  reset(r, st);
  if ((rc = keep_statement(r, items, names, type, position)) != 0) return fail(st, rc);
  r->cs_flags |= SQ_CS_CURSOR;
  // Only pointers to the program's entries are kept, so both lists must stay valid as long as the
  // cursor uses them.
  if (inputs) {
    r->cs_nin = inputs->count;
    r->cs_invals = inputs->items;
  }
  if (outputs) {
    r->cs_nout = outputs->count;
    r->cs_outvars = outputs->items;
  }
  if (texts && save_text_list(texts, r) != 0) {
    free_text_list(r->cs_text);
    r->cs_text = nullptr;
    return fail(st, -406);
  }
  // A declared cursor takes its collection from the first input now, and OPEN reuses it. Without
  // inputs cs_coll stays null, and OPEN answers -1817 unless the cursor is a prepared one.
  if (inputs && inputs->count > 0) {
    collvar_t* c = nullptr;
    if ((rc = coll_of(&inputs->items[0], &c, true)) != 0) return fail(st, rc);
    r->cs_coll = c;
  }
  return result(st, 0);
}

int32_t sqli_curs_decl_dynm_coll(sqlcurs_t* cursor, const char* name, sqlcurs_t* statement) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!statement || !statement->cs_text) return fail(st, -481);
  sqlcurs_t* r = cursor ? cursor : (name ? sqli_curs_locate(0, name, 0) : nullptr);
  if (!r) return fail(st, -404);
  if (r->cs_collstmt || r->cs_type > 0) {
    r->cs_flags = 0;
    free_text_list(r->cs_text);
    r->cs_text = nullptr;
    sq_curs_freebufs(r, st);
    r->cs_linked = nullptr;
  }
  collstmt_t* sb = sqli_curs_collblock(statement, 0);
  // The declaration copies the items and names, so the cursor and the statement each own a list
  // and can be freed separately. The name is null because the record has already been found.
  rc = sqli_curs_decl_coll(r, nullptr, statement->cs_text, nullptr, nullptr,
                           sb ? sb->cs_items : nullptr, sb ? sb->cs_fieldnames : nullptr,
                           statement->cs_type, sb ? sb->cs_inspos : 0);
  if (rc < 0) return rc;
  // A statement is linked to one cursor at a time. A further cursor on the same statement still
  // gets its items and names but no link, so its OPEN does not mark the statement open.
  if (!(statement->cs_flags & SQ_CS_LINKED)) {
    r->cs_linked = statement;
    statement->cs_linked = r;
    statement->cs_flags |= SQ_CS_LINKED;
    sq_curs_copydesc(r, statement);
  }
  // This has to follow the declaration, whose reset clears all flags.
  r->cs_flags |= SQ_CS_PREPARED;
  return result(st, 0);
}

// ---------------------------------------------------------------------------
// Cursors.

int32_t sqli_curs_open_coll(sqlcurs_t* cursor, sqlda* inputs, const char* descname) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!cursor || cursor->cs_type <= 0) return fail(st, -404);
  if (descname && !(inputs = named_desc(descname, st, &rc))) return fail(st, rc);
  sqlda own = own_list(cursor->cs_nin, cursor->cs_invals);
  if (!inputs) inputs = &own;
  cursor->cs_flags &= ~SQ_CS_SCROLLFAIL;
  // A record prepared as deferred has no block yet, so it is created here.
  collstmt_t* b = sqli_curs_collblock(cursor, 1);
  if (!b) return fail(st, -406);
  // For a prepared cursor the first input is the collection and the rest are values: with three
  // inputs, entry 0 is the variable and entries 1 and 2 are bound to the items.
  if (cursor->cs_flags & SQ_CS_PREPARED) {
    if (count_of(inputs) <= 0) return fail(st, -418);
    collvar_t* c = nullptr;
    if ((rc = coll_of(&inputs->items[0], &c, true)) != 0) return fail(st, rc);
    cursor->cs_coll = c;
    // The values of an INSERT cursor may come only with PUT.
    if (cursor->cs_type != CS_T_SELECT && b->cs_items && inputs->count > 1 &&
        coll_bind_inputs(inputs->count - 1, inputs->items + 1, b->cs_items, cursor->cs_type,
                         &b->cs_template) != 0)
      return *st->st_sqlcode;
  }
  cursor->cs_bufpos = cursor->cs_buf;
  cursor->cs_nrows = 0;
  cursor->cs_pending = 0;
  collvar_t* c = coll_rec(cursor);
  if (!c) return fail(st, -1817);
  char* elembuf = b->cs_pos.cc_elembuf;  // opening zeroes the position
  if ((rc = dlx_coll_open(c, &b->cs_pos)) != 0) return fail(st, rc);
  b->cs_pos.cc_elembuf = elembuf;
  // The cursor counts as open only after the position was opened. cs_open is what fetch, put,
  // flush and close test.
  cursor->cs_flags = (cursor->cs_flags | SQ_CS_OPEN | SQ_CS_USEID) & ~SQ_CS_END;
  b->cs_open = 1;
  // The linked statement gets the open flag and the collection too, because describe works on the
  // statement's record and requires both.
  if (sqlcurs_t* s = cursor->cs_linked) {
    s->cs_flags |= SQ_CS_OPEN;
    s->cs_coll = c;
  }
  return result(st, 0);
}

int32_t sqli_curs_fetch_coll(sqlcurs_t* cursor, sqlda* outputs, const char* descname) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  collstmt_t* b = sqli_curs_collblock(cursor, 0);
  if (!cursor || !b || b->cs_open != 1) return fail(st, -400);
  collvar_t* c = coll_rec(cursor);
  // A zeroed element buffer for each fetch (kept when its size stays).
  const int el = dlx_coll_elem_len(c);
  // Eight bytes are added to the element length, and an unknown or zero length counts as 1: a
  // length of 4 gives 12, and 0 gives 9.
  const int32_t want = (el > 0 ? el : 1) + 8;
  if (b->cs_pos.cc_elembuf && b->cs_elemsize == want) {
    std::memset(b->cs_pos.cc_elembuf, 0, static_cast<size_t>(want));
  } else {
    cexp_free(b->cs_pos.cc_elembuf);
    b->cs_pos.cc_elembuf = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(want)));
    b->cs_elemsize = b->cs_pos.cc_elembuf ? want : 0;
    if (!b->cs_pos.cc_elembuf) return fail(st, -406);
  }
  int32_t len = 0;
  // The element is read before the descriptor is looked up, so with an unknown descriptor name the
  // position has already moved on. The end of the collection leaves here too, through fail.
  if ((rc = dlx_coll_next(c, &b->cs_pos, b->cs_pos.cc_elembuf, &len)) != 0) return fail(st, rc);
  if (descname && !(outputs = named_desc(descname, st, &rc))) return fail(st, rc);
  sqlda own = own_list(cursor->cs_nout, cursor->cs_outvars);
  if (!outputs) outputs = &own;
  rc = coll_fetch_into(c, &b->cs_pos, b->cs_pos.cc_elembuf, b->cs_fieldnames, outputs->count,
                       outputs->items, descname != nullptr);
  return result(st, rc < 0 ? rc : 0);
}

int32_t sqli_curs_put_coll(sqlcurs_t* cursor, sqlda* inputs, const char* descname) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (descname && !(inputs = named_desc(descname, st, &rc))) return fail(st, rc);
  if (!cursor) return fail(st, -414);
  collstmt_t* b = sqli_curs_collblock(cursor, 0);
  if (!b || b->cs_open != 1) return fail(st, -413);
  if (cursor->cs_type != CS_T_INSERT) return fail(st, -488);
  sqlda own = own_list(cursor->cs_nin, cursor->cs_invals);
  // An empty list falls back to the inputs kept by the declaration. If there are none either, the
  // statement can run only when its items hold no placeholder.
  if (count_of(inputs) <= 0) inputs = &own;
  if (count_of(inputs) <= 0 && has_placeholder(b->cs_template ? b->cs_template : b->cs_items))
    return fail(st, -418);
  // Binding must come before the insert, which reads cs_items. A cursor declared directly skips it
  // and uses its items as they were declared. A failed bind has posted its own code.
  if ((cursor->cs_flags & SQ_CS_PREPARED) && b->cs_items &&
      coll_bind_inputs(inputs->count, inputs->items, b->cs_items, CS_T_INSERT, &b->cs_template) != 0)
    return *st->st_sqlcode;
  rc = coll_insert_values(coll_rec(cursor), b->cs_fieldnames, b->cs_items, 0);
  return result(st, rc < 0 ? rc : 0);
}

int32_t sqli_curs_flush_coll(sqlcurs_t* cursor) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!cursor) return fail(st, -404);
  const bool dynamic = (cursor->cs_flags & SQ_CS_PREPARED) != 0;
  collstmt_t* b = sqli_curs_collblock(cursor, 0);
  if (!b || b->cs_open != 1) return fail(st, dynamic ? -422 : -404);
  // PUT inserts at once: an open INSERT cursor, declared or dynamic, has
  // nothing left to flush.
  if (cursor->cs_id == -1 || cursor->cs_type == CS_T_INSERT) return result(st, 0);
  // An open cursor of another type ends up here: a prepared SELECT cursor gets -417, a declared
  // one -404.
  return fail(st, dynamic ? -417 : -404);
}

int32_t sqli_curs_close_coll(sqlcurs_t* cursor) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!cursor || !(cursor->cs_flags & (SQ_CS_CURSOR | SQ_CS_PREPARED))) return fail(st, -404);
  collstmt_t* b = sqli_curs_collblock(cursor, 0);
  if (!b || b->cs_open != 1) return fail(st, -259);
  // The cursor is marked closed before the position is released, so it stays closed even if the
  // release reports an error, and another close then gets -259.
  cursor->cs_flags &= ~SQ_CS_OPEN;
  b->cs_open = 0;
  rc = dlx_coll_close(coll_rec(cursor), &b->cs_pos);
  return result(st, rc < 0 ? rc : 0);
}

int32_t sqli_curs_free_coll(sqlcurs_t* cursor) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!cursor) return fail(st, -404);
  collstmt_t* b = sqli_curs_collblock(cursor, 0);
  if (b && b->cs_open == 1) {
    dlx_coll_close(coll_rec(cursor), &b->cs_pos);
    // Clearing this keeps sqli_curs_coll_release below from closing the same position a second
    // time.
    b->cs_open = 0;
    cursor->cs_flags &= ~SQ_CS_OPEN;
  }
  // SQ_CS_LINKED marks a statement that a cursor was declared on; its buffers are left alone here.
  if (!(cursor->cs_flags & SQ_CS_LINKED) && (cursor->cs_collstmt || cursor->cs_type > 0))
    sq_curs_freebufs(cursor, st);
  sqli_curs_coll_release(cursor);
  free_text_list(cursor->cs_text);
  cursor->cs_text = nullptr;
  cursor->cs_coll = nullptr;
  // The removal comes last because the record is not to be touched after it; result needs just the
  // thread block.
  if (cursor->cs_name) sq_curs_remove(cursor, st);
  return result(st, 0);
}

// ---------------------------------------------------------------------------
// Describe and execute.

int32_t sqli_describe_stmt_coll(sqlcurs_t* statement, sqlda** out, const char* descname) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!statement) return fail(st, -404);
  if (statement->cs_id == -1) return fail(st, -410);
  // For a prepared statement the flag and the collection come from the OPEN of its linked cursor,
  // so describe has to follow that OPEN.
  if (!(statement->cs_flags & SQ_CS_OPEN) || !coll_rec(statement)) return fail(st, -259);
  collvar_t* c = coll_rec(statement);
  const colltypeinfo_t* ti = ti_of(c);
  if (!ti) return fail(st, CL_E_NODESC);
  const int nf = ti->nfields;
  // The entries described: named ones, or those of the element level.
  std::vector<int> which;
  collstmt_t* b = sqli_curs_collblock(statement, 0);
  const char* names = b ? b->cs_fieldnames : nullptr;
  // Fields of a row variable lie at level 1. In a collection of rows they lie at level 2, below
  // the row entry.
  const int maxlevel = row_var(c) ? 1 : 2;
  if (names) {
    for (int k = 0; names[static_cast<size_t>(k) * COLL_NAME_SLOT]; ++k) {
      const char* s = names + static_cast<size_t>(k) * COLL_NAME_SLOT;
      // Names are compared by at most 18 bytes, so a longer one matches on its first 18. strnlen
      // is needed because a full slot or field may have no end byte.
      const size_t n = strnlen(s, COLL_NAME_SLOT) < 18 ? strnlen(s, COLL_NAME_SLOT) : 18;
      int hit = -1;
      for (int i = 0; i < nf && hit < 0; ++i) {
        const colltypeentry_t& e = ti->entries[i];
        const size_t m = strnlen(e.fieldname, e.fieldnmlen > 0 && e.fieldnmlen < 18 ? e.fieldnmlen : 18);
        if (e.level_no <= maxlevel && m == n && std::memcmp(e.fieldname, s, n) == 0) hit = i;
      }
      if (hit < 0) return fail(st, CL_E_NONAME);
      which.push_back(hit);
    }
  } else if (nf >= 2) {
    // Entry 0 is the variable itself and entry 1 its element. For a collection of rows with fields
    // a and b, the entries are collection, row, a, b: first is 2, and entries 2 and 3 are
    // described. Deeper entries have another level and are skipped.
    const int first = base(ti->entries[1].type) == SQLT_ROW && !row_var(c) && nf >= 3 ? 2 : 1;
    for (int i = first; i < nf; ++i)
      if (ti->entries[i].level_no == ti->entries[first].level_no) which.push_back(i);
  }
  sqlda* d = nullptr;
  int cap = 0;
  if (out) {
    // Native sizes: the header and one entry a descriptor entry.
    d = static_cast<sqlda*>(cexp_calloc(1, sizeof(sqlda) + sizeof(sqlda_entry) * static_cast<size_t>(nf)));
    if (!d) return fail(st, -406);
    d->items = reinterpret_cast<sqlda_entry*>(d + 1);
    cap = nf;
  } else if (descname) {
    if (!(d = named_desc(descname, st, &rc))) return fail(st, rc);
    cap = d->allocated;
    if (cap < static_cast<int>(which.size())) return fail(st, -479);
  } else {
    return fail(st, -1);
  }
  int filled = 0;
  // The name list may repeat a field, so there can be more hits than the nf entries allocated for
  // a new descriptor.
  for (int i : which) {
    if (filled >= cap) break;  // never past the entries there are
    const colltypeentry_t& e = ti->entries[i];
    sqlda_entry& o = d->items[filled++];
    if (!out) sq_item_freedata(&o);  // a named descriptor's old area goes by the type it was made for
    int t;
    // With flag 0x400 the high byte of the length decides the type: 0x0800 gives 8 and so
    // SMALLFLOAT, anything else FLOAT.
    if (e.type & 0x400) t = (e.length >> 8) == 8 ? SQLT_SMALLFLOAT : SQLT_FLOAT;
    else t = base(e.type);
    // At most one of these three flags is passed on, in this order of precedence, while 0x1000 is
    // added independently.
    if (e.type & 0x4000) t |= 0x4000;
    else if (e.type & 0x2000) t |= 0x2000;
    else if (e.type & 0x800) t |= 0x800;
    if (e.type & 0x1000) t |= 0x1000;
    o.type = static_cast<int16_t>(t);
    o.length = static_cast<uint16_t>(e.length);
    o.ext_id = e.xid;
    o.source_type = static_cast<int16_t>(e.srctype);
    o.ext_name_len = e.xtype_nm_len;
    o.ext_owner_len = e.xtype_owner_len;
    if (out) {
      o.name = const_cast<char*>(e.fieldname);
      o.ext_name = const_cast<char*>(e.xtype_name);
      o.ext_owner = const_cast<char*>(e.xtype_owner_name);
      continue;
    }
    // A named descriptor owns copies of the names and a data area.
    auto dup = [](const char* s, int n) {
      if (n < 0) n = 0;
      if (n > 18) n = 18;
      auto* t2 = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
      if (t2) {
        std::memcpy(t2, s, static_cast<size_t>(n));
        t2[n] = '\0';
      }
      return t2;
    };
    // Old strings are freed only where the owned bits say the descriptor made them; others belong
    // to the program.
    if (o.owned & SQ_DO_NAME) cexp_free(o.name);
    if (o.owned & SQ_DO_OWNER) cexp_free(o.ext_owner);
    if (o.owned & SQ_DO_EXTNAME) cexp_free(o.ext_name);
    o.data = nullptr;
    o.owned &= ~(SQ_DO_NAME | SQ_DO_OWNER | SQ_DO_EXTNAME);
    o.name = dup(e.fieldname, e.fieldnmlen);
    o.ext_owner = dup(e.xtype_owner_name, e.xtype_owner_len);
    o.ext_name = dup(e.xtype_name, e.xtype_nm_len);
    o.owned |= SQ_DO_NAME | SQ_DO_OWNER | SQ_DO_EXTNAME;
    // The data area the descriptor's own operations make and release for
    // the type (an LVARCHAR item takes the program's value, as SET gives
    // it); one byte more for a type with 0x2000.
    const int32_t len = static_cast<uint16_t>(e.length) + ((e.type & 0x2000) ? 1 : 0);
    if (base(e.type) != SQLT_LVARCHAR && len > 0) {
      rc = sq_item_allocdata(&o.data, o.type, len, o.source_type);
      // Only a lack of memory ends the describe. After any other failure the item keeps its type
      // and length but is not marked as owning data.
      if (rc == -406) return fail(st, rc);
      if (rc == 0) o.owned |= SQ_DO_DATA;
    }
  }
  d->count = static_cast<int16_t>(filled);
  if (out) *out = d;
  return result(st, 0);
}

int32_t sqli_exec_coll(sqlcurs_t* statement, sqlda* inputs, const char* indescname, sqlda* outputs,
                       const char* outdescname) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  if (!statement || statement->cs_type <= 0) return fail(st, -404);
  if (indescname && !(inputs = named_desc(indescname, st, &rc))) return fail(st, rc);
  if (outdescname && !(outputs = named_desc(outdescname, st, &rc))) return fail(st, rc);
  // Even a statement without placeholders needs one input, the collection variable itself.
  if (count_of(inputs) <= 0) return fail(st, -418);
  collstmt_t* b = sqli_curs_collblock(statement, 1);
  if (!b) return fail(st, -406);
  if (statement->cs_type == CS_T_SELECT)
    return sqli_slct_coll(&inputs->items[0], count_of(outputs), outputs ? outputs->items : nullptr,
                          b->cs_fieldnames);
  if (b->cs_items && has_placeholder(b->cs_template ? b->cs_template : b->cs_items) &&
      coll_bind_inputs(inputs->count - 1, inputs->items + 1, b->cs_items, statement->cs_type,
                       &b->cs_template) != 0)
    return *st->st_sqlcode;
  // No cursor is passed, so an update or delete of the current element cannot succeed this way;
  // sqli_stmt_coll answers it with an error.
  return sqli_stmt_coll(inputs->count, inputs->items, b->cs_items, b->cs_fieldnames, nullptr,
                        statement->cs_type, b->cs_inspos);
}

int32_t sqli_slct_coll(sqlda_entry* var, int32_t count, sqlda_entry* outputs, const char* names) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  collvar_t* c = nullptr;
  if ((rc = coll_of(var, &c, false)) != 0) return fail(st, rc);
  const int el = dlx_coll_elem_len(c);
  auto* buf = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(el > 0 ? el : 1) + 8));
  if (!buf) return fail(st, -406);
  collcursor_t p;
  // Each later step runs only while rc is 0, and the close and free at the end are reached from
  // every one of them.
  rc = dlx_coll_open(c, &p);
  int32_t len = 0;
  if (rc == 0) rc = dlx_coll_next(c, &p, buf, &len);
  if (rc == 0) rc = coll_fetch_into(c, &p, buf, names, count, outputs, 0);
  // A collection must yield exactly one element, so a second is sought: finding one is -284, and
  // 100 is the wanted answer. This has to follow the store into the outputs because it reuses buf,
  // and the outputs are therefore already filled when -284 is returned. A row variable is a single
  // value and needs no such check.
  if (rc == 0 && !row_var(c)) {
    const int second = dlx_coll_next(c, &p, buf, &len);
    if (second == 0) rc = -284;
    else if (second != 100) rc = second;
  }
  dlx_coll_close(c, &p);
  cexp_free(buf);
  return result(st, rc);
}

int32_t sqli_stmt_coll(int32_t count, sqlda_entry* inputs, collitem_t* items, const char* names,
                       sqlcurs_t* cursor, int32_t type, int32_t position) {
  int32_t rc = 0;
  sqlthread_t* st = begin(&rc);
  if (!st) return rc;
  // Entry 0 is the collection variable, so count is at least 1 and values are present only above
  // that.
  if (count < 1 || !inputs) return fail(st, -1817);
  // Null marks go into a copy: the program's list stays as it was written.
  std::vector<collitem_t> work;
  if (items) {
    size_t n = 0;
    while (items[n].ci_type || items[n].ci_len || items[n].ci_value) ++n;
    work.assign(items, items + n + 1);
    items = work.data();
    if (count > 1) coll_mark_nulls(inputs, count, items);
  }
  collvar_t* c = nullptr;
  if ((rc = coll_of(&inputs[0], &c, false)) != 0) return fail(st, rc);
  const bool row = row_var(c);
  collstmt_t* b = sqli_curs_collblock(cursor, 0);
  switch (type) {
    case CS_T_INSERT:
      rc = row ? -1825 : coll_insert_values(c, names, items, position);
      break;
    case CS_T_UPDATE_CURRENT:
      // The current-element kinds work on the cursor's own collection and position, not on the
      // variable in inputs, and need the cursor open.
      if (!b || b->cs_open != 1) rc = -404;
      else rc = coll_update_current(coll_rec(cursor), names, items, &b->cs_pos);
      break;
    case CS_T_DELETE_CURRENT:
      if (row) rc = -1825;
      else if (!b || b->cs_open != 1) rc = -404;
      else rc = dlx_coll_delete(coll_rec(cursor), &b->cs_pos, 0);
      break;
    case CS_T_DELETE_ALL: {
      if (row) {
        rc = -1825;
        break;
      }
      // No cursor is involved, so a zeroed position stands in, and the last argument 1 asks for
      // all elements instead of the current one.
      collcursor_t unopened{};
      rc = dlx_coll_delete(c, &unopened, 1);
      break;
    }
    case CS_T_UPDATE_ALL:
      // A row variable with neither data nor log has nothing to update yet, so its first update
      // stores the values as an insert.
      if (row && !c->cl_data && !c->cl_log) rc = coll_insert_values(c, names, items, 0);
      else rc = coll_update_all(c, names, items);
      break;
    default: break;
  }
  // Finding no element to change is a success for these statements, so 100 is not reported.
  if (rc == 100) rc = 0;
  return result(st, rc);
}

}  // extern "C"
