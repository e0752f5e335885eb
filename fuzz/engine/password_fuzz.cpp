// The password modules' decoders from arbitrary bytes: verifier texts (and
// the check of a stored text against the key slot), and the configuration
// file's password lines read and written back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../shims/fuzz_root.h"
#include "hostbase/output.h"
#include "ntshim/files.h"
#include "password_internal.h"
#include "xfer/xfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool ready = [] {
    fuzz_root();
    std::string c = fuzz_root() + "/c";
    ::mkdir(c.c_str(), 0700);
    ntshim::files::set_drive('C', c);
    return true;
  }();
  (void)ready;
  Vflag = 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string stored = text.c_str();  // up to the first zero byte
    uint32_t it = 0;
    unsigned char salt[16], hash[32];
    bool v = xfer::parse_verifier(stored.c_str(), &it, salt, hash);
    if (v && (it == 0 || stored.size() <= 20)) __builtin_trap();
    // Derivations cost their iterations: only cheap ones are checked.
    if (!v || it <= 64) {
      assignEncryptedkey("fuzzkey");
      int32_t status = 0;
      (void)check_password("f", stored.c_str(), 0, &status);
      if (status != ASM_DONE) __builtin_trap();
    }
  } else {
    fuzz_store_file("c", "CORBELIN.CFG", data + 1, size - 1);
    clearEncryptedkey();
    (void)read_passwd();
    assignEncryptedkey("k");
    if (new_passwd() && read_passwd() != 1) __builtin_trap();  // the written line reads back
    if (std::strcmp(asm_state()->key, "k") != 0) __builtin_trap();
  }
  return 0;
}
