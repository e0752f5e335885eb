// Bind lists: the thread's input and output lists (sqlda records in the
// SQL block with one bind counter each), the item binders and their type
// check, the field-request and literal fillers, and the wrappers that run
// the core's statement operations with the lists. A wrapper reads only
// items that were bound: a count above that is refused before the core is
// called.
#include "sqlrt/bindlist.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "bindlist_internal.h"
#include "conn_internal.h"
#include "sqlrt/conn.h"
#include "sqlrt/core.h"

namespace {

constexpr int32_t kNoMemory = -406;
constexpr int32_t kTooMany = -428;
constexpr int32_t kListMax = 32767;  // the list's 16-bit count

// The first failure of a sizing or binding call is kept until the next
// statement clears the status.
int32_t keep_error(sqlthread_t* st, int32_t code) {
  if (st && code && st->st_binderr == 0) st->st_binderr = code;
  return code;
}

// Sizes a list for n items; the counter starts again at 0. A new array is
// zeroed; an array is never shrunk.
void size_list(sqlthread_t* st, sqlda& list, int32_t& counter, int32_t n) {
  counter = 0;
  if (n < 0 || n > kListMax) {
    cexp_free(list.items);
    list.items = nullptr;
    list.allocated = 0;
    list.count = 0;
    keep_error(st, kNoMemory);
    return;
  }
  if (list.allocated < n || (n > 0 && !list.items)) {
    cexp_free(list.items);
    list.items = static_cast<sqlda_entry*>(cexp_calloc(static_cast<size_t>(n), sizeof(sqlda_entry)));
    if (!list.items) {
      list.allocated = 0;
      list.count = 0;
      keep_error(st, kNoMemory);
      return;
    }
    list.allocated = static_cast<int16_t>(n);
  }
  list.count = static_cast<int16_t>(n);
}

// The type check on one type word and length.
int32_t type_check(int16_t* type, int32_t len) {
  switch (*type) {
    case 101: case 102: case 103:
      if (len == 4) *type = 103;
      else if (len == 2) *type = 101;
      else return -430;
      return 0;
    case 104: case 105:
      if (len == 8) *type = 105;
      else if (len == 4) *type = 104;
      else return -431;
      return 0;
    case 110:
      return len == 4 ? 0 : -432;
    default:
      return 0;
  }
}

int32_t bind(sqlthread_t* st, sqlda& list, int32_t& counter, int32_t type, void* host, int32_t len, int32_t indtype,
             void* ind, int32_t indlen, int32_t ownerlen, char* owner, int32_t namelen, char* name, int32_t namelen2,
             char* name2, int32_t srctype, int32_t srcid) {
  const int32_t i = counter;
  if (counter < INT32_MAX) ++counter;
  if (i < 0 || i >= list.count || !list.items) return keep_error(st, kTooMany);
  sqlda_entry& e = list.items[i];
  std::memset(&e, 0, sizeof e);
  e.type = static_cast<int16_t>(type);
  e.data = static_cast<char*>(host);
  e.length = len;
  e.ind_type = static_cast<int16_t>(indtype);
  e.ind_data = static_cast<char*>(ind);
  e.ind_length = static_cast<int16_t>(indlen);
  if (namelen) {
    e.ext_name_len = static_cast<int16_t>(namelen);
    e.ext_name = name;
    if (ownerlen) {
      e.ext_owner_len = static_cast<int16_t>(ownerlen);
      e.ext_owner = owner;
    }
  } else if (namelen2) {
    e.ext_name_len = static_cast<int16_t>(namelen2);
    e.ext_name = name2;
  }
  e.source_type = static_cast<int16_t>(srctype);
  e.source_id = srcid;
  int32_t rc = type_check(&e.type, e.length);
  if (rc == 0) rc = type_check(&e.ind_type, e.ind_length);
  return keep_error(st, rc);
}

// Items of a list that were bound: its count, at most as many as the
// counter passed.
int32_t bound_items(const sqlda& list, int32_t counter) {
  if (!list.items) return 0;
  return counter < list.count ? counter : list.count;
}

// A refusal before the core is called: the status is cleared, then set.
void refuse(sqlthread_t* st, int32_t code) {
  if (_sqclrca(st) == 0) _iqseterr(code);
}

// The first n items of a list, checked: false (with -428) when n is
// negative or more than were bound. n 0 gives none.
bool take(sqlthread_t* st, const sqlda& list, int32_t counter, int32_t n, sqlda_entry** items) {
  *items = nullptr;
  if (n == 0) return true;
  if (n < 0 || n > bound_items(list, counter)) {
    refuse(st, kTooMany);
    return false;
  }
  *items = list.items;
  return true;
}

// The list as a descriptor of its first n items.
sqlda view(sqlda_entry* items, int32_t n) {
  sqlda d;
  std::memset(&d, 0, sizeof d);
  d.count = static_cast<int16_t>(n);
  d.allocated = static_cast<int16_t>(n);
  d.items = items;
  return d;
}

// The item copies that declared cursors keep, process-wide (a cursor's
// record may be used from another thread later). A record's arrays are
// otherwise the program's own: only an array found here is freed.
std::mutex g_copies_mutex;
std::unordered_set<const sqlda_entry*>& copies() {
  static std::unordered_set<const sqlda_entry*> s;
  return s;
}

sqlda_entry* copy_items(const sqlda_entry* from, int32_t n) {
  auto* a = static_cast<sqlda_entry*>(cexp_malloc(static_cast<size_t>(n) * sizeof(sqlda_entry)));
  if (!a) return nullptr;
  std::memcpy(a, from, static_cast<size_t>(n) * sizeof(sqlda_entry));
  std::lock_guard<std::mutex> l(g_copies_mutex);
  copies().insert(a);
  return a;
}

void free_copy(sqlda_entry* a) {
  if (!a) return;
  {
    std::lock_guard<std::mutex> l(g_copies_mutex);
    if (!copies().erase(a)) return;
  }
  cexp_free(a);
}

bool is_copy(const sqlda_entry* a) {
  if (!a) return false;
  std::lock_guard<std::mutex> l(g_copies_mutex);
  return copies().count(a) != 0;
}

sqlcurs_t* record_of(const char* name, int32_t kind) { return name ? sqli_curs_locate(0, name, kind) : nullptr; }

}  // namespace

extern "C" {

void sq_bindcopy_release(sqlcurs_t* c) {
  if (!c) return;
  if (is_copy(c->cs_invals)) {
    free_copy(c->cs_invals);
    c->cs_invals = nullptr;
    c->cs_nin = 0;
  }
  if (is_copy(c->cs_outvars)) {
    free_copy(c->cs_outvars);
    c->cs_outvars = nullptr;
    c->cs_nout = 0;
  }
}

int32_t sq_bindcopy_count(void) {
  std::lock_guard<std::mutex> l(g_copies_mutex);
  return static_cast<int32_t>(copies().size());
}

// --- Sizing and binding ---------------------------------------------------------

void* sqli_mt_ibc(int32_t n) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  size_list(st, st->st_inbind, st->st_incount, n);
  return st;
}

void* sqli_mt_obc(int32_t n) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  size_list(st, st->st_outbind, st->st_outcount, n);
  return st;
}

sqlda* sqli_mt_alloc_isqlda(void*, int32_t n) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  size_list(st, st->st_inbind, st->st_incount, n);
  return &st->st_inbind;
}

sqlda* sqli_mt_alloc_osqlda(void*, int32_t n) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  size_list(st, st->st_outbind, st->st_outcount, n);
  return &st->st_outbind;
}

int32_t sqli_mt_ibind(int32_t type, void* host, int32_t len, int32_t indtype, void* ind, int32_t indlen,
                      int32_t ownerlen, char* owner, int32_t namelen, char* name, int32_t namelen2, char* name2,
                      int32_t srctype, int32_t srcid) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  return bind(st, st->st_inbind, st->st_incount, type, host, len, indtype, ind, indlen, ownerlen, owner, namelen,
              name, namelen2, name2, srctype, srcid);
}

int32_t sqli_mt_obind(int32_t type, void* host, int32_t len, int32_t indtype, void* ind, int32_t indlen,
                      int32_t ownerlen, char* owner, int32_t namelen, char* name, int32_t namelen2, char* name2,
                      int32_t srctype, int32_t srcid) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  return bind(st, st->st_outbind, st->st_outcount, type, host, len, indtype, ind, indlen, ownerlen, owner, namelen,
              name, namelen2, name2, srctype, srcid);
}

int32_t service14(int16_t* type, int32_t len) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (!type) return 0;
  return keep_error(st, type_check(type, len));
}

void sqli_mt_hostbind(void*, desc_field_t* r, int32_t code, int32_t type, int32_t qual, int32_t len, void* host) {
  if (!r) return;
  r->df_host = host;
  r->df_code = static_cast<int16_t>(code);
  r->df_type = static_cast<int16_t>(type);
  r->df_len = len;
  r->df_qual = type == 112 || type == 115 ? static_cast<int16_t>(qual) : 0;
}

lit_item_t* sqli_mt_alloc_literal(void*, int32_t n) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  // At least one item's room, so that an empty array is no failure.
  const size_t count = n > 0 ? static_cast<size_t>(n) : 1;
  auto* a = n >= 0 ? static_cast<lit_item_t*>(cexp_malloc(count * sizeof(lit_item_t))) : nullptr;
  if (!a) keep_error(st, kNoMemory);
  return a;
}

void sqli_mt_litbind(void*, lit_item_t* item, char* value, int32_t type, int32_t len, int32_t qual, int32_t literal) {
  if (!item) return;
  item->ci_value = value;
  item->ci_type = static_cast<int16_t>(type);
  item->ci_len = static_cast<int16_t>(len);
  item->ci_qual = static_cast<int16_t>(qual);
  item->ci_literal = static_cast<int16_t>(literal);
}

// --- Statement wrappers ------------------------------------------------------------

void sqli_mt_stmnt(char** pieces, int32_t nin) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return;
  sqlda_entry* in;
  if (!take(st, st->st_inbind, st->st_incount, nin, &in)) return;
  int16_t pair[2] = {-1, -1};
  sqli_stmt(reinterpret_cast<void*>(1), pair, pieces, nin, in, nullptr, nullptr, 0);
}

int32_t sqli_mt_slct(char** pieces, int32_t nin, int32_t nout, int32_t option) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  sqlda_entry *in, *out;
  if (!take(st, st->st_inbind, st->st_incount, nin, &in) || !take(st, st->st_outbind, st->st_outcount, nout, &out))
    return *fnsqlcode();
  // A null record: the core's own, set up afresh for this statement.
  return sqli_slct(reinterpret_cast<void*>(1), nullptr, pieces, nin, in, nout, out, option, nullptr, 0);
}

sqlcurs_t* sqli_mt_prepare(const char* name, const char* text) {
  return sqli_prep(reinterpret_cast<void*>(1), name, text, nullptr, 0, 0);
}

int32_t sqli_mt_execute(const char* name, int32_t nin, const char* indesc, int32_t nout, const char* outdesc,
                        int32_t option) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  // A descriptor name takes the place of the list whatever the count.
  const int32_t ni = indesc || nin < 0 ? 0 : nin;
  const int32_t no = outdesc || nout < 0 ? 0 : nout;
  sqlda_entry *in, *out;
  if (!take(st, st->st_inbind, st->st_incount, ni, &in) || !take(st, st->st_outbind, st->st_outcount, no, &out))
    return *fnsqlcode();
  sqlda din = view(in, ni), dout = view(out, no);
  sqlcurs_t* rec = record_of(name, 101);
  return sqli_exec(reinterpret_cast<void*>(1), rec, in ? &din : nullptr, indesc, nullptr, out ? &dout : nullptr,
                   outdesc, nullptr, option);
}

int32_t sqli_mt_describe(void*, const char* name, sqlda** result, const char* desc) {
  return sqli_describe_stmt(reinterpret_cast<void*>(1), record_of(name, 101), result, desc);
}

void sqli_mt_dclcur(void*, const char* cursor, char** pieces, int32_t nin, int32_t nout, int32_t flags,
                    void* collbind, void* collhv, int32_t cw1, int32_t cw2, int32_t coll) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return;
  sqlda_entry *in, *out;
  const int32_t ni = nin > 0 ? nin : 0, no = nout > 0 ? nout : 0;
  if (!take(st, st->st_inbind, st->st_incount, ni, &in) || !take(st, st->st_outbind, st->st_outcount, no, &out))
    return;
  sqlcurs_t* rec = record_of(cursor, 0);
  // A record declared again gives up the copies of its last declaration.
  // One declared on a prepared statement and described is freed and made
  // anew by the core: the old record is then gone after the call.
  bool renewed = false;
  if (rec) {
    sq_bindcopy_release(rec);
    _sqsetup(rec);
    renewed = rec->cs_id != -1 && (rec->cs_flags & (SQ_CS_CURSOR | SQ_CS_PREPARED)) == (SQ_CS_CURSOR | SQ_CS_PREPARED);
  }
  sqlda_entry* cin = in ? copy_items(in, ni) : nullptr;
  sqlda_entry* cout = out ? copy_items(out, no) : nullptr;
  if ((in && !cin) || (out && !cout)) keep_error(st, kNoMemory);
  sqlda din = view(cin, ni), dout = view(cout, no);
  sqli_curs_decl_stat(1, rec, cursor, pieces, cin ? &din : nullptr, cout ? &dout : nullptr, flags, collbind, collhv,
                      cw1, cw2, coll);
  if (*fnsqlcode() == 0) return;  // the record keeps them
  if (renewed) return;  // whichever record holds them frees them when it goes
  if (rec && rec->cs_invals == cin) {
    rec->cs_invals = nullptr;
    rec->cs_nin = 0;
  }
  if (rec && rec->cs_outvars == cout) {
    rec->cs_outvars = nullptr;
    rec->cs_nout = 0;
  }
  free_copy(cin);
  free_copy(cout);
}

int32_t sqli_mt_dyndcl(const char* cursor, const char* stmt, int32_t option) {
  sqlcurs_t* rec = record_of(cursor, 0);
  sqlcurs_t* srec = record_of(stmt, 1);
  return sqli_curs_decl_dynm(1, rec, cursor, srec, option, 0);
}

int32_t sqli_mt_copen(void*, const char* cursor, int32_t nin, sqlda* in, const char* desc, int32_t option1,
                      int32_t option2) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  sqlda_entry* items = nullptr;
  if (nin > 0 && !take(st, st->st_inbind, st->st_incount, nin, &items)) return *fnsqlcode();
  sqlda din = view(items, nin);
  return sqli_curs_open(1, record_of(cursor, 100), nin > 0 ? &din : in, desc, nullptr, option1, option2);
}

int32_t sqli_mt_nftch(void*, const char* cursor, int32_t nout, int32_t nin, int32_t f2, int32_t f1, sqlda* out,
                      sqlda* in, int32_t f3, const char* desc) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  sqlda_entry *iitems = nullptr, *oitems = nullptr;
  if ((nin > 0 && !take(st, st->st_inbind, st->st_incount, nin, &iitems)) ||
      (nout > 0 && !take(st, st->st_outbind, st->st_outcount, nout, &oitems)))
    return *fnsqlcode();
  sqlda din = view(iitems, nin), dout = view(oitems, nout);
  sq_fetchspec_t spec{};
  spec.fs_pos = f1;
  // A direction or flag beyond the record's 16 bits is no valid one: it
  // must not wrap into one.
  spec.fs_dir = static_cast<int16_t>(f2 >= INT16_MIN && f2 <= INT16_MAX ? f2 : 0);
  spec.fs_nullerr = static_cast<int16_t>(f3 != 0);
  return sqli_curs_fetch(1, record_of(cursor, 100), nin > 0 ? &din : in, nout > 0 ? &dout : out, desc, &spec);
}

int32_t sqli_mt_insput(void*, const char* cursor, int32_t nin, sqlda* in, const char* desc) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  sqlda_entry* items = nullptr;
  if (nin > 0 && !take(st, st->st_inbind, st->st_incount, nin, &items)) return *fnsqlcode();
  sqlda din = view(items, nin);
  return sqli_curs_put(1, record_of(cursor, 100), nin > 0 ? &din : in, desc);
}

int32_t sqli_mt_close(const char* cursor) { return sqli_curs_close(1, record_of(cursor, 100)); }

int32_t sqli_mt_flush(const char* cursor) { return sqli_curs_flush(1, record_of(cursor, 100)); }

int32_t sqli_mt_free(const char* name) {
  sqlcurs_t* rec = record_of(name, 102);
  if (rec) {
    sq_bindcopy_release(rec);
    _sqsetup(rec);
  }
  return sqli_curs_free(1, rec);
}

int32_t sqli_mt_exproc(char* text, int32_t nin, int32_t nout, int32_t option) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  sqlda_entry *in, *out;
  if (!take(st, st->st_inbind, st->st_incount, nin, &in) || !take(st, st->st_outbind, st->st_outcount, nout, &out))
    return *fnsqlcode();
  char* pieces[] = {text, nullptr};
  return sqli_proc_exec_2(reinterpret_cast<void*>(1), nullptr, pieces, nin, in, nout, out, 0, option, 1);
}

int32_t sqli_mt_database(const char* name, int32_t mode) { return sqli_db_open(name, static_cast<int16_t>(mode)); }

int32_t sqli_mt_connect(void* ignored, int32_t kind, const char* env, const char* name, void* user, int32_t option) {
  return sqli_connect_open(ignored, kind, env, name, static_cast<const dlx_conn_user_t*>(user), option);
}

int32_t sqli_mt_disconnect(int32_t kind, const char* name) { return sqli_connect_close(kind, name, 0, 0); }

int32_t sqli_mt_setconnect(int32_t kind, const char* name) { return sqli_connect_set(kind, name, 0); }

void sqli_mt_rerror(const char* text) {
  FILE* err = cexp_iob(2);
  if (!err) err = stderr;
  cexp_fprintf(err, "\nVORN RUNTIME ERROR\n");
  cexp_fprintf(err, "VORN: %s\n", text ? text : "");
  cexp_fflush(err);
  std::exit(1);
}

}  // extern "C"
