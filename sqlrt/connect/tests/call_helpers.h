// What the connectivity tests do through the call interface and the
// establishment layer again and again: a call context, a listener, an
// accept, a release, and one message sent or read through srv_send and
// srv_receive.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

namespace calls {

inline asfctx_t ctx_for(void* a = nullptr, int32_t timeout = -1) {
  asfctx_t c{};
  c.flags = 1;
  c.timeout = timeout;
  c.ascid = a;
  return c;
}

// ASF_LISTEN on an address (its text is copied: the call may write it);
// the listener, or null with the context's status.
inline asf_assoc_t* listen(const std::string& addr, char* status, asfctx_t* c) {
  char text[400] = {};
  std::strncpy(text, addr.c_str(), sizeof text - 1);
  asfreq_t r{};
  asf_req_init(ASF_LISTEN, &r);
  r.u.listen.status = status;
  r.u.listen.addrkind = 3;
  r.u.listen.addr = text;
  r.u.listen.negotiated = -1;
  *c = ctx_for();
  return ASF_Call(c, &r) == 0 ? r.u.listen.assoc : nullptr;
}

// The TCP port a listener listens on.
inline int port_of(asf_assoc_t* l) {
  return ntohs(static_cast<uint16_t>(asf_transport_of(l)->blk.sysaddr.tcp.port));
}

// ASF_RELEASE, abortive unless mode says otherwise.
inline int32_t release(asf_assoc_t* a, int32_t mode = 0x8000, asfctx_t* out = nullptr) {
  asfreq_t rel{};
  asf_req_init(ASF_RELEASE, &rel);
  rel.u.release.mode = mode;
  asfctx_t c = ctx_for(a);
  int32_t rc = ASF_Call(&c, &rel);
  if (out) *out = c;
  return rc;
}

// One message through srv_send, from the association's send buffer.
inline int32_t srv_send_text(asf_assoc_t* a, const std::string& text, int32_t timeout = -1) {
  rscbufctl* b = nullptr;
  if (asf_buf_take(a, 1, &b) != 0) return -1;
  asf_buf_reset(b);
  if (text.size() > static_cast<size_t>(b->size)) {
    asf_buf_put(a, 1, b);
    return -1;
  }
  std::memcpy(b->p, text.data(), text.size());
  b->size = static_cast<int32_t>(text.size());
  asfctx_t c = ctx_for(a, timeout);
  return srv_send(&c, -1, b);
}

// Reads through srv_receive until `want` bytes came, or a failure (its
// context in *last).
inline std::string srv_receive_text(asf_assoc_t* a, size_t want, asfctx_t* last = nullptr) {
  std::string got;
  while (got.size() < want) {
    asfctx_t c = ctx_for(a, 10000);
    int32_t fw = 0;
    void* b = nullptr;
    int32_t rc = srv_receive(&c, &fw, &b);
    if (last) *last = c;
    if (rc != 0) break;
    auto* rb = static_cast<rscbufctl*>(b);
    got.append(rb->p, static_cast<size_t>(rb->size));
  }
  return got;
}

// One message through ASF_GETSENDBUF and ASF_SEND; ASF_Call's result,
// the last context in *out.
inline int32_t call_send(asf_assoc_t* a, const std::string& text, asfctx_t* out = nullptr) {
  asfreq_t r{};
  asf_req_init(ASF_GETSENDBUF, &r);
  asfctx_t c = ctx_for(a);
  int32_t rc = ASF_Call(&c, &r);
  if (rc == 0 && r.u.xfer.buf) {
    rscbufctl* b = r.u.xfer.buf;
    std::memcpy(b->p, text.data(), text.size());
    b->size = static_cast<int32_t>(text.size());
    asf_req_init(ASF_SEND, &r);
    r.u.xfer.field = -1;
    r.u.xfer.buf = b;
    c = ctx_for(a);
    rc = ASF_Call(&c, &r);
  } else {
    rc = -1;
  }
  if (out) *out = c;
  return rc;
}

// Reads through ASF_RECEIVE until `want` bytes came, or a failure (its
// context in *out).
inline std::string call_receive(asf_assoc_t* a, size_t want, asfctx_t* out = nullptr) {
  std::string got;
  while (got.size() < want) {
    asfreq_t r{};
    asf_req_init(ASF_RECEIVE, &r);
    r.u.xfer.field = -1;
    asfctx_t c = ctx_for(a, 10000);
    int32_t rc = ASF_Call(&c, &r);
    if (out) *out = c;
    if (rc != 0) break;
    got.append(r.u.xfer.buf->p, static_cast<size_t>(r.u.xfer.buf->size));
  }
  return got;
}

// The sha256 of bytes, by the system's sha256sum (through a file in dir).
inline std::string sha256_hex(const std::string& dir, const std::string& s) {
  std::string path = dir + "/sha.in";
  {
    std::ofstream f(path, std::ios::binary);
    f << s;
  }
  FILE* p = popen(("sha256sum " + path).c_str(), "r");
  if (!p) return "";
  char out[65] = {};
  size_t n = std::fread(out, 1, 64, p);
  pclose(p);
  return std::string(out, n);
}

}  // namespace calls
