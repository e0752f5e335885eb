// The hivecfg account store: the input is stored as the owner-only
// accounts file, then a few users are verified against it, one entry is
// written (which replaces the file) and verified again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_root.h"
#include "ntshim/hivecfg_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  if (!fuzz_store_file("hivecfg", "accounts", data, size)) return 0;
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
