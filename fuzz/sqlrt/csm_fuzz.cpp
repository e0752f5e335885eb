// Communication support modules: the configuration reader on arbitrary
// text, arbitrary CSM texts (module names and options) against a
// configuration, and a module chain whose module takes its dispositions and output
// lengths from the input, over a transport that hands out the rest of the
// input in pieces: the handshake, passes both ways, close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../sqlrt/connect/csm_int.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  int byte() {
    if (!n) return -1;
    --n;
    return *p++;
  }
};
Input g_in{nullptr, 0};

// The module: every call takes a disposition (1 to 6, 6 being invalid) and
// an output length (0: none) from the input.
int32_t decide(csm_buf_t** out, csm_status_t* st) {
  int d = g_in.byte();
  int len = g_in.byte();
  if (d < 0 || len < 0) {
    st->code = -5001;
    return -1;
  }
  if (d % 11 == 10) {
    st->code = -1;
    st->code2 = CSM_E_END;
    return -1;
  }
  st->code = 1 + d % 6;
  if (len % 4) {
    auto* b = new csm_buf_t{new char[static_cast<size_t>(len)], len};
    std::memset(b->data, 'm', static_cast<size_t>(len));
    *out = b;
  }
  return 0;
}
int32_t step_c(void**, void*, const csm_conninfo_t*, csm_buf_t*, csm_buf_t** out, int32_t, const char*,
               csm_status_t* st) {
  return decide(out, st);
}
int32_t step_s(void**, void*, const csm_conninfo_t*, csm_buf_t*, csm_buf_t** out, const char*, csm_status_t* st) {
  return decide(out, st);
}
int32_t xform(void*, csm_buf_t*, csm_buf_t** out, csm_status_t* st) { return decide(out, st); }
int32_t close_fn(void**, csm_buf_t*, csm_buf_t** out, csm_status_t* st) { return decide(out, st); }
int32_t release(void*, csm_buf_t* b, csm_status_t*) {
  delete[] b->data;
  delete b;
  return 0;
}

struct FuzzIo : csm_io_t {
  int32_t send(const char*, int32_t) override { return g_in.byte() == 0 ? -1 : 0; }
  int32_t recv(std::vector<char>* out) override {
    int len = g_in.byte();
    if (len <= 0) return -1;
    out->assign(static_cast<size_t>(len), 'x');
    for (int i = 0; i < len; ++i) (*out)[static_cast<size_t>(i)] = static_cast<char>(g_in.byte());
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] & 1) {
    csm_config_t cfg;
    csm_error_t err;
    csm_config_parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &cfg, &err);
    return 0;
  }
  g_in = Input{data + 2, size - 2};
  csm_config_t cfg;
  const bool text_mode = (data[0] & 2) != 0;
  for (const char* name : {"one", "two"}) {
    auto* m = new csm_module_t;
    m->name = name;
    m->load = 1;
    m->has_path = true;
    m->path = "/none";
    m->ops.version = 1;
    m->ops.client_step = step_c;
    m->ops.server_step = step_s;
    m->ops.outgoing = xform;
    m->ops.incoming = xform;
    m->ops.close = close_fn;
    m->ops.release = release;
    cfg.modules.push_back(m);
  }
  auto* both = new csm_module_t;
  both->name = "both";
  both->refs = {cfg.modules[0], cfg.modules[1]};
  cfg.modules.push_back(both);
  const char* texts[] = {"one", "both", "two, \"opt\"", "both, \"a\", \"b\""};
  FuzzIo io;
  if (text_mode) {
    // A CSM text of the input: a chain, or an error with its code.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    csm_error_t err;
    csm_chain_t* c = csm_chain_build(&cfg, &io, text.c_str(), data[1] & 1, &err);
    if (c) {
      csm_chain_abort(c, &err);
    } else if (err.code == 0) {
      std::abort();
    }
    return 0;
  }
  csm_error_t err;
  int32_t outcome = 0;
  csm_chain_t* c = (data[1] >> 2) & 1 ? csm_handshake_server(&cfg, &io, nullptr, texts[data[1] & 3], &outcome, &err)
                                     : csm_handshake_client(&cfg, &io, nullptr, texts[data[1] & 3], 0, &outcome, &err);
  if (!c) return 0;
  for (int i = 0; i < 4 && g_in.n; ++i) {
    std::vector<char> got;
    if ((g_in.byte() & 1) == 0) csm_send_pass(c, "message", 7, &err);
    else csm_recv_pass(c, &got, &err);
  }
  csm_chain_close(c, &err);
  return 0;
}
