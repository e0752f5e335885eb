// Key files for the tests: the same two keys the stand-in cbxd and agent
// are given.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qevtest {

inline const unsigned char* client_key() {
  static unsigned char k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(0xA0 + i * 3);
  return k;
}
inline const unsigned char* server_key() {
  static unsigned char k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(0x5C ^ (i * 11));
  return k;
}

inline std::string hex(const unsigned char* k, int n = 32) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", k[i]);
    s += b;
  }
  return s;
}

// Writes a key file of the given mode; returns its path.
inline std::string write_keys(const std::string& dir, mode_t mode = 0600, const std::string& name = "keys") {
  std::string path = dir + "/" + name;
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::string text = "# test keys\nclient " + hex(client_key()) + "\nserver " + hex(server_key()) + "\n";
  if (fd >= 0) {
    (void)!write(fd, text.data(), text.size());
    fchmod(fd, mode);
    close(fd);
  }
  return path;
}

}  // namespace qevtest
