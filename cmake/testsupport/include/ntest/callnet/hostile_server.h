// A hostile ONC RPC server over TCP on loopback, for clients that must end
// their calls in a bounded time: it reads each call record and answers in
// one of the ways a broken or malicious server does. Each connection is
// served on a thread of its own until the client closes it or the server
// is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace cntest {

class HostileServer {
 public:
  enum Mode {
    kStall,        // reads the call, never answers
    kWrongXid,     // answers with another call's id, again and again
    kHugeRecord,   // announces a 2 GB record (another call's reply), then trickles bytes
    kEmptyFrags,   // endless empty fragments, never a last one
    kGarbage,      // a whole record that is no reply message
    kTruncated,    // the start of a reply as a whole record
    kAuthError,    // MSG_DENIED, AUTH_ERROR (bad credential)
  };
  static const char* name(Mode m) {
    static const char* const names[] = {"stall",   "wrong xid", "2 GB record", "empty fragments",
                                        "garbage", "truncated", "AUTH_ERROR"};
    return names[m];
  }

  // Listens on 127.0.0.1:port (0: any free port, see port()).
  HostileServer(Mode mode, uint16_t port) : mode_(mode) {
    lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lsock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lsock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsock_, 16) != 0) {
      close(lsock_);
      lsock_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(lsock_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HostileServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    if (lsock_ >= 0) close(lsock_);
  }
  bool ok() const { return lsock_ >= 0; }
  uint16_t port() const { return port_; }
  int calls() const { return calls_; }

 private:
  static void put32(std::vector<char>& b, uint32_t v) {
    for (int sh : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> sh) & 0xFF));
  }
  // Waits up to 20 ms for the socket; false when the server stops.
  bool wait(int s, short events) {
    for (;;) {
      if (stop_) return false;
      pollfd p{s, events, 0};
      int n = poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
  }
  bool send_all(int s, const std::vector<char>& b) {
    size_t done = 0;
    while (done < b.size()) {
      if (!wait(s, POLLOUT)) return false;
      ssize_t n = send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool read_n(int s, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (!wait(s, POLLIN)) return false;
      ssize_t r = recv(s, out + done, n - done, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // One call record (fragments joined); its id, or false at the end.
  bool read_call(int s, uint32_t* xid) {
    std::vector<char> body;
    for (bool last = false; !last;) {
      char h[4];
      if (!read_n(s, h, 4)) return false;
      uint32_t mark = ntohl(*reinterpret_cast<uint32_t*>(h));
      last = (mark & 0x80000000u) != 0;
      uint32_t len = mark & 0x7fffffffu;
      if (len > (1u << 20)) return false;
      size_t at = body.size();
      body.resize(at + len);
      if (len > 0 && !read_n(s, body.data() + at, len)) return false;
    }
    if (body.size() < 4) return false;
    uint32_t be;
    std::memcpy(&be, body.data(), 4);
    *xid = ntohl(be);
    ++calls_;
    return true;
  }
  static std::vector<char> record(const std::vector<uint32_t>& words) {
    std::vector<char> r;
    put32(r, 0x80000000u | static_cast<uint32_t>(4 * words.size()));
    for (uint32_t w : words) put32(r, w);
    return r;
  }
  void serve(int s) {
    uint32_t xid = 0;
    while (read_call(s, &xid)) {
      switch (mode_) {
        case kStall:
          break;
        case kWrongXid: {
          // An accepted, successful reply with a void result: only its id
          // is wrong.
          const std::vector<char> r = record({xid ^ 0x5a5a5a5au, 1, 0, 0, 0, 0});
          while (send_all(s, r)) usleep(500);
          close(s);
          return;
        }
        case kHugeRecord: {
          // The record starts as another call's reply: the client skips
          // the rest of it.
          std::vector<char> r;
          put32(r, 0xffffffffu);
          for (uint32_t w : {xid ^ 0x5a5a5a5au, 1u, 0u, 0u, 0u, 0u}) put32(r, w);
          if (!send_all(s, r)) break;
          const std::vector<char> trickle(4, 0);
          while (send_all(s, trickle)) usleep(2000);
          close(s);
          return;
        }
        case kEmptyFrags: {
          const std::vector<char> empties(4096, 0);
          while (send_all(s, empties)) usleep(500);
          close(s);
          return;
        }
        case kGarbage:
          send_all(s, record({0xdeadbeefu, 0x0badf00du, 0xffffffffu, 0x12345678u, 7, 7, 7, 7}));
          break;
        case kTruncated:
          send_all(s, record({xid, 1}));
          break;
        case kAuthError:
          send_all(s, record({xid, 1, 1, 1, 1}));
          break;
      }
    }
    close(s);
  }
  void accept_loop() {
    while (wait(lsock_, POLLIN)) {
      int s = accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      conns_.emplace_back([this, s] { serve(s); });
    }
  }

  Mode mode_;
  int lsock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

}  // namespace cntest
