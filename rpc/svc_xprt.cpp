// Service transports: datagram transports over UDP and IPX, listening
// rendezvous and connection transports over TCP and SPX, and the liveness
// probe of a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "callnet/callmsg.h"
#include "callnet/iostats.h"
#include "callnet/svc.h"
#include "callnet/xdrrec.h"
#include "cn_rpc.h"
#include "cn_svc.h"
#include "hostbase/catalog.h"
#include "hostbase/errinfo.h"
#include "hostbase/output.h"

namespace {

constexpr int kSet = 21;
const char* cat(int n, const char* def) { return vdcatgets(Catd, kSet, n, def); }

std::atomic<uint32_t> g_idle{0};
std::once_flag g_idle_once;

// Milliseconds.
uint32_t idle_limit() {
  std::call_once(g_idle_once, [] {
    uint32_t v = 3600;
    if (const char* e = std::getenv("CBX_SVC_IDLE_SECS")) v = static_cast<uint32_t>(std::strtoul(e, nullptr, 10));
    v = v > UINT32_MAX / 1000 ? UINT32_MAX - 1 : v * 1000;
    uint32_t expected = 0;
    g_idle.compare_exchange_strong(expected, v == 0 ? UINT32_MAX : v);
  });
  uint32_t v = g_idle.load();
  return v == UINT32_MAX ? 0 : v;
}

int64_t now_ms() {
  struct timeval tv;
  cn::now(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// ---------------------------------------------------------------------------
// Datagram transports.

struct DgRec {
  u_int iosize;
  uint32_t xid;
  XDR xdrs;
  bool ipx;
  char verf[MAX_AUTH_BYTES];
};

DgRec* dg(CN_SVCXPRT* x) { return static_cast<DgRec*>(x->xp_p2); }

bool_t dg_recv(CN_SVCXPRT* x, struct rpc_msg* msg) {
  DgRec* d = dg(x);
  int n;
  for (;;) {
    socklen_t len = d->ipx ? 14 : 16;
    n = vdrecvfrom(x->xp_sock, x->xp_p1, static_cast<int>(d->iosize), 0, reinterpret_cast<sockaddr*>(x->xp_raddr),
                   &len);
    x->xp_addrlen = static_cast<int32_t>(len);
    if (n < 0 && errno == cn::kEINTR) continue;
    break;
  }
  if (n < 16) return FALSE;
  XDR* xs = &d->xdrs;
  xdr_destroy(xs);
  xdrmem_create(xs, static_cast<char*>(x->xp_p1), static_cast<u_int>(n), XDR_DECODE);
  if (!cn_xdr_callmsg(xs, msg)) return FALSE;
  d->xid = msg->rm_xid;
  return TRUE;
}

int32_t dg_stat(CN_SVCXPRT*) { return XPRT_IDLE; }

bool_t dg_getargs(CN_SVCXPRT* x, xdrproc_t proc, void* args) { return proc(&dg(x)->xdrs, args); }

bool_t dg_freeargs(CN_SVCXPRT* x, xdrproc_t proc, void* args) {
  XDR* xs = &dg(x)->xdrs;
  xs->x_op = XDR_FREE;
  return proc(xs, args);
}

bool_t dg_reply(CN_SVCXPRT* x, struct rpc_msg* msg) {
  DgRec* d = dg(x);
  XDR out;
  xdrmem_create(&out, static_cast<char*>(x->xp_p1), d->iosize, XDR_ENCODE);
  msg->rm_xid = d->xid;
  bool ok = xdr_replymsg(&out, msg);
  int len = static_cast<int>(xdr_getpos(&out));
  xdr_destroy(&out);
  if (!ok) return FALSE;
  return vdsendto(x->xp_sock, x->xp_p1, len, 0, reinterpret_cast<sockaddr*>(x->xp_raddr),
                  static_cast<socklen_t>(x->xp_addrlen)) == len;
}

void fill_info(CN_SVCXPRT* x, void* arg, const char* netid) {
  auto* si = static_cast<svcinfo*>(arg);
  std::memset(si, 0, sizeof *si);
  std::snprintf(si->netid, sizeof si->netid, "%s", netid);
  si->fd = x->xp_sock;
  si->fd2 = -1;
}

int32_t dg_control(CN_SVCXPRT* x, uint32_t code, void* arg) {
  DgRec* d = dg(x);
  switch (code) {
    case SVCGET_INFO:
      fill_info(x, arg, d->ipx ? "ipx" : "udp");
      return 1;
    case SVCSET_XID:
      d->xid = *static_cast<uint32_t*>(arg);
      return 1;
    case SVCGET_XID:
      *static_cast<uint32_t*>(arg) = d->xid;
      return 1;
    case SVCSET_KEEPCRED:
      x->xp_keepcred = arg != nullptr;
      return 1;
    default:
      return 0;
  }
}

void dg_destroy(CN_SVCXPRT* x) {
  if (x->xp_auth_cleanup != nullptr) x->xp_auth_cleanup(x);
  if (x->xp_sock != -1) {
    cn_xprt_unregister(x);
    vdsoclose(x->xp_sock);
  }
  DgRec* d = dg(x);
  xdr_destroy(&d->xdrs);
  std::free(x->xp_p1);
  std::free(d);
  std::free(x);
}

const cn_xp_ops g_dg_ops = {dg_recv, dg_stat, dg_getargs, dg_reply, dg_freeargs, dg_control, dg_destroy};

CN_SVCXPRT* dg_create(bool ipx, int sock, uint32_t sendsz, uint32_t recvsz) {
  const char* name = ipx ? "svcipx_create" : "svcudp_create";
  bool made = false;
  if (sock == -1) {
    sock = ipx ? vdsocket(cn::kAF_IPX, SOCK_DGRAM, cn::kProtoIPX) : vdsocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
      vdperror(ipx ? cat(91, "svcipx_create: socket creation problem")
                   : cat(157, "svcudp_create: socket creation problem"));
      return nullptr;
    }
    made = true;
    int r = ipx ? bindipxport(sock, nullptr) : cn_bindresvport(sock, nullptr);
    if (r != 0) {
      sockaddr_storage any{};
      any.ss_family = ipx ? cn::kAF_IPX : AF_INET;
      vdbind(sock, reinterpret_cast<sockaddr*>(&any), ipx ? 14 : 16);
    }
  }
  if (sock == -2) {
    vdperror(name);
    return nullptr;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (vdgetsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    vdperror(ipx ? cat(92, "svcipx_create - cannot getsockname") : cat(158, "svcudp_create - cannot getsockname"));
    if (made) vdsoclose(sock);
    return nullptr;
  }
  auto* x = static_cast<CN_SVCXPRT*>(std::calloc(1, sizeof(CN_SVCXPRT)));
  auto* d = static_cast<DgRec*>(std::calloc(1, sizeof(DgRec)));
  u_int io = (std::max(sendsz, recvsz) + 3) & ~3u;
  void* buf = d != nullptr ? std::malloc(io) : nullptr;
  if (x == nullptr || d == nullptr || buf == nullptr) {
    std::free(x);
    std::free(d);
    std::free(buf);
    errno = cn::kENOMEM;
    vdperror(name);
    if (made) vdsoclose(sock);
    return nullptr;
  }
  d->iosize = io;
  d->ipx = ipx;
  xdrmem_create(&d->xdrs, static_cast<char*>(buf), io, XDR_DECODE);
  x->xp_sock = sock;
  x->xp_ops = &g_dg_ops;
  x->xp_p1 = buf;
  x->xp_p2 = d;
  x->xp_verf.oa_base = d->verf;
  x->xp_port = ipx ? ntohs(reinterpret_cast<hb_sockaddr_ipx*>(&local)->sa_socket)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  cn_xprt_register(x);
  if (ipx) {
    char host[256] = {};
    vdgethostname(host, sizeof host - 1);
    cn::advertise(host, reinterpret_cast<hb_sockaddr_ipx*>(&local));
  }
  return x;
}

// ---------------------------------------------------------------------------
// Connections.

struct ConnRec {
  int32_t state;  // 2 alive, 0 dead
  uint32_t xid;
  XDR xdrs;
  char verf[MAX_AUTH_BYTES];
  rpc_iostats st;
  bool spx;
  int64_t last;  // time of the last request in ms, for the idle limit
};

struct Sizes {
  uint32_t send;
  uint32_t recv;
  bool spx;
};

ConnRec* cr(CN_SVCXPRT* x) { return static_cast<ConnRec*>(x->xp_p1); }

extern const cn_xp_ops g_conn_ops;
extern const cn_xp_ops g_rv_ops;

CN_SVCXPRT* conn_create(int sock, uint32_t sendsz, uint32_t recvsz, bool spx);

int conn_read(void* h, void* buf, int len, void*, int) {
  auto* x = static_cast<CN_SVCXPRT*>(h);
  ConnRec* c = cr(x);
  for (;;) {
    int n = vdrecv(x->xp_sock, buf, len, 0);
    if (n > 0) {
      rpc_iostats_add(&c->st, &c->st.rd, buf, static_cast<uint32_t>(n));
      c->last = now_ms();
      return n;
    }
    if (n < 0 && errno == cn::kEINTR) continue;
    c->state = 0;
    return -1;
  }
}

int conn_write(void* h, void* b1, int l1, void* b2, int l2) {
  auto* x = static_cast<CN_SVCXPRT*>(h);
  ConnRec* c = cr(x);
  const char* bufs[2] = {static_cast<const char*>(b1), static_cast<const char*>(b2)};
  int lens[2] = {l1, b2 != nullptr ? l2 : 0};
  int total = 0;
  for (int i = 0; i < 2; ++i) {
    const char* p = bufs[i];
    int left = lens[i];
    while (left > 0) {
      int n = vdsend(x->xp_sock, p, std::min(left, 0x7ffffffc), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == cn::kEINTR) continue;
        c->state = 0;
        return -1;
      }
      rpc_iostats_add(&c->st, &c->st.wr, p, static_cast<uint32_t>(n));
      p += n;
      left -= n;
      total += n;
    }
  }
  return total;
}

void conn_fraglimit(void* arg, uint32_t len) {
  auto* x = static_cast<CN_SVCXPRT*>(arg);
  printerr(cat(152, "pid %u frag size %lu, invalidating connection\n"), static_cast<unsigned>(getpid()),
           static_cast<unsigned long>(len));
  if (cr(x)->spx) hb_dprintf(1, "spx bad frag, xprt died!\n");
  cr(x)->state = 0;
}

bool_t conn_recv(CN_SVCXPRT* x, struct rpc_msg* msg) {
  ConnRec* c = cr(x);
  if (c->spx && x->xp_ops->xp_stat(x) != XPRT_MOREREQS) {
    uint32_t avail = 0;
    if (vdsoioctl(x->xp_sock, FIONREAD, &avail) == 0 && avail == 0) {
      c->state = 0;
      return FALSE;
    }
  }
  XDR* xs = &c->xdrs;
  xs->x_op = XDR_DECODE;
  if (c->state == 0) return FALSE;
  if (!cn_xdrrec_skiprecord(xs)) {
    c->state = 0;
    return FALSE;
  }
  if (!cn_xdr_callmsg(xs, msg)) return FALSE;
  c->xid = msg->rm_xid;
  c->last = now_ms();
  return TRUE;
}

int32_t conn_stat(CN_SVCXPRT* x) {
  ConnRec* c = cr(x);
  if (c->state == 0) return XPRT_DIED;
  if (x->xp_handler != nullptr || cn_xdrrec_eof(&c->xdrs)) return XPRT_IDLE;
  return XPRT_MOREREQS;
}

bool_t conn_getargs(CN_SVCXPRT* x, xdrproc_t proc, void* args) { return proc(&cr(x)->xdrs, args); }

bool_t conn_freeargs(CN_SVCXPRT* x, xdrproc_t proc, void* args) {
  XDR* xs = &cr(x)->xdrs;
  xs->x_op = XDR_FREE;
  return proc(xs, args);
}

bool_t conn_reply(CN_SVCXPRT* x, struct rpc_msg* msg) {
  ConnRec* c = cr(x);
  XDR* xs = &c->xdrs;
  xs->x_op = XDR_ENCODE;
  msg->rm_xid = c->xid;
  bool_t ok = xdr_replymsg(xs, msg);
  cn_xdrrec_endofrecord(xs, 1);
  return ok;
}

int32_t conn_control(CN_SVCXPRT* x, uint32_t code, void* arg) {
  ConnRec* c = cr(x);
  switch (code) {
    case SVCGET_INFO:
      fill_info(x, arg, c->spx ? "spx" : "tcp");
      return 1;
    case SVCSET_XID:
      c->xid = *static_cast<uint32_t*>(arg);
      return 1;
    case SVCGET_XID:
      *static_cast<uint32_t*>(arg) = c->xid;
      return 1;
    case SVCSET_IOSTATS:
      if (arg != nullptr)
        return rpc_iostats_start(&c->st, &c->xdrs, x->xp_sock, static_cast<const char*>(arg), conn_fraglimit, x);
      rpc_iostats_stop(&c->st, &c->xdrs, 1);
      return 1;
    case SVCGET_READCOUNT:
      return c->st.enabled ? static_cast<int32_t>(c->st.rd.cnt) : 0;
    case SVCSET_KEEPCRED:
      x->xp_keepcred = arg != nullptr;
      return 1;
    default:
      return 0;
  }
}

void conn_destroy(CN_SVCXPRT* x) {
  if (x->xp_auth_cleanup != nullptr) x->xp_auth_cleanup(x);
  if (x->xp_sock != -1) {
    cn_xprt_unregister(x);
    vdsoclose(x->xp_sock);
  }
  if (x->xp_ops == &g_conn_ops) {
    ConnRec* c = cr(x);
    rpc_iostats_stop(&c->st, &c->xdrs, 0);
    XDR_DESTROY(&c->xdrs);
  }
  std::free(x->xp_p1);
  std::free(x);
}

bool_t rv_accept(CN_SVCXPRT* x, struct rpc_msg*) {
  auto* sz = static_cast<Sizes*>(x->xp_p1);
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = 16;
    int s = vdaccept(x->xp_sock, reinterpret_cast<sockaddr*>(&from), &len);
    if (s < 0) {
      if (errno == cn::kEINTR) continue;
      if (errno == cn::kEMFILE) {
        // Out of descriptors: give up an existing connection of this kind.
        CN_SVCXPRT* victim = choosearbitrary(&g_conn_ops);
        if (victim == nullptr || victim == x) return FALSE;
        victim->xp_ops->xp_destroy(victim);
        continue;
      }
      return FALSE;
    }
    CN_SVCXPRT* c = conn_create(s, sz->send, sz->recv, sz->spx);
    if (c == nullptr) {
      vdsoclose(s);
      return FALSE;
    }
    std::memcpy(c->xp_raddr, &from, std::min<size_t>(len, sizeof c->xp_raddr));
    c->xp_addrlen = static_cast<int32_t>(len);
    return FALSE;
  }
}

int32_t rv_stat(CN_SVCXPRT*) { return XPRT_IDLE; }
bool_t rv_args(CN_SVCXPRT*, xdrproc_t, void*) { return FALSE; }
bool_t rv_reply(CN_SVCXPRT*, struct rpc_msg*) { return FALSE; }

const cn_xp_ops g_rv_ops = {rv_accept, rv_stat, rv_args, rv_reply, rv_args, notsupported_control, conn_destroy};
const cn_xp_ops g_conn_ops = {conn_recv,     conn_stat,    conn_getargs, conn_reply,
                              conn_freeargs, conn_control, conn_destroy};

CN_SVCXPRT* conn_create(int sock, uint32_t sendsz, uint32_t recvsz, bool spx) {
  auto* x = static_cast<CN_SVCXPRT*>(std::calloc(1, sizeof(CN_SVCXPRT)));
  auto* c = static_cast<ConnRec*>(std::calloc(1, sizeof(ConnRec)));
  if (x == nullptr || c == nullptr) {
    std::free(x);
    std::free(c);
    errno = cn::kENOMEM;
    return nullptr;
  }
  c->state = 2;
  c->spx = spx;
  c->last = now_ms();
  x->xp_sock = sock;
  x->xp_ops = &g_conn_ops;
  x->xp_p1 = c;
  if (!xdrrecw2_create(&c->xdrs, sendsz, recvsz, x, conn_read, conn_write)) {
    std::free(x);
    std::free(c);
    return nullptr;
  }
  x->xp_verf.oa_base = c->verf;
  if (uint32_t idle = idle_limit(); idle != 0) {
    struct timeval tv = {static_cast<time_t>(idle / 1000), static_cast<suseconds_t>(idle % 1000 * 1000)};
    vdsetsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  cn_xprt_register(x);
  rpc_iostats_clear(&c->st);
  return x;
}

CN_SVCXPRT* rv_create(bool spx, int sock, uint32_t sendsz, uint32_t recvsz) {
  bool made = false;
  if (sock == -1) {
    sock = spx ? vdsocket(cn::kAF_IPX, SOCK_STREAM, cn::kProtoSPX) : vdsocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) {
      vdperror(spx ? cat(149, "spx socket creation problem") : cat(153, "tcp socket creation problem"));
      return nullptr;
    }
    made = true;
  }
  auto fail = [&]() -> CN_SVCXPRT* {
    if (made) vdsoclose(sock);
    return nullptr;
  };
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bool bound = vdgetsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  // An unbound socket reads back port 0 here.
  uint16_t port = spx ? reinterpret_cast<hb_sockaddr_ipx*>(&local)->sa_socket
                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
  if (!bound || port == 0) {
    int r = spx ? bindipxport(sock, nullptr) : cn_bindresvport(sock, nullptr);
    if (r != 0) {
      sockaddr_storage any{};
      any.ss_family = spx ? cn::kAF_IPX : AF_INET;
      vdbind(sock, reinterpret_cast<sockaddr*>(&any), spx ? 14 : 16);
    }
    len = sizeof local;
    if (vdgetsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      vdperror(spx ? cat(150, "svcspx - cannot getsockname") : cat(154, "svctcp - cannot getsockname"));
      return fail();
    }
  }
  if (vdlisten(sock, 20) != 0) {
    vdperror(spx ? cat(151, "svcspx - cannot listen") : cat(156, "svctcp - cannot listen"));
    return fail();
  }
  auto* sz = static_cast<Sizes*>(std::calloc(1, sizeof(Sizes)));
  auto* x = static_cast<CN_SVCXPRT*>(std::calloc(1, sizeof(CN_SVCXPRT)));
  if (sz == nullptr || x == nullptr) {
    std::free(sz);
    std::free(x);
    errno = cn::kENOMEM;
    return fail();
  }
  sz->send = sendsz;
  sz->recv = recvsz;
  sz->spx = spx;
  x->xp_sock = sock;
  x->xp_ops = &g_rv_ops;
  x->xp_p1 = sz;
  x->xp_verf = _null_auth;
  x->xp_port = spx ? ntohs(reinterpret_cast<hb_sockaddr_ipx*>(&local)->sa_socket)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  cn_xprt_register(x);
  rpc_iostats_init();
  if (spx) {
    char host[256] = {};
    vdgethostname(host, sizeof host - 1);
    cn::advertise(host, reinterpret_cast<hb_sockaddr_ipx*>(&local));
  }
  return x;
}

}  // namespace

namespace cn {

bool xprt_is_dgram(const CN_SVCXPRT* x) { return x->xp_ops == &g_dg_ops; }

void svc_sweep_idle(rpc_t* r) {
  uint32_t idle = idle_limit();
  if (idle == 0) return;
  int64_t now = now_ms();
  for (int s = 0; s < CN_DTABLESIZE; ++s) {
    CN_SVCXPRT* x = r->xports[s];
    if (x == nullptr || x->xp_ops != &g_conn_ops) continue;
    if (now - cr(x)->last >= static_cast<int64_t>(idle)) {
      if (x->xp_destroy_cb != nullptr) x->xp_destroy_cb(x);
      x->xp_ops->xp_destroy(x);
    }
  }
}

}  // namespace cn

extern "C" {

CN_EXPORT void cn_svc_set_idle_limit(uint32_t ms) {
  idle_limit();
  g_idle.store(ms == 0 ? UINT32_MAX : ms);
}

CN_EXPORT CN_SVCXPRT* cn_svcudp_bufcreate(int sock, uint32_t sendsz, uint32_t recvsz) {
  return dg_create(false, sock, sendsz, recvsz);
}
CN_EXPORT CN_SVCXPRT* cn_svcudp_create(int sock) { return dg_create(false, sock, 8800, 8800); }
CN_EXPORT CN_SVCXPRT* svcipx_bufcreate(int sock, uint32_t sendsz, uint32_t recvsz) {
  return dg_create(true, sock, sendsz, recvsz);
}
CN_EXPORT CN_SVCXPRT* svcipx_create(int sock) { return dg_create(true, sock, 512, 512); }
CN_EXPORT CN_SVCXPRT* cn_svctcp_create(int sock, uint32_t sendsz, uint32_t recvsz) {
  return rv_create(false, sock, sendsz, recvsz);
}
CN_EXPORT CN_SVCXPRT* svcspx_create(int sock, uint32_t sendsz, uint32_t recvsz) {
  return rv_create(true, sock, sendsz, recvsz);
}
CN_EXPORT CN_SVCXPRT* cn_svcfd_create(int sock, uint32_t sendsz, uint32_t recvsz) {
  return conn_create(sock, sendsz, recvsz, false);
}
CN_EXPORT CN_SVCXPRT* svcfdspx_create(int sock, uint32_t sendsz, uint32_t recvsz) {
  return conn_create(sock, sendsz, recvsz, true);
}

CN_EXPORT int32_t svc_ping(CN_SVCXPRT* x) {
  if (x == nullptr || x->xp_ops != &g_conn_ops) return 1;
  ConnRec* c = cr(x);
  fd_set e;
  FD_ZERO(&e);
  FD_SET(x->xp_sock, &e);
  struct timeval zero = {0, 0};
  if (vdselect(x->xp_sock + 1, nullptr, nullptr, &e, &zero) > 0 && FD_ISSET(x->xp_sock, &e)) return 0;
  static std::once_flag once;
  static bool no_ping = false;
  std::call_once(once, [] { no_ping = std::getenv("CBX_NO_PING") != nullptr; });
  if (!c->spx && no_ping) return 1;
  vdsononblock(x->xp_sock);
  static const char zero4[4] = {0, 0, 0, 0};
  int n = vdsend(x->xp_sock, zero4, 4, MSG_NOSIGNAL);
  bool sent = n == 4;
  if (sent) rpc_iostats_add(&c->st, &c->st.wr, zero4, 4);
  int e2 = errno;
  if (sent && !c->spx) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (vdgetpeername(x->xp_sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == cn::kENOTCONN) {
      sent = false;
      e2 = cn::kENOTCONN;
    }
  }
  vdsoblock(x->xp_sock);
  if (sent) return 1;
  return e2 == cn::kEWOULDBLOCK ? 1 : 0;
}

}  // extern "C"
