// An in-process stand-in for the communication layer: send buffers of a
// chosen size whose contents are kept, receive buffers cut from a script,
// and scripted time-outs and failures.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "sqlrt/stream.h"

struct FakeTransport {
  int32_t bufsize = 64;
  std::string sent;                 // every byte sent, in order
  std::vector<int32_t> sends;       // length of each send
  std::deque<std::string> replies;  // next receive buffers
  int32_t recv_timeouts = 0;        // time-outs before the next receive
  int32_t send_timeouts = 0;
  bool fail_send = false, fail_getbuf = false;
  std::vector<char> sbuf, rbuf;
  asf_buf_t srec{}, rrec{};

  static FakeTransport*& current() {
    static FakeTransport* t = nullptr;
    return t;
  }
  static int32_t call(asfctx_t* ctx, asf_req_t* r) {
    FakeTransport& t = *current();
    switch (r->type) {
      case ASF_REQ_GETBUF:
        if (t.fail_getbuf) return fail(ctx, -25580, 0, "getbuf");
        t.sbuf.assign(static_cast<size_t>(t.bufsize), '\x55');
        t.srec = {t.sbuf.data(), t.bufsize};
        r->buf = &t.srec;
        break;
      case ASF_REQ_SEND:
        if (t.send_timeouts > 0) {
          --t.send_timeouts;
          return fail(ctx, ASF_TIMEDOUT, 0, "");
        }
        if (t.fail_send) return fail(ctx, -25582, 104, "send");
        t.sent.append(r->buf->data, static_cast<size_t>(r->buf->len));
        t.sends.push_back(r->buf->len);
        break;
      case ASF_REQ_RECV:
        if (t.recv_timeouts > 0) {
          --t.recv_timeouts;
          return fail(ctx, ASF_TIMEDOUT, 0, "");
        }
        if (t.replies.empty()) return fail(ctx, -25582, 104, "read");
        t.rbuf.assign(t.replies.front().begin(), t.replies.front().end());
        t.replies.pop_front();
        t.rrec = {t.rbuf.data(), static_cast<int32_t>(t.rbuf.size())};
        r->buf = &t.rrec;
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
