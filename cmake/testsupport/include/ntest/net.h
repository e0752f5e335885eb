// Loopback sockets for tests: addresses, a free port, a connected pair.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ntest {

// 127.0.0.1 with the port (0: the kernel chooses at bind).
inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback port of the given socket type that was free a moment ago (the
// kernel's choice, released again); 0 when none could be had.
inline uint16_t free_loopback_port(int type = SOCK_STREAM) {
  int s = socket(AF_INET, type, 0);
  if (s < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A connected pair of loopback TCP sockets (a: the connecting side).
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    if (l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      a = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) b = accept(l, nullptr, nullptr);
    }
    if (l >= 0) close(l);
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
};

// What a connected TCP socket's handshake fixed: its buffers, the largest
// window it may offer (TCP_WINDOW_CLAMP) and the window scale it announced.
// A receive buffer in force before the connection was made bounds the clamp
// and leaves the scale 0 for small buffers; one set afterwards leaves both
// as the system's own buffer gave them.
struct SockWindow {
  int rcvbuf = -1;
  int sndbuf = -1;
  int clamp = -1;
  int rcv_wscale = -1;
};

inline SockWindow sock_window(int fd) {
  SockWindow w;
  socklen_t l = sizeof w.rcvbuf;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &w.rcvbuf, &l);
  l = sizeof w.sndbuf;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &w.sndbuf, &l);
  l = sizeof w.clamp;
  getsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &w.clamp, &l);
  tcp_info ti{};
  l = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) == 0) w.rcv_wscale = ti.tcpi_rcv_wscale;
  return w;
}

// The buffer size the system gives a TCP socket asked for `size` bytes
// (`opt` SO_RCVBUF or SO_SNDBUF; Linux doubles it), or its own size when
// `size` is 0.
inline int granted_buffer(int opt, int size) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (size > 0) setsockopt(s, SOL_SOCKET, opt, &size, sizeof size);
  int v = -1;
  socklen_t l = sizeof v;
  getsockopt(s, SOL_SOCKET, opt, &v, &l);
  close(s);
  return v;
}

}  // namespace ntest
