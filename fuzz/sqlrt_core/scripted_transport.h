// The transport of the core's fuzz targets: send buffers that are thrown
// away, and receive buffers of g_piece bytes cut from the input until it
// runs out (then a receive error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../sqlrt/core/conn_internal.h"

namespace fuzzio {

inline const uint8_t* g_data;
inline size_t g_left;
inline size_t g_piece;
inline rscbufctl g_rec, g_send;
inline std::vector<char> g_buf, g_sbuf(512);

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

// A registered connection of its own, current in the thread (no
// association); null when it cannot be made.
inline sqlconn_t* fuzz_conn(sqlthread_t* st, int32_t caps, void* assoc, int32_t* os) {
  sqlconn_t* c = sq_conn_new("stores@fuzz", "fuzz", nullptr, 0, st);
  if (!c) return nullptr;
  c->cn_caps = caps;
  c->cn_claimed = 1;
  c->cn_stream->ss_ctx.ascid = assoc;
  sq_conn_state()->list = c;
  sq_conn_state()->mode = 2;
  sq_conn_make_current(c, st);
  c->cn_stream->ss_os = os;
  return c;
}

// Frees it unless a protocol error dropped it.
inline void fuzz_conn_end(sqlconn_t* c, sqlthread_t* st) {
  if (sq_conn_state()->list == c) {
    sq_conn_make_current(nullptr, st);
    sq_conn_state()->list = nullptr;
    sq_conn_free(c);
  }
  sq_conn_state()->mode = 0;
}

}  // namespace fuzzio
