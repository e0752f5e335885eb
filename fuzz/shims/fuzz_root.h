// A private shim root for a fuzz target's process, made once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

inline const std::string& fuzz_root() {
  static const std::string dir = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ntshim-fuzz.XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    setenv("NTSHIM_ROOT", t.c_str(), 1);
    setenv("NTSHIM_SYSLOG", "0", 1);
    return t;
  }();
  return dir;
}

// Stores the input as the owner-only file `name` in the folder `sub` of the
// fuzz root (made where missing); false where it could not be written.
inline bool fuzz_store_file(const std::string& sub, const std::string& name, const uint8_t* data, size_t size) {
  std::string dir = fuzz_root() + "/" + sub;
  ::mkdir(dir.c_str(), 0777);
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = !size || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}
