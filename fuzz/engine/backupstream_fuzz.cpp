// The backup-stream reader (BackupWrite's parser) over arbitrary bytes, in
// pieces of a size the input chooses, onto a scratch file; and the EA list.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ntshim/backupstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char t[] = "/tmp/bsfuzz.XXXXXX";
    int fd = mkstemp(t);
    if (fd >= 0) close(fd);
    return std::string(t);
  }();
  std::vector<ntshim::backup::Ea> eas;
  ntshim::backup::decode_eas(data, size, &eas);
  if (size < 1) return 0;
  int fd = open(path.c_str(), O_RDWR | O_TRUNC);
  if (fd < 0) return 0;
  uint32_t step = data[0] % 37 + 1;
  void* ctx = nullptr;
  for (size_t off = 1; off < size; off += step) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, size - off)), w = 0;
    if (!BackupWrite(fd, data + off, n, &w, 0, 1, &ctx)) break;
  }
  BackupWrite(fd, nullptr, 0, nullptr, 1, 0, &ctx);
  // Read it back whole.
  uint8_t buf[256];
  uint32_t got = 0;
  void* rctx = nullptr;
  for (int i = 0; i < 64 && BackupRead(fd, buf, sizeof buf, &got, 0, 1, &rctx) && got; ++i) {
  }
  BackupRead(fd, nullptr, 0, nullptr, 1, 0, &rctx);
  close(fd);
  return 0;
}
