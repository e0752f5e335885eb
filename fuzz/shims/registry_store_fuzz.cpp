// The registry shim's hive files: the input is stored as the local
// machine's hive, then its keys and values are walked through the API (and
// one value written, which stores the hive again).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_root.h"
#include "ntshim/registry.h"

namespace reg = ntshim::reg;

namespace {

void walk(const reg::Key& k, int depth, int& budget) {
  if (depth > 6) return;
  reg::KeyInfo info;
  (void)reg::query_info(k, info);
  std::string sd;
  (void)reg::get_security(k, sd);
  for (uint32_t i = 0; i < 64 && budget > 0; ++i, --budget) {
    std::string name;
    std::string data;
    uint32_t type = 0;
    if (reg::enum_value(k, i, name, &type, &data) != reg::kOk) break;
    std::string text;
    (void)reg::get_string(k, name, text);
    uint32_t v;
    (void)reg::get_dword(k, name, v);
  }
  for (uint32_t i = 0; i < 64 && budget > 0; ++i, --budget) {
    std::string name;
    if (reg::enum_key(k, i, name) != reg::kOk) break;
    reg::Key sub;
    if (reg::open_key(k, name, reg::kRead, sub) == reg::kOk) walk(sub, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz_root() + "/registry/local";
  static bool made = [&] { return std::system(("mkdir -p '" + dir + "'").c_str()) == 0; }();
  (void)made;
  {
    std::ofstream f(dir + "/HKLM.reg", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  reg::Key root = reg::local_root(reg::Root::LocalMachine);
  int budget = 2000;
  walk(root, 0, budget);
  reg::Key k;
  if (reg::create_key(root, "FUZZ\\Written", reg::kAllAccess, {}, k) == reg::kOk) {
    (void)reg::set_string(k, "v", "text");
    int b = 200;
    walk(root, 0, b);
  }
  return 0;
}
