// The older statement record, descriptor, value records and host-variable
// lists of programs built for the older interface: the conversions to and
// from the current layouts (service18 to service29), and the process-wide
// map that pairs a statement record with its older copy.
#include "oldlayout_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "sqlrt/oslayer.h"
#include "sqlrt/strhash.h"
#include "sqlrt/typeinfo.h"
#include "stmt_internal.h"

namespace {

constexpr int32_t kNoMem = -406;
constexpr int32_t kMapBuckets = 128;

// One pairing: the key text (the older copy's whole address in hex), the
// older copy and its record; the key is stored behind the entry.
struct oldmap_entry {
  char* key;
  sqlcurs_old_t* old;
  sqlcurs_t* rec;
};

strhash_t* g_map = nullptr;  // under SQ_MX_OLDDESC
int32_t g_count = 0;

// Every bit of the address: two older copies never share a key.
void key_of(const void* p, char* out, size_t n) {
  std::snprintf(out, n, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

struct MapLock {
  os_mutex_t m;
  MapLock() : m(sq_process_mutex(SQ_MX_OLDDESC)) {
    if (m) os_mutex_lock(m);
  }
  ~MapLock() {
    if (m) os_mutex_unlock(m);
  }
};

int32_t nomem() {
  _iqseterr(kNoMem);
  return kNoMem;
}

// 0, or -406 with nothing kept.
int32_t map_register(sqlcurs_old_t* old, sqlcurs_t* rec) {
  MapLock lock;
  if (!lock.m) return nomem();
  if (!g_map && !(g_map = strhash_new(kMapBuckets))) return nomem();
  char key[2 * sizeof(void*) + 1];
  key_of(old, key, sizeof key);
  size_t klen = std::strlen(key) + 1;
  auto* e = static_cast<oldmap_entry*>(cexp_malloc(sizeof(oldmap_entry) + klen));
  if (!e) {
    if (g_count == 0) {
      strhash_free(g_map);
      g_map = nullptr;
    }
    return nomem();
  }
  e->key = reinterpret_cast<char*>(e + 1);
  std::memcpy(e->key, key, klen);
  e->old = old;
  e->rec = rec;
  if (!strhash_add(g_map, e)) {
    cexp_free(e);
    if (g_count == 0) {
      strhash_free(g_map);
      g_map = nullptr;
    }
    return nomem();
  }
  ++g_count;
  return 0;
}

sqlcurs_t* map_find(const sqlcurs_old_t* old) {
  MapLock lock;
  if (!g_map) return nullptr;
  char key[2 * sizeof(void*) + 1];
  key_of(old, key, sizeof key);
  auto* e = static_cast<oldmap_entry*>(strhash_find(g_map, key));
  return e ? e->rec : nullptr;
}

void map_forget(const sqlcurs_old_t* old) {
  MapLock lock;
  if (!g_map) return;
  char key[2 * sizeof(void*) + 1];
  key_of(old, key, sizeof key);
  auto* e = static_cast<oldmap_entry*>(strhash_remove(g_map, key));
  if (!e) return;
  cexp_free(e);
  if (--g_count == 0) {
    strhash_free(g_map);
    g_map = nullptr;
  }
}

// The six record flags above 16 bits and their places in the older word.
struct HighFlag {
  uint32_t rec;
  uint16_t old;
};
constexpr HighFlag kHigh[] = {
    {SQ_CS_REOPT, OC_HI_REOPT},       {SQ_CS_SRVCLOSED, OC_HI_SRVCLOSED}, {SQ_CS_CLOSED, OC_HI_CLOSED},
    {SQ_CS_BYPREPARE, OC_HI_BYPREPARE}, {SQ_CS_SRVFREE, OC_HI_SRVFREE},   {SQ_CS_DEFERRED, OC_HI_DEFERRED},
};

void fill_old(const sqlcurs_t* c, sqlcurs_old_t* o) {
  o->oc_link = c->cs_linked;
  o->oc_type = c->cs_type;
  o->oc_id = c->cs_id;
  o->oc_flags = static_cast<uint16_t>(c->cs_flags);
  o->oc_ncols = c->cs_ncols;
  o->oc_nin = c->cs_nin;
  o->oc_nout = c->cs_nout;
  o->oc_nrows = c->cs_nrows;
  o->oc_rowsize = c->cs_rowsize;
  o->oc_bufsize = static_cast<int16_t>(c->cs_bufsize);
  o->oc_invals = c->cs_invals;
  o->oc_outvars = c->cs_outvars;
  o->oc_text = c->cs_text;
  o->oc_cols = c->cs_cols;
  o->oc_names = c->cs_names;
  o->oc_buf = c->cs_buf;
  o->oc_bufpos = c->cs_bufpos;
  o->oc_name = c->cs_name;
  o->oc_carried = c->cs_carried;
  o->oc_firstrow = c->cs_firstrow;
  o->oc_lastrow = c->cs_lastrow;
  o->oc_convdesc = c->cs_convdesc;
  o->oc_defopen = c->cs_defopen;
  o->oc_saveddesc = c->cs_saveddesc;
  o->oc_savedin = c->cs_savedin;
  uint16_t hi = 0;
  for (const auto& h : kHigh)
    if (c->cs_flags & h.rec) hi |= h.old;
  o->oc_hiflags = hi;
}

void fill_rec(const sqlcurs_old_t* o, sqlcurs_t* c) {
  c->cs_linked = static_cast<sqlcurs_t*>(o->oc_link);
  c->cs_type = o->oc_type;
  c->cs_id = o->oc_id;
  c->cs_ncols = o->oc_ncols;
  c->cs_nin = o->oc_nin;
  c->cs_nout = o->oc_nout;
  c->cs_nrows = o->oc_nrows;
  c->cs_rowsize = o->oc_rowsize;
  // A size the 16-bit field cannot hold stays the record's own while the
  // older copy still shows its low bits.
  if (c->cs_bufsize != static_cast<int16_t>(c->cs_bufsize) && o->oc_bufsize == static_cast<int16_t>(c->cs_bufsize)) {
    // unchanged
  } else {
    c->cs_bufsize = o->oc_bufsize;
  }
  c->cs_invals = o->oc_invals;
  c->cs_outvars = o->oc_outvars;
  c->cs_text = o->oc_text;
  c->cs_cols = static_cast<sq_coldesc_t*>(o->oc_cols);
  c->cs_names = o->oc_names;
  c->cs_buf = o->oc_buf;
  c->cs_bufpos = o->oc_bufpos;
  c->cs_name = o->oc_name;
  c->cs_carried = o->oc_carried;
  c->cs_firstrow = o->oc_firstrow;
  c->cs_lastrow = o->oc_lastrow;
  c->cs_convdesc = o->oc_convdesc;
  c->cs_defopen = o->oc_defopen;
  c->cs_saveddesc = o->oc_saveddesc;
  c->cs_savedin = o->oc_savedin;
  uint32_t f = o->oc_flags;
  for (const auto& h : kHigh)
    if (o->oc_hiflags & h.old) f |= h.rec;
  c->cs_flags = f;
}

void item_from_old(const sqlda_entry_old* o, sqlda_entry* e) {
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->type = o->type;
  e->length = o->length;  // widened with its sign
  e->data = o->data;
  e->ind = o->ind;
  e->name = o->name;
  e->ind_type = o->ind_type;
  e->ind_length = o->ind_length;
  e->ind_data = o->ind_data;
}

sqlthread_t* thread_of(sqlthread_t* st) { return st ? st : CheckGlobInit(); }

// The item arrays this library converted and still holds. A record's
// input and output arrays are otherwise the program's own, which may be
// gone by the time the record is freed: only an array found here is read
// for its marks or freed.
std::mutex g_conv_mutex;
std::unordered_set<const sqlda_entry*>& converted() {
  static std::unordered_set<const sqlda_entry*> s;
  return s;
}
void conv_add(const sqlda_entry* a) {
  std::lock_guard<std::mutex> l(g_conv_mutex);
  converted().insert(a);
}
bool conv_is(const sqlda_entry* a) {
  if (!a) return false;
  std::lock_guard<std::mutex> l(g_conv_mutex);
  return converted().count(a) != 0;
}
// A converted array: one found among those held and carrying its mark.
bool is_converted(const sqlda_entry* a) { return conv_is(a) && (a[0].owned & SQ_CONV_COPY); }
void conv_free(sqlda_entry* a) {
  {
    std::lock_guard<std::mutex> l(g_conv_mutex);
    converted().erase(a);
  }
  cexp_free(a);
}

// A new converted array of n items, marked and kept in the thread's slot.
sqlda_entry* convert_items(const sqlda_entry_old* old, int32_t n, int32_t input, sqlthread_t* st) {
  if (!old || n <= 0) return nullptr;
  auto* items = static_cast<sqlda_entry*>(cexp_calloc(static_cast<size_t>(n), sizeof(sqlda_entry)));
  if (!items) {
    nomem();
    return nullptr;
  }
  for (int32_t i = 0; i < n; ++i) item_from_old(&old[i], &items[i]);
  items[0].owned |= SQ_CONV_COPY;
  conv_add(items);
  if ((st = thread_of(st))) st->st_convdesc[input ? 0 : 1] = items;
  return items;
}

// Bytes of an older value record's value that the current record takes,
// by the SQL type of its C type.
size_t value_bytes(int32_t type) {
  int32_t t = type & 0xFF;
  if (t >= 100) t = rtosqltype(t);
  switch (t) {
    case 0: case 13: case 15: case 16: return sizeof(char*);  // the text's pointer
    case 1: case 2: case 6: case 7: case 4: return 4;
    case 3: return 8;
    case 5: case 8: case 10: case 14: return 22;
    case 11: case 12: return 56;
    default: return 0;  // 9 and the types from 17 on
  }
}

}  // namespace

extern "C" {

int32_t sq_oldmap_count(void) {
  MapLock lock;
  return g_count;
}

int32_t sq_oldconv_count(void) {
  std::lock_guard<std::mutex> l(g_conv_mutex);
  return static_cast<int32_t>(converted().size());
}

void sq_olddesc_forget(sqlcurs_t* c) {
  if (!c || !c->cs_oldcopy) return;
  auto* old = static_cast<sqlcurs_old_t*>(c->cs_oldcopy);
  map_forget(old);
  cexp_free(old);
  c->cs_oldcopy = nullptr;
  if (sqlthread_t* st = CheckGlobInit()) st->st_stmtflags |= ST_RECFREED;
}

void sqlvar_free_converted(sqlda_entry* items, void* slot) {
  if (!is_converted(items)) return;
  if (items == slot) {
    items[0].owned &= ~SQ_CONV_KEPT;
    return;
  }
  conv_free(items);
}

void sq_oldconv_release(sqlcurs_t* c, sqlthread_t* st) {
  if (!c) return;
  st = thread_of(st);
  void* in = st ? st->st_convdesc[0] : nullptr;
  void* out = st ? st->st_convdesc[1] : nullptr;
  sqlda_entry* a = c->cs_invals;
  sqlda_entry* b = c->cs_outvars;
  if (is_converted(a)) c->cs_invals = nullptr;
  if (is_converted(b)) c->cs_outvars = nullptr;
  sqlvar_free_converted(a, in);
  if (b != a) sqlvar_free_converted(b, out);
}

void sq_oldconv_keep(sqlcurs_t* c, sqlda_entry* in, sqlda_entry* out, sqlthread_t* st) {
  if (!c) return;
  // An array declared again stays; the others the record held go.
  if (c->cs_invals == in || c->cs_invals == out) c->cs_invals = nullptr;
  if (c->cs_outvars == in || c->cs_outvars == out) c->cs_outvars = nullptr;
  sq_oldconv_release(c, st);
  c->cs_invals = nullptr;
  c->cs_outvars = nullptr;
  if (is_converted(in)) in[0].owned |= SQ_CONV_KEPT;
  if (is_converted(out)) out[0].owned |= SQ_CONV_KEPT;
}

SQLRT_API sqlcurs_old_t* service18(sqlcurs_t* rec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || !rec) return nullptr;
  auto* old = static_cast<sqlcurs_old_t*>(rec->cs_oldcopy);
  if (!old) {
    old = static_cast<sqlcurs_old_t*>(cexp_calloc(1, sizeof(sqlcurs_old_t)));
    if (!old) {
      nomem();
      return nullptr;
    }
    if (map_register(old, rec) != 0) {
      cexp_free(old);
      return nullptr;
    }
    rec->cs_oldcopy = old;
  }
  fill_old(rec, old);
  return old;
}

SQLRT_API void service26(sqlcurs_t* rec, sqlcurs_old_t* old) {
  if (rec && old) fill_old(rec, old);
}

SQLRT_API sqlcurs_t* service23(sqlcurs_old_t* old, int32_t* isnew) {
  if (isnew) *isnew = 0;
  if (!old) return nullptr;
  sqlcurs_t* rec = map_find(old);
  if (!rec) {
    rec = static_cast<sqlcurs_t*>(cexp_calloc(1, sizeof(sqlcurs_t)));
    if (!rec) {
      nomem();
      return nullptr;
    }
    if (isnew) *isnew = 1;
  }
  fill_rec(old, rec);
  return rec;
}

SQLRT_API sqlcurs_t* service29(sqlcurs_old_t* old) { return old ? map_find(old) : nullptr; }

SQLRT_API int32_t service20(sqlcurs_old_t* old, sqlcurs_t* rec, int32_t freerec, sqlthread_t* st) {
  st = thread_of(st);
  int32_t word = st ? st->st_stmtflags : 0;
  if (old && rec && !(word & ST_RECFREED)) fill_old(rec, old);
  // Only a record service23 made is the caller's to free: a paired one
  // lives in its connection's list.
  if (freerec && rec && !(old && map_find(old) == rec)) cexp_free(rec);
  if (st) st->st_stmtflags = static_cast<uint16_t>(st->st_stmtflags & ~ST_RECFREED);
  return word;
}

SQLRT_API sqlda* service22(sqlda_old* old, int32_t input, sqlthread_t* st) {
  if (!old) return nullptr;
  auto* da = static_cast<sqlda*>(cexp_calloc(1, sizeof(sqlda)));
  if (!da) {
    nomem();
    return nullptr;
  }
  da->count = old->count;
  if (old->count > 0 && old->items) {
    da->items = convert_items(old->items, old->count, input, st);
    if (!da->items) {
      cexp_free(da);
      return nullptr;
    }
  }
  std::memcpy(da->name, old->name, sizeof da->name);
  da->name[sizeof da->name - 1] = '\0';
  da->allocated = old->allocated;
  return da;
}

SQLRT_API sqlda_entry* service24(sqlda_entry_old* old, int32_t count, int32_t input, sqlthread_t* st) {
  return convert_items(old, count, input, st);
}

SQLRT_API void service25(sqlda_entry* e, sqlda_entry_old* o) {
  if (!e || !o) return;
  o->type = e->type;
  o->length = static_cast<int16_t>(e->length);
  o->data = e->data;
  o->ind = e->ind;
  o->name = e->name;
  o->ind_type = e->ind_type;
  o->ind_length = e->ind_length;
  o->ind_data = e->ind_data;
}

SQLRT_API int32_t service27(sqlda* da, sqlda_old* old, int32_t alloc) {
  if (!da || !old) return 0;
  if (alloc) {
    old->items = nullptr;
    if (da->count > 0) {
      old->items = static_cast<sqlda_entry_old*>(cexp_calloc(static_cast<size_t>(da->count), sizeof(sqlda_entry_old)));
      if (!old->items) {
        nomem();
        return -1;
      }
    }
  }
  old->count = da->count;
  std::memcpy(old->name, da->name, sizeof old->name);
  old->allocated = da->allocated;
  if (old->items && da->items)
    for (int32_t i = 0; i < da->count; ++i) service25(&da->items[i], &old->items[i]);
  return 0;
}

SQLRT_API void service19(sqlda* da, sqlda_old* old, int32_t input, int32_t copyback, sqlthread_t* st) {
  if (!da) return;
  if (copyback && old) service27(da, old, 0);
  st = thread_of(st);
  sqlda_entry* items = da->items;
  if (is_converted(items) && !(items[0].owned & SQ_CONV_KEPT)) conv_free(items);
  cexp_free(da);
  if (st) st->st_convdesc[input ? 0 : 1] = nullptr;
}

SQLRT_API valrec_t* service21(valrec_old_t* old, int32_t count) {
  if (!old || count <= 0) return nullptr;
  auto* v = static_cast<valrec_t*>(cexp_calloc(static_cast<size_t>(count), sizeof(valrec_t)));
  if (!v) {
    nomem();
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) {
    v[i].v_type = old[i].vo_type;
    v[i].v_ind = old[i].vo_ind;
    v[i].v_qual = old[i].vo_len;
    std::memcpy(&v[i].v, old[i].vo.vo_bytes, value_bytes(old[i].vo_type));
  }
  return v;
}

SQLRT_API int32_t service28(hostvar_old_t* old, hostvar_t** out) {
  if (!out) return -1;
  *out = nullptr;
  size_t n = 0;
  if (old)
    while (old[n].ho_w1 != 0 || old[n].ho_w2 != 0) ++n;
  auto* hv = static_cast<hostvar_t*>(cexp_calloc(n + 1, sizeof(hostvar_t)));
  if (!hv) {
    nomem();
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    hv[i].hv_addr = old[i].ho_addr;
    hv[i].hv_w1 = old[i].ho_w1;
    hv[i].hv_w2 = old[i].ho_w2;
    hv[i].hv_w3 = old[i].ho_w3;
    hv[i].hv_w4 = old[i].ho_w4;
  }
  *out = hv;
  return 0;
}

}  // extern "C"
