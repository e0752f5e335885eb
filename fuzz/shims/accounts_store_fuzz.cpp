// The hivecfg account store: the input is stored as the owner-only
// accounts file, then a few users are verified against it, one entry is
// written (which replaces the file) and verified again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_root.h"
#include "ntshim/hivecfg_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string dir = fuzz_root() + "/hivecfg";
  static bool made = [&] { return std::system(("mkdir -p '" + dir + "'").c_str()) == 0; }();
  (void)made;
  std::string path = dir + "/accounts";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  for (const char* user : {"ann", "", "a:b"}) {
    int32_t uid = -7;
    if (hivecfg_account_verify(user, "pw", &uid) == 0 && !*user) __builtin_trap();
  }
  if (hivecfg_account_set("bob", "secret", 5) == 0) {
    int32_t uid = 0;
    if (hivecfg_account_verify("bob", "secret", &uid) != 0 || uid != 5) __builtin_trap();
    if (hivecfg_account_verify("bob", "Secret", nullptr) == 0) __builtin_trap();
  }
  return 0;
}
