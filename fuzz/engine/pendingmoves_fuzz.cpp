// The pending-moves store of the files shim read back from arbitrary
// bytes (listing only; nothing is moved).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ntshim/win32files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    char tmpl[] = "/tmp/pmfuzz.XXXXXX";
    std::string r = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("NTSHIM_ROOT", r.c_str(), 1);
    mkdir((r + "/files").c_str(), 0700);
    return r;
  }();
  std::string file = root + "/files/pending_moves";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) < 0) {
    close(fd);
    return 0;
  }
  close(fd);
  size_t total = 0;
  for (const auto& m : ntshim::files::pending_moves()) total += m.from.size() + m.to.size();
  if (total > size) __builtin_trap();  // what is listed comes from the bytes given
  return 0;
}
