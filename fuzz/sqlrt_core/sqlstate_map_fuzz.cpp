// The SQLSTATE map file (a data file of the installation): any bytes are
// loaded as the map and looked up, including codes around the records.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sqlrt/core.h"

namespace {

std::string g_file = [] {
  char tmpl[] = "/tmp/sqmapfuzzXXXXXX";
  if (!mkdtemp(tmpl)) return std::string();
  std::string dir = tmpl;
  std::string msg = dir + "/msg";
  if (mkdir(msg.c_str(), 0700) != 0) return std::string();
  setenv("DALTRIXDIR", dir.c_str(), 1);
  static std::string top = dir;
  std::atexit([] { std::system(("rm -rf " + top).c_str()); });
  return msg + "/cdtoxmsg.pam";
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_file.empty()) return 0;
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  sqlstate_map_free();
  char state[6];
  for (int32_t code : {0, 100, -1, -201, -937, INT32_MIN, INT32_MAX})
    sqlstate_lookup(state, code, "", nullptr);
  if (size >= 14) {
    int32_t code = static_cast<int32_t>(uint32_t{data[10]} << 24 | uint32_t{data[11]} << 16 |
                                        uint32_t{data[12]} << 8 | data[13]);
    sqlstate_lookup(state, code, "01004", nullptr);
  }
  return 0;
}
