// The storage client's save-session calls behind the save road's table.
#include "serverlink.h"

#include <string.h>

#include "callnet/xdrfr.h"
#include "cbx/mmdbclnt.h"
#include "cbx/session.h"

namespace {

errinfo* client_init(const char* server) { return cbx_init(server); }

errinfo* client_start(const char* client, const char* ssname, int32_t name_space, int32_t mode, int32_t v1,
                      int32_t v2, int32_t* save_time, int32_t level, attr* attributes, int32_t* eflag) {
  // The size estimate the server returns is not used.
  return cbx_start(client, ssname, static_cast<uint32_t>(name_space), mode, v1, v2, save_time, nullptr, level,
                   attributes, eflag);
}

errinfo* client_end() {
  ctxstatus status;
  memset(&status, 0, sizeof status);
  errinfo* e = cbx_end(&status);
  // The final status is not used; what cbx_end put in it is freed.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_ctxstatus), reinterpret_cast<char*>(&status));
  return e;
}

void client_exit() { cbx_exit(); }

uint32_t client_server_ssid(const char* server, const char* client, int32_t save_time) {
  if (!is_magic1()) return 0;
  mmdb_server(server);
  ss_t* ss = fetchss_time(client, static_cast<uint32_t>(save_time), 0);
  const uint32_t id = ss ? ss->ssid : 0;
  if (ss) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_ss_t), ss);
  return id;
}

const cbbsa_server_ops kClient = {client_init, client_start, client_end, client_exit, client_server_ssid};
const cbbsa_server_ops* g_ops = &kClient;

}  // namespace

const cbbsa_server_ops& cbbsa_server() { return *g_ops; }

const cbbsa_server_ops* cbbsa_set_server(const cbbsa_server_ops* ops) {
  const cbbsa_server_ops* old = g_ops;
  g_ops = ops ? ops : &kClient;
  return old;
}
