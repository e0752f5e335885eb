// Shared pieces of the decimal conversions.
#pragma once

#include <cstdint>

#include "sqlrt/decimal.h"

namespace decconv {

// Makes sure the calling thread's conversion buffer holds `n` characters
// (capacity at least 80, buffer capacity + 2 bytes), keeping its content.
// Null when the block or the memory cannot be had; *nomem tells which.
char* ensure_buffer(int32_t n, bool* noblock);

// Builds a decimal from a 64-bit magnitude and a sign (1 positive, 0 negative).
int32_t from_u64(uint64_t mag, int32_t sign, dec_t* r);

}  // namespace decconv
