// External sort of a file of small plain records by one key: sorted runs of
// up to 25 pages, merged 25 at a time, written as data pages straight to
// the destination's pages (past the buffer pool).
#include "sort.h"

#include <string.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "btree.h"

namespace kesp {

namespace {

constexpr int32_t kFanIn = 25, kCutoff = 11;
uint32_t g_seed = 1;  // the pivot generator, kept from one sort to the next

uint32_t next_random() {
  g_seed = (g_seed * 1103515245u + 12345u) & 0x7fffffffu;
  return g_seed;
}

struct Key {
  kesp_key k;
  // a and b point at record headers.
  int cmp(const char* a, const char* b) const {
    const char* x = a + 4 + k.offset;
    const char* y = b + 4 + k.offset;
    // The common cases inline: whole 32-bit integers and bytes.
    switch (k.type) {
      case 1:
        if (k.length >= 4) {
          int32_t p = pg_i32(x, 0), q = pg_i32(y, 0);
          return p < q ? -1 : q < p ? 1 : 0;
        }
        break;
      case 2:
        if (k.length >= 4) {
          uint32_t p = uint32_t(pg_i32(x, 0)), q = uint32_t(pg_i32(y, 0));
          return p < q ? -1 : q < p ? 1 : 0;
        }
        break;
      case 6:
      case 7: {
        int c = memcmp(x, y, size_t(k.length));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      default:
        break;
    }
    return key_compare(k.type, x, k.length, y, k.length);
  }
};

void sort_pointers(std::vector<const char*>& v, const Key& key) {
  auto less = [&](const char* a, const char* b) { return key.cmp(a, b) < 0; };
  std::vector<std::pair<int64_t, int64_t>> stack;
  int64_t lo = 0, hi = int64_t(v.size()) - 1;
  for (;;) {
    while (hi - lo + 1 >= kCutoff) {
      const char* pivot = v[size_t(lo + int64_t(next_random() % uint32_t(hi - lo)))];
      int64_t i = lo, j = hi;
      while (i <= j) {
        while (less(v[size_t(i)], pivot)) ++i;
        while (less(pivot, v[size_t(j)])) --j;
        if (i <= j) std::swap(v[size_t(i++)], v[size_t(j--)]);
      }
      // The larger part waits on the stack; the smaller goes on.
      if (j - lo > hi - i) {
        stack.push_back({lo, j});
        lo = i;
      } else {
        stack.push_back({i, hi});
        hi = j;
      }
    }
    if (stack.empty()) break;
    std::tie(lo, hi) = stack.back();
    stack.pop_back();
  }
  for (size_t i = 1; i < v.size(); ++i) {
    const char* x = v[i];
    size_t j = i;
    while (j > 0 && less(x, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Output of one pass into a destination: pages taken from its page list,
// which grows when the records need more pages than the source had.
struct Out {
  int32_t ofn = -1;
  std::vector<int32_t> list;
  size_t next = 0;  // next page-list index to write
  char page[kPage];
  int32_t nslots = 0, free_off = 0, room = 0;
  int32_t last_written = -1;
  bool dangling = false;
  int64_t records = 0;
  const char* prev_rec = nullptr;  // for the order check
  void reset() {
    memset(page, 0, kPage);
    nslots = free_off = 0;
    room = kOffFree;  // 8176: as many records as a source page holds
  }
  int32_t ensure(size_t index) {
    while (list.size() <= index) {
      const int32_t grow = 1;
      std::vector<int32_t> pages(static_cast<size_t>(grow));
      if (int32_t rc = kesp_page_alloc(ofn, grow, pages.data())) return rc;
      kesp_buf_droplist(ofn, grow, pages.data());
      list.insert(list.end(), pages.begin(), pages.end());
    }
    return 0;
  }
  int32_t flush() {
    if (nslots == 0) return 0;
    if (int32_t rc = ensure(next)) return rc;
    const int32_t own = list[next];
    if (dangling) {
      // The page before was written when the list ended there.
      char p[kPage];
      if (int32_t rc = IO_ReadPage(ofn, list[next - 1], p)) return rc;
      pg_set32(p, kOffNext, own);
      if (int32_t rc = IO_WritePage(ofn, list[next - 1], p)) return rc;
      dangling = false;
    }
    pg_set16(page, kOffFree, int16_t(free_off));
    pg_set16(page, kOffSlots, int16_t(nslots));
    pg_set32(page, kOffOwn, own);
    pg_set32(page, kOffPrev, next == 0 ? -1 : list[next - 1]);
    dangling = next + 1 >= list.size();
    pg_set32(page, kOffNext, dangling ? -1 : list[next + 1]);
    if (int32_t rc = IO_WritePage(ofn, own, page)) return rc;
    last_written = own;
    ++next;
    reset();
    prev_rec = nullptr;
    return 0;
  }
  int32_t append(const char* rec, const Key& key) {
    if (prev_rec && key.cmp(rec, prev_rec) < 0) printerr("%s", cat(168, "sort self check: error\n"));
    RecHdr h;
    memcpy(&h, rec, 4);
    const int32_t foot = footprint(h.length);
    if (room < foot + 2)
      if (int32_t rc = flush()) return rc;
    memcpy(page + free_off, rec, size_t(4 + h.length));
    page[free_off] = 1;  // a moved copy is written as a home record
    pg_setslot(page, nslots, int16_t(free_off));
    prev_rec = page + free_off;
    free_off += foot;
    ++nslots;
    room -= foot + 2;
    ++records;
    return 0;
  }
};

// Records of a page: pointers to the headers of visible plain records.
int32_t page_records(char* p, int32_t own, std::vector<const char*>* out) {
  if (int32_t rc = pg_check(p, own)) return rc;
  for (int32_t i = 0; i < pg_nslots(p); ++i) {
    int32_t off = pg_slot(p, i);
    if (off < 0) continue;
    RecHdr h;
    memcpy(&h, p + off, 4);
    if (h.placement == 0) continue;  // stub: its copy is met on its own page
    if (h.kind != 0) return KESP_E_RECKIND;
    out->push_back(p + off);
  }
  return 0;
}

struct Run {
  size_t first, end;  // page-list indexes of the pass that wrote it
};

struct RunCursor {
  std::vector<char> buf = std::vector<char>(kPage);
  size_t page;  // next page-list index
  size_t end;
  std::vector<const char*> recs;
  size_t at = 0;
};

int32_t load_next(int32_t ofn, const std::vector<int32_t>& list, RunCursor* c) {
  c->recs.clear();
  c->at = 0;
  while (c->recs.empty() && c->page < c->end) {
    int32_t pg = list[c->page++];
    if (int32_t rc = IO_ReadPage(ofn, pg, c->buf.data())) return rc;
    if (int32_t rc = page_records(c->buf.data(), pg, &c->recs)) return rc;
  }
  return 0;
}

}  // namespace

uint32_t sort_random() { return next_random(); }
void sort_seed(uint32_t s) { g_seed = s; }

int32_t kesp_sort(int32_t src, int32_t* dst, const kesp_key& k) {
  kesp_ofile* sf = ofile_get(src);
  kesp_ofile* df = ofile_get(*dst);
  if (!sf || !df) return KESP_E_OFNRANGE;
  if (k.length < 1 || k.length > kMaxKey) return KESP_E_KEYLONG;
  const int32_t P = sf->entry->pages;
  if (P <= 0 || sf->entry->first < 0) return 0;
  const int32_t F = std::min(P, kFanIn);
  Key key{k};
  Out out;
  out.ofn = *dst;
  out.reset();
  if (int32_t rc = out.ensure(size_t(P) - 1)) return rc;
  std::vector<Run> runs;
  // Run formation along the source's chain.
  {
    std::vector<std::vector<char>> bufs(static_cast<size_t>(F), std::vector<char>(kPage));
    int32_t pg = sf->entry->first;
    int32_t seen = 0;
    while (pg != -1) {
      std::vector<const char*> recs;
      int32_t n = 0;
      while (pg != -1 && n < F) {
        if (++seen > P + 1) return KESP_E_CORRUPT;  // the chain is longer than the file
        char* b = bufs[size_t(n)].data();
        if (int32_t rc = IO_ReadPage(src, pg, b)) return rc;
        if (int32_t rc = page_records(b, pg, &recs)) return rc;
        pg = pg_i32(b, kOffNext);
        ++n;
      }
      sort_pointers(recs, key);
      Run r{out.next, 0};
      for (const char* rec : recs)
        if (int32_t rc = out.append(rec, key)) return rc;
      if (int32_t rc = out.flush()) return rc;
      r.end = out.next;
      if (r.end > r.first) runs.push_back(r);
    }
  }
  int32_t other = -1;  // the second scratch file
  Out* cur = &out;
  Out alt;
  while (runs.size() > 1) {
    if (other == -1) {
      if (int32_t rc = kesp_tmpfile_create(&other, *dst)) return rc;
      alt.ofn = other;
      if (int32_t rc = alt.ensure(size_t(P) - 1)) {
        kesp_tmpfile_remove(other);
        return rc;
      }
    }
    Out* in = cur;
    Out* o = cur == &out ? &alt : &out;
    o->next = 0;
    o->records = 0;
    o->last_written = -1;
    o->dangling = false;
    o->reset();
    std::vector<Run> next_runs;
    for (size_t g = 0; g < runs.size(); g += size_t(kFanIn)) {
      size_t ge = std::min(runs.size(), g + size_t(kFanIn));
      std::vector<RunCursor> cs(ge - g);
      for (size_t i = 0; i < cs.size(); ++i) {
        cs[i].page = runs[g + i].first;
        cs[i].end = runs[g + i].end;
        if (int32_t rc = load_next(in->ofn, in->list, &cs[i])) return rc;
      }
      // A tournament tree over the runs' current records: inner nodes keep
      // the losers, tree[0] the winner (-1: an exhausted run, which always
      // loses). Built with the lower-numbered run winning equal keys.
      const int32_t m = int32_t(cs.size());
      int32_t T = 1;
      while (T < m) T <<= 1;
      auto live = [&](int32_t i) { return i >= 0 && i < m && cs[size_t(i)].at < cs[size_t(i)].recs.size(); };
      auto rec_of = [&](int32_t i) { return cs[size_t(i)].recs[cs[size_t(i)].at]; };
      std::vector<int32_t> tree(size_t(T), -1), win(size_t(2 * T), -1);
      for (int32_t i = 0; i < T; ++i) win[size_t(T + i)] = live(i) ? i : -1;
      for (int32_t n = T - 1; n >= 1; --n) {
        const int32_t a = win[size_t(2 * n)], b = win[size_t(2 * n + 1)];
        bool a_wins = b < 0 || (a >= 0 && key.cmp(rec_of(a), rec_of(b)) <= 0);  // a is the lower run
        win[size_t(n)] = a_wins ? a : b;
        tree[size_t(n)] = a_wins ? b : a;
      }
      tree[0] = T > 1 ? win[1] : win[size_t(T)];
      Run r{o->next, 0};
      while (tree[0] >= 0) {
        int32_t w = tree[0];
        if (int32_t rc = o->append(rec_of(w), key)) return rc;
        if (++cs[size_t(w)].at == cs[size_t(w)].recs.size())
          if (int32_t rc = load_next(in->ofn, in->list, &cs[size_t(w)])) return rc;
        // Replay from the winner's leaf: a stored entry beats the candidate
        // only when its key is strictly smaller.
        int32_t cand = live(w) ? w : -1;
        for (int32_t n = (w + T) / 2; n >= 1; n /= 2) {
          const int32_t st = tree[size_t(n)];
          if (st >= 0 && (cand < 0 || key.cmp(rec_of(st), rec_of(cand)) < 0)) {
            tree[size_t(n)] = cand;
            cand = st;
          }
        }
        tree[0] = cand;
      }
      if (int32_t rc = o->flush()) return rc;
      r.end = o->next;
      next_runs.push_back(r);
    }
    runs = std::move(next_runs);
    cur = o;
  }
  // The chain ends at the last page written.
  if (cur->last_written != -1) {
    char p[kPage];
    if (int32_t rc = IO_ReadPage(cur->ofn, cur->last_written, p)) return rc;
    if (pg_i32(p, kOffNext) != -1) {
      pg_set32(p, kOffNext, -1);
      if (int32_t rc = IO_WritePage(cur->ofn, cur->last_written, p)) return rc;
    }
  }
  kesp_ofile* rf = ofile_get(cur->ofn);
  rf->entry->pages = int32_t(cur->list.size());
  rf->entry->records = int32_t(cur->records);
  rf->entry->first = cur->last_written == -1 ? -1 : cur->list[0];
  rf->entry->last = cur->last_written;
  rf->state = 1;
  vol_hdr_touch(rf->vol);
  if (other != -1) {
    if (cur->ofn == other) {
      std::swap(*dst, other);
    }
    kesp_tmpfile_remove(other);
  }
  return 0;
}

int32_t kesp_sort_inplace(int32_t* ofn, const kesp_key& key) {
  kesp_ofile* f = ofile_get(*ofn);
  if (!f) return KESP_E_OFNRANGE;
  index_cache_drop(*ofn);
  if (int32_t rc = kesp_file_flush(*ofn)) return rc;
  int32_t tmp;
  if (int32_t rc = kesp_tmpfile_create(&tmp, *ofn)) return rc;
  if (int32_t rc = kesp_sort(*ofn, &tmp, key)) {
    kesp_tmpfile_remove(tmp);
    return rc;
  }
  char name[kMaxName];
  memcpy(name, f->entry->name, kMaxName);
  const int32_t mode = f->mode, vol = f->vol;
  int32_t rc = kesp_tmpfile_remove(*ofn);
  char tname[kMaxName];
  kesp_file_name(tmp, tname);
  if (int32_t r = kesp_file_close(tmp); !rc) rc = r;
  if (rc) return rc;
  if ((rc = kesp_rename(vol, tname, name))) return rc;
  return ofile_open(ofn, vol, name, mode) < 0 ? KESP_E_NOFILE : 0;
}

}  // namespace kesp
