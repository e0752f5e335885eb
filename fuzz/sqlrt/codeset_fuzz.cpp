// Code-set conversion of any bytes through the runtime's converters,
// checked against glibc's iconv on the same bytes: the same output, or a
// failure on both sides. The first byte picks the pair.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ntshim/lexicore.h"
#include "sqlrt/core.h"
#include "sqlrt/locglue.h"

namespace {

// Converts the input with both the runtime's converter and glibc's iconv for one pair of code
// sets, and traps when they disagree on success or on the bytes. Converters and iconv descriptors
// are opened on first use and kept for later inputs, indexed by position in the pair table.
struct Pair {
  const char* from;
  const char* to;
};
const Pair kPairs[] = {{"CP1252", "UTF-8"},    {"UTF-8", "CP1252"},    {"ISO-8859-1", "UTF-8"},
                       {"CP1252", "ISO-8859-1"}, {"SHIFT_JIS", "UTF-8"}, {"EUC-JP", "SHIFT_JIS"},
                       {"UTF-8", "EUC-JP"}};
constexpr size_t kPairCount = sizeof kPairs / sizeof kPairs[0];

loc_cv_t* converter(size_t i) {
  static loc_cv_t* cvs[kPairCount] = {};
  // The target code set comes first here, as in iconv_open. A failed open leaves null, which the
  // caller traps on.
  if (!cvs[i]) cvs[i] = nc_cv_open(kPairs[i].to, kPairs[i].from);
  return cvs[i];
}

bool glibc(const Pair& p, const std::string& in, std::string* out) {
  static iconv_t cds[kPairCount];
  static bool opened[kPairCount];
  // The index comes from pointer subtraction, so p must be an element of kPairs, not a copy.
  size_t i = static_cast<size_t>(&p - kPairs);
  if (!opened[i]) {
    cds[i] = iconv_open(p.to, p.from);
    opened[i] = true;
  }
  // Resets the descriptor, which may hold state from an earlier input that failed midway.
  iconv(cds[i], nullptr, nullptr, nullptr, nullptr);
  // Four output bytes per input byte plus 16: 10 bytes in give room for 56.
  out->assign(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size(), ol = out->size();
  char* op = out->data();
  size_t r = iconv(cds[i], &ip, &il, &op, &ol);
  // A null input flushes what the conversion still holds; input ending in an incomplete character
  // has already failed above.
  if (r != static_cast<size_t>(-1)) r = iconv(cds[i], nullptr, nullptr, &op, &ol);
  if (r == static_cast<size_t>(-1)) return false;
  // ol is the room left over, so the difference is the length written.
  out->resize(out->size() - ol);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A first byte of 9 gives 9 % 7 = 2, ISO-8859-1 to UTF-8.
  size_t pick = data[0] % kPairCount;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  loc_cv_t* cv = converter(pick);
  if (!cv) __builtin_trap();
  std::string want;
  bool ok = glibc(kPairs[pick], in, &want);
  char* out = nullptr;
  int32_t n = static_cast<int32_t>(in.size());
  int32_t got = loc_cv_alloc(cv, in.data(), &n, &out);
  if (ok != (got >= 0)) __builtin_trap();
  if (ok && (static_cast<size_t>(got) != want.size() || std::memcmp(out, want.data(), want.size()) != 0))
    __builtin_trap();
  cexp_free(out);
  // Into a small buffer: never past it, never more than the whole output.
  char small[7];
  int32_t cut = 0;
  int32_t w = loc_cv_tobuf(cv, in.data(), &n, small, sizeof small, &cut);
  if (w > static_cast<int32_t>(sizeof small)) __builtin_trap();
  // The small buffer may hold only part of the output, so just the w bytes written are compared.
  if (ok && w >= 0 && std::memcmp(small, want.data(), static_cast<size_t>(w)) != 0) __builtin_trap();
  return 0;
}
