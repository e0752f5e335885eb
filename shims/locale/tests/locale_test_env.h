// Test set-up of the locale library: the compiled test locales (LOCPATH)
// and the oracle scripts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "ntest/command.h"

// glibc keeps a locale-path list of each newlocale() under LOCPATH that
// LeakSanitizer reports as lost; it is glibc's, not ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace loctest {

inline void use_test_locales() { setenv("LOCPATH", NT_TEST_LOCPATH, 1); }

inline std::vector<std::string> run_python(const std::string& script, const std::string& args) {
  return ntest::output_lines("python3 " + std::string(NT_LOCALE_TESTS) + "/" + script + " " + args);
}

inline std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

inline std::string hex(const std::string& s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

}  // namespace loctest
