// Request decoding of the service: the input is one call message as a
// datagram brings it; it is decoded and authenticated (AUTH_UNIX and
// flavour-30013 bodies, the credential cache).
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "callnet/callmsg.h"
#include "callnet/svc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char credarea[32748];
  static char verfarea[400];
  static char xverf[400];
  alignas(16) static char clntcred[400];
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  struct rpc_msg msg {};
  msg.rm_call.cb_cred.oa_base = credarea;
  msg.rm_call.cb_verf.oa_base = verfarea;
  if (cn_xdr_callmsg(&x, &msg)) {
    CN_SVCXPRT t{};
    t.xp_sock = -1;
    t.xp_verf.oa_base = xverf;
    struct cn_svc_req rq {};
    rq.rq_clntcred = clntcred;
    rq.rq_xprt = &t;
    svc_authenticate(&rq, &msg);
    if (rq.rq_clntcred != clntcred) std::free(rq.rq_clntcred);
    svcauth_vrdn_purge(&t);
  }
  xdr_destroy(&x);
  return 0;
}
