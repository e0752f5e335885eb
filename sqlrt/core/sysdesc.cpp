// Named system descriptors: ALLOCATE, DEALLOCATE, GET and SET DESCRIPTOR
// field by field, the data areas of descriptor items by their type, and
// DESCRIBE into a descriptor from a statement's column descriptions.
// Everything runs in the client, on the calling thread's descriptors.
#include <algorithm>
#include <cstring>

#include "sqlrt/bytes.h"
#include "sqlrt/coll.h"
#include "sqlrt/datetime.h"
#include "sqlrt/locglue.h"
#include "sqlrt/typeinfo.h"
#include "stmt_internal.h"
#include "sysdesc_internal.h"

using namespace sqlrt::desc;

// Frees a collection or row variable and its open position (the
// collection statements' own release, when the library has it).
extern "C" int dlx_cl_dealloc(collvar_t** var) __attribute__((weak));

namespace {

constexpr int32_t kNameField = 18;
// Host variables without an address or with a length below 0 are refused
// (and so is a length derived from one).
constexpr int32_t kBadLength = -1822;

int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}

bool bad_host(const desc_field_t* r) { return !r->df_host || r->df_len < 0; }

// A field request that cannot be run: -474 or the host's refusal, set;
// else 0.
int32_t request_error(const desc_field_t* r) {
  if (r->df_code < 1 || r->df_code > 18) return fail(-474);
  if (bad_host(r)) return fail(kBadLength);
  return 0;
}

// The request of a COUNT: no field code and a usable host; else the
// error, set.
int32_t count_error(const desc_field_t* r) {
  if (r->df_code != 0) return fail(-472);
  if (bad_host(r)) return fail(kBadLength);
  return 0;
}
// An area that cannot exist for the item's type (IND_DATA without
// IND_TYPE, DATA of an lvarchar item without a value of its own).
constexpr int32_t kNoArea = -486;

bool is_char(int32_t t) { return t == 0 || t == 13 || t == 15 || t == 16 || t == 43; }
bool is_lvarchar_kind(int32_t t) { return t == 43 || t == 119 || t == 124; }

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

// The first steps of GET and SET: the thread with its status cleared, the
// named descriptor, and an item number in range or a COUNT request; null
// with the result in *rc.
sqlda* find_desc(const char* name, const desc_field_t* fields, int32_t item, sqlthread_t** st, int32_t* rc) {
  if (!(*st = sq_entry_begin(rc))) return nullptr;
  auto* d = static_cast<sqlda*>(sq_desc_find(name, *st));
  if (!d) *rc = fail(-469);
  else if (!fields) *rc = fail(-472);
  else if (item == -1) *rc = count_error(&fields[0]);
  else if (item < 1 || item > d->allocated) *rc = fail(-472);
  return *rc == 0 ? d : nullptr;
}

int16_t* ind_slots(sqlda* d) { return reinterpret_cast<int16_t*>(d->items + d->allocated); }

// The host type through which a value of a storage type is converted.
int32_t host_code(int32_t s) { return s >= 100 ? s : rtoctype(s); }

// Memory the conversions' record of a storage type takes; the sizes of
// the type table are those of 32-bit records.
size_t native_size(int32_t s) {
  switch (host_code(s)) {
    case 107: case 111: return sizeof(dec_t);
    case 112: case 115: return sizeof(dtime_t);
    case 113: return sizeof(loc_t);
    case 117: return sizeof(dlx_int8_t);
    case 118: case 123: return sizeof(collvar_t);
    case 121: case 124: return sizeof(dlx_var_t);
    default: return 0;
  }
}

// Storage types whose conversions read or write text of a given length.
bool is_text_area(int32_t s) {
  switch (host_code(s)) {
    case 100: case 108: case 109: case 114: case 116: case 119: case 120: return true;
    default: return false;
  }
}

// The length a conversion into or out of an item's text area may use:
// never more than the area holds (a varying-character area holds only the
// low byte of its length and a terminator, whatever the length word
// says), and never 0, which the conversions read as "room enough".
int32_t area_len(int32_t stype, int32_t length, int32_t len) {
  if (is_text_area(stype)) {
    const int32_t size = rtypmsize(stype, length);
    if (size > 0 && (len <= 0 || len > size)) return size;
  }
  return len;
}

void free_var(char* data) {
  auto* v = reinterpret_cast<dlx_var_t*>(data);
  cexp_free(v->dv_data);
  cexp_free(v);
}

void free_collection(char* data) {
  auto* c = reinterpret_cast<collvar_t*>(data);
  if (dlx_cl_dealloc) {
    dlx_cl_dealloc(&c);
    return;
  }
  // Least form of the release without the collection statements: the
  // variable's client side only.
  dlx_coll_free(c);
  cexp_free(c);
}

// Host value of a request from an int, short or long of the item.
int32_t deliver(const desc_field_t* r, int32_t value, int32_t type) {
  if (type == 101) {
    auto s = static_cast<int16_t>(value);
    return sq_value_copy(&s, 101, 2, r->df_host, r->df_type & 0xFF, r->df_len);
  }
  return sq_value_copy(&value, type, 4, r->df_host, r->df_type & 0xFF, r->df_len);
}

// A request's host value as a 32-bit number.
int32_t take_int(const desc_field_t* r, int32_t* out) {
  return sq_value_copy(r->df_host, r->df_type & 0xFF, r->df_len, out, 102, 4);
}

int32_t take_short(const desc_field_t* r, int16_t* out) {
  return sq_value_copy(r->df_host, r->df_type & 0xFF, r->df_len, out, 101, 2);
}

// The column name of description i (the terminated text in the
// statement's description bytes).
const char* column_name(const sqlcurs_t* c, int32_t i) {
  if (!c->cs_names) return nullptr;
  int32_t off = c->cs_cols[i].cd_nameoff;
  if (c->cs_nameslen > 0 && off >= c->cs_nameslen) return nullptr;
  return c->cs_names + off;
}

// A copy of a text through the run-time table into an item field.
int32_t copy_text(const char* text, char** field, int32_t* owned, int32_t bit) {
  if (*owned & bit) cexp_free(*field);
  *owned &= ~bit;
  *field = nullptr;
  if (!text) return 0;
  size_t n = std::strlen(text);
  auto* p = static_cast<char*>(cexp_malloc(n + 1));
  if (!p) return -406;
  std::memcpy(p, text, n + 1);
  *field = p;
  *owned |= bit;
  return 0;
}

// The GET of one field.
int32_t get_field(sqlda_entry* e, const desc_field_t* r, int32_t xopen, bool* gotdata, bool* gotind) {
  const int32_t low = e->type & 0xFF;
  const bool dec = low == 5 || low == 8;
  switch (r->df_code) {
    case TYPE: case IND_TYPE: {
      int32_t v = r->df_code == TYPE ? (e->type == -1 ? -1 : e->type & 0x78FF) : e->ind_type;
      if (xopen && (v = sq_xopen_of_sqltype(v)) < 0) return fail(-473);
      return deliver(r, v, 102);
    }
    case LENGTH: return deliver(r, e->length, 103);
    case PRECISION: return deliver(r, dec ? (e->length >> 8) & 0xFF : 0, 102);
    case SCALE: return deliver(r, dec ? e->length & 0xFF : 0, 102);
    case NULLABLE: return deliver(r, (e->type & SQ_DT_NOTNULL) ? 0 : 1, 102);
    case INDICATOR:
      *gotind = true;
      return deliver(r, e->ind ? *e->ind : 0, 101);
    case DATA: {
      *gotdata = true;
      if (!e->data) return fail(kNoArea);
      const int32_t stype = sq_item_storage_type(e->type, e->source_type);
      return sq_value_copy(e->data, stype, area_len(stype, e->length, e->length), r->df_host, r->df_type & 0xFF,
                           r->df_len);
    }
    case IND_DATA: {
      if (!e->ind_data) return fail(kNoArea);
      // The indicator area was made for the storage type of ind_type.
      const int32_t it = sq_item_storage_type(e->ind_type, -1);
      return sq_value_copy(e->ind_data, it, area_len(it, e->ind_length, e->ind_length), r->df_host,
                           r->df_type & 0xFF, r->df_len);
    }
    case NAME: return sq_desc_get_text(r, e->name);
    case EXT_NAME: return sq_desc_get_text(r, e->ext_name);
    case EXT_OWNER: return sq_desc_get_text(r, e->ext_owner);
    case IND_LENGTH: return deliver(r, e->ind_length, 101);
    case EXT_ID: return deliver(r, e->ext_id, 103);
    case EXT_NAME_LENGTH: return deliver(r, e->ext_name_len, 101);
    case EXT_OWNER_LENGTH: return deliver(r, e->ext_owner_len, 101);
    case SOURCE_TYPE: return deliver(r, e->source_type, 101);
    case SOURCE_ID: return deliver(r, e->source_id, 103);
    default: return fail(-474);
  }
}

// What one SET remembers for after its loop.
struct set_state {
  bool type = false, length = false, prec = false, scale = false, nullable = false;
  bool indtype = false, indlen = false, extname = false, extnamelen = false;
  bool extowner = false, extownerlen = false;
  int32_t typev = 0, lengthv = 0, precv = 0, scalev = 0, nullv = 0, indlenv = 0;
  const desc_field_t* data = nullptr;
  const desc_field_t* inddata = nullptr;
};

// The SET of one field: stored at once, or remembered.
int32_t set_field(sqlda_entry* e, const desc_field_t* r, int32_t xopen, set_state& s) {
  int32_t v = 0;
  int16_t h = 0;
  int32_t rc = 0;
  switch (r->df_code) {
    case TYPE: case IND_TYPE:
      if ((rc = take_int(r, &v)) != 0) return rc;
      if (xopen && (v = sq_sqltype_of_xopen(v)) < 0) return fail(-473);
      if (r->df_code == TYPE) {
        e->type = static_cast<int16_t>(v);
        s.type = true;
        s.typev = v;
      } else {
        e->ind_type = static_cast<int16_t>(v);
        s.indtype = true;
      }
      return 0;
    case LENGTH: s.length = true; return take_int(r, &s.lengthv);
    case PRECISION: s.prec = true; return take_int(r, &s.precv);
    case SCALE: s.scale = true; return take_int(r, &s.scalev);
    case NULLABLE: s.nullable = true; return take_int(r, &s.nullv);
    case IND_LENGTH: s.indlen = true; return take_int(r, &s.indlenv);
    case INDICATOR:
      if ((rc = take_short(r, &h)) == 0 && e->ind) *e->ind = h;
      return rc;
    case DATA: s.data = r; return 0;
    case IND_DATA: s.inddata = r; return 0;
    case NAME: return sq_desc_set_text(r, &e->name, &e->owned, SQ_DO_NAME);
    case EXT_NAME: s.extname = true; return sq_desc_set_text(r, &e->ext_name, &e->owned, SQ_DO_EXTNAME);
    case EXT_OWNER: s.extowner = true; return sq_desc_set_text(r, &e->ext_owner, &e->owned, SQ_DO_OWNER);
    case EXT_ID: return take_int(r, &e->ext_id);
    case SOURCE_ID: return take_int(r, &e->source_id);
    case EXT_NAME_LENGTH:
      s.extnamelen = true;
      if ((rc = take_short(r, &h)) == 0) e->ext_name_len = h;
      return rc;
    case EXT_OWNER_LENGTH:
      s.extownerlen = true;
      if ((rc = take_short(r, &h)) == 0) e->ext_owner_len = h;
      return rc;
    case SOURCE_TYPE:
      if ((rc = take_short(r, &h)) == 0) e->source_type = h;
      return rc;
    default: return fail(-474);
  }
}

// A host length a DATA or IND_DATA request leaves for a character item.
int32_t derived_length(const desc_field_t* r) { return (r->df_type & 0xFFFF) < 200 ? r->df_len - 1 : r->df_len; }

// SET DATA after the loop (the item's area is in place).
int32_t set_data(sqlda_entry* e, const desc_field_t* r, int32_t t, const set_state& s) {
  const int32_t ht = r->df_type & 0xFF;
  if (is_lvarchar_kind(ht)) {
    // The caller's value: the item points at it and does not own it.
    if (e->data && (e->owned & SQ_DO_DATA)) sq_item_freedata(e);
    e->data = static_cast<char*>(r->df_host);
    e->owned &= ~SQ_DO_DATA;
    if (r->df_len == 0) e->length = 0;
  } else {
    // Only an area of the item's own takes a converted value.
    if (!e->data || !(e->owned & SQ_DO_DATA)) return fail(kNoArea);
    const int32_t stype = sq_item_storage_type(e->type, e->source_type);
    const bool plus1 = (!s.length || s.lengthv <= 0) && t == 0;
    const int32_t len = area_len(stype, e->length, plus1 ? e->length + 1 : e->length);
    if ((r->df_type == 112 || r->df_type == 115) && r->df_len != 0) {
      // A datetime or interval literal read with the request's qualifier.
      char text[64];
      size_t n = std::min<size_t>(static_cast<size_t>(r->df_len), sizeof text - 1);
      n = strnlen(static_cast<const char*>(r->df_host), n);
      std::memcpy(text, r->df_host, n);
      text[n] = '\0';
      dtime_t d{};
      intrvl_t iv{};
      d.dt_qual = iv.in_qual = r->df_qual;
      void* value = &d;
      int32_t rc;
      if (r->df_type == 112) {
        rc = dtcvasc(text, &d);
      } else {
        rc = incvasc(text, &iv);
        value = &iv;
      }
      if (rc != 0) return fail(rc);
      if ((rc = sq_value_copy(value, r->df_type, r->df_qual, e->data, stype, len)) != 0) return rc;
    } else if (int32_t rc = sq_value_copy(r->df_host, ht, r->df_len, e->data, stype, len)) {
      return rc;
    }
  }
  if (e->ind) *e->ind = 0;
  return 0;
}

// Releases an item's own value area by the type word and source type it
// was made for.
void release_old(sqlda_entry* e, int16_t oldtype, int16_t oldsource) {
  if (!e->data || !(e->owned & SQ_DO_DATA)) return;
  const int16_t type = e->type, source = e->source_type;
  e->type = oldtype;
  e->source_type = oldsource;
  sq_item_freedata(e);
  e->type = type;
  e->source_type = source;
}

// The checks and stored lengths of a SET after its request loop; 0, the
// type value T in *t, or the error.
int32_t set_checks(sqlda_entry* e, const set_state& s, int16_t oldtype, int32_t* t) {
  *t = s.type ? (s.typev < 0 ? -1 : s.typev & 0xFF) : (oldtype == -1 ? -1 : oldtype & 0xFF);
  if (s.type && is_char(*t) && !s.length) return fail(-476);
  if (s.indtype && is_char(e->ind_type) && !s.indlen) return fail(-476);
  if (*t == 13 && s.length && s.lengthv > 255) return fail(-650);
  // Lengths derived from the host variable of DATA or IND_DATA.
  int32_t length = e->length, indlength = e->ind_length;
  if (s.data && (!s.length || s.lengthv <= 0) && is_char(*t)) {
    if (length == 0) length = derived_length(s.data);
  } else if (s.length) {
    length = s.lengthv;
  }
  if (s.inddata && (!s.indlen || s.indlenv <= 0) && is_char(e->ind_type)) indlength = derived_length(s.inddata);
  else if (s.indlen) indlength = s.indlenv;
  if ((s.data && length < 0) || (s.inddata && indlength < 0)) return fail(kBadLength);
  e->length = length;
  e->ind_length = static_cast<int16_t>(indlength);
  if (*t == 5 || *t == 8) {
    if (s.scale) e->length = (e->length & ~0xFF) | (s.scalev & 0xFF);
    if (s.prec) e->length = (e->length & 0xFF) + (s.precv << 8);
  }
  if (*t == -1) return fail(-478);
  if (s.nullable) {
    if (s.nullv == 0) e->type = static_cast<int16_t>(e->type | SQ_DT_NOTNULL);
    else e->type = static_cast<int16_t>(e->type & ~SQ_DT_NOTNULL);
  }
  return 0;
}

int32_t set_item(sqlda_entry* e, desc_field_t* fields, int32_t xopen, sqlthread_t* st) {
  const int16_t oldtype = e->type, oldsource = e->source_type, oldindlen = e->ind_length;
  set_state s;
  int32_t rc = 0;
  for (desc_field_t* r = fields; r->df_type != 0 && code_of(st) == 0 && rc == 0; ++r)
    if ((rc = request_error(r)) == 0) set_field(e, r, xopen, s);
  int32_t t = -1;
  if (rc == 0) rc = code_of(st);
  if (rc == 0) rc = set_checks(e, s, oldtype, &t);
  // The old area goes by the type it was made for, also when the SET
  // fails after storing a new TYPE or SOURCE_TYPE (its value is discarded
  // by any SET).
  release_old(e, oldtype, oldsource);
  // Likewise the indicator area of a new IND_TYPE; and an area of our own
  // is made anew when its length changed (it was made for the old one).
  const bool newind = s.indtype || ((e->owned & SQ_DO_INDDATA) && e->ind_length != oldindlen);
  if (newind) {
    if (e->owned & SQ_DO_INDDATA) {
      cexp_free(e->ind_data);
      e->ind_data = nullptr;
    }
    e->owned &= ~SQ_DO_INDDATA;
  }
  if (rc != 0) return rc;
  if (!is_lvarchar_kind(t)) {
    if (int32_t rc = sq_item_allocdata(&e->data, e->type, e->length, e->source_type)) return fail(rc);
    e->data[0] = 0;
    e->owned |= SQ_DO_DATA;
  }
  if (newind) {
    e->ind_data = nullptr;
    if (int32_t rc = sq_item_allocdata(&e->ind_data, e->ind_type, e->ind_length, -1)) return fail(rc);
    e->ind_data[0] = 0;
    e->owned |= SQ_DO_INDDATA;
  }
  if (const desc_field_t* r = s.inddata) {
    if (!e->ind_data) return fail(kNoArea);
    const bool plus1 = (!s.indlen || s.indlenv <= 0) && e->ind_type == 0;
    const int32_t it = sq_item_storage_type(e->ind_type, -1);
    if (int32_t rc = sq_value_copy(r->df_host, r->df_type & 0xFF, r->df_len, e->ind_data, it,
                                   area_len(it, e->ind_length, plus1 ? e->ind_length + 1 : e->ind_length)))
      return rc;
  }
  if (s.data)
    if (int32_t rc = set_data(e, s.data, t, s)) return rc;
  if (s.extname && !s.extnamelen) e->ext_name_len = static_cast<int16_t>(e->ext_name ? std::strlen(e->ext_name) : 0);
  if (s.extowner && !s.extownerlen)
    e->ext_owner_len = static_cast<int16_t>(e->ext_owner ? std::strlen(e->ext_owner) : 0);
  if (st->st_sqlca->sqlcode == 0) sq_diag_record(st);
  return code_of(st);
}

}  // namespace

extern "C" {

int32_t sq_item_storage_type(int32_t word, int32_t source_type) {
  const int32_t low = word & 0xFF;
  int32_t s = low;
  if ((word & SQ_DT_BOOLEAN) && (low == 40 || low == 41)) s = 45;
  else if (word & SQ_DT_LVARCHAR) s = 43;
  else if ((word & SQ_DT_DISTINCT) && source_type != 0) s = source_type;
  return s & 0xFF;
}

int32_t sq_item_allocdata(char** data, int32_t word, int32_t length, int32_t source_type) {
  const int32_t s = sq_item_storage_type(word, source_type);
  if (s == 40 || s == 121) {
    auto* v = static_cast<dlx_var_t*>(cexp_calloc(1, sizeof(dlx_var_t)));
    if (!v) return -406;
    v->dv_flags = DV_RTALLOC;
    *data = reinterpret_cast<char*>(v);
    return 0;
  }
  const int32_t size = rtypmsize(s, length);
  if (size <= 0) return -486;
  auto* p = static_cast<char*>(cexp_calloc(std::max(static_cast<size_t>(size), native_size(s)), 1));
  if (!p) return -406;
  *data = p;
  return 0;
}

void sq_item_freedata(sqlda_entry* e) {
  if (!e || !e->data || !(e->owned & SQ_DO_DATA)) return;
  const int32_t low = e->type & 0xFF;
  if (is_lvarchar_kind(low)) {
    free_var(e->data);
  } else {
    const int32_t s = sq_item_storage_type(e->type, e->source_type);
    if (s == 40 || s == 121) {
      // A var record of its own (ALLOCATE's area for both).
      free_var(e->data);
    } else if (s >= 19 && s <= 23) {
      free_collection(e->data);
    } else if (s == 11 || s == 12) {
      auto* loc = reinterpret_cast<loc_t*>(e->data);
      if (loc->loc_loctype == 1 && (loc->loc_mflags & 0x1)) cexp_free(loc->loc_buffer);
      cexp_free(loc);
    } else {
      cexp_free(e->data);
    }
  }
  e->data = nullptr;
  e->owned &= ~SQ_DO_DATA;
}

int32_t sq_desc_get_text(const desc_field_t* r, const char* text) {
  if (bad_host(r)) return fail(kBadLength);
  if (!text) text = "";
  const int32_t len = static_cast<int32_t>(std::strlen(text));
  int32_t n = len;
  if (r->df_len < len) {
    _iqseterr(-477);
    // Never more than the host holds; a host of length 0 gets nothing.
    n = r->df_len;
    if (n <= 0) return -477;
    valrec_t v;
    int16_t ind = 0;
    if (rcvarval(const_cast<char*>(text), 100, &v, n, nullptr) == 0)
      rvalcvar(&v, r->df_host, r->df_type & 0xFF, r->df_len, &ind);
    return -477;
  }
  return sq_value_copy(const_cast<char*>(text), 100, n, r->df_host, r->df_type & 0xFF, r->df_len);
}

int32_t sq_desc_set_text(const desc_field_t* r, char** field, int32_t* owned, int32_t bit) {
  if (bad_host(r)) return fail(kBadLength);
  if (*owned & bit) cexp_free(*field);
  *owned &= ~bit;
  *field = nullptr;
  const size_t n = static_cast<size_t>(r->df_len) + 1;
  auto* p = static_cast<char*>(cexp_calloc(n, 1));
  if (!p) return fail(-406);
  *field = p;
  *owned |= bit;
  return sq_value_copy(r->df_host, r->df_type & 0xFF, r->df_len, p, 100, static_cast<int32_t>(n));
}

int32_t sq_xopen_of_sqltype(int32_t type) {
  switch (type) {
    case 0: return 1;
    case 1: return 5;
    case 2: return 4;
    case 3: return 6;
    case 5: return 3;
    default: return -1;
  }
}

int32_t sq_sqltype_of_xopen(int32_t code) {
  switch (code) {
    case 1: return 0;
    case 5: return 1;
    case 4: return 2;
    case 6: return 3;
    case 3: return 5;
    default: return -1;
  }
}

void sq_desc_block_free(void* block) {
  auto* d = static_cast<sqlda*>(block);
  if (!d) return;
  for (int32_t i = 0; i < d->allocated; ++i) {
    sqlda_entry* e = &d->items[i];
    sq_item_freedata(e);
    if (e->owned & SQ_DO_INDDATA) cexp_free(e->ind_data);
    if (e->owned & SQ_DO_NAME) cexp_free(e->name);
    if (e->owned & SQ_DO_OWNER) cexp_free(e->ext_owner);
    if (e->owned & SQ_DO_EXTNAME) cexp_free(e->ext_name);
  }
  cexp_free(d);
}

int32_t sqli_desc_alloc(const char* name, int32_t count) {
  int32_t rc = 0;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  // `allocated` is 16-bit: a larger count would wrap.
  if (count <= 0 || count > SQ_DESC_MAXITEMS) return fail(-470);
  if (!name) return fail(-471);
  const size_t whole = std::strlen(name);
  const int32_t n = dlx_byleng(name, static_cast<int32_t>(std::min<size_t>(whole, 0x7fffffff)));
  if (n <= 0) return fail(-471);
  if (n > kNameField || whole > kNameField) return fail(-483);
  if (sq_desc_find(name, st)) return fail(-480);
  const size_t size = sizeof(sqlda) + static_cast<size_t>(count) * (sizeof(sqlda_entry) + sizeof(int16_t));
  auto* d = static_cast<sqlda*>(cexp_calloc(size, 1));
  if (!d) return fail(-406);
  std::memcpy(d->name, name, whole);
  d->items = reinterpret_cast<sqlda_entry*>(d + 1);
  d->allocated = d->count = static_cast<int16_t>(count);
  int16_t* slots = ind_slots(d);
  for (int32_t i = 0; i < count; ++i) {
    d->items[i].type = -1;
    d->items[i].ind_type = -1;
    slots[i] = -1;
    d->items[i].ind = &slots[i];
  }
  if (!sq_desc_register(name, static_cast<int32_t>(whole), d, st)) {
    cexp_free(d);
    return fail(-406);
  }
  sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_desc_dealloc(const char* name) {
  int32_t rc = 0;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!name || !*name) return fail(-471);
  void* d = sq_desc_unregister(name, st);
  if (!d) return fail(-469);
  sq_desc_block_free(d);
  sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_desc_get(int32_t, const char* name, int32_t item, desc_field_t* fields, int32_t xopen) {
  int32_t rc = 0;
  sqlthread_t* st = nullptr;
  sqlda* d = find_desc(name, fields, item, &st, &rc);
  if (!d) return rc;
  if (item == -1) {
    deliver(&fields[0], d->count, 101);
    return code_of(st);
  }
  sqlda_entry* e = &d->items[item - 1];
  bool gotdata = false, gotind = false;
  for (desc_field_t* r = fields; r->df_code != 0 && code_of(st) == 0; ++r)
    if (request_error(r) == 0) get_field(e, r, xopen, &gotdata, &gotind);
  if (code_of(st) == 0 && gotdata && !gotind && e->ind && *e->ind == -1) fail(-475);
  if (st->st_sqlca->sqlcode == 0) sq_diag_record(st);
  return code_of(st);
}

int32_t sqli_desc_set(int32_t, const char* name, int32_t item, desc_field_t* fields, int32_t xopen) {
  int32_t rc = 0;
  sqlthread_t* st = nullptr;
  sqlda* d = find_desc(name, fields, item, &st, &rc);
  if (!d) return rc;
  if (item == -1) {
    int32_t v = 0;
    if ((rc = take_int(&fields[0], &v)) != 0) return rc;
    if (v < 1 || v > d->allocated) return fail(-472);
    d->count = static_cast<int16_t>(v);
    return code_of(st);
  }
  return set_item(&d->items[item - 1], fields, xopen, st);
}

int32_t sq_describe_sysdesc(sqlcurs_t* c, const char* name, sqlthread_t* st) {
  auto* d = static_cast<sqlda*>(sq_desc_find(name, st));
  if (!d) return fail(-469);
  const int32_t n = c ? c->cs_ncols : 0;
  if (n > d->allocated) return fail(-479);
  d->count = static_cast<int16_t>(n);
  for (int32_t i = 0; i < n; ++i) {
    const sq_coldesc_t& cd = c->cs_cols[i];
    sqlda_entry* e = &d->items[i];
    int16_t type = 0;
    int32_t len = 0;
    sq_coldesc_to_item(&cd, &type, &len);
    int32_t word = static_cast<uint16_t>(type);
    if (!(cd.cd_flags & SQ_CD_NULLABLE)) word |= SQ_DT_NOTNULL;
    // The old area goes by its own type before the item takes the new one.
    sq_item_freedata(e);
    e->type = static_cast<int16_t>(word);
    e->length = len;
    if (copy_text(column_name(c, i), &e->name, &e->owned, SQ_DO_NAME) != 0 ||
        copy_text(cd.cd_typename && *cd.cd_typename ? cd.cd_typename : nullptr, &e->ext_name, &e->owned,
                  SQ_DO_EXTNAME) != 0 ||
        copy_text(cd.cd_owner && *cd.cd_owner ? cd.cd_owner : nullptr, &e->ext_owner, &e->owned,
                  SQ_DO_OWNER) != 0)
      return fail(-406);
    e->ext_name_len = static_cast<int16_t>(e->ext_name ? std::strlen(e->ext_name) : 0);
    e->ext_owner_len = static_cast<int16_t>(e->ext_owner ? std::strlen(e->ext_owner) : 0);
    e->ext_id = cd.cd_xid;
    const bool distinct = cd.cd_flags & SQ_CD_DISTINCT;
    e->source_type = static_cast<int16_t>(distinct ? cd.cd_v3 : 0);
    e->source_id = distinct ? 0 : cd.cd_v3;
    e->reserved1 = nullptr;
    if ((word & 0xFF) != 43 && !(word & SQ_DT_LVARCHAR)) {
      if (int32_t rc = sq_item_allocdata(&e->data, word, len, e->source_type)) return fail(rc);
      e->owned |= SQ_DO_DATA;
    }
  }
  return code_of(st);
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _sqli_desc_alloc, sqli_desc_alloc, (const char*, int32_t));
SQLRT_ALIAS(int32_t, _sqli_desc_dealloc, sqli_desc_dealloc, (const char*));
SQLRT_ALIAS(int32_t, _sqli_desc_get, sqli_desc_get, (int32_t, const char*, int32_t, desc_field_t*, int32_t));
SQLRT_ALIAS(int32_t, _sqli_desc_set, sqli_desc_set, (int32_t, const char*, int32_t, desc_field_t*, int32_t));
