// What libkesp takes from libhostbase beyond its umbrella header. A call
// that this build of libhostbase does not offer yet is served by a
// stand-in in hb_standin.cpp (the build selects it from libhostbase's
// headers), so the store's code calls one set of names either way.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hostbase/hostbase.h"
#include "hostbase/lists.h"
#include "hostbase/paths.h"
#ifdef KESP_HB_RENAME_HEADER
#include KESP_HB_RENAME_HEADER
#else
extern "C" int vrdn_rename(const char* from, const char* to);
#endif

namespace kesp {
// Field access of a bitmap record.
inline uint32_t* bm_words(vdbitmap* b) { return b->words; }
inline int32_t bm_count(const vdbitmap* b) { return b->nbits; }
inline int32_t bm_hwm(const vdbitmap* b) { return b->hwm; }
}  // namespace kesp
