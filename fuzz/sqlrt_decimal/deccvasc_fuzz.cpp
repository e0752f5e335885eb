// deccvasc reads outside text: any bytes give a normal-form value or an
// error with zero, and a parsed value survives the field text and the
// packed form unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sqlrt/decimal.h"

namespace {

void check_normal(const dec_t& d) {
  if (d.dec_pos == -1) {
    if (d.dec_ndgts != 0 || d.dec_exp != 0) std::abort();
    return;
  }
  if (d.dec_pos != 0 && d.dec_pos != 1) std::abort();
  if (d.dec_ndgts < 0 || d.dec_ndgts > DECSIZE) std::abort();
  if (d.dec_exp < -64 || d.dec_exp > 63) std::abort();
  if (d.dec_ndgts == 0) {
    if (d.dec_exp != -64 || d.dec_pos != 1) std::abort();
    return;
  }
  for (int i = 0; i < d.dec_ndgts; ++i)
    if (static_cast<unsigned char>(d.dec_dgts[i]) > 99) std::abort();
  if (d.dec_dgts[0] == 0 || d.dec_dgts[d.dec_ndgts - 1] == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  dec_t d;
  int32_t rc = deccvasc(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), &d);
  if (rc != 0) {
    if (d.dec_pos != 1 || d.dec_ndgts != 0 || d.dec_exp != -64) std::abort();
    return 0;
  }
  check_normal(d);
  if (d.dec_pos == -1) return 0;
  char field[200];
  if (dectoasc(&d, field, sizeof field, -1) == 0) {
    dec_t back;
    if (deccvasc(field, sizeof field, &back) != 0 || deccmp(&d, &back) != 0) std::abort();
  }
  // The packed form cannot tell a negative value with exponent 63 whose first
  // pair is 99 and which has more pairs from null: its first two bytes are 0.
  if (d.dec_pos == 0 && d.dec_exp == 63 && d.dec_dgts[0] == 99 && d.dec_ndgts > 1) return 0;
  char packed[17];
  stdecimal(&d, packed, sizeof packed);
  dec_t back;
  if (lddecimal(packed, sizeof packed, &back) != 0 || deccmp(&d, &back) != 0) std::abort();
  return 0;
}
