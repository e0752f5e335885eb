// A test service of our own: program kProg versions 1 and 2 on a TCP
// rendezvous and a UDP transport, each TCP connection served by
// svc_thread in a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "ntest/net.h"
#include "callnet/svc.h"
#include "hostbase/dataarea.h"

namespace cntest {

// Serves a small RPC program so client code can be tested against a live peer in the same process.
// The TestService constructor starts a main thread that creates both transports, and returns once
// their ports are known. That thread polls the two sockets: UDP calls are answered on it, while
// each accepted TCP connection goes to a further thread. Both routes end in dispatch, which
// decodes the argument, does the work and replies.
constexpr uint32_t kProg = 0x2F00CB01;

enum Proc : uint32_t {
  kNull = 0,
  kInc = 1,     // u_int -> u_int + 1
  kSleep = 2,   // u_int milliseconds -> void, after sleeping
  kWhoAmI = 3,  // void -> {flavour, authenticated, credential length}
  kEcho = 4,    // bytes -> the same bytes
};

struct WhoAmI {
  uint32_t flavour;
  uint32_t authenticated;
  uint32_t credlen;
};

// 127.0.0.1 at a port.
using ntest::loopback;

inline bool_t xdr_whoami(XDR* x, WhoAmI* w) {
  return xdr_u_int32_t(x, &w->flavour) && xdr_u_int32_t(x, &w->authenticated) && xdr_u_int32_t(x, &w->credlen);
}

// Starts with a null val so that XDR decoding allocates the storage; whoever decodes into it
// releases it with CN_SVC_FREEARGS, as kEcho does.
struct Bytes {
  char* val = nullptr;
  u_int len = 0;
};
inline bool_t xdr_blob(XDR* x, Bytes* b) { return xdr_bytes(x, &b->val, &b->len, ~0u); }

template <typename F>
inline xdrproc_t xp(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

// Versions 1 and 2 share this function and behave alike, as the version is not looked at.
// Arguments that do not decode get a decode error instead of a result.
inline void dispatch(struct cn_svc_req* rq, CN_SVCXPRT* x) {
  switch (rq->rq_proc) {
    case kNull:
      cn_svc_sendreply(x, xp(xdr_void), nullptr);
      return;
    case kInc: {
      u_int v = 0;
      if (!CN_SVC_GETARGS(x, xp(xdr_u_int), &v)) return cn_svcerr_decode(x);
      ++v;
      cn_svc_sendreply(x, xp(xdr_u_int), &v);
      return;
    }
    case kSleep: {
      u_int ms = 0;
      if (!CN_SVC_GETARGS(x, xp(xdr_u_int), &ms)) return cn_svcerr_decode(x);
      // Milliseconds to microseconds: 250 becomes 250000. The sleep blocks the serving thread, so
      // over UDP it also holds up the accepting of new TCP connections.
      usleep(ms * 1000);
      cn_svc_sendreply(x, xp(xdr_void), nullptr);
      return;
    }
    case kWhoAmI: {
      WhoAmI w{static_cast<uint32_t>(rq->rq_cred.oa_flavor), static_cast<uint32_t>(rq->rq_authenticated), 0};
      // Only with this flavour is rq_clntcred read as a svcauth_vrdn_cred; for others credlen
      // stays 0.
      if (rq->rq_cred.oa_flavor == AUTH_VRDN)
        w.credlen = static_cast<svcauth_vrdn_cred*>(rq->rq_clntcred)->len;
      cn_svc_sendreply(x, xp(xdr_whoami), &w);
      return;
    }
    case kEcho: {
      Bytes b;
      if (!CN_SVC_GETARGS(x, xp(xdr_blob), &b)) return cn_svcerr_decode(x);
      cn_svc_sendreply(x, xp(xdr_blob), &b);
      // Comes after the reply, which is encoded from this storage.
      CN_SVC_FREEARGS(x, xp(xdr_blob), &b);
      return;
    }
    default:
      cn_svcerr_noproc(x);
  }
}

class TestService {
 public:
  // protocol 0: no port-mapper registration; else registers TCP and UDP.
  explicit TestService(bool use_pmap = false) : pmap_(use_pmap) {
    // Local to the constructor and used by the thread through a reference, so the wait below must
    // not be dropped; run() leaves it alone once it is set.
    std::atomic<bool> ready{false};
    main_ = std::thread([this, &ready] { run(ready); });
    while (!ready.load()) std::this_thread::yield();
  }
  ~TestService() {
    // main_ is joined first: after that no accept_handler can add to conns_. A connection whose
    // svc_thread has not returned holds up the destructor.
    stop_.store(true);
    main_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& t : conns_) t.join();
  }
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t udp_port() const { return udp_port_; }
  bool registered() const { return registered_; }

  sockaddr_in addr(uint16_t port) const { return loopback(port); }

 private:
  static void accept_handler(CN_SVCXPRT* rv) {
    auto* self = static_cast<TestService*>(rv->xp_handler_ctx);
    int s = accept(rv->xp_sock, nullptr, nullptr);
    if (s < 0) return;
    std::lock_guard<std::mutex> g(self->lock_);
    self->conns_.emplace_back([s] {
      CN_SVCXPRT* c = cn_svcfd_create(s, 0, 0);
      if (c == nullptr) return;
      cn_svc_register(c, kProg, 1, dispatch, 0);
      cn_svc_register(c, kProg, 2, dispatch, 0);
      svc_thread(s);
    });
  }

  void run(std::atomic<bool>& ready) {
    CN_SVCXPRT* tcp = cn_svctcp_create(-1, 0, 0);
    CN_SVCXPRT* udp = cn_svcudp_create(-1);
    tcp_port_ = static_cast<uint16_t>(tcp->xp_port);
    udp_port_ = static_cast<uint16_t>(udp->xp_port);
    int tproto = pmap_ ? IPPROTO_TCP : 0, uproto = pmap_ ? IPPROTO_UDP : 0;
    registered_ = cn_svc_register(tcp, kProg, 1, dispatch, tproto) && cn_svc_register(tcp, kProg, 2, dispatch, tproto) &&
                  cn_svc_register(udp, kProg, 1, dispatch, uproto) && cn_svc_register(udp, kProg, 2, dispatch, uproto);
    // The rendezvous hands each connection to a thread of its own.
    tcp->xp_handler_ctx = this;
    tcp->xp_handler = accept_handler;
    ready.store(true);
    while (!stop_.load()) {
      // The 20 ms timeout bounds how long an idle loop takes to notice stop_.
      struct pollfd p[2] = {{tcp->xp_sock, POLLIN, 0}, {udp->xp_sock, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      cn_fd_set set{};
      for (auto& e : p)
        if (e.revents != 0) set.fd_array[set.fd_count++] = e.fd;
      cn_svc_getreqset(&set);
    }
    if (pmap_) {
      cn_svc_unregister(kProg, 1);
      cn_svc_unregister(kProg, 2);
    }
    // The transport is not destroyed here, so it must not keep a pointer to this object.
    tcp->xp_handler = nullptr;
    tcp->xp_handler_ctx = nullptr;
    T_threadexit();
  }

  bool pmap_;
  std::atomic<bool> stop_{false};
  std::thread main_;
  std::mutex lock_;
  std::vector<std::thread> conns_;
  uint16_t tcp_port_ = 0, udp_port_ = 0;
  bool registered_ = false;
};

}  // namespace cntest
