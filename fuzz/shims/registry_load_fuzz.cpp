// The registry shim's RegLoadKey of a hive file: the input is the file
// loaded under HKEY_USERS, walked, then unloaded (written back).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_root.h"
#include "ntshim/registry.h"

namespace reg = ntshim::reg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_store_file("in", "load.hive", data, size)) return 0;
  const std::string file = fuzz_root() + "/in/load.hive";
  if (reg::load_key(reg::Root::Users, "S-1-5-21-9", file) != reg::kOk) return 0;
  reg::Key k;
  if (reg::open_key(reg::local_root(reg::Root::Users), "S-1-5-21-9", reg::kRead, k) == reg::kOk) {
    std::string name;
    for (uint32_t i = 0; i < 64 && reg::enum_value(k, i, name) == reg::kOk; ++i) {
    }
    for (uint32_t i = 0; i < 64 && reg::enum_key(k, i, name) == reg::kOk; ++i) {
    }
  }
  if (reg::unload_key(reg::Root::Users, "S-1-5-21-9") != reg::kOk) __builtin_trap();
  // The file written back loads again.
  if (reg::load_key(reg::Root::Users, "S-1-5-21-9", file) != reg::kOk) __builtin_trap();
  reg::unload_key(reg::Root::Users, "S-1-5-21-9");
  return 0;
}
