// Names of the pseudo volumes from arbitrary bytes: REGISTRY: names mapped
// to files (never outside the profiles for a name with "..") and
// REPAIRDISK: names mapped into the repair directory.
#include <cstdint>
#include <cstring>
#include <string>

#include "../shims/fuzz_root.h"
#include "hostbase/output.h"
#include "xfer/xfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  Vflag = 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  if (text.size() > 1000) return 0;
  for (const char* prefix : {"REGISTRY:\\", "REPAIRDISK:\\", ""}) {
    std::string name = prefix + text;
    char out[1100];
    if (expand_registry_path(name.c_str(), out)) {
      if (std::strstr(out, "/../") || std::strlen(out) >= 1024) __builtin_trap();
    }
    asm_stat st{};
    (void)reg_getstats(name.c_str(), &st);
    if (is_repairdisk_path(name.c_str())) {
      (void)repairdisk_getstats(name.c_str(), &st);
      (void)repairdisk_findfirst(name.c_str(), &st);
      (void)repairdisk_filepath(name.c_str(), out);
    }
  }
  return 0;
}
