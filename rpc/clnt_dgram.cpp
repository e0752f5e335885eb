// Datagram clients over UDP and IPX: each call is one datagram, resent at
// the retry wait until a matching reply arrives or the total time-out
// passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "callnet/clnt.h"
#include "callnet/pmap.h"
#include "cn_rpc.h"

namespace {

// Makes remote calls over a datagram socket and resends to make up for lost packets. create
// settles the port, encodes the constant part of the header once and opens a socket if none is
// supplied. d_call rewinds to the end of that header, adds procedure, credential and arguments,
// and waits for a reply with the same transaction id. A refused credential can lead back to the
// start, through a weaker flavour or a refresh. Buffers and the last error are shared by all calls
// on a handle, so calls must not overlap.
struct Priv {
  int sock;
  // Nonzero when d_destroy is to close the socket: set for one opened here, and zero at first for
  // one the caller supplied.
  int closeit;
  // Has room for either address form, 16 bytes for UDP or 14 for IPX; addrlen tells how many
  // count.
  uint8_t addr[16];
  socklen_t addrlen;
  struct timeval wait;
  struct timeval total;  // usec -1: each call uses its own time-out
  struct rpc_err err;
  XDR out;
  u_int hdrpos;
  u_int sendsz;
  char* sendbuf;
  u_int recvsz;
  // Set by a successful call or by CLSET_AUTH_CONFIRMED; from then on d_call no longer falls back
  // to a weaker flavour.
  int confirmed;
  char* recvbuf;
};

Priv* priv(CLIENT* c) { return static_cast<Priv*>(c->cl_private); }

// Sizes below 100 become 4000, and others are rounded up to the four-byte unit of XDR: 8801 gives
// 8804.
u_int size_rule(u_int n) { return n < 100 ? 4000 : ((n + 3) & ~3u); }

bool below(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

enum clnt_stat d_call(CLIENT* c, rpcproc_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                      struct timeval utimeout) {
  Priv* p = priv(c);
  struct timeval timeout = p->total.tv_usec == -1 ? utimeout : p->total;
  // This count and `waited` lie before the restart point, so two refreshes and one total time-out
  // cover the whole call, restarts included.
  int refreshes = 2;
  struct timeval waited = {0, 0};
start:
  {
    XDR* x = &p->out;
    x->x_op = XDR_ENCODE;
    // The header in front of hdrpos is kept from create; what follows is encoded again at each
    // start, because the credential may have changed.
    XDR_SETPOS(x, p->hdrpos);
    // A new transaction id per start: the first 16-bit word as it lies in memory.
    uint16_t w;
    std::memcpy(&w, p->sendbuf, 2);
    ++w;
    std::memcpy(p->sendbuf, &w, 2);
    int32_t pr = static_cast<int32_t>(proc);
    if (!XDR_PUTINT32(x, &pr) || !AUTH_MARSHALL(c->cl_auth, x) || !(xargs != nullptr ? xargs(x, args) : TRUE)) {
      p->err.re_status = RPC_CANTENCODEARGS;
      return p->err.re_status;
    }
  }
  {
    int outlen = static_cast<int>(XDR_GETPOS(&p->out));
  send:
    // A resend enters here with the same bytes and transaction id, so a late reply to an earlier
    // copy still counts.
    if (vdsendto(p->sock, p->sendbuf, outlen, 0, reinterpret_cast<sockaddr*>(p->addr), p->addrlen) != outlen) {
      p->err.re_status = RPC_CANTSEND;
      p->err.re_errno = errno;
      return p->err.re_status;
    }
    // A zero time-out means send without waiting: the caller gets RPC_TIMEDOUT although the
    // datagram has gone out.
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0) {
      p->err.re_status = RPC_TIMEDOUT;
      return p->err.re_status;
    }
    struct rpc_msg reply;
    std::memset(&reply, 0, sizeof reply);
    reply.acpted_rply.ar_verf = _null_auth;
    // xdr_replymsg decodes the results straight into the caller's `res`, so there is no separate
    // decoding step later.
    reply.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
    reply.acpted_rply.ar_results.proc = xres != nullptr ? xres : cn::xp(xdr_void);
    int got = 0;
    for (;;) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(p->sock, &r);
      struct timeval tv = p->wait;
      int n = cn::wait(p->sock + 1, &r, nullptr, nullptr, &tv);
      if (n < 0) {
        if (errno == cn::kEINTR) continue;
        p->err.re_status = RPC_CANTRECV;
        p->err.re_errno = errno;
        return p->err.re_status;
      }
      if (n == 0) {
        waited.tv_sec += p->wait.tv_sec;
        waited.tv_usec += p->wait.tv_usec;
        while (waited.tv_usec >= 1000000) {
          waited.tv_sec++;
          waited.tv_usec -= 1000000;
        }
        // With a wait of 5 seconds and a total of 25, unanswered datagrams go out at 0, 5, 10, 15
        // and 20 seconds, and the call times out at 25.
        if (below(waited, timeout)) goto send;
        p->err.re_status = RPC_TIMEDOUT;
        return p->err.re_status;
      }
      uint8_t from[16];
      socklen_t flen;
      do {
        flen = p->addrlen;
        got = vdrecvfrom(p->sock, p->recvbuf, static_cast<int>(p->recvsz), 0, reinterpret_cast<sockaddr*>(from),
                         &flen);
      } while (got < 0 && errno == cn::kEINTR);
      if (got < 0) {
        // Sockets opened here are non-blocking, so a wake-up with nothing to read goes back to
        // waiting instead of hanging in the receive.
        if (errno == cn::kEWOULDBLOCK) continue;
        p->err.re_status = RPC_CANTRECV;
        p->err.re_errno = errno;
        return p->err.re_status;
      }
      // Both buffers start with the transaction id, so this drops fragments and late replies to
      // earlier calls.
      if (got < 4 || std::memcmp(p->recvbuf, p->sendbuf, 4) != 0) continue;
      break;
    }
    XDR in;
    xdrmem_create(&in, p->recvbuf, static_cast<u_int>(got), XDR_DECODE);
    bool ok = xdr_replymsg(&in, &reply);
    xdr_destroy(&in);
    if (!ok) {
      // A failed decode may already have allocated the verifier, which exists only in accepted
      // replies, so the status is checked first.
      if (cn::wire_word(reply.rm_reply.rp_stat) == MSG_ACCEPTED) std::free(reply.acpted_rply.ar_verf.oa_base);
      p->err.re_status = RPC_CANTDECODERES;
      return p->err.re_status;
    }
    _seterr_reply(&reply, &p->err);
    if (p->err.re_status == RPC_SUCCESS) {
      // A rejected verifier turns success into RPC_AUTHERROR. Validation may also take over the
      // verifier's buffer and clear the pointer, as v_validate does, hence the null test before
      // the release below.
      if (!AUTH_VALIDATE(c->cl_auth, &reply.acpted_rply.ar_verf)) {
        p->err.re_status = RPC_AUTHERROR;
        p->err.re_why = AUTH_INVALIDRESP;
      }
      if (reply.acpted_rply.ar_verf.oa_base != nullptr) {
        XDR f;
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_opaque_auth(&f, &reply.acpted_rply.ar_verf);
      }
      p->confirmed = 1;
    } else {
      if (cn::wire_word(reply.rm_reply.rp_stat) == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr) {
        XDR f;
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_opaque_auth(&f, &reply.acpted_rply.ar_verf);
      }
      // The fall-back is open only until the handle is confirmed, so a server that has accepted a
      // credential is not offered a weaker one later. It does not use up a refresh.
      if (p->err.re_status == RPC_AUTHERROR && cn::wire_word(p->err.re_why) == AUTH_REJECTEDCRED && p->confirmed == 0 &&
          auth_refresh_fallback(c) != 0)
        goto start;
      if (refreshes > 0) {
        --refreshes;
        if (AUTH_REFRESH(c->cl_auth, &reply)) goto start;
      }
    }
  }
  return p->err.re_status;
}

void d_abort(CLIENT*) {}
void d_geterr(CLIENT* c, struct rpc_err* e) { *e = priv(c)->err; }

bool_t d_freeres(CLIENT* c, xdrproc_t f, void* res) {
  // Borrows the send stream just for its operation code; d_call sets XDR_ENCODE again before it
  // writes.
  XDR* x = &priv(c)->out;
  x->x_op = XDR_FREE;
  return f(x, res);
}

// cl_auth is not destroyed here, so its owner has to do that before the client goes. Both buffers
// lie in the same block as p.
void d_destroy(CLIENT* c) {
  Priv* p = priv(c);
  if (p->closeit && p->sock >= 0) vdsoclose(p->sock);
  XDR_DESTROY(&p->out);
  std::free(p);
  std::free(c);
}

bool_t d_control(CLIENT* c, u_int code, void* arg) {
  Priv* p = priv(c);
  // This holds even for codes that ignore the argument: CLSET_FD_CLOSE still needs a non-null
  // pointer.
  if (arg == nullptr) return 0;
  switch (code) {
    case CLSET_TIMEOUT:
      // From now on this overrides the time-out passed with each call, unless its tv_usec is -1.
      p->total = *static_cast<struct timeval*>(arg);
      return 1;
    case CLGET_TIMEOUT:
      *static_cast<struct timeval*>(arg) = p->total;
      return 1;
    case CLGET_SERVER_ADDR:
      std::memcpy(arg, p->addr, p->addrlen);
      return 1;
    case CLSET_RETRY_TIMEOUT:
      p->wait = *static_cast<struct timeval*>(arg);
      return 1;
    case CLGET_RETRY_TIMEOUT:
      *static_cast<struct timeval*>(arg) = p->wait;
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
    case CLSET_AUTH_CONFIRMED:
      p->confirmed = 1;
      return 1;
    default:
      return 0;
  }
}

__rpc_client::clnt_ops g_ops = {d_call, d_abort, d_geterr, d_freeres, d_destroy, d_control};

CLIENT* create(sockaddr* addr, bool ipx, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp, u_int sendsz,
               u_int recvsz) {
  sendsz = size_rule(sendsz);
  recvsz = size_rule(recvsz);
  auto* c = static_cast<CLIENT*>(std::calloc(1, sizeof(CLIENT)));
  // One block holds Priv, the receive buffer and then the send buffer, so a single free releases
  // them all.
  auto* p = static_cast<Priv*>(std::calloc(1, sizeof(Priv) + sendsz + recvsz));
  if (c == nullptr || p == nullptr) {
    std::free(c);
    std::free(p);
    cn::set_createerr(RPC_SYSTEMERROR, cn::kENOMEM);
    return nullptr;
  }
  p->recvbuf = reinterpret_cast<char*>(p + 1);
  p->sendbuf = p->recvbuf + recvsz;
  auto bail = [&] {
    std::free(p);
    std::free(c);
    return static_cast<CLIENT*>(nullptr);
  };
  if (ipx) {
    auto* a = reinterpret_cast<hb_sockaddr_ipx*>(addr);
    if (a->sa_socket == 0) {
      uint16_t port = cn_pmap_getport(reinterpret_cast<sockaddr_in*>(a), prog, vers, cn::kProtoIPX);
      if (port == 0) return bail();
      a->sa_socket = htons(port);
    }
    p->addrlen = 14;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(addr);
    if (a->sin_port == 0) {
      // Port 0 means asking the port mapper. The answer is also stored in the caller's address, so
      // creating another client from it skips the query.
      uint16_t port = cn_pmap_getport(a, prog, vers, IPPROTO_UDP);
      if (port == 0) return bail();
      a->sin_port = htons(port);
    }
    p->addrlen = 16;
  }
  std::memcpy(p->addr, addr, p->addrlen);
  p->wait = wait;
  // The -1 in tv_usec makes d_call use the time-out of each call until CLSET_TIMEOUT sets one.
  p->total = {-1, -1};
  p->sendsz = sendsz;
  p->recvsz = recvsz;
  struct rpc_msg call {};
  call.rm_xid = cn::new_xid();
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = prog;
  call.rm_call.cb_vers = vers;
  xdrmem_create(&p->out, p->sendbuf, sendsz, XDR_ENCODE);
  if (!xdr_callhdr(&p->out, &call)) return bail();
  p->hdrpos = XDR_GETPOS(&p->out);
  int sock = sockp != nullptr ? *sockp : -1;
  // A null pointer or a negative value asks for a new socket, except -2, which fails with kEMFILE.
  // A socket of 0 or more is used as it is and stays the caller's to close.
  if (sock < 0 && sock != -2) {
    sock = ipx ? vdsocket(cn::kAF_IPX, SOCK_DGRAM, cn::kProtoIPX) : vdsocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
      cn::set_createerr(RPC_SYSTEMERROR, errno);
      XDR_DESTROY(&p->out);
      return bail();
    }
    if (ipx)
      bindipxport(sock, nullptr);
    else
      cn_bindresvport(sock, nullptr);
    vdsononblock(sock);
    p->closeit = 1;
    // The caller learns the number of the new socket, but the handle still closes it unless
    // CLSET_FD_NCLOSE is set.
    if (sockp != nullptr) *sockp = sock;
  } else if (sock == -2) {
    errno = cn::kEMFILE;
    cn::set_createerr(RPC_SYSTEMERROR, errno);
    XDR_DESTROY(&p->out);
    return bail();
  }
  p->sock = sock;
  // Gives d_call something to marshal until the owner installs another flavour.
  c->cl_auth = authnone_create();
  c->cl_ops = &g_ops;
  c->cl_private = p;
  return c;
}

}  // namespace

namespace cn {

// The address family picks the transport: kAF_IPX selects IPX, and other values are treated as
// UDP.
CLIENT* clnt_dgram_create(sockaddr* addr, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp, u_int sendsz,
                          u_int recvsz) {
  return create(addr, addr->sa_family == kAF_IPX, prog, vers, wait, sockp, sendsz, recvsz);
}

}  // namespace cn

extern "C" {

CN_EXPORT CLIENT* cn_clntudp_bufcreate(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                       int* sockp, u_int sendsz, u_int recvsz) {
  return create(reinterpret_cast<sockaddr*>(addr), false, prog, vers, wait, sockp, sendsz, recvsz);
}

CN_EXPORT CLIENT* cn_clntudp_create(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                    int* sockp) {
  return cn_clntudp_bufcreate(addr, prog, vers, wait, sockp, 8800, 8800);
}

CN_EXPORT CLIENT* clntipx_bufcreate(void* addr, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp,
                                    u_int sendsz, u_int recvsz) {
  return create(static_cast<sockaddr*>(addr), true, prog, vers, wait, sockp, sendsz, recvsz);
}

CN_EXPORT CLIENT* clntipx_create(void* addr, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp) {
  return clntipx_bufcreate(addr, prog, vers, wait, sockp, 512, 512);
}

}  // extern "C"
