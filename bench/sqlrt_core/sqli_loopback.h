// A loopback stand-in for the core's benchmarks: a listener on 127.0.0.1
// serving each connection in a thread of its own, the accepting reply of
// connection establishment (encoded by the establishment peer's own
// encoder), the reading of the runtime's establishment request, and the
// server-connection entry "ol_bench" that points at the listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../../testpeers/sqli_peer/sqli_peer.h"
#include "../common/command_output.h"
#include "ntshim/registry.h"

namespace sqliloop {

inline std::string run(const std::string& cmd) { return ntbench::command_output(cmd); }

inline int sixbit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '.' ? 62 : 63;
}

// The length of the runtime's establishment request from its 10-byte head
// (text form behind "sq" and a six-bit header): the bytes still to read.
inline size_t establishment_rest(const char* head) {
  uint32_t bits = 0;
  for (int i = 2; i < 5; ++i) bits = bits << 6 | static_cast<uint32_t>(sixbit(head[i]));
  int32_t length = static_cast<int16_t>(bits >> 2);  // 18 bits: the first 16 are the length
  return static_cast<size_t>(length > 6 ? length - 6 : 0);
}

// The accepting reply to it.
inline std::string accept_reply(const char* peer_py) {
  std::string hex = run(std::string("python3 ") + peer_py +
                        " encode '{\"level\": 61, \"service\": {\"name\": \"sqlexec\", \"name1\": \"vn\", "
                        "\"level1\": 61, \"name2\": \"soctcp\", \"level2\": 1, \"protonum\": 303}, "
                        "\"status\": {\"err\": 0, \"word\": 0}, \"ident\": {\"pid\": 1, \"host\": \"h\", "
                        "\"computer\": \"C\", \"cwd\": \"/\", \"uid\": 0, \"gid\": 0}}'");
  std::string packet;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    packet.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  sqlipeer::Wire body;
  body.be16(0x64);
  body.b += packet;
  body.be16(0x7F);
  sqlipeer::Wire w;
  w.be16(static_cast<int32_t>(body.b.size() + 6));
  w.b.push_back(2);
  w.b.push_back(61);
  w.be16(2056);
  return w.b + body.b;
}

// Listens on a loopback port (returned) and serves each connection with
// `serve` in a thread of its own.
inline int start_server(void (*serve)(int)) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 8) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  std::thread([ls, serve] {
    for (;;) {
      int fd = ::accept(ls, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(serve, fd).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Writes all n bytes; false when the connection fails.
inline bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A raw client's connection to the stand-in (the mark "RAW!" sent: no
// establishment), or -1.
inline int raw_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::write(fd, "RAW!", 4) != 4) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server-connection entry `name` (ol_bench unless named) for the
// port, made the default server; false when the registry store refuses it.
inline bool register_server(int port, const char* authlib, const std::string& name = "ol_bench") {
  namespace reg = ntshim::reg;
  reg::Key k;
  if (reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\" + name,
                      reg::kAllAccess, "", k) != reg::kOk)
    return false;
  reg::set_string(k, "HOST", "127.0.0.1");
  reg::set_string(k, "SERVICE", std::to_string(port));
  reg::set_string(k, "PROTOCOL", "vnsoctcp");
  reg::set_string(k, "OPTIONS", "");
  setenv("DALTRIXSERVER", name.c_str(), 1);
  setenv("SQLAUTHLIB", authlib, 1);
  return true;
}

}  // namespace sqliloop
