// The protocol trace over hostile settings and data: the SQLIDEBUG value
// (outside input: its file name is bounded or refused), connection events
// with long names, and buffers sent and received. Files are made in a
// private working directory; names with '/' are not tried.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/trace.h"

namespace {

bool g_ready = [] {
  char tmpl[] = "/tmp/sqtracefuzzXXXXXX";
  return mkdtemp(tmpl) && chdir(tmpl) == 0;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready || size < 2) return 0;
  size_t vlen = data[0] % 64;
  if (size < 1 + vlen) return 0;
  std::string value(reinterpret_cast<const char*>(data + 1), vlen);
  if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1 + vlen);
  size_t left = size - 1 - vlen;
  setenv("SQLIDEBUG", value.c_str(), 1);
  sqtrace_init();
  std::string a(rest, left / 2), b(rest + left / 2, left - left / 2);
  sqtrace_conn(static_cast<int32_t>(left % 3), a.c_str(), b.c_str(), static_cast<int32_t>(left));
  sqtrace_send(rest, static_cast<int32_t>(left), CheckOsInit(), nullptr);
  sqtrace_recv(static_cast<int32_t>(left), rest, CheckOsInit(), nullptr);
  sqtrace_end();
  // Remove what was written (the composed name ends in the process id).
  std::string pid = "_" + std::to_string(getpid());
  for (const char* pre : {value.c_str() + (value.size() > 1 && value[1] == ':' ? 2 : 1)})
    if (!value.empty()) unlink((std::string(pre) + pid).c_str());
  return 0;
}
