// idxrescue's number prompts over random input lines.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "rescue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  FILE* out = fopen("/dev/null", "w");
  if (!in || !out) return 0;
  std::string v;
  // Both passes read the same stream, so the prompt with a default starts where the one without
  // stopped.
  for (const char* dflt : {static_cast<const char*>(nullptr), "0"}) {
    if (read_number(in, out, "Enter a number", dflt, &v)) {
      // An accepted answer must be decimal digits only and not empty.
      for (char c : v)
        if (c < '0' || c > '9') __builtin_trap();
      if (v.empty()) __builtin_trap();
    }
  }
  fclose(in);
  fclose(out);
  return 0;
}
