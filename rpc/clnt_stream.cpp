// Stream clients over TCP and SPX: record-marking stream over a socket run
// blocking or non-blocking with select slices, a poll callback that can
// cancel a call, draining of the service's 4-byte liveness probes while a
// request is written, the flavour fall-back on a rejected credential, and
// per-connection statistics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <mutex>
#include <strings.h>
#include <thread>

#include "callnet/clnt.h"
#include "callnet/iostats.h"
#include "callnet/pmap.h"
#include "callnet/xdrrec.h"
#include "cn_rpc.h"
#include "hostbase/catalog.h"
#include "hostbase/dataarea.h"
#include "hostbase/killevent.h"
#include "hostbase/output.h"

namespace {

// Socket buffer sizes the calling thread's new stream clients get before
// they connect (0: the system's own).
thread_local uint32_t t_rcvbuf = 0;
thread_local uint32_t t_sndbuf = 0;

struct Priv {
  int sock;
  int closeit;
  struct timeval total;
  int tmode;  // 0 per call, 1 set, 2 no limit
  uint8_t addr[16];
  struct rpc_err err;
  char hdr[24];
  u_int hdrlen;
  XDR xdrs;
  struct timeval slice;
  clnt_poll_fn poll;
  void* parg;
  int blocking;  // 1, 0, -1 unknown
  int drain;
  int la_count;
  uint8_t la[4];
  rpc_iostats st;
  int confirmed;
  bool spx;
  // End of the whole exchange of the call under way (monotonic clock);
  // none while the time-out has no limit.
  bool has_deadline;
  struct timespec deadline;
};

// Blocking settings: "TRUE" 1 (default), "FALSE" 0, "MUST" 2; one per
// transport, read by its first creator.
int read_blocking_setting() {
  const char* v = std::getenv("CBX_BLOCKING_RPC");
  if (v == nullptr) return 1;
  if (strcasecmp(v, "FALSE") == 0) return 0;
  if (strcasecmp(v, "MUST") == 0) return 2;
  return 1;
}
std::once_flag g_tcp_once, g_spx_once;
int g_tcp_blocking = 1, g_spx_blocking = 1;

int setting(const Priv* p) { return p->spx ? g_spx_blocking : g_tcp_blocking; }

Priv* priv(CLIENT* c) { return static_cast<Priv*>(c->cl_private); }

void fail(Priv* p, enum clnt_stat st, int e) {
  p->err.re_status = st;
  p->err.re_errno = e;
}

bool want_blocking(const Priv* p) {
  int s = setting(p);
  return s == 2 || p->st.blockingonly != 0 || (p->tmode == 2 && p->poll == nullptr && (s == 1 || p->drain == 0));
}

void set_mode(Priv* p, bool blocking) {
  int want = blocking ? 1 : 0;
  if (p->blocking == want) return;
  int32_t ok = blocking ? vdsoblock(p->sock) : vdsononblock(p->sock);
  p->blocking = ok ? want : -1;
}

void delayed_close(int sock) {
  std::thread([sock] {
    delay(20000);
    vdsoclose(sock);
    T_threadexit();
  }).detach();
}

void close_sock(Priv* p) {
  if (p->spx)
    delayed_close(p->sock);
  else
    vdsoclose(p->sock);
}

struct timespec mono_now() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Milliseconds left of the call's exchange (0 when it is over); -1 without
// a deadline.
int64_t left_ms(const Priv* p) {
  if (!p->has_deadline) return -1;
  struct timespec n = mono_now();
  int64_t ms = (p->deadline.tv_sec - n.tv_sec) * 1000 + (p->deadline.tv_nsec - n.tv_nsec) / 1000000;
  return ms > 0 ? ms : 0;
}

// Starts the deadline of a call's whole exchange: a peer that trickles
// bytes, sends replies of other calls or empty fragments does not hold the
// call past its time-out.
void start_deadline(Priv* p) {
  p->has_deadline = p->tmode != 2 && (p->total.tv_sec > 0 || p->total.tv_usec > 0);
  if (!p->has_deadline) return;
  struct timespec n = mono_now();
  int64_t us = static_cast<int64_t>(p->total.tv_sec) * 1000000 + p->total.tv_usec;
  n.tv_sec += static_cast<time_t>(us / 1000000);
  n.tv_nsec += static_cast<long>(us % 1000000) * 1000;
  if (n.tv_nsec >= 1000000000) {
    n.tv_sec += 1;
    n.tv_nsec -= 1000000000;
  }
  p->deadline = n;
}

bool past_deadline(Priv* p) {
  if (left_ms(p) != 0) return false;
  fail(p, RPC_TIMEDOUT, 0);
  return true;
}

// Time of one read or write.
struct Clock {
  Priv* p;
  struct timeval elapsed{0, 0};
  // Start: poll with elapsed 0. false: cancelled.
  bool start() {
    if (p->poll != nullptr && p->poll(&elapsed, p->parg) != 0) {
      fail(p, static_cast<enum clnt_stat>(CN_RPC_CANCELLED), 0);
      return false;
    }
    return true;
  }
  // A select slice passed without an event. false: timed out or cancelled.
  bool tick() {
    elapsed.tv_sec += p->slice.tv_sec;
    elapsed.tv_usec += p->slice.tv_usec;
    if (elapsed.tv_usec >= 1000000) {
      elapsed.tv_sec += 1;
      elapsed.tv_usec -= 1000000;
    }
    if (p->tmode != 2 && (elapsed.tv_sec > p->total.tv_sec ||
                          (elapsed.tv_sec == p->total.tv_sec && elapsed.tv_usec >= p->total.tv_usec))) {
      fail(p, RPC_TIMEDOUT, 0);
      return false;
    }
    if (past_deadline(p)) return false;
    return start();
  }
  int finish(int result) {
    if (p->poll != nullptr && p->poll(nullptr, p->parg) != 0) {
      fail(p, static_cast<enum clnt_stat>(CN_RPC_CANCELLED), 0);
      return -1;
    }
    return result;
  }
};

// select on the socket for one slice: >0 event, 0 slice passed, -1 error.
int wait_sock(Priv* p, bool rd, bool wr, bool* readable, bool* except) {
  for (;;) {
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    if (rd) FD_SET(p->sock, &r);
    if (wr) FD_SET(p->sock, &w);
    FD_SET(p->sock, &e);
    struct timeval tv = p->slice;
    // No slice reaches past the call's deadline.
    if (int64_t ms = left_ms(p); ms >= 0 && ms * 1000 < static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) {
      tv.tv_sec = static_cast<time_t>(ms / 1000);
      tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    }
    // select does not depend on the socket's blocking mode here: the mode
    // is left for the next send or recv to choose.
    int n = cn::wait(p->sock + 1, &r, &w, &e, &tv);
    if (n < 0 && errno == cn::kEINTR) {
      if (p->spx) return 0;
      continue;
    }
    if (n <= 0) return n;
    *readable = FD_ISSET(p->sock, &r);
    *except = FD_ISSET(p->sock, &e);
    return n;
  }
}

bool spx_empty(Priv* p) {
  uint32_t avail = 0;
  return vdsoioctl(p->sock, FIONREAD, &avail) == 0 && avail == 0;
}

int read_fn(void* h, void* vbuf, int len, void* vbuf2, int len2) {
  auto* p = static_cast<Priv*>(h);
  if (len == 0) return 0;
  if (p->sock < 0) {
    fail(p, RPC_CANTRECV, cn::kECONNRESET);
    return -1;
  }
  char* buf = static_cast<char*>(vbuf);
  if (past_deadline(p)) return -1;
  bool blocking = want_blocking(p);
  Clock clk{p};
  if (!clk.start()) return -1;
  int got = 0;
  if (p->la_count > 0) {
    int n = std::min(p->la_count, len);
    std::memcpy(buf, p->la, n);
    std::memmove(p->la, p->la + n, p->la_count - n);
    p->la_count -= n;
    got = n;
    buf += n;
    len -= n;
    if (len == 0) return clk.finish(got);
  }
  for (;;) {
    set_mode(p, blocking);
    // Bytes behind the caller's block land in the stream's buffer in the
    // same call.
    char* buf2 = static_cast<char*>(vbuf2);
    int n = buf2 != nullptr && len2 > 0 ? cn::recv_pair(p->sock, buf, len, buf2, len2, 0)
                                        : vdrecv(p->sock, buf, len, 0);
    if (n > 0) {
      int own = std::min(n, len);
      rpc_iostats_add(&p->st, &p->st.rd, buf, static_cast<uint32_t>(own));
      if (n > own) rpc_iostats_add(&p->st, &p->st.rd, buf2, static_cast<uint32_t>(n - own));
      return clk.finish(got + n);
    }
    if (n == 0) {
      fail(p, RPC_CANTRECV, cn::kECONNRESET);
      return -1;
    }
    int e = errno;
    if (e == cn::kEINTR && blocking) continue;
    if (e == cn::kEWOULDBLOCK) {
      p->st.rd.nblock++;
      rpc_iostats_write(&p->st);
      if (blocking) {
        p->blocking = -1;
        continue;
      }
    } else if (e != cn::kEINTR) {
      fail(p, RPC_CANTRECV, e);
      return -1;
    }
    // Wait for the socket.
    for (;;) {
      bool rd = false, ex = false;
      int w = wait_sock(p, true, false, &rd, &ex);
      if (w < 0) {
        fail(p, RPC_CANTRECV, errno);
        return -1;
      }
      if (w == 0) {
        if (!clk.tick()) return -1;
        continue;
      }
      if (ex || (p->spx && rd && spx_empty(p))) {
        fail(p, RPC_CANTRECV, cn::kECONNRESET);
        return -1;
      }
      break;
    }
  }
}

// Consumes the service's zero probes that arrive while a request is
// written; anything else stays for the read function.
void drain(Priv* p) {
  set_mode(p, false);
  while (p->la_count < 4) {
    int n = vdrecv(p->sock, p->la + p->la_count, 4 - p->la_count, 0);
    if (n <= 0) {
      if (n < 0 && errno == cn::kEWOULDBLOCK) p->st.rd.nblock++;
      return;
    }
    rpc_iostats_add(&p->st, &p->st.rd, p->la + p->la_count, static_cast<uint32_t>(n));
    p->la_count += n;
    if (p->la_count == 4) {
      static const uint8_t zero[4] = {0, 0, 0, 0};
      if (std::memcmp(p->la, zero, 4) != 0) return;
      p->la_count = 0;
    }
  }
}

int write_fn(void* h, void* b1, int l1, void* b2, int l2) {
  auto* p = static_cast<Priv*>(h);
  if (p->sock < 0) {
    fail(p, RPC_CANTSEND, cn::kECONNRESET);
    return -1;
  }
  if (past_deadline(p)) return -1;
  bool blocking = want_blocking(p);
  Clock clk{p};
  if (!clk.start()) return -1;
  const char* bufs[2] = {static_cast<const char*>(b1), static_cast<const char*>(b2)};
  int lens[2] = {l1, b2 != nullptr ? l2 : 0};
  int total = 0;
  for (int i = 0; i < 2; ++i) {
    const char* cur = bufs[i];
    int left = lens[i];
    while (left > 0) {
      bool watch = !blocking && p->drain != 0;
      set_mode(p, blocking);
      int chunk = std::min(left, 0x7ffffffc);
      // The buffer and the block behind it leave in one call while both
      // have bytes left.
      int next = i == 0 && chunk == left ? std::min(lens[1], 0x7ffffffc - chunk) : 0;
      int n = next > 0 ? cn::send_pair(p->sock, cur, chunk, bufs[1], next, MSG_NOSIGNAL)
                       : vdsend(p->sock, cur, chunk, MSG_NOSIGNAL);
      if (n > 0) {
        int own = std::min(n, chunk);
        rpc_iostats_add(&p->st, &p->st.wr, cur, static_cast<uint32_t>(own));
        cur += own;
        left -= own;
        total += n;
        if (n > own) {
          rpc_iostats_add(&p->st, &p->st.wr, bufs[1], static_cast<uint32_t>(n - own));
          bufs[1] += n - own;
          lens[1] -= n - own;
        }
        continue;
      }
      int e = errno;
      if (n < 0 && e == cn::kEINTR) continue;
      if (n < 0 && e == cn::kEWOULDBLOCK) {
        p->st.wr.nblock++;
        rpc_iostats_write(&p->st);
        if (blocking) {
          p->blocking = -1;
          continue;
        }
      } else {
        fail(p, RPC_CANTSEND, e);
        return -1;
      }
      for (;;) {
        bool rd = false, ex = false;
        int w = wait_sock(p, watch, true, &rd, &ex);
        if (w < 0) {
          fail(p, RPC_CANTSEND, errno);
          return -1;
        }
        if (w == 0) {
          if (!clk.tick()) return -1;
          continue;
        }
        if (ex) {
          fail(p, RPC_CANTSEND, cn::kECONNRESET);
          return -1;
        }
        if (watch && rd) {
          if (p->spx && spx_empty(p)) {
            fail(p, RPC_CANTSEND, cn::kECONNRESET);
            return -1;
          }
          drain(p);
        }
        break;
      }
    }
  }
  return clk.finish(total);
}

void frag_limit(void* arg, uint32_t len) {
  auto* p = static_cast<Priv*>(arg);
  if (p->spx)
    vdfprintf(stderr, vdcatgets(Catd, 21, 60, "pid %u frag size %lu, closing connection\n"),
              static_cast<unsigned>(getpid()), static_cast<unsigned long>(len));
  else
    hb_dprintf(0, "pid %u frag size %lu, closing connection\n", static_cast<unsigned>(getpid()),
               static_cast<unsigned long>(len));
  if (p->sock >= 0) close_sock(p);
  p->sock = -1;
  fail(p, RPC_CANTRECV, 27);
}

bool_t no_results(XDR*, void*) { return TRUE; }

enum clnt_stat s_call(CLIENT* c, rpcproc_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                      struct timeval timeout) {
  Priv* p = priv(c);
  XDR* x = &p->xdrs;
  if (p->tmode == 0) {
    p->total = timeout;
    if (p->poll == nullptr) p->slice = timeout;
  }
  bool ship = xres != nullptr || timeout.tv_sec != 0 || timeout.tv_usec != 0;
  start_deadline(p);
  // The deadline is the call's: a stream handed out for reading after the
  // call (a retrieve) reads on its own terms.
  struct EndDeadline {
    Priv* p;
    ~EndDeadline() { p->has_deadline = false; }
  } end_deadline{p};
  int refreshes = 2;
  for (;;) {
    x->x_op = XDR_ENCODE;
    p->err.re_status = RPC_SUCCESS;
    uint32_t xid;
    std::memcpy(&xid, p->hdr, 4);
    xid = ntohl(xid) - 1;
    uint32_t be = htonl(xid);
    std::memcpy(p->hdr, &be, 4);
    int32_t pr = static_cast<int32_t>(proc);
    if (!XDR_PUTBYTES(x, p->hdr, p->hdrlen) || !XDR_PUTINT32(x, &pr) || !AUTH_MARSHALL(c->cl_auth, x) ||
        !(xargs != nullptr ? xargs(x, args) : TRUE)) {
      if (p->err.re_status == RPC_SUCCESS) p->err.re_status = RPC_CANTENCODEARGS;
      cn_xdrrec_endofrecord(x, 1);
      return p->err.re_status;
    }
    if (!cn_xdrrec_endofrecord(x, ship ? 1 : 0)) {
      if (static_cast<int>(p->err.re_status) != CN_RPC_CANCELLED) p->err.re_status = RPC_CANTSEND;
      return p->err.re_status;
    }
    if (!ship) return RPC_SUCCESS;
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return RPC_TIMEDOUT;

    x->x_op = XDR_DECODE;
    struct rpc_msg reply;
    for (;;) {
      std::memset(&reply, 0, sizeof reply);
      reply.acpted_rply.ar_verf = _null_auth;
      reply.acpted_rply.ar_results.where = nullptr;
      reply.acpted_rply.ar_results.proc = cn::xp(xdr_void);
      if (!cn_xdrrec_skiprecord(x)) {
        if (p->err.re_status == RPC_SUCCESS) fail(p, RPC_CANTRECV, cn::kECONNRESET);
        return p->err.re_status;
      }
      if (!xdr_replymsg(x, &reply)) {
        // A verifier body decoded before the failure.
        if (cn::wire_word(reply.rm_reply.rp_stat) == MSG_ACCEPTED) {
          std::free(reply.acpted_rply.ar_verf.oa_base);
          reply.acpted_rply.ar_verf.oa_base = nullptr;
        }
        // A record that is no reply message is not waited past: the
        // peer does not speak the protocol.
        if (p->err.re_status == RPC_SUCCESS) p->err.re_status = RPC_CANTDECODERES;
        return p->err.re_status;
      }
      if (reply.rm_xid != xid) {
        if (cn::wire_word(reply.rm_reply.rp_stat) == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr) {
          XDR f;
          xdrmem_create(&f, nullptr, 0, XDR_FREE);
          xdr_opaque_auth(&f, &reply.acpted_rply.ar_verf);
        }
        continue;
      }
      break;
    }
    _seterr_reply(&reply, &p->err);
    auto free_verf = [&] {
      if (cn::wire_word(reply.rm_reply.rp_stat) == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr) {
        enum xdr_op op = x->x_op;
        x->x_op = XDR_FREE;
        xdr_opaque_auth(x, &reply.acpted_rply.ar_verf);
        x->x_op = op;
      }
    };
    if (p->err.re_status != RPC_SUCCESS) {
      free_verf();
      if (p->err.re_status == RPC_AUTHERROR && cn::wire_word(p->err.re_why) == AUTH_REJECTEDCRED && p->confirmed == 0 &&
          auth_refresh_fallback(c) != 0)
        continue;
      if (refreshes-- > 0 && AUTH_REFRESH(c->cl_auth, &reply)) continue;
      return p->err.re_status;
    }
    if (!AUTH_VALIDATE(c->cl_auth, &reply.acpted_rply.ar_verf)) {
      p->err.re_status = RPC_AUTHERROR;
      p->err.re_why = AUTH_INVALIDRESP;
    } else if (!(xres != nullptr ? xres(x, res) : no_results(x, res))) {
      if (p->err.re_status == RPC_SUCCESS) p->err.re_status = RPC_CANTDECODERES;
    }
    free_verf();
    p->confirmed = 1;
    return p->err.re_status;
  }
}

void s_abort(CLIENT*) {}

void s_geterr(CLIENT* c, struct rpc_err* e) { *e = priv(c)->err; }

bool_t s_freeres(CLIENT* c, xdrproc_t f, void* res) {
  XDR* x = &priv(c)->xdrs;
  x->x_op = XDR_FREE;
  return f(x, res);
}

void s_destroy(CLIENT* c) {
  Priv* p = priv(c);
  rpc_iostats_stop(&p->st, &p->xdrs, 0);
  if (p->closeit && p->sock >= 0) {
    vdsoblock(p->sock);
    close_sock(p);
  }
  XDR_DESTROY(&p->xdrs);
  std::free(p);
  std::free(c);
}

bool_t s_control(CLIENT* c, u_int code, void* arg) {
  Priv* p = priv(c);
  switch (code) {
    case CLSET_TIMEOUT:
      if (arg != nullptr) {
        p->total = *static_cast<struct timeval*>(arg);
        p->tmode = 1;
      } else {
        p->tmode = 2;
        p->total = {86400, 0};
      }
      if (p->poll == nullptr) p->slice = p->total;
      return 1;
    case CLGET_TIMEOUT:
      *static_cast<struct timeval*>(arg) = p->total;
      return 1;
    case CLGET_SERVER_ADDR:
      if (p->spx)
        std::memcpy(arg, p->addr + 2, 10);
      else
        std::memcpy(arg, p->addr, 16);
      return 1;
    case CLGET_FD:
      *static_cast<int*>(arg) = p->sock;
      return 1;
    case CLSET_FD_CLOSE:
      p->closeit = 1;
      return 1;
    case CLSET_FD_NCLOSE:
      p->closeit = 0;
      return 1;
    case CLGET_RCVBUF:
    case CLGET_SNDBUF: {
      socklen_t l = sizeof(int);
      return vdgetsockopt(p->sock, SOL_SOCKET, code == CLGET_RCVBUF ? SO_RCVBUF : SO_SNDBUF, arg, &l) == 0;
    }
    case CLSET_RCVBUF:
    case CLSET_SNDBUF: {
      int v = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      return vdsetsockopt(p->sock, SOL_SOCKET, code == CLSET_RCVBUF ? SO_RCVBUF : SO_SNDBUF, &v, sizeof v) == 0;
    }
    case CLSET_POLL:
      if (arg == nullptr) {
        p->slice = p->total;
        p->poll = nullptr;
      } else {
        auto* cp = static_cast<clnt_poll*>(arg);
        p->slice = {cp->slice_sec, cp->slice_usec};
        p->poll = cp->fn;
        p->parg = cp->arg;
      }
      return 1;
    case CLGET_POLL: {
      auto* cp = static_cast<clnt_poll*>(arg);
      cp->slice_sec = static_cast<int32_t>(p->slice.tv_sec);
      cp->slice_usec = static_cast<int32_t>(p->slice.tv_usec);
      cp->fn = p->poll;
      cp->arg = p->parg;
      return 1;
    }
    case CLSET_DRAIN:
      p->drain = arg != nullptr;
      return 1;
    case CLSET_AUTH_CONFIRMED:
      p->confirmed = arg != nullptr;
      return 1;
    case CLSET_NODELAY: {
      if (p->spx) return 0;
      int v = arg != nullptr;
      return vdsetsockopt(p->sock, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
    }
    case CLSET_IOSTATS:
      if (arg != nullptr) return rpc_iostats_start(&p->st, &p->xdrs, p->sock, static_cast<const char*>(arg),
                                                   frag_limit, p);
      rpc_iostats_stop(&p->st, &p->xdrs, 1);
      return 1;
    default:
      return 0;
  }
}

__rpc_client::clnt_ops g_ops = {s_call, s_abort, s_geterr, s_freeres, s_destroy, s_control};

CLIENT* create(sockaddr* addr, bool spx, uint32_t prog, uint32_t vers, int* sockp, u_int sendsz, u_int recvsz) {
  if (spx)
    std::call_once(g_spx_once, [] {
      g_spx_blocking = read_blocking_setting();
      rpc_iostats_init();
    });
  else
    std::call_once(g_tcp_once, [] {
      g_tcp_blocking = read_blocking_setting();
      rpc_iostats_init();
    });
  auto* c = static_cast<CLIENT*>(std::calloc(1, sizeof(CLIENT)));
  auto* p = static_cast<Priv*>(std::calloc(1, sizeof(Priv)));
  int sock = sockp != nullptr ? *sockp : -1;
  auto bail = [&](bool close_it) -> CLIENT* {
    if (close_it && p != nullptr && p->closeit && p->sock >= 0) {
      if (spx)
        delayed_close(p->sock);
      else
        vdsoclose(p->sock);
    }
    std::free(p);
    std::free(c);
    return nullptr;
  };
  if (c == nullptr || p == nullptr) {
    cn::set_createerr(RPC_SYSTEMERROR, cn::kENOMEM);
    return bail(false);
  }
  p->spx = spx;
  p->sock = -1;
  socklen_t alen = spx ? 14 : 16;
  if (spx) {
    auto* ipx = reinterpret_cast<hb_sockaddr_ipx*>(addr);
    static const uint8_t zero[4] = {0, 0, 0, 0};
    if (std::memcmp(ipx->sa_netnum, zero, 4) == 0) {
      hb_sockaddr_ipx mine{};
      get_myipxaddress(&mine);
      if (mine.sa_family != cn::kAF_IPX) {
        cn::set_createerr(RPC_UNKNOWNHOST, 0);
        return bail(false);
      }
      std::memcpy(ipx->sa_netnum, mine.sa_netnum, 10);
    }
    if (ipx->sa_socket == 0) {
      uint16_t port = cn_pmap_getport(reinterpret_cast<struct sockaddr_in*>(ipx), prog, vers, cn::kProtoSPX);
      if (port != 0)
        ipx->sa_socket = htons(port);
      else if (!rpcb_getaddr_spx(prog, vers, ipx))
        return bail(false);
    }
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    if (in->sin_port == 0) {
      uint16_t port = cn_pmap_getport(in, prog, vers, IPPROTO_TCP);
      if (port == 0) return bail(false);
      in->sin_port = htons(port);
    }
  }
  std::memcpy(p->addr, addr, alen);
  if (sock >= 0) {
    p->sock = sock;
    p->blocking = -1;
  } else if (sock == -2) {
    cn::set_createerr(RPC_SYSTEMERROR, errno);
    return bail(false);
  } else {
    int limit = spx ? 100 : 848;
    for (int fails = 0;;) {
      int s = spx ? vdsocket(cn::kAF_IPX, SOCK_STREAM, cn::kProtoSPX) : vdsocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (s < 0) {
        cn::set_createerr(RPC_SYSTEMERROR, errno);
        return bail(false);
      }
      p->sock = s;
      p->closeit = 1;
      if (spx)
        bindipxport(s, nullptr);
      else
        cn_bindresvport(s, nullptr);
      // Sized before the handshake: the window it offers, and so the
      // segments the peer sends, stay within the buffer.
      for (const auto& [opt, size] : {std::pair{SO_RCVBUF, t_rcvbuf}, std::pair{SO_SNDBUF, t_sndbuf}}) {
        int v = static_cast<int>(size);
        if (v != 0) vdsetsockopt(s, SOL_SOCKET, opt, &v, sizeof v);
      }
      if (vdconnect(s, addr, alen) == 0) break;
      int e = errno;
      if (e != cn::kEADDRINUSE || ++fails >= limit) {
        cn::set_createerr(RPC_SYSTEMERROR, e);
        return bail(true);
      }
      if (spx)
        delayed_close(s);
      else
        vdsoclose(s);
      p->sock = -1;
      p->closeit = 0;
      if (!spx && fails == 424) delay(30000);
    }
    if (!spx) {
      int one = 1;
      vdsetsockopt(p->sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    p->blocking = 1;
  }
  if (sockp != nullptr) *sockp = p->sock;
  p->tmode = 0;
  struct rpc_msg call {};
  call.rm_xid = cn::new_xid();
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = prog;
  call.rm_call.cb_vers = vers;
  XDR hx;
  xdrmem_create(&hx, p->hdr, sizeof p->hdr, XDR_ENCODE);
  if (!xdr_callhdr(&hx, &call)) return bail(true);
  p->hdrlen = xdr_getpos(&hx);
  xdr_destroy(&hx);
  rpc_iostats_clear(&p->st);
  if (!xdrrecw2_create(&p->xdrs, sendsz, recvsz, p, read_fn, write_fn)) {
    cn::set_createerr(RPC_SYSTEMERROR, errno);
    return bail(true);
  }
  c->cl_auth = authnone_create();
  c->cl_ops = &g_ops;
  c->cl_private = p;
  return c;
}

}  // namespace

namespace cn {

CLIENT* clnt_stream_create(sockaddr* addr, uint32_t prog, uint32_t vers, int* sockp, u_int sendsz, u_int recvsz) {
  return create(addr, addr->sa_family == kAF_IPX, prog, vers, sockp, sendsz, recvsz);
}

}  // namespace cn

extern "C" CN_EXPORT void cn_clnt_set_sockbufs(uint32_t rcvbuf, uint32_t sndbuf) {
  t_rcvbuf = rcvbuf <= INT32_MAX ? rcvbuf : 0;
  t_sndbuf = sndbuf <= INT32_MAX ? sndbuf : 0;
}

extern "C" CN_EXPORT CLIENT* cn_clnttcp_create(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, int* sockp,
                                               u_int sendsz, u_int recvsz) {
  return create(reinterpret_cast<sockaddr*>(addr), false, prog, vers, sockp, sendsz, recvsz);
}

extern "C" CN_EXPORT CLIENT* clntspx_create(void* ipxaddr, uint32_t prog, uint32_t vers, int* sockp, u_int sendsz,
                                            u_int recvsz) {
  return create(static_cast<sockaddr*>(ipxaddr), true, prog, vers, sockp, sendsz, recvsz);
}
