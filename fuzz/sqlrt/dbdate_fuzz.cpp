// DBDATE texts of any bytes: the date format built from them stays within
// its 17 bytes and names each of day, month and year once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));
  setenv("DBDATE", text.c_str(), 1);
  if (getncxfmt() == 0 && datefmt_state.order_known) {
    const char* f = datefmt_state.format;
    if (!f || std::strlen(f) > 17) __builtin_trap();
    int seen = 0;
    for (int i = 0; i < 3; ++i) seen |= 1 << datefmt_state.order[i];
    if (seen != 0xE) __builtin_trap();
  }
  return 0;
}
