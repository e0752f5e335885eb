// The service's receive and dispatch loop fed by a peer: the input is what
// a client sends on a connection (record-marking fragments holding calls),
// served among others (records gathered without waiting) or by svc_thread
// (decoded as they are read), and the same bytes as one datagram to a UDP
// transport. Calls are authenticated (AUTH_UNIX, flavour 30013 and its
// cache) and dispatched to procedures that decode numbers, byte strings
// and strings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "callnet/svc.h"
#include "hostbase/dataarea.h"

namespace {

constexpr uint32_t kProg = 0x2F00CB01;

template <typename F>
xdrproc_t xp(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

struct Blob {
  char* val = nullptr;
  u_int len = 0;
};
bool_t xdr_blob(XDR* x, Blob* b) { return xdr_bytes(x, &b->val, &b->len, 65536); }

void dispatch(struct cn_svc_req* rq, CN_SVCXPRT* x) {
  switch (rq->rq_proc) {
    case 0:
      cn_svc_sendreply(x, xp(xdr_void), nullptr);
      return;
    case 1: {
      u_int v = 0;
      if (!CN_SVC_GETARGS(x, xp(xdr_u_int), &v)) return cn_svcerr_decode(x);
      ++v;
      cn_svc_sendreply(x, xp(xdr_u_int), &v);
      return;
    }
    case 2: {
      Blob b;
      if (!CN_SVC_GETARGS(x, xp(xdr_blob), &b)) {
        CN_SVC_FREEARGS(x, xp(xdr_blob), &b);
        return cn_svcerr_decode(x);
      }
      cn_svc_sendreply(x, xp(xdr_blob), &b);
      CN_SVC_FREEARGS(x, xp(xdr_blob), &b);
      return;
    }
    case 3: {
      char* s = nullptr;
      if (CN_SVC_GETARGS(x, xp(xdr_wrapstring), &s)) {
        char name[256];
        svc_req_client(rq, name);
        cn_svc_sendreply(x, xp(xdr_wrapstring), &s);
      } else {
        cn_svcerr_decode(x);
      }
      CN_SVC_FREEARGS(x, xp(xdr_wrapstring), &s);
      return;
    }
    default:
      cn_svcerr_noproc(x);
  }
}

void drain(int s) {
  char buf[65536];
  while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

bool still_there(CN_SVCXPRT* x, int sock) {
  rpc_t* r = get_rpc_svc_t_varp();
  for (CN_SVCXPRT* t : r->xports)
    if (t == x && t->xp_sock == sock) return true;
  return false;
}

void register_progs(CN_SVCXPRT* x) {
  cn_svc_register(x, kProg, 1, dispatch, 0);
  cn_svc_register(x, kProg, 2, dispatch, 0);
}

CN_SVCXPRT* g_udp = nullptr;
int g_udp_client = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Replies that are not taken give up quickly.
  cn_svc_set_conn_limits(20, 20, 1u << 20);
  g_udp = cn_svcudp_create(-1);
  register_progs(g_udp);
  g_udp_client = socket(AF_INET, SOCK_DGRAM, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  bool threaded = size > 0 && (data[0] & 1) != 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (size > 0 && send(sv[1], data, size, MSG_NOSIGNAL) < 0) {
  }
  shutdown(sv[1], SHUT_WR);
  // A transport closes its socket when it goes.
  bool made = false;
  if (threaded) {
    std::thread t([&] {
      CN_SVCXPRT* x = cn_svcfd_create(sv[0], 0, 0);
      if (x == nullptr) return;
      made = true;
      register_progs(x);
      svc_thread(sv[0]);  // ends with the peer's end of input
    });
    t.join();
  } else {
    CN_SVCXPRT* x = cn_svcfd_create(sv[0], 0, 0);
    if (x != nullptr) {
      made = true;
      register_progs(x);
      for (int i = 0; i < 64 && still_there(x, sv[0]); ++i) {
        cn_svc_getreq(sv[0]);
        drain(sv[1]);
      }
      if (still_there(x, sv[0])) svc_invalidate(x);
    }
  }
  if (!made) close(sv[0]);
  close(sv[1]);
  // The same bytes as one datagram.
  if (size <= 8800 && g_udp != nullptr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_udp->xp_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(g_udp_client, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(size))
      cn_svc_getreq(g_udp->xp_sock);
    drain(g_udp_client);
  }
  return 0;
}
