// Scans: positions on a data file in physical or index order, predicates,
// the snapshot of an update scan over an index, and record changes with
// index maintenance.
#include "scan.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "btree.h"

namespace kesp {

namespace {


struct Scan {
  int32_t mode = 0;
  int32_t ofn = -1;  // -1: free slot
  int32_t snap = -1;
  int32_t order = -1;       // index handle that orders the scan
  bool order_own = false;   // opened by the scan itself (mode 3)
  int32_t pred_extent = 0, key_extent = 0;
  int32_t order_key = -1;
  std::vector<int32_t> idx;  // one per key (update modes)
  std::vector<kesp_key> keys;
  std::vector<int32_t> slots;  // directory slot of each key
  RID pos = {-1, -1};
  // The pages of the records an index walk meets next, as the read-ahead
  // found them (see step).
  struct AheadPage {
    RID rid = {-1, -1};
    const char* page = nullptr;
  } ahead[2 * kAheadFar];
  uint32_t aheads = 0;
  std::vector<kesp_pred> preds;
  Bounds b;
  Cursor cur;
};

std::vector<Scan>* g_scans = nullptr;

// Back to the free state; the slot keeps the room of its lists for the
// next scan (look-ups open and close a scan each).
void scan_reset(Scan& s) {
  std::vector<int32_t> idx = std::move(s.idx);
  std::vector<kesp_key> keys = std::move(s.keys);
  std::vector<kesp_pred> preds = std::move(s.preds);
  std::vector<int32_t> slots = std::move(s.slots);
  s = Scan();
  idx.clear();
  keys.clear();
  preds.clear();
  slots.clear();
  s.idx = std::move(idx);
  s.keys = std::move(keys);
  s.preds = std::move(preds);
  s.slots = std::move(slots);
}

// Index handles of read scans, kept open while their data file is open, so
// that a scan does not open, flush and close its index each time.
struct CachedIndex {
  int32_t ofn, slot, idx;
  const kesp_file_entry* entry;  // the index file's entry when it was opened
};
std::vector<CachedIndex> g_idxcache;

// Both handles still open, the index's on the same entry (a handle of a
// closed file names no file; its slot's next file has another handle).
bool cached_live(const CachedIndex& c) {
  kesp_ofile* f = ofile_get(c.idx);
  return f && f->entry == c.entry && ofile_get(c.ofn);
}

int32_t cached_index(int32_t ofn, int32_t slot, int32_t* out) {
  for (size_t i = 0; i < g_idxcache.size(); ++i) {
    const CachedIndex& c = g_idxcache[i];
    if (c.ofn != ofn || c.slot != slot) continue;
    if (cached_live(c)) {
      *out = c.idx;
      return 0;
    }
    g_idxcache.erase(g_idxcache.begin() + long(i));  // closed by others
    break;
  }
  int32_t h;
  if (int32_t rc = index_open(ofn, slot, &h, 0)) return rc;
  g_idxcache.push_back({ofn, slot, h, ofile_get(h)->entry});
  *out = h;
  return 0;
}

Scan* scan_get(int32_t id) {
  if (!g_scans || id < 0 || id >= int32_t(g_scans->size())) return nullptr;
  Scan* s = &(*g_scans)[size_t(id)];
  return s->ofn == -1 ? nullptr : s;
}

void pred_extent(Scan* s) {
  s->pred_extent = 0;
  for (const kesp_pred& p : s->preds) s->pred_extent = std::max(s->pred_extent, int32_t(p.offset) + p.length);
}

// The key bytes of a record image; false when the record is too short.
bool key_bytes(const char* rec, int32_t len, const kesp_key& k, std::string* out) {
  if (int32_t(k.offset) + k.length > len) return false;
  out->assign(rec + k.offset, size_t(k.length));
  return true;
}

int32_t pred_test_one(kesp_pred* p, const char* field) {
  if (p->type < 1 || p->type > 7) return KESP_E_DATATYPE;
  int c = key_compare(p->type, field, p->length, p->value, p->length);
  switch (p->op) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c < 0;
    case 3: return c <= 0;
    case 4: return c > 0;
    case 5: return c >= 0;
    case 6:
    case 7:
      if (p->op == 6 ? c >= 0 : c <= 0) {
        memcpy(p->value, field, size_t(p->length));
        return 1;
      }
      return 0;
    default: return KESP_E_BADOP;
  }
}

// 1 when the record passes, 0 when not, or an error.
int32_t pred_test(Scan* s, RID rid) {
  if (s->preds.empty()) return 1;
  std::vector<char> buf(size_t(s->pred_extent));
  int32_t n = kesp_rec_read(s->ofn, &rid, 0, buf.data(), s->pred_extent);
  if (n < 0) return n;
  if (n < s->pred_extent) return 0;
  for (kesp_pred& p : s->preds) {
    int32_t r = pred_test_one(&p, buf.data() + p.offset);
    if (r <= 0) return r;
  }
  return 1;
}

// The data record's rid at the position.
int32_t data_rid(Scan* s, RID* out) {
  if (s->pos.page == -1 && s->pos.slot == -1) return KESP_E_EOF;
  if (s->snap == -1) {
    *out = s->pos;
    return 0;
  }
  int32_t n = kesp_rec_read(s->snap, &s->pos, 0, out, 8);
  if (n < 0) return n;
  return n == 8 ? 0 : KESP_E_BADPOS;
}

// The buffer the read-ahead found for a record's page, or null.
const char* ahead_page(const Scan* s, const RID& rid) {
  for (const Scan::AheadPage& x : s->ahead)
    if (x.rid.page == rid.page && x.rid.slot == rid.slot) return x.page;
  return nullptr;
}

void read_ahead(Scan* s, const RID& rid, bool bytes) {
  if (rid.page == -1) return;
  if (bytes) {
    const char* p = ahead_page(s, rid);
    kesp_rec_prefetch_bytes(p ? p : kesp_rec_prefetch_page(s->ofn, rid), rid);
    return;
  }
  s->ahead[s->aheads++ % (sizeof s->ahead / sizeof s->ahead[0])] = {rid, kesp_rec_prefetch_page(s->ofn, rid)};
}

enum Move { FIRST, LAST, NEXT, PREV };

// One step without predicates.
int32_t step(Scan* s, Move m) {
  if (s->order != -1) {
    RID r;
    int32_t rc;
    kesp::Ahead ahead;
    switch (m) {
      case FIRST: rc = cur_first(s->order, s->b, &s->cur, &r, &ahead); break;
      case LAST: rc = cur_last(s->order, s->b, &s->cur, &r); break;
      case NEXT: rc = cur_next(s->order, s->b, &s->cur, &r, &ahead); break;
      default: rc = cur_prev(s->order, s->b, &s->cur, &r); break;
    }
    if (rc == 0) {
      s->pos = r;
      // The records of an index walk lie on pages in the order they were
      // added, so each is a few cache misses: the pages of the next ones
      // are fetched while this one is read, in two stages (the page's slot
      // kAheadFar records ahead, the record bytes it names kAheadNear
      // ahead). The first step starts the first stage for both, and for
      // the record it gives, which is read next.
      if (m == FIRST) read_ahead(s, r, false);
      read_ahead(s, ahead.far, false);
      read_ahead(s, ahead.near, m != FIRST);
    }
    return rc;
  }
  int32_t f = s->snap != -1 ? s->snap : s->ofn;
  RID r;
  int32_t rc;
  if ((m == NEXT || m == PREV) && s->pos.page == -1 && s->pos.slot == -1) return KESP_E_EOF;
  switch (m) {
    case FIRST: rc = kesp_rec_first(f, &r); break;
    case LAST: rc = kesp_rec_last(f, &r); break;
    case NEXT: rc = kesp_rec_next(f, &s->pos, &r); break;
    default: rc = kesp_rec_prev(f, &s->pos, &r); break;
  }
  if (rc == KESP_E_EOF) s->pos = {-1, -1};
  if (rc == 0) s->pos = r;
  return rc;
}

int32_t move(Scan* s, Move m) {
  int32_t rc = step(s, m);
  const Move on = m == FIRST ? NEXT : m == LAST ? PREV : m;
  while (rc == 0) {
    RID d;
    if ((rc = data_rid(s, &d))) return rc;
    int32_t t = pred_test(s, d);
    if (t < 0) return t;
    if (t == 1) return 0;
    rc = step(s, on);
  }
  return rc;
}

void scan_free(int32_t id) {
  Scan& s = (*g_scans)[size_t(id)];
  for (int32_t h : s.idx)
    if (h != -1) kesp_file_close(h);
  if (s.order_own && s.order != -1) kesp_file_close(s.order);
  if (s.snap != -1) kesp_tmpfile_remove(s.snap);
  scan_reset(s);
}

// The record's content (a long record's too, not its directory).
int32_t record_image(int32_t ofn, const RID& rid, std::vector<char>* out) {
  int32_t len = kesp_rec_length(ofn, &rid);
  if (len < 0) return len;
  out->resize(size_t(len));
  int32_t n = kesp_rec_read(ofn, &rid, 0, out->data(), len);
  if (n < 0) return n;
  return n == len ? 0 : KESP_E_CORRUPT;
}

struct KeyStep {
  int32_t key;
  bool insert;  // false: delete
  std::string val;
};

// Undoes index steps in reverse order.
void undo_steps(Scan* s, const std::vector<KeyStep>& done, RID rid) {
  for (size_t i = done.size(); i-- > 0;) {
    const KeyStep& k = done[i];
    if (k.insert) kesp_idx_delete(s->idx[size_t(k.key)], k.val.data(), rid);
    else kesp_idx_insert(s->idx[size_t(k.key)], k.val.data(), rid);
  }
}

int32_t run_steps(Scan* s, const std::vector<KeyStep>& steps, RID rid) {
  std::vector<KeyStep> done;
  for (const KeyStep& k : steps) {
    int32_t h = s->idx[size_t(k.key)];
    int32_t rc = h == -1 ? 0 : k.insert ? kesp_idx_insert(h, k.val.data(), rid) : kesp_idx_delete(h, k.val.data(), rid);
    if (!k.insert && (rc == KESP_E_NOKEY || rc == KESP_E_RIDMISSING)) rc = 0;
    if (rc) {
      undo_steps(s, done, rid);
      return rc;
    }
    done.push_back(k);
  }
  return 0;
}

// Moves before a change: 0, -509 (remembered) or an error.
int32_t pre_move(Scan* s, int32_t direction, bool remove) {
  int32_t rc = 0;
  if (remove) rc = move(s, direction ? NEXT : PREV);
  else if (direction == 0) rc = move(s, PREV);
  else if (direction == 1) rc = move(s, NEXT);
  return rc;
}

}  // namespace

void scan_table_init() {
  if (!g_scans) g_scans = new std::vector<Scan>(limits().maxscans);
}

void scan_table_free() {
  g_idxcache.clear();
  delete g_scans;
  g_scans = nullptr;
}

int32_t scan_data_rid(int32_t scanid, int32_t ofn, RID* out) {
  Scan* s = scan_get(scanid);
  if (!s || s->ofn != ofn) return KESP_E_BADSCAN;
  return data_rid(s, out);
}

int32_t scans_close_file(int32_t ofn) {
  if (g_scans)
    for (size_t i = 0; i < g_scans->size(); ++i)
      if ((*g_scans)[i].ofn == ofn) scan_free(int32_t(i));
  index_cache_drop(ofn);
  return 0;
}

void index_cache_drop(int32_t ofn) {
  for (size_t i = 0; i < g_idxcache.size();) {
    if (g_idxcache[i].ofn != ofn) {
      ++i;
      continue;
    }
    if (cached_live(g_idxcache[i])) kesp_file_close(g_idxcache[i].idx);
    g_idxcache.erase(g_idxcache.begin() + long(i));
  }
}

}  // namespace kesp

using namespace kesp;

extern "C" KESP_EXPORT int32_t kesp_openscan(int32_t ofn, int32_t npreds, const kesp_pred* preds, int32_t mode) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_BADOFN;
  if (!g_scans) return KESP_E_TOOMANYSCANS;
  if (mode < 1 || mode > 3) return KESP_E_ACCMODE;
  if (mode != 3 && f->mode != 1) return KESP_E_READONLY;
  if (npreds < 0 || (npreds > 0 && !preds)) return KESP_E_BUFNULL;
  int32_t id = 0;
  while (id < int32_t(g_scans->size()) && (*g_scans)[size_t(id)].ofn != -1) ++id;
  if (id == int32_t(g_scans->size())) return KESP_E_TOOMANYSCANS;
  Scan& s = (*g_scans)[size_t(id)];
  scan_reset(s);
  s.mode = mode;
  s.ofn = ofn;
  s.preds.assign(preds, preds + npreds);
  for (const kesp_pred& p : s.preds)
    if (p.offset < 0 || p.length < 1 || p.length > int32_t(sizeof p.value)) {
      scan_reset(s);
      return KESP_E_RECOFF;
    }
  auto fail = [&](int32_t rc) {
    scan_free(id);
    return rc;
  };
  if (!(npreds == 0 && mode == 3)) {
    std::vector<int32_t>& slots = s.slots;
    int32_t rc = list_keys(ofn, &s.keys, &slots, &s.key_extent);
    if (rc < 0) return fail(rc);
    if (!s.keys.empty()) {
      if (mode != 3) {
        s.idx.assign(s.keys.size(), -1);
        for (size_t k = 0; k < s.keys.size(); ++k)
          if (int32_t r = index_open(ofn, slots[k], &s.idx[k])) {
            s.idx[k] = -1;
            return fail(r);
          }
      }
      // The first predicate =, <= or >= on a key's field orders the scan.
      size_t first = s.preds.size();
      for (size_t i = 0; i < s.preds.size() && first == s.preds.size(); ++i) {
        const kesp_pred& p = s.preds[i];
        if (p.op != 0 && p.op != 3 && p.op != 5) continue;
        for (size_t k = 0; k < s.keys.size(); ++k)
          if (s.keys[k].offset == p.offset) {
            s.order_key = int32_t(k);
            first = i;
            break;
          }
      }
      if (s.order_key != -1) {
        const kesp_key& ok = s.keys[size_t(s.order_key)];
        for (size_t i = first; i < s.preds.size() && !s.b.eq;) {
          const kesp_pred& p = s.preds[i];
          if (p.offset == ok.offset && p.length == ok.length && (p.op == 0 || p.op == 3 || p.op == 5)) {
            std::string v(p.value, size_t(std::min<int32_t>(p.length, ok.length)));
            if (p.op == 0) {
              s.b.eq = true;
              s.b.eqk = v;
            } else if (p.op == 5) {
              s.b.lo = true;
              s.b.lok = v;
            } else {
              s.b.hi = true;
              s.b.hik = v;
            }
            s.preds.erase(s.preds.begin() + long(i));
          } else {
            ++i;
          }
        }
        if (mode == 3) {
          if (int32_t r = cached_index(ofn, slots[size_t(s.order_key)], &s.order)) {
            s.order = -1;
            return fail(r);
          }
        } else {
          s.order = s.idx[size_t(s.order_key)];
        }
      }
    }
  }
  pred_extent(&s);
  if (mode == 2 && s.order != -1) {
    // An update scan over an index walks a snapshot of the record ids, so
    // that records whose keys it changes are not met again.
    int32_t snap;
    if (int32_t r = kesp_tmpfile_create(&snap, ofn)) return fail(r);
    int32_t rc = move(&s, FIRST);
    while (rc == 0) {
      RID got;
      if ((rc = kesp_rec_insert(snap, 0, &s.pos, 8, nullptr, &got))) break;
      rc = move(&s, NEXT);
    }
    s.snap = snap;
    if (rc != KESP_E_EOF && rc != KESP_E_NOKEY) return fail(rc);
    s.preds.clear();
    s.b = Bounds();
    s.order = -1;
    s.cur = Cursor();
    s.pred_extent = 0;
    s.pos = {-1, -1};
  }
  s.pos = {-1, -1};
  return id;
}

extern "C" KESP_EXPORT int32_t kesp_closescan(int32_t id) {
  if (!scan_get(id)) return KESP_E_BADSCAN;
  scan_free(id);
  return 0;
}

extern "C" KESP_EXPORT int32_t kesp_closefile(int32_t ofn) {
  if (!ofile_get(ofn)) return KESP_E_BADOFN;
  scans_close_file(ofn);
  return kesp_file_close(ofn);
}

extern "C" KESP_EXPORT int32_t kesp_adjpred(int32_t id, const kesp_pred* p) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (!p) return KESP_E_BUFNULL;
  if (p->offset < 0 || p->length < 1 || p->length > int32_t(sizeof p->value)) return KESP_E_RECOFF;
  if (s->order_key != -1 && s->keys[size_t(s->order_key)].offset == p->offset) return KESP_E_KEYEXISTS;
  for (kesp_pred& q : s->preds)
    if (q.op == p->op && q.offset == p->offset) {
      q = *p;
      pred_extent(s);
      return 0;
    }
  s->preds.push_back(*p);
  pred_extent(s);
  return 0;
}

extern "C" KESP_EXPORT int32_t kesp_firstrec(int32_t id) {
  Scan* s = scan_get(id);
  return s ? move(s, FIRST) : KESP_E_BADSCAN;
}
extern "C" KESP_EXPORT int32_t kesp_lastrec(int32_t id) {
  Scan* s = scan_get(id);
  return s ? move(s, LAST) : KESP_E_BADSCAN;
}
extern "C" KESP_EXPORT int32_t kesp_nextrec(int32_t id) {
  Scan* s = scan_get(id);
  return s ? move(s, NEXT) : KESP_E_BADSCAN;
}
extern "C" KESP_EXPORT int32_t kesp_prevrec(int32_t id) {
  Scan* s = scan_get(id);
  return s ? move(s, PREV) : KESP_E_BADSCAN;
}

extern "C" KESP_EXPORT int32_t kesp_getpos(int32_t id, RID* out) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (!out) return KESP_E_RIDNULL;
  return data_rid(s, out);
}

extern "C" KESP_EXPORT int32_t kesp_setpos(int32_t id, const RID* rid) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (!rid) return KESP_E_RIDNULL;
  if (rid->page == -1 && rid->slot == -1) return KESP_E_BADPOS;
  std::vector<char> img;
  if (!s->keys.empty() && record_image(s->ofn, *rid, &img) != 0) return KESP_E_BADPOS;
  if (s->snap != -1) {
    RID r;
    for (int32_t rc = kesp_rec_first(s->snap, &r); rc == 0; rc = kesp_rec_next(s->snap, &r, &r)) {
      RID d;
      if (kesp_rec_read(s->snap, &r, 0, &d, 8) == 8 && d.page == rid->page && d.slot == rid->slot) {
        s->pos = r;
        return 0;
      }
    }
    return KESP_E_EOF;
  }
  if (s->order == -1) {
    s->pos = *rid;
    return 0;
  }
  std::string k;
  if (!key_bytes(img.data(), int32_t(img.size()), s->keys[size_t(s->order_key)], &k)) return KESP_E_BADPOS;
  Bounds eq;
  eq.eq = true;
  eq.eqk = k;
  Cursor c;
  RID r;
  for (int32_t rc = cur_first(s->order, eq, &c, &r); rc == 0; rc = cur_next(s->order, eq, &c, &r))
    if (r.page == rid->page && r.slot == rid->slot) {
      s->cur = c;
      s->pos = r;
      return 0;
    }
  return KESP_E_EOF;
}

extern "C" KESP_EXPORT int32_t kesp_readrec(int32_t id, int32_t offset, void* buf, int32_t len) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  RID d;
  if (int32_t rc = data_rid(s, &d)) return rc;
  return kesp_rec_read_hint(s->ofn, &d, offset, buf, len, s->snap == -1 ? ahead_page(s, d) : nullptr);
}

extern "C" KESP_EXPORT int32_t kesp_reclen(int32_t id) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  RID d;
  if (int32_t rc = data_rid(s, &d)) return rc;
  return kesp_rec_length(s->ofn, &d);
}

extern "C" KESP_EXPORT int32_t kesp_writerec(int32_t id, int32_t offset, const void* buf, int32_t len) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (s->mode != 2) return KESP_E_READONLY;
  if (offset < s->key_extent) return KESP_E_RECOFF;
  RID d;
  if (int32_t rc = data_rid(s, &d)) return rc == KESP_E_EOF ? KESP_E_RIDNULL : rc;
  return kesp_rec_write(s->ofn, &d, offset, buf, len);
}

extern "C" KESP_EXPORT int32_t kesp_addrec(int32_t id, int32_t mode, const void* data, int32_t len) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (s->mode != 2) return KESP_E_READONLY;
  if (!data) return KESP_E_BUFNULL;
  RID near, rid;
  bool have_near = data_rid(s, &near) == 0;
  if (int32_t rc = kesp_rec_insert(s->ofn, mode, data, len, have_near ? &near : nullptr, &rid)) return rc;
  std::vector<KeyStep> steps;
  for (size_t k = 0; k < s->keys.size(); ++k) {
    std::string v;
    if (key_bytes(static_cast<const char*>(data), len, s->keys[k], &v)) steps.push_back({int32_t(k), true, v});
  }
  if (int32_t rc = run_steps(s, steps, rid)) {
    kesp_rec_delete(s->ofn, &rid, nullptr, 0);
    return rc;
  }
  if (s->snap != -1) {
    // The new record is not part of the snapshot: the position stays.
    return 0;
  }
  s->pos = rid;
  if (s->order != -1) {
    std::string k;
    if (key_bytes(static_cast<const char*>(data), len, s->keys[size_t(s->order_key)], &k) && !key_zero(k.data(), int32_t(k.size()))) {
      // Place the cursor on the new record.
      Bounds eq;
      eq.eq = true;
      eq.eqk = k;
      Cursor c;
      RID r;
      for (int32_t rc = cur_first(s->order, eq, &c, &r); rc == 0; rc = cur_next(s->order, eq, &c, &r))
        if (r.page == rid.page && r.slot == rid.slot) {
          s->cur = c;
          break;
        }
    }
  }
  return 0;
}

namespace {

// A change of the record at the scan's position: its old image, the move
// the caller asked for, the index steps the image gives, then the record
// itself. The indexes change first; a failed record change undoes them,
// and any failure puts the position back. 0 or -509 from the move, or the
// error.
template <class StepsOf, class Change>
int32_t change_current(Scan* s, int32_t direction, bool removing, StepsOf steps_of, Change change) {
  RID rid;
  if (int32_t rc = data_rid(s, &rid)) return rc == KESP_E_EOF ? KESP_E_RIDNULL : rc;
  std::vector<char> old;
  if (int32_t rc = record_image(s->ofn, rid, &old)) return rc;
  const RID here = s->pos;
  const Cursor here_cur = s->cur;
  int32_t mv = pre_move(s, direction, removing);
  if (mv != 0 && mv != KESP_E_EOF) return mv;
  const std::vector<KeyStep> steps = steps_of(old);
  int32_t rc = run_steps(s, steps, rid);
  if (!rc) {
    rc = change(&rid);
    if (rc) undo_steps(s, steps, rid);
  }
  if (rc) {
    s->pos = here;
    s->cur = here_cur;
    return rc;
  }
  return mv;
}

}  // namespace

extern "C" KESP_EXPORT int32_t kesp_replacerec(int32_t id, int32_t direction, const void* data, int32_t len) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (s->mode != 2) return KESP_E_READONLY;
  if (!data) return KESP_E_BUFNULL;
  return change_current(
      s, direction, false,
      [&](const std::vector<char>& old) {
        std::vector<KeyStep> steps;
        for (size_t k = 0; k < s->keys.size(); ++k) {
          std::string a, b;
          bool ha = key_bytes(old.data(), int32_t(old.size()), s->keys[k], &a);
          bool hb = key_bytes(static_cast<const char*>(data), len, s->keys[k], &b);
          if (ha == hb && a == b) continue;
          if (ha) steps.push_back({int32_t(k), false, a});
          if (hb) steps.push_back({int32_t(k), true, b});
        }
        return steps;
      },
      [&](RID* rid) { return kesp_rec_replace(s->ofn, rid, data, len, nullptr, 0); });
}

extern "C" KESP_EXPORT int32_t kesp_removerec(int32_t id, int32_t direction) {
  Scan* s = scan_get(id);
  if (!s) return KESP_E_BADSCAN;
  if (s->mode != 2) return KESP_E_READONLY;
  return change_current(
      s, direction, true,
      [&](const std::vector<char>& old) {
        std::vector<KeyStep> steps;
        for (size_t k = 0; k < s->keys.size(); ++k) {
          std::string a;
          if (key_bytes(old.data(), int32_t(old.size()), s->keys[k], &a)) steps.push_back({int32_t(k), false, a});
        }
        return steps;
      },
      [&](RID* rid) { return kesp_rec_delete(s->ofn, rid, nullptr, 0); });
}
