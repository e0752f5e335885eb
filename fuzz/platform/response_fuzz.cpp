// Option parsing of an arbitrary response file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostbase/hostbase.h"

// Writes each input over one temporary file, names it in an "@" argument, then drains the options
// and after them the remaining arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char name[] = "/tmp/hb_resp_fuzz.XXXXXX";
  static std::string path = [] {
    int fd = mkstemp(name);
    close(fd);
    std::atexit([] { unlink(name); });
    return std::string(name);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string at = "@" + path;
  char prog[] = "prog";
  char* argv[] = {prog, at.data(), nullptr};
  getopt_init();
  int guard = 0;
  while (hb_getopt(2, argv, "ab:c") != -1)
    if (++guard > 100000) std::abort();
  // guard carries over from the option loop, so this aborts once both loops together pass 200000
  // steps.
  while (getarg(2, argv))
    if (++guard > 200000) std::abort();
  return 0;
}
