// A stand-in database server for the "sqli" stream: it reads requests and
// writes replies with its own byte builders, written from the wire table
// (integers big-endian, floats and doubles little-endian, strings as a
// 16-bit length and the bytes padded to an even length, int8 as sign, low
// and high word), never with the runtime's codec. Replies are cut into
// receive buffers of a scripted size.
//
// The request it understands: code 2, a string (statement text), a long
// (a row limit), a double, then code 12. Its reply: code 8, the long row
// count, a string message, an int8 (sign, low, high), the double doubled,
// code 12. Behaviours: a receive time-out before the first buffer, a break
// after a number of reply bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace sqlipeer {

// Byte builder of the wire forms.
struct Wire {
  std::string b;
  Wire& be16(int32_t v) {
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
    b.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Wire& be32(int64_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<char>((u >> sh) & 0xFF));
    return *this;
  }
  Wire& le64(double d) {
    unsigned char raw[8];
    std::memcpy(raw, &d, 8);
    // The host is little-endian; the bytes go out as they are in memory.
    for (unsigned char c : raw) b.push_back(static_cast<char>(c));
    return *this;
  }
  Wire& text(const std::string& s) {
    be16(static_cast<int32_t>(s.size()));
    b += s;
    if (s.size() % 2) b.push_back('\0');
    return *this;
  }
  Wire& int8(int32_t sign, uint32_t low, uint32_t high) {
    be16(sign);
    be32(low);
    be32(high);
    return *this;
  }
};

// Reader of the same forms; `ok` turns false on a short or malformed input.
struct Reader {
  const std::string& b;
  size_t at = 0;
  bool ok = true;
  explicit Reader(const std::string& bytes) : b(bytes) {}
  uint32_t byte() {
    if (at >= b.size()) {
      ok = false;
      return 0;
    }
    return static_cast<unsigned char>(b[at++]);
  }
  int32_t be16() {
    uint32_t hi = byte(), lo = byte();
    return static_cast<int16_t>((hi << 8) | lo);
  }
  int32_t be32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<int32_t>(v);
  }
  double le64() {
    unsigned char raw[8];
    for (auto& c : raw) c = static_cast<unsigned char>(byte());
    double d;
    std::memcpy(&d, raw, 8);
    return d;
  }
  std::string text() {
    int32_t n = be16() & 0xFFFF;
    if (!ok || at + static_cast<size_t>(n) > b.size()) {
      ok = false;
      return {};
    }
    std::string s = b.substr(at, static_cast<size_t>(n));
    at += static_cast<size_t>(n) + (n % 2);
    return s;
  }
};

struct Request {
  std::string statement;
  int32_t limit = 0;
  double value = 0;
};

class Server {
 public:
  size_t cut = 7;              // receive buffer size of the replies
  size_t break_after = 0;      // >0: the link breaks after this many reply bytes
  std::string message = "three rows";
  uint32_t int8_low = 0xFFFFFFFFu, int8_high = 0x7FFFFFFFu;
  int32_t int8_sign = -1;

  std::string pending;         // request bytes not yet understood
  std::deque<std::string> out; // receive buffers to hand out
  std::string replied;         // every reply byte queued, in order
  Request last;
  int requests = 0;
  bool bad_request = false;

  // Takes the bytes of one send; a complete request queues its reply.
  void take(const std::string& bytes) {
    pending += bytes;
    Reader r(pending);
    if (r.be16() != 2) return fail();
    Request q;
    q.statement = r.text();
    q.limit = r.be32();
    q.value = r.le64();
    int32_t end = r.be16();
    if (!r.ok) return;  // not complete yet
    if (end != 12) return fail();
    pending.erase(0, r.at);
    last = q;
    ++requests;
    Wire w;
    w.be16(8).be32(q.limit).text(message).int8(int8_sign, int8_low, int8_high).le64(q.value * 2).be16(12);
    std::string reply = w.b;
    if (break_after) reply.resize(break_after < reply.size() ? break_after : reply.size());
    replied += reply;
    for (size_t i = 0; i < reply.size(); i += cut) out.push_back(reply.substr(i, cut));
  }

 private:
  void fail() {
    bad_request = true;
    pending.clear();
  }
};

}  // namespace sqlipeer
