// The SQL runtime's transport layer opened and closed for a test or a
// benchmark: every driver, the caller's own process as the client. For
// programs that link the runtime (this header needs its headers).
#pragma once

#include <stdint.h>

#include <cstring>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

namespace ntest {

// One call of the layer outside any association; ASF_Call's result, its
// code in *asfcode.
inline int32_t asf_call_global(asfreq_t* r, int32_t* asfcode) {
  asfctx_t c{};
  c.flags = 1;
  c.timeout = -1;
  int32_t rc = ASF_Call(&c, r);
  if (asfcode) *asfcode = c.asfcode;
  return rc;
}

// Opens the layer for every driver; as asf_call_global.
inline int32_t asf_open_every_driver(int32_t* asfcode = nullptr) {
  static asf_tpentry_t every{};
  asfreq_t r{};
  if (asf_req_init(ASF_GLOBINIT, &r) != 0) return -1;
  r.u.mode = 0x11;
  r.u.globinit.count = 1;
  r.u.globinit.entries = &every;
  return asf_call_global(&r, asfcode);
}

// A connect request's service record for "sqlexec" with a login and its
// options record, over texts of its own (the records point into them: after
// a copy or a change of a text, fill() sets them from the texts again).
struct SqlexecRecords {
  std::string user, pw, version = "9.201", opaque = "RDS#R000000", proto = "sqli";
  std::string server, value = "stores";
  srv_service_t svc{};
  srv_opts_t opts{};
  SqlexecRecords(std::string u, std::string p, std::string srv)
      : user(std::move(u)), pw(std::move(p)), server(std::move(srv)) {
    fill();
  }
  void fill() {
    svc = srv_service_t{};
    std::strcpy(svc.name, "sqlexec");
    svc.version = version.data();
    svc.opaque = opaque.data();
    svc.proto = proto.data();
    svc.protonum = 303;
    svc.login.flag = 1;
    svc.login.user = user.data();
    svc.login.password = pw.empty() ? nullptr : pw.data();
    svc.layers.level1 = svc.layers.level2 = -1;
    opts = srv_opts_t{2, 3, server.data(), value.data(), nullptr, nullptr, nullptr, nullptr};
  }
};

// Closes the layer again; as asf_call_global.
inline int32_t asf_close(int32_t* asfcode = nullptr) {
  asfreq_t r{};
  asf_req_init(ASF_GLOBTERM, &r);
  return asf_call_global(&r, asfcode);
}

}  // namespace ntest
