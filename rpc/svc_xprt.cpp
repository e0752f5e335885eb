// Service transports: datagram transports over UDP and IPX, listening
// rendezvous and connection transports over TCP and SPX, and the liveness
// probe of a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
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
#include "cn_internal.h"
#include "cn_svc.h"
#include "hostbase/catalog.h"
#include "hostbase/dataarea.h"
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

// Limits of one connection, each read once per process from its setting
// and replaceable by cn_svc_set_conn_limits:
//  - a reply must have left within CBX_SVC_SEND_SECS (default 30 s) or the
//    connection is closed (a peer that reads nothing holds no one up longer);
//  - a record whose first bytes arrived must be complete within
//    CBX_SVC_RECORD_SECS (default 120 s);
//  - a record may hold at most CBX_SVC_MAX_RECORD bytes (default 100 MiB,
//    the fragment limit), fragment headers included.
// And of the whole process: the buffers of all connections (records being
// gathered, replies not taken) hold at most CBX_SVC_MAX_HELD bytes
// (default 256 MiB); a connection whose buffer would grow past it is closed.
struct ConnLimits {
  std::atomic<uint32_t> send_ms{0}, record_ms{0}, max_record{0};
  uint32_t def_send = 0, def_record = 0, def_max = 0, def_held = 0;
};
ConnLimits g_lim;
std::once_flag g_lim_once;

void load_limits() {
  std::call_once(g_lim_once, [] {
    g_lim.def_send = getenv_ulong("CBX_SVC_SEND_SECS=30,1:86400", 30) * 1000;
    g_lim.def_record = getenv_ulong("CBX_SVC_RECORD_SECS=120,1:86400", 120) * 1000;
    g_lim.def_max = getenv_ulong("CBX_SVC_MAX_RECORD=104857600,4096:2147483647", 104857600);
    g_lim.def_held = getenv_ulong("CBX_SVC_MAX_HELD=268435456,65536:4294967295", 268435456);
  });
}

// Bytes of connection buffers the process holds.
std::atomic<uint64_t> g_held{0};

// Takes `grow` more bytes for a connection's buffer; false (nothing taken)
// when the process would hold more than its bound.
bool take_held(uint64_t grow) {
  load_limits();
  uint64_t cur = g_held.load();
  do {
    if (cur + grow > g_lim.def_held) {
      printerr("pid %u connection buffers above %lu bytes in all, invalidating connection\n",
               static_cast<unsigned>(getpid()), static_cast<unsigned long>(g_lim.def_held));
      return false;
    }
  } while (!g_held.compare_exchange_weak(cur, cur + grow));
  return true;
}
void give_held(uint64_t n) { g_held.fetch_sub(n); }

// Buffers above this are given back once they are empty.
constexpr uint32_t kKeepBuffer = 1u << 20;
uint32_t send_limit() {
  load_limits();
  uint32_t v = g_lim.send_ms.load();
  return v != 0 ? v : g_lim.def_send;
}
uint32_t record_time_limit() {
  load_limits();
  uint32_t v = g_lim.record_ms.load();
  return v != 0 ? v : g_lim.def_record;
}
uint32_t record_size_limit() {
  load_limits();
  uint32_t v = g_lim.max_record.load();
  return v != 0 ? v : g_lim.def_max;
}

int64_t now_ms() {
  struct timeval tv;
  cn::now(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Deadlines of socket waits: the monotonic clock.
int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
  if (!cn::xprt_add(x)) {
    // Every slot is taken: the transport would never be served.
    xdr_destroy(&d->xdrs);
    std::free(buf);
    std::free(d);
    std::free(x);
    errno = cn::kEMFILE;
    vdperror(name);
    if (made) vdsoclose(sock);
    return nullptr;
  }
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
  // svc_thread serves the connection: its reads may block.
  bool blocking;
  int64_t last;  // time of the last bytes or request in ms, for the idle limit
  // Bytes received ahead of the stream. A transport served among others
  // gathers each record here without waiting and hands it to the stream
  // only once it is complete, so decoding it never blocks: [rd, avail) is
  // the record being served, [avail, wr) what came after it.
  char* pend;
  uint32_t cap, rd, avail, wr;
  // Scan of the record after `avail`: position, bytes left of the current
  // fragment, last fragment seen, bytes so far (headers included).
  uint32_t scan, scan_left;
  bool scan_last, scan_done;
  uint64_t scan_bytes;
  int64_t rec_start;    // ms when the unfinished record began arriving; 0 none
  int64_t send_until;   // monotonic deadline of the reply being sent; 0 none
  // Reply bytes the peer has not taken yet (under svc_run, which waits for
  // the socket to take them): [ooff, olen) of obuf, pending since
  // out_since (monotonic ms).
  char* obuf;
  uint32_t ocap, ooff, olen;
  int64_t out_since;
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

uint32_t fraglimit_of(ConnRec* c) { return static_cast<cn::xdrrec2_state*>(c->xdrs.x_private)->fraglimit; }

// Bytes of the verified record to the stream: buf first, then buf2.
int hand_out(ConnRec* c, char* buf, int len, char* buf2, int len2) {
  int total = 0;
  for (int i = 0; i < 2; ++i) {
    char* p = i == 0 ? buf : buf2;
    int room = i == 0 ? len : (buf2 != nullptr ? len2 : 0);
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(std::max(room, 0)), c->avail - c->rd);
    if (n == 0) continue;
    std::memcpy(p, c->pend + c->rd, n);
    c->rd += n;
    total += static_cast<int>(n);
  }
  return total;
}

int conn_read(void* h, void* buf, int len, void* buf2, int len2) {
  auto* x = static_cast<CN_SVCXPRT*>(h);
  ConnRec* c = cr(x);
  if (c->avail > c->rd) return hand_out(c, static_cast<char*>(buf), len, static_cast<char*>(buf2), len2);
  if (!c->blocking) {
    // Beyond the verified record: a decoder reading past its record.
    c->state = 0;
    return -1;
  }
  for (;;) {
    // Bytes behind the caller's block land in the stream's buffer in the
    // same call.
    int n = buf2 != nullptr && len2 > 0
                ? cn::recv_pair(x->xp_sock, static_cast<char*>(buf), len, static_cast<char*>(buf2), len2, 0)
                : vdrecv(x->xp_sock, buf, len, 0);
    if (n > 0) {
      int own = std::min(n, len);
      rpc_iostats_add(&c->st, &c->st.rd, buf, static_cast<uint32_t>(own));
      if (n > own) rpc_iostats_add(&c->st, &c->st.rd, buf2, static_cast<uint32_t>(n - own));
      c->last = now_ms();
      return n;
    }
    if (n < 0 && errno == cn::kEINTR) continue;
    c->state = 0;
    return -1;
  }
}

// Sends what is pending without waiting: true when nothing is left.
bool flush_output(CN_SVCXPRT* x) {
  ConnRec* c = cr(x);
  while (c->ooff < c->olen) {
    int n = vdsend(x->xp_sock, c->obuf + c->ooff, static_cast<int>(std::min<uint32_t>(c->olen - c->ooff, 0x7ffffffc)),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rpc_iostats_add(&c->st, &c->st.wr, c->obuf + c->ooff, static_cast<uint32_t>(n));
      c->ooff += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == cn::kEINTR) continue;
    if (n < 0 && errno == cn::kEWOULDBLOCK) return false;
    c->state = 0;
    return false;
  }
  c->ooff = c->olen = 0;
  c->out_since = 0;
  if (c->ocap > kKeepBuffer) {
    std::free(c->obuf);
    c->obuf = nullptr;
    give_held(c->ocap);
    c->ocap = 0;
  }
  return true;
}

// Keeps bytes the socket does not take now; false when that would pass
// the bound of one connection's output.
bool keep_output(ConnRec* c, const char* p, uint32_t n) {
  if (n == 0) return true;
  uint64_t need = uint64_t{c->olen} + n;
  if (need > uint64_t{record_size_limit()} + 65536) return false;
  if (need > c->ocap) {
    if (c->ooff > 0) {
      std::memmove(c->obuf, c->obuf + c->ooff, c->olen - c->ooff);
      c->olen -= c->ooff;
      c->ooff = 0;
      need = uint64_t{c->olen} + n;
    }
    if (need > c->ocap) {
      uint64_t cap = std::max<uint64_t>(need, uint64_t{c->ocap} * 2);
      if (!take_held(cap - c->ocap)) return false;
      char* nb = static_cast<char*>(std::realloc(c->obuf, cap));
      if (nb == nullptr) {
        give_held(cap - c->ocap);
        return false;
      }
      c->obuf = nb;
      c->ocap = static_cast<uint32_t>(cap);
    }
  }
  std::memcpy(c->obuf + c->olen, p, n);
  c->olen += n;
  if (c->out_since == 0) c->out_since = mono_ms();
  return true;
}

int conn_write(void* h, void* b1, int l1, void* b2, int l2) {
  auto* x = static_cast<CN_SVCXPRT*>(h);
  ConnRec* c = cr(x);
  const char* bufs[2] = {static_cast<const char*>(b1), static_cast<const char*>(b2)};
  int lens[2] = {l1, b2 != nullptr ? l2 : 0};
  // Served by svc_run: what the socket does not take now waits in the
  // connection's output and leaves as the socket takes it; elsewhere a
  // reply waits for room until the send deadline.
  bool buffered = !c->blocking && cn::in_svc_run();
  if (buffered && c->olen > c->ooff && !flush_output(x) && c->state == 0) return -1;
  int64_t until = c->send_until != 0 ? c->send_until : mono_ms() + send_limit();
  int total = 0;
  for (int i = 0; i < 2; ++i) {
    const char* p = bufs[i];
    int left = lens[i];
    while (left > 0) {
      if (buffered && c->olen > c->ooff) {
        // Behind bytes already waiting: in order after them.
        if (!keep_output(c, p, static_cast<uint32_t>(left))) {
          c->state = 0;
          return -1;
        }
        total += left;
        break;
      }
      int chunk = std::min(left, 0x7ffffffc);
      // The buffer and the block behind it leave in one call while both
      // have bytes left.
      int next = i == 0 && chunk == left ? std::min(lens[1], 0x7ffffffc - chunk) : 0;
      int n = next > 0 ? cn::send_pair(x->xp_sock, p, chunk, bufs[1], next, MSG_NOSIGNAL | MSG_DONTWAIT)
                       : vdsend(x->xp_sock, p, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == cn::kEINTR) continue;
        if (errno == cn::kEWOULDBLOCK) {
          if (buffered) {
            if (!keep_output(c, p, static_cast<uint32_t>(left))) {
              c->state = 0;
              return -1;
            }
            total += left;
            break;
          }
          // A peer that does not read its replies: wait for room until the
          // deadline, then give the connection up.
          int64_t wait = until - mono_ms();
          struct pollfd pf = {x->xp_sock, POLLOUT, 0};
          if (wait > 0 && (::poll(&pf, 1, static_cast<int>(std::min<int64_t>(wait, INT32_MAX))) >= 0 ||
                           errno == EINTR))
            continue;
          hb_dprintf(1, "pid %u reply not taken within %u ms, closing connection\n",
                     static_cast<unsigned>(getpid()), send_limit());
        }
        c->state = 0;
        return -1;
      }
      int own = std::min(n, chunk);
      rpc_iostats_add(&c->st, &c->st.wr, p, static_cast<uint32_t>(own));
      p += own;
      left -= own;
      total += n;
      if (n > own) {
        rpc_iostats_add(&c->st, &c->st.wr, bufs[1], static_cast<uint32_t>(n - own));
        bufs[1] += n - own;
        lens[1] -= n - own;
      }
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

// Scans the gathered bytes after the record being served: 1 when the next
// record is complete, 0 when more must come, -1 when it breaks a limit
// (the connection is then dead).
int scan_record(CN_SVCXPRT* x) {
  ConnRec* c = cr(x);
  if (c->scan_done) return 1;
  for (;;) {
    if (c->scan_left > 0) {
      uint32_t n = std::min(c->scan_left, c->wr - c->scan);
      c->scan += n;
      c->scan_left -= n;
      if (c->scan_left > 0) return 0;
    }
    if (c->scan_last) {
      c->scan_done = true;
      return 1;
    }
    if (c->wr - c->scan < 4) return 0;
    uint32_t h;
    std::memcpy(&h, c->pend + c->scan, 4);
    h = ntohl(h);
    c->scan += 4;
    c->scan_last = (h & 0x80000000u) != 0;
    c->scan_left = h & 0x7FFFFFFFu;
    c->scan_bytes += uint64_t{c->scan_left} + 4;
    uint32_t fl = fraglimit_of(c);
    if (fl != 0 && c->scan_left > fl) {
      if (!rpc_iostats_noabortconn()) {
        conn_fraglimit(x, c->scan_left);
        return -1;
      }
      hb_dprintf(0, "pid %u got record frag of %lu bytes\n", static_cast<unsigned>(getpid()),
                 static_cast<unsigned long>(c->scan_left));
    }
    if (c->scan_bytes > record_size_limit()) {
      // Also bounds a record made of endless empty fragments.
      printerr("pid %u record size above %lu, invalidating connection\n", static_cast<unsigned>(getpid()),
               static_cast<unsigned long>(record_size_limit()));
      c->state = 0;
      return -1;
    }
  }
}

// Reads what the socket holds without waiting (at most a fair share per
// pass) until the next record is complete: 1 complete, 0 not yet, -1 dead.
int gather(CN_SVCXPRT* x) {
  ConnRec* c = cr(x);
  constexpr uint32_t kChunk = 65536;
  uint32_t budget = 4 * kChunk;
  for (;;) {
    int r = scan_record(x);
    if (r != 0) return r;
    if (budget == 0) return 0;
    // Room: drop what the stream has taken, grow within the record limit.
    if (c->rd > 0 && (c->wr == c->cap || c->rd == c->wr)) {
      std::memmove(c->pend, c->pend + c->rd, c->wr - c->rd);
      c->avail -= c->rd;
      c->scan -= c->rd;
      c->wr -= c->rd;
      c->rd = 0;
      // Nothing left in a large buffer (a large record was served): given back.
      if (c->wr == 0 && c->cap > kKeepBuffer) {
        std::free(c->pend);
        c->pend = nullptr;
        give_held(c->cap);
        c->cap = 0;
      }
    }
    if (c->wr == c->cap) {
      uint64_t want = std::max<uint64_t>(uint64_t{c->cap} * 2, 8192);
      uint64_t most = uint64_t{record_size_limit()} * 2 + 2 * kChunk;
      if (want > most) want = most;
      if (want <= c->cap) return 0;
      if (!take_held(want - c->cap)) {
        c->state = 0;
        return -1;
      }
      char* np = static_cast<char*>(std::realloc(c->pend, want));
      if (np == nullptr) {
        give_held(want - c->cap);
        return 0;
      }
      c->pend = np;
      c->cap = static_cast<uint32_t>(want);
    }
    uint32_t room = std::min(c->cap - c->wr, std::min(kChunk, budget));
    int n = vdrecv(x->xp_sock, c->pend + c->wr, static_cast<int>(room), MSG_DONTWAIT);
    if (n > 0) {
      rpc_iostats_add(&c->st, &c->st.rd, c->pend + c->wr, static_cast<uint32_t>(n));
      c->wr += static_cast<uint32_t>(n);
      budget -= std::min(budget, static_cast<uint32_t>(n));
      c->last = now_ms();
      if (c->rec_start == 0) c->rec_start = c->last;
      continue;
    }
    if (n < 0 && errno == cn::kEINTR) continue;
    if (n < 0 && errno == cn::kEWOULDBLOCK) return 0;
    c->state = 0;  // closed by the peer, or an error
    return -1;
  }
}

// The next record becomes the one the stream reads.
void start_record(ConnRec* c) {
  c->avail = c->scan;
  c->scan_left = 0;
  c->scan_last = false;
  c->scan_done = false;
  c->scan_bytes = 0;
  c->rec_start = c->wr > c->scan ? now_ms() : 0;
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
  if (!c->blocking) {
    // No new request while the peer has not taken the last reply.
    if (c->olen > c->ooff && !flush_output(x)) return FALSE;
    if (gather(x) != 1) return FALSE;
    start_record(c);
  }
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
  if (x->xp_handler != nullptr) return XPRT_IDLE;
  if (!c->blocking) {
    if (c->olen > c->ooff) return XPRT_IDLE;
    int r = scan_record(x);
    if (r < 0) return XPRT_DIED;
    return r == 1 ? XPRT_MOREREQS : XPRT_IDLE;
  }
  return cn_xdrrec_eof(&c->xdrs) ? XPRT_IDLE : XPRT_MOREREQS;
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
  c->send_until = mono_ms() + send_limit();
  bool_t ok = xdr_replymsg(xs, msg);
  cn_xdrrec_endofrecord(xs, 1);
  c->send_until = 0;
  return ok;
}

// Every connection has a fragment limit, also without statistics.
void default_fraglimit(CN_SVCXPRT* x) { xdrrec_set_fraglimit(&cr(x)->xdrs, rpc_iostats_fragmax(), conn_fraglimit, x); }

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
      default_fraglimit(x);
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
    std::free(c->pend);
    std::free(c->obuf);
    give_held(uint64_t{c->cap} + c->ocap);
  }
  std::free(x->xp_p1);
  std::free(x);
}

// Destroys a connection as the dispatcher does a dead one.
void give_up(CN_SVCXPRT* v) {
  if (v->xp_destroy_cb != nullptr) v->xp_destroy_cb(v);
  v->xp_ops->xp_destroy(v);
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
    rpc_t* r = cn::thread_rpc();
    if (!cn::xprt_slot_free(r)) {
      // The table is full: the connection idle the longest makes room; with
      // none to give up the new one is refused (closed at once).
      if (CN_SVCXPRT* v = cn::svc_idlest_conn(r); v != nullptr) give_up(v);
    }
    CN_SVCXPRT* c = cn::xprt_slot_free(r) ? conn_create(s, sz->send, sz->recv, sz->spx) : nullptr;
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
  rpc_iostats_clear(&c->st);
  default_fraglimit(x);
  cn::xdrrec_set_reclimit(&c->xdrs, record_size_limit());
  if (!cn::xprt_add(x)) {
    // No slot: a transport that would never be served is not made.
    XDR_DESTROY(&c->xdrs);
    std::free(c);
    std::free(x);
    errno = cn::kEMFILE;
    return nullptr;
  }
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
  if (!cn::xprt_add(x)) {
    std::free(sz);
    std::free(x);
    errno = cn::kEMFILE;
    return fail();
  }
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

// Connections idle past the limit, and records left unfinished past theirs
// (a peer that sent part of a record and stopped).
void svc_sweep_idle(rpc_t* r) {
  uint32_t idle = idle_limit();
  uint32_t rec = record_time_limit();
  int64_t now = now_ms();
  for (int s = 0; s < CN_DTABLESIZE; ++s) {
    CN_SVCXPRT* x = r->xports[s];
    if (x == nullptr || x->xp_ops != &g_conn_ops) continue;
    ConnRec* c = cr(x);
    bool stale = idle != 0 && now - c->last >= static_cast<int64_t>(idle);
    bool stuck = c->rec_start != 0 && now - c->rec_start >= static_cast<int64_t>(rec);
    bool untaken = c->out_since != 0 && mono_ms() - c->out_since >= static_cast<int64_t>(send_limit());
    if (stale || stuck || untaken) give_up(x);
  }
}

int svc_next_sweep_ms(rpc_t* r) {
  uint32_t idle = idle_limit();
  uint32_t rec = record_time_limit();
  int64_t now = now_ms();
  int64_t next = -1;
  auto take = [&](int64_t at) {
    int64_t d = std::max<int64_t>(at - now, 0);
    if (next < 0 || d < next) next = d;
  };
  for (int s = 0; s < CN_DTABLESIZE; ++s) {
    CN_SVCXPRT* x = r->xports[s];
    if (x == nullptr || x->xp_ops != &g_conn_ops) continue;
    ConnRec* c = cr(x);
    if (idle != 0) take(c->last + idle);
    if (c->rec_start != 0) take(c->rec_start + rec);
    if (c->out_since != 0) take(now + (c->out_since + send_limit() - mono_ms()));
  }
  // Woken at least every 30 s, as the guarded select did.
  return static_cast<int>(next < 0 || next > 30000 ? 30000 : next + 1);
}

bool conn_output_pending(const CN_SVCXPRT* x) {
  if (x == nullptr || x->xp_ops != &g_conn_ops) return false;
  const ConnRec* c = static_cast<const ConnRec*>(x->xp_p1);
  return c->olen > c->ooff;
}

CN_SVCXPRT* svc_idlest_conn(rpc_t* r) {
  CN_SVCXPRT* best = nullptr;
  for (int s = 0; s < CN_DTABLESIZE; ++s) {
    CN_SVCXPRT* x = r->xports[s];
    if (x == nullptr || x->xp_ops != &g_conn_ops) continue;
    if (best == nullptr || cr(x)->last < cr(best)->last) best = x;
  }
  return best;
}

void conn_set_blocking(CN_SVCXPRT* x) {
  if (x == nullptr || x->xp_ops != &g_conn_ops) return;
  ConnRec* c = cr(x);
  c->blocking = true;
  // What was gathered so far is read before the socket.
  c->avail = c->wr;
  c->rec_start = 0;
}

}  // namespace cn

extern "C" {

CN_EXPORT void cn_svc_set_idle_limit(uint32_t ms) {
  idle_limit();
  g_idle.store(ms == 0 ? UINT32_MAX : ms);
}

CN_EXPORT void cn_svc_set_conn_limits(uint32_t send_ms, uint32_t record_ms, uint32_t max_record) {
  load_limits();
  g_lim.send_ms.store(send_ms);
  g_lim.record_ms.store(record_ms);
  g_lim.max_record.store(max_record);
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
  // A reply still leaving: a probe now would land inside it (the send
  // limit gives up a peer that takes nothing).
  if (c->olen > c->ooff) return 1;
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
