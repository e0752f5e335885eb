// The standard output of a shell command, without its trailing newlines,
// for the bench programs that ask a Python oracle or peer. Header-only.
#pragma once

#include <cstdio>
#include <string>

namespace ntbench {

inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ntbench
