// The file access layer: status queries by path kind, enumeration, the
// pseudo root and volumes, handle I/O and the walk's directory access.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hostbase/paths.h"
#include "internal.h"

extern "C" {

XFER_EXPORT int32_t win32_access(const char* path) {
  FILE* f = path ? vdfopen(path, "r") : nullptr;
  if (!f) return -1;
  std::fclose(f);
  return 0;
}

}  // extern "C"
