// What libkesp takes from libhostbase beyond its umbrella header.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hostbase/hostbase.h"
#include "hostbase/lists.h"
#include "hostbase/paths.h"
#include "hostbase/osfacts.h"

namespace kesp {
// Field access of a bitmap record.
inline uint32_t* bm_words(vdbitmap* b) { return b->words; }
inline int32_t bm_count(const vdbitmap* b) { return b->nbits; }
inline int32_t bm_hwm(const vdbitmap* b) { return b->hwm; }
}  // namespace kesp
