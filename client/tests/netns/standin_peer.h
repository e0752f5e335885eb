// Stand-in peers of the client tests: children whose first output line is
// read with a deadline (the test-support library's).
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "ntest/peer.h"

namespace cbxtest {
using Peer = ntest::Child;

// The lines a stand-in has written to its log so far (none when the file
// is not there yet).
inline std::vector<std::string> log_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// How many of the lines begin with prefix, or hold text anywhere.
inline size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}
inline size_t lines_holding(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}
}  // namespace cbxtest
