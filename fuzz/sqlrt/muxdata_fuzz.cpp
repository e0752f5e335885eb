// Framed data from a hostile peer on a connection that is not shared: the
// input's first byte picks the transport buffer size and the pieces in
// which the peer writes; the rest is what it sends (packets of types 6 and
// 10 to 12, or anything) before it closes. The peer reads what the library
// answers (refusals). Every piece received lies inside a buffer, and all of
// them together are never more than was sent.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "tcp_assoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int32_t bufsize = 16 << (data[0] & 7);  // 16 to 2048 bytes
  asfctx_t ctx;
  asf_assoc_t* a = fuzz_tcp_assoc(sv[0], 2000, bufsize, &ctx);
  if (mux_set_framed(&ctx, 61) != 0) std::abort();
  size_t piece = 1 + (data[0] >> 3) * 97;
  std::atomic<bool> returned{false};
  std::thread peer([&] { fuzz_peer_serve(sv[1], data + 1, size - 1, piece, returned); });
  size_t total = 0;
  for (int i = 0; i < 20000; ++i) {
    asfctx_t c = ctx;
    int32_t fw = 0;
    void* vb = nullptr;
    if (srv_receive(&c, &fw, &vb) != 0) break;
    auto* b = static_cast<rscbufctl*>(vb);
    if (!b || b->size <= 0 || b->size > bufsize || b->p < b->buff || b->p + b->size > b->buff + b->lbuff)
      std::abort();
    total += static_cast<size_t>(b->size);
    if (total > size) std::abort();
  }
  returned.store(true);
  peer.join();
  asf_destroy_assoc(a);
  close(sv[1]);
  return 0;
}
