// Framed streams over byte vectors for the tests: output collected in
// buffers of a chosen capacity, input served in pieces of a chosen size.
#pragma once

#include <rpc/xdr.h>

#include <vector>

#include "callnet/xdrfr.h"
#include "ntest/callnet/stream_io.h"

namespace cntest {

// Backs a framed XDR stream with memory, one struct for encoding and one for decoding. The stream
// calls the static write or read function, which finds its object through x_public, so an object
// must stay at its address while the stream is in use. Call flushed() to get output still held in
// the buffer.
struct FramedOut {
  XDR x{};
  Bytes data;
  std::vector<char> buf;
  int calls = 0;
  explicit FramedOut(size_t cap, bool direct = false) : buf(cap) {
    xdrfr_create(&x, nullptr, write, direct ? 1 : 0);
    x.x_public = reinterpret_cast<char*>(this);
  }
  ~FramedOut() { XDR_DESTROY(&x); }
  static char* write(XDR* x, char* b, int32_t* len) {
    auto* s = reinterpret_cast<FramedOut*>(x->x_public);
    ++s->calls;
    // The bytes are copied out here, which is why the same buffer can be handed back for
    // refilling.
    if (b != nullptr) s->data.insert(s->data.end(), b, b + *len);
    *len = static_cast<int32_t>(s->buf.size());
    return s->buf.data();
  }
  Bytes flushed() {
    xdrfr_flush(&x);
    return data;
  }
};

struct FramedIn {
  XDR x{};
  Bytes data;
  size_t pos = 0, piece;
  std::vector<char> buf;
  int calls = 0;
  FramedIn(Bytes d, size_t piece_size) : data(std::move(d)), piece(piece_size), buf(piece_size) {
    xdrfr_create(&x, read, nullptr, 0);
    x.x_public = reinterpret_cast<char*>(this);
    x.x_op = XDR_DECODE;
  }
  ~FramedIn() { XDR_DESTROY(&x); }
  static char* read(XDR* x, char*, int32_t* len) {
    auto* s = reinterpret_cast<FramedIn*>(x->x_public);
    ++s->calls;
    if (s->pos >= s->data.size()) return nullptr;
    // 10 bytes with a piece of 4 arrive as 4, 4 and 2; the next call returns null.
    size_t n = std::min(s->piece, s->data.size() - s->pos);
    std::memcpy(s->buf.data(), s->data.data() + s->pos, n);
    s->pos += n;
    *len = static_cast<int32_t>(n);
    return s->buf.data();
  }
};

}  // namespace cntest
