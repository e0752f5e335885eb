// The hivecfg credential store: the input is stored as the user's
// owner-only credentials file, then read for a few hosts, written once
// (which replaces it) and read again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_root.h"
#include "ntshim/hivecfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz_root() + "/hivecfg";
  static bool made = [&] { return std::system(("mkdir -p '" + dir + "'").c_str()) == 0; }();
  (void)made;
  std::string path = dir + "/credentials." + std::to_string(static_cast<unsigned>(geteuid()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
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
