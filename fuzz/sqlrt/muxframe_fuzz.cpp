// The connection framing over a hostile peer: the input's first byte picks
// the side (a connect's reply with an old-form shape, or an accepted
// association's first request) and the pieces in which the peer writes; the
// rest is what it sends before it closes. Every result must stay inside
// what was sent, and a reply or request is never longer than a buffer.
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
  asfctx_t ctx;
  asf_assoc_t* a = fuzz_tcp_assoc(sv[0], 2000, 4096, &ctx);
  size_t piece = 1 + (data[0] >> 3) * 97;
  std::atomic<bool> returned{false};
  std::thread writer([&] { fuzz_peer_write(sv[1], data + 1, size - 1, piece, returned, false); });
  char* out = nullptr;
  int32_t len = 0, type = 0;
  int32_t rc;
  if (data[0] & 1) {
    int32_t shape = (data[0] >> 1) & 3;
    rc = mux_read_reply(&ctx, shape == 3 ? 4 : shape == 0 ? 1 : shape, 61, &out, &len, &type);
  } else {
    rc = mux_read_request(&ctx, 61, &out, &len);
    if (rc == 0 && (len < 1 || out[len - 1] != 0)) std::abort();
  }
  if (out && (len < 0 || static_cast<size_t>(len) > size || len > CONPKT_BUFSIZE + 1)) std::abort();
  (void)rc;
  returned.store(true);
  cexp_free(out);
  writer.join();
  asf_destroy_assoc(a);
  close(sv[1]);
  return 0;
}
