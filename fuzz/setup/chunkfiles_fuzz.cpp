// The reader of the server's record of its spaces ("Chunk" and "Mchunk"
// lines) that the delete road takes chunk files from.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "instapp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dbsetup-fuzz.XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    setenv("NTSHIM_ROOT", t.c_str(), 1);
    return t;
  }();
  const std::string file = dir + "/vtcfg_fuzz.0";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!ok) return 0;
  for (const std::string& p : dbsetup::CInstApp::ChunkFilesOf(file))
    if (p.empty()) std::abort();  // an empty path would name nothing
  return 0;
}
