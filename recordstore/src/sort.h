// External sort of stored files of small plain records (sort.cpp).
#pragma once

#include "internal.h"

namespace kesp {

// Sorts src into the empty file *dst by key; after an odd number of merge
// passes the result is in a second scratch file, whose handle then
// replaces *dst (the first is removed). src must be flushed.
int32_t kesp_sort(int32_t src, int32_t* dst, const kesp_key& key);
// Replaces the file of *ofn by its sorted copy under the same name, opened
// again in the same mode (*ofn is the new handle).
int32_t kesp_sort_inplace(int32_t* ofn, const kesp_key& key);
// The pivot generator: state = (state * 1103515245 + 12345) mod 2^31.
uint32_t sort_random();
void sort_seed(uint32_t s);

}  // namespace kesp
