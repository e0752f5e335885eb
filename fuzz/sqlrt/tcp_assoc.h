// A client association of the fuzz targets, connected over the TCP driver
// to one end of a socket pair that it takes over as a hand-over would give
// it, raw (no establishment exchange) and in data transfer; the caller's
// context names it. Aborts where the set-up fails.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

inline asf_assoc_t* fuzz_tcp_assoc(int fd, int32_t timeout, int32_t bufsize, asfctx_t* ctx) {
  static char status[2];
  *ctx = asfctx_t{};
  ctx->flags = 1;
  ctx->timeout = timeout;
  asf_assoc_t* a = asf_create_assoc(ctx, ASF_CLIENT, status);
  if (!a) std::abort();
  ctx->ascid = a;
  if (asf_area_prepare(ctx, 0, "vn", "soctcp") != 0 || asf_tprec_alloc(ctx) != 0) std::abort();
  asf_transport_t* t = asf_transport_of(a);
  t->state = ASF_TP_CONNECTED;
  t->blk.netnum = ASF_NET_TCP;
  t->blk.bufsize = bufsize;
  t->blk.assoc = a;
  int32_t words[4] = {fd, 0, 0, 13};
  asf_area_msg_t msg{0, reinterpret_cast<char*>(words), 16, 0};
  if (asf_tcp_ops.restore(&t->blk, &msg, ctx) != 0) std::abort();
  a->drvstate = &t->blk;
  a->drvops = &t->blk.ops;
  // No establishment exchange: the association is in data transfer, as an
  // accepted raw association is.
  srv_state_t* s = srv_state_of(a);
  if (!s) std::abort();
  s->raw = 1;
  s->state = 20;
  s->peer_level = s->reply_level = -1;
  return a;
}

// The hostile peer's writing: data in pieces, without blocking (once the
// library has returned nobody reads the rest, and a blocked send would never
// end), then the end of its writing. With `drain` it reads and drops what
// the library answers meanwhile, so the library's sends never block.
inline void fuzz_peer_write(int fd, const uint8_t* data, size_t size, size_t piece,
                            const std::atomic<bool>& returned, bool drain) {
  char sink[512];
  for (size_t off = 0; off < size;) {
    while (drain && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    size_t k = size - off < piece ? size - off : piece;
    const ssize_t n = send(fd, data + off, k, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !returned.load()) {
      pollfd p{fd, static_cast<short>(drain ? POLLOUT | POLLIN : POLLOUT), 0};
      poll(&p, 1, 10);
      continue;
    }
    break;
  }
  shutdown(fd, SHUT_WR);
}

// The hostile peer's whole part: its writing, then reading and dropping the
// library's answers until the library has returned (or closed).
inline void fuzz_peer_serve(int fd, const uint8_t* data, size_t size, size_t piece,
                            const std::atomic<bool>& returned) {
  fuzz_peer_write(fd, data, size, piece, returned, true);
  char sink[512];
  while (!returned.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) == 1 && recv(fd, sink, sizeof sink, 0) == 0) break;
  }
}
