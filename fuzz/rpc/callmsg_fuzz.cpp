// Call headers from a peer, decoded on the fast path (memory stream) and
// on the generic path (framed input in small pieces).
#include <rpc/rpc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "callnet/callmsg.h"
#include "callnet/xdrfr.h"

namespace {

struct Pieces {
  const uint8_t* data;
  size_t size, pos = 0;
  char buf[12];
};

char* read_piece(XDR* x, char*, int32_t* len) {
  auto* p = reinterpret_cast<Pieces*>(x->x_public);
  if (p->pos >= p->size) return nullptr;
  size_t n = p->size - p->pos < sizeof p->buf ? p->size - p->pos : sizeof p->buf;
  std::memcpy(p->buf, p->data + p->pos, n);
  p->pos += n;
  *len = static_cast<int32_t>(n);
  return p->buf;
}

void release(rpc_msg* m) {
  std::free(m->rm_call.cb_cred.oa_base);
  std::free(m->rm_call.cb_verf.oa_base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
  rpc_msg m{};
  cn_xdr_callmsg(&x, &m);
  release(&m);

  Pieces p{data, size, 0, {}};
  XDR f{};
  xdrfr_create(&f, read_piece, nullptr, 0);
  f.x_op = XDR_DECODE;
  f.x_public = reinterpret_cast<char*>(&p);
  rpc_msg g{};
  if (cn_xdr_callmsg(&f, &g)) {
    // What decodes must encode again within the encoding limits, or fail.
    char out[1024];
    XDR e;
    xdrmem_create(&e, out, sizeof out, XDR_ENCODE);
    cn_xdr_callmsg(&e, &g);
  }
  release(&g);
  XDR_DESTROY(&f);
  return 0;
}
