// What libkesp takes from libhostbase beyond its common headers. A call that
// this build of libhostbase does not offer yet is served by a stand-in in
// hb_standin.cpp (selected by the build from libhostbase's headers), so the
// store's code calls one set of names either way.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hostbase/hostbase.h"
#ifdef KESP_HB_BITMAP_HEADER
#include KESP_HB_BITMAP_HEADER
#endif
#ifdef KESP_HB_KI_HEADER
#include KESP_HB_KI_HEADER
#endif
#ifdef KESP_HB_RENAME_HEADER
#include KESP_HB_RENAME_HEADER
#endif
#include "hostbase/paths.h"

#ifndef KESP_HB_BITMAP_HEADER
extern "C" {
typedef struct vdbitmap {
  int32_t flags;   // bit 0: words owned
  int32_t* dirty;  // set to 1 by every set and clear, or null
  int32_t count;
  int32_t hwm;
  uint32_t* words;
} vdbitmap;
vdbitmap* vdbitmap_new(int32_t count, uint32_t* words, int32_t fill, int32_t* dirty);
void vdbitmap_grow(vdbitmap* b, int32_t extra, int32_t fill);
void vdbitmap_free(vdbitmap** b);
int32_t vdbitmap_isset(vdbitmap* b, int32_t bit);
void vdbitmap_set(vdbitmap* b, int32_t bit);
void vdbitmap_clr(vdbitmap* b, int32_t bit);
int32_t vdbitmap_next_set(vdbitmap* b, int32_t start);
int32_t vdbitmap_next_clr(vdbitmap* b, int32_t start);
int32_t vdbitmap_sethwm(vdbitmap* b);
}
#endif

#ifndef KESP_HB_KI_HEADER
extern "C" {
uint32_t* ki_alloc(int32_t slots);
void ki_free(uint32_t* ki);
int32_t ki_newkey(uint32_t* ki);
int32_t ki_getslot(uint32_t* ki, int32_t key);
int32_t ki_getkey(uint32_t* ki, int32_t slot);
void ki_invalidate(uint32_t* ki, int32_t key);
}
#endif

#ifndef KESP_HB_RENAME_HEADER
extern "C" int vrdn_rename(const char* from, const char* to);
#endif

namespace kesp {
// Field access of a bitmap record.
inline uint32_t* bm_words(vdbitmap* b) { return b->words; }
#ifdef KESP_HB_BITMAP_HEADER
inline int32_t bm_count(const vdbitmap* b) { return b->nbits; }
#else
inline int32_t bm_count(const vdbitmap* b) { return b->count; }
#endif
inline int32_t bm_hwm(const vdbitmap* b) { return b->hwm; }
}  // namespace kesp
