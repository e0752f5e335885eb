// The storage client's save-session calls behind the save road's table.
#include "serverlink.h"

namespace {

// Until the storage client's save sessions are linked in, a session cannot
// be opened: every start is refused as a network error.
errinfo* no_init(const char*) {
  return err_setstr(ERRT_RPC, 1, "%s", "save sessions are not available in this build");
}
errinfo* no_start(const char*, const char*, int32_t, int32_t, int32_t, int32_t, int32_t*, int32_t, attr*,
                  int32_t*) {
  return err_setstr(ERRT_RPC, 1, "%s", "save sessions are not available in this build");
}
errinfo* no_end() { return err_setstr(ERRT_RPC, 1, "%s", "save sessions are not available in this build"); }
void no_exit() {}

const cbbsa_server_ops kClient = {no_init, no_start, no_end, no_exit};
const cbbsa_server_ops* g_ops = &kClient;

}  // namespace

const cbbsa_server_ops& cbbsa_server() { return *g_ops; }

const cbbsa_server_ops* cbbsa_set_server(const cbbsa_server_ops* ops) {
  const cbbsa_server_ops* old = g_ops;
  g_ops = ops ? ops : &kClient;
  return old;
}
