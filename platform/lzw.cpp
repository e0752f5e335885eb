// Reader of the LZW code stream of the Unix compress program in block mode
// with at most 12-bit codes (the data after its 3-byte header).
#include <cstdint>
#include <cstring>

#include "hostbase/compress.h"
#include "hostbase/dataarea.h"

namespace {

constexpr int kInitBits = 9;
constexpr int kMaxBits = 12;
constexpr int kMaxMaxCode = 1 << kMaxBits;  // 4096
constexpr int kClear = 256;
constexpr int kFirst = 257;
constexpr int kPrefixEntries = 5003;
constexpr int kSuffixStackBytes = 20012;  // 4096 suffix bytes, then the decoding stack

// Per-thread tables and bit-reader state, kept between calls.
struct LzwState {
  uint16_t prefix[kPrefixEntries];
  uint8_t suffix_stack[kSuffixStackBytes];
  int n_bits;
  int maxcode;
  int free_ent;
  int clear_flg;
  uint8_t buf[kMaxBits];
  int offset;  // bit offset in buf
  int size;    // usable bits in buf
};

void* lzw_t_init(dataarea_dtor* /*slot*/) { return xcalloc(1, sizeof(LzwState)); }

int maxcode_of(int bits) { return bits == kMaxBits ? kMaxMaxCode : (1 << bits) - 1; }

class CodeReader {
 public:
  CodeReader(LzwState& s, const uint8_t* in, int32_t len) : s_(s), in_(in), end_(in + (len > 0 ? len : 0)) {
    s_.n_bits = kInitBits;
    s_.maxcode = maxcode_of(kInitBits);
    s_.free_ent = kFirst;
    s_.clear_flg = 0;
    s_.offset = s_.size = 0;
  }

  // The next code, or -1 at the end of the input. Codes are served from
  // chunks of n_bits bytes; a width change or a clear drops the rest of the
  // chunk.
  int next() {
    if (s_.clear_flg > 0 || s_.offset >= s_.size || s_.free_ent > s_.maxcode) {
      if (s_.free_ent > s_.maxcode) {
        ++s_.n_bits;
        s_.maxcode = maxcode_of(s_.n_bits);
      }
      if (s_.clear_flg > 0) {
        s_.n_bits = kInitBits;
        s_.maxcode = maxcode_of(kInitBits);
        s_.clear_flg = 0;
      }
      int take = static_cast<int>(end_ - in_);
      if (take > s_.n_bits) take = s_.n_bits;
      if (take <= 0) return -1;
      std::memcpy(s_.buf, in_, static_cast<size_t>(take));
      in_ += take;
      s_.offset = 0;
      s_.size = (take << 3) - (s_.n_bits - 1);
      if (s_.offset >= s_.size) return -1;
    }
    int bit = s_.offset;
    const uint8_t* p = s_.buf + (bit >> 3);
    uint32_t w = p[0] | (uint32_t{p[1]} << 8);
    if ((bit & 7) + s_.n_bits > 16) w |= uint32_t{p[2]} << 16;
    int code = static_cast<int>((w >> (bit & 7)) & ((1u << s_.n_bits) - 1));
    s_.offset += s_.n_bits;
    return code;
  }

 private:
  LzwState& s_;
  const uint8_t* in_;
  const uint8_t* end_;
};

}  // namespace

extern "C" int32_t dcmprss(const char* in, int32_t inlen, char* out_, int32_t limit) {
  if (limit <= 0 || in == nullptr || out_ == nullptr) return 0;
  auto& s = *static_cast<LzwState*>(T_GetDataAreaPtr(lzw_t_init));
  auto* out = reinterpret_cast<uint8_t*>(out_);
  uint8_t* suffix = s.suffix_stack;
  uint8_t* stack = s.suffix_stack + kMaxMaxCode;
  uint8_t* stack_end = s.suffix_stack + kSuffixStackBytes;
  for (int c = 0; c < 256; ++c) {
    s.prefix[c] = 0;
    suffix[c] = static_cast<uint8_t>(c);
  }
  CodeReader rd(s, reinterpret_cast<const uint8_t*>(in), inlen);

  int oldcode = rd.next();
  if (oldcode < 0 || oldcode > 255) return 0;
  int finchar = oldcode;
  int64_t count = 0;
  out[count++] = static_cast<uint8_t>(finchar);

  int code;
  while ((code = rd.next()) >= 0) {
    if (code == kClear) {
      std::memset(s.prefix, 0, 256 * sizeof s.prefix[0]);
      s.clear_flg = 1;
      s.free_ent = kFirst - 1;
      if ((code = rd.next()) < 0) break;
    }
    // A code beyond the next free one cannot occur in a valid stream.
    if (code > s.free_ent) break;
    int incode = code;
    uint8_t* sp = stack;
    if (code >= s.free_ent) {
      *sp++ = static_cast<uint8_t>(finchar);
      code = oldcode;
    }
    // Prefix chains always point to smaller codes, so this ends within
    // 4096 steps and the stack (15916 bytes) cannot overflow.
    while (code >= 256 && sp < stack_end - 1) {
      *sp++ = suffix[code];
      code = s.prefix[code];
    }
    if (code >= 256) break;
    finchar = suffix[code];
    *sp++ = static_cast<uint8_t>(finchar);
    int64_t len = sp - stack;
    if (count + len > limit) {
      // Fill up to the limit; the result above it reports the overflow.
      int64_t total = count + len;
      while (count < limit) out[count++] = *--sp;
      return static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total);
    }
    while (sp > stack) out[count++] = *--sp;
    if (s.free_ent < kMaxMaxCode) {
      s.prefix[s.free_ent] = static_cast<uint16_t>(oldcode);
      suffix[s.free_ent] = static_cast<uint8_t>(finchar);
      ++s.free_ent;
    }
    oldcode = incode;
  }
  return static_cast<int32_t>(count);
}
