// A bare SEQPACKET client for the server tests (shares no code with the
// server): connects to the pipe's socket file, sends messages, reads replies.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Without waiting for room: false when the socket's queue is full.
  bool send_nowait(const std::string& m) {
    return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(m.size());
  }
  bool send(const std::string& m) { return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size()); }

  // One reply, or nothing when none came within timeout_ms (long by default:
  // an expected reply on a loaded machine); "<closed>" when
  // the server ended the connection.
  std::optional<std::string> reply(int timeout_ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::string("<closed>");
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string ask(const std::string& m) {
    if (!send(m)) return "<send failed>";
    return reply().value_or("<no reply>");
  }

 private:
  int fd_ = -1;
};
