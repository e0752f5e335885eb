// Version-4 rows to version-5 records and back; clone, fragment and
// save-set id editing.
#include "cbx/mmconv.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <callnet/xdrfr.h>

namespace {

// Set in a version-4 flags word when its top byte carries a level; old_ss_new reports level -2
// when it is clear.
constexpr uint32_t kLevelBit = 0x10000000u;
constexpr uint32_t kNegBit = 0x20000000u;

// A name field of 64 bytes, NUL-padded, holds at most 64 characters.
char* name_copy(const char* field) { return strndup(field, MMDB_NAMELEN); }

// A string of 64 or more characters fills the field and leaves no NUL, so readers must bound their
// scan as name_copy does. A null string gives an all-zero field.
void name_put(char* field, const char* s) {
  memset(field, 0, MMDB_NAMELEN);
  if (s) memcpy(field, s, strnlen(s, MMDB_NAMELEN));
}

// Run on __xdr, the codec releases what the record points to; the record's own block stays with
// the caller, who frees it separately.
void free_ss(ss_t* ss) { xdr_ss_t(&__xdr, ss); }
void free_vol(vol_t* v) { xdr_vol_t(&__xdr, v); }

// Grows the array by one and lets the new item sink to its place. The comparison is strict, so
// equal keys keep their order of arrival: with keys 10 and 30, a new 20 is swapped once and stops
// behind 10. The item is copied member by member, so pointers inside it now belong to the array.
// realloc may move the block, which makes earlier pointers into the array stale.
template <typename T, typename Key>
int32_t insert_sorted(T** arr, u_int* len, const T& item, Key key) {
  T* grown = static_cast<T*>(realloc(*arr, (*len + 1) * sizeof(T)));
  // On failure realloc leaves the old block alone, so array and length are still valid.
  if (!grown) return 0;
  *arr = grown;
  u_int i = (*len)++;
  grown[i] = item;
  // Move it toward the front past every element with a larger key.
  while (i > 0 && key(grown[i - 1]) > key(grown[i])) {
    T t = grown[i - 1];
    grown[i - 1] = grown[i];
    grown[i] = t;
    --i;
  }
  return 1;
}

}  // namespace

extern "C" {

// Returns 1 with names the record owns, or 0 with nothing left to release.
CBX_EXPORT int32_t old_ss_new(const ssidb_t* in, ss_t* out) {
  memset(out, 0, sizeof *out);
  const uint32_t w = static_cast<uint32_t>(in->flags);
  out->savetime = static_cast<uint32_t>(in->savetime);
  out->ssid = static_cast<uint32_t>(in->ssid);
  out->client = name_copy(in->client);
  out->name = name_copy(in->name);
  // The memset above left the other pointers null, so this releases just the name that was copied.
  if (!out->client || !out->name) {
    free_ss(out);
    return 0;
  }
  int32_t level = -2;
  if (w & kLevelBit) {
    // The marker bit shows up as 0x10 in the top byte and is masked off; 0x20 then means negative.
    // A top byte of 0x15 gives 5; 0x35 becomes 0x25 and gives -5.
    const uint32_t top = (w >> 24) & ~0x10u;
    level = (top & 0x20u) ? -static_cast<int32_t>(top & ~0x20u) : static_cast<int32_t>(top);
  }
  out->level = static_cast<uint32_t>(level);
  uint32_t flags = w & ~0xBu;
  // The top byte has been read as the level, so it must not also appear as flags. Without the
  // marker bit it stays where it is.
  if (w & kLevelBit) flags &= 0x00FFFFFFu;
  out->flags = flags | 0x100u;
  out->size = static_cast<uint32_t>(in->size);
  out->nfiles = static_cast<uint32_t>(in->nfiles);
  out->expiration = static_cast<uint32_t>(in->expiration);
  return 1;
}

// Inverse of old_ss_new for a caller-owned row; the packed flags word is also the return value.
// The input is only read.
CBX_EXPORT uint32_t new_ss_old(const ss_t* in, ssidb_t* out) {
  memset(out, 0, sizeof *out);
  name_put(out->client, in->client);
  name_put(out->name, in->name);
  out->savetime = static_cast<int32_t>(in->savetime);
  out->expiration = static_cast<int32_t>(in->expiration);
  out->size = static_cast<int32_t>(in->size);
  out->nfiles = static_cast<int32_t>(in->nfiles);
  out->ssid = static_cast<int32_t>(in->ssid);
  int32_t level = static_cast<int32_t>(in->level);
  // Negative levels are shifted past 32 so that 0x20 marks the sign: -5 becomes 37, which is 0x25,
  // and with the marker 0x35. Levels -1 and -2 get no level byte and are read back as -2.
  if (level < -2) level = 32 - level;
  uint32_t w = in->flags & 0x00FFFFFFu;
  if (level >= 0) w |= ((static_cast<uint32_t>(level) | 0x10u) & 0xFFu) << 24;
  // Bit 0x4 is added except when 0x10000 is set without 0x200: flags 0x10000 do not gain it,
  // 0x10200 do.
  if (!((in->flags & 0x10000u) && !(in->flags & 0x200u))) w |= 0x4u;
  out->flags = static_cast<int32_t>(w);
  return w;
}

// The trailer starts with two words in network byte order, clone id and flags. memcpy avoids any
// demand on the alignment of the trailer.
CBX_EXPORT void old_ssclone_new(const ssidb_t* in, uint32_t* cloneid, uint32_t* flags) {
  uint32_t a, b;
  memcpy(&a, in->trailer, 4);
  memcpy(&b, in->trailer + 4, 4);
  *cloneid = ntohl(a);
  *flags = ntohl(b);
}

CBX_EXPORT void new_ssclone_old(uint32_t cloneid, uint32_t flags, ssidb_t* out) {
  const uint32_t a = htonl(cloneid), b = htonl(flags);
  memcpy(out->trailer, &a, 4);
  memcpy(out->trailer + 4, &b, 4);
  memset(out->trailer + 8, 0, 4);
}

// Consumes the input rows whether it succeeds or not. Each record is put in front of the last, so
// the output runs in reverse order; v4_source turns it round again.
CBX_EXPORT int32_t old_sl_new(ssidb_list* in, ss_lst** out) {
  *out = nullptr;
  while (in) {
    ssidb_list* next = in->next;
    auto* node = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
    auto* ss = node ? static_cast<ss_t*>(calloc(1, sizeof(ss_t))) : nullptr;
    // A failed old_ss_new has already released its names, so just the two blocks are freed here.
    if (!ss || !old_ss_new(&in->rec, ss)) {
      free(ss);
      free(node);
      // Rows before this one were freed as they were converted, so the release starts at the
      // current row.
      for (ssidb_list* p = in; p;) {
        ssidb_list* n = p->next;
        free(p);
        p = n;
      }
      for (ss_lst* p = *out; p;) {
        ss_lst* n = p->next;
        if (p->ss) free_ss(p->ss);
        free(p->ss);
        free(p);
        p = n;
      }
      *out = nullptr;
      return 0;
    }
    free(in);
    node->ss = ss;
    node->next = *out;
    *out = node;
    in = next;
  }
  return 1;
}

// Consumes the input and keeps its order by appending through the tail link. A node without a
// record is freed and yields no row.
CBX_EXPORT int32_t new_sl_old(ss_lst* in, ssidb_list** out) {
  *out = nullptr;
  ssidb_list** tail = out;
  while (in) {
    ss_lst* next = in->next;
    if (in->ss) {
      auto* n = static_cast<ssidb_list*>(calloc(1, sizeof(ssidb_list)));
      if (!n) return 0;
      new_ss_old(in->ss, &n->rec);
      *tail = n;
      tail = &n->next;
      free_ss(in->ss);
      free(in->ss);
    }
    free(in);
    in = next;
  }
  return 1;
}

// Appends in input order and frees records and nodes on the way, as new_sl_old does.
CBX_EXPORT int32_t new_vl_old(vol_lst* in, voldb_list** out) {
  *out = nullptr;
  voldb_list** tail = out;
  while (in) {
    vol_lst* next = in->next;
    if (vol_t* v = in->vol) {
      auto* n = static_cast<voldb_list*>(calloc(1, sizeof(voldb_list)));
      if (!n) return 0;
      voldb_t& r = n->rec;
      r.volid = static_cast<int32_t>(v->volid);
      name_put(r.name, v->name);
      name_put(r.family, v->family);
      name_put(r.type, v->type);
      r.w196 = 0x8000;
      r.w200 = static_cast<int32_t>(v->next_rec);
      r.capacity = static_cast<int32_t>(v->capacity);
      r.written = static_cast<int32_t>(v->written);
      r.next_file = static_cast<int32_t>(v->next_file);
      r.next_rec = static_cast<int32_t>(v->next_rec);
      r.expiration = static_cast<int32_t>(v->expiration);
      r.label_time = static_cast<int32_t>(v->label_time);
      // old_vol_new clears these two bits again on the way back.
      r.flags = static_cast<int32_t>(v->flags | 0xCu);
      r.mounts = r.w244 = static_cast<int32_t>(v->mounts);
      r.read = static_cast<int32_t>(v->read);
      *tail = n;
      tail = &n->next;
      free_vol(v);
      free(v);
    }
    free(in);
    in = next;
  }
  return 1;
}

// Splits a save set into version-4 fragment rows without consuming it. Such rows have no clone id,
// so a save set with any number of clones but one gives an empty list and still returns 1.
CBX_EXPORT int32_t new_ssv_old(const ss_t* ss, ssvdb_list** out) {
  *out = nullptr;
  if (ss->clones.clones_len != 1) return 1;
  const ssclone_t& c = ss->clones.clones_val[0];
  ssvdb_list** tail = out;
  for (u_int i = 0; i < c.frags.frags_len; ++i) {
    auto* n = static_cast<ssvdb_list*>(calloc(1, sizeof(ssvdb_list)));
    if (!n) {
      for (ssvdb_list* p = *out; p;) {
        ssvdb_list* q = p->next;
        free(p);
        p = q;
      }
      *out = nullptr;
      return 0;
    }
    const ssfrag_t& f = c.frags.frags_val[i];
    n->rec.ssid = static_cast<int32_t>(ss->ssid);
    n->rec.first = static_cast<int32_t>(f.offset);
    // A fragment ends just before the next one starts, and the last ends with the save set.
    // Offsets 0 and 1000 with size 2500 give 0-999 and 1000-2499. This relies on the ascending
    // offsets that add_frag keeps; a zero size ends at 0 instead of wrapping round.
    n->rec.last = static_cast<int32_t>(i + 1 < c.frags.frags_len ? c.frags.frags_val[i + 1].offset - 1
                                                                 : (ss->size ? ss->size - 1 : 0));
    n->rec.volid = static_cast<int32_t>(f.volid);
    n->rec.mediafile = static_cast<int32_t>(f.mediafile);
    n->rec.mediarec = static_cast<int32_t>(f.mediarec);
    *tail = n;
    tail = &n->next;
  }
  return 1;
}

CBX_EXPORT int32_t add_frag(ssclone_t* clone, const ssfrag_t* frag) {
  return insert_sorted(&clone->frags.frags_val, &clone->frags.frags_len, *frag,
                       [](const ssfrag_t& f) { return f.offset; });
}

// Copies the clone's fragment pointer, not the fragments: after success the save set owns them.
CBX_EXPORT int32_t add_clone(ss_t* ss, const ssclone_t* clone) {
  return insert_sorted(&ss->clones.clones_val, &ss->clones.clones_len, *clone,
                       [](const ssclone_t& c) { return c.cloneid; });
}

// Folds one version-4 row into the first clone. Rows that name the same volume, media file and
// media record are one fragment, which keeps the lowest offset: rows at 500 and 0 for one place
// leave a single fragment at 0. Returns 0 when memory runs out.
CBX_EXPORT int32_t old_ssv_new(const ssvdb_t* row, ss_t* ss) {
  const ssfrag_t f{static_cast<uint32_t>(row->first), static_cast<uint32_t>(row->volid),
                   static_cast<uint32_t>(row->mediafile), static_cast<uint32_t>(row->mediarec), 0, 0};
  // The clone made here takes the current time as its id; a caller wanting another id adds the
  // clone beforehand, as attach_clones does.
  if (ss->clones.clones_len == 0) {
    const ssclone_t c{static_cast<uint32_t>(time(nullptr)), 0, {0, nullptr}};
    if (!add_clone(ss, &c)) return 0;
  }
  ssclone_t& c = ss->clones.clones_val[0];
  for (u_int i = 0; i < c.frags.frags_len; ++i) {
    ssfrag_t& e = c.frags.frags_val[i];
    if (e.mediafile == f.mediafile && e.mediarec == f.mediarec && e.volid == f.volid) {
      if (f.offset < e.offset) e.offset = f.offset;
      return 1;
    }
  }
  return add_frag(&c, &f);
}

// Version-4 rows name no pool, so each volume is given "Default", the name fetchvol_pool and
// select_vol test for on such a connection.
CBX_EXPORT int32_t old_vol_new(const voldb_t* in, vol_t* out) {
  memset(out, 0, sizeof *out);
  out->volid = static_cast<uint32_t>(in->volid);
  out->name = name_copy(in->name);
  out->family = name_copy(in->family);
  out->type = name_copy(in->type);
  out->pool = strdup("Default");
  if (!out->name || !out->family || !out->type || !out->pool) {
    free(out->name);
    free(out->family);
    free(out->type);
    free(out->pool);
    // Zeroed so that the caller has no stale pointers and frees just the record's block.
    memset(out, 0, sizeof *out);
    return 0;
  }
  out->capacity = static_cast<uint32_t>(in->capacity);
  out->written = static_cast<uint32_t>(in->written);
  out->read = static_cast<uint32_t>(in->read);
  out->next_file = static_cast<uint32_t>(in->next_file);
  out->next_rec = static_cast<uint32_t>(in->next_rec);
  out->expiration = static_cast<uint32_t>(in->expiration);
  out->flags = static_cast<uint32_t>(in->flags) & ~0xCu;
  out->first_label = out->label_time = static_cast<uint32_t>(in->label_time);
  out->mounts = static_cast<uint32_t>(in->mounts);
  out->recycled = 1;
  return 1;
}

// The clone must be an element of this save set's array; any other pointer is ignored. Later
// clones move down one place, so pointers to them no longer fit. With three clones and the middle
// one dropped, one element moves.
CBX_EXPORT void drop_clone(ss_t* ss, ssclone_t* clone) {
  ssclone_t* v = ss->clones.clones_val;
  const u_int n = ss->clones.clones_len;
  if (!v || clone < v || clone >= v + n) return;
  free(clone->frags.frags_val);
  const size_t i = static_cast<size_t>(clone - v);
  memmove(v + i, v + i + 1, (n - i - 1) * sizeof *v);
  ss->clones.clones_len = n - 1;
}

// One fragment on the volume is enough to drop the whole clone. The walk runs backwards because
// drop_clone shifts the later elements down, which would make a forward walk skip one.
CBX_EXPORT void drop_vol(ss_t* ss, volid_t volid) {
  for (u_int i = ss->clones.clones_len; i-- > 0;) {
    ssclone_t* c = &ss->clones.clones_val[i];
    bool on = false;
    for (u_int k = 0; k < c->frags.frags_len; ++k) on |= c->frags.frags_val[k].volid == volid;
    if (on) drop_clone(ss, c);
  }
}

// Returns 1 when the id was added, 0 when it was there already and -1 without memory.
CBX_EXPORT int32_t add_ssid(vol_t* vol, ssid_t id) {
  for (u_int i = 0; i < vol->ssids.ssids_t_len; ++i)
    if (vol->ssids.ssids_t_val[i] == id) return 0;
  auto* grown = static_cast<ssid_t*>(realloc(vol->ssids.ssids_t_val, (vol->ssids.ssids_t_len + 1) * sizeof(ssid_t)));
  if (!grown) return -1;
  vol->ssids.ssids_t_val = grown;
  grown[vol->ssids.ssids_t_len++] = id;
  return 1;
}

// Stops at the first match, which suffices as long as ids are added through add_ssid, which
// refuses duplicates.
CBX_EXPORT void drop_ssid(vol_t* vol, ssid_t id) {
  for (u_int i = 0; i < vol->ssids.ssids_t_len; ++i) {
    if (vol->ssids.ssids_t_val[i] == id) {
      memmove(vol->ssids.ssids_t_val + i, vol->ssids.ssids_t_val + i + 1,
              (vol->ssids.ssids_t_len - i - 1) * sizeof(ssid_t));
      --vol->ssids.ssids_t_len;
      return;
    }
  }
}

// Returns the number of distinct volumes in order of first appearance, or -1 without memory.
// Fragments on volumes 7, 9 and 7 give 7 and 9 and return 2. The caller frees the array, which is
// sized for the fragment count; without fragments it is null.
CBX_EXPORT int32_t ss_to_vols(const ss_t* ss, volid_t** out) {
  *out = nullptr;
  size_t total = 0;
  for (u_int i = 0; i < ss->clones.clones_len; ++i) total += ss->clones.clones_val[i].frags.frags_len;
  if (total == 0) return 0;
  auto* a = static_cast<volid_t*>(malloc(total * sizeof(volid_t)));
  if (!a) return -1;
  int32_t n = 0;
  for (u_int i = 0; i < ss->clones.clones_len; ++i) {
    const ssclone_t& c = ss->clones.clones_val[i];
    for (u_int k = 0; k < c.frags.frags_len; ++k) {
      bool seen = false;
      for (int32_t j = 0; j < n && !seen; ++j) seen = a[j] == c.frags.frags_val[k].volid;
      if (!seen) a[n++] = c.frags.frags_val[k].volid;
    }
  }
  *out = a;
  return n;
}

}  // extern "C"
