// A save or recover session driven by replies from untrusted bytes: the
// server's start (procedure 15, and 1 after a refusal), ping, save and end
// answers come from the input through a client handle whose calls encode
// their arguments into a scratch buffer and decode their results from the
// next piece of the input (a 16-bit length, then the bytes; a length of
// 0xFFFF fails the call with the status in the next byte).
#include <callnet/xdrfr.h>
#include <cbx/cbxstate.h>
#include <cbx/session.h>
#include <hostbase/killevent.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>
#include <vector>

namespace {

struct Feed {
  const uint8_t* p;
  size_t left;
  enum clnt_stat last;
};

Feed feed;

enum clnt_stat fake_call(CLIENT*, rpcproc_t, xdrproc_t xargs, void* argsp, xdrproc_t xres, void* resp,
                         struct timeval) {
  // The arguments as the client would send them.
  static std::vector<char> scratch(1 << 20);
  XDR enc;
  xdrmem_create(&enc, scratch.data(), static_cast<u_int>(scratch.size()), XDR_ENCODE);
  if (xargs) xargs(&enc, argsp);
  xdr_destroy(&enc);
  if (feed.left < 2) return feed.last = RPC_CANTRECV;
  size_t n = static_cast<size_t>(feed.p[0]) << 8 | feed.p[1];
  feed.p += 2;
  feed.left -= 2;
  if (n == 0xFFFF) {
    uint8_t st = feed.left ? feed.p[0] : 5;
    if (feed.left) {
      ++feed.p;
      --feed.left;
    }
    return feed.last = static_cast<enum clnt_stat>(st % 28 == 0 ? 5 : st % 28);
  }
  if (n > feed.left) n = feed.left;
  std::vector<char> reply(feed.p, feed.p + n);
  feed.p += n;
  feed.left -= n;
  if (!xres) return feed.last = RPC_SUCCESS;
  XDR dec;
  xdrmem_create(&dec, reply.data(), static_cast<u_int>(reply.size()), XDR_DECODE);
  bool_t ok = xres(&dec, resp);
  xdr_destroy(&dec);
  return feed.last = ok ? RPC_SUCCESS : RPC_CANTDECODERES;
}

void fake_abort(CLIENT*) {}
void fake_geterr(CLIENT*, struct rpc_err* e) {
  memset(e, 0, sizeof *e);
  e->re_status = feed.last;
}
bool_t fake_freeres(CLIENT*, xdrproc_t proc, void* res) {
  XDR x{};
  x.x_op = XDR_FREE;
  return proc(&x, res);
}
void fake_destroy(CLIENT* c) { free(c); }
bool_t fake_control(CLIENT*, u_int, void*) { return TRUE; }

using client_ops = std::remove_pointer_t<decltype(CLIENT::cl_ops)>;
client_ops ops = {fake_call, fake_abort, fake_geterr, fake_freeres, fake_destroy, fake_control};

CLIENT* fake_client() {
  auto* c = static_cast<CLIENT*>(calloc(1, sizeof(CLIENT)));
  c->cl_ops = &ops;
  return c;
}

uint32_t no_delay(uint32_t) { return 0; }
int32_t fixed_clock() { return 1700000000; }

bool_t writer(XDR* x) {
  uint32_t w[64] = {};
  return xdr_opaque(x, reinterpret_cast<char*>(w), sizeof w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  hb_set_delay_func(no_delay);
  cbx_session_set_clock(fixed_clock);
  const int32_t mode = data[0] % 3;
  const bool with_time = data[1] & 1;
  feed = {data + 2, size - 2, RPC_SUCCESS};

  cbx_exit();
  cbx_t* t = cbx_get_t();
  t->clnt = fake_client();
  t->server = strdup("fuzzhost");
  int32_t when = 1700000000;
  uint32_t esize = 10;
  int32_t direct = -1;
  attrlist attrs = nullptr;
  attrlist_set(&attrs, "pool", "Default");
  errinfo* e = cbx_start("client", "/set", 1, mode, 0, 0, with_time ? &when : nullptr, &esize, 0, attrs, &direct);
  attrlist_free(attrs);
  if (!e) {
    if (mode == 0) cbx_save(writer);
    ctxstatus st{};
    cbx_end(&st);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_ctxstatus), reinterpret_cast<char*>(&st));
  }
  cbx_exit();
  return 0;
}
