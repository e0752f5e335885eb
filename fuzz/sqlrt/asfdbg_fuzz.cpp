// DALTRIXASFDBG values: the parser of categories, options and file name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../sqlrt/connect/csm_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string v(reinterpret_cast<const char*>(data), size);
  v = v.substr(0, v.find('\0'));
  int32_t cat = 0, opt = 0;
  std::string file;
  char bad = 0;
  if (asf_parse_debug(v.c_str(), &cat, &opt, &file, &bad) == 0 && (cat & ~0x17) != 0) __builtin_trap();
  if ((opt & ~0x06) != 0) __builtin_trap();
  return 0;
}
