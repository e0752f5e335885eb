// The registry shim's restore of a hive file (RegRestoreKey): the input is
// the file given to restore_key over a key with content; the key is then
// walked and saved again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_root.h"
#include "ntshim/registry.h"

namespace reg = ntshim::reg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_store_file("in", "restore.hive", data, size)) return 0;
  reg::Key root = reg::local_root(reg::Root::LocalMachine), k;
  if (reg::create_key(root, "FUZZ\\Target", reg::kAllAccess, {}, k) != reg::kOk) return 0;
  (void)reg::set_string(k, "kept", "unless restored");
  if (reg::restore_key(k, fuzz_root() + "/in/restore.hive") == reg::kOk) {
    std::string name;
    for (uint32_t i = 0; i < 64 && reg::enum_value(k, i, name) == reg::kOk; ++i) {
    }
    for (uint32_t i = 0; i < 64 && reg::enum_key(k, i, name) == reg::kOk; ++i) {
      reg::Key sub;
      (void)reg::open_key(k, name, reg::kRead, sub);
    }
    const std::string out = fuzz_root() + "/in/saved.hive";
    ::unlink(out.c_str());
    (void)reg::save_key(k, out);
  }
  return 0;
}
