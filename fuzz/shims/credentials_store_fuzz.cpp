// The hivecfg credential store: the input is stored as the user's
// owner-only credentials file, then read for a few hosts, written once
// (which replaces it) and read again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_root.h"
#include "ntshim/hivecfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name = "credentials." + std::to_string(static_cast<unsigned>(geteuid()));
  if (!fuzz_store_file("hivecfg", name, data, size)) return 0;
  for (const char* host : {"hosta", "HOSTA", "", "h%20x", "a-very-long-host-name-over-19"}) {
    hivecfg_netrc r{};
    std::snprintf(r.host, sizeof r.host, "%s", host);
    if (DltxRegNetrc(1, &r) == 0) {
      if (!std::memchr(r.login, 0, sizeof r.login) || !std::memchr(r.password, 0, sizeof r.password) ||
          !std::memchr(r.askpass, 0, sizeof r.askpass))
        __builtin_trap();
    }
  }
  hivecfg_netrc w{};
  std::snprintf(w.host, sizeof w.host, "hosta");
  std::snprintf(w.login, sizeof w.login, "ann");
  std::snprintf(w.password, sizeof w.password, "p w%%:");
  if (DltxRegSetNetrc(&w) == 0) {
    hivecfg_netrc r{};
    std::snprintf(r.host, sizeof r.host, "hosta");
    if (DltxRegNetrc(1, &r) != 0 || std::strcmp(r.password, "p w%:") != 0) __builtin_trap();
  }
  return 0;
}
