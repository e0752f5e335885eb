// Packets from a hostile peer on a shared connection, read by the
// association in slot 0: the input's first byte picks the transport buffer
// size, whether this side opened the connection (replies of types 11 and
// 12 are then looked for) or accepted it, whether a multiplexed listener
// takes sub-connection requests (type 10), and the pieces in which the peer
// writes; the rest is what it sends before it closes. Every piece handed
// out lies inside the slot's view buffer, all of them together are never
// more than was sent, and the listener's queue never passes its bound.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "../../sqlrt/connect/mux_int.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "tcp_assoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int32_t bufsize = 16 << (data[0] & 7);  // 16 to 2048 bytes
  const bool client = (data[0] & 0x8) != 0;
  const bool with_listener = (data[0] & 0x10) != 0;
  asfctx_t ctx;
  asf_assoc_t* a = fuzz_tcp_assoc(sv[0], 2000, bufsize, &ctx);
  if (mux_set_framed(&ctx, 61) != 0) std::abort();
  if (mux_share(&ctx, a, mux_block_of(a), "fuzz|1|soctcp", client, nullptr, 0) != 0) std::abort();
  static char lstatus[2];
  asf_assoc_t* l = nullptr;
  if (with_listener) {
    asfctx_t lc{};
    lc.flags = 1;
    l = asf_create_assoc(&lc, ASF_LISTENER, lstatus);
    lc.ascid = l;
    if (!l || asf_area_prepare(&lc, 0, "vn", "sqlmux") != 0 || mux_listen(&lc, 61) != 0) std::abort();
  }
  size_t piece = 1 + (data[0] >> 5) * 211;
  std::atomic<bool> returned{false};
  std::thread peer([&] { fuzz_peer_serve(sv[1], data + 1, size - 1, piece, returned); });
  size_t total = 0;
  muxcon_t* c = mux_block_of(a)->conn;
  for (int i = 0; i < 20000; ++i) {
    asfctx_t rc = ctx;
    int32_t fw = 0;
    void* vb = nullptr;
    if (srv_receive(&rc, &fw, &vb) != 0) break;
    auto* b = static_cast<rscbufctl*>(vb);
    const std::vector<char>& vd = c->viewdata[0];
    if (!b || b->size <= 0 || b->p < vd.data() || b->p + b->size > vd.data() + vd.size()) std::abort();
    total += static_cast<size_t>(b->size);
    if (total > size) std::abort();
  }
  if (l) {
    mux_listener_t* lst = mux_block_of(l)->lst;
    std::lock_guard<std::mutex> g(lst->lock);
    if (lst->count > MUX_QUEUE_MAX) std::abort();
  }
  returned.store(true);
  peer.join();
  if (l) asf_destroy_assoc(l);
  asf_destroy_assoc(a);
  close(sv[1]);
  return 0;
}
