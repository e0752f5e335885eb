// Intrusive circular doubly linked list, key index and bitmaps.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// A list node, embedded at the start of the caller's records. A list is a
// head node whose links point to itself when it is empty.
typedef struct dlist {
  struct dlist* prev;
  struct dlist* next;
} dlist;

HB_EXPORT dlist* dlist_init(dlist* head);
// Links `node` before `pos`; returns node.
HB_EXPORT dlist* dlist_insert(dlist* node, dlist* pos);
// Unlinks `node`; returns its former next node.
HB_EXPORT dlist* dlist_remove(dlist* node);

// Key index: [0] slot count n, [1] head of the free list, then one entry per
// slot (low 16 bits: next free slot, or the slot itself when allocated; high
// 16 bits: the slot's sequence). A key is sequence * 65536 + slot; -1 is no
// key.
typedef uint32_t keyindex;

// A new index of n slots (at most 65535; more gives NULL with errno EINVAL).
HB_EXPORT keyindex* ki_alloc(uint32_t n);
HB_EXPORT void ki_free(keyindex* ki);
HB_EXPORT int32_t ki_newslot(keyindex* ki);
HB_EXPORT int32_t ki_newkey(keyindex* ki);
HB_EXPORT void ki_invalidate(keyindex* ki, int32_t key);
HB_EXPORT int32_t ki_getslot(const keyindex* ki, int32_t key);
HB_EXPORT int32_t ki_getkey(const keyindex* ki, int32_t slot);
// "ki_print: <key>, slot <slot>, seq <seq>" at diagnostic level 0.
HB_EXPORT void ki_print(int32_t key);
// ki_print for a watched key or slot and sequence (none is watched).
HB_EXPORT void ki_check(int32_t key);

// A bitmap over owned or caller-supplied 32-bit words; bit b is bit b % 32
// of word b / 32.
typedef struct vdbitmap {
  int32_t flags;    // VDBITMAP_OWNED: the record owns its words
  int32_t* dirty;   // set to 1 by every set and clear, or NULL
  int32_t nbits;    // bit count
  int32_t hwm;      // highest set bit recorded, -1 when none
  uint32_t* words;
} vdbitmap;

#define VDBITMAP_OWNED 1

// Without `words`, owns ((max(nbits, 1) + 31) / 32) words. A fill of 1
// leaves the words as they are; any other fill byte is stored in every byte
// of the (nbits + 31) / 32 words.
HB_EXPORT vdbitmap* vdbitmap_new(int32_t nbits, uint32_t* words, int32_t fill, int32_t* dirty);
HB_EXPORT void vdbitmap_grow(vdbitmap* b, int32_t extra, int32_t fill);
HB_EXPORT void vdbitmap_free(vdbitmap** b);
// Bits are not range-checked: keep them below nbits.
HB_EXPORT int32_t vdbitmap_isset(const vdbitmap* b, int32_t bit);
HB_EXPORT void vdbitmap_set(vdbitmap* b, int32_t bit);
HB_EXPORT void vdbitmap_clr(vdbitmap* b, int32_t bit);
HB_EXPORT void vdbitmap_set_all(vdbitmap* b);
HB_EXPORT void vdbitmap_clr_all(vdbitmap* b);
// First set bit at or after start (whole words are searched, so the result
// may lie at or above nbits); nbits + 1 when start is not below nbits; -1
// when none.
HB_EXPORT int32_t vdbitmap_next_set(const vdbitmap* b, int32_t start);
// First clear bit at or after start; -1 when start is not below nbits or
// none is found.
HB_EXPORT int32_t vdbitmap_next_clr(const vdbitmap* b, int32_t start);
// Recomputes and returns the high-water mark.
HB_EXPORT int32_t vdbitmap_sethwm(vdbitmap* b);

HB_END_DECLS
