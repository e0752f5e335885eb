// The call of the authentication library for a server entry's settings.
// The library is loaded for each call from an absolute path given by the
// setting SQLAUTHLIB (default: the installation's DALTRIXDIR "/lib/
// vornauth.so"), never by a bare name through the search path, so that no
// library of the same name in another directory can be run in its place.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

std::string auth_library_path() {
  const char* set = dlx_getenv("SQLAUTHLIB");
  if (set && *set) return set[0] == '/' ? std::string(set) : std::string();
  const char* dir = dlx_getenv("DALTRIXDIR");
  if (!dir || dir[0] != '/') return {};
  return std::string(dir) + "/lib/vornauth.so";
}

}  // namespace

extern "C" int32_t sq_auth_call(void* settings) {
  if (!settings) return 0;
  char copy[SQ_AUTH_COPY];
  std::memcpy(copy, settings, sizeof copy);
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  if (st->st_srvenum) return 1;
  std::string path = auth_library_path();
  if (path.empty()) return 0;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 0;
  auto entry = reinterpret_cast<int (*)(char*)>(dlsym(lib, "sqlauth"));
  if (!entry) {
    dlclose(lib);
    return 1;
  }
  int32_t rc = entry(copy);
  std::memcpy(settings, copy, sizeof copy);
  static_cast<char*>(settings)[SQ_AUTH_COPY - 1] = '\0';
  dlclose(lib);
  return rc;
}
