// A private shim root for a fuzz target's process, made once.
#pragma once

#include <cstdlib>
#include <string>

inline const std::string& fuzz_root() {
  static const std::string dir = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ntshim-fuzz.XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    setenv("NTSHIM_ROOT", t.c_str(), 1);
    setenv("NTSHIM_SYSLOG", "0", 1);
    return t;
  }();
  return dir;
}
