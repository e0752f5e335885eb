// Records of a stored file: insertion, reading, rewriting and deletion of
// plain records on the file's chain of slotted pages, forwarding stubs for
// records that must leave their page, and long records made of a directory
// and slices of up to 8170 bytes.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "internal.h"

namespace kesp {
namespace {

// A fixed page buffer, unfixed when the holder goes.
class Page {
 public:
  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page() { reset(); }
  void reset() {
    if (p_) kesp_buf_unfix(p_);
    p_ = nullptr;
  }
  // f: ofn's open file when the caller has it.
  // hint: a buffer that may still hold the page (kesp_buf_fix_hint).
  int32_t fix(int32_t ofn, int32_t page, const kesp_ofile* f = nullptr, const char* hint = nullptr) {
    reset();
    // A page that the file does not hold (released, or never taken) is no
    // record page, whatever its bytes on disk still say.
    if (!f) f = ofile_get(ofn);
    if (!allocated(f, page)) return KESP_E_NOTINFILE;
    int32_t rc = kesp_buf_fix_hint(f, ofn, page, hint, &p_);
    if (rc == 0 && !(header_sane() && links_sane(page))) {
      reset();
      return KESP_E_CORRUPT;
    }
    return rc;
  }
  int32_t fixnew(int32_t ofn, int32_t page) {
    reset();
    return kesp_buf_fixnew(ofn, page, &p_);
  }
  char* release() {
    char* p = p_;
    p_ = nullptr;
    return p;
  }
  char* get() const { return p_; }
  void dirty() const { kesp_buf_dirty(p_); }

 private:
  // The trailer fields that every access relies on.
  bool header_sane() const {
    int32_t n = pg_nslots(p_), fr = pg_free(p_);
    // Records start at multiples of 4, so the free offset is one too, but
    // on a page that a full-page slice fills (8174).
    return n >= 0 && n <= (kSlotBase + 2) / 2 && fr >= 0 && ((fr & 3) == 0 || fr == kSlotBase) &&
           fr <= kOffFree - 2 * (n > 0 ? n : 1);
  }
  // A page names itself and links to other pages: an all-zero page (a page
  // taken but never laid out) names page 0 and links to itself there, or
  // names another page than its own elsewhere.
  bool links_sane(int32_t page) const {
    int32_t own = pg_i32(p_, kOffOwn), prev = pg_i32(p_, kOffPrev), next = pg_i32(p_, kOffNext);
    return own == page && prev >= -1 && next >= -1 && prev != page && next != page;
  }
  static bool allocated(const kesp_ofile* f, int32_t page) {
    return f && page >= 0 && page < bm_count(f->pagemap) && vdbitmap_isset(f->pagemap, page);
  }
  char* p_ = nullptr;
};

struct Rec {
  int32_t off;
  RecHdr h;
  char* data;
};

// The record in a slot of a fixed page; -603 for a bad or empty slot.
int32_t slot_rec(const Page& pg, int32_t slot, Rec* r) {
  char* p = pg.get();
  if (slot < 0 || slot >= pg_nslots(p)) return KESP_E_BADSLOT;
  int32_t off = pg_slot(p, slot);
  if (off < 0 || (off & 3) || off + 4 > pg_free(p)) return KESP_E_BADSLOT;
  memcpy(&r->h, p + off, 4);
  // The whole footprint (padding included) must lie below the free offset:
  // resizing moves the bytes between its end and the free offset.
  int32_t foot = r->h.kind == 1 ? kSlotBase : footprint(r->h.length);
  if (r->h.length < 0 || off + foot > pg_free(p)) return KESP_E_CORRUPT;
  // A stub holds the record id of the moved copy, nothing else.
  if (r->h.placement == 0 && r->h.length != 8) return KESP_E_CORRUPT;
  r->off = off;
  r->data = p + off + 4;
  return 0;
}

void set_hdr(const Page& pg, const Rec& r) { memcpy(pg.get() + r.off, &r.h, 4); }

bool valid_rid(const RID* r) { return r && !(r->page == -1 && r->slot == -1); }

// Fetches a record, following a stub to its moved copy (one step).
int32_t fetch(int32_t ofn, RID rid, Page& pg, Rec* r, RID* where = nullptr, const kesp_ofile* f = nullptr,
              const char* hint = nullptr) {
  if (int32_t rc = pg.fix(ofn, rid.page, f, hint)) return rc;
  if (int32_t rc = slot_rec(pg, rid.slot, r)) return rc;
  if (r->h.placement == 0) {
    RID moved;
    memcpy(&moved, r->data, sizeof moved);
    rid = moved;
    if (int32_t rc = pg.fix(ofn, rid.page, f)) return rc;
    if (int32_t rc = slot_rec(pg, rid.slot, r)) return rc;
    if (r->h.placement != 2) return KESP_E_CORRUPT;
  }
  if (where) *where = rid;
  return 0;
}

kesp_file_entry* entry_of(int32_t ofn) {
  kesp_ofile* f = ofile_get(ofn);
  return f ? f->entry : nullptr;
}

// Reads a link of a chain page; -1 for page -1.
int32_t link_of(int32_t ofn, int32_t page, int32_t field, int32_t* to) {
  *to = -1;
  if (page == -1) return 0;
  Page p;
  if (int32_t rc = p.fix(ofn, page)) return rc;
  *to = pg_i32(p.get(), field);
  return 0;
}

// Sets a link of a chain page that must still be `expect` and writes the
// page at once.
int32_t link_now(int32_t ofn, int32_t page, int32_t field, int32_t expect, int32_t to) {
  Page p;
  if (int32_t rc = p.fix(ofn, page)) return rc;
  if (pg_i32(p.get(), field) != expect) return KESP_E_CORRUPT;
  pg_set32(p.get(), field, to);
  p.dirty();
  return kesp_buf_write(p.get());
}

// A new page of the chain between a and b (either may be -1), fixed in pg.
// The disk keeps a chain that can be walked whenever the process ends: the
// new page is written with its links first, then the next link of a, then
// the previous link of b; only then does the file entry (and so any later
// header write) name the page as first or last. A walk from the first page
// thus meets the new page only once it is on disk.
int32_t new_page_between(int32_t ofn, int32_t a, int32_t b, Page& pg, int32_t* out) {
  kesp_ofile* f = ofile_get(ofn);
  // a and b must be neighbours (or the chain's ends) before a page goes
  // between them.
  int32_t an, bp;
  if (int32_t rc = link_of(ofn, a, kOffNext, &an)) return rc;
  if (int32_t rc = link_of(ofn, b, kOffPrev, &bp)) return rc;
  if ((a != -1 ? an != b : f->entry->first != b) || (b != -1 ? bp != a : f->entry->last != a)) return KESP_E_CORRUPT;
  int32_t np;
  if (int32_t rc = kesp_page_alloc(ofn, 1, &np)) return rc;
  if (int32_t rc = pg.fixnew(ofn, np)) return rc;
  pg_init(pg.get(), np, a, b);
  // The caller fills the page next: it stays dirty.
  if (int32_t rc = kesp_buf_writethrough(pg.get())) return rc;
  if (a != -1)
    if (int32_t rc = link_now(ofn, a, kOffNext, b, np)) return rc;
  if (b != -1)
    if (int32_t rc = link_now(ofn, b, kOffPrev, a, np)) return rc;
  if (a == -1) f->entry->first = np;
  if (b == -1) f->entry->last = np;
  f->entry->pages += 1;
  *out = np;
  return 0;
}

// Takes a page out of the chain and the page bitmap. The neighbours are
// linked to each other on disk before the page leaves the file entry, and
// the header that no longer names it is written (by the page release)
// before its page-bitmap bit is cleared on disk.
int32_t release_page(int32_t ofn, int32_t page) {
  kesp_ofile* f = ofile_get(ofn);
  Page pg;
  if (int32_t rc = pg.fix(ofn, page)) return rc;
  int32_t prev = pg_i32(pg.get(), kOffPrev), next = pg_i32(pg.get(), kOffNext);
  // Its neighbours must link to it (or it must be the chain's end there).
  int32_t pn, np;
  if (int32_t rc = link_of(ofn, prev, kOffNext, &pn)) return rc;
  if (int32_t rc = link_of(ofn, next, kOffPrev, &np)) return rc;
  if ((prev != -1 ? pn != page : f->entry->first != page) || (next != -1 ? np != page : f->entry->last != page))
    return KESP_E_CORRUPT;
  kesp_buf_discard(pg.release());
  if (prev != -1)
    if (int32_t rc = link_now(ofn, prev, kOffNext, page, next)) return rc;
  if (next != -1)
    if (int32_t rc = link_now(ofn, next, kOffPrev, page, prev)) return rc;
  if (prev == -1) f->entry->first = next;
  if (next == -1) f->entry->last = prev;
  f->entry->pages -= 1;
  if (f->lastins == page) f->lastins = next;
  return kesp_page_free(ofn, page);
}

// Inserts on a fixed page; fills rid and marks the page dirty.
int32_t insert_on(const Page& pg, int32_t page, const void* data, int32_t len, bool append, RID* rid) {
  int32_t slot;
  if (int32_t rc = pg_insert(pg.get(), data, len, append, &slot)) return rc;
  pg.dirty();
  *rid = {page, slot};
  return 0;
}

// Appends at the end of the chain (a new last page when needed). *added
// tells whether a page was added.
int32_t append_record(int32_t ofn, const void* data, int32_t len, Page& pg, RID* rid, bool* added) {
  kesp_file_entry* e = entry_of(ofn);
  *added = false;
  int32_t last = e->last;
  if (last != -1) {
    if (int32_t rc = pg.fix(ofn, last)) return rc;
    int32_t rc = insert_on(pg, last, data, len, true, rid);
    if (rc != KESP_E_NOROOM) return rc;
  }
  int32_t np;
  if (int32_t rc = new_page_between(ofn, last, -1, pg, &np)) return rc;
  *added = true;
  return insert_on(pg, np, data, len, true, rid);
}

// Places a plain record near page a (reusing empty slots), else on the
// following page, else on a page added after a.
int32_t insert_near(int32_t ofn, int32_t a, const void* data, int32_t len, RID* rid) {
  kesp_ofile* f = ofile_get(ofn);
  Page pg;
  if (int32_t rc = pg.fix(ofn, a)) return rc;
  int32_t rc = insert_on(pg, a, data, len, false, rid);
  if (rc != KESP_E_NOROOM) {
    if (rc == 0) f->lastins = a;
    return rc;
  }
  int32_t next = pg_i32(pg.get(), kOffNext);
  if (next != -1) {
    Page pn;
    if ((rc = pn.fix(ofn, next))) return rc;
    rc = insert_on(pn, next, data, len, false, rid);
    if (rc != KESP_E_NOROOM) {
      if (rc == 0) f->lastins = next;
      return rc;
    }
  }
  pg.reset();
  int32_t np;
  Page pnew;
  if ((rc = new_page_between(ofn, a, next, pnew, &np))) return rc;
  if ((rc = insert_on(pnew, np, data, len, false, rid))) return rc;
  f->lastins = np;
  return 0;
}

// Plain insertion by mode; does not count the record.
int32_t place_plain(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* rid) {
  kesp_ofile* f = ofile_get(ofn);
  int32_t a = -1;
  // A near record on a page the file no longer holds (its page was released
  // when its last record went) gives no place: the record would land on a
  // page outside the chain. Such a hint counts as none.
  if (mode == 1 && valid_rid(near) && near->page >= 0 && near->page < bm_count(f->pagemap) &&
      vdbitmap_isset(f->pagemap, near->page))
    a = near->page;
  else if (mode != 0) a = f->lastins;
  if (mode == 0 || a == -1) {
    Page pg;
    bool added;
    if (int32_t rc = append_record(ofn, data, len, pg, rid, &added)) return rc;
    if (mode != 0) f->lastins = f->entry->last;
    return 0;
  }
  return insert_near(ofn, a, data, len, rid);
}

void count_record(int32_t ofn, int32_t delta) {
  kesp_file_entry* e = entry_of(ofn);
  if (e && e->kind != 1) e->records += delta;
}

// Deletes one slot (home record or stub, then its moved copy).
int32_t delete_slot(int32_t ofn, RID rid, bool count) {
  kesp_ofile* f = ofile_get(ofn);
  Page pg;
  Rec r;
  if (int32_t rc = pg.fix(ofn, rid.page)) return rc;
  if (int32_t rc = slot_rec(pg, rid.slot, &r)) return rc;
  RID moved = {-1, -1};
  if (r.h.placement == 0) memcpy(&moved, r.data, sizeof moved);
  uint8_t kind = r.h.kind;
  if (int32_t rc = pg_resize(pg.get(), rid.slot, -1)) return rc;
  pg.dirty();
  if (pg_nslots(pg.get()) == 0) {
    pg.reset();
    if (int32_t rc = release_page(ofn, rid.page)) return rc;
  } else if (rid.page < f->lastins) {
    f->lastins = rid.page;
  }
  if (moved.page != -1)
    if (int32_t rc = delete_slot(ofn, moved, false)) return rc;
  if (count && (kind == 0 || kind == 3)) count_record(ofn, -1);
  return 0;
}

// Moves the content of the record at home slot rid to the end of the file
// as a moved copy of the given kind: a new copy at the end of the file,
// written at once, then the home slot becomes (or, when it already is a
// stub whose copy lies at target, stays) a stub naming the new copy.
int32_t move_to_end(int32_t ofn, RID rid, bool stub, RID target, const std::vector<char>& copy, uint8_t kind) {
  const int32_t len = int32_t(copy.size());
  Page np;
  RID nr;
  bool added;
  if (int32_t rc = append_record(ofn, copy.data(), len, np, &nr, &added)) return rc;
  Rec nrec;
  if (int32_t rc = slot_rec(np, nr.slot, &nrec)) return rc;
  nrec.h.placement = 2;
  nrec.h.kind = kind;
  set_hdr(np, nrec);
  if (int32_t rc = kesp_buf_write(np.get())) return rc;
  if (added)
    if (kesp_ofile* f = ofile_get(ofn))
      if (int32_t rc = vol_hdr_write(vol_get(f->vol))) return rc;
  np.reset();
  Page home;
  Rec hr;
  if (int32_t rc = home.fix(ofn, rid.page)) return rc;
  if (int32_t rc = slot_rec(home, rid.slot, &hr)) return rc;
  if (!stub) {
    if (int32_t rc = pg_resize(home.get(), rid.slot, 8)) return rc;
    if (int32_t rc = slot_rec(home, rid.slot, &hr)) return rc;
    hr.h.placement = 0;
    hr.h.kind = kind;
    set_hdr(home, hr);
  }
  memcpy(hr.data, &nr, sizeof nr);
  home.dirty();
  if (!stub) return 0;
  // The stub names the new copy on disk before the old copy goes, so a
  // process ending in between leaves the stub leading to a copy.
  if (int32_t rc = kesp_buf_write(home.get())) return rc;
  home.reset();
  return delete_slot(ofn, target, false);
}

// The stub that names the moved copy at `copy`, found by a walk of the
// file's chain (bounded as the record walks are); (-1, -1) when none does.
int32_t find_stub(int32_t ofn, RID copy, RID* out) {
  kesp_ofile* f = ofile_get(ofn);
  *out = {-1, -1};
  int32_t page = f->entry->first;
  for (int64_t steps = 0; page != -1; ++steps) {
    if (steps > int64_t(f->entry->pages) + 1) return KESP_E_CORRUPT;
    Page pg;
    if (int32_t rc = pg.fix(ofn, page)) return rc;
    for (int32_t i = 0; i < pg_nslots(pg.get()); ++i) {
      Rec r;
      if (pg_slot(pg.get(), i) == -1) continue;
      if (int32_t rc = slot_rec(pg, i, &r)) return rc;
      RID to;
      if (r.h.placement != 0) continue;
      memcpy(&to, r.data, sizeof to);
      if (to.page == copy.page && to.slot == copy.slot) {
        *out = {page, i};
        return 0;
      }
    }
    page = pg_i32(pg.get(), kOffNext);
  }
  return 0;
}

// Makes `need` more bytes of room on the page of rid by moving another
// record of that page to the end of the file; its record id and content
// stay as they were. The smallest home record (a plain record or a
// directory) that frees enough by leaving a stub of its own goes; failing
// that, the smallest moved copy that frees enough goes, and the stub that
// names it (found by a walk of the file) names its new copy. Slices stay:
// their directories name their slots. -604 when no record of the page can
// free that much.
int32_t make_room(int32_t ofn, RID rid, int32_t need) {
  Page pg;
  if (int32_t rc = pg.fix(ofn, rid.page)) return rc;
  int32_t home = -1, home_len = 0, moved = -1, moved_len = 0;
  for (int32_t i = 0; i < pg_nslots(pg.get()); ++i) {
    Rec r;
    if (i == rid.slot || pg_slot(pg.get(), i) == -1) continue;
    if (int32_t rc = slot_rec(pg, i, &r)) return rc;
    if (r.h.kind != 0 && r.h.kind != 3) continue;
    if (r.h.placement == 1 && footprint(r.h.length) - footprint(8) >= need && (home == -1 || r.h.length < home_len))
      home = i, home_len = r.h.length;
    if (r.h.placement == 2 && footprint(r.h.length) >= need && (moved == -1 || r.h.length < moved_len))
      moved = i, moved_len = r.h.length;
  }
  const int32_t pick = home != -1 ? home : moved;
  if (pick == -1) return KESP_E_NOEXPAND;
  Rec r;
  if (int32_t rc = slot_rec(pg, pick, &r)) return rc;
  std::vector<char> copy(r.data, r.data + r.h.length);
  const uint8_t kind = r.h.kind;
  pg.reset();
  const RID at = {rid.page, pick};
  if (home != -1) return move_to_end(ofn, at, false, at, copy, kind);
  RID stub;
  if (int32_t rc = find_stub(ofn, at, &stub)) return rc;
  // A moved copy that no stub names is left over from a process that ended
  // in the middle of a move: nothing reaches it, and it is not moved.
  if (stub.page == -1) return KESP_E_NOEXPAND;
  return move_to_end(ofn, stub, true, at, copy, kind);
}

// The record's content becomes data (len bytes), keeping its RID: resized
// in place, or moved to the end of the file behind a forwarding stub.
int32_t rewrite(int32_t ofn, RID rid, const void* data, int32_t len) {
  Page home;
  Rec hr;
  if (int32_t rc = home.fix(ofn, rid.page)) return rc;
  if (int32_t rc = slot_rec(home, rid.slot, &hr)) return rc;
  RID target = rid;
  bool stub = hr.h.placement == 0;
  if (stub) memcpy(&target, hr.data, sizeof target);
  {
    Page tp;
    Rec tr;
    const Page* t = &home;
    if (stub) {
      if (int32_t rc = tp.fix(ofn, target.page)) return rc;
      t = &tp;
    }
    if (int32_t rc = slot_rec(*t, target.slot, &tr)) return rc;
    uint8_t kind = tr.h.kind;
    std::vector<char> copy(static_cast<const char*>(data), static_cast<const char*>(data) + len);
    int32_t rc = pg_resize(t->get(), target.slot, len);
    if (rc == 0) {
      if ((rc = slot_rec(*t, target.slot, &tr))) return rc;
      tr.h.kind = kind;
      set_hdr(*t, tr);
      memcpy(tr.data, copy.data(), size_t(len));
      t->dirty();
      return 0;
    }
    if (rc != KESP_E_NOEXPAND) return rc;
    // A record of 4 bytes or fewer is smaller than the stub that would stay
    // in its slot: with no room for the stub, another record of the page
    // makes room first (no copy is made that nothing would point to), then
    // the rewrite starts again on a page that has the room.
    if (int32_t need = footprint(8) - footprint(hr.h.length) - pg_space(home.get()); !stub && need > 0) {
      home.reset();
      if ((rc = make_room(ofn, rid, need))) return rc;
      return rewrite(ofn, rid, copy.data(), len);
    }
    // Move: a new copy at the end of the file, written at once.
    home.reset();
    tp.reset();
    return move_to_end(ofn, rid, stub, target, copy, kind);
  }
}

// ---- Long records ---------------------------------------------------------

// Writes a page of the file now, when the file still holds it.
int32_t write_now(int32_t ofn, int32_t page) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f || page < 0 || page >= bm_count(f->pagemap) || !vdbitmap_isset(f->pagemap, page)) return 0;
  Page pg;
  if (int32_t rc = pg.fix(ofn, page)) return rc;
  return kesp_buf_write(pg.get());
}

// Writes the pages of a long record's directory now: its home page and the
// page of its moved copy.
int32_t write_dir_now(int32_t ofn, RID rid) {
  RID where;
  {
    Page pg;
    Rec r;
    if (int32_t rc = fetch(ofn, rid, pg, &r, &where)) return rc;
  }
  if (where.page != rid.page)
    if (int32_t rc = write_now(ofn, where.page)) return rc;
  return write_now(ofn, rid.page);
}

struct SliceRef {
  int32_t page, slot, used;
};

int32_t read_dir(int32_t ofn, RID rid, int32_t* total, std::vector<SliceRef>* slices) {
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, rid, pg, &r)) return rc;
  if (r.h.kind != 3 || r.h.length < 8) return KESP_E_RECKIND;
  int32_t count = pg_i32(r.data, 4);
  if (count < 0 || count > kMaxSlices || 8 + 12 * count > r.h.length) return KESP_E_CORRUPT;
  *total = pg_i32(r.data, 0);
  slices->resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    (*slices)[size_t(i)] = {pg_i32(r.data, 8 + 12 * i), pg_i32(r.data, 12 + 12 * i),
                            pg_i32(r.data, 16 + 12 * i)};
    if ((*slices)[size_t(i)].used < 0 || (*slices)[size_t(i)].used > kSliceCap) return KESP_E_CORRUPT;
  }
  // A damaged directory must not claim more than its slices hold.
  int64_t sum = 0;
  for (const SliceRef& s : *slices) sum += s.used;
  if (sum != *total) return KESP_E_CORRUPT;
  return 0;
}

// Visits each slice's bytes in order: f(data, used).
template <class F>
int32_t each_slice(int32_t ofn, const std::vector<SliceRef>& slices, F f) {
  for (const SliceRef& s : slices) {
    if (s.used == 0) continue;
    Page pg;
    Rec r;
    if (int32_t rc = pg.fix(ofn, s.page)) return rc;
    if (int32_t rc = slot_rec(pg, s.slot, &r)) return rc;
    int32_t cap = r.h.kind == 1 ? kSliceCap : r.h.length;
    if (r.h.kind != 1 && r.h.kind != 2) return KESP_E_CORRUPT;
    if (s.used > cap) return KESP_E_CORRUPT;
    if (int32_t rc = f(pg, r.data, s.used)) return rc;
  }
  return 0;
}

int32_t read_long(int32_t ofn, RID rid, std::vector<char>* out) {
  int32_t total;
  std::vector<SliceRef> slices;
  if (int32_t rc = read_dir(ofn, rid, &total, &slices)) return rc;
  out->clear();
  out->reserve(size_t(total > 0 ? total : 0));
  return each_slice(ofn, slices, [&](const Page&, const char* d, int32_t n) {
    out->insert(out->end(), d, d + n);
    return 0;
  });
}

// Lays the long record at rid out anew for content data: full-page slices
// of 8170 bytes, the rest in a last slice that is small (on a shared page)
// when it holds 4085 bytes or fewer. Full-page slices are rewritten in
// place where there were some, pages are added or released for the rest.
int32_t set_long(int32_t ofn, RID rid, const char* data, int32_t len) {
  int32_t nfull = len / kSliceCap, rest = len % kSliceCap;
  bool small_tail = rest > 0 && rest <= kSmallMax;
  if (rest > kSmallMax) ++nfull;
  int32_t count = nfull + (small_tail ? 1 : 0);
  if (count > kMaxSlices) return KESP_E_LONGLIMIT;
  int32_t oldtotal;
  std::vector<SliceRef> old;
  if (int32_t rc = read_dir(ofn, rid, &oldtotal, &old)) return rc;
  RID dirrid;
  {
    Page pg;
    Rec r;
    if (int32_t rc = fetch(ofn, rid, pg, &r, &dirrid)) return rc;
  }
  std::vector<int32_t> fullpages;
  std::vector<RID> smalls;
  for (const SliceRef& s : old) {
    Page pg;
    Rec r;
    if (int32_t rc = pg.fix(ofn, s.page)) return rc;
    if (int32_t rc = slot_rec(pg, s.slot, &r)) return rc;
    if (r.h.kind == 1) fullpages.push_back(s.page);
    else if (r.h.kind == 2) smalls.push_back({s.page, s.slot});
    else return KESP_E_CORRUPT;
  }
  std::vector<SliceRef> slices;
  // Pages for the full slices: the old ones first, then new pages linked
  // in after the last of them (or after the directory's page).
  int32_t anchor = fullpages.empty() ? dirrid.page : fullpages.back();
  for (int32_t i = 0; i < nfull; ++i) {
    Page pg;
    int32_t page;
    if (size_t(i) < fullpages.size()) {
      page = fullpages[size_t(i)];
      if (int32_t rc = pg.fix(ofn, page)) return rc;
    } else {
      Page pa;
      if (int32_t rc = pa.fix(ofn, anchor)) return rc;
      int32_t next = pg_i32(pa.get(), kOffNext);
      pa.reset();
      if (int32_t rc = new_page_between(ofn, anchor, next, pg, &page)) return rc;
      anchor = page;
    }
    char* p = pg.get();
    int32_t used = (i == nfull - 1 && rest > kSmallMax) ? rest : kSliceCap;
    RecHdr h = {1, 1, int16_t(kSliceCap)};
    memcpy(p, &h, 4);
    memcpy(p + 4, data + size_t(i) * kSliceCap, size_t(used));
    memset(p + 4 + used, 0, size_t(kSliceCap - used));
    pg_set16(p, kOffFree, int16_t(kSlotBase));
    pg_set16(p, kOffSlots, 1);
    pg_setslot(p, 0, 0);
    pg.dirty();
    slices.push_back({page, 0, used});
  }
  if (small_tail) {
    RID sr;
    if (int32_t rc = place_plain(ofn, 1, data + size_t(nfull) * kSliceCap, rest, &dirrid, &sr)) return rc;
    Page pg;
    Rec r;
    if (int32_t rc = pg.fix(ofn, sr.page)) return rc;
    if (int32_t rc = slot_rec(pg, sr.slot, &r)) return rc;
    r.h.kind = 2;
    set_hdr(pg, r);
    pg.dirty();
    slices.push_back({sr.page, sr.slot, rest});
  }
  std::vector<char> dir(size_t(8 + 12 * count));
  pg_set32(dir.data(), 0, len);
  pg_set32(dir.data(), 4, count);
  for (int32_t i = 0; i < count; ++i) {
    pg_set32(dir.data(), 8 + 12 * i, slices[size_t(i)].page);
    pg_set32(dir.data(), 12 + 12 * i, slices[size_t(i)].slot);
    pg_set32(dir.data(), 16 + 12 * i, slices[size_t(i)].used);
  }
  // The slices are on disk before the directory that names them.
  std::vector<int32_t> written;
  for (const SliceRef& sl : slices) {
    if (std::find(written.begin(), written.end(), sl.page) != written.end()) continue;
    written.push_back(sl.page);
    if (int32_t rc = write_now(ofn, sl.page)) return rc;
  }
  if (int32_t rc = rewrite(ofn, rid, dir.data(), int32_t(dir.size()))) return rc;
  // The old slices that are left over go only once the new directory is on
  // disk: a process ending in between leaves a directory whose slices exist.
  if (fullpages.size() > size_t(nfull) || !smalls.empty())
    if (int32_t rc = write_dir_now(ofn, rid)) return rc;
  for (size_t i = size_t(nfull); i < fullpages.size(); ++i)
    if (int32_t rc = release_page(ofn, fullpages[i])) return rc;
  for (const RID& s : smalls)
    if (int32_t rc = delete_slot(ofn, s, false)) return rc;
  return 0;
}

int32_t delete_long(int32_t ofn, RID rid) {
  int32_t total;
  std::vector<SliceRef> slices;
  if (int32_t rc = read_dir(ofn, rid, &total, &slices)) return rc;
  std::vector<bool> full;
  for (const SliceRef& s : slices) {
    Page pg;
    Rec r;
    if (int32_t rc = pg.fix(ofn, s.page)) return rc;
    if (int32_t rc = slot_rec(pg, s.slot, &r)) return rc;
    full.push_back(r.h.kind == 1);
  }
  // The directory goes first and its page is written at once: a process
  // ending before the slices are gone leaves slices that nothing names,
  // never a directory naming slots that other records took.
  if (int32_t rc = delete_slot(ofn, rid, true)) return rc;
  if (int32_t rc = write_now(ofn, rid.page)) return rc;
  for (size_t i = 0; i < slices.size(); ++i) {
    const SliceRef& s = slices[i];
    int32_t rc = full[i] ? release_page(ofn, s.page) : delete_slot(ofn, {s.page, s.slot}, false);
    if (rc) return rc;
  }
  return 0;
}

// Sets the kind of the record that holds rid's content.
int32_t set_kind(int32_t ofn, RID rid, uint8_t kind) {
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, rid, pg, &r)) return rc;
  r.h.kind = kind;
  set_hdr(pg, r);
  pg.dirty();
  return 0;
}

// A plain record becomes a long record with the given content; on failure
// the old content is put back.
int32_t to_long(int32_t ofn, RID rid, const std::vector<char>& oldc, const char* data, int32_t len) {
  static const char zero[20] = {};
  if (int32_t rc = rewrite(ofn, rid, zero, 20)) return rc;
  int32_t rc = set_kind(ofn, rid, 3);
  if (rc == 0) {
    rc = set_long(ofn, rid, data, len);
    if (rc == 0) return 0;
    set_long(ofn, rid, nullptr, 0);  // let go of the slices made so far
  }
  set_kind(ofn, rid, 0);
  rewrite(ofn, rid, oldc.data(), int32_t(oldc.size()));
  return rc;
}

// Resizes a plain record on the page where it lies and puts data in;
// -604 when that page has no room.
int32_t resize_in_place(int32_t ofn, RID rid, const char* data, int32_t len) {
  Page pg;
  Rec r;
  RID where;
  if (int32_t rc = fetch(ofn, rid, pg, &r, &where)) return rc;
  RecHdr keep = r.h;
  if (int32_t rc = pg_resize(pg.get(), where.slot, len)) return rc;
  if (int32_t rc = slot_rec(pg, where.slot, &r)) return rc;
  r.h.placement = keep.placement;
  r.h.kind = keep.kind;
  set_hdr(pg, r);
  memcpy(r.data, data, size_t(len));
  pg.dirty();
  return 0;
}

int32_t check_write(int32_t ofn) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  return f->mode == 1 ? 0 : KESP_E_NOPERM;
}

// Walk helpers: the first visible slot at or after `from` on page `page`.
bool visible(const Rec& r) { return r.h.placement != 2 && (r.h.kind == 0 || r.h.kind == 3); }

}  // namespace

namespace {
int32_t rec_insert(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* out, bool as_long);
}

int32_t kesp_rec_insert(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* out) {
  return rec_insert(ofn, mode, data, len, near, out, false);
}

int32_t kesp_rec_insert_long(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* out) {
  return rec_insert(ofn, mode, data, len, near, out, true);
}

namespace {
int32_t rec_insert(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* out, bool as_long) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode != 1) return KESP_E_NOPERM;
  if (mode < 0 || mode > 2) return KESP_E_ACCMODE;
  if (len <= 0) return 0;
  if (!data) return KESP_E_BUFNULL;
  if (int64_t(len) > int64_t(kMaxSlices) * kSliceCap) return KESP_E_LONGLIMIT;
  RID rid;
  if (len <= kPlainMax && !as_long) {
    if (int32_t rc = place_plain(ofn, mode, data, len, near, &rid)) return rc;
    count_record(ofn, 1);
  } else {
    static const char zero[20] = {};
    if (int32_t rc = place_plain(ofn, mode, zero, 20, near, &rid)) return rc;
    count_record(ofn, 1);
    int32_t rc = set_kind(ofn, rid, 3);
    if (rc == 0) rc = set_long(ofn, rid, static_cast<const char*>(data), len);
    if (rc != 0) {
      if (set_long(ofn, rid, nullptr, 0) == 0) delete_long(ofn, rid);
      return rc;
    }
  }
  if (out) *out = rid;
  return 0;
}
}  // namespace

namespace {
bool slot_in_page(int32_t slot) { return slot >= 0 && slot <= kSlotBase / 2; }
}  // namespace

const char* kesp_rec_prefetch_page(int32_t ofn, const RID& rid) {
  if (!slot_in_page(rid.slot)) return nullptr;
  const char* p = kesp_buf_peek(ofile_get(ofn), ofn, rid.page);
  if (!p) return nullptr;
  __builtin_prefetch(p + kOffFree);
  __builtin_prefetch(p + kSlotBase - 2 * rid.slot);
  return p;
}

void kesp_rec_prefetch_bytes(const char* p, const RID& rid) {
  if (!p || !slot_in_page(rid.slot)) return;
  // The offset lies inside the page whatever the slot holds.
  __builtin_prefetch(p + (uint16_t(pg_slot(p, rid.slot)) & (kPage - 1)));
}

int32_t kesp_rec_read(int32_t ofn, const RID* rid, int32_t offset, void* buf, int32_t len) {
  return kesp_rec_read_hint(ofn, rid, offset, buf, len, nullptr);
}

int32_t kesp_rec_read_hint(int32_t ofn, const RID* rid, int32_t offset, void* buf, int32_t len, const char* hint) {
  if (len <= 0) return 0;
  if (!buf) return KESP_E_BUFNULL;
  if (!rid) return KESP_E_RIDNULL;
  if (offset < 0) return KESP_E_RECOFF;
  const kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, *rid, pg, &r, nullptr, f, hint)) return rc;
  if (r.h.kind == 0) {
    if (offset > r.h.length) return KESP_E_RECOFF;
    int32_t n = std::min(len, r.h.length - offset);
    memcpy(buf, r.data + offset, size_t(n));
    return n;
  }
  if (r.h.kind != 3) return KESP_E_RECKIND;
  pg.reset();
  int32_t total;
  std::vector<SliceRef> slices;
  if (int32_t rc = read_dir(ofn, *rid, &total, &slices)) return rc;
  if (offset > total) return KESP_E_RECOFF;
  int32_t want = std::min(len, total - offset), done = 0, pos = 0;
  int32_t rc = each_slice(ofn, slices, [&](const Page&, const char* d, int32_t n) {
    int32_t lo = std::max(offset, pos), hi = std::min(offset + want, pos + n);
    if (lo < hi) {
      memcpy(static_cast<char*>(buf) + (lo - offset), d + (lo - pos), size_t(hi - lo));
      done += hi - lo;
    }
    pos += n;
    return 0;
  });
  return rc ? rc : done;
}

int32_t kesp_rec_write(int32_t ofn, const RID* rid, int32_t offset, const void* buf, int32_t len) {
  if (len <= 0) return 0;
  if (!buf) return KESP_E_BUFNULL;
  if (!rid) return KESP_E_RIDNULL;
  if (offset < 0) return KESP_E_RECOFF;
  if (int32_t rc = check_write(ofn)) return rc;
  const char* src = static_cast<const char*>(buf);
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, *rid, pg, &r)) return rc;
  if (r.h.kind == 0) {
    if (offset > r.h.length) return KESP_E_RECOFF;
    int64_t end = int64_t(offset) + len;
    if (end <= r.h.length) {
      memcpy(r.data + offset, src, size_t(len));
      pg.dirty();
      return len;
    }
    if (end > int64_t(kMaxSlices) * kSliceCap) return KESP_E_LONGLIMIT;
    std::vector<char> oldc(r.data, r.data + r.h.length);
    std::vector<char> nc(oldc.begin(), oldc.begin() + offset);
    nc.insert(nc.end(), src, src + len);
    pg.reset();
    if (end <= kPlainMax) {
      int32_t rc = resize_in_place(ofn, *rid, nc.data(), int32_t(nc.size()));
      if (rc != KESP_E_NOEXPAND) return rc ? rc : len;
    }
    int32_t rc = to_long(ofn, *rid, oldc, nc.data(), int32_t(nc.size()));
    return rc ? rc : len;
  }
  if (r.h.kind != 3) return KESP_E_RECKIND;
  pg.reset();
  int32_t total;
  std::vector<SliceRef> slices;
  if (int32_t rc = read_dir(ofn, *rid, &total, &slices)) return rc;
  if (offset > total) return KESP_E_RECOFF;
  if (int64_t(offset) + len <= total) {
    // Inside the record: the slices are overwritten where they lie.
    int32_t pos = 0;
    int32_t rc = each_slice(ofn, slices, [&](const Page& sp, char* d, int32_t n) {
      int32_t lo = std::max(offset, pos), hi = std::min(offset + len, pos + n);
      if (lo < hi) {
        memcpy(d + (lo - pos), src + (lo - offset), size_t(hi - lo));
        sp.dirty();
      }
      pos += n;
      return 0;
    });
    return rc ? rc : len;
  }
  std::vector<char> c;
  if (int32_t rc = read_long(ofn, *rid, &c)) return rc;
  if (size_t(offset) > c.size()) return KESP_E_RECOFF;
  if (int64_t(offset) + len > int64_t(kMaxSlices) * kSliceCap) return KESP_E_LONGLIMIT;
  if (c.size() < size_t(offset) + size_t(len)) c.resize(size_t(offset) + size_t(len));
  memcpy(c.data() + offset, src, size_t(len));
  int32_t rc = set_long(ofn, *rid, c.data(), int32_t(c.size()));
  return rc ? rc : len;
}

int32_t kesp_rec_replace(int32_t ofn, const RID* rid, const void* data, int32_t len, void* old, int32_t oldlen) {
  if (len <= 0) return KESP_E_RECLEN;
  if (!data) return KESP_E_BUFNULL;
  if (!rid) return KESP_E_RIDNULL;
  if (int32_t rc = check_write(ofn)) return rc;
  if (int64_t(len) > int64_t(kMaxSlices) * kSliceCap) return KESP_E_LONGLIMIT;
  if (old && oldlen > 0) {
    int32_t rc = kesp_rec_read(ofn, rid, 0, old, oldlen);
    if (rc < 0) return rc;
  }
  const char* src = static_cast<const char*>(data);
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, *rid, pg, &r)) return rc;
  if (r.h.kind == 3) {
    pg.reset();
    return set_long(ofn, *rid, src, len);
  }
  if (r.h.kind != 0) return KESP_E_RECKIND;
  if (r.h.length >= len) {
    pg.reset();
    return rewrite(ofn, *rid, src, len);
  }
  std::vector<char> oldc(r.data, r.data + r.h.length);
  pg.reset();
  if (len <= kPlainMax) {
    int32_t rc = resize_in_place(ofn, *rid, src, len);
    if (rc != KESP_E_NOEXPAND) return rc;
  }
  return to_long(ofn, *rid, oldc, src, len);
}

int32_t kesp_rec_delete(int32_t ofn, const RID* rid, void* copy, int32_t copylen) {
  if (!rid) return KESP_E_RIDNULL;
  if (int32_t rc = check_write(ofn)) return rc;
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, *rid, pg, &r)) return rc;
  uint8_t kind = r.h.kind;
  if (kind != 0 && kind != 3) return KESP_E_RECKIND;
  if (copy && copylen > 0) {
    if (kind == 0) {
      memcpy(copy, r.data, size_t(std::min(copylen, int32_t(r.h.length))));
    } else {
      pg.reset();
      if (int32_t rc = kesp_rec_read(ofn, rid, 0, copy, copylen); rc < 0) return rc;
    }
  }
  pg.reset();
  return kind == 3 ? delete_long(ofn, *rid) : delete_slot(ofn, *rid, true);
}

int32_t kesp_rec_length(int32_t ofn, const RID* rid) {
  if (!rid) return KESP_E_RIDNULL;
  if (!ofile_get(ofn)) return KESP_E_OFNRANGE;
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, *rid, pg, &r)) return rc;
  if (r.h.kind == 0) return r.h.length;
  if (r.h.kind == 3 && r.h.length >= 8) return pg_i32(r.data, 0);
  return KESP_E_RECKIND;
}

int32_t kesp_rec_get(int32_t ofn, const RID* rid, void* buf, int32_t len) {
  if (!rid) return KESP_E_RIDNULL;
  if (!buf) return KESP_E_BUFNULL;
  if (!ofile_get(ofn)) return KESP_E_OFNRANGE;
  Page pg;
  Rec r;
  if (int32_t rc = fetch(ofn, *rid, pg, &r)) return rc;
  int32_t n = std::min(len, int32_t(r.h.length));
  if (n > 0) memcpy(buf, r.data, size_t(n));
  return n < 0 ? 0 : n;
}

namespace {
int32_t walk(int32_t ofn, const RID* from, RID* out, bool forward) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (!out) return KESP_E_RIDNULL;
  int32_t page, slot;
  if (valid_rid(from)) {
    page = from->page;
    // Forward from the slot after the given one (never below slot 0);
    // backward from the one before it (none on this page when it is 0 or
    // less). The given slot may be any number a caller passes.
    if (forward) slot = from->slot < 0 ? 0 : (from->slot == INT32_MAX ? INT32_MAX : from->slot + 1);
    else slot = from->slot <= 0 ? -1 : from->slot - 1;
  } else {
    page = forward ? f->entry->first : f->entry->last;
    slot = forward ? 0 : -2;  // -2: start at the last slot
  }
  // A damaged chain must not loop forever. Each page reached must link back
  // to the page the walk came from (a walk that starts at an end of the
  // chain checks that end's outer link), so a walk from either end, also
  // one made of many calls, never meets a page twice; a link back to the
  // chain's start or a chain that ends before the file's end page is damage.
  const int32_t back = forward ? kOffPrev : kOffNext, ahead = forward ? kOffNext : kOffPrev;
  const int32_t start = forward ? f->entry->first : f->entry->last;
  const int32_t end = forward ? f->entry->last : f->entry->first;
  int32_t came = valid_rid(from) ? -2 : -1;  // -2: not known
  for (int64_t steps = 0; page != -1; ++steps) {
    if (steps > int64_t(f->entry->pages) + 1) return KESP_E_CORRUPT;
    Page pg;
    if (int32_t rc = pg.fix(ofn, page)) return rc;
    if (came != -2 && pg_i32(pg.get(), back) != came) return KESP_E_CORRUPT;
    int32_t n = pg_nslots(pg.get());
    if (slot == -2 || slot >= n) slot = forward ? slot : n - 1;
    for (; forward ? slot < n : slot >= 0; slot += forward ? 1 : -1) {
      Rec r;
      if (pg_slot(pg.get(), slot) == -1) continue;
      if (slot_rec(pg, slot, &r) != 0) return KESP_E_CORRUPT;
      if (visible(r)) {
        *out = {page, slot};
        return 0;
      }
    }
    came = page;
    page = pg_i32(pg.get(), ahead);
    slot = forward ? 0 : -2;
    if (page == start || (page == -1 && came != end)) return KESP_E_CORRUPT;
  }
  return KESP_E_EOF;
}
}  // namespace

int32_t kesp_rec_first(int32_t ofn, RID* out) { return walk(ofn, nullptr, out, true); }
int32_t kesp_rec_next(int32_t ofn, const RID* rid, RID* out) { return walk(ofn, rid, out, true); }
int32_t kesp_rec_last(int32_t ofn, RID* out) { return walk(ofn, nullptr, out, false); }
int32_t kesp_rec_prev(int32_t ofn, const RID* rid, RID* out) { return walk(ofn, rid, out, false); }

}  // namespace kesp
