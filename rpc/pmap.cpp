// Port-mapper and rpcbind clients, universal addresses and broadcast calls.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <rpc/pmap_rmt.h>
#include <rpc/rpcb_prot.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "callnet/callmsg.h"
#include "callnet/clnt.h"
#include "callnet/pmap.h"
#include "cn_rpc.h"
#include "hostbase/catalog.h"
#include "hostbase/errinfo.h"
#include "hostbase/output.h"

namespace {

// Consulted by cn_pmap_getport when the port mapper gives no port; null means there is no
// fallback.
std::atomic<pmap_fallback_fn> g_fallback{nullptr};
// Host byte order. 0 means no override, so pmap_port falls back to the environment or to 111.
std::atomic<uint16_t> g_pmap_port{0};
std::atomic<uint16_t> g_rpcb_port{0x901A};

// Guards g_bc_nets and g_bc_port, which cn_set_broadcast_nets replaces together while broadcasts
// may be reading them.
std::mutex g_bc_lock;
std::vector<in_addr> g_bc_nets;
uint16_t g_bc_port = 111;

// A port set through cn_pmap_set_port wins over the environment. CBX_PMAP_PORT is read once, on
// the first call without an override, so later changes to it have no effect. Values outside 1 to
// 65535 are ignored: "65536" or "abc" (which parses as 0) leaves 111.
uint16_t pmap_port() {
  uint16_t p = g_pmap_port.load();
  if (p != 0) return p;
  static std::once_flag once;
  static uint16_t env = 111;
  std::call_once(once, [] {
    if (const char* v = std::getenv("CBX_PMAP_PORT")) {
      long n = std::strtol(v, nullptr, 10);
      if (n > 0 && n < 65536) env = static_cast<uint16_t>(n);
    }
  });
  return env;
}

const struct timeval kT5 = {5, 0};

// Tells pmap_set_local and cn_pmap_unset whether a UDP call to the local port mapper is worth
// trying. A zero or negative count from get_myaddrs gives false.
bool has_ip() {
  cn_myaddrs cur{};
  int n = get_myaddrs(&cur);
  for (int i = 0; i < n; ++i)
    if (cur.first[i].family == AF_INET) return true;
  return false;
}

// Returns null when the host has no IPX address, which get_myipxaddress shows by leaving the
// zeroed family as it was. Callers must test for null before making a call.
CLIENT* local_spx(u_int s, u_int r) {
  hb_sockaddr_ipx a{};
  get_myipxaddress(&a);
  if (a.sa_family != cn::kAF_IPX) return nullptr;
  a.sa_socket = htons(pmap_port());
  int sock = -1;
  return clntspx_create(&a, cn::kPmapProg, PMAPVERS, &sock, s, r);
}

CLIENT* local_udp() {
  sockaddr_in a = cn::loopback_addr(pmap_port());
  int sock = -1;
  return cn_clntudp_bufcreate(&a, cn::kPmapProg, PMAPVERS, kT5, &sock, 400, 400);
}

// A stream client to rpcbind version 3 at the address (socket / port set).
CLIENT* rpcb_client(sockaddr* a) {
  int sock = -1;
  return cn::clnt_stream_create(a, cn::kPmapProg, 3, &sock, 400, 400);
}

// Must run before CLNT_DESTROY, because the error details are read from the client. `st` may
// differ from the call's own status: cn_pmap_getport stores RPC_PMAPFAILURE here, while cf_error
// still describes what went wrong in the call.
void createerr_from_call(CLIENT* c, enum clnt_stat st) {
  cn_createerr* ce = __get_rpc_createerr();
  ce->cf_stat = st;
  CLNT_GETERR(c, &ce->cf_error);
}

// No client to the rpcbind service could be made.
int32_t no_rpcb_client() {
  // Replaces the creation error left by the failed client creation, so callers see a port-mapper
  // failure with RPC_PROGNOTREGISTERED as its detail. The 0 returned lets them pass this result
  // straight on.
  cn::set_createerr(RPC_PMAPFAILURE, 0);
  __get_rpc_createerr()->cf_error.re_status = RPC_PROGNOTREGISTERED;
  return 0;
}

// One rpcbind call on c with the record {prog, vers, netid, addr, ""}; a
// failed call leaves its status in the creation error. The client is
// destroyed.
enum clnt_stat rpcb_call(CLIENT* c, rpcproc_t proc, uint32_t prog, uint32_t vers, const char* netid,
                         const char* addr, xdrproc_t xres, void* res) {
  // The const_casts are needed because struct rpcb has plain char* members; encoding only reads
  // the strings. The caller's strings must stay valid until the call returns.
  struct rpcb parms {};
  parms.r_prog = prog;
  parms.r_vers = vers;
  parms.r_netid = const_cast<char*>(netid);
  parms.r_addr = const_cast<char*>(addr);
  parms.r_owner = const_cast<char*>("");
  struct timeval tv = {60, 0};
  enum clnt_stat st = CLNT_CALL(c, proc, cn::xp(xdr_rpcb), reinterpret_cast<char*>(&parms), xres,
                                reinterpret_cast<char*>(res), tv);
  // The order matters: the error is copied out of the client before the client is destroyed.
  // Whatever was decoded into `res` belongs to the caller.
  if (st != RPC_SUCCESS) createerr_from_call(c, st);
  CLNT_DESTROY(c);
  return st;
}

}  // namespace

extern "C" {

CN_EXPORT void cn_pmap_set_port(uint16_t port) { g_pmap_port.store(port); }
// Port 0 restores the default, so g_rpcb_port is never 0. The value is kept in host order and
// converted with htons where it is used.
CN_EXPORT void cn_rpcb_set_port(uint16_t port) { g_rpcb_port.store(port != 0 ? port : 0x901A); }
CN_EXPORT void cn_set_broadcast_nets(const struct in_addr* nets, int32_t count, uint16_t port) {
  std::lock_guard<std::mutex> g(g_bc_lock);
  // Keeps at most 20 addresses, the size of the array that broadcast passes to broadcast_nets. A
  // null pointer or a count of 0 or less empties the list, and broadcast_nets then goes back to
  // asking the interfaces.
  g_bc_nets.assign(nets, nets + (nets != nullptr && count > 0 ? std::min(count, 20) : 0));
  g_bc_port = port != 0 ? port : 111;
}

// Returns the function just installed, not the one it replaces, so a caller cannot use the result
// to restore an earlier fallback.
CN_EXPORT pmap_fallback_fn pmap_fallback(pmap_fallback_fn fn) {
  g_fallback.store(fn);
  return fn;
}

CN_EXPORT uint16_t cn_pmap_getport(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, uint32_t protocol) {
  auto* sa = reinterpret_cast<sockaddr*>(addr);
  bool ipx = sa->sa_family == cn::kAF_IPX;
  CLIENT* c = nullptr;
  int sock = -1;
  if (cn::is_ipx_proto(protocol) || ipx) {
    auto* a = reinterpret_cast<hb_sockaddr_ipx*>(addr);
    a->sa_socket = htons(pmap_port());
    if (ipx) c = clntspx_create(a, cn::kPmapProg, PMAPVERS, &sock, 400, 400);
    else {
      // An IP address with an IPX protocol: ask over UDP.
      c = cn_clntudp_bufcreate(addr, cn::kPmapProg, PMAPVERS, kT5, &sock, 400, 400);
    }
  } else {
    addr->sin_port = htons(pmap_port());
    c = cn_clntudp_bufcreate(addr, cn::kPmapProg, PMAPVERS, kT5, &sock, 400, 400);
  }
  // Stays 0 if no client was made, which leads to the fallback below.
  u_short port = 0;
  if (c != nullptr) {
    struct pmap parms {};
    parms.pm_prog = prog;
    parms.pm_vers = vers;
    parms.pm_prot = protocol;
    struct timeval tv = {30, 0};
    enum clnt_stat st = CLNT_CALL(c, PMAPPROC_GETPORT, cn::xp(xdr_pmap),
                                  reinterpret_cast<char*>(&parms), cn::xp(xdr_u_short),
                                  reinterpret_cast<char*>(&port), tv);
    if (st != RPC_SUCCESS) {
      // The failed call is reported as RPC_PMAPFAILURE, with its own error kept in cf_error.
      // Resetting the port to 0 makes sure the fallback is tried after a failure.
      createerr_from_call(c, RPC_PMAPFAILURE);
      port = 0;
    } else if (port == 0) {
      cn::set_createerr(RPC_PROGNOTREGISTERED, 0);
    }
    CLNT_DESTROY(c);
  }
  // Reached with port 0 in three cases: no client, a failed call, or a program that is not
  // registered. The creation error set above is not cleared here when the fallback finds a port,
  // so callers should judge success by the return value.
  if (port == 0)
    if (pmap_fallback_fn f = g_fallback.load()) port = f(prog, vers, protocol);
  // The address was borrowed to reach the port mapper, so its port is cleared again. The port
  // found is only returned, and the caller has to store it in the address itself.
  if (ipx || cn::is_ipx_proto(protocol))
    reinterpret_cast<hb_sockaddr_ipx*>(addr)->sa_socket = 0;
  else
    addr->sin_port = 0;
  return port;
}

// The protocol picks the transport: an IPX protocol is registered over SPX, others over UDP if the
// host has an IPv4 address. Without a client it returns 0 and prints nothing; a failed call is
// also printed. A port mapper that answers FALSE gives 0 too.
CN_EXPORT int32_t pmap_set_local(uint32_t prog, uint32_t vers, uint32_t protocol, uint16_t port) {
  CLIENT* c = nullptr;
  if (cn::is_ipx_proto(protocol))
    c = local_spx(400, 400);
  else if (has_ip())
    c = local_udp();
  if (c == nullptr) return 0;
  struct pmap parms {};
  parms.pm_prog = prog;
  parms.pm_vers = vers;
  parms.pm_prot = protocol;
  parms.pm_port = port;
  bool_t ok = FALSE;
  struct timeval tv = {60, 0};
  if (CLNT_CALL(c, PMAPPROC_SET, cn::xp(xdr_pmap), reinterpret_cast<char*>(&parms),
                cn::xp(xdr_bool), reinterpret_cast<char*>(&ok), tv) != RPC_SUCCESS) {
    cn_clnt_perror(c, vdcatgets(Catd, 21, 77, "Cannot register service"));
    CLNT_DESTROY(c);
    return 0;
  }
  CLNT_DESTROY(c);
  return ok ? 1 : 0;
}

// Tries UDP and SPX independently and succeeds if either port mapper removed the mapping. A failed
// call just leaves its flag FALSE.
CN_EXPORT int32_t cn_pmap_unset(uint32_t prog, uint32_t vers) {
  struct pmap parms {};
  parms.pm_prog = prog;
  parms.pm_vers = vers;
  bool_t a = FALSE, b = FALSE;
  // Accepts a null client, so the results of local_udp and local_spx can be passed in unchecked,
  // and destroys the client after the call.
  auto call = [&](CLIENT* c, bool_t* out) {
    if (c == nullptr) return;
    CLNT_CALL(c, PMAPPROC_UNSET, cn::xp(xdr_pmap), reinterpret_cast<char*>(&parms),
              cn::xp(xdr_bool), reinterpret_cast<char*>(out), kT5);
    CLNT_DESTROY(c);
  };
  if (has_ip()) call(local_udp(), &a);
  hb_sockaddr_ipx mine{};
  get_myipxaddress(&mine);
  if (mine.sa_family == cn::kAF_IPX) call(local_spx(50, 500), &b);
  // The rpcbind entry is removed only after a port mapper confirmed the removal. The result of
  // this step does not change the return value.
  if (a || b) rpcb_unset_local(prog, vers);
  return (a ? 1 : 0) | (b ? 1 : 0);
}

// The caller frees the returned string. A null address or a family other than IPv4 and IPX gives
// null.
CN_EXPORT char* rpcb_uaddr(const char*, const void* addr) {
  if (addr == nullptr) return nullptr;
  char buf[64];
  const auto* sa = static_cast<const sockaddr*>(addr);
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(addr);
    const auto* a = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_port);
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d.%d.%d", a[0], a[1], a[2], a[3], p[0], p[1]);
  } else if (sa->sa_family == cn::kAF_IPX) {
    const auto* x = static_cast<const hb_sockaddr_ipx*>(addr);
    const auto* s = reinterpret_cast<const uint8_t*>(&x->sa_socket);
    // Network, node and socket are printed as fixed-width hex groups separated by dots; socket
    // 0x901A ends the text as ".901a".
    std::snprintf(buf, sizeof buf, "%2.2x%2.2x%2.2x%2.2x.%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x.%2.2x%2.2x", x->sa_netnum[0],
                  x->sa_netnum[1], x->sa_netnum[2], x->sa_netnum[3], x->sa_nodenum[0], x->sa_nodenum[1],
                  x->sa_nodenum[2], x->sa_nodenum[3], x->sa_nodenum[4], x->sa_nodenum[5], s[0], s[1]);
  } else {
    return nullptr;
  }
  return strdup(buf);
}

CN_EXPORT int32_t rpcb_getaddr_spx(uint32_t prog, uint32_t vers, void* vaddr) {
  if (vaddr == nullptr) {
    cn::set_createerr(RPC_UNKNOWNHOST, 0);
    return 0;
  }
  auto* sa = static_cast<sockaddr*>(vaddr);
  bool ipx = sa->sa_family == cn::kAF_IPX;
  // The caller's address is pointed at the rpcbind service for the query, so its previous port is
  // lost even when the lookup fails.
  uint16_t port = htons(g_rpcb_port.load());
  if (ipx)
    static_cast<hb_sockaddr_ipx*>(vaddr)->sa_socket = port;
  else
    static_cast<sockaddr_in*>(vaddr)->sin_port = port;
  CLIENT* c = rpcb_client(sa);
  if (c == nullptr) return no_rpcb_client();
  // Must start as null so that xdr_wrapstring allocates the string, which is freed below.
  char* answer = nullptr;
  enum clnt_stat st = rpcb_call(c, RPCBPROC_GETADDR, prog, vers, ipx ? "spx" : "tcp", "",
                                cn::xp(xdr_wrapstring), &answer);
  int32_t result = 0;
  if (st != RPC_SUCCESS) {
    result = 0;  // the creation error holds the call's status
  } else if (answer != nullptr && *answer != 0) {
    const char* dot = std::strrchr(answer, '.');
    unsigned long n = std::strtoul(dot != nullptr ? dot + 1 : answer, nullptr, 16);
    if (ipx)
      static_cast<hb_sockaddr_ipx*>(vaddr)->sa_socket = htons(static_cast<uint16_t>(n));
    else
      static_cast<sockaddr_in*>(vaddr)->sin_port = htons(static_cast<uint16_t>(n));
    result = 1;
  } else {
    cn::set_createerr(RPC_PROGUNAVAIL, 0);
  }
  std::free(answer);
  return result;
}

CN_EXPORT int32_t rpcb_set_local(uint32_t prog, uint32_t vers, const char* netid, void* vaddr) {
  if (vaddr == nullptr) {
    cn::set_createerr(RPC_UNKNOWNHOST, 0);
    return 0;
  }
  // Built from the caller's address before any port is changed, so it carries the service's own
  // port. The rpcbind port goes only into the copy `to`, and the caller's address stays untouched.
  char* uaddr = rpcb_uaddr(netid, vaddr);
  auto* sa = static_cast<sockaddr*>(vaddr);
  bool ipx = sa->sa_family == cn::kAF_IPX;
  sockaddr_storage to{};
  std::memcpy(&to, vaddr, ipx ? 14 : 16);
  uint16_t port = htons(g_rpcb_port.load());
  if (ipx) {
    reinterpret_cast<hb_sockaddr_ipx*>(&to)->sa_socket = port;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    // A wildcard address cannot name the host to call, so the copy gets this host's address. The
    // port is stored afterwards and so replaces whatever cn_get_myaddress put there.
    if (in->sin_addr.s_addr == 0) cn_get_myaddress(in);
    in->sin_port = port;
  }
  CLIENT* c = rpcb_client(reinterpret_cast<sockaddr*>(&to));
  if (c == nullptr) {
    std::free(uaddr);
    return no_rpcb_client();
  }
  bool_t ok = FALSE;
  rpcb_call(c, RPCBPROC_SET, prog, vers, netid != nullptr ? netid : (ipx ? "spx" : "tcp"),
            uaddr != nullptr ? uaddr : "", cn::xp(xdr_bool), &ok);
  std::free(uaddr);
  return ok ? 1 : 0;
}

CN_EXPORT int32_t rpcb_unset_local(uint32_t prog, uint32_t vers) {
  CLIENT* c = cn_clnt_create(nullptr, cn::kPmapProg, 3, nullptr);
  if (c == nullptr) return no_rpcb_client();
  bool_t ok = FALSE;
  rpcb_call(c, RPCBPROC_UNSET, prog, vers, "", "", cn::xp(xdr_bool), &ok);
  return ok ? 1 : 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Broadcast.

namespace cn {

// Fills `out` with up to `max` broadcast addresses and returns their number. A configured list
// replaces the interface scan entirely; getifaddrs failing gives 0.
int broadcast_nets(struct in_addr* out, int max) {
  {
    std::lock_guard<std::mutex> g(g_bc_lock);
    if (!g_bc_nets.empty()) {
      int n = std::min<int>(max, static_cast<int>(g_bc_nets.size()));
      std::copy(g_bc_nets.begin(), g_bc_nets.begin() + n, out);
      return n;
    }
  }
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  int n = 0;
  for (struct ifaddrs* i = ifs; i != nullptr && n < max; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    uint32_t m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if (a == 0 || m == 0) continue;
    out[n++].s_addr = (~m) | a;
  }
  freeifaddrs(ifs);
  return n;
}

}  // namespace cn

namespace {

uint16_t bc_port() {
  std::lock_guard<std::mutex> g(g_bc_lock);
  return g_bc_port;
}

// Sends one encoded PMAPPROC_CALLIT to all destinations in up to two rounds, and hands each
// matching reply to `each` until that returns nonzero. If it never does, the result is
// RPC_TIMEDOUT even though replies arrived.
enum clnt_stat broadcast(bool ipx, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                         xdrproc_t xres, void* res, cn_resultproc_t each) {
  AUTH* auth = authunix_create_default();
  int sock = ipx ? vdsocket(cn::kAF_IPX, SOCK_DGRAM, cn::kProtoIPX) : vdsocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    if (auth != nullptr) AUTH_DESTROY(auth);
    return RPC_CANTSEND;
  }
  int one = 1;
  vdsetsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  std::vector<sockaddr_storage> dests;
  socklen_t alen = ipx ? 14 : 16;
  if (ipx) {
    sockaddr_storage d{};
    auto* x = reinterpret_cast<hb_sockaddr_ipx*>(&d);
    x->sa_family = cn::kAF_IPX;
    std::memset(x->sa_nodenum, 0xFF, 6);
    x->sa_socket = htons(112);
    dests.push_back(d);
  } else {
    struct in_addr nets[20];
    int n = cn::broadcast_nets(nets, 20);
    uint16_t port = bc_port();
    for (int i = 0; i < n; ++i) {
      sockaddr_storage d{};
      auto* in = reinterpret_cast<sockaddr_in*>(&d);
      in->sin_family = AF_INET;
      in->sin_addr = nets[i];
      in->sin_port = htons(port);
      dests.push_back(d);
    }
  }
  std::vector<char> outbuf(1400), inbuf(8800);
  enum clnt_stat st = RPC_TIMEDOUT;
  struct rpc_msg msg {};
  // Both rounds send the same packet with this xid, so a late reply to the first round is still
  // accepted during the second.
  msg.rm_xid = cn::new_xid();
  msg.rm_direction = CALL;
  msg.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  msg.rm_call.cb_prog = cn::kPmapProg;
  msg.rm_call.cb_vers = PMAPVERS;
  msg.rm_call.cb_proc = PMAPPROC_CALLIT;
  if (auth != nullptr) {
    msg.rm_call.cb_cred = auth->ah_cred;
    msg.rm_call.cb_verf = auth->ah_verf;
  }
  struct rmtcallargs a {};
  a.prog = prog;
  a.vers = vers;
  a.proc = proc;
  a.args_ptr = static_cast<caddr_t>(args);
  a.xdr_args = xargs;
  XDR x;
  // The call header and the arguments together must fit in the 1400-byte buffer, otherwise the
  // result is RPC_CANTENCODEARGS and nothing is sent.
  xdrmem_create(&x, outbuf.data(), static_cast<u_int>(outbuf.size()), XDR_ENCODE);
  if (!cn_xdr_callmsg(&x, &msg) || !xdr_rmtcall_args(&x, &a)) {
    st = RPC_CANTENCODEARGS;
    goto done;
  }
  {
    // The enclosing block keeps these initialised variables out of the scope of `done`, because
    // C++ forbids a goto that jumps forward past an initialisation into their scope.
    int outlen = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    // The wait restarts after each packet, so a round ends after 3, then 6 quiet seconds. With no
    // replies at all the function takes about 9 seconds.
    for (int secs : {3, 6}) {
      for (const auto& d : dests) {
        if (vdsendto(sock, outbuf.data(), outlen, 0, reinterpret_cast<const sockaddr*>(&d), alen) != outlen) {
          vdperror(vdcatgets(Catd, 21, 83, "Cannot send broadcast packet"));
          st = RPC_CANTSEND;
          goto done;
        }
      }
      // Without a callback nobody wants the replies, so one round of sending counts as success.
      if (each == nullptr) {
        st = RPC_SUCCESS;
        goto done;
      }
      for (;;) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(sock, &r);
        struct timeval tv = {secs, 0};
        int n = cn::wait(sock + 1, &r, nullptr, nullptr, &tv);
        if (n < 0) {
          if (errno == cn::kEINTR) continue;
          vdperror(vdcatgets(Catd, 21, 84, "Broadcast select problem"));
          st = RPC_CANTRECV;
          goto done;
        }
        if (n == 0) {
          st = RPC_TIMEDOUT;
          break;
        }
        if (ipx) {
          uint32_t avail = 0;
          if (vdsoioctl(sock, FIONREAD, &avail) == 0 && avail == 0) {
            st = RPC_TIMEDOUT;
            break;
          }
        }
        sockaddr_storage from{};
        socklen_t flen;
        int got;
        do {
          // recvfrom overwrites the length, so it is set again before each retry.
          flen = alen;
          got = vdrecvfrom(sock, inbuf.data(), static_cast<int>(inbuf.size()), 0, reinterpret_cast<sockaddr*>(&from),
                           &flen);
        } while (got < 0 && errno == cn::kEINTR);
        if (got < 0) {
          if (errno == cn::kEWOULDBLOCK) continue;
          vdperror(vdcatgets(Catd, 21, 85, "Cannot receive reply to broadcast"));
          st = RPC_CANTRECV;
          goto done;
        }
        // Too short to hold even the 4-byte xid.
        if (got < 4) continue;
        u_long port = 0;
        struct rmtcallres r2 {};
        // The decoder stores the remote service's port and the results through these pointers, so
        // the results land directly in the caller's `res`.
        r2.port_ptr = &port;
        r2.results_ptr = static_cast<caddr_t>(res);
        r2.xdr_results = xres;
        struct rpc_msg reply {};
        reply.acpted_rply.ar_verf = _null_auth;
        reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&r2);
        reply.acpted_rply.ar_results.proc = cn::xp(xdr_rmtcallres);
        XDR in;
        xdrmem_create(&in, inbuf.data(), static_cast<u_int>(got), XDR_DECODE);
        int32_t stop = 0;
        if (xdr_replymsg(&in, &reply)) {
          // Other traffic on the socket, replies to other calls and rejected or failed calls are
          // dropped here without reaching the callback.
          if (reply.rm_xid == msg.rm_xid && cn::wire_word(reply.rm_reply.rp_stat) == MSG_ACCEPTED &&
              cn::wire_word(reply.acpted_rply.ar_stat) == SUCCESS) {
            // The packet came from the port mapper; its port is replaced by the service's port, so
            // the callback gets an address it can call directly.
            if (ipx)
              reinterpret_cast<hb_sockaddr_ipx*>(&from)->sa_socket = htons(static_cast<uint16_t>(port));
            else
              reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(static_cast<uint16_t>(port));
            stop = each(res, &from);
          }
        }
        xdr_destroy(&in);
        XDR f;
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        // Switching to xdr_void keeps the freeing pass away from r2, whose port_ptr points at a
        // local variable that must not be freed. What remains to free in the reply is its
        // verifier.
        reply.acpted_rply.ar_results.proc = cn::xp(xdr_void);
        xdr_replymsg(&f, &reply);
        // The decoded results are freed after every packet, including the last one. The callback
        // must copy what it wants to keep, since `res` no longer holds that data when the
        // broadcast returns.
        if (xres != nullptr) xres(&f, res);
        if (stop != 0) {
          st = RPC_SUCCESS;
          goto done;
        }
      }
    }
  }
// Every exit after the socket was opened comes through here, so the socket and the credentials are
// released once.
done:
  vdsoclose(sock);
  if (auth != nullptr) AUTH_DESTROY(auth);
  return st;
}

}  // namespace

extern "C" {

CN_EXPORT enum clnt_stat cn_clnt_broadcast(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                                           xdrproc_t xres, void* res, cn_resultproc_t each) {
  return broadcast(false, prog, vers, proc, xargs, args, xres, res, each);
}

// Unlike the IPv4 form, this has one fixed destination: network 0, an all-ones node and socket
// 112. The addresses and port from cn_set_broadcast_nets play no part.
CN_EXPORT enum clnt_stat clnt_ipx_broadcast(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                                            xdrproc_t xres, void* res, cn_resultproc_t each) {
  return broadcast(true, prog, vers, proc, xargs, args, xres, res, each);
}

}  // extern "C"
