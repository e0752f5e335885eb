// B-tree index pages: each page is read into a list of entries, changed and
// written back packed, so a page on disk never holds holes.
#include "btree.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>

namespace kesp {

namespace {

constexpr int32_t kSlot0 = 8162, kBFree = 8164, kBStart = 8166, kBCount = 8168, kBFreeBytes = 8170;
constexpr int32_t kBType = 8172, kBKind = 8173, kBUnique = 8174, kBOwn = 8176, kBNext = 8180;
constexpr int32_t kBPrev = 8184, kBLeft = 8188, kBArea = 8164;
constexpr int32_t kMaxLevels = 10;

int32_t round4(int32_t n) { return (n + 3) & ~3; }

struct Ent {
  int32_t a = 0;  // leaf: record-id count (negative: long list); inner: child page
  std::string key;
  std::vector<RID> ids;  // leaf: inline ids (one for a long list)
};

struct Node {
  int32_t page = -1;
  char kind = 'l';
  uint8_t type = 0, unique = 0;
  int32_t next = -1, prev = -1, left = -1;
  kesp_key desc{};  // root only
  std::vector<Ent> ents;
  bool leaf() const { return kind == 'l'; }
  int32_t start() const { return kind == 'r' ? 8 : 0; }
};

int32_t ent_size(const Node& n, const Ent& e) {
  int32_t s = round4(6 + int32_t(e.key.size()));
  if (n.leaf()) s += 8 * (e.a > 0 ? e.a : 1);
  return s;
}
// Entry bytes and slots.
int32_t used(const Node& n) {
  int32_t u = 0;
  for (const Ent& e : n.ents) u += ent_size(n, e) + 2;
  return u;
}
int32_t room(const Node& n) { return kBArea - n.start(); }
bool fits(const Node& n) { return used(n) <= room(n); }
bool underfull(const Node& n) { return used(n) < room(n) / 2; }

// key_compare with the common cases (whole 32-bit integers, bytes) inline.
[[gnu::always_inline]] inline int cmp_raw(int32_t type, const char* a, int32_t alen, const char* b, int32_t blen) {
  switch (type) {
    case 1:
      if (alen >= 4 && blen >= 4) {
        int32_t x = pg_i32(a, 0), y = pg_i32(b, 0);
        return x < y ? -1 : y < x ? 1 : 0;
      }
      break;
    case 2:
      if (alen >= 4 && blen >= 4) {
        uint32_t x = uint32_t(pg_i32(a, 0)), y = uint32_t(pg_i32(b, 0));
        return x < y ? -1 : y < x ? 1 : 0;
      }
      break;
    case 6:
    case 7: {
      int c = memcmp(a, b, size_t(std::min(alen, blen)));
      if (c) return c < 0 ? -1 : 1;
      return alen < blen ? -1 : alen > blen ? 1 : 0;
    }
    default:
      break;
  }
  return key_compare(type, a, alen, b, blen);
}

// Checks an index page in place: its header, every slot and entry inside the
// used area, key lengths, record-id counts, and keys in ascending order.
int32_t check_page(const char* p, int32_t page) {
  const char kind = p[kBKind];
  const int32_t cnt = pg_i16(p, kBCount), start = pg_i16(p, kBStart), fr = pg_i16(p, kBFree);
  if (pg_i32(p, kBOwn) != page || (kind != 'l' && kind != 'n' && kind != 'r') || start != (kind == 'r' ? 8 : 0) ||
      cnt < 0 || kBArea - 2 * cnt < start || fr < start || fr > kBArea - 2 * cnt)
    return KESP_E_BTDAMAGED;
  const int32_t type = uint8_t(p[kBType]);
  const char* prev = nullptr;
  int32_t prevlen = 0;
  for (int32_t i = 0; i < cnt; ++i) {
    int32_t off = pg_i16(p, kSlot0 - 2 * i);
    if (off < start || off + 6 > fr) return KESP_E_BTDAMAGED;
    int32_t a = pg_i32(p, off), kl = pg_i16(p, off + 4);
    if (kl < 1 || kl > kMaxKey) return KESP_E_BTDAMAGED;
    int32_t nid = 0;
    if (kind == 'l') {
      if (a == 0 || a > kMaxInline) return KESP_E_BTDAMAGED;
      nid = a > 0 ? a : 1;
    }
    if (off + round4(6 + kl) + 8 * nid > fr) return KESP_E_BTDAMAGED;
    // Entries in key order, else a search could go astray.
    if (prev && cmp_raw(type, prev, prevlen, p + off + 6, kl) >= 0) return KESP_E_BTDAMAGED;
    prev = p + off + 6;
    prevlen = kl;
  }
  return 0;
}

// Fixes an index page; its layout is checked once after each read from disk
// or change by another writer (the buffer keeps the mark until then).
// hint: a buffer that may still hold the page (kesp_buf_fix_hint).
// root: the page is the index's root, fixed by every operation.
int32_t fix_checked(int32_t idx, int32_t page, char** p, const char* hint = nullptr, bool root = false) {
  const int32_t rc = root   ? kesp_buf_fix_kept(idx, page, p)
                     : hint ? kesp_buf_fix_hint(ofile_get(idx), idx, page, hint, p)
                            : kesp_buf_fix(idx, page, p);
  if (rc) return rc;
  if (kesp_buf_checked(*p)) return 0;
  if (int32_t rc = check_page(*p, page)) {
    kesp_buf_unfix(*p);
    *p = nullptr;
    return rc;
  }
  kesp_buf_setchecked(*p);
  return 0;
}

// A fixed page, unfixed when it goes out of scope.
struct Fixed {
  char* p = nullptr;
  Fixed() = default;
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;
  ~Fixed() { release(); }
  void release() {
    if (p) kesp_buf_unfix(p);
    p = nullptr;
  }
};

// Entries of a checked page, read in place.
int32_t r_cnt(const char* p) { return pg_i16(p, kBCount); }
int32_t r_off(const char* p, int32_t i) { return pg_i16(p, kSlot0 - 2 * i); }
int32_t r_a(const char* p, int32_t i) { return pg_i32(p, r_off(p, i)); }
int32_t r_klen(const char* p, int32_t i) { return pg_i16(p, r_off(p, i) + 4); }
const char* r_key(const char* p, int32_t i) { return p + r_off(p, i) + 6; }
const char* r_ids(const char* p, int32_t i) {
  int32_t o = r_off(p, i);
  return p + o + round4(6 + pg_i16(p, o + 4));
}
int32_t r_type(const char* p) { return uint8_t(p[kBType]); }
int r_cmp(const char* p, int32_t i, const std::string& key) {
  return cmp_raw(r_type(p), r_key(p, i), r_klen(p, i), key.data(), int32_t(key.size()));
}
// Binary search in place: slot of the key (true) or the insertion slot.
// The page's key type and the probe are read once, and each step reads the
// entry's offset once (the search is most of a keyed look-up).
// The slot array is fetched whole at the start, and each step starts
// fetching the entries that either outcome of its comparison reads next, so
// that the page's cache misses overlap instead of following one another.
bool r_search(const char* p, const std::string& key, int32_t* slot) {
  const int32_t type = r_type(p), klen = int32_t(key.size());
  const char* k = key.data();
  int32_t lo = 0, hi = r_cnt(p);
  if (hi > 0)
    for (uintptr_t a = uintptr_t(p + kSlot0 - 2 * (hi - 1)) & ~uintptr_t(63); a <= uintptr_t(p + kSlot0); a += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(a));
  while (lo < hi) {
    int32_t mid = (lo + hi) / 2;
    const int32_t off = r_off(p, mid);
    if (lo < mid) __builtin_prefetch(p + r_off(p, (lo + mid) / 2));
    if (mid + 1 < hi) __builtin_prefetch(p + r_off(p, (mid + 1 + hi) / 2));
    int c = cmp_raw(type, p + off + 6, pg_i16(p, off + 4), k, klen);
    if (c == 0) {
      *slot = mid;
      return true;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *slot = lo;
  return false;
}
int32_t r_child(const char* p, int32_t slot) {
  if (slot >= 0) return r_a(p, slot);
  int32_t left = pg_i32(p, kBLeft);
  return left != -1 ? left : (r_cnt(p) == 0 ? -1 : r_a(p, 0));
}

int32_t load(int32_t idx, int32_t page, Node* n) {
  char* p;
  if (int32_t rc = fix_checked(idx, page, &p)) return rc;
  n->page = page;
  n->kind = p[kBKind];
  n->type = uint8_t(p[kBType]);
  n->unique = uint8_t(p[kBUnique]);
  n->next = pg_i32(p, kBNext);
  n->prev = pg_i32(p, kBPrev);
  n->left = pg_i32(p, kBLeft);
  const int32_t cnt = r_cnt(p);
  n->ents.resize(size_t(cnt));
  if (n->kind == 'r') memcpy(&n->desc, p, 8);
  for (int32_t i = 0; i < cnt; ++i) {
    Ent& e = n->ents[size_t(i)];
    e.a = r_a(p, i);
    e.key.assign(r_key(p, i), size_t(r_klen(p, i)));
    const int32_t nid = n->kind == 'l' ? (e.a > 0 ? e.a : 1) : 0;
    e.ids.resize(size_t(nid));
    if (nid) memcpy(e.ids.data(), r_ids(p, i), 8 * size_t(nid));
  }
  kesp_buf_unfix(p);
  return 0;
}

int32_t store(int32_t idx, const Node& n, bool fresh = false) {
  if (!fits(n)) {
    printerr(cat(1, "Internal error: entry too large to fit in page (%lu)\n"), (unsigned long)used(n));
    abort();
  }
  char* p;
  if (int32_t rc = fresh ? kesp_buf_fixnew(idx, n.page, &p) : kesp_buf_fix(idx, n.page, &p)) return rc;
  memset(p, 0, kPage);
  int32_t off = n.start(), live = n.start();
  if (n.kind == 'r') memcpy(p, &n.desc, 8);
  for (size_t i = 0; i < n.ents.size(); ++i) {
    const Ent& e = n.ents[i];
    pg_set16(p, kSlot0 - 2 * int32_t(i), int16_t(off));
    pg_set32(p, off, e.a);
    pg_set16(p, off + 4, int16_t(e.key.size()));
    memcpy(p + off + 6, e.key.data(), e.key.size());
    int32_t sz = round4(6 + int32_t(e.key.size()));
    if (n.leaf())
      for (size_t k = 0; k < e.ids.size(); ++k) memcpy(p + off + sz + 8 * k, &e.ids[k], 8);
    off += ent_size(n, e);
  }
  live = off;
  pg_set16(p, kBFree, int16_t(off));
  pg_set16(p, kBStart, int16_t(n.start()));
  pg_set16(p, kBCount, int16_t(n.ents.size()));
  pg_set16(p, kBFreeBytes, int16_t(kBArea - 2 * int32_t(n.ents.size()) - live));
  p[kBType] = char(n.type);
  p[kBKind] = n.kind;
  p[kBUnique] = char(n.unique);
  pg_set32(p, kBOwn, n.page);
  pg_set32(p, kBNext, n.next);
  pg_set32(p, kBPrev, n.prev);
  pg_set32(p, kBLeft, n.left);
  kesp_buf_dirty(p);
  kesp_buf_setchecked(p);  // written whole from checked entries
  kesp_buf_unfix(p);
  return 0;
}

void mark(int32_t idx) {
  kesp_ofile* f = ofile_get(idx);
  f->state = 1;
  vol_hdr_touch(f->vol);
}
// A change of the index's key and record counts only: the header is written
// at the first change after an open or flush, then with the next header
// write (the counts are not needed to read the tree).
void mark_counts(int32_t idx) {
  if (ofile_get(idx)->state != 1) mark(idx);
}

// Pages taken before an insert that splits, so that the split cannot fail
// half done for want of a page.
std::vector<int32_t> g_reserve;

int32_t new_page(int32_t idx, Node* n, char kind, const Node& like) {
  int32_t pg;
  if (!g_reserve.empty()) {
    pg = g_reserve.back();
    g_reserve.pop_back();
  } else if (int32_t rc = kesp_page_alloc(idx, 1, &pg)) {
    return rc;
  }
  *n = Node();
  n->page = pg;
  n->kind = kind;
  n->type = like.type;
  n->unique = like.unique;
  ofile_get(idx)->entry->pages++;
  mark(idx);
  return 0;
}

int32_t drop_page(int32_t idx, int32_t page) {
  char* p;
  if (kesp_buf_fix(idx, page, &p) == 0) kesp_buf_discard(p);
  ofile_get(idx)->entry->pages--;
  mark(idx);
  return kesp_page_free(idx, page);
}

int cmpk(const Node& n, const std::string& a, const std::string& b) {
  return cmp_raw(n.type, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()));
}

// Binary search: slot of the key (true) or the insertion slot (false).
bool search(const Node& n, const std::string& key, int32_t* slot) {
  int32_t lo = 0, hi = int32_t(n.ents.size());
  while (lo < hi) {
    int32_t mid = (lo + hi) / 2;
    int c = cmpk(n, n.ents[size_t(mid)].key, key);
    if (c == 0) {
      *slot = mid;
      return true;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *slot = lo;
  return false;
}


bool is_string(const Node& n) { return n.type == 6 || n.type == 7; }

// Shortest prefix of key that is greater than below.
std::string cut(const Node& n, const std::string& key, const std::string& below) {
  if (!is_string(n)) return key;
  size_t common = 0;
  while (common < key.size() && common < below.size() && key[common] == below[common]) ++common;
  return key.substr(0, std::min(key.size(), common + 1));
}

struct Path {
  std::vector<int32_t> pages;  // root .. leaf
};

int32_t root_of(int32_t idx) {
  kesp_ofile* f = ofile_get(idx);
  return f ? f->entry->index : -1;
}

// Walks from the root to the leaf for key, reading the pages in place: the
// leaf's page, the slot of the key or where it goes, and the pages passed.
// path may be null: a read that does not change the tree needs no path (and
// a look-up then allocates nothing).
// keep, when given, holds the leaf fixed at the end.
int32_t descend_raw(int32_t idx, const std::string& key, Path* path, int32_t* leafpg, int32_t* slot, bool* found,
                    Fixed* keep = nullptr) {
  int32_t pg = root_of(idx);
  if (path) path->pages.clear();
  for (int32_t lvl = 0;; ++lvl) {
    if (pg < 0 || lvl >= kMaxLevels) return KESP_E_BTDAMAGED;
    if (path) path->pages.push_back(pg);
    Fixed f;
    if (int32_t rc = fix_checked(idx, pg, &f.p, nullptr, lvl == 0)) return rc;
    const char kind = f.p[kBKind];
    if ((lvl == 0) != (kind == 'r')) return KESP_E_BTDAMAGED;
    if (kind == 'l') {
      *found = r_search(f.p, key, slot);
      *leafpg = pg;
      if (keep) {
        keep->release();
        keep->p = f.p;
        f.p = nullptr;
      }
      return 0;
    }
    int32_t s;
    if (!r_search(f.p, key, &s)) --s;
    pg = r_child(f.p, s);
  }
}

// Where a page that does not fit splits. n holds the page with the change
// already made at slot: a new entry (isnew) of growth bytes, or an entry
// grown by growth bytes. The walk runs over the page as it was: half of
// its bytes in use plus the growth stay left, the change counting (growth
// + 2) when the walk reaches its slot; a new entry at the stopping slot
// goes left only when the right page would have fewer free bytes than the
// left. Result: the number of entries of n that stay left.
size_t split_point(const Node& n, int32_t slot, bool isnew, int32_t growth) {
  const size_t total = n.ents.size();
  const size_t cnt = isnew ? total - 1 : total;
  auto orig = [&](size_t j) {  // entry j of the page as it was
    const size_t at = isnew && j >= size_t(slot) ? j + 1 : j;
    int32_t sz = ent_size(n, n.ents[at]) + 2;
    if (!isnew && at == size_t(slot)) sz -= growth;
    return sz;
  };
  int32_t inuse = 0;
  for (size_t j = 0; j < cnt; ++j) inuse += orig(j);
  int32_t rem = (inuse + growth) / 2;
  size_t stop = 0;
  while (rem > 0 && stop <= cnt) {
    if (stop == size_t(slot)) {
      rem -= growth + 2;
      if (rem <= 0) break;
    }
    if (stop == cnt) break;
    rem -= orig(stop);
    ++stop;
  }
  size_t k = stop;
  if (isnew) {
    if (size_t(slot) < stop) {
      k = stop + 1;
    } else if (size_t(slot) == stop) {
      int32_t left = 0, right = 0;
      for (size_t j = 0; j < cnt; ++j) (j < stop ? left : right) += orig(j);
      const int32_t lfree = room(n) - left, rfree = kBArea - right;
      if (rfree < lfree) k = stop + 1;
    }
  }
  return k;
}

// Splits n (which does not fit) into n and a new right neighbour r, at the
// point split_point gives (see there for slot, isnew and growth).
int32_t split(int32_t idx, Node* n, Node* r, int32_t slot, bool isnew, int32_t growth) {
  if (int32_t rc = new_page(idx, r, n->kind == 'r' ? 'n' : n->kind, *n)) return rc;
  size_t k = split_point(*n, slot, isnew, growth);
  if (k == 0) k = 1;
  if (k >= n->ents.size()) k = n->ents.size() - 1;
  r->ents.assign(n->ents.begin() + long(k), n->ents.end());
  n->ents.resize(k);
  if (!fits(*n) || !fits(*r)) {
    // Entries too uneven for the rule: the halves of the bytes.
    for (Ent& e : r->ents) n->ents.push_back(std::move(e));
    r->ents.clear();
    int32_t all = used(*n), acc = 0;
    k = 0;
    while (k + 1 < n->ents.size() && acc < all / 2) acc += ent_size(*n, n->ents[k++]) + 2;
    if (k == 0) k = 1;
    r->ents.assign(n->ents.begin() + long(k), n->ents.end());
    n->ents.resize(k);
  }
  r->prev = n->page;
  r->next = n->next;
  n->next = r->page;
  if (r->next != -1) {
    Node nb;
    if (int32_t rc = load(idx, r->next, &nb)) return rc;
    nb.prev = r->page;
    if (int32_t rc = store(idx, nb)) return rc;
  }
  return 0;
}

// Inserts separator {key, child} into the page at path level lvl.
int32_t insert_sep(int32_t idx, const Path& path, int32_t lvl, const std::string& key, int32_t child) {
  if (key.size() > size_t(kMaxKey)) return KESP_E_KEYLONG;
  Node p;
  if (int32_t rc = load(idx, path.pages[size_t(lvl)], &p)) return rc;
  int32_t s;
  if (search(p, key, &s)) return KESP_E_BTDUP;
  Ent e;
  e.a = child;
  e.key = key;
  const int32_t growth = round4(6 + int32_t(key.size()));
  p.ents.insert(p.ents.begin() + s, e);
  if (fits(p)) return store(idx, p);
  if (lvl == 0) {
    // The root keeps its page: its entries move to a new inner page below it.
    Node nn;
    if (int32_t rc = new_page(idx, &nn, 'n', p)) return rc;
    nn.ents = std::move(p.ents);
    nn.left = p.left;
    p.ents.clear();
    p.left = nn.page;
    Node r;
    if (int32_t rc = split(idx, &nn, &r, s, true, growth)) return rc;
    Ent se;
    se.a = r.page;
    se.key = r.ents[0].key;
    p.ents.push_back(se);
    if (int32_t rc = store(idx, nn, true)) return rc;
    if (int32_t rc = store(idx, r, true)) return rc;
    return store(idx, p);
  }
  Node r;
  if (int32_t rc = split(idx, &p, &r, s, true, growth)) return rc;
  if (int32_t rc = store(idx, r, true)) return rc;
  if (int32_t rc = store(idx, p)) return rc;
  return insert_sep(idx, path, lvl - 1, r.ents[0].key, r.page);
}

int32_t long_read(int32_t idx, RID rid, std::vector<RID>* ids) {
  int32_t len = kesp_rec_length(idx, &rid);
  if (len < 0) return len;
  ids->resize(size_t(len / 8));
  int32_t n = kesp_rec_read(idx, &rid, 0, ids->data(), len);
  return n < 0 ? n : 0;
}

// The parent's children in order, with the entry slot of each (-1: leftmost).
void kids(const Node& p, std::vector<std::pair<int32_t, int32_t>>* out) {
  out->clear();
  if (p.left != -1) out->push_back({p.left, -1});
  for (size_t i = 0; i < p.ents.size(); ++i) out->push_back({p.ents[i].a, int32_t(i)});
}

int32_t rebalance(int32_t idx, const Path& path) {
  for (int32_t lvl = int32_t(path.pages.size()) - 1; lvl > 0; --lvl) {
    Node pn, par;
    if (int32_t rc = load(idx, path.pages[size_t(lvl)], &pn)) return rc;
    if (!underfull(pn)) return 0;
    if (int32_t rc = load(idx, path.pages[size_t(lvl - 1)], &par)) return rc;
    std::vector<std::pair<int32_t, int32_t>> ks;
    kids(par, &ks);
    size_t k = 0;
    while (k < ks.size() && ks[k].first != pn.page) ++k;
    if (k == ks.size()) return KESP_E_BTDAMAGED;
    if (ks.size() >= 2) {
      size_t ia = k + 1 < ks.size() ? k : k - 1;
      Node a, b;
      if (int32_t rc = load(idx, ks[ia].first, &a)) return rc;
      if (int32_t rc = load(idx, ks[ia + 1].first, &b)) return rc;
      int32_t e = ks[ia + 1].second;
      const bool inner = !a.leaf();
      // An inner page's first entry may stand for keys below its own key:
      // the parent's separator is the lowest key of its subtree.
      if (inner && !b.ents.empty()) b.ents[0].key = par.ents[size_t(e)].key;
      if (used(b) <= room(a) - used(a) && b.left == -1) {
        for (Ent& x : b.ents) a.ents.push_back(std::move(x));
        a.next = b.next;
        if (b.next != -1) {
          Node nb;
          if (int32_t rc = load(idx, b.next, &nb)) return rc;
          nb.prev = a.page;
          if (int32_t rc = store(idx, nb)) return rc;
        }
        par.ents.erase(par.ents.begin() + e);
        if (int32_t rc = store(idx, a)) return rc;
        if (int32_t rc = drop_page(idx, b.page)) return rc;
        if (int32_t rc = store(idx, par)) return rc;
      } else if (b.left == -1) {
        int32_t target = (used(a) + used(b)) / 2;
        if (used(a) < used(b)) {
          while (b.ents.size() > 1 && used(a) < target) {
            a.ents.push_back(std::move(b.ents.front()));
            b.ents.erase(b.ents.begin());
          }
        } else {
          bool extra = true;
          while (a.ents.size() > 1 && (used(b) < target || extra)) {
            if (used(b) >= target) extra = false;
            b.ents.insert(b.ents.begin(), std::move(a.ents.back()));
            a.ents.pop_back();
          }
        }
        if (!fits(a) || !fits(b)) return 0;  // nothing fits: leave the pages as they were
        std::string sep = inner ? b.ents[0].key : cut(a, b.ents[0].key, a.ents.back().key);
        if (int32_t rc = store(idx, a)) return rc;
        if (int32_t rc = store(idx, b)) return rc;
        par.ents[size_t(e)].key = sep;
        if (fits(par)) {
          if (int32_t rc = store(idx, par)) return rc;
        } else {
          par.ents.erase(par.ents.begin() + e);
          if (int32_t rc = store(idx, par)) return rc;
          Path up;
          up.pages.assign(path.pages.begin(), path.pages.begin() + lvl);
          return insert_sep(idx, up, lvl - 1, sep, b.page);
        }
      }
    }
    if (lvl - 1 == 0) {
      Node root;
      if (int32_t rc = load(idx, path.pages[0], &root)) return rc;
      if (root.ents.empty() && root.left != -1) {
        Node c;
        if (int32_t rc = load(idx, root.left, &c)) return rc;
        if (c.kind == 'n' && used(c) <= room(root)) {
          root.ents = std::move(c.ents);
          root.left = c.left;
          if (int32_t rc = store(idx, root)) return rc;
          return drop_page(idx, c.page);
        }
      }
      return 0;
    }
  }
  return 0;
}

int32_t key_of(int32_t idx, const void* key, std::string* out, kesp_key* d) {
  if (int32_t rc = idx_desc(idx, d)) return rc;
  out->assign(static_cast<const char*>(key), size_t(d->length));
  return 0;
}


int32_t cur_end(Cursor* c) {
  *c = Cursor();
  return KESP_E_EOF;
}


const std::string* low_of(const Bounds& b) { return b.eq ? &b.eqk : b.lo ? &b.lok : nullptr; }
const std::string* high_of(const Bounds& b) { return b.eq ? &b.eqk : b.hi ? &b.hik : nullptr; }

// The leftmost (rightmost) leaf's page.
int32_t edge_leaf(int32_t idx, bool rightmost, int32_t* leafpg) {
  int32_t pg = root_of(idx);
  for (int32_t lvl = 0;; ++lvl) {
    if (pg < 0 || lvl >= kMaxLevels) return KESP_E_BTDAMAGED;
    Fixed f;
    if (int32_t rc = fix_checked(idx, pg, &f.p)) return rc;
    if (f.p[kBKind] == 'l') {
      *leafpg = pg;
      return 0;
    }
    const int32_t n = r_cnt(f.p);
    pg = rightmost && n > 0 ? r_a(f.p, n - 1) : r_child(f.p, -1);
  }
}

// Fixes a leaf page (f holds it).
int32_t fix_leaf(int32_t idx, int32_t pg, Fixed* f) {
  if (int32_t rc = fix_checked(idx, pg, &f->p)) return rc;
  return f->p[kBKind] == 'l' ? 0 : KESP_E_BTDAMAGED;
}

// Moves f to the next (previous) leaf; -509 past the last (first) one.
int32_t step_leaf(int32_t idx, Fixed* f, bool forward, int32_t* hops) {
  const int32_t to = pg_i32(f->p, forward ? kBNext : kBPrev);
  f->release();
  if (to == -1) return KESP_E_EOF;
  if ((*hops)++ > ofile_get(idx)->entry->pages + 1) return KESP_E_BTDAMAGED;
  return fix_leaf(idx, to, f);
}

// Record id i of entry slot of the leaf f holds; releases f.
int32_t r_id_at(int32_t idx, Fixed* f, int32_t slot, int32_t i, RID* out) {
  const int32_t a = r_a(f->p, slot);
  const char* ids = r_ids(f->p, slot);
  if (a > 0) {
    memcpy(out, ids + 8 * i, 8);
    f->release();
    return 0;
  }
  RID lr;
  memcpy(&lr, ids, 8);
  f->release();
  // A damaged count can name an id past any record the list could hold.
  if (i < 0 || i > (INT32_MAX - 8) / 8) return KESP_E_BTDAMAGED;
  int32_t n = kesp_rec_read(idx, &lr, i * 8, out, 8);
  if (n < 0) return n;
  return n == 8 ? 0 : KESP_E_BTDAMAGED;
}
// The number of record ids of an entry (negative: a long list's count);
// the one count that has no positive form reads as the largest.
int32_t count_of(int32_t a) { return a > 0 ? a : a == INT32_MIN ? INT32_MAX : -a; }

// The record id k places after id of entry slot in the checked leaf p, when
// the leaf holds it inline; {-1, -1} otherwise (a long list or the leaf's
// end stops the walk).
RID r_id_after(const char* p, int32_t slot, int32_t id, int32_t k, bool one_entry) {
  for (const int32_t cnt = one_entry ? std::min(slot + 1, r_cnt(p)) : r_cnt(p); slot < cnt; ++slot, id = 0) {
    const int32_t a = r_a(p, slot);
    if (a <= 0) break;
    if (id + k < a) {
      RID r;
      memcpy(&r, r_ids(p, slot) + 8 * (id + k), 8);
      return r;
    }
    k -= a - id;
  }
  return {-1, -1};
}

// one_entry: the walk stays on one key (an equality range).
void fill_ahead(const char* p, int32_t slot, int32_t id, bool one_entry, Ahead* ahead) {
  if (!ahead) return;
  // The leaf's entries that the steps after these read.
  if (const int32_t later = slot + 2 * kAheadFar; !one_entry && later < r_cnt(p)) __builtin_prefetch(p + r_off(p, later));
  ahead->near = r_id_after(p, slot, id, kAheadNear, one_entry);
  ahead->far = r_id_after(p, slot, id, kAheadFar, one_entry);
}

}  // namespace

int key_compare(int32_t type, const void* a, int32_t alen, const void* b, int32_t blen) {
  if (type >= 1 && type <= 5) {
    unsigned char x[8] = {}, y[8] = {};
    memcpy(x, a, size_t(std::min(alen, 8)));
    memcpy(y, b, size_t(std::min(blen, 8)));
    auto sgn = [](auto p, auto q) { return p < q ? -1 : q < p ? 1 : 0; };
    switch (type) {
      case 1: { int32_t p, q; memcpy(&p, x, 4); memcpy(&q, y, 4); return sgn(p, q); }
      case 2: { uint32_t p, q; memcpy(&p, x, 4); memcpy(&q, y, 4); return sgn(p, q); }
      case 3: { uint16_t p, q; memcpy(&p, x, 2); memcpy(&q, y, 2); return sgn(p, q); }
      case 4: { float p, q; memcpy(&p, x, 4); memcpy(&q, y, 4); return sgn(p, q); }
      default: { double p, q; memcpy(&p, x, 8); memcpy(&q, y, 8); return sgn(p, q); }
    }
  }
  if (type == 6 || type == 7) {
    int c = memcmp(a, b, size_t(std::min(alen, blen)));
    if (c) return c < 0 ? -1 : 1;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
  }
  return 0;
}

bool key_zero(const void* k, int32_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(k);
  for (int32_t i = 0; i < len; ++i)
    if (p[i]) return false;
  return true;
}

int32_t idx_desc(int32_t idx, kesp_key* key) {
  kesp_ofile* f = ofile_get(idx);
  if (!f) return KESP_E_OFNRANGE;
  Fixed root;
  if (int32_t rc = fix_checked(idx, f->entry->index, &root.p)) return rc;
  kesp_key d;
  memcpy(&d, root.p, 8);
  if (root.p[kBKind] != 'r' || d.length < 1 || d.length > kMaxKey) return KESP_E_BTDAMAGED;
  *key = d;
  return 0;
}

namespace {
int32_t idx_insert(int32_t idx, const void* keyp, RID rid, bool once);
}
int32_t kesp_idx_insert(int32_t idx, const void* keyp, RID rid) { return idx_insert(idx, keyp, rid, false); }
int32_t kesp_idx_insert_once(int32_t idx, const void* keyp, RID rid) { return idx_insert(idx, keyp, rid, true); }

namespace {
// Where a change of an index finds its key: the writer's open index, the
// key's bytes, the path to its leaf, the slot there and whether the key is
// there. *zero: an all-zero key, which no index holds (nothing to change).
int32_t locate_for_change(int32_t idx, const void* keyp, std::string* key, Path* path, int32_t* leafpg,
                          int32_t* slot, bool* found, bool* zero) {
  kesp_ofile* f = ofile_get(idx);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode != 1) return KESP_E_NOPERM;
  kesp_key d;
  if (int32_t rc = key_of(idx, keyp, key, &d)) return rc;
  *zero = key_zero(key->data(), d.length);
  if (*zero) return 0;
  return descend_raw(idx, *key, path, leafpg, slot, found);
}

int32_t idx_insert(int32_t idx, const void* keyp, RID rid, bool once) {
  std::string key;
  Path path;
  Node leaf;
  int32_t slot, leafpg;
  bool found, zero;
  if (int32_t rc = locate_for_change(idx, keyp, &key, &path, &leafpg, &slot, &found, &zero)) return rc;
  if (zero) return 0;
  kesp_ofile* f = ofile_get(idx);
  {
    // The common cases change the leaf in place: a new key, or one more
    // inline record id, where the page has room for it.
    Fixed lf;
    if (int32_t rc = fix_leaf(idx, leafpg, &lf)) return rc;
    char* p = lf.p;
    if (found && p[kBUnique]) return KESP_E_KEYEXISTS;
    const int32_t cnt = r_cnt(p), fr = pg_i16(p, kBFree);
    const int32_t a = found ? r_a(p, slot) : 0;
    if (found && once && a > 0) {
      const char* ids = r_ids(p, slot);
      for (int32_t i = 0; i < a; ++i)
        if (memcmp(ids + 8 * i, &rid, 8) == 0) return 0;
    }
    if (found ? (a > 0 && a < kMaxInline && fr + 8 + 2 * cnt <= kBArea) : fr + round4(6 + int32_t(key.size())) + 8 + 2 * (cnt + 1) <= kBArea) {
      if (found) {
        // The entry grows by one id: what follows it moves up 8 bytes.
        const int32_t end = r_off(p, slot) + round4(6 + r_klen(p, slot)) + 8 * a;
        memmove(p + end + 8, p + end, size_t(fr - end));
        memcpy(p + end, &rid, 8);
        pg_set32(p, r_off(p, slot), a + 1);
        for (int32_t i = 0; i < cnt; ++i)
          if (r_off(p, i) >= end) pg_set16(p, kSlot0 - 2 * i, int16_t(r_off(p, i) + 8));
        pg_set16(p, kBFree, int16_t(fr + 8));
      } else {
        // A new entry at the place of its slot, entries packed in slot order.
        const int32_t size = round4(6 + int32_t(key.size())) + 8;
        const int32_t at = slot < cnt ? r_off(p, slot) : fr;
        memmove(p + at + size, p + at, size_t(fr - at));
        for (int32_t i = slot; i < cnt; ++i) pg_set16(p, kSlot0 - 2 * i, int16_t(r_off(p, i) + size));
        if (slot < cnt) memmove(p + kSlot0 - 2 * cnt, p + kSlot0 - 2 * (cnt - 1), size_t(2 * (cnt - slot)));
        pg_set16(p, kSlot0 - 2 * slot, int16_t(at));
        memset(p + at, 0, size_t(size));
        pg_set32(p, at, 1);
        pg_set16(p, at + 4, int16_t(key.size()));
        memcpy(p + at + 6, key.data(), key.size());
        memcpy(p + at + size - 8, &rid, 8);
        pg_set16(p, kBCount, int16_t(cnt + 1));
        pg_set16(p, kBFree, int16_t(fr + size));
        f->entry->keys++;
      }
      pg_set16(p, kBFreeBytes, int16_t(kBArea - 2 * r_cnt(p) - pg_i16(p, kBFree)));
      kesp_buf_dirty(p);
      kesp_buf_setchecked(p);
      f->entry->records++;
      mark_counts(idx);
      return 0;
    }
  }
  if (int32_t rc = load(idx, leafpg, &leaf)) return rc;
  if (found && once) {
    const Ent& e = leaf.ents[size_t(slot)];
    std::vector<RID> ids;
    if (e.a > 0) ids = e.ids;
    else if (int32_t rc = long_read(idx, e.ids[0], &ids)) return rc;
    for (const RID& x : ids)
      if (x.page == rid.page && x.slot == rid.slot) return 0;
  }
  {
    // A split takes at most one page per level and one more at the root:
    // they are allocated before anything changes.
    int32_t grow = found ? (leaf.ents[size_t(slot)].a > 0 && leaf.ents[size_t(slot)].a < kMaxInline ? 8 : 0)
                         : round4(6 + int32_t(key.size())) + 8 + 2;
    if (grow && used(leaf) + grow > room(leaf)) {
      std::vector<int32_t> pages(path.pages.size() + 1);
      if (int32_t rc = kesp_page_alloc(idx, int32_t(pages.size()), pages.data())) return rc;
      g_reserve = pages;
    }
  }
  struct Release {
    int32_t idx;
    ~Release() {
      kesp_page_free_unused(idx, int32_t(g_reserve.size()), g_reserve.data());
      g_reserve.clear();
    }
  } release{idx};
  if (found) {
    Ent& e = leaf.ents[size_t(slot)];
    if (e.a > 0 && e.a < kMaxInline) {
      e.ids.push_back(rid);
      ++e.a;
    } else {
      std::vector<RID> ids;
      if (e.a > 0) {
        ids = e.ids;
      } else if (int32_t rc = long_read(idx, e.ids[0], &ids)) {
        return rc;
      }
      ids.push_back(rid);
      RID lr;
      int32_t len = int32_t(ids.size() * 8);
      if (e.a > 0) {
        if (int32_t rc = kesp_rec_insert_long(idx, 0, ids.data(), len, nullptr, &lr)) return rc;
        e.ids.assign(1, lr);
      } else if (int32_t rc = kesp_rec_replace(idx, &e.ids[0], ids.data(), len, nullptr, 0)) {
        return rc;
      }
      e.a = -int32_t(ids.size());
    }
  } else {
    Ent e;
    e.a = 1;
    e.key = key;
    e.ids.push_back(rid);
    leaf.ents.insert(leaf.ents.begin() + slot, std::move(e));
    f->entry->keys++;
  }
  f->entry->records++;
  mark_counts(idx);
  if (fits(leaf)) return store(idx, leaf);
  Node r;
  if (int32_t rc = split(idx, &leaf, &r, slot, !found, found ? 8 : round4(6 + int32_t(key.size())) + 8)) return rc;
  if (int32_t rc = store(idx, r, true)) return rc;
  if (int32_t rc = store(idx, leaf)) return rc;
  return insert_sep(idx, path, int32_t(path.pages.size()) - 2, cut(leaf, r.ents[0].key, leaf.ents.back().key), r.page);
}
}  // namespace

int32_t kesp_idx_delete(int32_t idx, const void* keyp, RID rid) {
  std::string key;
  Path path;
  Node leaf;
  int32_t slot, leafpg;
  bool found, zero;
  if (int32_t rc = locate_for_change(idx, keyp, &key, &path, &leafpg, &slot, &found, &zero)) return rc;
  if (zero) return 0;
  kesp_ofile* f = ofile_get(idx);
  if (!found) return KESP_E_NOKEY;
  if (path.pages.size() > 1) {
    // An inline id leaves the leaf in place when the leaf stays at least
    // half full (no neighbour needs to take part).
    Fixed lf;
    if (int32_t rc = fix_leaf(idx, leafpg, &lf)) return rc;
    char* p = lf.p;
    const int32_t cnt = r_cnt(p), fr = pg_i16(p, kBFree), a = r_a(p, slot);
    const int32_t off = r_off(p, slot), kl = r_klen(p, slot);
    if (a > 0) {
      const int32_t shrink = a == 1 ? round4(6 + kl) + 8 : 8;
      const int32_t after = fr - shrink + 2 * (a == 1 ? cnt - 1 : cnt);
      char* ids = p + off + round4(6 + kl);
      int32_t at = 0;
      while (at < a && memcmp(ids + 8 * at, &rid, 8) != 0) ++at;
      if (at == a) return KESP_E_RIDMISSING;
      if (after >= kBArea / 2) {
        const int32_t end = off + round4(6 + kl) + 8 * a;
        if (a > 1) {
          memcpy(ids + 8 * at, ids + 8 * (a - 1), 8);  // the last id fills the gap
          memmove(p + end - 8, p + end, size_t(fr - end));
          pg_set32(p, off, a - 1);
          for (int32_t i = 0; i < cnt; ++i)
            if (r_off(p, i) >= end) pg_set16(p, kSlot0 - 2 * i, int16_t(r_off(p, i) - 8));
        } else {
          memmove(p + off, p + end, size_t(fr - end));
          for (int32_t i = slot + 1; i < cnt; ++i) pg_set16(p, kSlot0 - 2 * i, int16_t(r_off(p, i) - shrink));
          memmove(p + kSlot0 - 2 * (cnt - 2), p + kSlot0 - 2 * (cnt - 1), size_t(2 * (cnt - 1 - slot)));
          pg_set16(p, kSlot0 - 2 * (cnt - 1), 0);
          pg_set16(p, kBCount, int16_t(cnt - 1));
          f->entry->keys--;
        }
        memset(p + fr - shrink, 0, size_t(shrink));
        pg_set16(p, kBFree, int16_t(fr - shrink));
        pg_set16(p, kBFreeBytes, int16_t(kBArea - 2 * r_cnt(p) - (fr - shrink)));
        kesp_buf_dirty(p);
        kesp_buf_setchecked(p);
        f->entry->records--;
        mark_counts(idx);
        return 0;
      }
    }
  }
  if (int32_t rc = load(idx, leafpg, &leaf)) return rc;
  Ent& e = leaf.ents[size_t(slot)];
  bool gone = false;
  auto same = [&](const RID& x) { return x.page == rid.page && x.slot == rid.slot; };
  if (e.a > 0) {
    auto it = std::find_if(e.ids.begin(), e.ids.end(), same);
    if (it == e.ids.end()) return KESP_E_RIDMISSING;
    *it = e.ids.back();  // the last id fills the gap
    e.ids.pop_back();
    gone = --e.a == 0;
  } else {
    std::vector<RID> ids;
    if (int32_t rc = long_read(idx, e.ids[0], &ids)) return rc;
    auto it = std::find_if(ids.begin(), ids.end(), same);
    if (it == ids.end()) return KESP_E_RIDMISSING;
    ids.erase(it);
    if (ids.empty()) {
      if (int32_t rc = kesp_rec_delete(idx, &e.ids[0], nullptr, 0)) return rc;
      gone = true;
    } else {
      if (int32_t rc = kesp_rec_replace(idx, &e.ids[0], ids.data(), int32_t(ids.size() * 8), nullptr, 0)) return rc;
      e.a = -int32_t(ids.size());
    }
  }
  if (gone) {
    leaf.ents.erase(leaf.ents.begin() + slot);
    f->entry->keys--;
  }
  f->entry->records--;
  mark_counts(idx);
  if (int32_t rc = store(idx, leaf)) return rc;
  return rebalance(idx, path);
}

int32_t cur_first(int32_t idx, const Bounds& b, Cursor* c, RID* out, Ahead* ahead) {
  int32_t slot = 0, pg;
  Fixed f;
  if (const std::string* lo = low_of(b)) {
    bool found;
    if (int32_t rc = descend_raw(idx, *lo, nullptr, &pg, &slot, &found, &f)) return rc;
    if (b.eq && !found) {
      *c = Cursor();
      return KESP_E_NOKEY;
    }
  } else if (int32_t rc = edge_leaf(idx, false, &pg)) {
    return rc;
  }
  if (!f.p)
    if (int32_t rc = fix_leaf(idx, pg, &f)) return rc;
  for (int32_t hops = 0; slot >= r_cnt(f.p);) {
    int32_t rc = step_leaf(idx, &f, true, &hops);
    if (rc == KESP_E_EOF) return cur_end(c);
    if (rc) return rc;
    slot = 0;
  }
  if (const std::string* hi = high_of(b); hi && r_cmp(f.p, slot, *hi) > 0) return cur_end(c);
  *c = {pg_i32(f.p, kBOwn), 0, slot, f.p};
  fill_ahead(f.p, slot, 0, b.eq, ahead);
  return r_id_at(idx, &f, slot, 0, out);
}

int32_t cur_last(int32_t idx, const Bounds& b, Cursor* c, RID* out) {
  int32_t slot = 0, pg;
  const std::string* hi = high_of(b);
  if (hi) {
    bool found;
    if (int32_t rc = descend_raw(idx, *hi, nullptr, &pg, &slot, &found)) return rc;
    if (b.eq && !found) {
      *c = Cursor();
      return KESP_E_NOKEY;
    }
    if (!found) --slot;
  } else if (int32_t rc = edge_leaf(idx, true, &pg)) {
    return rc;
  }
  Fixed f;
  if (int32_t rc = fix_leaf(idx, pg, &f)) return rc;
  if (!hi) slot = r_cnt(f.p) - 1;
  for (int32_t hops = 0; slot < 0;) {
    int32_t rc = step_leaf(idx, &f, false, &hops);
    if (rc == KESP_E_EOF) return cur_end(c);
    if (rc) return rc;
    slot = r_cnt(f.p) - 1;
  }
  if (const std::string* lo = low_of(b); lo && r_cmp(f.p, slot, *lo) < 0) return cur_end(c);
  *c = {pg_i32(f.p, kBOwn), count_of(r_a(f.p, slot)) - 1, slot, f.p};
  return r_id_at(idx, &f, slot, c->id, out);
}

namespace {
int32_t cur_check(int32_t idx, const Cursor* c, Fixed* f) {
  if (c->leaf < 0) return KESP_E_BADCURSOR;
  if (int32_t rc = fix_checked(idx, c->leaf, &f->p, c->buf)) return rc;
  if (f->p[kBKind] != 'l' || c->slot < 0 || c->slot >= r_cnt(f->p) || c->id < 0 ||
      c->id >= count_of(r_a(f->p, c->slot)))
    return KESP_E_BADCURSOR;
  return 0;
}
}  // namespace

int32_t cur_next(int32_t idx, const Bounds& b, Cursor* c, RID* out, Ahead* ahead) {
  Fixed f;
  if (int32_t rc = cur_check(idx, c, &f)) return rc;
  int32_t slot = c->slot, id = c->id + 1;
  if (id >= count_of(r_a(f.p, slot))) {
    if (b.eq) return cur_end(c);
    ++slot;
    for (int32_t hops = 0; slot >= r_cnt(f.p);) {
      int32_t rc = step_leaf(idx, &f, true, &hops);
      if (rc == KESP_E_EOF) return cur_end(c);
      if (rc) return rc;
      slot = 0;
    }
    if (b.hi && r_cmp(f.p, slot, b.hik) > 0) return cur_end(c);
    id = 0;
  }
  *c = {pg_i32(f.p, kBOwn), id, slot, f.p};
  fill_ahead(f.p, slot, id, b.eq, ahead);
  return r_id_at(idx, &f, slot, id, out);
}

int32_t cur_prev(int32_t idx, const Bounds& b, Cursor* c, RID* out) {
  Fixed f;
  if (int32_t rc = cur_check(idx, c, &f)) return rc;
  int32_t slot = c->slot, id = c->id - 1;
  if (id < 0) {
    if (b.eq) return cur_end(c);
    --slot;
    for (int32_t hops = 0; slot < 0;) {
      int32_t rc = step_leaf(idx, &f, false, &hops);
      if (rc == KESP_E_EOF) return cur_end(c);
      if (rc) return rc;
      slot = r_cnt(f.p) - 1;
    }
    if (b.lo && r_cmp(f.p, slot, b.lok) < 0) return cur_end(c);
    id = count_of(r_a(f.p, slot)) - 1;
  }
  *c = {pg_i32(f.p, kBOwn), id, slot, f.p};
  return r_id_at(idx, &f, slot, id, out);
}

namespace {
// Pages taken ahead for a bulk build; those left over go back at the end.
struct Reserve {
  int32_t idx;
  ~Reserve() { drop(); }
  void drop() {
    kesp_page_free_unused(idx, int32_t(g_reserve.size()), g_reserve.data());
    g_reserve.clear();
  }
  int32_t refill() {
    if (!g_reserve.empty()) return 0;
    std::vector<int32_t> pages(64);
    if (int32_t rc = kesp_page_alloc(idx, int32_t(pages.size()), pages.data())) return rc;
    g_reserve.assign(pages.rbegin(), pages.rend());  // taken from the back: lowest first
    return 0;
  }
};
}  // namespace

int32_t bulk_build(int32_t idx, const std::function<int32_t(char* key, RID* rid)>& next) {
  kesp_ofile* f = ofile_get(idx);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode != 1) return KESP_E_NOPERM;
  kesp_key d;
  if (int32_t rc = idx_desc(idx, &d)) return rc;
  Node root, leaf;
  if (int32_t rc = load(idx, f->entry->index, &root)) return rc;
  if (!root.ents.empty() || root.left == -1) return KESP_E_BTDAMAGED;
  if (int32_t rc = load(idx, root.left, &leaf)) return rc;
  if (!leaf.ents.empty() || !leaf.leaf()) return KESP_E_BTDAMAGED;
  Reserve reserve{idx};
  int32_t lused = 0;  // bytes in use of the current leaf
  std::string cur;
  std::vector<RID> ids;
  // The entry of the key that just ended goes at the end of the current
  // leaf; when it does not fit there, a new leaf follows to the right and
  // its separator goes into the level above.
  auto finish_entry = [&]() -> int32_t {
    Ent e;
    e.key = cur;
    const int32_t n = int32_t(ids.size());
    if (n <= kMaxInline) {
      e.a = n;
      e.ids = ids;
    } else {
      RID lr;
      if (int32_t rc = kesp_rec_insert_long(idx, 0, ids.data(), 8 * n, nullptr, &lr)) return rc;
      e.a = -n;
      e.ids.assign(1, lr);
    }
    const int32_t need = ent_size(leaf, e) + 2;
    if (lused + need > room(leaf)) {
      if (int32_t rc = reserve.refill()) return rc;
      Node nl;
      if (int32_t rc = new_page(idx, &nl, 'l', leaf)) return rc;
      nl.prev = leaf.page;
      nl.next = -1;
      leaf.next = nl.page;
      if (int32_t rc = store(idx, leaf)) return rc;
      // The tree's rightmost path leads to the leaf just stored.
      Path path;
      int32_t lp, sl;
      bool found;
      if (int32_t rc = descend_raw(idx, e.key, &path, &lp, &sl, &found)) return rc;
      if (lp != leaf.page) return KESP_E_BTDAMAGED;
      std::string sep = cut(leaf, e.key, leaf.ents.back().key);
      if (int32_t rc = insert_sep(idx, path, int32_t(path.pages.size()) - 2, sep, nl.page)) return rc;
      leaf = std::move(nl);
      lused = 0;
    }
    leaf.ents.push_back(std::move(e));
    lused += need;
    f->entry->keys++;
    f->entry->records += n;
    ids.clear();
    return 0;
  };
  char key[kMaxKey];
  RID rid;
  int32_t rc;
  bool any = false, fallback = false;
  while ((rc = next(key, &rid)) == 0) {
    std::string k(key, size_t(d.length));
    if (fallback) {
      if ((rc = kesp_idx_insert(idx, k.data(), rid))) break;
      continue;
    }
    if (any) {
      const int c = cmpk(leaf, k, cur);
      if (c == 0) {
        if (leaf.unique) {
          rc = KESP_E_PRIMDUP;
          break;
        }
        ids.push_back(rid);
        continue;
      }
      if (c < 0) {
        // Keys out of order (the sort reported it): what was built so far
        // is stored and the rest goes in one by one.
        if ((rc = finish_entry()) || (rc = store(idx, leaf))) break;
        reserve.drop();
        fallback = true;
        if ((rc = kesp_idx_insert(idx, k.data(), rid))) break;
        continue;
      }
      if ((rc = finish_entry())) break;
    }
    any = true;
    cur = std::move(k);
    ids.push_back(rid);
  }
  if (rc != KESP_E_EOF) return rc;
  rc = 0;
  if (any && !fallback) {
    if ((rc = finish_entry())) return rc;
    if ((rc = store(idx, leaf))) return rc;
  }
  mark(idx);
  return 0;
}

// Creates the empty tree of a new index file: a root over one leaf.
int32_t btree_init(int32_t idx, const kesp_key& key, bool unique) {
  int32_t pages[2];
  if (int32_t rc = kesp_page_alloc(idx, 2, pages)) return rc;
  Node root, leaf;
  root.page = pages[0];
  root.kind = 'r';
  root.type = uint8_t(key.type);
  root.desc = key;
  root.left = pages[1];
  root.unique = unique;
  leaf.page = pages[1];
  leaf.kind = 'l';
  leaf.type = uint8_t(key.type);
  leaf.unique = unique;
  kesp_ofile* f = ofile_get(idx);
  f->entry->index = pages[0];
  f->entry->pages = 2;
  f->entry->records = f->entry->keys = 0;
  mark(idx);
  if (int32_t rc = store(idx, root, true)) return rc;
  return store(idx, leaf, true);
}

}  // namespace kesp
