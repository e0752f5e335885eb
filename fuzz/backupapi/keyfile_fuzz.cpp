// The application key file's text: accepted only as 64 hex digits followed
// by line ends, and then decoded exactly; a refused text leaves the key.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cbbsa.h"

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  unsigned char key[32];
  memset(key, 0xA5, sizeof key);
  const int32_t rc = cbbsa_parse_application_key(text, size, key);
  bool well_formed = size >= 64;
  for (size_t i = 0; well_formed && i < size; ++i)
    well_formed = i < 64 ? hex(text[i]) >= 0 : (text[i] == '\n' || text[i] == '\r');
  if ((rc == 0) != well_formed) abort();
  for (int i = 0; i < 32; ++i) {
    const int want = rc == 0 ? hex(text[2 * i]) * 16 + hex(text[2 * i + 1]) : 0xA5;
    if (key[i] != want) abort();
  }
  return 0;
}
