// The local pipe's receive from a hostile child: the program the connect
// starts writes the input's bytes and ends. Every receive must stay inside
// the association's buffer, the bytes must arrive whole and in order, the
// child's end must be the broken pipe (-25587), and the close reaps it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../sqlrt/connect/transport_int.h"
#include "sqlrt/asf_drv.h"

namespace {

// DALTRIXDIR with lib/sqlexec.exe: a program that writes the input file.
std::string g_input;
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/piprecv_fuzz.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) std::abort();
  std::string lib = std::string(dir) + "/lib";
  if (mkdir(lib.c_str(), 0700) != 0) std::abort();
  g_input = std::string(dir) + "/input";
  std::string prog = lib + "/sqlexec.exe";
  FILE* f = std::fopen(prog.c_str(), "w");
  if (!f) std::abort();
  std::fprintf(f, "#!/bin/sh\nexec cat '%s'\n", g_input.c_str());
  std::fclose(f);
  if (chmod(prog.c_str(), 0700) != 0) std::abort();
  setenv("DALTRIXDIR", dir, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  setup();
  FILE* f = std::fopen(g_input.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  static char status[2];
  asfctx_t ctx{};
  ctx.flags = 1;
  ctx.timeout = -1;
  asf_assoc_t* a = asf_create_assoc(&ctx, ASF_CLIENT, status);
  if (!a) std::abort();
  ctx.ascid = a;
  if (asf_area_prepare(&ctx, 0, "vn", "ipcpip") != 0 || asf_tprec_alloc(&ctx) != 0) std::abort();
  asf_transport_t* t = asf_transport_of(a);
  t->blk.netnum = ASF_NET_PIPE;
  t->blk.assoc = a;
  char host[256];
  gethostname(host, sizeof host);
  host[sizeof host - 1] = 0;
  host[std::strcspn(host, ".")] = 0;
  std::string text = std::string(host) + "|sqlexec|ipcpip";
  asf_addrval_t av{1, text.data()};
  asf_drvreq_t req{nullptr, nullptr, &av, "fuzz", nullptr, nullptr};
  if (asf_pip_ops.connect(&t->blk, &req, &ctx) != 0) std::abort();
  size_t got = 0;
  for (;;) {
    rscbufctl* b = nullptr;
    if (t->blk.ops.recv(&t->blk, &b, &ctx) != 0) {
      if (ctx.asfcode != -25587) std::abort();
      break;
    }
    if (!b || b->p != b->buff || b->size <= 0 || b->size > b->lbuff) std::abort();
    if (got + static_cast<size_t>(b->size) > size || std::memcmp(b->p, data + got, static_cast<size_t>(b->size)))
      std::abort();
    got += static_cast<size_t>(b->size);
    asf_buf_put(a, 2, b);
  }
  if (got != size) std::abort();
  if (t->blk.ops.close(&t->blk, 0, &ctx) != 0) std::abort();
  asf_tprec_free(a);
  asf_area_free(a);
  asf_destroy_assoc(a);
  return 0;
}
