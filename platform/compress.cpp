// Block compressor of the save stream: groups of 16 items (literal bytes and
// 2-byte copies of 3 to 18 bytes) behind a little-endian control word. The
// copies address a 4096-entry table of earlier positions (512 sets of 8
// ways) that the encoder and the decoder keep identically.
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include <utility>

#include "hostbase/compress.h"

namespace {

constexpr int kMaxLen = 18;
constexpr int kMinLen = 3;
constexpr int kGroup = 16;
constexpr int kGroupOut = kGroup * kMaxLen;  // 288: most a group can expand to
constexpr uint8_t kInitText[kMaxLen + 1] = "abcdefghijklmnopqr";

// The key of position p: its three bytes, the first lowest.
inline uint32_t key_at(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

// The set of the three bytes of a position.
inline unsigned set_of_bytes(int32_t b0, int32_t b1, int32_t b2) {
  int32_t x = ((b0 * 16) ^ b1) * 16 ^ b2;
  return static_cast<unsigned>((x * -417) >> 4) & 0x1FF;
}

// The set of position p (three bytes from p).
inline unsigned set_of(const uint8_t* p) { return set_of_bytes(p[0], p[1], p[2]); }

// The set of a position from its key.
inline unsigned set_of_key(uint32_t k) {
  return set_of_bytes(static_cast<int32_t>(k & 0xFF), static_cast<int32_t>((k >> 8) & 0xFF),
                      static_cast<int32_t>(k >> 16));
}

// The encoder's table: per set, the first three bytes of each way (its
// key) and its offset in the input, in one 64-byte line. The eight ways are
// tested for a match of the minimum length with two vector compares; only
// ways that pass are measured. The initial text has an offset of its own.
struct alignas(64) EncodeSet {
  uint32_t key[8];
  uint32_t off[8];
};
constexpr uint32_t kInitOff = 0xFFFFFFFF;  // inputs stay below 2 GiB

// The ways of a set whose key is `key`, one bit each.
[[gnu::always_inline]] inline unsigned ways_with(const EncodeSet& s, uint32_t key) {
  const __m128i c3 = _mm_set1_epi32(static_cast<int>(key));
  const auto* k = reinterpret_cast<const __m128i*>(s.key);
  unsigned lo = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(k), c3))));
  unsigned hi = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(k + 1), c3))));
  return lo | hi << 4;
}

// The longest match for cur (whose key is `key`) among the 8 ways of a set
// (the lowest way among equal lengths), as length << 3 | way; 0 when no way
// matches the minimum length. Every entry and cur have 18 readable bytes.
[[gnu::always_inline]] inline unsigned best_match(const EncodeSet& s, uint32_t key, const uint8_t* cur,
                                                  const uint8_t* base) {
  unsigned cand = ways_with(s, key);
  if (cand == 0) return 0;
  // Bytes 0-15 and 2-17 compared at once: bit i of `eq` is byte i, bits
  // 16 and 17 bytes 16 and 17.
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur));
  const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + 2));
  unsigned best = 0, bestway = 0;
  for (; cand != 0; cand &= cand - 1) {
    unsigned w = static_cast<unsigned>(__builtin_ctz(cand));
    const uint8_t* q = s.off[w] == kInitOff ? kInitText : base + s.off[w];
    const unsigned e0 = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), c)));
    const unsigned e2 = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)), c2)));
    const unsigned eq = e0 | (e2 >> 14) << 16;
    const unsigned len = static_cast<unsigned>(__builtin_ctz(~eq));  // 3 to 18 (bit 18 is clear)
    if (len > best) {  // ascending ways: the lowest wins among equals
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

// The decoder. Every item puts exactly one position into the table, its
// own start (a literal's once its next two bytes are known, before any
// later copy looks), in the order of the items; so the shared way counter
// of item j is j mod 8, and within a group the way of item i is i mod 8.
//
// A whole group is decoded as four runs of four items: the run's four
// control bits pick one of 16 straight-line decoders (one indirect jump
// per four items instead of a hard-to-predict branch per item); which
// positions each item inserts is fixed by the run's bits, except for the
// literals pending from before the run.
struct Pos {
  const uint8_t* ip;
  uint8_t* dst;
};
constexpr unsigned kRun = 4;

// Literal items immediately before item j of a run's bits (j if all are).
constexpr unsigned literals_before(unsigned bits, unsigned j) {
  unsigned l = 0;
  while (l < j && ((bits >> (j - 1 - l)) & 1) == 0) ++l;
  return l;
}

template <unsigned Bits, unsigned Base, unsigned J>
[[gnu::always_inline]] inline void decode_item(const uint8_t*& ip, uint8_t*& dst, const uint8_t** t, unsigned pending) {
  constexpr unsigned lits = literals_before(Bits, J);
  constexpr bool open = lits == J;  // the literals before the run join these
  constexpr unsigned w0 = (Base + J) & 7, w1 = (Base + J - 1) & 7, w2 = (Base + J - 2) & 7;
  if constexpr (((Bits >> J) & 1) == 0) {
    *dst = *ip++;
    if constexpr (lits >= 2) {
      t[set_of(dst - 2) * 8 + w2] = dst - 2;
    } else if constexpr (open) {
      if (pending + lits >= 2) t[set_of(dst - 2) * 8 + w2] = dst - 2;
    }
    ++dst;
  } else {
    const unsigned b0 = ip[0], b1 = ip[1];
    ip += 2;
    const unsigned idx = ((b0 & 0xF0) << 4) | b1;
    const uint8_t* src = t[idx];
    const unsigned len = (b0 & 0x0F) + kMinLen;
    if (src != kInitText && reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src) < kMaxLen) {
      for (unsigned k = 0; k < len; ++k) dst[k] = src[k];  // overlapping copies repeat
    } else {
      // No overlap: move 18 bytes at once (the group's room covers them).
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2)));
    }
    if constexpr (lits >= 2) {
      t[set_of(dst - 2) * 8 + w2] = dst - 2;
      t[set_of(dst - 1) * 8 + w1] = dst - 1;
    } else if constexpr (lits == 1 && !open) {
      t[set_of(dst - 1) * 8 + w1] = dst - 1;
    } else if constexpr (open) {
      if (pending + lits >= 2) t[set_of(dst - 2) * 8 + w2] = dst - 2;
      if (pending + lits >= 1) t[set_of(dst - 1) * 8 + w1] = dst - 1;
    }
    t[(idx & ~7u) | w0] = dst;
    dst += len;
  }
}

template <unsigned Bits, unsigned Base, unsigned... J>
Pos decode_run(const uint8_t* ip, uint8_t* dst, const uint8_t** t, unsigned pending,
               std::integer_sequence<unsigned, J...>) {
  (decode_item<Bits, Base, J>(ip, dst, t, pending), ...);
  return {ip, dst};
}

using RunDecoder = Pos (*)(const uint8_t*, uint8_t*, const uint8_t**, unsigned);
struct RunDecoders {
  RunDecoder f[1u << kRun];
};

template <unsigned Base, unsigned... Bits>
constexpr RunDecoders run_decoders(std::integer_sequence<unsigned, Bits...>) {
  return RunDecoders{{[](const uint8_t* ip, uint8_t* dst, const uint8_t** t, unsigned pending) {
    return decode_run<Bits, Base>(ip, dst, t, pending, std::make_integer_sequence<unsigned, kRun>{});
  }...}};
}
// Runs start at item 0, 4, 8 or 12 of a group: ways from 0 or 4.
constexpr auto kRuns0 = run_decoders<0>(std::make_integer_sequence<unsigned, 1u << kRun>{});
constexpr auto kRuns4 = run_decoders<4>(std::make_integer_sequence<unsigned, 1u << kRun>{});

}  // namespace

namespace {

// The encoder. probe > 0: at the first group end at or past `probe` input
// bytes, a block whose output is not yet smaller than the input it took is
// given up (-1) there instead of at its end.
//
// Table updates: a copy at p puts the literals pending before it (p - 2
// and p - 1 when two or more, p - 1 when one) and then p into the table; a
// literal puts the position two before it once three literals are pending.
// Every insert takes the next way of one counter shared by all sets. The
// keys and sets of the last two positions are kept, so an insert computes
// nothing again; the table, the way counter and the positions live in
// locals the output's byte stores cannot alias.
int32_t encode(const char* in_, char* out_, int32_t inlen, int32_t outcap, int64_t probe) {
  if (in_ == nullptr || out_ == nullptr || inlen <= 34 || int64_t{outcap} <= int64_t{inlen} + 34) return -1;
  const auto* in = reinterpret_cast<const uint8_t*>(in_);
  auto* out = reinterpret_cast<uint8_t*>(out_);
  EncodeSet sets[512];
  {
    const uint32_t k = key_at(kInitText);
    for (auto& s : sets) {
      for (auto& e : s.key) e = k;
      for (auto& e : s.off) e = kInitOff;
    }
  }
  unsigned way = 0;
  auto put = [&sets, &way](unsigned set, uint32_t key, int64_t pos) {
    sets[set].key[way] = key;
    sets[set].off[way] = static_cast<uint32_t>(pos);
    way = (way + 1) & 7;
  };
  int64_t op = 2, ctlpos = 0;
  unsigned ctl = 0;
  int items = 0, pending = 0;
  const int64_t n = inlen;
  int64_t r = 0;
  // Set and key of the position before (1) and two before (2) this one.
  unsigned s1 = 0, s2 = 0;
  uint32_t k1 = 0, k2 = 0;
  while (r < n) {
    // A run of literals (positions whose set holds no way with their key)
    // in a loop of its own with few values live, up to the item before a
    // group's end and short of the block's last group: the same items and
    // table updates as the loop below, which takes the position that ends
    // the run.
    while (items < kGroup - 1 && n - r > kGroupOut + kMaxLen) {
      uint32_t w;
      std::memcpy(&w, in + r, 4);
      const uint32_t k = w & 0xFFFFFFu;
      const unsigned set = set_of_key(k);
      if (ways_with(sets[set], k) != 0) break;
      out[op++] = in[r];
      if (++pending >= 3) put(s2, k2, r - 2);
      ++r;
      ++items;
      s2 = s1;
      k2 = k1;
      s1 = set;
      k1 = k;
    }
    int best = 0;
    unsigned s0 = 0, bestway = 0;
    uint32_t k0 = 0;
    if (r <= n - kMaxLen) {
      const uint8_t* cur = in + r;
      uint32_t w;
      std::memcpy(&w, cur, 4);
      k0 = w & 0xFFFFFFu;
      s0 = set_of_key(k0);
      unsigned m = best_match(sets[s0], k0, cur, in);
      best = static_cast<int>(m >> 3);
      bestway = m & 7;
    } else if (r <= n - kMinLen) {
      k0 = key_at(in + r);
      s0 = set_of_key(k0);
    }
    if (best >= kMinLen) {
      unsigned idx = s0 * 8 + bestway;
      out[op++] = static_cast<uint8_t>(((idx >> 8) << 4) | static_cast<unsigned>(best - kMinLen));
      out[op++] = static_cast<uint8_t>(idx);
      ctl |= 1u << items;
      if (pending == 1) {
        put(s1, k1, r - 1);
      } else if (pending >= 2) {
        put(s2, k2, r - 2);
        put(s1, k1, r - 1);
      }
      put(s0, k0, r);
      pending = 0;
      r += best;
    } else {
      out[op++] = in[r];
      if (++pending >= 3) put(s2, k2, r - 2);
      ++r;
    }
    s2 = s1;
    k2 = k1;
    s1 = s0;
    k1 = k0;
    bool near_end = n - r < kGroupOut;
    if (++items == kGroup) {
      put_ctl(out + ctlpos, ctl);
      if (op > n) return -1;
      if (probe > 0 && r >= probe) {
        if (op >= r) return -1;
        probe = 0;
      }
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

}  // namespace

extern "C" int32_t cv_compress(const char* in, char* out, int32_t inlen, int32_t outcap) {
  return encode(in, out, inlen, outcap, 0);
}

extern "C" int32_t cv_compress_early(const char* in, char* out, int32_t inlen, int32_t outcap, int32_t probe) {
  return encode(in, out, inlen, outcap, probe > 0 ? probe : 0);
}

extern "C" int32_t cv_decompress(const char* in_, int32_t inlen, char* out_, int32_t outcap) {
  if (in_ == nullptr || inlen < 0) return -1;
  if (inlen == 0) return 0;
  if (out_ == nullptr) return -1;
  const auto* in = reinterpret_cast<const uint8_t*>(in_);
  auto* out = reinterpret_cast<uint8_t*>(out_);
  const int64_t n = inlen, cap = outcap;
  const uint8_t* t[4096];
  for (auto& e : t) e = kInitText;
  int64_t ip = 0, op = 0;
  unsigned pending = 0;  // literals not yet in the table (only 0, 1, 2 or more matter)
  while (ip < n) {
    // A group writes at most 288 bytes: keep it inside the output.
    if (op + kGroupOut > cap) return -1;
    if (n - ip < 2) return -1;
    const unsigned ctl = in[ip] | (unsigned{in[ip + 1]} << 8);
    ip += 2;
    if (n - ip >= 2 * kGroup) {  // a whole group: no bound checks needed
      Pos p{in + ip, out + op};
      for (unsigned r = 0; r < kGroup / kRun; ++r) {
        const unsigned bits = (ctl >> (r * kRun)) & ((1u << kRun) - 1);
        p = (r % 2 == 0 ? kRuns0 : kRuns4).f[bits](p.ip, p.dst, t, pending);
        const unsigned top = bits << (32 - kRun);  // literals closing the run
        pending = top == 0 ? pending + kRun : static_cast<unsigned>(__builtin_clz(top));
        if (pending > 2) pending = 2;
      }
      ip = p.ip - in;
      op = p.dst - out;
    } else {
      for (unsigned i = 0; i < kGroup && ip < n; ++i) {
        uint8_t* dst = out + op;
        const unsigned w = i & 7;
        if (ctl & (1u << i)) {
          if (n - ip < 2) return -1;
          const unsigned b0 = in[ip], b1 = in[ip + 1];
          ip += 2;
          const unsigned len = (b0 & 0x0F) + kMinLen;
          const unsigned idx = ((b0 & 0xF0) << 4) | b1;
          const uint8_t* src = t[idx];
          if (src == kInitText || reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src) >= kMaxLen) {
            std::memcpy(dst, src, kMaxLen);
          } else {
            for (unsigned k = 0; k < len; ++k) dst[k] = src[k];
          }
          if (pending >= 2) t[set_of(dst - 2) * 8 + ((w - 2) & 7)] = dst - 2;
          if (pending >= 1) t[set_of(dst - 1) * 8 + ((w - 1) & 7)] = dst - 1;
          t[(idx & ~7u) | w] = dst;
          pending = 0;
          op += len;
        } else {
          *dst = in[ip++];
          if (pending >= 2) t[set_of(dst - 2) * 8 + ((w - 2) & 7)] = dst - 2;
          ++pending;
          ++op;
        }
      }
    }
    if (op > cap - kGroupOut) return -1;
  }
  return static_cast<int32_t>(op);
}
