// What the SQL benchmarks read of the stand-in server's run: the number of
// exchanges in its JSON-lines log, and the calling thread's CPU time.
// Header-only.
#pragma once

#include <time.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace ntbench {

inline size_t peer_exchanges(const std::string& log) {
  std::ifstream f(log);
  size_t n = 0;
  std::string l;
  while (std::getline(f, l))
    if (l.find("\"n\":") != std::string::npos) ++n;
  return n;
}

inline double thread_cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace ntbench
