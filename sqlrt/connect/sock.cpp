// Socket transports: the TCP driver ("soctcp") and the OSI driver
// ("socosi"), their address forms, the socket call wrappers with their
// Winsock error numbers, the bounded socket wait and the host and service
// lookups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "transport_int.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/core.h"

namespace {

// The driver record of a socket block (16 bytes on the save wire).
struct soc_conn_t {
  int32_t sock;
  int32_t r1, r2;
  int32_t optval;  // 13 or 15
};
// soc_save and soc_restore copy this record as a literal 16 bytes, so a new or wider field has to
// change both of them and the save format.
static_assert(sizeof(soc_conn_t) == 16);

// Milliseconds a connect may take when the context sets no positive time-out.
std::atomic<int32_t> g_min_wait{20000};

// The error number after a failed call of `call`.
int32_t sock_fail(int32_t call) {
  // errno is copied before anything else runs, since the mapping calls may change it. The mapped
  // number goes both to cexp_errno and to the caller, which is why callers compare the result with
  // numbers such as 35 and 36 and not with errno constants.
  int e = errno;
  int32_t n = asf_sock_errno(call, asf_wsa_from_errno(e), e);
  *cexp_errno() = n;
  return n;
}

// Retries a socket call while it is interrupted.
template <class F>
auto retry_eintr(F f) {
  // f runs again from the start after each EINTR, so it has to be a call that may be repeated
  // whole. Any other failure returns with errno still set for sock_fail.
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Returns the descriptor, or -1 with the mapped error left in cexp_errno, where soc_connect and
// soc_listen pick it up for the status.
int sock_socket(int32_t netnum) {
  if (netnum == ASF_NET_OSI) {
    // There are no OSI transport sockets on this platform.
    errno = EAFNOSUPPORT;
    sock_fail(SOCK_SOCKET);
    return -1;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec; soc_accept
  // asks for the same on accepted sockets.
  int s = retry_eintr([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (s < 0) sock_fail(SOCK_SOCKET);
  return s;
}

void sock_close(int s) {
  if (s < 0) return;
  // An interrupted close is neither repeated nor reported: on Linux the descriptor is already
  // released by then, and a second close could hit a number another thread has just been given.
  if (::close(s) != 0 && errno != EINTR) sock_fail(SOCK_CLOSE);
}

// Abortive close: no lingering, the peer sees a reset.
void sock_abort(int s) {
  // Replaces the 60 second linger that set_opts put on the socket; with linger on and zero
  // seconds, close discards unsent data.
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sock_close(s);
}

// Null until a connect, listen, accept or restore has stored a record, and again after soc_close.
soc_conn_t* rec_of(asf_drvblk_t* b) { return static_cast<soc_conn_t*>(b->drvrec); }

// The two values differ in bit 0x2, which set_opts reads as the keep-alive request: 15 has it
// (8+4+2+1), 13 does not (8+4+1).
int32_t optval_for(const asf_drvreq_t* r) { return r && r->opts && r->opts->k ? 15 : 13; }

// A missing request, missing options or a size of zero or less all give 4096.
int32_t bufsize_for(const asf_drvreq_t* r) {
  return r && r->opts && r->opts->bufsize > 0 ? r->opts->bufsize : 4096;
}

// Hands a buffer back to the association's pool under the given flag. Buffers of type -2 are left
// alone, and null is accepted.
void give_back(asf_drvblk_t* b, int32_t flags, rscbufctl* c) {
  if (c && c->type != -2) asf_buf_put(b->assoc, flags, c);
}

int32_t soc_ginit(asfctx_t*, void*, int32_t, const char*) { return 1; }
int32_t soc_gterm(asfctx_t*, void*) { return 0; }

// Binds to the zero address and port 0, so the kernel picks a free port, then reads the choice
// back into b->sysaddr. On failure the status is set but s stays open; closing it is the caller's
// job. The "status, -1" form used throughout records the status and yields -1 through the comma
// operator.
int32_t bind_local(asf_drvblk_t* b, int s, asfctx_t* ctx) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (retry_eintr([&] { return ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin); }) != 0)
    return asf_set_status(ctx, ASF_E_BIND, sock_fail(SOCK_BIND)), -1;
  socklen_t len = sizeof sin;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) == 0) b->ops.sys_to_addr(&sin, &b->sysaddr);
  return 0;
}

int32_t soc_connect(asf_drvblk_t* b, asf_drvreq_t* r, asfctx_t* ctx) {
  b->flags |= ASF_BLK_CLIENT;
  // Comes ahead of each use of b->ops in this function, including the one inside bind_local.
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), -1;
  int32_t prc = 0;
  // Text is parsed for an address of kind 1; otherwise b->addr is used as it already stands. The
  // result is checked after the buffer size has been stored, so b->bufsize is set even when
  // parsing fails.
  if (r->addr && r->addr->kind == 1) prc = b->ops.addr_parse(r->addr->text, &b->addr, ctx, b);
  b->bufsize = bufsize_for(r);
  if (prc != 0) return -1;
  int s = sock_socket(b->netnum);
  if (s < 0) return asf_set_status(ctx, ASF_E_SOCKET, *cexp_errno()), -1;
  // Failure exit while the socket belongs to this function alone. The status is recorded before
  // the close, so an error from close cannot replace the one reported in ctx.
  auto fail = [&](int32_t code, int32_t err) {
    asf_set_status(ctx, code, err);
    sock_close(s);
    return -1;
  };
  if (bind_local(b, s, ctx) != 0) {
    sock_close(s);
    return -1;
  }
  sockaddr_in peer{};
  b->ops.addr_to_sys(&b->addr, &peer);
  // A real non-blocking connect, waited for with poll.
  b->flags |= ASF_BLK_NB;
  b->nbresult = 0;
  // The old flags are kept so that blocking mode can be restored once the connection stands.
  int fl = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (rc != 0) {
    int32_t e = sock_fail(SOCK_CONNECT);
    // Error 36 is the one that leads on to the wait; any other number ends the connect here.
    if (e != 36) return fail(ASF_E_CONNECT, e);
    // The call's limit, when it has one; the default wait otherwise.
    int32_t wait = ctx->timeout > 0 ? ctx->timeout : g_min_wait.load();
    if (asf_sock_wait(s, 0, wait, 5) != 0) return fail(ASF_E_CONNECT, 60);
    // A socket that has become writable shows that the connect is finished, not that it worked.
    // SO_ERROR holds the outcome, and it is moved into errno because sock_fail reads it there.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
      errno = soerr ? soerr : errno;
      return fail(ASF_E_CONNECT, sock_fail(SOCK_CONNECT));
    }
    // The wait also ends on POLLPRI, so a peer address is asked for as proof that the socket is
    // really connected.
    sockaddr_in got{};
    socklen_t gl = sizeof got;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&got), &gl) != 0)
      return fail(ASF_E_CONNECT, sock_fail(SOCK_GETSOCKNAME));
  }
  // From here the socket blocks again; soc_send and soc_recv choose non-blocking behaviour per
  // call with MSG_DONTWAIT.
  if (::fcntl(s, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(ASF_E_IO, sock_fail(SOCK_NBIO));
  // The exclusive-or clears the flag because it was set earlier on this same path.
  b->flags ^= ASF_BLK_NB;
  int32_t ov = optval_for(r);
  b->ops.setopts(b, s, ov);
  // The record is created once the connection stands. Before that the socket is known only to this
  // function, so each earlier failure has to close it here.
  auto* c = static_cast<soc_conn_t*>(cexp_calloc(1, sizeof(soc_conn_t)));
  if (!c) return fail(ASF_E_NOMEM, 12);
  b->drvrec = c;
  if (asf_drv_bufalloc(b, b->assoc, ctx) != 0) {
    b->drvrec = nullptr;
    cexp_free(c);
    sock_close(s);
    return -1;
  }
  c->sock = s;
  c->optval = ov;
  return 0;
}

// Mode 0 opens a new listener from the request's address. Mode 2 keeps a socket that is still
// open, or builds a new one from the address already in b->addr without parsing again. Other modes
// succeed and do nothing.
int32_t soc_listen(asf_drvblk_t* b, asf_drvreq_t* r, int32_t mode, asfctx_t* ctx) {
  if (mode != 0 && mode != 2) return 0;
  // Has to be set before the address is parsed: tcp_addr_parse accepts the host "*" and an empty
  // service for a listener only.
  b->flags |= ASF_BLK_LISTEN;
  soc_conn_t* c = rec_of(b);
  if (mode == 2 && c && c->sock > 0) return 0;  // still listening
  if (!c) {
    c = static_cast<soc_conn_t*>(cexp_calloc(1, sizeof(soc_conn_t)));
    if (!c) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
    b->drvrec = c;
  }
  // Frees the record, including one left from an earlier listen, and clears b->drvrec, so that a
  // later soc_close finds nothing to do. An open socket must be closed before calling it.
  auto drop = [&] {
    b->drvrec = nullptr;
    cexp_free(c);
    return -1;
  };
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), drop();
  if (mode == 0 && r && r->addr && r->addr->kind == 1 &&
      b->ops.addr_parse(r->addr->text, &b->addr, ctx, b) != 0)
    return drop();
  b->bufsize = bufsize_for(r);
  int s = sock_socket(b->netnum);
  if (s < 0) return asf_set_status(ctx, ASF_E_SOCKET, *cexp_errno()), drop();
  int32_t ov = optval_for(r);
  // Options go on before the bind, because SO_REUSEADDR has no effect on a bind that has already
  // been made.
  b->ops.setopts(b, s, ov);
  sockaddr_in sin{};
  b->ops.addr_to_sys(&b->addr, &sin);
  if (retry_eintr([&] { return ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin); }) != 0) {
    asf_set_status(ctx, ASF_E_BIND, sock_fail(SOCK_BIND));
    sock_close(s);
    return drop();
  }
  if (::listen(s, 512) != 0) {
    // A failed listen is reported like a failed bind.
    asf_set_status(ctx, ASF_E_BIND, sock_fail(SOCK_LISTEN));
    sock_close(s);
    return drop();
  }
  // With an empty service the bind was to port 0; this is where the port the kernel chose becomes
  // known.
  socklen_t len = sizeof sin;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) == 0) b->ops.sys_to_addr(&sin, &b->sysaddr);
  c->sock = s;
  c->optval = ov;
  return 0;
}

// Takes a connection from listener lb and sets it up in the transport block of the new association
// na. That block must arrive with its ops filled in, since they are used here without
// asf_drv_bind. The text of the peer's address is produced when res is not null.
int32_t soc_accept(asf_drvblk_t* lb, asf_assoc_t* na, asf_addrrec_t** res, asfctx_t* ctx) {
  asf_transport_t* nt = asf_transport_of(na);
  soc_conn_t* lc = rec_of(lb);
  if (!nt || !lc) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  asf_drvblk_t* b = &nt->blk;
  b->assoc = na;
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int s = retry_eintr([&] {
    return ::accept4(lc->sock, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
  });
  if (s < 0) return asf_set_status(ctx, ASF_E_ACCEPT, sock_fail(SOCK_ACCEPT)), -1;
  // On an accepted connection b->sysaddr holds the peer's address, whereas soc_connect and
  // soc_listen store the local one there.
  b->ops.sys_to_addr(&peer, &b->sysaddr);
  if (res && b->ops.addr_text(&b->sysaddr, res, b, ctx) != 0) {
    sock_close(s);
    return -1;
  }
  // Without the listen flag an aborting soc_close resets this connection; with it, it would just
  // close the socket.
  b->flags = (b->flags & ~ASF_BLK_LISTEN) | ASF_BLK_ACCEPTED;
  // The listener's choice carries over, so a listener opened with 15 gives its accepted
  // connections keep-alive too.
  b->ops.setopts(b, s, lc->optval);
  auto* c = static_cast<soc_conn_t*>(cexp_calloc(1, sizeof(soc_conn_t)));
  if (!c) {
    sock_close(s);
    return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  b->drvrec = c;
  if (asf_drv_bufalloc(b, na, ctx) != 0) {
    b->drvrec = nullptr;
    cexp_free(c);
    sock_close(s);
    return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  c->sock = s;
  c->optval = lc->optval;
  return 0;
}

// The wait before a send or a receive, by the context's time-out; a
// time-out of 0 makes the call itself non-blocking (*nb). The choice is the
// call's own: associations sharing a connection send and receive on one
// driver block from several threads.
int32_t xfer_wait(int s, int32_t mode, asfctx_t* ctx, bool* nb) {
  *nb = ctx->timeout == 0;
  // Zero has already set *nb, so the transfer itself will not block. A negative time-out leaves
  // *nb false and skips the wait, which means a blocking call without limit. Only positive values,
  // in milliseconds, reach the wait.
  if (ctx->timeout <= 0) return 0;
  return asf_sock_wait(s, 0, ctx->timeout, mode);
}

// Sends the whole buffer, advancing p and size after each partial send. On success the buffer
// passes to asf_drv_sent.
int32_t soc_send(asf_drvblk_t* b, rscbufctl* buf, asfctx_t* ctx) {
  soc_conn_t* c = rec_of(b);
  if (!c || !buf) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  bool nb = false;
  if (xfer_wait(c->sock, 5, ctx, &nb) != 0) {
    give_back(b, 1, buf);
    return asf_set_status(ctx, ASF_WAITED, 0), -1;
  }
  while (buf->size > 0) {
    errno = 0;
    // MSG_NOSIGNAL makes a broken connection come back as an error instead of raising SIGPIPE,
    // which would end a process that does not handle it.
    int fl = MSG_NOSIGNAL | (nb ? MSG_DONTWAIT : 0);
    ssize_t n = retry_eintr([&] { return ::send(c->sock, buf->p, buf->size, fl); });
    if (n < 0) {
      int32_t e = sock_fail(SOCK_SEND);
      // The buffer stays with the caller here, with p and size already moved past what went out.
      // If 60 of 100 bytes were sent, size is 40 and a repeated call continues with byte 61.
      if (e == 35) return asf_set_status(ctx, ASF_WAITED, e), -1;
      give_back(b, 1, buf);
      return asf_set_status(ctx, ASF_E_IO, e), -1;
    }
    buf->p += n;
    buf->size -= static_cast<int32_t>(n);
  }
  asf_drv_sent(b, buf);
  return 0;
}

int32_t soc_recv(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx) {
  soc_conn_t* c = rec_of(b);
  if (!c || !place) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  bool took = false;
  if (asf_drv_recvbuf(b, place, &took, ctx) != 0) return -1;
  rscbufctl* buf = *place;
  // Every failure after this point has to go through back(), which passes on took so that
  // asf_drv_recvbuf_back can undo what asf_drv_recvbuf did.
  auto back = [&] { asf_drv_recvbuf_back(b, place, took); };
  bool nb = false;
  if (xfer_wait(c->sock, 4, ctx, &nb) != 0) {
    back();
    return asf_set_status(ctx, ASF_WAITED, 0), -1;
  }
  // An armed association takes its urgent byte before the data behind it.
  if (b->flags & ASF_BLK_ARMED) soc_urgent_poll(b->assoc);
  errno = 0;
  // At most the buffer, and never more than 4096 bytes at a time.
  size_t room = static_cast<size_t>(buf->lbuff < 4096 ? buf->lbuff : 4096);
  int fl = nb ? MSG_DONTWAIT : 0;
  ssize_t n = retry_eintr([&] { return ::recv(c->sock, buf->buff, room, fl); });
  // The new data starts at the front of the buffer, so a p left further on by earlier use must be
  // reset.
  buf->p = buf->buff;
  if (n > 0) {
    buf->size = static_cast<int32_t>(n);
    return 0;
  }
  // Zero bytes mean the peer has closed its side. The caller sees this as a failure with ASF_E_IO,
  // not as an empty message.
  if (n == 0) {
    buf->size = 0;
    back();
    return asf_set_status(ctx, ASF_E_IO, *cexp_errno()), -1;
  }
  // The error is taken before back() runs, since returning the buffer could change errno.
  int32_t e = sock_fail(SOCK_RECV);
  back();
  return asf_set_status(ctx, e == 35 ? ASF_WAITED : ASF_E_IO, e), -1;
}

// Sends one byte as TCP urgent data. A block without the client flag reports success and sends
// nothing.
int32_t soc_intsend(asf_drvblk_t* b, rscbufctl* buf, asfctx_t* ctx) {
  if (!(b->flags & ASF_BLK_CLIENT)) return 0;
  soc_conn_t* c = rec_of(b);
  if (!c || !buf) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  errno = 0;
  ssize_t n = retry_eintr([&] { return ::send(c->sock, buf->buff, 1, MSG_OOB | MSG_NOSIGNAL); });
  // Mapped before asf_buf_put can disturb errno. The buffer is returned to the pool whether or not
  // the byte went out.
  int32_t e = n < 0 ? sock_fail(SOCK_SEND) : 0;
  asf_buf_put(b->assoc, 5, buf);
  if (n < 0) {
    ctx->oserr = e;
    return -1;
  }
  return 0;
}

int32_t soc_intrecv(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx) {
  // An urgent byte waiting on this association is read into its buffer.
  if (b->flags & ASF_BLK_ARMED) soc_urgent_poll(b->assoc);
  // 6 is the flag under which take_urgent puts the filled buffer back. On success the buffer
  // belongs to the caller; a null place and a failed take give the same status.
  if (!place || asf_buf_take(b->assoc, 6, place) != 0)
    return asf_set_status(ctx, ASF_E_NOINTBUF, *cexp_errno()), -1;
  return 0;
}

// Ends the connection in one of three ways chosen by flags: leave the socket open, abort, or shut
// down in order. The association is disarmed first, since a closed descriptor number can be reused
// and the armed list would then poll a stranger's socket. A second call finds no record and
// returns 0.
int32_t soc_close(asf_drvblk_t* b, int32_t flags, asfctx_t* ctx) {
  soc_conn_t* c = rec_of(b);
  if (!c) return 0;
  // The armed record goes with the connection.
  soc_disarm(b->assoc);
  b->flags &= ~ASF_BLK_ARMED;
  // Tested first, so it wins over an abort: 0x8100 leaves the socket open. 0x8000 counts as a bit,
  // but 512 only as the whole value, so 513 takes the orderly path.
  if (flags & 0x100) {
    // Saved for another owner: the socket stays open, also on an abort.
    b->flags |= ASF_BLK_CLOSED;
  } else if ((flags & 0x8000) || flags == 512) {
    // A listener has no peer to reset, so it gets a plain close.
    if (b->flags & ASF_BLK_LISTEN) sock_close(c->sock);
    else sock_abort(c->sock);
  } else {
    b->flags |= ASF_BLK_CLOSED;
    // shutdown ends the connection in both directions even if another process still holds a copy
    // of the descriptor; close alone would not.
    if (c->sock > 0) {
      ::shutdown(c->sock, SHUT_RDWR);
      sock_close(c->sock);
    }
  }
  c->sock = -1;
  asf_drv_buffree(b, ctx);
  b->drvrec = nullptr;
  return 0;
}

// Writes the raw record, so it is the descriptor number that travels and not the socket. It is of
// use only where that descriptor is still open. This has to run before soc_close with 0x100, which
// drops the record.
int32_t soc_save(asf_drvblk_t* b, asf_area_msg_t* msg, asfctx_t* ctx) {
  char* p = asf_area_take(msg, 16);
  if (!p || !b->drvrec) return asf_set_status(ctx, -1, errno), -1;
  std::memcpy(p, b->drvrec, 16);
  return 0;
}

int32_t soc_restore(asf_drvblk_t* b, asf_area_msg_t* msg, asfctx_t* ctx) {
  char* p = asf_area_take(msg, 16);
  if (!p) return asf_set_status(ctx, -1, errno), -1;
  auto* c = static_cast<soc_conn_t*>(cexp_calloc(1, sizeof(soc_conn_t)));
  if (!c) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  b->drvrec = c;
  if (asf_drv_bufalloc(b, b->assoc, ctx) != 0) {
    b->drvrec = nullptr;
    cexp_free(c);
    return asf_set_status(ctx, -1, 0), -1;
  }
  // Has to come before the arming below: soc_arm finds the descriptor through ops.info, which
  // reads it from this record.
  std::memcpy(c, p, 16);
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), -1;
  // A failed arming does not fail the restore; the association then works without the urgent-byte
  // checks that depend on this flag.
  if (b->ops.intarm(b->assoc, b) == 0) b->flags |= ASF_BLK_ARMED;
  return 0;
}

// Writes the descriptor twice, so q->value must have room for two int32_t, as the array in sock_of
// does.
int32_t soc_info(asf_drvblk_t* b, void* inforeq, asfctx_t* ctx) {
  auto* q = static_cast<asf_options_blk*>(inforeq);
  soc_conn_t* c = rec_of(b);
  if (!q || !q->value || !c) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  auto* w = static_cast<int32_t*>(q->value);
  w[0] = w[1] = c->sock;
  return 0;
}

int32_t soc_ctl(asf_drvblk_t*, int32_t, asfctx_t*) { return 0; }
// Fills the two reserved slots at the end part of each driver table.
int32_t reserved_zero(void) { return 0; }

// Address and port are held in network byte order in asf_addrarea_t, so they are copied without
// conversion. On a little-endian machine port 80 (0x0050) is stored as 0x5000.
int32_t tcp_addr_to_sys(const asf_addrarea_t* area, void* sys) {
  auto* sin = static_cast<sockaddr_in*>(sys);
  std::memset(sin, 0, sizeof *sin);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = area->tcp.addr;
  sin->sin_port = static_cast<uint16_t>(area->tcp.port);
  return 0;
}

int32_t tcp_sys_to_addr(const void* sys, asf_addrarea_t* area) {
  auto* sin = static_cast<const sockaddr_in*>(sys);
  area->tcp.addr = sin->sin_addr.s_addr;
  area->tcp.port = sin->sin_port;
  return 0;
}

// Socket options: address reuse, keep-alive on request, linger of 60 s,
// and no delay on TCP.
int32_t set_opts(asf_drvblk_t* b, int32_t s, int32_t bits, bool tcp) {
  // A refused option is no error: the result is 0 in any case, and b->optbits notes what was
  // granted, except for address reuse. On TCP with everything granted, bits 13 adds 0x18 and bits
  // 15 adds 0x1C.
  int one = 1;
  retry_eintr([&] { return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); });
  if ((bits & 0x2) &&
      retry_eintr([&] { return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one); }) == 0)
    b->optbits |= 0x4;
  // With this linger, closing a blocking socket can hold the caller for up to 60 seconds while
  // unsent data drains.
  linger lg{1, 60};
  if (retry_eintr([&] { return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg); }) == 0)
    b->optbits |= 0x8;
  if (tcp && retry_eintr([&] { return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); }) == 0)
    b->optbits |= 0x10;
  return 0;
}
int32_t tcp_setopts(asf_drvblk_t* b, int32_t s, int32_t bits) { return set_opts(b, s, bits, true); }
int32_t osi_setopts(asf_drvblk_t* b, int32_t s, int32_t bits) { return set_opts(b, s, bits, false); }


// Lookups through the local resolver.
int32_t host_by_name(const char* name, uint32_t* addr) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast of the result to sockaddr_in valid. Of
  // several addresses the first is taken.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    *cexp_errno() = rc == EAI_AGAIN ? 11002 : rc == EAI_FAIL ? 11003 : rc == EAI_NODATA ? 11004 : 11001;
    return -1;
  }
  *addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  *cexp_errno() = 0;
  return 0;
}

// The port comes back in network byte order, as the services database delivers it, so
// tcp_addr_parse applies no htons on this path.
int32_t serv_by_name(const char* name, uint32_t* port) {
  servent se{}, *out = nullptr;
  char buf[1024];
  // getservbyname_r can return 0 with a null out when no entry exists, so both have to be checked.
  if (::getservbyname_r(name, "tcp", &se, buf, sizeof buf, &out) != 0 || !out) {
    *cexp_errno() = 11004;
    return -1;
  }
  *port = static_cast<uint16_t>(out->s_port);
  return 0;
}

// Splits "host|service|nettype" into host and service; -1 when a
// separator is missing.
int32_t split3(const char* text, char* copy, size_t size, char** host, char** serv) {
  // Cuts at the last separator and then at the first: "apphost|3200|soctcp" gives "apphost" and
  // "3200", while "a|b|c|d" gives "a" and "b|c". Both results point into copy, which must outlive
  // them. Text too long for copy is cut off and may lose its last separator.
  std::snprintf(copy, size, "%s", text);
  char* last = std::strrchr(copy, '|');
  if (!last) return -1;
  *last = 0;
  char* mid = std::strchr(copy, '|');
  if (!mid) return -1;
  *mid = 0;
  *host = copy;
  *serv = mid + 1;
  return 0;
}

}  // namespace

extern "C" {

// Returns the previous value, so a caller can put it back later.
int32_t asf_sock_set_min_connect_wait(int32_t ms) { return g_min_wait.exchange(ms); }

// Returns 0 when the socket has an event and -1 on time-out, error or an unknown mode. When both
// times are zero it returns 0 without polling.
int32_t asf_sock_wait(int32_t s, int32_t secs, int32_t ms, int32_t mode) {
  if (secs == 0 && ms == 0) return 0;
  // Positive seconds take precedence over ms. From 1000 ms up the time is cut to whole seconds:
  // 2500 waits 2000 ms, while 999 stays 999.
  int timeout = secs > 0 ? secs * 1000 : ms < 1000 ? ms : (ms / 1000) * 1000;
  short ev = 0;
  switch (mode) {
    case 1: ev = POLLIN; break;
    case 2: ev = POLLOUT; break;
    case 3: ev = POLLIN | POLLOUT | POLLPRI; break;
    case 4: ev = POLLIN | POLLPRI; break;
    case 5: ev = POLLOUT | POLLPRI; break;
    default: return -1;
  }
  pollfd p{s, ev, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    int rc = ::poll(&p, 1, timeout);
    // poll also counts errors and hang-ups as events, so 0 does not promise that the next call on
    // the socket succeeds.
    if (rc > 0) return 0;
    if (rc == 0 || errno != EINTR) return -1;
    // A signal such as SIGURG interrupts poll even with SA_RESTART. Polling again with just the
    // remaining time keeps repeated signals from stretching the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    timeout = static_cast<int>(left.count());
  }
}

// Turns "host|service|nettype" into an address and port in network order. A null b is treated as
// not listening. The port is stored before the host is resolved, so area may be partly changed on
// failure.
int32_t tcp_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t* b) {
  if (!text) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  char copy[400];
  char *host, *serv;
  if (split3(text, copy, sizeof copy, &host, &serv) != 0) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  uint32_t port = 0;
  if (!*serv && !(b && (b->flags & ASF_BLK_LISTEN))) {
    // Port 0 is no place to connect to; a listener takes any free port.
    ctx->errstr[0] = 0;
    return asf_set_status(ctx, ASF_E_BADSERV, 0), -1;
  }
  if (*serv) {
    if (asf_all_digits(serv)) {
      unsigned long v = std::strtoul(serv, nullptr, 10);
      // The length limit also refuses zero-padded ports: "000080" fails although its value is 80.
      // "70000" passes the length test and fails on its value.
      if (std::strlen(serv) > 5 || v > 65535) {
        std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", serv);
        return asf_set_status(ctx, ASF_E_BADSERV, 0), -1;
      }
      port = htons(static_cast<uint16_t>(v));
    } else if (serv_by_name(serv, &port) != 0) {
      std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", serv);
      return asf_set_status(ctx, ASF_E_BADSERV, *cexp_errno()), -1;
    }
  }
  area->tcp.port = port;
  // For a listener "*" stands for all local addresses. For a connect the star is skipped, so
  // "*apphost" resolves "apphost", and a lone "*" leaves an empty host that is refused below.
  if (*host == '*') {
    if (b && (b->flags & ASF_BLK_LISTEN)) {
      area->tcp.addr = 0;
      return 0;
    }
    ++host;
  }
  // Any non-empty host of digits and dots counts as dotted. "1.2.3" is therefore refused by
  // inet_pton and does not go to the resolver as a name.
  bool dotted = *host != 0;
  for (const char* q = host; *q; ++q)
    if (!((*q >= '0' && *q <= '9') || *q == '.')) dotted = false;
  in_addr ia{};
  if (dotted) {
    // A dotted address must be a whole, valid one.
    if (::inet_pton(AF_INET, host, &ia) != 1) {
      std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", host);
      return asf_set_status(ctx, ASF_E_BADHOST, 0), -1;
    }
    area->tcp.addr = ia.s_addr;
    return 0;
  }
  if (!*host || host_by_name(host, &area->tcp.addr) != 0) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", host);
    return asf_set_status(ctx, ASF_E_BADHOST, 0), -1;
  }
  return 0;
}

int32_t osi_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t*) {
  if (!text) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  char copy[400];
  char *host, *serv;
  if (split3(text, copy, sizeof copy, &host, &serv) != 0) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  unsigned long v = 0;
  if (*serv) {
    // v is assigned inside the condition, after the digit and length tests have passed. An empty
    // service leaves it 0.
    if (!asf_all_digits(serv) || std::strlen(serv) > 5 || (v = std::strtoul(serv, nullptr, 10)) > 65535)
      return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  }
  // osi_addr_to_sys and osi_sys_to_addr work to the same limit of 31 characters.
  if (std::strlen(host) > 31) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  std::memset(area->osi.node, 0, sizeof area->osi.node);
  std::memcpy(area->osi.node, host, std::strlen(host));
  area->osi.sel = htons(static_cast<uint16_t>(v));
  return 0;
}

// Builds the address by hand, so sys must have room for 72 bytes, more than a sockaddr_in. The
// 16-bit fields are written low byte first on any machine. For node "abc", offset 4 holds 5,
// offset 6 holds 2, the selector lies at 8 and the name at 10 to 12.
int32_t osi_addr_to_sys(const asf_addrarea_t* area, void* sys) {
  auto* o = static_cast<unsigned char*>(sys);
  std::memset(o, 0, 72);
  size_t n = strnlen(area->osi.node, 31);
  auto put16 = [&](int at, uint16_t v) {
    o[at] = static_cast<unsigned char>(v & 0xFF);
    o[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  put16(0, 7);
  put16(4, static_cast<uint16_t>(n + 2));
  put16(6, 2);
  std::memcpy(o + 8, &area->osi.sel, 2);
  std::memcpy(o + 10, area->osi.node, n);
  return 0;
}

int32_t osi_sys_to_addr(const void* sys, asf_addrarea_t* area) {
  auto* o = static_cast<const unsigned char*>(sys);
  int alen = o[4] | (o[5] << 8), slen = o[6] | (o[7] << 8);
  int n = alen - slen;
  // Checked before anything is copied, so area is unchanged on -1. A total of 5 with a selector of
  // 2 gives a 3-byte name; a selector longer than the total makes n negative and is refused.
  if (slen < 0 || slen > 2 || n < 0 || n > 31 || 8 + slen + n > 72) return -1;
  std::memset(area->osi.node, 0, sizeof area->osi.node);
  std::memcpy(area->osi.node, o + 8 + slen, n);
  area->osi.sel = 0;
  std::memcpy(&area->osi.sel, o + 8, slen);
  return 0;
}

// Completes the record in *place, or creates one if it is null. On failure it frees what it made
// itself and leaves the caller's record in place. A record that already has a val must bring a
// text buffer of 400 bytes, the size the writers below assume.
static asf_addrrec_t* make_addrrec(asf_addrrec_t** place, asfctx_t* ctx) {
  asf_addrrec_t* r = *place;
  bool made = false;
  if (!r) {
    r = static_cast<asf_addrrec_t*>(cexp_calloc(1, sizeof(asf_addrrec_t)));
    if (!r) return asf_set_status(ctx, ASF_E_NOMEM, 12), nullptr;
    made = true;
  }
  if (!r->val) {
    r->val = static_cast<asf_addrval_t*>(cexp_calloc(1, sizeof(asf_addrval_t)));
    if (r->val) r->val->text = static_cast<char*>(cexp_calloc(1, 400));
    if (!r->val || !r->val->text) {
      if (r->val) cexp_free(r->val);
      r->val = nullptr;
      if (made) cexp_free(r);
      return asf_set_status(ctx, ASF_E_NOMEM, 12), nullptr;
    }
  }
  *place = r;
  return r;
}

// Writes "host|port|nettype", the shape split3 takes apart. The kind is 8 when the host is a name
// and 2 when it falls back to hexadecimal.
int32_t tcp_addr_text(asf_addrarea_t* area, asf_addrrec_t** place, asf_drvblk_t* b, asfctx_t* ctx) {
  char host[300];
  int32_t kind = 8;
  uint32_t a = area->tcp.addr;
  if (a == htonl(INADDR_LOOPBACK)) {
    std::strcpy(host, "localhost");
  } else if (a == 0) {
    std::strcpy(host, "WILDCARD");
  } else if (b && a == b->sysaddr.tcp.addr && a == b->addr.tcp.addr) {
    // soc_accept passes b->sysaddr itself as area, so in that call the comparison with b->addr is
    // the one that decides.
    if (nt_hostname(host, sizeof host) != 0) return asf_set_status(ctx, ASF_E_NOMEM, 0), -1;
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = a;
    // NI_NAMEREQD makes the lookup fail when there is no name, instead of returning the address as
    // digits, so the fallback below is reached. The lookup may wait on the resolver.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
      // Printed most significant byte first and without padding: 0x0A000005 becomes "a000005".
      std::snprintf(host, sizeof host, "%x", ntohl(a));
      kind = 2;
    }
  }
  asf_addrrec_t* r = make_addrrec(place, ctx);
  if (!r) return -1;
  std::snprintf(r->val->text, 400, "%s|%d|%s", host, ntohs(static_cast<uint16_t>(area->tcp.port)),
                b && b->netname ? b->netname : "soctcp");
  r->val->kind = kind;
  return 0;
}

int32_t osi_addr_text(asf_addrarea_t* area, asf_addrrec_t** place, asf_drvblk_t* b, asfctx_t* ctx) {
  asf_addrrec_t* r = make_addrrec(place, ctx);
  if (!r) return -1;
  // The precision of 31 bounds the read of the node name, and the selector is turned back to host
  // order, matching the htons in osi_addr_parse.
  std::snprintf(r->val->text, 400, "%.31s|%d|%s", area->osi.node, ntohs(static_cast<uint16_t>(area->osi.sel)),
                b && b->netname ? b->netname : "socosi");
  r->val->kind = 8;
  return 0;
}

// The entries are positional and must follow the member order of asf_drvops_t. Neighbours of the
// same type, such as soc_recv and soc_intrecv, could be swapped without an error from the
// compiler.
const asf_drvops_t asf_tcp_ops = {
    soc_ginit, soc_gterm, soc_connect, soc_listen, soc_accept, soc_send, soc_recv,
    soc_intsend, soc_intrecv, soc_close, soc_save, soc_restore, soc_info, soc_ctl,
    tcp_addr_parse, tcp_addr_text, reserved_zero, tcp_addr_to_sys, tcp_sys_to_addr,
    tcp_setopts, tcp_intarm, reserved_zero};

// Shares the soc_ functions with the TCP table and differs in address handling, socket options and
// arming. A change to a shared function therefore affects both drivers.
const asf_drvops_t asf_osi_ops = {
    soc_ginit, soc_gterm, soc_connect, soc_listen, soc_accept, soc_send, soc_recv,
    soc_intsend, soc_intrecv, soc_close, soc_save, soc_restore, soc_info, soc_ctl,
    osi_addr_parse, osi_addr_text, reserved_zero, osi_addr_to_sys, osi_sys_to_addr,
    osi_setopts, osi_intarm, reserved_zero};

}  // extern "C"
