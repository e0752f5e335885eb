// Value lists of collection statements: binding placeholders, null marks,
// checks against the descriptor, packing of one item into an element,
// loading a list into a collection or row, inserts and updates by list, and
// the fetch of an element or a row into output host variables.
#include <cstring>
#include <vector>

#include "sqlrt/collitems.h"
#include "sqlrt/core.h"
#include "sqlrt/datetime.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"
#include "../core/conn_internal.h"
#include <hostbase/byteorder.h>

// Turns a flat array of items, closed by an empty end item, into element bytes for a collection or
// row record, and moves stored elements back out to host variables. Entry points get the
// descriptor through ti_of, and build makes one element from one value group for an insert or
// update call. Packed elements hang on a collpack_t chain that must outlive the calls using them
// and is then released whole. Zero means success; 100 from the cursor calls means no further
// element and is mostly turned into 0. Binding comes before null marking, and both before loading.
struct collpack_t {
  collpack_t* next;
  int64_t size;  // keeps the data behind the header 8-byte aligned
};

namespace {

// The low byte is the type code; higher bits are flags, such as the 0x800 and 0x1000 tested in
// sq_rowdesc_match, and must not take part in comparisons.
int base(int t) { return t & 0xff; }
bool nested(int t) { return base(t) >= 19 && base(t) <= 23; }
// These types are packed with a five-byte header, a null byte and then a big-endian 32-bit length,
// followed by the data.
bool opaque5(int t) {
  const int b = base(t);
  return b == 40 || b == 41 || b == 43 || b == 45;
}
bool texty(int t) {
  const int b = base(t);
  return b == 0 || b == 13 || b == 15 || b == 16;
}
// All three fields must be empty: a type 0 item with a length or a pointer is still a value and
// does not stop the scans.
bool is_end(const collitem_t* it) { return it->ci_type == 0 && it->ci_len == 0 && !it->ci_value; }
// ci_literal tells a constructor from a host variable of the same type code, whose ci_value points
// to a collvar_t instead.
bool is_ctor(const collitem_t* it) {
  return it->ci_type >= 19 && it->ci_type <= 22 && it->ci_literal == 1;
}

// A typed record is read by its declared descriptor, any other by the server's. The result can be
// null, so callers test it before touching entries.
colltypeinfo_t* ti_of(const collvar_t* c) { return c->cl_typed ? c->cl_typeinfo : c->cl_svr_typeinfo; }
bool row_var(const collvar_t* c) {
  const colltypeinfo_t* ti = ti_of(c);
  return ti && ti->nfields > 0 && base(ti->entries[0].type) == SQLT_ROW;
}

// Direct members of entry `idx`: the entries after it one level deeper,
// until one at its level or above.
std::vector<int> members(const colltypeinfo_t* ti, int idx) {
  // With levels 0, 1, 2, 1 the members of entry 0 are entries 1 and 3; entry 2 belongs to entry 1
  // and is left out.
  std::vector<int> out;
  const int lv = ti->entries[idx].level_no;
  for (int i = idx + 1; i < ti->nfields && ti->entries[i].level_no > lv; ++i)
    if (ti->entries[i].level_no == lv + 1) out.push_back(i);
  return out;
}

// The entry a collection's elements take, or -1.
int element_index(const colltypeinfo_t* ti) { return ti->nfields >= 2 ? 1 : -1; }

// The entry whose members are named by field names: a row variable's entry
// 0, the ROW element of a collection of rows; -1 otherwise.
int named_parent(const collvar_t* c) {
  const colltypeinfo_t* ti = ti_of(c);
  if (!ti || ti->nfields <= 0) return -1;
  if (base(ti->entries[0].type) == SQLT_ROW) return 0;
  if (ti->nfields >= 2 && base(ti->entries[1].type) == SQLT_ROW) return 1;
  return -1;
}

// Slot k of a field-name list, bounded by its 150 bytes; null past the end.
const char* slot(const char* names, int k, size_t* len) {
  const char* s = names + static_cast<size_t>(k) * COLL_NAME_SLOT;
  // An empty first byte ends the list, so callers can walk k upwards from 0 without knowing how
  // many names there are.
  if (!s[0]) return nullptr;
  *len = strnlen(s, COLL_NAME_SLOT);
  return s;
}

// A name against a field over 18 bytes.
bool name_is(const colltypeentry_t& e, const char* s, size_t n) {
  // Lengths are cut to the size of fieldname and a negative one counts as 0, so memcmp stays
  // inside the entry. A longer name in the statement therefore matches on its leading bytes alone,
  // and case matters.
  size_t m = e.fieldnmlen < 0 ? 0 : static_cast<size_t>(e.fieldnmlen);
  if (m > sizeof e.fieldname) m = sizeof e.fieldname;
  m = strnlen(e.fieldname, m);
  if (n > sizeof e.fieldname) n = sizeof e.fieldname;
  return n == m && std::memcmp(e.fieldname, s, n) == 0;
}

// The member of `parent` that a name names, as its 1-based field number
// (0 none); *entry its index.
int field_of(const colltypeinfo_t* ti, int parent, const char* s, size_t n, int* entry) {
  // With two members of the same name the first one wins.
  const std::vector<int> m = members(ti, parent);
  for (size_t k = 0; k < m.size(); ++k)
    if (name_is(ti->entries[m[k]], s, n)) {
      *entry = m[k];
      return static_cast<int>(k) + 1;
    }
  return 0;
}

// The item after a value group (one value, or a constructor to its -1).
collitem_t* skip_group(collitem_t* it) {
  // At the end item the pointer is returned unmoved, so a caller's loop cannot step past the
  // array.
  if (!is_ctor(it)) return is_end(it) ? it : it + 1;
  // For constructor, value, constructor, value, close, close the depth runs 1, 2, 1, 0 and the
  // item after the second close is returned. A constructor that is never closed stops at the end
  // item.
  int depth = 0;
  for (;; ++it) {
    if (is_end(it)) return it;
    if (is_ctor(it)) ++depth;
    else if (it->ci_type == CI_CLOSE && --depth == 0) return it + 1;
  }
}

// The value groups of a list (separators passed over), up to its end.
std::vector<collitem_t*> groups_of(collitem_t* items) {
  std::vector<collitem_t*> g;
  for (collitem_t* it = items; it && !is_end(it);) {
    // A close met here has no constructor before it in the walk, as when update_groups has taken
    // off a row's own constructor; it belongs to no value.
    if (it->ci_type == CI_SEPARATOR || it->ci_type == CI_GROUP || it->ci_type == CI_CLOSE) {
      ++it;
      continue;
    }
    g.push_back(it);
    it = skip_group(it);
  }
  return g;
}

// ---------------------------------------------------------------------------
// Checks.

int check_members(const colltypeinfo_t* ti, int parent, collitem_t** pit, int depth);

// Checks one value group against entry idx and moves *pit past it. Constructors recurse through
// check_members, which brings the pointer back behind the matching close.
int check_one(const colltypeinfo_t* ti, int idx, collitem_t** pit, int depth) {
  collitem_t* it = *pit;
  const int t = ti->entries[idx].type;
  if (is_ctor(it)) {
    // The limit is tested before descending, which bounds the recursion however deeply the list
    // nests.
    if (depth >= COLL_MAX_NESTING) return CL_E_MISMATCH;
    if (int rc = coll_type_compatible(t, it->ci_type)) return rc;
    ++it;
    if (int rc = check_members(ti, idx, &it, depth + 1)) return rc;
    *pit = it;
    return 0;
  }
  *pit = it + 1;
  // An unbound placeholder has no type yet, so it passes here; build refuses one that is still
  // unbound when values are loaded.
  if (it->ci_type == CI_PLACEHOLDER) return 0;
  return coll_type_compatible(t, it->ci_type);
}

// The members' items of a collection or row entry, up to the closing -1 (passed) or the end.
int check_members(const colltypeinfo_t* ti, int parent, collitem_t** pit, int depth) {
  const bool row = base(ti->entries[parent].type) == SQLT_ROW;
  const std::vector<int> m = members(ti, parent);
  // A collection or row entry without entries below it gives nothing to check against, and m[0]
  // further down would not exist.
  if (m.empty()) return CL_E_MISMATCH;
  size_t k = 0;  // a row's next field: one value group a field
  collitem_t* it = *pit;
  while (!is_end(it)) {
    if (it->ci_type == CI_CLOSE) {
      ++it;
      break;
    }
    if (it->ci_type == CI_SEPARATOR || it->ci_type == CI_GROUP) {
      ++it;
      continue;
    }
    // Too many values for a row are an error, but too few are not: two values for a row of three
    // fields pass.
    if (row && k >= m.size()) return CL_E_TOOMANY;
    // A row pairs its groups with its fields in order, while every group of a collection is held
    // against the one element entry.
    if (int rc = check_one(ti, row ? m[k] : m[0], &it, depth)) return rc;
    ++k;
  }
  *pit = it;
  return 0;
}

// ---------------------------------------------------------------------------
// Loading.

struct Built {
  // Points into nullbuf, ref or a block on the pack list, and owns nothing itself. Since it may
  // point into this same object, a Built must not be copied or moved while elem is in use.
  char* elem = nullptr;
  int32_t len = 0;
  // Record made for a constructor's value, owned here; it stays null for the other kinds of value.
  collvar_t* temp = nullptr;
  char* ref = nullptr;
  alignas(8) char nullbuf[8];
  ~Built() {
    // Both are released when the Built leaves scope, so the insert or update that reads elem has
    // to run before that.
    cexp_free(ref);
    coll_nested_temp_free(temp);
  }
};

int load(collvar_t* c, bool top, collitem_t* items, collitem_t** next, collitem_t* end,
         int32_t position, int depth, collpack_t** list);

// The element for entry idx of `ti` from the group at *pit: a null
// descriptor, a host variable's collection, a constructor's value or a
// packed item. *pit moves past the group.
int build(collpack_t** list, const colltypeinfo_t* ti, int idx, collitem_t** pit, int typed,
          int depth, Built* b) {
  collitem_t* it = *pit;
  const colltypeentry_t& e = ti->entries[idx];
  // Only a null for a nested entry ends here; a null for a simple entry goes on to coll_item_pack,
  // which writes that type's own null form.
  if (it->ci_type == CI_NULL && nested(e.type)) {
    b->len = coll_null_elem(b->nullbuf);
    b->elem = b->nullbuf;
    *pit = it + 1;
    return 0;
  }
  if (it->ci_type == SQLT_COLLECTION || it->ci_type == host_row ||
      (nested(it->ci_type) && !it->ci_literal)) {
    auto* hv = reinterpret_cast<collvar_t*>(it->ci_value);
    if (!hv) return CL_E_NOCOLLREC;
    // The host variable's record has to be packed before coll_make_nested can refer to its data.
    if (int rc = dlx_coll_tuple(hv)) return rc;
    if (int rc = coll_make_nested(hv, &b->ref)) return rc;
    b->elem = b->ref;
    b->len = COLL_REF_SIZE;
    *pit = it + 1;
    return 0;
  }
  if (is_ctor(it)) {
    if (depth >= COLL_MAX_NESTING) return CL_E_MISMATCH;
    if (!nested(e.type)) return CL_E_MISMATCH;
    // The temporary record gets the descriptor from entry idx on: with 5 entries and idx 2 it is
    // offered the 3 remaining ones.
    b->temp = coll_nested_temp(&e, ti->nfields - idx);
    if (!b->temp) return -406;
    // load steps over the constructor item itself and leaves *pit behind its close. It shares the
    // caller's list, so inner packed values live as long as outer ones.
    if (int rc = load(b->temp, false, it, pit, nullptr, 0, depth + 1, list)) return rc;
    if (int rc = coll_make_nested(b->temp, &b->ref)) return rc;
    b->elem = b->ref;
    b->len = COLL_REF_SIZE;
    return 0;
  }
  // A simple value cannot fill a nested entry, and a marker such as a placeholder is no value;
  // null is the one negative code that passes.
  if (nested(e.type) || (it->ci_type < 0 && it->ci_type != CI_NULL)) return CL_E_MISMATCH;
  *pit = it + 1;
  return coll_item_pack(list, it, &e, &b->elem, &b->len, typed);
}

// Appends or inserts the value groups from items into c until a close, the end item or `end`,
// which may be null. Recursion through build handles constructors inside constructors, each level
// filling its own temporary record.
int load(collvar_t* c, bool top, collitem_t* items, collitem_t** next, collitem_t* end,
         int32_t position, int depth, collpack_t** list) {
  const colltypeinfo_t* ti = ti_of(c);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  const bool row = row_var(c);
  collitem_t* it = items;
  // A row variable's own ROW constructor, or a constructor's own item.
  if ((top && row && is_ctor(it)) || (!top && is_ctor(it))) ++it;
  // A row takes its fields in order: the next value goes to the field after
  // those it holds.
  const std::vector<int> fields = row ? members(ti, 0) : std::vector<int>{};
  const int elem = element_index(ti);
  int rc = 0;
  while (it != end && !is_end(it)) {
    if (it->ci_type == CI_CLOSE) {
      ++it;
      break;
    }
    // For a row a group mark ends the load, leaving *next on the mark. For a collection it only
    // separates elements.
    if (it->ci_type == CI_GROUP) {
      if (row) break;
      ++it;
      continue;
    }
    if (it->ci_type == CI_SEPARATOR) {
      ++it;
      continue;
    }
    // Read afresh on each pass, since the inserts move it on. A row holding two fields has
    // cardinality 2, which selects fields[2], its third field.
    const auto k = static_cast<size_t>(c->cl_cardinality);
    const int idx = row ? (k < fields.size() ? fields[k] : -1) : elem;
    // Reached when a row is already full, and also when a collection's descriptor has no element
    // entry.
    if (idx < 0) {
      rc = CL_E_TOOMANY;
      break;
    }
    // A new Built for each value frees the temporary record and reference after every insert,
    // while packed bytes stay on the list until the whole load is over.
    Built b;
    rc = build(list, ti, idx, &it, c->cl_typed, depth, &b);
    if (rc) break;
    // The position concerns the statement's own collection; elements of a nested constructor are
    // inserted with 0.
    rc = dlx_coll_insert(c, b.elem, b.len, top ? position : 0);
    if (rc) break;
  }
  // Set on failure too, so the caller can see how far the load came.
  if (next) *next = it;
  if (rc) return rc;
  // A constructor's record and a row are packed (a reference descriptor
  // needs the packed area, a row its field count); the statement's own
  // collection keeps its change log until it is packed to be sent or copied.
  if (top && !row) return 0;
  return dlx_coll_tuple(c);
}

}  // namespace

extern "C" {

void coll_pack_release(collpack_t** list) {
  if (!list) return;
  for (collpack_t* p = *list; p;) {
    // The link is read before its block is freed.
    collpack_t* n = p->next;
    cexp_free(p);
    p = n;
  }
  *list = nullptr;
}

// Puts the input host variables into the placeholders of items, in order. The first call stores a
// copy of the list in *templ, which stays allocated for the caller; later calls must pass a list
// of the same length, because items is indexed by the template.
int coll_bind_inputs(int32_t count, sqlda_entry* inputs, collitem_t* items, int32_t type,
                     collitem_t** templ) {
  if (!items || !templ) return -1;
  // Binding overwrites the placeholders in items, so on a repeated execution only this copy still
  // tells where they were.
  if (!*templ) {
    size_t n = 0;
    while (!is_end(&items[n])) ++n;
    *templ = static_cast<collitem_t*>(cexp_malloc((n + 1) * sizeof(collitem_t)));
    if (!*templ) {
      _iqseterr(-406);
      return -1;
    }
    // The end item is copied as well, as the scans of the template depend on it.
    std::memcpy(*templ, items, (n + 1) * sizeof(collitem_t));
  }
  const collitem_t* t = *templ;
  int32_t holes = 0;
  for (size_t i = 0; !is_end(&t[i]); ++i) holes += t[i].ci_type == CI_PLACEHOLDER;
  // The number of placeholders must equal the number of inputs exactly; the statement type only
  // chooses which error is raised.
  if (holes != count) {
    _iqseterr(type == 6 ? -236 : -505);
    return -1;
  }
  int32_t k = 0;
  for (size_t i = 0; !is_end(&t[i]); ++i) {
    if (t[i].ci_type != CI_PLACEHOLDER) continue;
    collitem_t& it = items[i];
    if (k < count && inputs) {
      const sqlda_entry& in = inputs[k++];
      it.ci_value = in.data;
      it.ci_type = static_cast<int16_t>(in.type == host_row ? host_row : rtosqltype(in.type));
      it.ci_len = static_cast<int16_t>(in.length);
      it.ci_qual = 0;
      // Marks the value as coming from a host variable: it is then converted by its own type
      // rather than as text, and a nested type is read as a pointer to a collvar_t.
      it.ci_literal = 0;
    } else {
      // Without inputs the placeholder is put back, undoing an earlier binding.
      it = t[i];
    }
  }
  return 0;
}

// Turns bound items into CI_NULL where the input's indicator is -1. Inputs are paired with items
// from inputs[1] on; inputs[0] is not looked at.
int coll_mark_nulls(sqlda_entry* inputs, int32_t count, collitem_t* items) {
  if (!inputs || !items) return 0;
  collitem_t* it = items;
  for (int32_t k = 1; k < count; ++k) {
    // Literals and markers consume no input. For a literal, host item A and host item B, inputs[1]
    // goes with A and inputs[2] with B.
    while (!is_end(it) && (it->ci_literal || (it->ci_type < 0 && it->ci_type != CI_PLACEHOLDER)))
      ++it;
    if (is_end(it)) break;
    int16_t ind = 0;
    if (sq_hostind_of(&inputs[k], &ind) == 0 && ind == -1) it->ci_type = CI_NULL;
    ++it;
  }
  return 0;
}

// Resolves all names first and only then checks the values, each against the field its name
// picked. Returns 0 or the first error and changes nothing.
int coll_check_names(collvar_t* coll, const char* names, collitem_t* items) {
  if (!coll || !names) return 0;
  const colltypeinfo_t* ti = ti_of(coll);
  if (!ti) return CL_E_NODESC;
  const int parent = named_parent(coll);
  std::vector<int> fields;
  size_t n;
  for (int k = 0; const char* s = slot(names, k, &n); ++k) {
    int e = -1;
    // A collection of simple elements has no named parent, so any name given for it is refused.
    if (parent < 0 || !field_of(ti, parent, s, n, &e)) return CL_E_NONAME;
    fields.push_back(e);
  }
  // Callers that only want the names verified pass no items.
  if (!items) return 0;
  collitem_t* it = items;
  // Values pair with names by order. Running out of values ends the check quietly, and values
  // beyond the last name are not examined.
  for (int e : fields) {
    while (it->ci_type == CI_SEPARATOR || it->ci_type == CI_GROUP) ++it;
    if (is_end(it)) break;
    if (int rc = check_one(ti, e, &it, 0)) return rc;
  }
  return 0;
}

int coll_check_values(collvar_t* coll, collitem_t* items) {
  if (!coll || !items) return 0;
  const colltypeinfo_t* ti = ti_of(coll);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  collitem_t* it = items;
  // The row's own constructor stands for entry 0 itself, so it is passed over and its fields are
  // checked against the members of entry 0.
  if (row_var(coll) && is_ctor(it)) ++it;
  return check_members(ti, 0, &it, 0);
}

// Finds the output variable for a field. Without names it counts up, so the caller starts *index
// at -1 and calls once per field in order; with names the position of the name is the index, and
// *index is untouched when there is no match.
int coll_name_index(const colltypeentry_t* field, const char* names, int32_t* index) {
  if (!names) {
    ++*index;
    return 1;
  }
  size_t n;
  for (int k = 0; const char* s = slot(names, k, &n); ++k)
    if (name_is(*field, s, n)) {
      *index = k;
      return 1;
    }
  return 0;
}

// Converts one simple value into the stored form of the entry's type, in a new block at the head
// of *list. *out points into that block and is valid until the list is released. Work is done on
// copies of the item and the entry, so neither is changed.
int coll_item_pack(collpack_t** list, collitem_t* item, const colltypeentry_t* entry, char** out,
                   int32_t* outlen, int typed) {
  if (!list || !item || !entry || !out || !outlen) return -1;
  collitem_t it = *item;  // the program's item is never written
  colltypeentry_t e = *entry;
  const bool null = it.ci_type == CI_NULL;
  // An empty text into a BOOLEAN is false, the byte 1 true.
  char boolsrc[2] = {0, 0};
  if ((base(e.type) == SQLT_BOOLEAN || e.type == host_boolean) && texty(it.ci_type) && !null) {
    const bool empty = !it.ci_value || it.ci_len <= 0 || it.ci_value[0] == '\0';
    // Accepts the single byte 1, alone or followed by a zero byte. Both cases are replaced by the
    // text f or t with length 2, terminator included, which then takes the ordinary text
    // conversion.
    const bool one = !empty && it.ci_value[0] == 1 && (it.ci_len == 1 || it.ci_value[1] == '\0');
    if (empty || one) {
      boolsrc[0] = empty ? 'f' : 't';
      it.ci_value = boolsrc;
      it.ci_len = 2;
    }
  }
  int32_t textlen = 0;
  if (texty(it.ci_type) && !null && it.ci_value && it.ci_len > 0)
    textlen = static_cast<int32_t>(strnlen(it.ci_value, static_cast<size_t>(it.ci_len)));
  // For the two VARCHAR types only the low byte of the length is the maximum size: 0x0A14 allows
  // 0x14, or 20, bytes.
  const int32_t cap = base(e.type) == SQLT_VARCHAR || base(e.type) == SQLT_NVARCHAR
                          ? (e.length & 0xff) : static_cast<uint16_t>(e.length);
  // Text that is too long raises a warning and is still converted: six characters for a CHAR of 4
  // warn here and go on.
  if (texty(it.ci_type) && !null && textlen > cap && !opaque5(e.type)) sq_diag_warn(1);
  if (typed && (base(e.type) == 40 || base(e.type) == 41) && !null) {
    // The local entry takes the item's type code but keeps its own flag bits: 0x829 with an item
    // of type 2 becomes 0x802. The tests below must use entry->type, since e.type no longer holds
    // 40 or 41.
    e.type = static_cast<int16_t>((e.type & ~0xff) | base(it.ci_type));
    if (base(entry->type) == 40 && it.ci_value && (base(it.ci_type) == 40))
      e.length = static_cast<int16_t>(reinterpret_cast<const dlx_var_t*>(it.ci_value)->dv_len);
    else if (base(entry->type) == 41 && it.ci_len) e.length = it.ci_len;
  }
  const int T = base(e.type);
  const int32_t elen = static_cast<uint16_t>(e.length);
  int64_t size;
  int64_t room;
  if (opaque5(T)) {
    size = null ? 0 : elen;
    // A literal's length counts its terminator, so one of length 6 has 5 data bytes, and with the
    // header the size becomes 10.
    if (!null && it.ci_literal && it.ci_len - 1 < size) size = it.ci_len - 1;
    if (size < 0) size = 0;
    size += 5;
    // A longer source still fits: its length is written before its bytes.
    int64_t src = it.ci_len > 0 ? it.ci_len : 0;
    if (base(it.ci_type) == 40 && it.ci_value && !it.ci_literal)
      src = reinterpret_cast<const dlx_var_t*>(it.ci_value)->dv_len;
    if (src < 0) src = 0;
    room = size + (null ? 0 : src) + 2048 + 8;
  } else {
    size = coll_packed_size(T, elen);
    room = size + 8;  // a VARCHAR's length byte comes in front of its bytes
  }
  // A zero length gives no buffer to convert into; only a null of a type with the five-byte header
  // can do without, as its header says everything.
  if (elen == 0 && !(opaque5(T) && null)) return -406;
  // The block starts zeroed, which is what a null keeps for the types that get no explicit null
  // form below.
  auto* p = static_cast<collpack_t*>(cexp_calloc(1, sizeof(collpack_t) + static_cast<size_t>(room)));
  if (!p) return -406;
  p->size = size;
  p->next = *list;
  *list = p;
  char* buf = reinterpret_cast<char*>(p + 1);
  int rc = 0;
  // An item with a qualifier is text. It is parsed under its own qualifier first and then
  // converted to the entry's, as the two may differ.
  if ((T == SQLT_DATETIME || T == SQLT_INTERVAL) && it.ci_qual && !null) {
    char text[256];
    const size_t n = it.ci_value ? strnlen(it.ci_value, it.ci_len > 0 ? static_cast<size_t>(it.ci_len) : 0)
                                 : 0;
    const size_t m = n < sizeof text - 1 ? n : sizeof text - 1;
    if (m) std::memcpy(text, it.ci_value, m);
    // The copy is cut to 255 characters and terminated, because the parsers expect a C string and
    // the item need not be one.
    text[m] = '\0';
    if (base(it.ci_type) == SQLT_DATETIME) {
      dtime_t d{};
      d.dt_qual = it.ci_qual;
      rc = dtcvasc(text, &d);
      if (!rc) rc = sq_hostvar_convert(&d, SQLT_DATETIME, sizeof d, buf, T, elen);
    } else if (base(it.ci_type) == SQLT_INTERVAL) {
      intrvl_t v{};
      v.in_qual = it.ci_qual;
      rc = incvasc(text, &v);
      if (!rc) rc = sq_hostvar_convert(&v, SQLT_INTERVAL, sizeof v, buf, T, elen);
    }
  } else if (null) {
    if (opaque5(T)) {
      // The zeroed block already supplies the length of 0, so the null byte is all that is
      // written.
      buf[0] = 1;  // null byte, length 0
    } else if (T <= 18 && T != 11 && T != 12 && T != 9) {
      // An indicator of -1 makes rvaldata write the null form of type T. Types 9, 11, 12 and those
      // above 18 do not come here.
      valrec_t v{};
      v.v_type = static_cast<int16_t>(T);
      v.v_ind = -1;
      rc = rvaldata(&v, buf, T, elen);
    }
  } else if (it.ci_literal) {
    // A literal is converted from text whatever type its item carries.
    rc = sq_hostvar_convert(it.ci_value, SQLT_CHAR, it.ci_len, buf, T, elen);
  } else {
    rc = sq_hostvar_convert(it.ci_value, it.ci_type, it.ci_len, buf, T, elen);
  }
  // The new block is still the head of the list, so a failed conversion can take it off and leave
  // the caller's list as it was.
  if (rc) {
    *list = p->next;
    cexp_free(p);
    return rc;
  }
  // The real length is only known after conversion: three data bytes give 5 + 3 = 8 here, and a
  // VARCHAR of three bytes gives 1 + 3 = 4.
  if (opaque5(T)) size = 5 + static_cast<int64_t>(hb_get_be32(buf + 1));
  else if (T == SQLT_VARCHAR || T == SQLT_NVARCHAR) size = 1 + static_cast<unsigned char>(buf[0]);
  p->size = size;
  *out = buf;
  *outlen = static_cast<int32_t>(size);
  return 0;
}

int coll_load_values(collvar_t* coll, int top, collitem_t* items, collitem_t** next,
                     collitem_t* end, int32_t position, int rowflag) {
  (void)rowflag;  // the record's descriptor says whether it is a row
  // The pack list lives for this one call and is released on success and failure alike, so nothing
  // may keep a pointer into it afterwards.
  if (!coll || !items) return -1;
  collpack_t* list = nullptr;
  const int rc = load(coll, top != 0, items, next, end, position, 0, &list);
  coll_pack_release(&list);
  return rc;
}

// Checks the whole list before loading it, so a value of the wrong type leaves the collection
// unchanged. With names the list is rewritten as one ROW constructor in descriptor order and then
// loaded like an unnamed one.
int coll_insert_values(collvar_t* coll, const char* names, collitem_t* items, int32_t position) {
  if (!coll) return -1;
  const colltypeinfo_t* ti = ti_of(coll);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  if (!items) return 0;
  int rc = names ? coll_check_names(coll, names, items) : coll_check_values(coll, items);
  if (rc) return rc;
  if (!names) return coll_load_values(coll, 1, items, nullptr, nullptr, position, row_var(coll));
  // Named fields: one ROW in field order, unnamed fields null.
  const int parent = named_parent(coll);
  const std::vector<int> fields = members(ti, parent);
  // Indexed by field number minus one; an entry left null is a field that no name mentioned.
  std::vector<collitem_t*> by_field(fields.size(), nullptr);
  std::vector<collitem_t*> groups = groups_of(items);
  size_t n;
  bool in_order = true;
  int count = 0;
  for (int k = 0; const char* s = slot(names, k, &n); ++k, ++count) {
    int e = -1;
    const int f = field_of(ti, parent, s, n, &e);
    if (!f || static_cast<size_t>(k) >= groups.size()) return CL_E_NONAME;
    // With fields a, b, c and names c, a the first name gives f = 3 for k = 0, so the order is off
    // and by_field becomes second group, null, first group.
    if (f != k + 1) in_order = false;
    by_field[static_cast<size_t>(f) - 1] = groups[static_cast<size_t>(k)];
  }
  // Names in order that leave fields out also need the rebuilding below, because the absent fields
  // must be filled with nulls.
  if (static_cast<size_t>(count) != fields.size()) in_order = false;
  std::vector<collitem_t> w;
  collitem_t rowitem{};
  rowitem.ci_type = SQLT_ROW;
  rowitem.ci_literal = 1;
  w.push_back(rowitem);
  const collitem_t sep{nullptr, CI_SEPARATOR, 0, 0, 0};
  if (in_order) {
    bool after_value = false;
    for (collitem_t* it = items; !is_end(it); ++it) {
      collitem_t x = *it;
      // load ends a row at a group mark, so a mark between two values has to become a separator or
      // the fields after it would be lost.
      if (x.ci_type == CI_GROUP && after_value) x.ci_type = CI_SEPARATOR;
      after_value = x.ci_type >= 0 || x.ci_type == CI_NULL || x.ci_type == CI_PLACEHOLDER ||
                    x.ci_type == CI_CLOSE;
      w.push_back(x);
    }
  } else {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f) w.push_back(sep);
      if (!by_field[f]) {
        w.push_back({nullptr, CI_NULL, 0, 0, 0});
        continue;
      }
      // Copies the group whole, so a nested constructor keeps its inner items and its close. Only
      // items are copied; the values stay where the caller has them.
      for (collitem_t* it = by_field[f]; it != skip_group(by_field[f]); ++it) w.push_back(*it);
    }
  }
  w.push_back({nullptr, CI_CLOSE, 0, 0, 0});
  w.push_back(collitem_t{});
  return coll_load_values(coll, 1, w.data(), nullptr, nullptr, position, row_var(coll));
}

}  // extern "C"

namespace {

// The value of group `g` for entry idx of `ti`, written through `pos` (a
// temporary position of the record `c`, or by element number).
int replace_field(collvar_t* c, const colltypeinfo_t* ti, int idx, collitem_t* g, int32_t number,
                  collcursor_t* pos, collpack_t** list) {
  // Holds the element until the update has returned, on either path.
  Built b;
  collitem_t* it = g;
  int rc = build(list, ti, idx, &it, c->cl_typed, 0, &b);
  if (rc) return rc;
  if (pos) return dlx_coll_update(c, pos, b.elem, b.len);
  return coll_update_nth(c, number, b.elem, b.len);
}

// The field that value group k of an update goes to: with names the field
// its name names (1: found, 0: no such field, -1: the names ended), without
// the k-th field (0 when there are fewer). *f the field number, *e its entry.
int update_field(const colltypeinfo_t* ti, const std::vector<int>& fields, const char* names,
                 size_t k, int* f, int* e) {
  if (names) {
    size_t n;
    const char* s = slot(names, static_cast<int>(k), &n);
    // Reports that the names ended, which callers treat as the end of the update even if values
    // are left.
    if (!s) return -1;
    *f = field_of(ti, 0, s, n, e);
    return *f ? 1 : 0;
  }
  if (k >= fields.size()) return 0;
  *f = static_cast<int>(k) + 1;
  *e = fields[k];
  return 1;
}

// Normalised groups of an update list: a row's own constructor taken off.
std::vector<collitem_t*> update_groups(collitem_t* items, bool row) {
  // The constructor's close stays in the list, where groups_of passes over it.
  if (row && items && is_ctor(items) && items->ci_type == SQLT_ROW) ++items;
  return groups_of(items);
}

}  // namespace

extern "C" {

// Updates fields of a row variable in place through a temporary cursor, then packs the row again.
// Fields that no value is given for keep what they hold.
int row_update_fields(collvar_t* row, const char* names, collitem_t* items) {
  if (!row) return -1;
  const colltypeinfo_t* ti = ti_of(row);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  // A typed row has its names verified before anything is written. For an untyped row an unknown
  // name shows up only in the loop, when earlier fields may already have changed.
  if (names && row->cl_typed) {
    if (int rc = coll_check_names(row, names, nullptr)) return rc;
  }
  const std::vector<collitem_t*> g = update_groups(items, true);
  const std::vector<int> fields = members(ti, 0);
  collcursor_t p;
  int rc = dlx_coll_open(row, &p);
  if (rc) return rc;
  collpack_t* list = nullptr;
  alignas(8) char buf[64];
  std::vector<char> big;
  const int el = dlx_coll_elem_len(row);
  char* eb = buf;
  // The stack buffer serves elements up to 64 bytes; wider ones use the vector, which must live as
  // long as eb.
  if (el > static_cast<int>(sizeof buf)) {
    big.resize(static_cast<size_t>(el));
    eb = big.data();
  }
  for (size_t k = 0; k < g.size() && rc == 0; ++k) {
    int f = 0, e = -1;
    const int found = update_field(ti, fields, names, k, &f, &e);
    if (found < 0) break;
    if (!found) {
      rc = names ? CL_E_NONAME : CL_E_TOOMANY;
      break;
    }
    // The cursor is set before the field so that the next call steps onto it: for f = 3 the
    // position is 2 and the read lands on field 3.
    rc = dlx_coll_pos(row, &p, f - 1);
    if (rc == 100) rc = 0;
    if (rc) break;
    int32_t l;
    rc = dlx_coll_next(row, &p, eb, &l);
    // The row does not hold this field yet, so its value is dropped without an error.
    if (rc == 100) {
      rc = 0;
      continue;
    }
    if (rc) break;
    rc = replace_field(row, ti, e, g[k], 0, &p, &list);
  }
  // Errors inside the loop also arrive here, so the cursor and the packed values are released on
  // every path from this point.
  dlx_coll_close(row, &p);
  coll_pack_release(&list);
  if (rc) return rc;
  return dlx_coll_tuple(row);
}

// Updates fields of one ROW element. The element is unpacked into a temporary row record, its
// fields are replaced by number, and the record is packed and written back as a reference at pos.
// Each step runs only if those before it succeeded, and the cleanup at the end runs regardless.
int coll_update_row_fields(collvar_t* coll, char* element, collcursor_t* pos, const char* names,
                           collitem_t* items) {
  if (!coll || !element || !pos) return -1;
  colltypeinfo_t* eti = nullptr;
  int rc = dlx_coll_elem_typeinfo(coll, &eti, 1);
  if (rc) return rc;
  collvar_t r;
  rc = dlx_coll_init(&r, eti, 1, nullptr, 0);
  if (!rc) rc = dlx_coll_put_coll(&r, element);
  if (!rc && names && coll->cl_typed) rc = coll_check_names(&r, names, nullptr);
  collpack_t* list = nullptr;
  if (!rc) {
    const std::vector<collitem_t*> g = update_groups(items, true);
    const std::vector<int> fields = members(eti, 0);
    for (size_t k = 0; k < g.size() && rc == 0; ++k) {
      int f = 0, e = -1;
      const int found = update_field(eti, fields, names, k, &f, &e);
      // Without names, values beyond the last field end the loop quietly, where row_update_fields
      // reports too many.
      if (found < 0 || (!found && !names)) break;
      if (!found) continue;  // a name of no field is passed over
      rc = replace_field(&r, eti, e, g[k], f, nullptr, &list);
    }
  }
  char* ref = nullptr;
  // The order matters: the changed record is packed, then referred to, then written, and the
  // reference is freed only after the update has used it.
  if (!rc) rc = dlx_coll_tuple(&r);
  if (!rc) rc = coll_make_nested(&r, &ref);
  if (!rc) rc = dlx_coll_update(coll, pos, ref, COLL_REF_SIZE);
  cexp_free(ref);
  coll_pack_release(&list);
  r.cl_curs = nullptr;
  dlx_coll_free(&r);
  // The temporary record was set up on this descriptor, so it is freed after the record.
  cexp_free(eti);
  return rc;
}

// Applies an update without a cursor to the whole variable: a row has its fields updated, a
// collection each of its elements. Simple elements all take the first value group; further groups
// are ignored.
int coll_update_all(collvar_t* coll, const char* names, collitem_t* items) {
  if (!coll) return -1;
  colltypeinfo_t* ti = ti_of(coll);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  const int ei = element_index(ti);
  if (row_var(coll)) {
    // A row without an area takes the values as an insert.
    if (!coll->cl_data && !coll->cl_log) return coll_insert_values(coll, names, items, 0);
    return row_update_fields(coll, names, items);
  }
  // An empty collection has no element to update (an UPDATE never adds one).
  if (coll->cl_cardinality == 0) return 0;
  if (ei < 0) return CL_E_NODESC;
  const colltypeentry_t& e = ti->entries[ei];
  collpack_t* list = nullptr;
  std::vector<collitem_t*> g = groups_of(items);
  if (g.empty()) return 0;
  int rc = 0;
  if (base(ti->entries[0].type) == SQLT_SET && !nested(e.type)) {
    // A SET of simple elements becomes the set of the one new value.
    Built b;
    collitem_t* it = g[0];
    // The new value is built before the old elements are deleted, so a conversion error leaves the
    // set as it was.
    rc = build(&list, ti, ei, &it, coll->cl_typed, 0, &b);
    if (!rc) rc = dlx_coll_delete(coll, nullptr, 1);
    if (!rc) rc = dlx_coll_insert(coll, b.elem, b.len, 0);
    if (!rc) rc = dlx_coll_tuple(coll);
    coll_pack_release(&list);
    return rc;
  }
  const bool rows = base(e.type) == SQLT_ROW;
  Built b;
  // One built value serves every element. ROW elements are handled one at a time in the loop
  // instead, because the fields not updated differ from element to element.
  if (!rows) {
    collitem_t* it = g[0];
    rc = build(&list, ti, ei, &it, coll->cl_typed, 0, &b);
    if (!rc && b.temp) rc = dlx_coll_tuple(b.temp);
  }
  collcursor_t p;
  if (!rc) rc = dlx_coll_open(coll, &p);
  if (rc) {
    coll_pack_release(&list);
    return rc;
  }
  const int el = dlx_coll_elem_len(coll);
  // A length of zero or less falls back to 8 bytes, so the read always gets a real buffer.
  std::vector<char> buf(static_cast<size_t>(el > 0 ? el : 8) + 8);
  int32_t l;
  while ((rc = dlx_coll_next(coll, &p, buf.data(), &l)) == 0) {
    rc = rows ? coll_update_row_fields(coll, buf.data(), &p, names, items)
              : dlx_coll_update(coll, &p, b.elem, b.len);
    if (rc) break;
  }
  dlx_coll_close(coll, &p);
  coll_pack_release(&list);
  // 100 only says that the loop came to the last element.
  return rc == 100 ? 0 : rc;
}

// Updates the element a cursor stands on, or for a row variable the field at that position. A
// cursor before the first or after the last element changes nothing and returns 0.
int coll_update_current(collvar_t* coll, const char* names, collitem_t* items,
                        collcursor_t* cursor) {
  if (!coll || !cursor) return -1;
  colltypeinfo_t* ti = ti_of(coll);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  if (cursor->cc_pos < 1 || cursor->cc_pos > coll->cl_cardinality) return 0;
  const bool row = row_var(coll);
  int idx = element_index(ti);
  if (row) {
    const std::vector<int> f = members(ti, 0);
    if (static_cast<size_t>(cursor->cc_pos) > f.size()) return 0;
    // Positions count from 1: cc_pos 2 takes f[1], the second field's entry.
    idx = f[static_cast<size_t>(cursor->cc_pos) - 1];
  }
  if (idx < 0) return CL_E_NODESC;
  int rc;
  if (!row && base(ti->entries[idx].type) == SQLT_ROW) {
    const int el = dlx_coll_elem_len(coll);
    std::vector<char> buf(static_cast<size_t>(el > 0 ? el : 8) + 8);
    char* e;
    int32_t l;
    // The element is copied out first, since coll_update_row_fields unpacks it, changes it and
    // writes it back over the same position.
    rc = coll_elem_at_pos(cursor, buf.data(), &e, &l);
    if (!rc) rc = coll_update_row_fields(coll, buf.data(), cursor, names, items);
  } else {
    std::vector<collitem_t*> g = groups_of(items);
    if (g.empty()) return 0;
    collpack_t* list = nullptr;
    rc = replace_field(coll, ti, idx, g[0], 0, cursor, &list);
    coll_pack_release(&list);
  }
  return rc == 100 ? 0 : rc;
}

}  // extern "C"

namespace {

bool char_out(int t) {
  // Where rtosqltype has no SQL type and returns a negative number, the host type itself is
  // classified.
  const int b = base(rtosqltype(t) >= 0 ? rtosqltype(t) : t);
  return b == 0 || b == 13 || b == 15 || b == 16 || b == 43;
}

void put_ind(sqlda_entry* o, int16_t ind) {
  // A plain indicator takes precedence; the typed one is converted only when there is none.
  if (o->ind) *o->ind = ind;
  else if (o->ind_data && o->ind_type != -1) _sqindhost(ind, o->ind_type, o->ind_data, o->ind_length);
}

bool row_host(const sqlda_entry& o) { return o.type == host_row || rtosqltype(o.type) == SQLT_ROW; }

// A simple field into an output host variable.
int store_simple(const colltypeentry_t& e, const char* d, int32_t len, sqlda_entry* o, int named) {
  const int b = base(e.type);
  if ((b == SQLT_INTEGER || b == SQLT_SERIAL) && (o->type == host_long || o->type == host_int) && o->data) {
    // What the value record and its store into a long give, without them:
    // the big-endian value, or the long's null form and indicator -1.
    const auto w = static_cast<int32_t>(hb_get_be32(d));
    std::memcpy(o->data, &w, 4);
    gen_set_error(0);
    put_ind(o, w == INT32_MIN ? -1 : 0);
    return 0;
  }
  valrec_t v{};
  int l = static_cast<uint16_t>(e.length);
  // CHAR and NCHAR use the length the caller found for this element; other types use the
  // descriptor's.
  if (b == 0 || b == 15) l = len;
  int rc = rdataval(d, b, l, &v);
  if (rc) return rc;
  const int ot = rtosqltype(o->type);
  // Retags the value so that the store converts it as the type the host variable asks for, rather
  // than as 40 or 41.
  if (b == 40 && base(ot) == 43) v.v_type = SQLT_LVARCHAR;
  else if (b == 40 && base(ot) == 41) v.v_type = SQLT_UDTFIXED;
  else if (b == 41 && (base(ot) == 45 || (o->type == host_fixchar && o->length == 1)))
    v.v_type = SQLT_BOOLEAN;
  if (!o->data) {
    sqlthread_t* st = CheckGlobInit();
    // An output without a buffer is accepted only when the thread has st_lvaralloc set and the
    // output's type is 43.
    if (!(st && st->st_lvaralloc && base(ot) == 43)) return -402;
    // One byte more than the text for its terminator: 12 characters need 13 bytes, and a null
    // value gets 1.
    const int32_t n = (v.v_ind < 0 ? 0 : v.v.v_text.len) + 1;
    o->data = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(n)));
    if (!o->data) return -406;
    o->length = n;
    // Records that the data was allocated here and belongs to the descriptor entry.
    o->owned |= SQ_DO_DATA;
  }
  const bool widen = named && char_out(o->type);
  // The length is raised by one for the store alone and put back before the error test, so a
  // failure cannot leave it changed: 10 becomes 11 and then 10 again.
  if (widen) o->length += 1;
  int16_t ind = 0;
  rc = _sqvalhost(&v, o, &ind);
  if (widen) o->length -= 1;
  if (rc) return rc;
  put_ind(o, ind);
  return 0;
}

// A ROW or nested element whole into a host variable's record.
int store_whole(collvar_t* c, int n, char* d, sqlda_entry* o) {
  const int ot = o->type == host_row ? SQLT_ROW : rtosqltype(o->type);
  if (base(ot) < 19 || base(ot) > 23) return CL_E_MISMATCH;  // not a collection host variable
  auto* r = reinterpret_cast<collvar_t*>(o->data);
  if (!r) return CL_E_NOCOLLREC;
  // A record that has no server descriptor yet gets its element types from the source. A declared
  // one is only compared with them, possibly completed, and the copy freed.
  if (!r->cl_svr_typeinfo) {
    colltypeinfo_t* eti = nullptr;
    int rc = dlx_coll_elem_typeinfo(c, &eti, n);
    if (rc) return rc;
    if (r->cl_typed && r->cl_typeinfo) {
      rc = sq_rowdesc_match(r->cl_typeinfo, eti);
      cexp_free(eti);
      if (rc) return rc;
    } else {
      // Only a record that carries the magic number and has no cursors is freed before it is set
      // up again.
      if (r->cl_magic == COLL_MAGIC && !r->cl_curs) dlx_coll_free(r);
      rc = dlx_coll_init(r, eti, 0, nullptr, 0);
      if (rc) {
        cexp_free(eti);
        return rc;
      }
      // Hands the descriptor over to the record, so eti must not be freed here after this.
      r->cl_flags |= COLL_OWNTYPES;
    }
  }
  const int rc = dlx_coll_put_coll(r, d);
  if (rc) return rc;
  // Byte 2 of the nested element is its null mark and is passed on as indicator -1.
  put_ind(o, d[2] == 1 ? -1 : 0);
  return 0;
}

}  // namespace

extern "C" {

// Stores one element into the outputs in one of three ways: the fields of a ROW element spread
// over several variables, one element into one variable, or the fields of a row variable from the
// cursor's position. An output whose name matches no field is refused before anything is stored.
int coll_fetch_into(collvar_t* coll, collcursor_t* pos, char* element, const char* names,
                    int32_t count, sqlda_entry* outputs, int named) {
  if (!coll || !element) return -1;
  if (count <= 0 || !outputs) return 0;
  const colltypeinfo_t* ti = ti_of(coll);
  if (!ti || ti->nfields <= 0) return CL_E_NODESC;
  if (names) {
    if (int rc = coll_check_names(coll, names, nullptr)) return rc;
  }
  // Starts at -1 because coll_name_index counts up before its first use when there are no names.
  int32_t idx = -1, filled = 0;
  if (!row_var(coll)) {
    const int ei = element_index(ti);
    if (ei < 0) return CL_E_NODESC;
    const colltypeentry_t& e = ti->entries[ei];
    // If the first output can take a row, the ROW element is stored whole further down instead of
    // being spread out.
    if (base(e.type) == SQLT_ROW && !row_host(outputs[0])) {
      // The fields of a ROW element, one by one.
      colltypeinfo_t* eti = nullptr;
      int rc = dlx_coll_elem_typeinfo(coll, &eti, 1);
      if (rc) return rc;
      collvar_t r;
      collcursor_t p;
      rc = dlx_coll_init(&r, eti, 1, nullptr, 0);
      if (!rc) rc = dlx_coll_put_coll(&r, element);
      if (!rc) rc = dlx_coll_open(&r, &p);
      const int el = dlx_coll_elem_len(&r);
      std::vector<char> buf(static_cast<size_t>(el > 0 ? el : 8) + 8);
      const std::vector<int> fields = members(eti, 0);
      for (size_t k = 0; !rc && k < fields.size() && filled < count; ++k) {
        int32_t l;
        // Every field is read, wanted or not, since each read also moves the cursor to the next
        // one.
        rc = dlx_coll_next(&r, &p, buf.data(), &l);
        if (rc) break;
        const colltypeentry_t& f = eti->entries[fields[k]];
        // Without a matching output the field is skipped and not counted, so the loop goes on
        // until count fields are stored or the row ends.
        if (!coll_name_index(&f, names, &idx) || idx >= count) continue;
        rc = nested(f.type) ? store_whole(&r, static_cast<int>(k) + 1, buf.data(), &outputs[idx])
                            : store_simple(f, buf.data(), l, &outputs[idx], named);
        ++filled;
      }
      if (rc == 100) rc = 0;
      dlx_coll_close(&r, &p);
      r.cl_curs = nullptr;
      dlx_coll_free(&r);
      cexp_free(eti);
      return rc;
    }
    if (!coll_name_index(&e, names, &idx) || idx >= count) return 0;
    if (nested(e.type)) return store_whole(coll, 1, element, &outputs[idx]);
    // Only a CHAR or NCHAR element is stored by its own length.
    char* d;
    int32_t l = 0;
    const int eb = base(e.type);
    if ((eb == 0 || eb == 15) && pos && coll_elem_at_pos(pos, nullptr, &d, &l) == 0)
      return store_simple(e, element, l, &outputs[idx], named);
    return store_simple(e, element, static_cast<uint16_t>(e.length), &outputs[idx], named);
  }
  // A row variable: the position stands on field 1; every field stored is
  // followed by a step to the next.
  const std::vector<int> fields = members(ti, 0);
  const int el = dlx_coll_elem_len(coll);
  std::vector<char> buf(static_cast<size_t>(el > 0 ? el : 8) + 8);
  char* cur = element;
  int rc = 0;
  for (size_t k = 0; k < fields.size() && filled < count; ++k) {
    const colltypeentry_t& f = ti->entries[fields[k]];
    char* d = cur;
    int32_t l = static_cast<uint16_t>(f.length);
    // The cursor supplies the data and real length of the current field; without one, the element
    // passed in and the descriptor's length stand.
    if (pos) coll_elem_at_pos(pos, nullptr, &d, &l);
    if (coll_name_index(&f, names, &idx) && idx < count) {
      rc = nested(f.type) ? store_whole(coll, static_cast<int>(k) + 1, cur, &outputs[idx])
                          : store_simple(f, d, l, &outputs[idx], named);
      if (rc) return rc;
      ++filled;
    }
    // Without a cursor only the first field can be reached, and after the last field the position
    // is left standing on it.
    if (!pos || k + 1 >= fields.size()) break;
    rc = dlx_coll_next(coll, pos, buf.data(), &l);
    if (rc) return rc == 100 ? 0 : rc;
    cur = buf.data();
  }
  return 0;
}

// Compares two descriptors entry by entry and completes the declared one where it left something
// open, so the first argument may be changed. Both must have the same number of entries in the
// same order.
int32_t sq_rowdesc_match(colltypeinfo_t* declared, const colltypeinfo_t* received) {
  if (!declared || !received) return CL_E_MISMATCH;
  if (declared->nfields != received->nfields) return CL_E_MISMATCH;
  for (int i = 0; i < declared->nfields; ++i) {
    colltypeentry_t& d = declared->entries[i];
    const colltypeentry_t& r = received->entries[i];
    const int bd = base(d.type), br = base(r.type);
    if (nested(bd) || nested(br)) {
      // For nested entries only the kind has to agree; their members are entries of their own and
      // are compared in later passes.
      if (bd != br) return CL_E_MISMATCH;
    } else if (d.type & 0x800) {
      // An entry with the 0x800 bit takes over the received type and length instead of being
      // compared.
      d.type = r.type;
      d.length = r.length;
    } else if (bd == 40 || bd == 41) {
      if (bd != br) return CL_E_MISMATCH;
      // A declared length of 0 accepts the received one. Otherwise type 41 needs equal lengths,
      // while type 40 may differ.
      if (d.length == 0) d.length = r.length;
      else if (bd == 41 && d.length != r.length) return CL_E_MISMATCH;
    } else if (bd != br || d.length != r.length) {
      return CL_E_MISMATCH;
    }
    if ((d.type & 0x1000) || (r.type & 0x1000)) {
      // The loop is held to 18 characters; the uncut lengths are still compared, so names of 18
      // and 20 do not match.
      const int n = r.xtype_nm_len < 0 ? 0 : (r.xtype_nm_len > 18 ? 18 : r.xtype_nm_len);
      if (d.xtype_nm_len != r.xtype_nm_len) return CL_E_MISMATCH;
      for (int k = 0; k < n; ++k) {
        auto low = [](char ch) {
          // Type names match without regard to ASCII case, so Point equals POINT, while the owner
          // name below must agree byte for byte.
          const auto u = static_cast<unsigned char>(ch);
          return u >= 'A' && u <= 'Z' ? u + 32 : u;
        };
        if (low(d.xtype_name[k]) != low(r.xtype_name[k])) return CL_E_MISMATCH;
      }
      const int on = r.xtype_owner_len < 0 ? 0 : (r.xtype_owner_len > 18 ? 18 : r.xtype_owner_len);
      if (d.xtype_owner_len != r.xtype_owner_len ||
          std::memcmp(d.xtype_owner_name, r.xtype_owner_name, static_cast<size_t>(on)) != 0)
        return CL_E_MISMATCH;
    }
  }
  return 0;
}

}  // extern "C"
