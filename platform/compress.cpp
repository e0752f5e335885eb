// Block compressor of the save stream: groups of 16 items (literal bytes and
// 2-byte copies of 3 to 18 bytes) behind a little-endian control word. The
// copies address a 4096-entry table of earlier positions (512 sets of 8
// ways) that the encoder and the decoder keep identically.
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "hostbase/compress.h"

namespace {

constexpr int kMaxLen = 18;
constexpr int kMinLen = 3;
constexpr int kGroup = 16;
constexpr int kGroupOut = kGroup * kMaxLen;  // 288: most a group can expand to
constexpr uint8_t kInitText[kMaxLen + 1] = "abcdefghijklmnopqr";

struct PositionTable {
  const uint8_t* entry[4096];
  unsigned way = 0;  // one way counter shared by all sets

  PositionTable() {
    for (auto& e : entry) e = kInitText;
  }
  static unsigned set_of(const uint8_t* p) {
    int32_t x = ((int32_t{p[0]} * 16) ^ p[1]) * 16 ^ p[2];
    return static_cast<unsigned>((x * -417) >> 4) & 0x1FF;
  }
  void insert_into(unsigned set, const uint8_t* p) {
    entry[set * 8 + way] = p;
    way = (way + 1) & 7;
  }
  void insert(const uint8_t* p) { insert_into(set_of(p), p); }
  // The table updates both sides make at a copy starting at p.
  void at_copy(unsigned searched_set, const uint8_t* p, int pending) {
    if (pending == 1) {
      insert(p - 1);
    } else if (pending >= 2) {
      insert(p - 2);
      insert(p - 1);
    }
    insert_into(searched_set, p);
  }
  // ... and at a literal at p (the pending count already raised).
  void at_literal(const uint8_t* p, int pending) {
    if (pending >= 3) insert(p - 2);
  }
};

// The longest match for cur among the 8 ways of a set (the lowest way among
// equal lengths), as length << 3 | way, length 0 to 18. The first 16 bytes
// of every way are compared at once without branches (a branch per way
// mispredicts on text); only ways equal in all 16 are measured further.
// Every entry and cur have 18 readable bytes.
inline unsigned best_match(const uint8_t* const* ways, const uint8_t* cur) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur));
  unsigned key = 0, full = 0;
#pragma GCC unroll 8
  for (unsigned w = 0; w < 8; ++w) {
    __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ways[w]));
    unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(q, c)));
    unsigned len = static_cast<unsigned>(__builtin_ctz(~eq));  // at most 16
    full |= unsigned{len == 16} << w;
    // Longer wins; among equal lengths the lower way (larger 7 - w).
    unsigned k = (len << 3) | (7 - w);
    key = k > key ? k : key;
  }
  if (full == 0) return (key & ~7u) | (7 - (key & 7));
  unsigned best = 16, bestway = static_cast<unsigned>(__builtin_ctz(full));
  for (unsigned m = full; m != 0; m &= m - 1) {
    unsigned w = static_cast<unsigned>(__builtin_ctz(m));
    const uint8_t* q = ways[w];
    unsigned len = q[16] != cur[16] ? 16 : q[17] != cur[17] ? 17 : 18;
    if (len > best) {
      best = len;
      bestway = w;
      if (len == kMaxLen) break;
    }
  }
  return best << 3 | bestway;
}

inline void put_ctl(uint8_t* at, unsigned ctl) {
  at[0] = static_cast<uint8_t>(ctl);
  at[1] = static_cast<uint8_t>(ctl >> 8);
}

}  // namespace

extern "C" int32_t cv_compress(const char* in_, char* out_, int32_t inlen, int32_t outcap) {
  if (in_ == nullptr || out_ == nullptr || inlen <= 34 || int64_t{outcap} <= int64_t{inlen} + 34) return -1;
  const auto* in = reinterpret_cast<const uint8_t*>(in_);
  auto* out = reinterpret_cast<uint8_t*>(out_);
  PositionTable t;
  int64_t op = 2, ctlpos = 0;
  unsigned ctl = 0;
  int items = 0, pending = 0;
  const int64_t n = inlen;
  int64_t r = 0;
  while (r < n) {
    int best = 0;
    unsigned set = 0, bestway = 0;
    if (r <= n - kMaxLen) {
      const uint8_t* cur = in + r;
      set = PositionTable::set_of(cur);
      unsigned m = best_match(t.entry + set * 8, cur);
      best = static_cast<int>(m >> 3);
      bestway = m & 7;
    }
    if (best >= kMinLen) {
      unsigned idx = set * 8 + bestway;
      out[op++] = static_cast<uint8_t>(((idx >> 8) << 4) | static_cast<unsigned>(best - kMinLen));
      out[op++] = static_cast<uint8_t>(idx);
      ctl |= 1u << items;
      t.at_copy(set, in + r, pending);
      pending = 0;
      r += best;
    } else {
      out[op++] = in[r];
      ++pending;
      t.at_literal(in + r, pending);
      ++r;
    }
    bool near_end = n - r < kGroupOut;
    if (++items == kGroup) {
      put_ctl(out + ctlpos, ctl);
      if (op > n) return -1;
      ctlpos = op;
      op += 2;
      ctl = 0;
      items = 0;
    } else if (near_end && op > n) {
      return -1;
    }
  }
  if (items > 0) {
    put_ctl(out + ctlpos, ctl | (0xFFFFu << items));
  } else {
    op -= 2;  // a reserved control word with no item after it
  }
  if (op > n) return -1;
  return static_cast<int32_t>(op);
}

extern "C" int32_t cv_decompress(const char* in_, int32_t inlen, char* out_, int32_t outcap) {
  if (in_ == nullptr || inlen < 0) return -1;
  if (inlen == 0) return 0;
  if (out_ == nullptr) return -1;
  const auto* in = reinterpret_cast<const uint8_t*>(in_);
  auto* out = reinterpret_cast<uint8_t*>(out_);
  const int64_t n = inlen, cap = outcap;
  PositionTable t;
  int64_t ip = 0, op = 0;
  int pending = 0;
  while (ip < n) {
    // A group writes at most 288 bytes: keep it inside the output.
    if (op + kGroupOut > cap) return -1;
    if (n - ip < 2) return -1;
    unsigned ctl = in[ip] | (unsigned{in[ip + 1]} << 8);
    ip += 2;
    const bool whole = n - ip >= 2 * kGroup;  // no bound checks needed in this group
    for (int i = 0; i < kGroup; ++i) {
      if (!whole && ip == n) break;
      if (ctl & (1u << i)) {
        if (!whole && n - ip < 2) return -1;
        unsigned b0 = in[ip], b1 = in[ip + 1];
        ip += 2;
        int len = static_cast<int>(b0 & 0x0F) + kMinLen;
        unsigned idx = ((b0 & 0xF0) << 4) | b1;
        const uint8_t* src = t.entry[idx];
        uint8_t* dst = out + op;
        if (src == kInitText || reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src) >= kMaxLen) {
          // No overlap: move 18 bytes at once (the group's room covers them).
          std::memcpy(dst, src, kMaxLen);
        } else {
          for (int k = 0; k < len; ++k) dst[k] = src[k];  // overlapping copies repeat
        }
        t.at_copy(idx >> 3, dst, pending);
        pending = 0;
        op += len;
      } else {
        out[op] = in[ip++];
        ++pending;
        t.at_literal(out + op, pending);
        ++op;
      }
    }
    if (op > cap - kGroupOut) return -1;
  }
  return static_cast<int32_t>(op);
}
