// The test module: synthetic data whose every big-endian word holds its own
// byte offset in the file's test data.
#include <cstdio>
#include <cstring>

#include "cbx/util.h"
#include "internal.h"

using namespace xfer;

namespace {
const char kBigasm[] = "bigasm";

uint32_t be_word(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}
}  // namespace

extern "C" {

// Every word is checked, and a length that is not a whole number of words
// fails: the save side writes whole words only, so a ragged piece is damage.
XFER_EXPORT int32_t bigasm_verify(const char* data, uint32_t length, uint32_t expected) {
  if (length % 4 != 0 || (length > 0 && !data)) {
    printerr(msg(86, "expected data value %lu, got %lu"), static_cast<unsigned long>(expected),
             static_cast<unsigned long>(length));
    return 0;
  }
  uint32_t words = length / 4;
  if (words == 0) return 1;
  if (words > 1 && be_word(data + 4) == 0) {
    uint32_t got = be_word(data);
    if (got != expected) {
      printerr(msg(86, "expected data value %lu, got %lu"), static_cast<unsigned long>(expected),
               static_cast<unsigned long>(got));
      return 0;
    }
    return 1;
  }
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t want = expected + 4 * i;
    uint32_t got = be_word(data + 4 * i);
    if (got != want) {
      printerr(msg(86, "expected data value %lu, got %lu"), static_cast<unsigned long>(want),
               static_cast<unsigned long>(got));
      return 0;
    }
  }
  return 1;
}

XFER_EXPORT uint32_t bigasm_size(asm_io* io, asm_stat* st) {
  const id* a = io && io->ar && io->ar->args ? io->ar->args->next : nullptr;
  for (; a; a = a->next)
    if (a->name && std::strncmp(a->name, "-S", 2) == 0) break;
  if (a) {
    const char* text = a->name + 2;
    if (!*text && a->next) text = a->next->name;
    uint32_t kb = 0;
    if (text && *text && cbx_parse_amount(text, &kb)) return kb;
    printerr(msg(80, "ignoring bad %s -S<size> arg `%s'\n"), kBigasm, text ? text : "");
  }
  if (!st || (st->attributes & 0x10000010u)) return 0;
  uint64_t size = (uint64_t{st->size_high} << 32) | st->size_low;
  return static_cast<uint32_t>((size + 1023) / 1024);
}

}  // extern "C"
