// The stand-in transport of the reply fuzz targets: what the server sent
// comes from the fuzz input in pieces of g_piece bytes, sends go nowhere;
// once() makes a temporary installation (DALTRIXDIR) for the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../sqlrt/core/conn_internal.h"

namespace replyfeed {

inline const uint8_t* g_data;
inline size_t g_left;
inline size_t g_piece;
inline rscbufctl g_rec, g_send;
inline std::vector<char> g_buf, g_sbuf(256);

inline int32_t transport(asfctx_t* ctx, asfreq_t* r) {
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

inline std::string g_dir;

inline void once() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/fzrepXXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  std::string msg = g_dir + "/msg";
  mkdir(msg.c_str(), 0700);
  setenv("DALTRIXDIR", g_dir.c_str(), 1);
}

// The server's bytes of a run: after the input's first byte (the
// target's choice) and second (the receive piece size).
inline void feed(const uint8_t* data, size_t size) {
  sq_set_asf_call(transport);
  g_piece = 1 + data[1] % 64;
  g_data = data + 2;
  g_left = size - 2;
}

// A registered connection of its own with capability bits `caps`, current
// in this thread, its stream begun (os: the operating-system block the
// stream sees, 16 words); null when it cannot be had.
inline sqlconn_t* connection(sqlthread_t* st, int32_t caps, int32_t* os) {
  sqlconn_t* c = sq_conn_new("stores@fuzz", "fuzz", nullptr, 0, st);
  if (!c) return nullptr;
  c->cn_caps = caps;
  c->cn_claimed = 1;
  c->cn_stream->ss_ctx.ascid = &g_dir;
  sq_conn_state()->list = c;
  sq_conn_state()->mode = 2;
  sq_conn_make_current(c, st);
  c->cn_stream->ss_os = os;
  if (sqs_begin(c->cn_stream) != 0) return nullptr;
  return c;
}

// Frees it again (unless the run dropped it already).
inline void drop(sqlconn_t* c, sqlthread_t* st) {
  if (sq_conn_state()->list == c) {
    sq_conn_make_current(nullptr, st);
    sq_conn_state()->list = nullptr;
    sq_conn_free(c);
  }
  sq_conn_state()->mode = 0;
  st->st_redirpending = 0;
}

}  // namespace replyfeed