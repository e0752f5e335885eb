// Bytes as lower-case hex, for comparing wire bytes with expected ones.
#pragma once

#include <cstdio>
#include <string>

inline std::string hex_of(const std::string& b) {
  std::string s;
  char h[4];
  for (unsigned char c : b) {
    std::snprintf(h, sizeof h, "%02x", c);
    s += h;
  }
  return s;
}
