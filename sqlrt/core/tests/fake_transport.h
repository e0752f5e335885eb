// An in-process stand-in for the communication layer (ASF_Call): send
// buffers of a chosen size whose contents are kept, receive buffers cut
// from a script, scripted time-outs and failures, and plain answers to the
// other requests the runtime makes (global initialisation and termination,
// server list, connect, interrupt, release, information 7).
#pragma once

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sqlrt/stream.h"

struct FakeTransport {
  int32_t bufsize = 64;
  std::string sent;                 // every byte sent, in order
  std::vector<int32_t> sends;       // length of each send
  std::deque<std::string> replies;  // next receive buffers
  std::vector<int32_t> calls;       // request types in order
  int32_t recv_timeouts = 0;        // time-outs before the next receive
  int32_t send_timeouts = 0;
  bool fail_send = false, fail_getbuf = false;
  int32_t release_mode = 0;         // flag word of the last release
  void* srvlist = nullptr;          // answer of request 2
  void* entry = nullptr;            // answer of request 12, kind 7
  // Called after each send with the bytes sent; a stand-in server uses it
  // to queue its replies.
  std::function<void(const std::string&)> on_send;
  std::vector<char> sbuf, rbuf;
  rscbufctl srec{}, rrec{};
  int assoc = 0;                    // what request 3 names as the association

  static FakeTransport*& current() {
    static FakeTransport* t = nullptr;
    return t;
  }
  static int32_t call(asfctx_t* ctx, asfreq_t* r) {
    FakeTransport& t = *current();
    t.calls.push_back(r->service);
    switch (r->service) {
      case ASF_GLOBINIT:
      case ASF_GLOBTERM:
      case ASF_INTERRUPT:
        break;
      case ASF_SRVLIST:
        *reinterpret_cast<void**>(r->u.raw + 8) = t.srvlist;
        break;
      case ASF_CONNECT:
        ctx->ascid = &t.assoc;
        break;
      case ASF_DISCONNECT:
      case ASF_RELEASE:
        t.release_mode = r->u.release.mode;
        ctx->ascid = nullptr;
        break;
      case ASF_OPTIONS:
        if (r->u.options.code != 7) return fail(ctx, -25563, 0, "");
        r->u.options.value = t.entry;
        break;
      case ASF_GETSENDBUF:
        if (t.fail_getbuf) return fail(ctx, -25580, 0, "getbuf");
        t.sbuf.assign(static_cast<size_t>(t.bufsize), '\x55');
        t.srec = {};
        t.srec.p = t.srec.buff = t.sbuf.data();
        t.srec.size = t.srec.lbuff = t.bufsize;
        t.srec.type = -1;
        r->u.xfer.buf = &t.srec;
        break;
      case ASF_SEND: {
        if (r->u.xfer.field != -1) return fail(ctx, -25563, 0, "word");
        if (t.send_timeouts > 0) {
          --t.send_timeouts;
          return fail(ctx, ASF_TIMEDOUT, 0, "");
        }
        if (t.fail_send) return fail(ctx, -25582, 104, "send");
        std::string bytes(r->u.xfer.buf->p, static_cast<size_t>(r->u.xfer.buf->size));
        t.sent += bytes;
        t.sends.push_back(r->u.xfer.buf->size);
        if (t.on_send) t.on_send(bytes);
        break;
      }
      case ASF_RECEIVE:
        if (r->u.xfer.field != -1) return fail(ctx, -25563, 0, "word");
        if (t.recv_timeouts > 0) {
          --t.recv_timeouts;
          return fail(ctx, ASF_TIMEDOUT, 0, "");
        }
        if (t.replies.empty()) return fail(ctx, -25582, 104, "read");
        t.rbuf.assign(t.replies.front().begin(), t.replies.front().end());
        t.replies.pop_front();
        t.rrec = {};
        t.rrec.p = t.rrec.buff = t.rbuf.data();
        t.rrec.size = t.rrec.lbuff = static_cast<int32_t>(t.rbuf.size());
        t.rrec.type = -1;
        r->u.xfer.buf = &t.rrec;
        break;
      default:
        return fail(ctx, -25551, 0, "");
    }
    ctx->asfcode = 0;
    return 0;
  }
  static int32_t fail(asfctx_t* ctx, int32_t code, int32_t oserr, const char* text) {
    ctx->asfcode = code;
    ctx->oserr = oserr;
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", text);
    return -1;
  }

  FakeTransport() {
    current() = this;
    sq_set_asf_call(&FakeTransport::call);
  }
  ~FakeTransport() {
    sq_set_asf_call(nullptr);
    current() = nullptr;
  }
};
