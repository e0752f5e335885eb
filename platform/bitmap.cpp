// Bitmaps over owned or caller-supplied 32-bit words with a high-water mark
// and an optional dirty flag.
#include <cstdlib>
#include <cstring>

#include "hostbase/dataarea.h"
#include "hostbase/lists.h"

namespace {

// At least one word even for an empty bitmap, so there is always a block to point to: 0 bits give
// 1 word, 33 give 2.
inline int32_t alloc_words(int32_t nbits) { return ((nbits > 1 ? nbits : 1) + 31) / 32; }
// Unlike alloc_words this is 0 for an empty bitmap, so fills and scans then touch nothing.
inline int32_t used_words(int32_t nbits) { return nbits > 0 ? (nbits + 31) / 32 : 0; }

inline void mark_dirty(vdbitmap* b) {
  if (b->dirty != nullptr) *b->dirty = 1;
}

// Lowest set bit of w at or above bit `from` (0..31), or -1.
inline int lowest_from(uint32_t w, int from) {
  // Drops the bits below from; the zero test that follows is needed because __builtin_ctz is
  // undefined for 0.
  w &= ~0u << from;
  return w == 0 ? -1 : __builtin_ctz(w);
}

}  // namespace

// A fill of 1 leaves the words as they are; other values are used as a byte pattern. Words
// supplied by the caller stay the caller's to free.
extern "C" vdbitmap* vdbitmap_new(int32_t nbits, uint32_t* words, int32_t fill, int32_t* dirty) {
  if (nbits < 0) nbits = 0;
  auto* b = static_cast<vdbitmap*>(xmalloc(sizeof(vdbitmap)));
  b->flags = 0;
  b->dirty = dirty;
  b->nbits = nbits;
  b->hwm = -1;
  if (words == nullptr) {
    words = static_cast<uint32_t*>(xmalloc(static_cast<size_t>(alloc_words(nbits)) * 4));
    b->flags |= VDBITMAP_OWNED;
  }
  b->words = words;
  if (fill != 1) std::memset(words, fill & 0xFF, static_cast<size_t>(used_words(nbits)) * 4);
  return b;
}

// Growing 40 bits by 30 goes from 2 words to 3: bits 40 to 63 are filled singly, then word 2 as a
// whole. If the word count changes, even a caller's words are replaced by an owned copy.
extern "C" void vdbitmap_grow(vdbitmap* b, int32_t extra, int32_t fill) {
  if (extra <= 0) return;
  int32_t old = b->nbits, now = old + extra;
  int32_t old_words = alloc_words(old), new_words = alloc_words(now);
  b->nbits = now;
  if (new_words != old_words) {
    auto* w = static_cast<uint32_t*>(xmalloc(static_cast<size_t>(new_words) * 4));
    std::memcpy(w, b->words, static_cast<size_t>(used_words(old)) * 4);
    if (b->flags & VDBITMAP_OWNED) std::free(b->words);
    b->words = w;
    b->flags |= VDBITMAP_OWNED;
  }
  // The rest of the old last word, bit by bit.
  int32_t tail_end = used_words(old) * 32;
  if (tail_end > now) tail_end = now;
  for (int32_t bit = old; bit < tail_end; ++bit) {
    if (fill == 0)
      vdbitmap_clr(b, bit);
    else if (fill == 255)
      vdbitmap_set(b, bit);
  }
  // New whole words take the fill byte.
  int32_t first_new = used_words(old), last = used_words(now);
  if (last > first_new)
    std::memset(b->words + first_new, fill & 0xFF, static_cast<size_t>(last - first_new) * 4);
}

// Clears the caller's pointer too, so a second call does nothing.
extern "C" void vdbitmap_free(vdbitmap** bp) {
  if (bp == nullptr || *bp == nullptr) return;
  vdbitmap* b = *bp;
  *bp = nullptr;
  if (b->flags & VDBITMAP_OWNED) std::free(b->words);
  std::free(b);
}

extern "C" int32_t vdbitmap_isset(const vdbitmap* b, int32_t bit) {
  return (b->words[bit / 32] >> (bit % 32)) & 1;
}

extern "C" void vdbitmap_set(vdbitmap* b, int32_t bit) {
  b->words[bit / 32] |= 1u << (bit % 32);
  if (b->hwm == -1 || bit > b->hwm) b->hwm = bit;
  mark_dirty(b);
}

// The high-water mark is not lowered here; vdbitmap_sethwm recomputes it from the words.
extern "C" void vdbitmap_clr(vdbitmap* b, int32_t bit) {
  b->words[bit / 32] &= ~(1u << (bit % 32));
  mark_dirty(b);
}

extern "C" void vdbitmap_set_all(vdbitmap* b) {
  std::memset(b->words, 0xFF, static_cast<size_t>(used_words(b->nbits)) * 4);
  b->hwm = b->nbits - 1;
}

extern "C" void vdbitmap_clr_all(vdbitmap* b) {
  std::memset(b->words, 0, static_cast<size_t>(used_words(b->nbits)) * 4);
}

// A start at or past the end gives nbits + 1, while -1 means that the search found nothing.
extern "C" int32_t vdbitmap_next_set(const vdbitmap* b, int32_t start) {
  if (start < 0) start = 0;
  if (start >= b->nbits) return b->nbits + 1;
  int32_t nw = used_words(b->nbits);
  for (int32_t w = start / 32, from = start % 32; w < nw; ++w, from = 0) {
    int bit = lowest_from(b->words[w], from);
    if (bit >= 0) return w * 32 + bit;
  }
  return -1;
}

extern "C" int32_t vdbitmap_next_clr(const vdbitmap* b, int32_t start) {
  if (start < 0) start = 0;
  if (start >= b->nbits) return -1;
  int32_t nw = used_words(b->nbits);
  for (int32_t w = start / 32, from = start % 32; w < nw; ++w, from = 0) {
    int bit = lowest_from(~b->words[w], from);
    if (bit >= 0) return w * 32 + bit;
  }
  return -1;
}

// Scans down from the last word. With 40 bits and word 1 holding 0x10, the result is 32 + 31 - 27
// = 36; with no bit set it is -1.
extern "C" int32_t vdbitmap_sethwm(vdbitmap* b) {
  b->hwm = -1;
  for (int32_t w = used_words(b->nbits) - 1; w >= 0; --w) {
    uint32_t v = b->words[w];
    // Bits past nbits in the last word may be set by byte fills and must not count. A full last
    // word skips the mask, which would come out as 0.
    if (w == used_words(b->nbits) - 1 && b->nbits % 32 != 0) v &= (1u << (b->nbits % 32)) - 1;
    if (v != 0) {
      b->hwm = w * 32 + 31 - __builtin_clz(v);
      break;
    }
  }
  return b->hwm;
}
