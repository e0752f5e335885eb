// The directive scanner and parser over arbitrary text, as a directive
// file (containment check on) and as prototype text, then ASMINHERIT.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostbase/output.h"
#include "xfer/xfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine's messages are dropped (libFuzzer's and the sanitizers'
  // reports still reach standard error).
  static bool quiet = [] {
    set_vfprintf([](FILE*, const char*, va_list) { return 0; });
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* f = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
  if (!f) return 0;
  asm_directives da{};
  asm_parse_stream(f, "/fuzz/dir/cbx.dir", &da);
  std::fclose(f);
  std::string mem = text;  // memory text stops at its first NUL
  protomem_nochdir(mem.c_str(), "fuzz");
  std::strcpy(getName(), "\\");
  char* enc = encode_asminherit(&da);
  if (enc) {
    setenv("ASMINHERIT", enc + 11, 1);
    asm_directives back{};
    decode_asminherit(&back);
    free_directives(&back, nullptr);
    std::free(enc);
    unsetenv("ASMINHERIT");
  }
  free_directives(&da, nullptr);
  protoreset();
  *getIgnor() = 0;
  return 0;
}
