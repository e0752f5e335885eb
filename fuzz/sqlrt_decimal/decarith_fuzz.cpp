// The arithmetic on records of any bytes (as lddecimal can give from a
// hostile packed value, or a caller's own record): no operation reads or
// writes past the records, and on records in the value range (pairs 0 to
// 99, count 0 to 16) every result is in normal form or an error with the
// exponent clamped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sqlrt/decimal.h"

namespace {

bool valid(const dec_t& d) {
  if (d.dec_pos == -1) return true;
  if (d.dec_ndgts < 0 || d.dec_ndgts > DECSIZE) return false;
  for (int i = 0; i < d.dec_ndgts; ++i)
    if (static_cast<unsigned char>(d.dec_dgts[i]) > 99) return false;
  return true;
}

void check_result(const dec_t& r, int32_t rc) {
  if (r.dec_pos == -1) {
    if (r.dec_ndgts != 0 || r.dec_exp != 0 || rc != 0) std::abort();
    return;
  }
  if (r.dec_ndgts < 0 || r.dec_ndgts > DECSIZE || r.dec_exp < -64 || r.dec_exp > 63) std::abort();
  if (r.dec_ndgts == 0) {
    if (r.dec_exp != -64 || r.dec_pos != 1) std::abort();
    return;
  }
  for (int i = 0; i < r.dec_ndgts; ++i)
    if (static_cast<unsigned char>(r.dec_dgts[i]) > 99) std::abort();
  if (r.dec_dgts[0] == 0) std::abort();
  // Zeros at the end only with sixteen pairs (left by rounding).
  if (r.dec_dgts[r.dec_ndgts - 1] == 0 && r.dec_ndgts != DECSIZE) std::abort();
  if (rc != 0 && rc != DEC_E_OVERFLOW && rc != DEC_E_UNDERFLOW && rc != DEC_E_ZERODIV) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 * sizeof(dec_t)) return 0;
  dec_t a, b;
  std::memcpy(&a, data, sizeof a);
  std::memcpy(&b, data + sizeof a, sizeof b);
  // Signs other than 1, 0 and -1 are outside the type; keep them to those.
  for (dec_t* d : {&a, &b}) d->dec_pos = static_cast<int16_t>(d->dec_pos == -1 ? -1 : d->dec_pos & 1);
  const bool in_range = valid(a) && valid(b);
  int32_t (*const ops[])(const dec_t*, const dec_t*, dec_t*) = {decadd, decsub, decmul, decdiv};
  for (auto op : ops) {
    dec_t r;
    std::memset(&r, 0x5A, sizeof r);
    int32_t rc = op(&a, &b, &r);
    // A divisor whose pairs are all zero is a zero divisor whatever its count.
    if (in_range) check_result(r, rc);
    dec_t x = a;
    (void)op(&x, &b, &x);  // into the first operand
  }
  (void)deccmp(&a, &b);
  return 0;
}
