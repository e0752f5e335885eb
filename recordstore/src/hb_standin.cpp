// Stand-ins for libhostbase calls that this build of libhostbase does not
// offer yet (the build compiles each part only while the call is missing).
// They follow libhostbase's documented behaviour and are not exported.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

#ifndef KESP_HB_BITMAP_HEADER
extern "C" {
static int32_t nwords(int32_t count) { return (count + 31) / 32; }

vdbitmap* vdbitmap_new(int32_t count, uint32_t* words, int32_t fill, int32_t* dirty) {
  auto* b = static_cast<vdbitmap*>(xcalloc(1, sizeof(vdbitmap)));
  b->dirty = dirty;
  b->count = count;
  b->hwm = -1;
  if (!words) {
    int32_t n = nwords(count > 1 ? count : 1);
    words = static_cast<uint32_t*>(xmalloc(size_t(n) * 4));
    b->flags = 1;
  }
  b->words = words;
  if (fill != 1) memset(words, fill & 0xff, size_t(nwords(count)) * 4);
  return b;
}

void vdbitmap_free(vdbitmap** pb) {
  vdbitmap* b = *pb;
  *pb = nullptr;
  if (!b) return;
  if (b->flags & 1) free(b->words);
  free(b);
}

int32_t vdbitmap_isset(vdbitmap* b, int32_t bit) { return (b->words[bit / 32] >> (bit % 32)) & 1; }

void vdbitmap_set(vdbitmap* b, int32_t bit) {
  b->words[bit / 32] |= 1u << (bit % 32);
  if (b->hwm == -1 || bit > b->hwm) b->hwm = bit;
  if (b->dirty) *b->dirty = 1;
}

void vdbitmap_clr(vdbitmap* b, int32_t bit) {
  b->words[bit / 32] &= ~(1u << (bit % 32));
  if (b->dirty) *b->dirty = 1;
}

void vdbitmap_grow(vdbitmap* b, int32_t extra, int32_t fill) {
  int32_t old = b->count, cnt = old + extra;
  int32_t ow = nwords(old), nw = nwords(cnt);
  b->count = cnt;
  if (nw != ow) {
    auto* w = static_cast<uint32_t*>(xmalloc(size_t(nw) * 4));
    memcpy(w, b->words, size_t(ow) * 4);
    if (b->flags & 1) free(b->words);
    b->words = w;
    b->flags |= 1;
  }
  int32_t end = ow * 32 < cnt ? ow * 32 : cnt;
  for (int32_t i = old; i < end; ++i) {
    if (fill == 0) vdbitmap_clr(b, i);
    else if (fill == 255) vdbitmap_set(b, i);
  }
  for (int32_t i = ow; i < nw; ++i) memset(&b->words[i], fill & 0xff, 4);
}

int32_t vdbitmap_next_set(vdbitmap* b, int32_t start) {
  if (start >= b->count) return b->count + 1;
  int32_t nw = nwords(b->count);
  for (int32_t w = start / 32; w < nw; ++w) {
    uint32_t v = b->words[w];
    if (w == start / 32) v &= ~0u << (start % 32);
    if (v) return w * 32 + __builtin_ctz(v);
  }
  return -1;
}

int32_t vdbitmap_next_clr(vdbitmap* b, int32_t start) {
  if (start >= b->count) return -1;
  int32_t nw = nwords(b->count);
  for (int32_t w = start / 32; w < nw; ++w) {
    uint32_t v = ~b->words[w];
    if (w == start / 32) v &= ~0u << (start % 32);
    if (v) return w * 32 + __builtin_ctz(v);
  }
  return -1;
}

int32_t vdbitmap_sethwm(vdbitmap* b) {
  b->hwm = -1;
  for (int32_t i = b->count - 1; i >= 0; --i)
    if (vdbitmap_isset(b, i)) { b->hwm = i; break; }
  return b->hwm;
}
}
#endif

#ifndef KESP_HB_KI_HEADER
extern "C" {
// [0] slots, [1] free head, then per slot: sequence << 16 | next-free or self.
uint32_t* ki_alloc(int32_t n) {
  auto* k = static_cast<uint32_t*>(xmalloc(size_t(n + 2) * 4));
  k[0] = uint32_t(n);
  k[1] = 0;
  for (int32_t i = 0; i < n; ++i) k[2 + i] = uint32_t(i + 1);
  return k;
}
void ki_free(uint32_t* k) { free(k); }
static bool ki_isalloc(uint32_t* k, uint32_t slot) { return (k[2 + slot] & 0xffff) == slot; }
int32_t ki_newkey(uint32_t* k) {
  uint32_t n = k[0], s = k[1];
  if (s >= n) return -1;
  uint32_t e = k[2 + s];
  k[1] = e & 0xffff;
  uint32_t seq = ((e >> 16) + 1) & 0xffff;
  k[2 + s] = (seq << 16) | s;
  return int32_t((seq << 16) | s);
}
int32_t ki_getslot(uint32_t* k, int32_t key) {
  if (key == -1) return -1;
  uint32_t slot = uint32_t(key) & 0xffff, seq = uint32_t(key) >> 16;
  if (slot >= k[0] || !ki_isalloc(k, slot) || (k[2 + slot] >> 16) != seq) return -1;
  return int32_t(slot);
}
int32_t ki_getkey(uint32_t* k, int32_t slot) {
  if (slot < 0 || uint32_t(slot) >= k[0] || !ki_isalloc(k, uint32_t(slot))) return -1;
  return int32_t(k[2 + slot]);
}
void ki_invalidate(uint32_t* k, int32_t key) {
  uint32_t slot = uint32_t(key) & 0xffff;
  if (slot >= k[0]) return;
  k[2 + slot] = (uint32_t(key) & 0xffff0000u) | k[1];
  k[1] = slot;
}
}
#endif

#ifndef KESP_HB_RENAME_HEADER
extern "C" int vrdn_rename(const char* from, const char* to) { return rename(from, to); }
#endif

#ifdef KESP_STANDIN_UTF8_MKDIR
extern "C" int utf8_mkdir(const char* name) { return mkdir(name, 0700); }
#endif
#ifdef KESP_STANDIN_UTF8_UNLINK
extern "C" int utf8_unlink(const char* name) { return unlink(name); }
#endif
