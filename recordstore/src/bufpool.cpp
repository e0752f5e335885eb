// The buffer pool: one process-wide set of 8192-byte page buffers with a
// hashed page table and clock replacement with a second chance.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "internal.h"

namespace kesp {
namespace {

char* g_pool = nullptr;
size_t g_pool_map = 0;  // bytes mapped for the buffers
kesp_bufdesc* g_desc = nullptr;
int32_t g_n = 0;
int32_t g_free = 0;
int32_t g_hand = -1;
// Hash table of S = 2 x (power of two >= N) 32-bit entries: the first half
// is addressed by the hash, the second half holds chain overflow.
int32_t* g_slot = nullptr;
int32_t* g_next = nullptr;
int32_t g_s = 0;

int32_t index_of(const char* buf) {
  if (!g_pool || buf < g_pool || buf >= g_pool + size_t(g_n) * kPage) return -1;
  return int32_t((buf - g_pool) / kPage);
}
char* buf_of(int32_t i) { return g_pool + size_t(i) * kPage; }

int32_t hash(int32_t vol, int32_t entry, int32_t page) {
  // Unsigned sum: a page number read from a damaged page may be any value.
  return int32_t(((uint32_t(vol) + uint32_t(entry) + uint32_t(page)) * 231u) & uint32_t(g_s / 2 - 1));
}

bool same(const kesp_bufdesc& d, int32_t ofn, int32_t vol, int32_t entry, int32_t page) {
  return d.ofn == ofn && d.vol == vol && d.entry == entry && d.page == page;
}

int32_t lookup(int32_t ofn, int32_t vol, int32_t entry, int32_t page) {
  for (int32_t s = hash(vol, entry, page); s != -1 && g_slot[s] != -1; s = g_next[s])
    if (same(g_desc[g_slot[s]], ofn, vol, entry, page)) return g_slot[s];
  return -1;
}

void insert(int32_t i) {
  const kesp_bufdesc& d = g_desc[i];
  int32_t h = hash(d.vol, d.entry, d.page);
  if (g_slot[h] == -1) {
    g_slot[h] = i;
    g_next[h] = -1;
    return;
  }
  int32_t last = h;
  while (g_next[last] != -1) last = g_next[last];
  int32_t half = g_s / 2;
  int32_t s = last < half ? last + half : last + 1;
  if (s >= g_s) s = half;
  while (g_slot[s] != -1) {
    if (++s >= g_s) s = half;
  }
  g_next[last] = s;
  g_slot[s] = i;
  g_next[s] = -1;
}

void remove(int32_t i) {
  kesp_bufdesc& d = g_desc[i];
  int32_t h = hash(d.vol, d.entry, d.page);
  int32_t prev = -1, s = h;
  while (s != -1 && g_slot[s] != i) {
    prev = s;
    s = g_next[s];
  }
  d.ofn = d.vol = d.entry = d.page = -1;
  if (s == -1) return;
  if (prev == -1) {
    int32_t succ = g_next[s];
    if (succ != -1) {
      g_slot[s] = g_slot[succ];
      g_next[s] = g_next[succ];
      s = succ;
    }
  } else {
    g_next[prev] = g_next[s];
  }
  g_slot[s] = -1;
  g_next[s] = -1;
}

// Clock with second chance; the result is a valid, unhashed buffer.
int32_t choose(int32_t* out) {
  if (g_free <= 0) return KESP_E_NOBUFS;
  for (;;) {
    if (++g_hand >= g_n) g_hand = 0;
    kesp_bufdesc& d = g_desc[g_hand];
    if (!(d.flags & BUF_VALID) && d.fix == 0) {
      d.flags = BUF_VALID;
      *out = g_hand;
      return 0;
    }
    if (d.fix > 0) continue;
    if (d.flags & BUF_REF) {
      d.flags &= ~BUF_REF;
      continue;
    }
    if (d.flags & BUF_DIRTY) {
      if (int32_t rc = IO_WritePage(d.ofn, d.page, buf_of(g_hand))) return rc;
      d.flags &= ~BUF_DIRTY;
      vol_hdr_touch(d.vol);
    }
    remove(g_hand);
    d.flags = BUF_VALID;
    *out = g_hand;
    return 0;
  }
}

bool identity(int32_t ofn, int32_t* vol, int32_t* entry) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return false;
  *vol = f->vol;
  *entry = f->entryno;
  return true;
}

void set_identity(int32_t i, int32_t ofn, int32_t vol, int32_t entry, int32_t page) {
  kesp_bufdesc& d = g_desc[i];
  d.ofn = ofn;
  d.vol = vol;
  d.entry = entry;
  d.page = page;
  d.fix = 1;
  --g_free;
}

void fix_found(int32_t i) {
  if (g_desc[i].fix++ == 0) --g_free;
}

}  // namespace

namespace {
// Frees the buffers, their descriptors and the hash arrays.
void free_arrays() {
  if (g_pool) munmap(g_pool, g_pool_map);
  g_pool_map = 0;
  free(g_desc);
  free(g_slot);
  free(g_next);
  g_pool = nullptr;
  g_desc = nullptr;
  g_slot = g_next = nullptr;
  g_n = g_s = g_free = 0;
  g_hand = -1;
}
}  // namespace

namespace {
// The buffers in zero-filled memory of their own, aligned to 2 MiB and
// offered to the kernel for huge pages: look-ups touch buffers all over the
// pool, and with 4 KiB pages nearly each of those touches also misses the
// processor's address translation cache.
char* map_buffers(size_t bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  const size_t want = (bytes + kHuge - 1) & ~(kHuge - 1);
  void* m = mmap(nullptr, want + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(m);
  char* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~uintptr_t(kHuge - 1));
  if (at > base) munmap(base, size_t(at - base));
  if (at + want < base + want + kHuge) munmap(at + want, size_t(base + want + kHuge - (at + want)));
  madvise(at, want, MADV_HUGEPAGE);  // a hint: without it the pool works the same
  g_pool_map = want;
  return at;
}
}  // namespace

int32_t pool_start(int32_t n) {
  pool_end();
  uint64_t base = n > 0 ? uint64_t(n) : 2 * uint64_t(limits().maxsessions);
  uint32_t want = getenv_ulong("CBX_MAXBUFS=>64,64:*", uint32_t(std::min<uint64_t>(base, UINT32_MAX)));
  // More than 2^30 buffers (8 TB) cannot be allocated, and the hash size
  // (twice a power of two not below the count) would not fit 32 bits.
  if (want > (1u << 30)) return KESP_E_NOMEM;
  int32_t count = want < 64 ? 64 : int32_t(want);
  int32_t half = 1;
  while (half < count) half <<= 1;
  g_pool = map_buffers(size_t(count) * kPage);
  g_desc = static_cast<kesp_bufdesc*>(calloc(size_t(count), sizeof(kesp_bufdesc)));
  g_slot = static_cast<int32_t*>(malloc(size_t(half) * 2 * sizeof(int32_t)));
  g_next = static_cast<int32_t*>(malloc(size_t(half) * 2 * sizeof(int32_t)));
  if (!g_pool || !g_desc || !g_slot || !g_next) {
    free_arrays();
    return KESP_E_NOMEM;
  }
  g_n = count;
  g_s = half * 2;
  for (int32_t i = 0; i < g_s; ++i) g_slot[i] = g_next[i] = -1;
  for (int32_t i = 0; i < g_n; ++i) g_desc[i].ofn = g_desc[i].vol = g_desc[i].entry = g_desc[i].page = -1;
  g_free = g_n;
  g_hand = -1;
  return 0;
}

void pool_end() {
  if (!g_pool) return;
  for (int32_t i = 0; i < g_n; ++i) {
    kesp_bufdesc& d = g_desc[i];
    if ((d.flags & (BUF_VALID | BUF_DIRTY)) == (BUF_VALID | BUF_DIRTY) &&
        IO_WritePage(d.ofn, d.page, buf_of(i)) == 0)
      vol_hdr_touch(d.vol);
    d.flags &= ~(BUF_VALID | BUF_DIRTY);
  }
  free_arrays();
}

bool pool_exists() { return g_pool != nullptr; }
int32_t pool_size() { return g_n; }
int32_t pool_free_count() { return g_free; }
const kesp_bufdesc* pool_desc(const char* buf) {
  int32_t i = index_of(buf);
  return i < 0 ? nullptr : &g_desc[i];
}

namespace {
// Fixes the page's buffer: the one in the table, else a chosen buffer that
// is read from disk (read) or zero-filled. *index is the buffer.
// of is the open file of ofn when the caller holds it, else null.
int32_t fix_page(int32_t ofn, int32_t page, bool read, int32_t* index, const kesp_ofile* of = nullptr) {
  int32_t vol, entry;
  if (!g_pool) return KESP_E_NOBUFS;
  if (of) {
    vol = of->vol;
    entry = of->entryno;
  } else if (!identity(ofn, &vol, &entry)) {
    return KESP_E_NOTOPEN;
  }
  int32_t i = lookup(ofn, vol, entry, page);
  if (i >= 0) {
    fix_found(i);
    *index = i;
    return 0;
  }
  if (int32_t rc = choose(&i)) return rc;
  if (read) {
    if (int32_t rc = IO_ReadPage(ofn, page, buf_of(i))) {
      g_desc[i].flags = 0;
      return rc;
    }
  } else {
    memset(buf_of(i), 0, kPage);
  }
  set_identity(i, ofn, vol, entry, page);
  g_desc[i].flags = BUF_VALID;
  insert(i);
  *index = i;
  return 0;
}
}  // namespace

int32_t kesp_buf_fix(int32_t ofn, int32_t page, char** out) { return kesp_buf_fix_of(nullptr, ofn, page, out); }

int32_t kesp_buf_fix_of(const kesp_ofile* f, int32_t ofn, int32_t page, char** out) {
  *out = nullptr;
  int32_t i;
  if (int32_t rc = fix_page(ofn, page, true, &i, f)) return rc;
  *out = buf_of(i);
  return 0;
}

int32_t kesp_buf_fix_hint(const kesp_ofile* f, int32_t ofn, int32_t page, const char* hint, char** out) {
  const int32_t i = index_of(hint);
  if (i >= 0 && f) {
    const kesp_bufdesc& d = g_desc[i];
    // A buffer carries its page's identity exactly while the table holds it.
    if ((d.flags & BUF_VALID) && same(d, ofn, f->vol, f->entryno, page)) {
      fix_found(i);
      *out = buf_of(i);
      return 0;
    }
  }
  return kesp_buf_fix_of(f, ofn, page, out);
}

int32_t kesp_buf_fix_kept(int32_t ofn, int32_t page, char** out) {
  static const char* kept[64];
  const char*& k = kept[uint32_t(ofn) % 64];
  int32_t rc = kesp_buf_fix_hint(ofile_get(ofn), ofn, page, k, out);
  if (rc == 0) k = *out;
  return rc;
}

const char* kesp_buf_peek(const kesp_ofile* f, int32_t ofn, int32_t page) {
  if (!g_pool || !f) return nullptr;
  const int32_t i = lookup(ofn, f->vol, f->entryno, page);
  return i < 0 ? nullptr : buf_of(i);
}

int32_t kesp_buf_fixnew(int32_t ofn, int32_t page, char** out) {
  *out = nullptr;
  int32_t i;
  if (int32_t rc = fix_page(ofn, page, false, &i)) return rc;
  g_desc[i].flags &= ~BUF_CHECKED;
  if (!(g_desc[i].flags & BUF_DIRTY)) {
    g_desc[i].flags |= BUF_DIRTY;
    vol_hdr_touch(g_desc[i].vol);
  }
  *out = buf_of(i);
  return 0;
}

bool kesp_buf_checked(const char* buf) {
  int32_t i = index_of(buf);
  return i >= 0 && (g_desc[i].flags & BUF_CHECKED);
}

void kesp_buf_setchecked(char* buf) {
  int32_t i = index_of(buf);
  if (i >= 0) g_desc[i].flags |= BUF_CHECKED;
}

void kesp_buf_unfix(char* buf) {
  int32_t i = index_of(buf);
  if (i < 0 || g_desc[i].fix <= 0) return;
  if (--g_desc[i].fix == 0) {
    ++g_free;
    g_desc[i].flags |= BUF_REF;
  }
}

void kesp_buf_discard(char* buf) {
  int32_t i = index_of(buf);
  if (i < 0) return;
  kesp_bufdesc& d = g_desc[i];
  if (--d.fix > 0) {
    printerr("%s", cat(2, "Attempt to discard refrenced buffer\n"));
    abort();
  }
  d.fix = 0;
  if (d.flags & BUF_DIRTY) {
    vol_hdr_touch(d.vol);
    d.flags &= ~BUF_DIRTY;
  }
  ++g_free;
  remove(i);
  d.flags &= ~BUF_VALID;
}

void kesp_buf_dirty(char* buf) {
  int32_t i = index_of(buf);
  if (i < 0) return;
  g_desc[i].flags &= ~BUF_CHECKED;  // changed by its writer: checked again when read as an index page
  if (g_desc[i].flags & BUF_DIRTY) return;
  g_desc[i].flags |= BUF_DIRTY;
  vol_hdr_touch(g_desc[i].vol);
}

int32_t kesp_buf_write(char* buf) {
  int32_t i = index_of(buf);
  if (i < 0 || !(g_desc[i].flags & BUF_DIRTY)) return 0;
  kesp_bufdesc& d = g_desc[i];
  if (int32_t rc = IO_WritePage(d.ofn, d.page, buf)) return rc;
  d.flags &= ~BUF_DIRTY;
  vol_hdr_touch(d.vol);
  return 0;
}

int32_t kesp_buf_writethrough(char* buf) {
  int32_t i = index_of(buf);
  if (i < 0 || !(g_desc[i].flags & BUF_VALID)) return 0;
  return IO_WritePage(g_desc[i].ofn, g_desc[i].page, buf);
}

namespace {
template <class Match>
int32_t write_matching(Match m) {
  for (int32_t i = 0; i < g_n; ++i) {
    kesp_bufdesc& d = g_desc[i];
    if ((d.flags & (BUF_VALID | BUF_DIRTY)) != (BUF_VALID | BUF_DIRTY) || !m(d)) continue;
    if (int32_t rc = IO_WritePage(d.ofn, d.page, buf_of(i))) return rc;
    d.flags &= ~BUF_DIRTY;
    vol_hdr_touch(d.vol);
  }
  return 0;
}
}  // namespace

int32_t kesp_buf_flushfile(int32_t ofn) {
  return write_matching([&](const kesp_bufdesc& d) { return d.ofn == ofn; });
}

int32_t pool_flushvol(int32_t vol) {
  return write_matching([&](const kesp_bufdesc& d) { return d.vol == vol; });
}

void kesp_buf_droplist(int32_t ofn, int32_t count, const int32_t* pages) {
  for (int32_t i = 0; i < g_n; ++i) {
    kesp_bufdesc& d = g_desc[i];
    if (!(d.flags & BUF_VALID) || d.ofn != ofn) continue;
    bool listed = false;
    for (int32_t k = 0; k < count && !listed; ++k) listed = pages[k] == d.page;
    if (!listed) continue;
    if (d.flags & BUF_DIRTY) {
      vol_hdr_touch(d.vol);
      d.flags &= ~BUF_DIRTY;
    }
    remove(i);
    d.flags &= ~BUF_VALID;
  }
}

void pool_forget_handle(int32_t ofn) {
  for (int32_t i = 0; i < g_n; ++i) {
    kesp_bufdesc& d = g_desc[i];
    if (!(d.flags & BUF_VALID) || d.ofn != ofn) continue;
    if (d.flags & BUF_DIRTY) vol_hdr_touch(d.vol);
    remove(i);
    d.flags &= ~(BUF_VALID | BUF_DIRTY);
  }
}

int32_t pool_dropvol(int32_t vol, int32_t flush) {
  for (int32_t i = 0; i < g_n; ++i) {
    kesp_bufdesc& d = g_desc[i];
    if (!(d.flags & BUF_VALID) || d.vol != vol) continue;
    if ((d.flags & BUF_DIRTY) && flush) {
      if (int32_t rc = IO_WritePage(d.ofn, d.page, buf_of(i))) return rc;
      d.flags &= ~BUF_DIRTY;
      vol_hdr_touch(d.vol);
    }
    d.flags &= ~BUF_DIRTY;
    remove(i);
    d.flags &= ~BUF_VALID;
  }
  return 0;
}

int32_t kesp_buf_scratch(char** out) {
  *out = nullptr;
  if (!g_pool) return KESP_E_NOBUFS;
  int32_t i;
  if (int32_t rc = choose(&i)) return rc;
  kesp_bufdesc& d = g_desc[i];
  d.ofn = d.vol = d.entry = d.page = -1;
  d.fix = 1;
  d.flags = 0;
  --g_free;
  *out = buf_of(i);
  return 0;
}

}  // namespace kesp
