// The transport of the SQL runtime's fuzz targets: send buffers of
// g_sbuf's size that are thrown away, and receive buffers of g_piece bytes
// cut from the input until it runs out (then a receive error). Also the
// run's temporary directory and a registered connection of its own. Each
// target decides what its input's first bytes mean and hands the rest to
// feed().
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../sqlrt/core/conn_internal.h"

namespace fuzzio {

inline const uint8_t* g_data;
inline size_t g_left;
inline size_t g_piece = 1;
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

// Installs the transport for a run: what the server sends is `size` bytes
// at `data`, received `piece` bytes at a time; sends go into a buffer of
// `send_size` bytes.
inline void feed(const uint8_t* data, size_t size, size_t piece, size_t send_size = 512) {
  sq_set_asf_call(transport);
  if (g_sbuf.size() != send_size) g_sbuf.resize(send_size);
  g_piece = piece;
  g_data = data;
  g_left = size;
}

// The run's temporary directory ("/tmp/<prefix>XXXXXX", removed at exit),
// made on the first call; true on that call only.
inline std::string g_dir;

inline bool temp_dir(const char* prefix) {
  if (!g_dir.empty()) return false;
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  return true;
}

// A temporary installation (DALTRIXDIR with its msg folder), made once.
inline void installation(const char* prefix) {
  if (!temp_dir(prefix)) return;
  mkdir((g_dir + "/msg").c_str(), 0700);
  setenv("DALTRIXDIR", g_dir.c_str(), 1);
}

// Frees a connection() again (unless the run dropped it already).
inline void drop(sqlconn_t* c, sqlthread_t* st) {
  if (sq_conn_state()->list == c) {
    sq_conn_make_current(nullptr, st);
    sq_conn_state()->list = nullptr;
    sq_conn_free(c);
  }
  sq_conn_state()->mode = 0;
  st->st_redirpending = 0;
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
  if (sqs_begin(c->cn_stream) != 0) {
    drop(c, st);
    return nullptr;
  }
  return c;
}

}  // namespace fuzzio
