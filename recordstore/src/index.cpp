// The index directory of a data file and the exported index calls.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "btree.h"
#include "sort.h"

namespace kesp {

namespace {

bool same_key(const kesp_key& a, const kesp_key& b) {
  return a.offset == b.offset && a.length == b.length && a.type == b.type;
}

// The directory page goes through the buffer pool (so that reads of it
// find it there) and is written at once.
int32_t dir_write(int32_t ofn, const IndexDir& d) {
  kesp_ofile* f = ofile_get(ofn);
  char* page;
  if (int32_t rc = kesp_buf_fixnew(ofn, f->entry->index, &page)) return rc;
  memset(page, 0, kPage);
  pg_set32(page, 0, f->entry->index);
  pg_set32(page, 4, d.used);
  pg_set32(page, 8, d.hwm);
  if (!d.slots.empty()) memcpy(page + 12, d.slots.data(), d.slots.size() * sizeof(kesp_key));
  int32_t rc = kesp_buf_write(page);
  kesp_buf_unfix(page);
  return rc;
}

int32_t key_ok(const kesp_key& k) {
  if (k.length < 1 || k.length > kMaxKey) return KESP_E_KEYLONG;
  if (k.offset < 0) return KESP_E_RECOFF;
  return 0;
}

}  // namespace

namespace {
// The directory page of a data file fixed in the pool and checked; null
// page (and 0) when the file has none.
int32_t dir_fix(int32_t ofn, char** page, int32_t* used, int32_t* hwm) {
  *page = nullptr;
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  const int32_t pg = f->entry->index;
  if (pg < 0) return 0;
  if (int32_t rc = kesp_buf_fix_kept(ofn, pg, page)) return rc;
  *used = pg_i32(*page, 4);
  *hwm = pg_i32(*page, 8);
  if (pg_i32(*page, 0) != pg || *hwm < 0 || *hwm > kMaxIdxSlots || *used < 0 || *used > *hwm) {
    kesp_buf_unfix(*page);
    *page = nullptr;
    return KESP_E_CORRUPT;
  }
  return 0;
}
}  // namespace

int32_t dir_read(int32_t ofn, IndexDir* d) {
  *d = IndexDir();
  char* page;
  if (int32_t rc = dir_fix(ofn, &page, &d->used, &d->hwm)) return rc;
  if (!page) return 0;
  d->slots.resize(size_t(d->hwm));
  if (!d->slots.empty()) memcpy(d->slots.data(), page + 12, d->slots.size() * sizeof(kesp_key));
  kesp_buf_unfix(page);
  return 0;
}

void index_name(int32_t ofn, int32_t slot, char* out, size_t room) {
  aux_name(ofile_get(ofn)->entry->name, 'i', uint32_t(slot), out, room);
}

int32_t list_keys(int32_t ofn, std::vector<kesp_key>* keys, std::vector<int32_t>* slotnos, int32_t* extent) {
  // Read in place from the pool: scans list the keys at every open.
  char* page;
  int32_t used = 0, hwm = 0;
  if (int32_t rc = dir_fix(ofn, &page, &used, &hwm)) return rc;
  keys->clear();
  if (slotnos) slotnos->clear();
  *extent = 0;
  for (int32_t j = 0; page && j < hwm; ++j) {
    kesp_key k;
    memcpy(&k, page + 12 + j * int32_t(sizeof k), sizeof k);
    if (k.length == 0) continue;
    keys->push_back(k);
    if (slotnos) slotnos->push_back(j);
    *extent = std::max(*extent, int32_t(k.offset) + k.length);
  }
  if (page) kesp_buf_unfix(page);
  return int32_t(keys->size());
}

int32_t index_open(int32_t ofn, int32_t slot, int32_t* out, int32_t mode) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  char name[kMaxName + 8];
  index_name(ofn, slot, name, sizeof name);
  int32_t rc = ofile_open(out, f->vol, name, mode < 0 ? f->mode : mode);
  return rc < 0 ? rc : 0;
}

int32_t index_open_key(int32_t ofn, const kesp_key& key, int32_t* out) {
  IndexDir d;
  if (int32_t rc = dir_read(ofn, &d)) return rc;
  for (int32_t j = 0; j < d.hwm; ++j)
    if (d.slots[size_t(j)].length && same_key(d.slots[size_t(j)], key)) return index_open(ofn, j, out);
  return KESP_E_NOKEY;
}

int32_t index_build(int32_t ofn, const kesp_key& key, int32_t slot) {
  if (slot >= 1000) return KESP_E_INDEXNUM;
  if (int32_t rc = key_ok(key)) return rc;
  index_cache_drop(ofn);
  kesp_ofile* f = ofile_get(ofn);
  const int32_t vol = f->vol;
  char name[kMaxName + 8];
  index_name(ofn, slot, name, sizeof name);
  if (strlen(name) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  // An index file left by a build that did not finish is built again.
  kesp_fstat st;
  if (kesp_stat(vol, name, &st) == 0 && kesp_file_remove(vol, name) != 0) return KESP_E_EXISTS;
  if (int32_t rc = kesp_file_create(vol, name, 1); rc < 0) return rc;
  int32_t idx;
  int32_t rc = ofile_open(&idx, vol, name, 1);
  if (rc < 0) {
    kesp_file_remove(vol, name);
    return rc;
  }
  rc = btree_init(idx, key);
  // {rid, key} of every record into a scratch file, sorted by the key.
  int32_t tmp = -1;
  if (!rc) rc = kesp_tmpfile_create(&tmp, ofn);
  RID r;
  int32_t w = rc ? rc : kesp_rec_first(ofn, &r);
  for (; w == 0; w = kesp_rec_next(ofn, &r, &r)) {
    char item[8 + kMaxKey];
    memcpy(item, &r, 8);
    // A record shorter than the key offset fails the read with -507; one
    // that ends inside the key gives fewer bytes and is left out.
    int32_t n = kesp_rec_read(ofn, &r, key.offset, item + 8, key.length);
    if (n < 0) {
      w = n;
      break;
    }
    RID got;
    if (n == key.length && !key_zero(item + 8, n) && (w = kesp_rec_insert(tmp, 0, item, 8 + n, nullptr, &got))) break;
  }
  if (w != KESP_E_EOF && w != 0) rc = w;
  if (!rc) rc = kesp_file_flush(tmp);
  if (!rc) {
    kesp_key by = {int16_t(8), key.length, key.type};
    int32_t sorted;
    rc = kesp_tmpfile_create(&sorted, ofn);
    if (!rc) {
      rc = kesp_sort(tmp, &sorted, by);
      // The sorted {rid, key} records fill the tree leaf by leaf.
      int32_t s = rc ? rc : kesp_rec_first(sorted, &r);
      bool started = false;
      if (!rc)
        rc = bulk_build(idx, [&](char* key_out, RID* rid) -> int32_t {
          if (started) s = kesp_rec_next(sorted, &r, &r);
          started = true;
          if (s) return s;
          char item[8 + kMaxKey];
          int32_t n = kesp_rec_read(sorted, &r, 0, item, 8 + key.length);
          if (n != 8 + key.length) return n < 0 ? n : KESP_E_CORRUPT;
          memcpy(rid, item, 8);
          memcpy(key_out, item + 8, size_t(key.length));
          return 0;
        });
      kesp_tmpfile_remove(sorted);
    }
  }
  if (tmp != -1) kesp_tmpfile_remove(tmp);
  int32_t c = kesp_file_close(idx);
  if (!rc) rc = c;
  if (rc) kesp_file_remove(vol, name);
  return rc;
}

void rebuild_unclean_indexes(int32_t vol, const std::vector<char>& unclean) {
  kesp_vol* v = vol_get(vol);
  if (!v || !v->writable) return;
  auto entry_of = [&](const char* name) {
    for (int32_t i = 0; i <= v->hdr->filehwm; ++i)
      if (v->hdr->entries[i].kind != -1 && strncmp(v->hdr->entries[i].name, name, kMaxName) == 0) return i;
    return -1;
  };
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry* e = &v->hdr->entries[i];
    if (e->kind != 0 || e->index < 0) continue;
    char dname[kMaxName + 1] = {};
    memcpy(dname, e->name, kMaxName);
    // Which of its indexes were open when the process ended.
    int32_t ofn;
    if (ofile_open(&ofn, vol, dname, 1) < 0) continue;
    std::vector<kesp_key> keys;
    std::vector<int32_t> slots;
    int32_t extent;
    if (list_keys(ofn, &keys, &slots, &extent) > 0) {
      for (size_t k = 0; k < keys.size(); ++k) {
        char iname[kMaxName + 8];
        index_name(ofn, slots[k], iname, sizeof iname);
        // An index the directory names without its file (a process ended
        // while it was built or removed) is built as well.
        const int32_t ie = entry_of(iname);
        if (ie >= 0 && (v->hdr->entries[ie].kind != 1 || !unclean[size_t(ie)])) continue;
        const char* why = ie < 0 ? "has no file" : "was not closed";
        int32_t rc = index_build(ofn, keys[k], slots[k]);
        if (rc == 0)
          printerr("%s: index %s of %s %s; built again\n", v->path, iname, dname, why);
        else
          printerr("%s: index %s of %s %s; building it again failed (%s)\n", v->path, iname, dname, why,
                   kesp_errormsg(rc));
      }
    }
    kesp_file_close(ofn);
  }
}

}  // namespace kesp

using namespace kesp;

extern "C" KESP_EXPORT int32_t kesp_addindex(int32_t ofn, int32_t count, const kesp_key* keys) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (count <= 0) return 0;
  if (!keys) return KESP_E_BUFNULL;
  if (f->mode != 1) return KESP_E_NOPERM;
  IndexDir d;
  if (int32_t rc = dir_read(ofn, &d)) return rc;
  for (const kesp_key& k : d.slots)
    if (k.length && same_key(k, keys[0])) return 0;
  for (int32_t i = 0; i < count; ++i)
    if (int32_t rc = key_ok(keys[i])) return rc;
  if (f->entry->index < 0) {
    int32_t pg;
    if (int32_t rc = kesp_page_alloc(ofn, 1, &pg)) return rc;
    f->entry->index = pg;
    f->entry->pages++;
    if (int32_t rc = dir_write(ofn, d)) {
      f->entry->index = -1;
      f->entry->pages--;
      kesp_page_free(ofn, pg);
      return rc;
    }
    f->state = 1;
    if (int32_t rc = vol_hdr_write(vol_get(f->vol))) return rc;
    f->state = 0;
  }
  std::vector<std::pair<kesp_key, int32_t>> placed;
  int32_t i = 0;
  for (int32_t j = 0; j < d.hwm && i < count; ++j)
    if (d.slots[size_t(j)].length == 0) {
      d.slots[size_t(j)] = keys[i];
      placed.push_back({keys[i++], j});
      d.used++;
    }
  while (i < count && d.hwm < kMaxIdxSlots) {
    d.slots.push_back(keys[i]);
    placed.push_back({keys[i++], d.hwm++});
    d.used++;
  }
  if (i < count && placed.empty()) return KESP_E_INDEXNUM;
  // Each index file is complete (built, written and synced by its close)
  // before the directory names it: a process ending in between leaves an
  // index file that no directory names, which the next writable mount
  // removes. Descriptors whose index could not be built are not named.
  int32_t rc = 0;
  for (size_t n = 0; n < placed.size() && !rc; ++n) {
    rc = index_build(ofn, placed[n].first, placed[n].second);
    if (rc)
      for (size_t m = n; m < placed.size(); ++m) {
        d.slots[size_t(placed[m].second)] = kesp_key{};
        d.used--;
      }
  }
  if (int32_t r = dir_write(ofn, d); !rc) rc = r;
  if (int32_t r = ofile_sync(ofn); !rc) rc = r;
  if (rc) return rc;
  return i < count ? KESP_E_INDEXNUM : 0;
}

extern "C" KESP_EXPORT int32_t kesp_rmindex(int32_t ofn, int32_t count, const kesp_key* keys) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  index_cache_drop(ofn);
  if (f->entry->index < 0) return 0;
  if (count > 0 && !keys) return KESP_E_BUFNULL;
  if (f->mode != 1) return KESP_E_NOPERM;
  IndexDir d;
  if (int32_t rc = dir_read(ofn, &d)) return rc;
  std::vector<int32_t> freed;
  auto free_slot = [&](int32_t j) {
    d.slots[size_t(j)] = kesp_key{};
    d.used--;
    freed.push_back(j);
  };
  if (count == 0) {
    for (int32_t j = 0; j < d.hwm; ++j)
      if (d.slots[size_t(j)].length) free_slot(j);
  } else {
    for (int32_t i = 0; i < count; ++i)
      for (int32_t j = d.hwm - 1; j >= 0; --j)
        if (d.slots[size_t(j)].length && same_key(d.slots[size_t(j)], keys[i])) {
          free_slot(j);
          break;
        }
  }
  if (freed.empty()) return 0;
  if (int32_t rc = dir_write(ofn, d)) return rc;
  if (int32_t rc = ofile_sync(ofn)) return rc;
  int32_t rc = 0;
  for (int32_t j : freed) {
    char name[kMaxName + 8];
    index_name(ofn, j, name, sizeof name);
    int32_t r = kesp_file_remove(f->vol, name);
    if (r && r != KESP_E_NOFILE && !rc) rc = r;
  }
  if (int32_t r = vol_hdr_write(vol_get(f->vol)); !rc) rc = r;
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_indexkeys(int32_t ofn, int32_t max, kesp_key* out) {
  if (max <= 0 || !out) return 0;
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  IndexDir d;
  if (int32_t rc = dir_read(ofn, &d)) return rc;
  int32_t n = 0;
  for (int32_t j = 0; j < d.hwm && n < max; ++j) {
    if (!d.slots[size_t(j)].length) continue;
    char name[kMaxName + 8];
    index_name(ofn, j, name, sizeof name);
    kesp_fstat st;
    out[n++] = kesp_stat(f->vol, name, &st) == 0 ? d.slots[size_t(j)] : kesp_key{};
  }
  return n;
}
