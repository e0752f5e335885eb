// The receive road of an association over hostile peers: the input's first
// bytes choose the buffer size and the pieces in which the peer writes, the
// rest is what it sends; every receive must stay inside the association's
// buffer, and the closing peer must end the road with -25580.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sqlrt/asf_drv.h"
#include "tcp_assoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  asfctx_t ctx;
  asf_assoc_t* a = fuzz_tcp_assoc(sv[0], -1, 7 + data[0] * 33, &ctx);
  a->rec->state = ASF_ST_DATA;
  size_t piece = 1 + data[1] * 16;
  const uint8_t* p = data + 2;
  size_t left = size - 2, got = 0;
  // Receives until the socket has nothing more (timeout 0), or for good
  // (timeout -1: until the peer's end). False after a failure.
  auto drain = [&](int32_t timeout) {
    for (;;) {
      asfreq_t r{};
      asf_req_init(ASF_RECEIVE, &r);
      r.u.xfer.field = -1;
      asfctx_t c{};
      c.flags = 1;
      c.timeout = timeout;
      c.ascid = a;
      if (ASF_Call(&c, &r) != 0) {
        if (c.asfcode == ASF_WAITED && timeout == 0) return true;
        if (c.asfcode != ASF_E_IO) std::abort();
        return false;
      }
      rscbufctl* b = r.u.xfer.buf;
      if (!b || b->p != b->buff || b->size <= 0 || b->size > b->lbuff || b->size > 4096) std::abort();
      got += static_cast<size_t>(b->size);
    }
  };
  while (left) {
    size_t n = left < piece ? left : piece;
    if (send(sv[1], p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) std::abort();
    p += n;
    left -= n;
    if (!drain(0)) std::abort();
  }
  close(sv[1]);
  if (drain(-1)) std::abort();
  if (got != size - 2) std::abort();
  asfreq_t rel{};
  asf_req_init(ASF_RELEASE, &rel);
  rel.u.release.mode = 0x8000;
  asfctx_t c{};
  c.flags = 1;
  c.ascid = a;
  if (ASF_Call(&c, &rel) != 0) std::abort();
  return 0;
}
