// Collection and row variables: records, packed areas, nested descriptors,
// element hashes, descriptor queries, the wire form and the type text.
//
// The logical sequence of a record is its packed area merged with its
// change log; positions walk it and the changes add entries to the log.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sqlrt/coll.h"
#include "sqlrt/exprop.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/valrec.h"
#include "sqlrt/core.h"
#include "sqlrt/datetime.h"
#include "sqlrt/typeinfo.h"
#include <hostbase/byteorder.h>

namespace {


// Only the low byte of a type is the type number. Higher bits are flags, such as 0x100 for "not
// null", so types must be compared through this.
int base(int t) { return t & 0xff; }
bool nested(int t) { return base(t) >= 19 && base(t) <= 23; }

// A record can hold two descriptors, the program's and the server's. cl_typed picks the one used
// for every element lookup here; the result is null when that one is not set.
colltypeinfo_t* typeinfo(const collvar_t* c) {
  return c->cl_typed ? c->cl_typeinfo : c->cl_svr_typeinfo;
}
bool is_row(const collvar_t* c) {
  const colltypeinfo_t* ti = typeinfo(c);
  return ti && ti->nfields > 0 && base(ti->entries[0].type) == SQLT_ROW;
}
// Entry 0 normally describes the collection itself and entry 1 its element. A descriptor with a
// single entry has no separate element, so entry 0 stands for both.
const colltypeentry_t* elem_entry(const collvar_t* c) {
  const colltypeinfo_t* ti = typeinfo(c);
  if (!ti || ti->nfields <= 0) return nullptr;
  return &ti->entries[ti->nfields >= 2 ? 1 : 0];
}
// The n-th field (1-based) of a row: the n-th entry one level below entry 0.
const colltypeentry_t* row_field(const collvar_t* c, int n) {
  const colltypeinfo_t* ti = typeinfo(c);
  if (!ti || ti->nfields <= 0) return nullptr;
  const int lv = ti->entries[0].level_no + 1;
  int k = 0;
  for (int i = 1; i < ti->nfields; ++i)
    if (ti->entries[i].level_no == lv && ++k == n) return &ti->entries[i];
  return nullptr;
}
int row_fields(const collvar_t* c) {
  const colltypeinfo_t* ti = typeinfo(c);
  if (!ti || ti->nfields <= 0) return 0;
  const int lv = ti->entries[0].level_no + 1;
  int k = 0;
  for (int i = 1; i < ti->nfields; ++i) k += ti->entries[i].level_no == lv;
  return k;
}

// The length holds two numbers, the digits in the high byte and the scale in the low byte, whose
// parity alone matters. (10,2) is 0x0A02 and takes (10 + 0 + 3) / 2 = 6 bytes; (10,3) takes 7,
// because an odd scale can need one more byte.
int packed_dec(int length) { return ((length >> 8) + (length & 1) + 3) / 2; }

// The size of one member inside a packed element. Types 40, 41, 43 and 45 carry five header bytes
// (null flag and length) before their data, and a nested member counts as a 16-byte header.
int member_size(const colltypeentry_t& e) {
  const int b = base(e.type);
  const int len = static_cast<uint16_t>(e.length);
  switch (b) {
    case SQLT_VARCHAR: case SQLT_NVARCHAR: return len;
    case 40: case 41: case 43: case 45: return len + 5;
    case 19: case 20: case 21: case 22: case 23: return 16;
    case 5: case 8: case 10: case 14: return packed_dec(len);
    default: return len;
  }
}

bool variable_member(int t) {
  const int b = base(t);
  return (b >= 19 && b <= 23) || b == 13 || b == 16 || b == 40 || b == 41 || b == 43 || b == 45;
}

// Decides how the packed area is laid out. A fixed area is elements of cl_elsize bytes back to
// back; a variable one ends in a table of offsets. A list whose entry 1 has type 2 and length 4 is
// fixed with cl_elsize 4. Rows, collections of rows and members of varying size make the area
// variable. The record must already have a descriptor.
void set_shape(collvar_t* c) {
  const colltypeinfo_t* ti = typeinfo(c);
  c->cl_typelen = 84 * ti->nfields + 164;
  c->cl_isfixed = 1;
  c->cl_elsize = 0;
  if (ti->nfields <= 0) return;
  const int t0 = base(ti->entries[0].type);
  if (ti->nfields == 1 && (t0 == 40 || t0 == 41)) {
    c->cl_isfixed = 0;
    c->cl_elsize = t0 == 41 ? ti->entries[0].length : 0;
    return;
  }
  bool rows = ti->nfields >= 2 && base(ti->entries[1].type) == SQLT_ROW;
  if (t0 == SQLT_ROW || rows) c->cl_isfixed = 0;
  for (int i = 1; i < ti->nfields; ++i) {
    if (variable_member(ti->entries[i].type)) c->cl_isfixed = 0;
    // Entry 1 is the row itself, whose size is the sum of the fields behind it; counting it too
    // would add it twice.
    if (rows && i == 1) continue;
    c->cl_elsize += member_size(ti->entries[i]);
  }
}

// The element type for hashing element i (0-based) of c.
int elem_type_of(const collvar_t* c, int32_t i, int* err) {
  *err = 0;
  if (is_row(c)) {
    const colltypeentry_t* f = row_field(c, i + 1);
    if (!f) {
      *err = CL_E_NOENTRY;
      return -1;
    }
    return f->type;
  }
  const colltypeentry_t* e = elem_entry(c);
  if (!e) {
    *err = CL_E_NOENTRY;
    return -1;
  }
  return e->type;
}

// Gives an element's part of the record's hash. Text "ab" hashes to 97 * 16 + 98 = 1650, and 1650
// % 211 = 173. A nested element contributes the hash already stored in its header, so its content
// is not walked again. Empty elements, null nested ones and null values of types 40 and 41 give 0
// and leave the XOR unchanged.
uint32_t elem_hash(int type, const char* e, int32_t len) {
  const int b = base(type);
  if (len <= 0) return 0;
  switch (b) {
    case 0: case 13: case 15: case 16: case 43: return coll_strhash(e, len) % 211u;
    case 19: case 20: case 21: case 22: case 23: {
      if (len <= 3 || e[2] == 1) return 0;
      const int p = coll_nested_pad(e);
      if (p + 8 > len) return 0;
      return hb_get_be32(e + p + 4);
    }
    case 40: case 41:
      if (static_cast<unsigned char>(e[0]) == 1) return 0;
      if (len <= 5) return 0;
      return coll_foldhash(reinterpret_cast<const unsigned char*>(e) + 5, len - 5);
    default: return coll_foldhash(reinterpret_cast<const unsigned char*>(e), len);
  }
}

// A shifted area starts four bytes into its allocation, so the block's real start is cl_data - 4.
// An area without COLL_OWNDATA is borrowed and only forgotten. cl_datalen and cl_len are left for
// the caller to set.
void release_data(collvar_t* c) {
  if ((c->cl_flags & COLL_OWNDATA) && c->cl_data)
    cexp_free(c->cl_flags & COLL_SHIFTED ? c->cl_data - 4 : c->cl_data);
  c->cl_data = nullptr;
  c->cl_flags &= ~(COLL_OWNDATA | COLL_SHIFTED);
}

// A new owned 8-byte aligned area of n bytes (zeroed).
char* alloc_data(int32_t n, bool* shifted) {
  // Four spare bytes are requested so that a block aligned to 4 but not to 8 can be used from p +
  // 4. The caller must keep the shift in COLL_SHIFTED, or release_data would hand the wrong
  // address to the allocator.
  char* p = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(n) + 4));
  if (!p) return nullptr;
  *shifted = (reinterpret_cast<uintptr_t>(p) & 7) != 0;
  return *shifted ? p + 4 : p;
}

// Checks the packed area of a record received from outside: the end word
// and ordered offsets of a variable area, and the header flags of nested
// elements (data inline only: 1 or 2, with 0x10).
int check_area(const collvar_t* c) {
  // A variable area holds the elements, then the end word, then the offsets in reverse order, so
  // element 0's offset is in the last four bytes. "ab" and "cde" take 17 bytes: data in 0 to 4,
  // the end word at 5, offset 2 at 9 and offset 0 at 13.
  if (c->cl_datalen == 0) return 0;
  const char* d = c->cl_data;
  const int32_t n = c->cl_datalen;
  if (!c->cl_isfixed) {
    if (n < 4) return CL_E_NOEND;
    // Offsets backwards from the end until the end word.
    int32_t k = 0;
    int32_t prev = 0;
    for (;;) {
      const int32_t pos = n - 4 * (k + 1);
      if (pos < 0) return CL_E_NOEND;
      const uint32_t w = hb_get_be32(d + pos);
      if (w == 0xFFFFFFFFu) {
        // The end word lies directly behind the elements.
        if (pos < prev) return CL_E_NOEND;
        if (k > 0 && hb_get_be32(d + n - 4) != 0) return CL_E_NOEND;
        // For a row the cardinality was taken from the descriptor, so this also refuses an area
        // that holds more or fewer fields than the descriptor declares.
        if (k != c->cl_cardinality) return CL_E_NOEND;
        break;
      }
      // Offsets may not go down or point behind the table word being read. Equal offsets are
      // allowed and stand for an empty element.
      if (static_cast<int32_t>(w) < prev || static_cast<int64_t>(w) > pos) return CL_E_NOEND;
      prev = static_cast<int32_t>(w);
      ++k;
    }
  } else if (c->cl_elsize > 0 && n % c->cl_elsize != 0) {
    return CL_E_NOEND;
  }
  return 0;
}

// Walks the elements of an area already copied to aligned memory, since a nested header's position
// depends on its address. The leading two-byte count excludes itself, so an element occupies L + 2
// bytes.
int check_nested_elems(collvar_t* c) {
  for (int32_t i = 0; i < c->cl_cardinality; ++i) {
    int err = 0;
    const int t = elem_type_of(c, i, &err);
    if (err) return err;
    if (!nested(t)) continue;
    char* e;
    int32_t len;
    if (coll_elem_at(c, i, &e, &len) != 0) return CL_E_NOEND;
    if (len < 3) return CL_E_FLAGS;
    const uint16_t L = hb_get_be16(e);
    if (e[2] == 1) {
      if (L != 1) return CL_E_FLAGS;
      continue;
    }
    const int p = coll_nested_pad(e);
    if (p + 8 > len || L + 2 > len) return CL_E_FLAGS;
    // Forms 4 and 8 hold a record image or a pointer, which mean nothing when they arrive as bytes
    // from outside, so only the inline forms 1 and 2 pass.
    const uint32_t f = hb_get_be32(e + p) & ~0x10u;
    if (f != 1 && f != 2) return CL_E_FLAGS;
    if (L < p + 6) return CL_E_FLAGS;
  }
  return 0;
}

}  // namespace

extern "C" {

// Stops at a NUL even before len. Characters are added as signed values, so bytes above 127
// subtract; changing that would give different hashes for the same text. The top four bits are
// folded back in and cleared at each step.
uint32_t coll_strhash(const char* s, int32_t len) {
  uint32_t h = 0;
  for (int32_t i = 0; i < len && s[i]; ++i) {
    const int32_t c = static_cast<signed char>(s[i]);
    h = (h << 4) + static_cast<uint32_t>(c);
    const uint32_t g = h & 0xF0000000u;
    if (g) {
      h ^= g >> 24;
      h ^= g;
    }
  }
  return h;
}

// XORs the bytes as big-endian words, with a short last word padded by zeros on the right. The
// bytes 00 00 00 01 02 give 0x00000001 ^ 0x02000000 = 0x02000001 on any machine.
uint32_t coll_foldhash(const unsigned char* s, int32_t len) {
  uint32_t h = 0;
  int32_t i = 0;
  for (; i + 4 <= len; i += 4) h ^= hb_get_be32(s + i);
  if (i < len) {
    unsigned char w[4] = {0, 0, 0, 0};
    std::memcpy(w, s + i, static_cast<size_t>(len - i));
    h ^= hb_get_be32(w);
  }
  return h;
}

int coll_packed_size(int type, int length) {
  switch (base(type)) {
    case 0: case 15: case 40: case 41: case 43: case 45: return length;
    case 1: return 2;
    case 2: case 4: case 6: case 7: return 4;
    case 3: return 8;
    case 5: case 8: case 10: case 14: return ((length & 1) + (length >> 8) + 3) / 2;
    case 11: case 12: return 56;
    case 13: case 16: return length & 0xff;
    case 17: case 18: return 10;
    default: return 0;
  }
}

// The offset from addr to a nested header's flags word, chosen so that the word and the data eight
// bytes later are 8-byte aligned. It leaves at least three bytes for the count and the null flag,
// so it runs from 3 to 10: address 0 mod 8 gives 8, 5 gives 3 and 6 gives 10. Moving a nested
// element to an address of different alignment therefore means rebuilding it, as collcopy does.
int coll_nested_pad(const void* addr) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr) + 3;
  return (a % 8) == 0 ? 3 : static_cast<int>(11 - (a % 8));
}

// Reads the packed area only, by 0-based index; changes still in the log are not seen here, and
// cursor_seek with coll_elem_at_pos gives the merged view. The returned pointer lies inside the
// area and ends with it. An index out of range gives 100.
int coll_elem_at(collvar_t* c, int32_t i, char** elem, int32_t* len) {
  if (i < 0 || i >= c->cl_cardinality || !c->cl_data) return 100;
  if (c->cl_isfixed) {
    *elem = c->cl_data + static_cast<int64_t>(i) * c->cl_elsize;
    *len = c->cl_elsize;
    return 0;
  }
  const int32_t n = c->cl_datalen;
  // An element ends where the next one begins, and the last ends at the end word. In the 17-byte
  // area of "ab" and "cde", element 1 starts at 2 and ends at 17 - 4 * 3 = 5.
  const int32_t off = static_cast<int32_t>(hb_get_be32(c->cl_data + n - 4 * (i + 1)));
  int32_t end;
  if (i + 1 < c->cl_cardinality) end = static_cast<int32_t>(hb_get_be32(c->cl_data + n - 4 * (i + 2)));
  else end = n - 4 * (c->cl_cardinality + 1);
  if (off < 0 || end < off || end > n) return CL_E_NOEND;
  *elem = c->cl_data + off;
  *len = end - off;
  return 0;
}

// Sets cl_cardinality from the packed area. A row's count comes from its descriptor, a fixed
// area's from division, and a variable one's from the number of offsets met before the end word.
// An empty area leaves the cardinality as it was.
int coll_count_elems(collvar_t* c) {
  if (c->cl_datalen == 0) return 0;
  if (is_row(c)) {
    c->cl_cardinality = row_fields(c);
    return 0;
  }
  if (c->cl_isfixed) {
    c->cl_cardinality = c->cl_elsize > 0 ? c->cl_datalen / c->cl_elsize : 0;
    return 0;
  }
  int32_t k = 0;
  for (int32_t pos = c->cl_datalen - 4; pos >= 0; pos -= 4, ++k) {
    if (hb_get_be32(c->cl_data + pos) == 0xFFFFFFFFu) {
      c->cl_cardinality = k;
      return 0;
    }
  }
  return CL_E_NOEND;
}

// The element hashes are joined by XOR, so their order does not matter and a single element can be
// taken out or put in without rehashing the rest. Insert, delete and update rely on this. *hash is
// written only on success.
int coll_hash_all(collvar_t* c, uint32_t* hash) {
  uint32_t h = 0;
  for (int32_t i = 0; i < c->cl_cardinality; ++i) {
    char* e;
    int32_t len;
    int rc = coll_elem_at(c, i, &e, &len);
    if (rc) return rc;
    int err;
    const int t = elem_type_of(c, i, &err);
    if (err) return err;
    h ^= elem_hash(t, e, len);
  }
  *hash = h;
  return 0;
}

// Wipes the record first, so anything it held must be released before. Neither the descriptor nor
// the data is copied or owned: no ownership flag is set, and both must outlive the record unless
// the caller sets the flags itself.
int dlx_coll_init(collvar_t* c, colltypeinfo_t* ti, int typed, char* data, int32_t datalen) {
  if (!c || !ti) return -1;
  std::memset(c, 0, sizeof *c);
  c->cl_typed = static_cast<int16_t>(typed);
  if (typed) c->cl_typeinfo = ti;
  else c->cl_svr_typeinfo = ti;
  c->cl_magic = COLL_MAGIC;
  set_shape(c);
  if (data) {
    c->cl_data = data;
    c->cl_datalen = c->cl_len = datalen;
    int rc = coll_count_elems(c);
    if (rc) return rc;
    uint32_t h = 0;
    rc = coll_hash_all(c, &h);
    if (rc) return rc;
    c->cl_hashvalue = h;
  }
  return 0;
}

// Refused while positions are open, because they point into the record, its area and its log.
// Descriptors are freed only with COLL_OWNTYPES. The record's own memory is the caller's; it is
// cleared, so freeing it twice does no harm.
int dlx_coll_free(collvar_t* c) {
  if (!c) return -1;
  if (c->cl_curs) return CL_E_OPENPOS;
  release_data(c);
  if (c->cl_flags & COLL_OWNTYPES) {
    cexp_free(c->cl_typeinfo);
    cexp_free(c->cl_svr_typeinfo);
  }
  for (changelog_t* e = c->cl_log; e;) {
    changelog_t* n = e->ch_next;
    cexp_free(e);
    e = n;
  }
  std::memset(c, 0, sizeof *c);
  return 0;
}

int dlx_cl_card(collvar_t* c, int* isnull) {
  if (!c) return CL_E_CARD;
  if (isnull) *isnull = (c->cl_flags & COLL_ISNULL) ? 1 : 0;
  return c->cl_cardinality;
}

int coll_null_elem(char* buf) {
  buf[0] = 0;
  buf[1] = 1;
  buf[2] = 1;
  return COLL_NULL_ELEM_SIZE;
}

// Writes a header of form 8, which points at the record's area instead of copying it, so the
// buffer is valid only while that area lives. At an 8-byte aligned buffer p is 8, and 20 data
// bytes give a count of 34, the size of the inline form less the count itself. Changes in the log
// are not included until dlx_coll_tuple has packed them.
void dlx_coll_set_nested_coll(collvar_t* c, char* buf) {
  if (!c || !buf) return;
  if (c->cl_flags & COLL_ISNULL) {
    coll_null_elem(buf);
    return;
  }
  const int p = coll_nested_pad(buf);
  std::memset(buf + 2, 0, static_cast<size_t>(p) - 2);
  hb_put_be16(buf, static_cast<uint16_t>(p + c->cl_datalen + 6));
  hb_put_be32(buf + p, (c->cl_flags & COLL_NESTED10) ? 0x18 : 0x8);
  hb_put_be32(buf + p + 4, c->cl_hashvalue);
  std::memcpy(buf + p + 8, &c->cl_data, sizeof(char*));
}

// Copies a nested element and converts its form: modes 1, 2 and 4 store the bytes inline and mode
// 8 stores a pointer to them. The result is the inline size, pad + data + 8, in mode 8 too, or a
// negative code. The caller must have room at dst, which is not checked.
int collcopy(const char* src, char* dst, int mode) {
  if (src[2] == 1) return coll_null_elem(dst);
  const int ps = coll_nested_pad(src);
  const uint16_t L = hb_get_be16(src);
  const uint32_t f = hb_get_be32(src + ps);
  const uint32_t hash = hb_get_be32(src + ps + 4);
  const char* data;
  int32_t D;
  switch (f & ~0x10u) {
    // D is the number of data bytes: the count L less the padding and the rest of the header, 6
    // bytes because L leaves out its own two. Form 4 holds a whole record, so its length comes
    // from there.
    case 1: case 2: data = src + ps + 8; D = L - ps - 6; break;
    case 4: {
      collvar_t inner;
      std::memcpy(&inner, src + ps + 8, sizeof inner);
      data = inner.cl_data;
      D = inner.cl_len;
      break;
    }
    case 8: std::memcpy(&data, src + ps + 8, sizeof data); D = L - ps - 6; break;
    default:
      if (!(f & 0x10)) return CL_E_FLAGS;
      data = src + ps + 8;
      D = L - ps - 6;
      break;
  }
  if (mode != 1 && mode != 2 && mode != 4 && mode != 8) return CL_E_FLAGS;
  if (D < 0) return CL_E_FLAGS;
  // The padding is worked out again for dst, whose alignment may differ from the source's; a plain
  // byte copy would leave the flags word where readers do not look for it.
  const int pd = coll_nested_pad(dst);
  std::memset(dst + 2, 0, static_cast<size_t>(pd) - 2);
  hb_put_be16(dst, static_cast<uint16_t>(pd + D + 6));
  hb_put_be32(dst + pd, static_cast<uint32_t>(mode) | (f & 0x10));
  hb_put_be32(dst + pd + 4, hash);
  if (mode == 8) std::memcpy(dst + pd + 8, &data, sizeof data);
  else if (D > 0) std::memmove(dst + pd + 8, data, static_cast<size_t>(D));
  return pd + D + 8;
}

// Loads a record from a nested element, the reverse of dlx_coll_set_nested_coll. The descriptor
// must already be set, since counting the elements depends on it. A null element drops the data
// and sets COLL_ISNULL, and another one clears that flag.
int dlx_coll_put_coll(collvar_t* c, char* desc) {
  if (!c || !desc) return 0;
  if (desc[2] == 1) {
    release_data(c);
    c->cl_len = c->cl_datalen = c->cl_cardinality = 0;
    c->cl_hashvalue = 0;
    c->cl_flags |= COLL_ISNULL;
    return 0;
  }
  c->cl_flags &= ~COLL_ISNULL;
  const int p = coll_nested_pad(desc);
  const uint16_t L = hb_get_be16(desc);
  const uint32_t f = hb_get_be32(desc + p);
  const int32_t D = L - p - 6;
  if (f & 0x10) c->cl_flags |= COLL_NESTED10;
  c->cl_len = c->cl_datalen = D;
  c->cl_hashvalue = hb_get_be32(desc + p + 4);
  const uint32_t kind = f & ~0x10u;
  // The pointer is taken over without COLL_OWNDATA: the area still belongs to the record the
  // element was made from and must outlive this one.
  if (kind == 8) {
    release_data(c);
    std::memcpy(&c->cl_data, desc + p + 8, sizeof(char*));
    return coll_count_elems(c);
  }
  // Inline data is copied to a new aligned area, which gives nested elements inside it the
  // alignment their padding was computed for. The old area goes first, so a failed allocation
  // leaves the record without data.
  if (kind == 1 || (f & 0x10)) {
    release_data(c);
    bool shifted = false;
    char* a = alloc_data(D > 0 ? D : 1, &shifted);
    if (!a) return CL_E_NOMEM;
    if (D > 0) std::memcpy(a, desc + p + 8, static_cast<size_t>(D));
    c->cl_data = a;
    c->cl_flags |= COLL_OWNDATA | (shifted ? COLL_SHIFTED : 0);
    if (!(f & 0x10)) return coll_count_elems(c);
    return 0;
  }
  if (kind == 2) c->cl_flags |= COLL_NESTED2;
  return 0;
}

int dlx_coll_elem_type(collvar_t* c) {
  if (!c) return -1;
  const colltypeentry_t* e = is_row(c) ? row_field(c, 1) : elem_entry(c);
  if (!e) return -1;
  return e->type & 0x78ff;
}

namespace {
// The buffer a caller needs for one element. A nested element is handed out as a reference of
// COLL_REF_SIZE bytes, whatever the size of its content.
int elem_size(const colltypeentry_t& e) {
  const int b = base(e.type);
  const int len = static_cast<uint16_t>(e.length);
  if (b >= 19 && b <= 23) return COLL_REF_SIZE;
  if (b == 5 || b == 8 || b == 10 || b == 14) return packed_dec(len);
  if (b == 40 || b == 41 || b == 43 || b == 45) return len + 5;
  return len;
}
}  // namespace

// For a row this is the largest of its field sizes, so one buffer serves for each field in turn.
// The result is -1 without a descriptor or an element entry.
int dlx_coll_elem_len(collvar_t* c) {
  if (!c || !typeinfo(c)) return -1;
  if (is_row(c)) {
    int m = 0;
    for (int n = 1; const colltypeentry_t* f = row_field(c, n); ++n) {
      const int s = elem_size(*f);
      if (s > m) m = s;
    }
    return m;
  }
  const colltypeentry_t* e = elem_entry(c);
  return e ? elem_size(*e) : -1;
}

// A positive n asks for that field of a row and is refused for other collections without touching
// the outputs. Zero or less asks for the element, or a row's first field. If no entry is found the
// outputs get -1 and zeros. Each output pointer may be null.
int coll_elem_info(collvar_t* c, int n, int* type, int* notnull, int* size, int* length) {
  const colltypeentry_t* e = nullptr;
  if (c && typeinfo(c)) {
    if (n > 0) {
      if (!is_row(c)) return CL_E_NOTROW;
      e = row_field(c, n);
    } else {
      e = is_row(c) ? row_field(c, 1) : elem_entry(c);
    }
  }
  if (!e) {
    if (type) *type = -1;
    if (notnull) *notnull = 0;
    if (size) *size = 0;
    if (length) *length = 0;
    return -1;
  }
  if (type) *type = e->type & 0x78ff;
  if (notnull) *notnull = e->type & 0x100;
  if (size) *size = elem_size(*e);
  if (length) *length = e->length;
  return 0;
}

// Cuts the part of the descriptor that describes a nested element into a new descriptor of its
// own; n is the field number for a row. On success the old *out is freed and the caller owns the
// new one, so *out must start as null or a block from the same allocator. On failure it is
// untouched.
int dlx_coll_elem_typeinfo(collvar_t* c, colltypeinfo_t** out, int n) {
  if (!c || !out) return CL_E_NOENTRY;
  const colltypeinfo_t* ti = typeinfo(c);
  if (!ti || ti->nfields <= 0) return CL_E_NOENTRY;
  int first, count, ref;
  const colltypeentry_t* E = ti->entries;
  const int nf = ti->nfields;
  if (base(E[0].type) == SQLT_ROW && E[0].level_no == 0) {
    int idx = n;
    if (n > 1) {
      int k = 0;
      idx = -1;
      for (int i = 1; i < nf; ++i)
        if (E[i].level_no == 1 && ++k == n) {
          idx = i;
          break;
        }
    }
    if (idx < 1 || idx >= nf) return CL_E_NOENTRY;
    // The field's own entries are those that follow it at a deeper level. In a row of an integer
    // and a list of integers, field 2 is entry 2 and its element entry 3, so two entries are
    // copied with levels 0 and 1. Field 1 has nothing below it and gives CL_E_NOENTRY.
    int last = idx;
    while (last + 1 < nf && E[last + 1].level_no > E[idx].level_no) ++last;
    if (last == idx) return CL_E_NOENTRY;
    first = idx;
    count = last - idx + 1;
    ref = idx;
  } else if (base(E[0].type) == SQLT_ROW) {
    // A row cut out of a collection of rows keeps level 1 for its first entry, because the
    // collection branch below counts from entry 0 of the parent. Fields are therefore found one
    // level under entry 0 and not at a fixed level.
    const int lv = E[0].level_no + 1;
    int k = 0, idx = -1;
    for (int i = 1; i < nf; ++i)
      if (E[i].level_no == lv && ++k == n) {
        idx = i;
        break;
      }
    if (idx < 0) return CL_E_NOENTRY;
    int last = idx;
    while (last + 1 < nf && E[last + 1].level_no != E[idx].level_no) ++last;
    first = idx;
    count = last - idx + 1;
    ref = idx;
  } else {
    // For a set, multiset or list, everything behind entry 0 describes the element.
    if (nf < 2) return CL_E_NOENTRY;
    first = 1;
    count = nf - 1;
    ref = 0;
  }
  auto* t = static_cast<colltypeinfo_t*>(cexp_calloc(1, COLLTI_SIZE(count + 1)));
  if (!t) return CL_E_NOMEM;
  t->nfields = static_cast<int16_t>(count);
  for (int i = 0; i < count; ++i) {
    colltypeentry_t& d = t->entries[i];
    d = E[first + i];
    d.seqno = static_cast<int16_t>(d.seqno - E[ref].seqno);
    d.level_no = static_cast<int16_t>(d.level_no - E[ref].level_no);
    d.parent_no = static_cast<int16_t>(d.parent_no - E[ref].parent_no);
  }
  cexp_free(*out);
  *out = t;
  return 0;
}

// ---------------------------------------------------------------------------
// Wire form.

int32_t coll_wire_size(collvar_t* c) {
  if (!c) return -1;
  const colltypeinfo_t* ti = typeinfo(c);
  // Four bytes of count, 26 of descriptor header, 84 for each entry, 12 of record trailer, then
  // the data. Two entries and 8 data bytes make 4 + 38 + 168 + 8 = 218.
  return 4 + 38 + 84 * (ti ? ti->nfields : 0) + c->cl_len;
}

// A record without a descriptor (a null collection record) is sent with no
// entries.
int coll_typeinfo_pack(collvar_t* c, char* buf) {
  // The buffer must hold coll_wire_size bytes. The data sent is cl_len bytes of the packed area,
  // and cl_len also counts changes still in the log, so a changed record must go through
  // dlx_coll_tuple first.
  if (!c || !buf) return -1;
  static const colltypeinfo_t kNone{};
  const colltypeinfo_t* ti = typeinfo(c) ? typeinfo(c) : &kNone;
  const int n = ti->nfields;
  char* p = buf;
  // The count leaves out its own four bytes; the reader checks it against the sizes inside.
  hb_put_be32(p, static_cast<uint32_t>(38 + 84 * n + c->cl_len));
  p += 4;
  hb_put_be32(p, static_cast<uint32_t>(ti->type_id));
  hb_put_be16(p + 4, static_cast<uint16_t>(ti->type_code));
  std::memcpy(p + 6, ti->type_name, 18);
  hb_put_be16(p + 24, static_cast<uint16_t>(n));
  p += 26;
  // Each entry takes 84 bytes with its fields at fixed offsets. coll_typeinfo_unpack reads the
  // same offsets, so a change here needs the same change there.
  for (int i = 0; i < n; ++i, p += 84) {
    const colltypeentry_t& e = ti->entries[i];
    hb_put_be16(p + 0, static_cast<uint16_t>(e.seqno));
    hb_put_be16(p + 2, static_cast<uint16_t>(e.level_no));
    hb_put_be16(p + 4, static_cast<uint16_t>(e.parent_no));
    hb_put_be16(p + 6, static_cast<uint16_t>(e.fieldnmlen));
    std::memcpy(p + 8, e.fieldname, 18);
    hb_put_be16(p + 26, static_cast<uint16_t>(e.field_no));
    hb_put_be16(p + 28, static_cast<uint16_t>(e.type));
    hb_put_be16(p + 30, static_cast<uint16_t>(e.length));
    hb_put_be32(p + 32, static_cast<uint32_t>(e.xid));
    hb_put_be16(p + 36, e.flags);
    hb_put_be16(p + 38, static_cast<uint16_t>(e.xtype_nm_len));
    std::memcpy(p + 40, e.xtype_name, 18);
    hb_put_be16(p + 58, static_cast<uint16_t>(e.xtype_owner_len));
    std::memcpy(p + 60, e.xtype_owner_name, 18);
    hb_put_be16(p + 78, static_cast<uint16_t>(e.align));
    hb_put_be32(p + 80, static_cast<uint32_t>(e.srctype));
  }
  hb_put_be32(p, static_cast<uint32_t>(c->cl_handle));
  hb_put_be32(p + 4, static_cast<uint32_t>(c->cl_len));
  hb_put_be32(p + 8, c->cl_flags);
  p += 12;
  if (c->cl_len > 0 && c->cl_data) std::memcpy(p, c->cl_data, static_cast<size_t>(c->cl_len));
  return static_cast<int>(p - buf) + (c->cl_len > 0 ? c->cl_len : 0);
}

int coll_typeinfo_unpack(const char* buf, int32_t buflen, collvar_t* c, int counted) {
  // Reads a record into a second one, checks that one, and only then replaces c. A bad buffer,
  // lack of memory or an open position leaves c with its old content. The `counted` form begins
  // with the four-byte length.
  if (!buf || !c || buflen < 0) return CL_E_NOEND;
  const char* p = buf;
  int32_t left = buflen;
  int32_t declared = -1;
  if (counted) {
    if (left < 4) return CL_E_NOEND;
    declared = static_cast<int32_t>(hb_get_be32(p));
    p += 4;
    left -= 4;
    if (declared < 0 || declared > left) return CL_E_NOEND;
    left = declared;
  }
  if (left < 26) return CL_E_NOEND;
  const int n = static_cast<int16_t>(hb_get_be16(p + 24));
  // Added up in 64 bits before anything is read behind the header, so neither a large entry count
  // nor the 12 trailer bytes can lead past the buffer.
  if (n < 0 || static_cast<int64_t>(26) + 84LL * n + 12 > left) return CL_E_NOEND;
  const char* tail = p + 26 + 84 * n;
  const int32_t D = static_cast<int32_t>(hb_get_be32(tail + 4));
  const int64_t need = 38 + 84LL * n + D;
  // With a count in front, the sizes must add up to it exactly; without one, bytes behind the
  // record are allowed.
  if (D < 0 || need > left || (counted && need != declared)) return CL_E_NOEND;
  auto* ti = static_cast<colltypeinfo_t*>(cexp_calloc(1, 248 + 84u * static_cast<size_t>(n)));
  if (!ti) return -406;
  ti->type_id = static_cast<int32_t>(hb_get_be32(p));
  ti->type_code = static_cast<int16_t>(hb_get_be16(p + 4));
  std::memcpy(ti->type_name, p + 6, 18);
  ti->nfields = static_cast<int16_t>(n);
  const char* q = p + 26;
  for (int i = 0; i < n; ++i, q += 84) {
    colltypeentry_t& e = ti->entries[i];
    e.seqno = static_cast<int16_t>(hb_get_be16(q));
    e.level_no = static_cast<int16_t>(hb_get_be16(q + 2));
    e.parent_no = static_cast<int16_t>(hb_get_be16(q + 4));
    e.fieldnmlen = static_cast<int16_t>(hb_get_be16(q + 6));
    std::memcpy(e.fieldname, q + 8, 18);
    e.field_no = static_cast<int16_t>(hb_get_be16(q + 26));
    e.type = static_cast<int16_t>(hb_get_be16(q + 28));
    e.length = static_cast<int16_t>(hb_get_be16(q + 30));
    e.xid = static_cast<int32_t>(hb_get_be32(q + 32));
    e.flags = hb_get_be16(q + 36);
    e.xtype_nm_len = static_cast<int16_t>(hb_get_be16(q + 38));
    std::memcpy(e.xtype_name, q + 40, 18);
    e.xtype_owner_len = static_cast<int16_t>(hb_get_be16(q + 58));
    std::memcpy(e.xtype_owner_name, q + 60, 18);
    e.align = static_cast<int16_t>(hb_get_be16(q + 78));
    e.srctype = static_cast<int32_t>(hb_get_be32(q + 80));
    const int b = base(e.type);
    // Boolean and lvarchar arrive as types 40 or 41 told apart by xid. They are turned into types
    // of their own here, before dlx_coll_init looks at the entries, so that sizes, hashes and type
    // text follow the built-in types.
    if ((b == 40 || b == 41) && e.xid == 5) {
      e.type = SQLT_BOOLEAN;
      e.xid = 0;
    } else if ((b == 40 || b == 41) && e.xid == 1) {
      e.type = SQLT_LVARCHAR;
      e.xid = 0;
    }
    // Lengths and names read from the wire stay within their fields.
    if (e.fieldnmlen < 0 || e.fieldnmlen > 18) e.fieldnmlen = e.fieldnmlen < 0 ? 0 : 18;
    if (e.xtype_nm_len < 0 || e.xtype_nm_len > 18) e.xtype_nm_len = e.xtype_nm_len < 0 ? 0 : 18;
    if (e.xtype_owner_len < 0 || e.xtype_owner_len > 18)
      e.xtype_owner_len = e.xtype_owner_len < 0 ? 0 : 18;
  }
  const int32_t handle = static_cast<int32_t>(hb_get_be32(tail));
  const uint32_t wflags = hb_get_be32(tail + 8);
  char* area = nullptr;
  bool shifted = false;
  if (D > 0) {
    area = alloc_data(D, &shifted);
    if (!area) {
      cexp_free(ti);
      return -406;
    }
    std::memcpy(area, tail + 12, static_cast<size_t>(D));
  }
  // Check the new record before the old one is given up.
  collvar_t fresh;
  // `fresh` only borrows the area and the descriptor, so each failure path from here on must free
  // both by hand, the area from its unshifted start. The order matters: check_area needs the
  // cardinality counted by dlx_coll_init, and check_nested_elems needs checked offsets.
  int rc = dlx_coll_init(&fresh, ti, 0, area, D);
  if (rc == 0) rc = check_area(&fresh);
  if (rc == 0 && D > 0) rc = check_nested_elems(&fresh);
  if (rc != 0) {
    if (area) cexp_free(shifted ? area - 4 : area);
    cexp_free(ti);
    return rc;
  }
  colltypeinfo_t* prog = c->cl_typeinfo;
  const int16_t typed = c->cl_typed;
  // The program's descriptor is taken out of the record before the old content is freed and put
  // back at the end, or on the early return for open positions.
  c->cl_typeinfo = nullptr;
  c->cl_typed = 0;
  // dlx_coll_free refuses a record with open positions; copying over it anyway would leave them
  // pointing at an area and a log that are no longer the record's.
  if (c->cl_curs) {
    if (area) cexp_free(shifted ? area - 4 : area);
    cexp_free(ti);
    c->cl_typeinfo = prog;
    c->cl_typed = typed;
    return CL_E_OPENPOS;
  }
  // The program's descriptor is kept: it is not released with the record.
  const bool owned_prog = (c->cl_flags & COLL_OWNTYPES) != 0;
  if (owned_prog) {
    cexp_free(c->cl_svr_typeinfo);
    c->cl_svr_typeinfo = nullptr;
    c->cl_flags &= ~COLL_OWNTYPES;
  }
  dlx_coll_free(c);
  *c = fresh;
  c->cl_svr_typeinfo = ti;
  c->cl_handle = handle;
  // Only the null bit and the position rule come from the wire: the
  // ownership and alignment bits are ours.
  c->cl_flags = (wflags & COLL_NEXTONLY) | COLL_OWNTYPES | (area ? COLL_OWNDATA : 0) |
                (shifted ? COLL_SHIFTED : 0);
  if (wflags & COLL_SVRNULL) c->cl_flags |= COLL_ISNULL;
  if (prog) {
    c->cl_typeinfo = prog;
    c->cl_typed = typed;
    c->cl_typelen = 84 * (typed ? prog->nfields : ti->nfields) + 164;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Type text.

namespace {

// A growing text buffer, kept terminated. Failure to grow is remembered in `failed` and later
// additions do nothing, so callers test it once at the end. The old buffer stays valid after a
// failed growth and still has to be freed.
struct Text {
  char* buf = nullptr;
  size_t cap = 0, len = 0;
  bool failed = false;
  void add(const char* s, size_t n) {
    if (failed) return;
    if (len + n + 1 > cap) {
      size_t nc = cap;
      while (len + n + 1 > nc) nc += 512;
      char* b = static_cast<char*>(cexp_realloc(buf, nc));
      if (!b) {
        failed = true;
        return;
      }
      std::memset(b + cap, 0, nc - cap);
      buf = b;
      cap = nc;
    }
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = 0;
  }
  void add(const char* s) { add(s, std::strlen(s)); }
};

const char* coll_name(int b) {
  switch (b) {
    case 19: return "set";
    case 20: return "multiset";
    case 21: return "list";
    case 22: return "row";
    default: return "collection";
  }
}

// Writes entries from i while they belong to this walk; returns the index
// after the last entry written.
// Nesting deeper than this is refused: a descriptor from the wire could
// otherwise nest 32767 levels and exhaust the stack.
constexpr int kMaxNesting = 64;

int walk(const colltypeinfo_t* ti, int i, bool top, int long_lv, Text* out, int* err,
         int depth = 0) {
  const int nf = ti->nfields;
  if (depth > kMaxNesting) {
    *err = -1;
    return nf;
  }
  // -1000 marks that nothing has been written yet, since real levels start at 0. A comma goes
  // before an entry only when it has the level of the one written last.
  int written_level = -1000;
  int prev_level = i > 0 ? ti->entries[i - 1].level_no : ti->entries[i].level_no;
  while (i < nf && !*err) {
    const colltypeentry_t& e = ti->entries[i];
    // An entry above the level where this walk began belongs to an outer collection, so a nested
    // walk stops and hands its index back. The top walk has no outer one and goes on to the last
    // entry.
    if (!top && e.level_no < prev_level && e.level_no != written_level) break;
    if (written_level != -1000 && e.level_no == written_level) out->add(", ");
    if (e.fieldnmlen > 0) {
      const int fl = e.fieldnmlen > 18 ? 18 : e.fieldnmlen;
      // This name is a placeholder for a field without one, so it is left out of the text.
      if (!(fl == 12 && std::memcmp(e.fieldname, "(expression)", 12) == 0)) {
        out->add(e.fieldname, static_cast<size_t>(fl));
        out->add(" ");
      }
    }
    const int b = base(e.type);
    written_level = e.level_no;
    prev_level = e.level_no;
    if (b >= 19 && b <= 23) {
      out->add(coll_name(b));
      out->add("(");
      // The inner walk writes the element type between the brackets: for a list with one element
      // entry marked 0x100 it writes the type name and " not null", and the bracket is closed
      // here. The depth goes up by one at each level, so the limit covers the whole chain.
      int j = walk(ti, i + 1, false, long_lv, out, err, depth + 1);
      // Pass over the entries nested under this one.
      while (j < nf && ti->entries[j].level_no > e.level_no) ++j;
      out->add(")");
      if (e.level_no > 0 && (e.type & 0x100)) out->add(" not null");
      i = j;
      continue;
    }
    if (e.xtype_nm_len > 0) {
      if (e.xtype_owner_len > 0) {
        char tmp[40];
        std::snprintf(tmp, sizeof tmp, "%.*s.", e.xtype_owner_len > 18 ? 18 : e.xtype_owner_len,
                      e.xtype_owner_name);
        out->add(tmp);
      }
      out->add(e.xtype_name, static_cast<size_t>(e.xtype_nm_len > 18 ? 18 : e.xtype_nm_len));
    } else {
      const char* name = rtypname(e.type & 0xff);
      if (!name || !*name) {
        switch (e.xid) {
          case 1: case 43: name = "lvarchar"; break;
          case 2: case 44: name = "sendreceive"; break;
          case 5: case 45: name = "boolean"; break;
          default: name = nullptr; break;
        }
      }
      if (!name || !*name) {
        *err = -1;
        break;
      }
      out->add(name);
    }
    const int len = static_cast<uint16_t>(e.length);
    if (len != 0 && b != 40 && b != 41) {
      char tmp[64];
      tmp[0] = 0;
      if (b == 0 || b == 15 || b == 13 || b == 16 || (b == 43 && long_lv)) {
        std::snprintf(tmp, sizeof tmp, "(%d)", len);
      } else if (b == 10 || b == 14) {
        char q[64] = {};
        // rtudesc gives the text's length, 0 when the qualifier is refused.
        if (rtudesc(b, len, q) <= 0) {
          *err = -1;
          break;
        }
        std::snprintf(tmp, sizeof tmp, " %s", q);
      } else if (b == 5 || b == 8) {
        // Low byte up to 32 is a scale: 0x0A02 is written as "(10,2)". A larger low byte means
        // there is no fixed scale, so 0x0AFF becomes "(10)".
        if ((len & 0xff) <= 32) std::snprintf(tmp, sizeof tmp, "(%d,%d)", len >> 8, len & 0xff);
        else std::snprintf(tmp, sizeof tmp, "(%d)", len >> 8);
      }
      out->add(tmp);
    }
    if (e.type & 0x100) out->add(" not null");
    ++i;
  }
  return i;
}

}  // namespace

// Returns the type as text in *out, which the caller frees with the library's allocator. On
// failure *out is null and the result is -1; running out of memory also sets error -406. The first
// buffer allows 65 bytes for each entry and grows when that is not enough.
int dlx_cltypetostr(colltypeinfo_t* ti, int long_lvarchar, char** out) {
  gen_set_error(0);
  if (!out) return -1;
  *out = nullptr;
  if (!ti || ti->nfields <= 0) return -1;
  Text t;
  t.cap = static_cast<size_t>(65) * static_cast<size_t>(ti->nfields);
  t.buf = static_cast<char*>(cexp_calloc(1, t.cap));
  if (!t.buf) {
    gen_set_error(-406);
    return -1;
  }
  int err = 0;
  walk(ti, 0, true, long_lvarchar, &t, &err);
  if (t.failed) {
    gen_set_error(-406);
    err = -1;
  }
  if (err) {
    cexp_free(t.buf);
    return -1;
  }
  *out = t.buf;
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Copies and equality.

namespace {

// Limits the recursion between equal_depth and nested_equal. Deeper collections count as
// different.
constexpr int kMaxEqualDepth = 64;

const colltypeentry_t* entry_for(const collvar_t* c, int32_t i) {
  return is_row(c) ? row_field(c, i + 1) : elem_entry(c);
}

// Values of these types are not compared at all, so they count as different even when their bytes
// match. A set of them therefore keeps duplicates, and two non-empty collections of them do not
// come out equal.
bool never_equal(int t) {
  const int b = base(t);
  return b == 40 || b == 41 || b == 43 || b == 45;
}

// For types 0 and 15 the stored element's length is used in place of the declared one, because
// elements in a variable area can be shorter than their declaration.
int to_value(const colltypeentry_t& e, const char* d, int32_t len, valrec_t* v) {
  std::memset(v, 0, sizeof *v);
  const int b = base(e.type);
  int l = static_cast<uint16_t>(e.length);
  if (b == 0 || b == 15) l = len;
  return rdataval(d, e.type & 0xff, l, v);
}

// A value that cannot be converted or compared counts as different. So does a comparison whose
// result is null, because r must hold a non-null 1.
bool simple_equal(const colltypeentry_t& e, const char* a, int32_t la, const char* b, int32_t lb,
                  int (*cmp)(int, valrec_t*, valrec_t*, valrec_t*)) {
  if (never_equal(e.type)) return false;
  valrec_t x, y, r;
  if (to_value(e, a, la, &x) != 0 || to_value(e, b, lb, &y) != 0) return false;
  std::memset(&r, 0, sizeof r);
  if (cmp(44, &x, &y, &r) != 0) return false;
  return r.v_ind >= 0 && r.v.v_int == 1;
}

int equal_depth(collvar_t* a, collvar_t* b, int depth);

// A temporary record for nested element n (row field n + 1) of c.
struct Temp {
  // The record borrows `ti`, which is why the destructor clears the record before it frees the
  // descriptor. Data copied by load goes with the record; data taken by pointer stays with the
  // parent, which must not change while this object lives.
  collvar_t c{};
  colltypeinfo_t* ti = nullptr;
  ~Temp() {
    dlx_coll_free(&c);
    cexp_free(ti);
  }
  int load(collvar_t* parent, int32_t i, char* elem) {
    int rc = dlx_coll_elem_typeinfo(parent, &ti, is_row(parent) ? i + 1 : 0);
    if (rc) return rc;
    rc = dlx_coll_init(&c, ti, 1, nullptr, 0);
    if (rc) return rc;
    return dlx_coll_put_coll(&c, elem);
  }
};

// A null nested element equals nothing, not even another null. Both sides are loaded with
// descriptors cut from their own parents, so differing element types are found by equal_depth.
bool nested_equal(collvar_t* pa, int32_t ia, char* ea, collvar_t* pb, int32_t ib, char* eb,
                  int depth) {
  const bool na = ea[2] == 1, nb = eb[2] == 1;
  if (na || nb) return false;
  Temp x, y;
  if (x.load(pa, ia, ea) != 0 || y.load(pb, ib, eb) != 0) return false;
  return equal_depth(&x.c, &y.c, depth + 1) == 0;
}

// `elem` points into the packed area of the record being compared, and `index` is kept to find the
// type of a nested element again after sorting.
struct Keyed {
  uint32_t key;
  int32_t index;
  const char* elem;
  int32_t len;
};

// Like elem_hash, but text keeps its full hash instead of the remainder by 211, so fewer different
// strings share a key.
uint32_t sort_key(int t, const char* e, int32_t len) {
  const int b = base(t);
  if (b == 0 || b == 13 || b == 15 || b == 16 || b == 43) return coll_strhash(e, len);
  if (nested(t)) return elem_hash(t, e, len);
  if ((b == 40 || b == 41) && len > 5 && static_cast<unsigned char>(e[0]) != 1)
    return coll_foldhash(reinterpret_cast<const unsigned char*>(e) + 5, len - 5);
  return coll_foldhash(reinterpret_cast<const unsigned char*>(e), len);
}

// Gives 0 for equal, 1 for different and CL_E_TYPES when the descriptors do not match entry by
// entry. Null records are different from everything, and the cheap tests on count and hash come
// before the elements are read.
int equal_depth(collvar_t* a, collvar_t* b, int depth) {
  if (!a || !b || (a->cl_flags & COLL_ISNULL) || (b->cl_flags & COLL_ISNULL)) return 1;
  if (depth > kMaxEqualDepth) return 1;
  if (a->cl_log || b->cl_log) return 1;  // a changed record is packed first
  const colltypeinfo_t* ta = typeinfo(a);
  const colltypeinfo_t* tb = typeinfo(b);
  if (!ta || !tb || ta->nfields == 0 || ta->nfields != tb->nfields) return CL_E_TYPES;
  for (int i = 0; i < ta->nfields; ++i)
    if (base(ta->entries[i].type) != base(tb->entries[i].type)) return CL_E_TYPES;
  if (a->cl_cardinality != b->cl_cardinality) return 1;
  const colltypeentry_t* ee = elem_entry(a);
  const int et = ee ? base(ee->type) : -1;
  const bool texty = ta->nfields == 2 && (et == 0 || et == 13 || et == 15 || et == 16);
  // For text elements a different hash does not settle the answer, so they go on to the element
  // comparison. For the rest, different hashes end it here.
  if (!texty && a->cl_hashvalue != b->cl_hashvalue) return 1;
  const int kind = base(ta->entries[0].type);
  const int32_t n = a->cl_cardinality;
  // In rows and lists the order counts, so elements are compared place by place.
  if (kind == SQLT_ROW || kind == SQLT_LIST) {
    for (int32_t i = 0; i < n; ++i) {
      char *x, *y;
      int32_t lx, ly;
      if (coll_elem_at(a, i, &x, &lx) || coll_elem_at(b, i, &y, &ly)) return 1;
      const colltypeentry_t* e = entry_for(a, i);
      if (!e) return 1;
      const bool eq = nested(e->type) ? nested_equal(a, i, x, b, i, y, depth)
                                      : simple_equal(*e, x, lx, y, ly, excmp);
      if (!eq) return 1;
    }
    return 0;
  }
  // SET, MULTISET, COLLECTION: both sides sorted by key (and by the
  // element's bytes, so that equal elements meet whatever their order),
  // then compared pair by pair.
  return sqlrt::no_throw(1, [&]() -> int {
    sqlrt::rt_vector<Keyed> ka, kb;
    ka.reserve(static_cast<size_t>(n));
    kb.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      char *x, *y;
      int32_t lx, ly;
      if (coll_elem_at(a, i, &x, &lx) || coll_elem_at(b, i, &y, &ly)) return 1;
      ka.push_back({sort_key(ee->type, x, lx), i, x, lx});
      kb.push_back({sort_key(ee->type, y, ly), i, y, ly});
    }
    auto less = [](const Keyed& p, const Keyed& q) {
      if (p.key != q.key) return p.key < q.key;
      const int c = std::memcmp(p.elem, q.elem, static_cast<size_t>(std::min(p.len, q.len)));
      return c != 0 ? c < 0 : p.len < q.len;
    };
    std::sort(ka.begin(), ka.end(), less);
    std::sort(kb.begin(), kb.end(), less);
    // Both vectors have the same length, as the cardinalities were compared above. Comparing by
    // rank makes repeats count: {1,1,2} and {1,2,2} have equal counts but differ in one of the
    // pairs.
    for (size_t i = 0; i < ka.size(); ++i) {
      const Keyed &x = ka[i], &y = kb[i];
      if (nested(ee->type)) {
        if (x.key != y.key) return 1;
        if (!nested_equal(a, x.index, const_cast<char*>(x.elem), b, y.index,
                          const_cast<char*>(y.elem), depth))
          return 1;
      } else if (!simple_equal(*ee, x.elem, x.len, y.elem, y.len, excmp)) {
        return 1;
      }
    }
    return 0;
  });
}

}  // namespace

namespace {
// A copy of one change-log entry of c (below, with the log's other helpers).
changelog_t* copy_entry(const collvar_t* c, const changelog_t* e);
void free_log(collvar_t* c);
}  // namespace

extern "C" {

SQLRT_API int coll_equal(collvar_t* a, collvar_t* b) { return equal_depth(a, b, 0); }

// Looks for an element equal to `value` in the packed area. `skip` is a 1-based number to leave
// out, so 0 skips none; an update uses it to ignore the element being replaced. The result is
// CL_E_FOUND, 0, or -1 for a null record. Elements that cannot be read are passed over, and a null
// `compare` means excmp.
SQLRT_API int coll_find_equal(collvar_t* c, char* value, int32_t len, int32_t skip,
                              int (*compare)(int, valrec_t*, valrec_t*, valrec_t*)) {
  if (!c) return -1;
  if (c->cl_flags & COLL_ISNULL) return -1;
  const colltypeentry_t* e = elem_entry(c);
  if (!e || c->cl_cardinality == 0) return 0;
  if (!compare) compare = excmp;
  if (nested(e->type)) {
    if (!value || value[2] == 1) return 0;
    Temp v;
    if (v.load(c, 0, value) != 0) return 0;
    for (int32_t i = 0; i < c->cl_cardinality; ++i) {
      if (i + 1 == skip) continue;
      char* x;
      int32_t lx;
      if (coll_elem_at(c, i, &x, &lx)) continue;
      if (x[2] == 1) continue;
      Temp t;
      if (t.load(c, i, x) != 0) continue;
      if (equal_depth(&v.c, &t.c, 1) == 0) return CL_E_FOUND;
    }
    return 0;
  }
  if (never_equal(e->type)) return 0;
  for (int32_t i = 0; i < c->cl_cardinality; ++i) {
    if (i + 1 == skip) continue;
    char* x;
    int32_t lx;
    if (coll_elem_at(c, i, &x, &lx)) continue;
    if (simple_equal(*e, value, len, x, lx, compare)) return CL_E_FOUND;
  }
  return 0;
}

}  // extern "C"

namespace {
// An element of a SET equal to `value` other than number `skip`, in the
// logical sequence (the change log included): CL_E_FOUND or 0.
int find_equal_logical(collvar_t* c, char* value, int32_t len, int32_t skip) {
  // Without a log the packed area is the whole sequence and the direct search is enough.
  if (!c->cl_log) return coll_find_equal(c, value, len, skip, nullptr);
  const colltypeentry_t* e = elem_entry(c);
  if (!e || c->cl_cardinality == 0 || never_equal(e->type)) return 0;
  const bool nest = nested(e->type);
  Temp v;
  if (nest && (!value || value[2] == 1 || v.load(c, 0, value) != 0)) return 0;
  collcursor_t w;
  // A temporary position on the stack walks the merged sequence. It is linked into the record's
  // list meanwhile, so the loop leaves by break rather than return and the close below is reached.
  dlx_coll_open(c, &w);
  int found = 0;
  int32_t l;
  while (!found && dlx_coll_next(c, &w, nullptr, &l) == 0) {
    if (w.cc_pos == skip) continue;
    char* x;
    if (coll_elem_at_pos(&w, nullptr, &x, &l) != 0) break;
    if (nest) {
      if (l < 3 || x[2] == 1) continue;
      Temp t;
      if (t.load(c, w.cc_pos - 1, x) == 0 && equal_depth(&v.c, &t.c, 1) == 0) found = CL_E_FOUND;
    } else if (simple_equal(*e, value, len, x, l, excmp)) {
      found = CL_E_FOUND;
    }
  }
  dlx_coll_close(c, &w);
  return found;
}
}  // namespace

extern "C" {

// Copies data and changes but no descriptor: dst keeps its own, which must fit the source's
// elements. An open position on dst is refused because its area and log are about to be replaced.
// Positions open on src are not copied.
SQLRT_API int dlx_coll_copy(collvar_t* dst, collvar_t* src) {
  if (!dst || !src) return -1;
  if (dst->cl_curs) return -1;
  // The change log first, entry by entry in order (nested elements copied
  // inline for their new addresses), so that running out of memory leaves
  // the destination as it was.
  changelog_t* log = nullptr;
  changelog_t* last = nullptr;
  for (const changelog_t* e = src->cl_log; e; e = e->ch_next) {
    changelog_t* n = copy_entry(src, e);
    if (!n) {
      for (changelog_t* x = log; x;) {
        changelog_t* next = x->ch_next;
        cexp_free(x);
        x = next;
      }
      return CL_E_NOMEM;
    }
    (last ? last->ch_next : log) = n;
    last = n;
  }
  bool shifted = false;
  char* area = nullptr;
  if (src->cl_datalen > 0 && src->cl_data) {
    area = alloc_data(src->cl_datalen, &shifted);
    if (!area) {
      for (changelog_t* x = log; x;) {
        changelog_t* next = x->ch_next;
        cexp_free(x);
        x = next;
      }
      return CL_E_NOMEM;
    }
    // Both areas are 8-byte aligned: nested elements keep their padding.
    std::memcpy(area, src->cl_data, static_cast<size_t>(src->cl_datalen));
  }
  release_data(dst);
  free_log(dst);
  // Ownership bits describe memory and not content: the descriptor bit stays dst's own, and the
  // two area bits come from the allocation made here.
  const uint32_t own_types = dst->cl_flags & COLL_OWNTYPES;
  dst->cl_magic = COLL_MAGIC;
  dst->cl_len = src->cl_len;
  dst->cl_cardinality = src->cl_cardinality;
  dst->cl_isfixed = src->cl_isfixed;
  dst->cl_elsize = src->cl_elsize;
  dst->cl_flags = (src->cl_flags & ~(COLL_OWNTYPES | COLL_OWNDATA | COLL_SHIFTED)) | own_types |
                  (area ? COLL_OWNDATA : 0) | (shifted ? COLL_SHIFTED : 0);
  dst->cl_hashvalue = src->cl_hashvalue;
  dst->cl_datalen = src->cl_datalen;
  dst->cl_typelen = src->cl_typelen;
  dst->cl_data = area;
  dst->cl_log = log;
  dst->cl_lastlog = last;
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Positions, the change log and packing.

namespace {

bool is_set(const collvar_t* c) {
  const colltypeinfo_t* ti = typeinfo(c);
  return ti && ti->nfields > 0 && base(ti->entries[0].type) == SQLT_SET;
}

// Counts the packed elements lying unchanged between two neighbouring log entries; a null entry
// stands for the start or the end. After an insert or update at 4 the run begins at number 5, but
// after a delete at 4 the next element has taken number 4, so with 10 elements and no later entry
// the runs are 6 and 7.
int32_t get_max_run(const changelog_t* from, const changelog_t* to, int32_t card) {
  int32_t n;
  if (from && to) n = to->ch_rownum - from->ch_rownum - 1;
  else if (from) n = card - from->ch_rownum;
  else if (to) return to->ch_rownum - 1;
  else return card;
  return n + (from->ch_modtype == 'D' ? 1 : 0);
}

// Moves a location n elements on. In a fixed area a location is the element itself; in a variable
// one it is the element's word in the offset table, which grows downwards, so the step is -4. A
// null location means "before the first", and reaching the first element uses up one of the n.
// Leaving the area gives 100.
int get_cldata_loc(const collvar_t* c, char* loc, int32_t n, char** out) {
  if (!c->cl_data) {
    *out = nullptr;
    return loc || n > 0 ? 100 : 0;
  }
  if (n > 0 && !loc) {
    --n;
    loc = c->cl_isfixed ? c->cl_data : c->cl_data + c->cl_datalen - 4;
  }
  if (loc) {
    const int64_t step = c->cl_isfixed ? static_cast<int64_t>(n) * c->cl_elsize : -4LL * n;
    const int64_t at = (loc - c->cl_data) + step;
    if (at < 0 || at > c->cl_datalen) {
      *out = nullptr;
      return 100;
    }
    loc = c->cl_data + at;
  }
  *out = loc;
  return 0;
}

// The type entry for element number n (1-based) of c.
const colltypeentry_t* entry_of(const collvar_t* c, int32_t n) {
  return is_row(c) ? row_field(c, n) : elem_entry(c);
}

// A nested element's true size is its count plus the two count bytes; ch_newrowlen holds the size
// reserved for it, which can differ. cl_len is kept with this value.
int32_t stored_len(const changelog_t* e, int type) {
  if (nested(type) && e->ch_newrowlen >= 2) return hb_get_be16(e->ch_newrow) + 2;
  return e->ch_newrowlen;
}

// A new entry holding a copy of the element (the inline form for a nested
// element type); null with *err -837 when memory runs out.
changelog_t* new_changelog(const collvar_t* c, int32_t number, char kind, const char* elem,
                           int32_t len, int* err) {
  *err = CL_E_NOMEM;
  int type = 0;
  // A delete entry stores no element, so it needs no type. For the others the type decides between
  // a plain copy and a nested one.
  if (kind != 'D') {
    const colltypeentry_t* t = entry_of(c, number > 0 ? number : 1);
    if (!t) {
      *err = CL_E_NOENTRY;
      return nullptr;
    }
    type = t->type;
  }
  int32_t n = kind == 'D' ? 0 : len;
  if (nested(type)) {
    if (!elem) return nullptr;
    if (elem[2] == 1) {
      n = 3;
    } else {
      const int p = coll_nested_pad(elem);
      const uint32_t f = hb_get_be32(elem + p) & ~0x10u;
      int32_t D = hb_get_be16(elem) - p - 6;
      if (f == 4) {
        collvar_t inner;
        std::memcpy(&inner, elem + p + 8, sizeof inner);
        D = inner.cl_len;
      }
      if (D < 0) return nullptr;
      // At an 8-byte aligned address the padding is 8 and the rest of the header another 8, so 16
      // + D bytes hold the inline form. The allocation below adds 8 spare bytes for an address of
      // other alignment.
      n = 16 + D;
    }
  }
  if (n < 0) n = 0;
  // Entry and element share one block, with the element right behind the entry, so a single free
  // releases both and ch_newrow must not be freed on its own.
  auto* e = static_cast<changelog_t*>(cexp_calloc(1, sizeof(changelog_t) + static_cast<size_t>(n) + 8));
  if (!e) return nullptr;
  e->ch_rownum = number;
  e->ch_modtype = kind;
  e->ch_newrow = reinterpret_cast<char*>(e + 1);
  e->ch_newrowlen = n;
  if (nested(type)) {
    if (collcopy(elem, e->ch_newrow, 1) < 0) {
      cexp_free(e);
      return nullptr;
    }
  } else if (n > 0 && elem) {
    std::memcpy(e->ch_newrow, elem, static_cast<size_t>(n));
  }
  *err = 0;
  return e;
}

// The ways changelog_link can place an entry. The log is ordered by element number, and neighbours
// may share a number, so where two of them do, their order in the chain matters.
enum { CL_BYNUMBER, CL_AFTER, CL_BEFORE, CL_REPLACE, CL_UNLINK };

// Links `e` into the log by number, after or before `ref`, in place of
// `ref`, or unlinks `ref` (neither is released); cl_lastlog follows the tail.
void changelog_link(collvar_t* c, changelog_t* e, int mode, changelog_t* ref) {
  switch (mode) {
    case CL_BYNUMBER: {
      // The common case of adding at the end avoids the walk. An equal number does not take this
      // path: the new entry goes in front of entries with the same number.
      if (c->cl_lastlog && c->cl_lastlog->ch_rownum < e->ch_rownum) {
        e->ch_next = nullptr;
        c->cl_lastlog->ch_next = e;
        c->cl_lastlog = e;
        return;
      }
      changelog_t** link = &c->cl_log;
      while (*link && (*link)->ch_rownum < e->ch_rownum) link = &(*link)->ch_next;
      e->ch_next = *link;
      *link = e;
      if (!e->ch_next) c->cl_lastlog = e;
      return;
    }
    case CL_AFTER:
      e->ch_next = ref->ch_next;
      ref->ch_next = e;
      if (c->cl_lastlog == ref) c->cl_lastlog = e;
      return;
    case CL_BEFORE: case CL_REPLACE: {
      // In front of ref; at the head when ref is null.
      changelog_t** link = &c->cl_log;
      while (ref && *link && *link != ref) link = &(*link)->ch_next;
      e->ch_next = *link;
      *link = e;
      if (!e->ch_next) c->cl_lastlog = e;
      // The new entry is linked in front first and the old one unlinked afterwards, so its place
      // in the chain is not lost. The old entry is still the caller's to free.
      if (mode == CL_REPLACE && ref) changelog_link(c, nullptr, CL_UNLINK, ref);
      return;
    }
    default: {
      changelog_t* prev = nullptr;
      for (changelog_t** link = &c->cl_log; *link; prev = *link, link = &(*link)->ch_next) {
        if (*link == ref) {
          *link = ref->ch_next;
          if (c->cl_lastlog == ref) c->cl_lastlog = prev;
          ref->ch_next = nullptr;
          return;
        }
      }
    }
  }
}
// Keeps later entries' numbers in step with the sequence after an insert (+1) or a delete (-1);
// the entry passed in is not changed.
void renumber_after(changelog_t* e, int d) {
  for (changelog_t* x = e ? e->ch_next : nullptr; x; x = x->ch_next) x->ch_rownum += d;
}
void free_log(collvar_t* c) {
  for (changelog_t* e = c->cl_log; e;) {
    changelog_t* n = e->ch_next;
    cexp_free(e);
    e = n;
  }
  c->cl_log = c->cl_lastlog = nullptr;
}

changelog_t* copy_entry(const collvar_t* c, const changelog_t* e) {
  const colltypeentry_t* t = entry_of(c, e->ch_rownum > 0 ? e->ch_rownum : 1);
  changelog_t* n = nullptr;
  if (t && nested(t->type) && e->ch_newrowlen > 0 && e->ch_modtype != 'D') {
    // Inline again, padded for the copy's own address.
    int err = 0;
    n = new_changelog(c, e->ch_rownum, e->ch_modtype, e->ch_newrow, e->ch_newrowlen, &err);
  } else {
    const auto len = static_cast<size_t>(e->ch_newrowlen > 0 ? e->ch_newrowlen : 0);
    n = static_cast<changelog_t*>(cexp_calloc(1, sizeof(changelog_t) + len + 8));
    if (n) {
      n->ch_rownum = e->ch_rownum;
      n->ch_modtype = e->ch_modtype;
      n->ch_newrow = reinterpret_cast<char*>(n + 1);
      n->ch_newrowlen = e->ch_newrowlen;
      if (len > 0) std::memcpy(n->ch_newrow, e->ch_newrow, len);
    }
  }
  // The flag says whether the entry covers a packed element. Without it the copy would show that
  // element a second time.
  if (n) n->ch_flag = e->ch_flag;
  return n;
}

bool elem_is_null(const colltypeentry_t& e, const char* d, int32_t len) {
  if (nested(e.type)) return d[2] == 1;
  valrec_t v;
  if (to_value(e, d, len, &v) != 0) return false;
  return v.v_ind < 0;
}

// For these types the declared length fixes the size, so the caller's len is ignored.
int32_t elem_size_for(const colltypeentry_t& e, int32_t len) {
  const int b = base(e.type);
  if (b == 5 || b == 8 || b == 10 || b == 14) return packed_dec(static_cast<uint16_t>(e.length));
  return len;
}

// Positions whose record is a copy of `c` that the program holds: the copy
// gets the record's fields again, without owning its area or descriptors
// (c keeps them), so that the two never free one area twice.
void refresh_copies(collvar_t* c) {
  for (collcursor_t* p = c->cl_curs; p; p = p->cc_next) {
    collvar_t* o = p->cc_coll;
    if (!o || o == c) continue;
    std::memcpy(o, c, sizeof(collvar_t));
    o->cl_flags &= ~(COLL_OWNTYPES | COLL_OWNDATA | COLL_SHIFTED);
  }
}

// Positions cache a log entry, a run and a data location, which go stale when the log changes.
// Those at `from` or later are moved by delta and sought again from the start. If the new number
// is out of range only the number is kept. cursor_seek clears CC_DELETED, so the flags are put
// back.
void reseek_all(collvar_t* c, collcursor_t* self, int32_t from, int delta) {
  for (collcursor_t* p = c->cl_curs; p; p = p->cc_next) {
    if (p == self) continue;
    if (p->cc_pos >= from && p->cc_pos > 0) {
      const int32_t n = p->cc_pos + delta;
      const int16_t fl = p->cc_flags;
      if (cursor_seek(p, n, CSEEK_SET) != 0) p->cc_pos = n;
      p->cc_flags = fl;
    }
  }
}

}  // namespace

extern "C" {

// The position is the caller's memory, linked at the end of the record's list; it must be closed
// before that memory goes away. It starts at number 0, before the first element. Opening it twice
// is refused, since that would make the list circular.
int dlx_coll_open(collvar_t* c, collcursor_t* pos) {
  if (!c || !pos) return -1;
  collcursor_t** link = &c->cl_curs;
  for (; *link; link = &(*link)->cc_next)
    if (*link == pos) return CL_E_ISOPEN;
  std::memset(pos, 0, sizeof *pos);
  pos->cc_coll = c;
  *link = pos;
  return 0;
}

int dlx_coll_close(collvar_t* c, collcursor_t* pos) {
  if (!c || !pos) return -1;
  for (collcursor_t** link = &c->cl_curs; *link; link = &(*link)->cc_next) {
    if (*link == pos) {
      *link = pos->cc_next;
      pos->cc_next = nullptr;
      return 0;
    }
  }
  return -1;
}

// Finds an element in the merged sequence of packed area and log. q is the last log entry passed,
// s the elements taken from the run behind it, and count the packed elements to move over. The
// position is changed only once the target is reached. Beyond either end, or with an empty record,
// the result is 100.
int cursor_seek(collcursor_t* pos, int32_t n, int whence) {
  collvar_t* c = pos->cc_coll;
  if (!c || c->cl_cardinality == 0) return 100;
  changelog_t* q = nullptr;
  int32_t s = 0, base_no = 0;
  char* start = nullptr;
  // A step forward goes on from the cached state. A step back is turned into a number and sought
  // from the start, because the log is linked forwards only.
  if (whence == CSEEK_CUR && n >= 0) {
    q = pos->cc_log;
    s = pos->cc_run;
    start = pos->cc_data;
    base_no = pos->cc_pos;
  } else if (whence == CSEEK_CUR) {
    n = pos->cc_pos + n;
  } else if (whence == CSEEK_END) {
    n += c->cl_cardinality;
  }
  const int32_t target = base_no + n;
  if (target < 1 || target > c->cl_cardinality) return 100;
  changelog_t* r = q ? q->ch_next : c->cl_log;
  int32_t count = 0;
  while (n > 0) {
    // Packed A B C with B deleted, seeking 2: the run before the delete gives A (count 1), the
    // delete covers a packed element (count 2) but is no element itself, and the run behind it
    // gives one more (count 3), which is C.
    const int32_t rest = get_max_run(q, r, c->cl_cardinality) - s;
    if (rest >= n) {
      s += n;
      count += n;
      break;
    }
    if (!r) return 100;
    if (rest > 0) {
      count += rest;
      n -= rest;
    }
    // Two separate steps: an entry with data passes the packed element it covers, and an insert or
    // update is itself one element of the sequence. An update of a packed element does both.
    if (r->ch_flag == CHANGELOG_WITH_DATA) count += 1;
    if (r->ch_modtype != 'D') n -= 1;
    q = r;
    r = r->ch_next;
    s = 0;
  }
  pos->cc_flags = static_cast<int16_t>(pos->cc_flags & ~CC_DELETED);
  pos->cc_pos = target;
  pos->cc_run = s;
  pos->cc_log = q;
  return get_cldata_loc(c, start, count, &pos->cc_data);
}

int coll_elem_at_pos(collcursor_t* pos, char* buf, char** elem, int32_t* len) {
  collvar_t* c = pos->cc_coll;
  if (pos->cc_pos < 1 || pos->cc_pos > c->cl_cardinality) return 100;
  const colltypeentry_t* t = entry_of(c, pos->cc_pos);
  if (!t) return CL_E_NOENTRY;
  char* e;
  int32_t l;
  // A run of 0 means the position stands on a log entry, whose own bytes are the element.
  // Otherwise the element is in the packed area at cc_data.
  if (pos->cc_run <= 0) {
    if (!pos->cc_log || (pos->cc_log->ch_modtype != 'I' && pos->cc_log->ch_modtype != 'U'))
      return CL_E_NOEND;
    e = pos->cc_log->ch_newrow;
    l = pos->cc_log->ch_newrowlen;
  } else if (!pos->cc_data) {
    return CL_E_NOEND;
  } else if (c->cl_isfixed) {
    e = pos->cc_data;
    l = c->cl_elsize;
  } else {
    // cc_data is the element's word in the offset table, and the next element's word lies four
    // bytes below it. Before the end word, the element ends where that word stands.
    const uint32_t off = hb_get_be32(pos->cc_data);
    const uint32_t nx = hb_get_be32(pos->cc_data - 4);
    e = c->cl_data + off;
    if (nx == 0xFFFFFFFFu) l = static_cast<int32_t>((pos->cc_data - 4) - c->cl_data) - static_cast<int32_t>(off);
    else l = static_cast<int32_t>(nx - off);
  }
  // With a buffer, a nested element is handed out by pointer (form 8) into the record's memory, so
  // it is good only until the record changes. Without a buffer *elem points straight into the
  // record.
  if (buf) {
    if (nested(t->type)) {
      const int rc = collcopy(e, buf, 8);
      if (rc < 0) return rc;
    } else if (l > 0) {
      std::memcpy(buf, e, static_cast<size_t>(l));
    }
    *elem = buf;
  } else {
    *elem = e;
  }
  *len = l;
  return 0;
}

}  // extern "C"

extern "C" {

// Moves on one element and fetches it; 100 means the end. After a delete the position already
// stands on the element that moved up, so the first call only clears the mark: with element 2 of 3
// deleted, it returns the former third.
int dlx_coll_next(collvar_t* c, collcursor_t* pos, char* elem, int32_t* len) {
  if (len) *len = 0;
  if (!c || !pos) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  int rc;
  if (pos->cc_pos == 0) {
    rc = cursor_seek(pos, 1, CSEEK_SET);
  } else if (pos->cc_flags & CC_DELETED) {
    pos->cc_flags = static_cast<int16_t>(pos->cc_flags & ~CC_DELETED);
    rc = pos->cc_pos > c->cl_cardinality ? 100 : 0;
  } else {
    rc = cursor_seek(pos, 1, CSEEK_CUR);
  }
  if (rc) return rc;
  char* e;
  int32_t l;
  rc = coll_elem_at_pos(pos, elem, &e, &l);
  if (rc) return rc;
  if (len) *len = l;
  return 0;
}

int dlx_coll_pos(collvar_t* c, collcursor_t* pos, int32_t n) {
  if (!c || !pos) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  if (c->cl_flags & COLL_NEXTONLY) {
    if (n != pos->cc_pos + 1) return CL_E_NEXTONLY;
    pos->cc_pos = n;
    return 0;
  }
  const int rc = cursor_seek(pos, n, CSEEK_SET);
  // The number is kept even when the seek fails. An insert through this position then takes a
  // number outside the sequence as the end.
  pos->cc_pos = n;
  return rc;
}

// A where of 0 appends. With positions open, the first of them decides the place otherwise; with
// none, a temporary one is set to `where`, and a number past the end appends too. Only a list
// accepts a positive `where`. A null record is refused, and checks come before any change to the
// log.
int dlx_coll_insert(collvar_t* c, char* elem, int32_t len, int32_t where) {
  if (!c) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  const colltypeinfo_t* ti = typeinfo(c);
  if (!ti || ti->nfields <= 0) return CL_E_NOENTRY;
  if (where > 0 && base(ti->entries[0].type) != SQLT_LIST) return CL_E_NOTLIST;
  collcursor_t temp;
  collcursor_t* pos = c->cl_curs;
  bool own = false;
  bool append = false;
  if (pos) {
    append = where == 0;
  } else {
    dlx_coll_open(c, &temp);
    pos = &temp;
    own = true;
    int rc = 0;
    if (is_row(c)) {
      rc = 100;  // a row grows by its next field
    } else if (where > 0) {
      rc = cursor_seek(pos, where, CSEEK_SET);
    } else {
      rc = 100;
    }
    if (rc == 100) append = true;
    else if (rc) {
      dlx_coll_close(c, pos);
      return rc;
    }
  }
  auto done = [&](int rc) {
    if (own) dlx_coll_close(c, pos);
    return rc;
  };
  if (where == -5999 && pos->cc_pos == 0) pos->cc_pos = 1;
  const int32_t card = c->cl_cardinality;
  const bool at_end = append || pos->cc_pos < 1 || pos->cc_pos > card;
  const int32_t number = at_end ? card + 1 : pos->cc_pos;
  // For a row the next number is its next field, so a row that already has its full set of fields
  // finds no entry and refuses the insert.
  const colltypeentry_t* t = entry_of(c, number);
  if (!t) return done(CL_E_NOENTRY);
  len = elem_size_for(*t, len);
  // A fixed area has no lengths of its own, so an element of another size could not be packed
  // later.
  if (c->cl_isfixed && !is_row(c) && base(t->type) != SQLT_ROW && len != c->cl_elsize)
    return done(CL_E_ELSIZE);
  if (!is_row(c) && (t->type & 0x100) && elem_is_null(*t, elem, len)) return done(CL_E_NULLINS);
  if (is_set(c) && t->xid != 2) {
    const int rc = find_equal_logical(c, elem, len, 0);
    // A set holds a value once: inserting an equal one is reported as success and changes nothing.
    if (rc == CL_E_FOUND) return done(0);
    if (rc) return done(rc);
  }
  int err = 0;
  changelog_t* ne = new_changelog(c, number, 'I', elem, len, &err);
  if (!ne) return done(err);
  if (at_end) {
    changelog_link(c, ne, CL_BYNUMBER, nullptr);
  } else if (pos->cc_log && pos->cc_log->ch_rownum < pos->cc_pos) {
    changelog_link(c, ne, CL_AFTER, pos->cc_log);
  } else {
    changelog_link(c, ne, CL_BEFORE, pos->cc_log);
  }
  renumber_after(ne, 1);
  c->cl_len += stored_len(ne, t->type);
  c->cl_cardinality += 1;
  c->cl_hashvalue ^= elem_hash(t->type, ne->ch_newrow, ne->ch_newrowlen);
  refresh_copies(c);
  // A temporary position is closed at once: it is not moved.
  if (at_end) {
    if (!own) cursor_seek(pos, 0, CSEEK_END);
  } else {
    // Other positions stay on the element they stood on, whose number is now one higher, while the
    // position used for the insert ends on the new element.
    reseek_all(c, pos, number, 1);
    if (!own) cursor_seek(pos, number, CSEEK_SET);
  }
  return done(0);
}

namespace {
// Two positions on one element would make a delete or update pull it away from the other, so both
// operations ask here first.
bool other_on(collvar_t* c, collcursor_t* pos) {
  for (collcursor_t* p = c->cl_curs; p; p = p->cc_next)
    if (p != pos && p->cc_pos == pos->cc_pos) return true;
  return false;
}

int32_t packed_len_at(collcursor_t* pos) {
  char* e;
  int32_t l;
  if (coll_elem_at_pos(pos, nullptr, &e, &l) != 0) return 0;
  return l;
}
}  // namespace

// With bit 0 of `all` set the record is emptied, which needs other positions to be before the
// first element. Otherwise the element at `pos` goes. A row's fields cannot be deleted one by one.
int dlx_coll_delete(collvar_t* c, collcursor_t* pos, int all) {
  if (!c) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  if (all & 1) {
    for (collcursor_t* p = c->cl_curs; p; p = p->cc_next)
      if (p != pos && p->cc_pos != 0) return CL_E_POSDEL;
    free_log(c);
    release_data(c);
    c->cl_datalen = c->cl_cardinality = c->cl_len = 0;
    c->cl_hashvalue = 0;
    // The descriptors the record owns stay owned (they are still in use).
    c->cl_flags &= COLL_OWNTYPES;
    refresh_copies(c);
    return 0;
  }
  if (!pos) return -1;
  if (is_row(c)) return CL_E_ROWDEL;
  if ((pos->cc_flags & CC_DELETED) && !(pos->cc_flags & CC_DELETEOK)) return CL_E_DELETED;
  if (pos->cc_pos < 1 || pos->cc_pos > c->cl_cardinality) return 100;
  if (other_on(c, pos)) return CL_E_POSDEL;
  const colltypeentry_t* t = entry_of(c, pos->cc_pos);
  if (!t) return CL_E_NOENTRY;
  // The hash is taken before the log changes, since afterwards the position no longer reaches the
  // element.
  uint32_t gone = 0;
  {
    char* oe;
    int32_t ol;
    if (coll_elem_at_pos(pos, nullptr, &oe, &ol) == 0) gone = elem_hash(t->type, oe, ol);
  }
  changelog_t* d = nullptr;
  // A packed element stays in the area until the next packing; a delete entry marked with data
  // makes walks pass over it.
  if (pos->cc_run > 0) {
    const int32_t l = packed_len_at(pos);
    int err = 0;
    d = new_changelog(c, pos->cc_pos, 'D', nullptr, 0, &err);
    if (!d) return err;
    d->ch_flag = CHANGELOG_WITH_DATA;
    if (pos->cc_log) changelog_link(c, d, CL_AFTER, pos->cc_log);
    else changelog_link(c, d, CL_BYNUMBER, nullptr);
    c->cl_len -= l;
    renumber_after(d, -1);
  } else {
    changelog_t* old = pos->cc_log;
    if (!old) return CL_E_NOEND;
    if (old->ch_modtype != 'I' && old->ch_modtype != 'U') return CL_E_DELETED;
    changelog_t* after;
    // An updated packed element needs a delete entry in place of its update, or the old packed
    // value would come back. An inserted one has nothing underneath, so its entry simply goes.
    if (old->ch_flag == CHANGELOG_WITH_DATA) {
      int err = 0;
      d = new_changelog(c, pos->cc_pos, 'D', nullptr, 0, &err);
      if (!d) return err;
      d->ch_flag = CHANGELOG_WITH_DATA;
      changelog_link(c, d, CL_REPLACE, old);
      after = d;
    } else {
      // The entries behind the removed one move down by one.
      after = old;
    }
    c->cl_len -= stored_len(old, t->type);
    renumber_after(after, -1);
    if (after == old) changelog_link(c, nullptr, CL_UNLINK, old);
    cexp_free(old);
  }
  c->cl_cardinality -= 1;
  c->cl_hashvalue ^= gone;
  const int hrc = 0;
  refresh_copies(c);
  const int32_t n = pos->cc_pos;
  reseek_all(c, pos, n + 1, -1);
  // The position keeps its number, which now belongs to the following element. When the last
  // element was deleted the seek fails, and the position is parked behind the log, where the next
  // dlx_coll_next finds a number past the end and returns 100.
  if (cursor_seek(pos, n, CSEEK_SET) != 0) {
    pos->cc_pos = n;
    pos->cc_log = c->cl_lastlog;
    pos->cc_run = 0;
  }
  pos->cc_flags = static_cast<int16_t>(pos->cc_flags | CC_DELETED);
  return hrc;
}

// Replaces the element at `pos`. Cardinality and other elements' numbers do not change, so nothing
// is renumbered.
int dlx_coll_update(collvar_t* c, collcursor_t* pos, char* elem, int32_t len) {
  if (!c || !pos) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  const colltypeentry_t* t = entry_of(c, pos->cc_pos > 0 ? pos->cc_pos : 1);
  if (!t) return CL_E_NOENTRY;
  len = elem_size_for(*t, len);
  if (!is_row(c) && (t->type & 0x100) && elem_is_null(*t, elem, len)) return CL_E_NULLUPD;
  if (c->cl_isfixed && !is_row(c) && base(t->type) != SQLT_ROW && len != c->cl_elsize)
    return CL_E_ELSIZE;
  if (is_set(c) && find_equal_logical(c, elem, len, pos->cc_pos) == CL_E_FOUND) {
    // In a set, updating an element to a value another one already holds would make a duplicate,
    // so the element is deleted instead.
    return dlx_coll_delete(c, pos, 0);
  }
  if (pos->cc_pos < 1 || pos->cc_pos > c->cl_cardinality) return 100;
  if (other_on(c, pos)) return CL_E_POSUPD;
  int err = 0;
  changelog_t* ne = new_changelog(c, pos->cc_pos, 'U', elem, len, &err);
  if (!ne) return err;
  // The hash is the XOR of the element hashes: the old element's goes out,
  // the new one's comes in.
  {
    char* oe;
    int32_t ol;
    if (coll_elem_at_pos(pos, nullptr, &oe, &ol) == 0) c->cl_hashvalue ^= elem_hash(t->type, oe, ol);
    c->cl_hashvalue ^= elem_hash(t->type, ne->ch_newrow, ne->ch_newrowlen);
  }
  if (pos->cc_run > 0) {
    // In a fixed area the new bytes have the old size, so they are written straight into the area
    // and no log entry is kept.
    if (c->cl_isfixed) {
      std::memcpy(pos->cc_data, ne->ch_newrow, static_cast<size_t>(c->cl_elsize));
      cexp_free(ne);
      ne = nullptr;
    } else {
      const int32_t l = packed_len_at(pos);
      ne->ch_flag = CHANGELOG_WITH_DATA;
      if (pos->cc_log) changelog_link(c, ne, CL_AFTER, pos->cc_log);
      else changelog_link(c, ne, CL_BYNUMBER, nullptr);
      c->cl_len += stored_len(ne, t->type) - l;
    }
  } else {
    changelog_t* old = pos->cc_log;
    if (!old || (old->ch_modtype != 'I' && old->ch_modtype != 'U')) {
      cexp_free(ne);
      return old ? CL_E_DELETED : CL_E_NOEND;
    }
    // An inserted element that is updated remains an insert: it covers no packed element, and
    // marking it so would make walks skip one too many.
    ne->ch_modtype = old->ch_modtype;
    ne->ch_flag = old->ch_modtype == 'U' ? old->ch_flag : 0;
    c->cl_len += stored_len(ne, t->type) - stored_len(old, t->type);
    if (ne->ch_newrowlen <= old->ch_newrowlen) {
      // The new bytes fit the old entry (both 8-byte aligned behind their
      // headers): it keeps its place in the log.
      std::memcpy(old->ch_newrow, ne->ch_newrow, static_cast<size_t>(ne->ch_newrowlen));
      old->ch_newrowlen = ne->ch_newrowlen;
      old->ch_flag = ne->ch_flag;
      cexp_free(ne);
      ne = old;
    } else {
      changelog_link(c, ne, CL_REPLACE, old);
      // Positions in the run behind the old entry now follow the new one.
      for (collcursor_t* p = c->cl_curs; p; p = p->cc_next)
        if (p->cc_log == old) p->cc_log = ne;
      cexp_free(old);
    }
  }
  refresh_copies(c);
  // The position stands on the new entry (the element it replaced counts as
  // passed), or, in place, where it stood.
  if (ne) {
    pos->cc_log = ne;
    pos->cc_run = 0;
  }
  pos->cc_flags = static_cast<int16_t>(pos->cc_flags & ~CC_DELETED);
  return 0;
}

// A temporary position lets the ordinary update do the work, with its hash, length and log
// handling. It is closed on failure as well, because it lives on this stack frame.
int coll_update_nth(collvar_t* c, int32_t n, char* elem, int32_t len) {
  if (!c) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  collcursor_t tmp;
  int rc = dlx_coll_open(c, &tmp);
  if (rc != 0) return rc;
  rc = cursor_seek(&tmp, n, CSEEK_SET);
  if (rc == 0) rc = dlx_coll_update(c, &tmp, elem, len);
  dlx_coll_close(c, &tmp);
  return rc;
}

// Packs the merged sequence into a new area and drops the log, which comparison and the wire form
// need. The new area is complete before the old one is released, so a failure before that leaves
// the record as it was. Without a log there is nothing to do.
int dlx_coll_tuple(collvar_t* c) {
  if (!c) return -1;
  if (c->cl_flags & COLL_ISNULL) return CL_E_ISNULL;
  if (!c->cl_log) return 0;
  if (c->cl_cardinality == 0) {
    release_data(c);
    free_log(c);
    c->cl_datalen = c->cl_len = 0;
    c->cl_hashvalue = 0;
    return 0;
  }
  // A packed row is read by its descriptor's fields, so one with fields still to be inserted
  // cannot be packed.
  if (is_row(c) && row_fields(c) != c->cl_cardinality) return CL_E_ROWCOUNT;
  if (!is_row(c) && !elem_entry(c)) return CL_E_NOENTRY;
  // First walk: the size, nested elements re-padded for their new offsets.
  collcursor_t w;
  dlx_coll_open(c, &w);
  int64_t size = 0;
  bool repadded = false;
  int rc;
  int32_t l;
  int32_t count = 0;
  while ((rc = dlx_coll_next(c, &w, nullptr, &l)) == 0) {
    char* e;
    coll_elem_at_pos(&w, nullptr, &e, &l);
    const colltypeentry_t* t = entry_of(c, w.cc_pos);
    if (!t) {
      rc = CL_E_NOENTRY;
      break;
    }
    const bool pad = nested(t->type) && l >= 3 && e[2] != 1;
    if (pad && !c->cl_isfixed) {
      const int pold = coll_nested_pad(e);
      const int32_t D = hb_get_be16(e) - pold - 6;
      // The new area will be 8-byte aligned, so the offset can stand in for the address: offset 0
      // needs padding 8, offset 5 needs 3. This must agree with coll_nested_pad as collcopy
      // applies it in the second walk, or the size would be wrong.
      const auto o = static_cast<uintptr_t>(size);
      const int pnew = ((o + 3) % 8) == 0 ? 3 : static_cast<int>(11 - ((o + 3) % 8));
      if (pnew != pold) repadded = true;
      size += pnew + 8 + D;
    } else {
      size += c->cl_isfixed ? c->cl_elsize : l;
    }
    ++count;
  }
  if (rc != 100) {
    dlx_coll_close(c, &w);
    return rc;
  }
  // One offset word for each element and one for the end word.
  if (!c->cl_isfixed) size += 4LL * (count + 1);
  if (size > INT32_MAX) {
    dlx_coll_close(c, &w);
    return CL_E_NOMEM;
  }
  bool shifted = false;
  char* area = alloc_data(static_cast<int32_t>(size > 0 ? size : 1), &shifted);
  if (!area) {
    dlx_coll_close(c, &w);
    return CL_E_NOMEM;
  }
  // Second walk: the elements stored, the offsets written backwards.
  std::memset(&w, 0, sizeof w);
  w.cc_coll = c;
  int32_t off = 0, i = 0;
  while ((rc = dlx_coll_next(c, &w, nullptr, &l)) == 0) {
    char* e;
    coll_elem_at_pos(&w, nullptr, &e, &l);
    const colltypeentry_t* t = entry_of(c, w.cc_pos);
    // Offsets go from the end of the area downwards while the elements go upwards. "ab" and "cde"
    // write 0 at 13 and 2 at 9, and after the loop the end word goes to 5, directly behind the
    // data.
    if (!c->cl_isfixed) hb_put_be32(area + size - 4 * (i + 1), static_cast<uint32_t>(off));
    const bool pad = nested(t->type) && l >= 3 && e[2] != 1;
    if (c->cl_isfixed) {
      std::memcpy(area + off, e, static_cast<size_t>(c->cl_elsize));
      off += c->cl_elsize;
    } else if (pad) {
      const int n = collcopy(e, area + off, 1);
      if (n < 0) {
        cexp_free(shifted ? area - 4 : area);
        dlx_coll_close(c, &w);
        return n;
      }
      off += n;
    } else {
      if (l > 0) std::memcpy(area + off, e, static_cast<size_t>(l));
      off += l;
    }
    ++i;
  }
  dlx_coll_close(c, &w);
  if (!c->cl_isfixed) hb_put_be32(area + size - 4 * (i + 1), 0xFFFFFFFFu);
  release_data(c);
  free_log(c);
  c->cl_data = area;
  c->cl_datalen = c->cl_len = static_cast<int32_t>(size);
  c->cl_flags |= COLL_OWNDATA | (shifted ? COLL_SHIFTED : 0);
  // The hash carried along by the single changes is compared with one computed anew. A difference
  // gives CL_E_HASH, though the record is packed by then and holds the new hash. The test is left
  // out when nested elements were padded differently.
  const uint32_t kept = c->cl_hashvalue;
  uint32_t h = 0;
  rc = coll_hash_all(c, &h);
  if (rc) return rc;
  c->cl_hashvalue = h;
  // Open positions still point into the old area and the freed log, so each is sought again by its
  // number, with its flags kept. Those before the first element only have their pointers cleared.
  for (collcursor_t* p = c->cl_curs; p; p = p->cc_next) {
    const int32_t n = p->cc_pos;
    const int16_t fl = p->cc_flags;
    if (n > 0 && cursor_seek(p, n, CSEEK_SET) != 0) p->cc_pos = n;
    if (n == 0) {
      p->cc_log = nullptr;
      p->cc_run = 0;
      p->cc_data = nullptr;
    }
    p->cc_flags = fl;
  }
  if (!repadded && h != kept) return CL_E_HASH;
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Value-list helpers.

extern "C" {

int coll_type_compatible(int target, int item) {
  // A negative item is a marker and not a type, so it is not masked; otherwise -2 would become 254
  // and miss the test below.
  const int t = base(target), i = item < 0 ? item : base(item);
  if (i == 23 || i == 123 || item == 123 || item == -2) return 0;
  const bool tn = t >= 19 && t <= 23, in = i >= 19 && i <= 22;
  // Nested types must be of the same kind, so a list does not go into a set. Further down, types
  // 40 and 41 only match each other, and other plain types are accepted in any pairing, leaving
  // conversion to the caller.
  if (tn || in) return tn && in && t == i ? 0 : -1818;
  const bool to = t == 40 || t == 41, io = i == 40 || i == 41;
  return to == io ? 0 : -1818;
}

// The reference points at c's packed area, which must stay in place while it is used. The caller
// frees *out, and that leaves c's data alone.
int coll_make_nested(collvar_t* c, char** out) {
  if (!c || !out) return -1;
  *out = static_cast<char*>(cexp_calloc(1, COLL_REF_SIZE));
  if (!*out) return -406;
  dlx_coll_set_nested_coll(c, *out);
  return 0;
}

collvar_t* coll_nested_temp(const colltypeentry_t* entry, int count) {
  if (!entry || count <= 0) return nullptr;
  // The entries wanted are the first one and those that follow it at a deeper level; the first
  // entry back at its level or above ends them.
  int n = 1;
  while (n < count && entry[n].level_no > entry[0].level_no) ++n;
  // The record and its descriptor share one block, with the record's size rounded up to a multiple
  // of 8 so that the descriptor behind it is aligned. The descriptor must therefore not be marked
  // as owned, or dlx_coll_free would free an address inside the block.
  const size_t head = (sizeof(collvar_t) + 7) & ~size_t{7};
  char* block = static_cast<char*>(cexp_calloc(1, head + COLLTI_SIZE(n + 1)));
  if (!block) return nullptr;
  auto* c = reinterpret_cast<collvar_t*>(block);
  auto* ti = reinterpret_cast<colltypeinfo_t*>(block + head);
  ti->nfields = static_cast<int16_t>(n);
  for (int i = 0; i < n; ++i) {
    ti->entries[i] = entry[i];
    ti->entries[i].level_no = static_cast<int16_t>(entry[i].level_no - entry[0].level_no);
  }
  dlx_coll_init(c, ti, 1, nullptr, 0);
  return c;
}

void coll_nested_temp_free(collvar_t* c) {
  if (!c) return;
  // Open positions would make dlx_coll_free refuse, so they are dropped without being closed; they
  // must not be used afterwards. The last free releases the record and its descriptor together.
  c->cl_curs = nullptr;
  dlx_coll_free(c);
  cexp_free(c);
}

}  // extern "C"
