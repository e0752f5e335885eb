// The pipe shim's read of what a peer sends: the input is cut into messages
// at every 0xFF byte and sent over a socket pair (message or byte mode, by
// the first byte); the reading side reads them with a buffer whose size
// the second byte picks, dropping the rest of some long messages (or, by
// the first byte, reading every message with read_message, which drops
// the rest itself). Every byte read must be one that was sent, in order,
// and every message with bytes must arrive.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/pipes.h"

namespace pp = ntshim::pipes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool message = (data[0] & 1) == 0;
  bool discard_long = (data[0] & 2) != 0;
  bool one_receive = message && (data[0] & 4) != 0;  // read_message
  size_t bufsize = 1 + data[1] * 17;  // 1 .. 4336
  std::string_view all(reinterpret_cast<const char*>(data + 2), size - 2);
  int sv[2];
  if (socketpair(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::vector<std::string> sent;
  for (;;) {
    size_t cut = all.find('\xff');
    std::string m(all.substr(0, cut));
    if (send(sv[0], m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) break;
    sent.push_back(std::move(m));
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  close(sv[0]);
  pp::Pipe p(sv[1], message ? pp::Mode::message : pp::Mode::byte);
  std::vector<char> buf(bufsize);
  std::string joined, expect;
  for (const auto& m : sent) expect += m;
  std::string current;  // message mode: the parts of the message being read
  size_t index = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    pp::ReadResult r = one_receive ? p.read_message(std::span<char>(buf)) : p.read(std::span<char>(buf));
    if (r.bytes > buf.size()) __builtin_trap();
    if (r.error == pp::kErrBrokenPipe) break;
    if (r.error != pp::kOk && r.error != pp::kErrMoreData) __builtin_trap();
    if (!message) {
      joined.append(buf.data(), r.bytes);
      continue;
    }
    current.append(buf.data(), r.bytes);
    if (one_receive) {
      // The message, or its first buf.size() bytes when it is longer.
      if (index >= sent.size() || (r.error == pp::kErrMoreData) != (sent[index].size() > buf.size()) ||
          current != sent[index].substr(0, buf.size()))
        __builtin_trap();
    } else if (r.error == pp::kErrMoreData) {
      if (!discard_long) continue;
      size_t dropped = p.discard_rest();
      if (index >= sent.size() || current.size() + dropped != sent[index].size() ||
          sent[index].compare(0, current.size(), current) != 0)
        __builtin_trap();
    } else if (index >= sent.size() || current != sent[index]) {
      __builtin_trap();
    }
    current.clear();
    ++index;
  }
  if (!message && joined != expect) __builtin_trap();
  // Zero-byte messages after the last message with bytes cannot be told
  // from the end of the connection (nothing is queued): they may be lost.
  size_t needed = sent.size();
  while (needed > 0 && sent[needed - 1].empty()) --needed;
  if (message && (index < needed || index > sent.size())) __builtin_trap();
  return 0;
}
