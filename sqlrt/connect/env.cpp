// Environment lookup of the runtime.
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

extern "C" {

// The process environment; the registry's environment table joins later.
char* dlx_getenv(const char* name) {
  if (!name || !*name) return nullptr;
  return cexp_getenv(name);
}

}  // extern "C"
