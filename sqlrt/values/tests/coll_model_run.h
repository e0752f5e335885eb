// The sqlite model of the collection tests (tools/coll_model.py) run on a
// script: "OK", or what differs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace colltest {

inline std::string run_coll_model(const std::string& script) {
  char path[] = "/tmp/coll_model_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  FILE* f = fdopen(fd, "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string cmd = std::string("python3 " SQLRT_TEST_TOOLS "/coll_model.py < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace colltest
