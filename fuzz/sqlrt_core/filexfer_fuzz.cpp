// Reply-98 sequences from a hostile server, in a directory the transfers
// are confined to: the input's first byte sets the receive buffer size,
// the rest is what the server sent during one request. Every step must be
// answered or end in a protocol error; no file may appear outside the
// directory; nothing may crash or overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../sqlrt/core/xfer_internal.h"

namespace {

const uint8_t* g_data;
size_t g_left;
size_t g_piece;
rscbufctl g_rec, g_send;
std::vector<char> g_buf, g_sbuf(512);
std::string g_dir;
int g_runs;

int32_t transport(asfctx_t* ctx, asfreq_t* r) {
  ctx->asfcode = 0;
  switch (r->service) {
    case ASF_GETSENDBUF:
      g_send.p = g_sbuf.data();
      g_send.size = static_cast<int32_t>(g_sbuf.size());
      r->u.xfer.buf = &g_send;
      return 0;
    case ASF_SEND:
    case ASF_RELEASE:
    case ASF_DISCONNECT:
      return 0;
    case ASF_RECEIVE: {
      if (g_left == 0) {
        ctx->asfcode = -25582;
        return -1;
      }
      size_t n = g_piece < g_left ? g_piece : g_left;
      g_buf.assign(g_data, g_data + n);
      g_data += n;
      g_left -= n;
      g_rec.p = g_buf.data();
      g_rec.size = static_cast<int32_t>(n);
      r->u.xfer.buf = &g_rec;
      return 0;
    }
    default:
      ctx->asfcode = -25551;
      return -1;
  }
}

void once() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/fzxferXXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  mkdir((g_dir + "/box").c_str(), 0700);
  mkdir((g_dir + "/box/sub").c_str(), 0700);
  setenv("SQLI_XFERDIR", (g_dir + "/box").c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  once();
  if (++g_runs % 512 == 0) {  // keep the directory small
    std::filesystem::remove_all(g_dir + "/box");
    mkdir((g_dir + "/box").c_str(), 0700);
    mkdir((g_dir + "/box/sub").c_str(), 0700);
  }
  sq_set_asf_call(transport);
  g_piece = 1 + data[0] % 64;
  g_data = data + 1;
  g_left = size - 1;
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  sqlconn_t* c = sq_conn_new("stores@fuzz", "fuzz", nullptr, 0, st);
  if (!c) return 0;
  c->cn_caps = 0xBD;
  c->cn_claimed = 1;
  int32_t os[16] = {};
  c->cn_stream->ss_ctx.ascid = &g_dir;
  sq_conn_state()->list = c;
  sq_conn_state()->mode = 2;
  sq_conn_make_current(c, st);
  c->cn_stream->ss_os = os;
  if (sqs_begin(c->cn_stream) == 0) {
    sqlcurs_t cur{};
    // One request's replies: reply 98 steps among the others.
    sq_getreplies(&cur, 0, st);
    sq_curs_clear(&cur);
  }
  if (sq_conn_state()->list == c) {
    sq_conn_make_current(nullptr, st);
    sq_conn_state()->list = nullptr;
    sq_conn_free(c);
  }
  sq_conn_state()->mode = 0;
  // Nothing outside the box.
  for (auto& e : std::filesystem::directory_iterator(g_dir))
    if (e.path().filename() != "box") std::abort();
  return 0;
}
