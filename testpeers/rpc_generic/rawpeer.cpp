// The scripted peer: parses just enough of each call (transaction id,
// procedure, credential, first argument word) and writes the reply bytes
// that its fault asks for.
#include "rawpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace rawpeer {

namespace {

// Runs a scripted RPC server on one thread, started by the constructor and joined by the
// destructor. The serving loops read a request, parse its header and build a reply with accepted
// or denied as the fault demands. TCP replies gain a length header from record, while datagrams go
// out bare. The loops poll for 20 ms at a time so that they notice the stop flag. State shared
// with the test thread is atomic, or under the mutex in the case of the credential kinds.
constexpr uint32_t kVrdn = 30013;

void put(std::string& b, uint32_t v) {
  uint32_t n = htonl(v);
  b.append(reinterpret_cast<char*>(&n), 4);
}

// A read past the end yields 0, so parse can fetch later words unchecked; a call without an
// argument counts as 0 and is answered with 1.
uint32_t get(const std::string& b, size_t off) {
  if (off + 4 > b.size()) return 0;
  uint32_t n;
  std::memcpy(&n, b.data() + off, 4);
  return ntohl(n);
}

struct Call {
  uint32_t xid = 0, prog = 0, vers = 0, proc = 0, flavour = 0, kind = 0, arg = 0;
};

// The minimum of 40 bytes is six header words plus flavour and length of both credential and
// verifier. With both bodies empty, the verifier's length is at 36 and the argument at 40.
bool parse(const std::string& m, Call* c) {
  if (m.size() < 40) return false;
  c->xid = get(m, 0);
  c->prog = get(m, 12);
  c->vers = get(m, 16);
  c->proc = get(m, 20);
  c->flavour = get(m, 24);
  uint32_t clen = get(m, 28);
  if (c->flavour == kVrdn) c->kind = get(m, 32);
  // XDR pads opaque bodies to four bytes, so a length of 5 advances by 8.
  size_t off = 32 + ((clen + 3) & ~3u);
  uint32_t vlen = get(m, off + 4);
  off += 8 + ((vlen + 3) & ~3u);
  c->arg = get(m, off);
  return true;
}

// Builds the reply header up to the accept status; the caller appends results. The verifier body
// gets no padding, so its size must be a multiple of four.
std::string accepted(uint32_t xid, uint32_t stat, const std::string& verf_body = "") {
  std::string b;
  put(b, xid);
  put(b, 1);
  put(b, 0);
  put(b, verf_body.empty() ? 0 : kVrdn);
  put(b, static_cast<uint32_t>(verf_body.size()));
  b += verf_body;
  put(b, stat);
  return b;
}

// After the id come the words for reply, denied and authentication error, then the reason.
std::string denied(uint32_t xid, uint32_t why) {
  std::string b;
  put(b, xid);
  put(b, 1);
  put(b, 1);
  put(b, 1);
  put(b, why);
  return b;
}

// The top bit marks the last fragment and the other 31 hold the length: a 28-byte body gets
// 0x8000001c.
std::string record(const std::string& body) {
  std::string b;
  put(b, 0x80000000u | static_cast<uint32_t>(body.size()));
  return b + body;
}

bool read_full(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the test process.
void write_all(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t r = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return;
    off += static_cast<size_t>(r);
  }
}

}  // namespace

Peer::Peer(Fault f, bool udp, uint16_t port) : fault_(f), udp_(udp) {
  sock_ = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  int one = 1;
  setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // For port 0 this reads back the port that the kernel chose.
  getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (!udp) listen(sock_, 8);
  th_ = std::thread([this] {
    serving_.store(true);
    udp_ ? serve_udp() : serve_tcp();
  });
  // Bounded: a thread that never runs is a broken machine, not a hang.
  for (int i = 0; i < 20000 && !serving_.load(); ++i) usleep(500);
}

// The socket is closed only after the join, since the thread uses it until then.
Peer::~Peer() {
  stop_.store(true);
  th_.join();
  close(sock_);
}

std::vector<uint32_t> Peer::kinds() {
  std::lock_guard<std::mutex> g(lock_);
  return kinds_;
}

// The offset survives partial sends, so the repeated bytes stay aligned. Sending without blocking
// keeps the stop flag effective when the client no longer reads.
void Peer::flood(int fd, const std::string& b, useconds_t pause) {
  for (size_t off = 0; !stop_.load();) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t r = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return;
    off += static_cast<size_t>(r);
    if (off == b.size()) {
      off = 0;
      usleep(pause);
    }
  }
}

// Returns true to keep the connection for another request, false to have serve_tcp close it.
// Fragments are joined until one has the last-fragment bit.
bool Peer::one_tcp_request(int fd) {
  std::string msg;
  bool probed = false;
  for (;;) {
    uint32_t h;
    if (!read_full(fd, &h, 4)) return false;
    h = ntohl(h);
    uint32_t len = h & 0x7fffffffu;
    size_t at = msg.size();
    msg.resize(at + len);
    if (fault_ == Fault::ZeroProbes && len > 64 && !probed) {
      probed = true;
      // Probe while the rest of the request is still on its way.
      if (!read_full(fd, &msg[at], 16)) return false;
      // Twelve zero bytes are three empty fragments, none marked as last.
      write_all(fd, std::string(12, '\0'));
      usleep(20000);
      if (!read_full(fd, &msg[at + 16], len - 16)) return false;
    } else if (len > 0 && !read_full(fd, &msg[at], len)) {
      return false;
    }
    if ((h & 0x80000000u) != 0) break;
  }
  const int seen = ++requests_;
  Call c;
  if (!parse(msg, &c)) return false;
  std::string out;
  std::string ok = accepted(c.xid, 0);
  std::string result;
  put(result, c.arg + 1);
  // seen starts at 1, so with answer_first at 2 the third request is the first to meet the fault.
  switch (seen <= answer_first.load() ? Fault::None : fault_) {
    case Fault::StaleXid: {
      // The XOR flips fixed bits, so the id can't equal the real one.
      std::string stale = accepted(c.xid ^ 0x5555u, 0);
      put(stale, 111);
      out = record(stale) + record(ok + result);
      break;
    }
    case Fault::GarbageResults:
      out = record(ok);
      break;
    case Fault::CloseMidReply: {
      std::string r;
      // The header promises 100 bytes, but only 10 follow before the close.
      put(r, 0x80000000u | 100);
      r += (ok + result).substr(0, 10);
      write_all(fd, r);
      return false;
    }
    case Fault::OversizedFragment: {
      std::string r;
      put(r, 0x7fffff00u);
      write_all(fd, r + std::string(64, 'x'));
      return false;
    }
    case Fault::ProgUnavail:
      out = record(accepted(c.xid, 1));
      break;
    case Fault::ProgMismatch: {
      std::string r = accepted(c.xid, 2);
      put(r, 1);
      put(r, 2);
      out = record(r);
      break;
    }
    case Fault::ProcUnavail:
      out = record(accepted(c.xid, 3));
      break;
    case Fault::GarbageArgs:
      out = record(accepted(c.xid, 4));
      break;
    case Fault::SystemErr:
      out = record(accepted(c.xid, 5));
      break;
    case Fault::RejectedCred:
      out = record(c.flavour == kVrdn ? denied(c.xid, 2) : ok + result);
      break;
    case Fault::BadCred:
      out = record(denied(c.xid, 1));
      break;
    case Fault::TooWeak:
      out = record(denied(c.xid, 5));
      break;
    case Fault::Vrdn: {
      {
        std::lock_guard<std::mutex> g(lock_);
        kinds_.push_back(c.kind);
      }
      if (c.flavour == kVrdn && c.kind == 1 && reject_short.load()) {
        // Cleared on use, so only one short handle is refused and the client's next attempt
        // succeeds.
        reject_short.store(false);
        out = record(denied(c.xid, 1));
        break;
      }
      std::string v;
      put(v, 1);
      put(v, 0x77);
      out = record(accepted(c.xid, 0, c.flavour == kVrdn ? v : "") + result);
      break;
    }
    case Fault::Silent:
      return true;
    case Fault::StaleXidFlood: {
      std::string stale = accepted(c.xid ^ 0x5a5a5a5au, 0);
      put(stale, 111);
      flood(fd, record(stale), 500);
      return false;
    }
    case Fault::EmptyFragments:
      // The block is 1024 zero headers, each an empty fragment that isn't the last.
      flood(fd, std::string(4096, '\0'), 500);
      return false;
    case Fault::HugeRecord: {
      std::string r;
      put(r, 0xffffffffu);
      write_all(fd, r + accepted(c.xid ^ 0x5a5a5a5au, 0));
      flood(fd, std::string(4, '\0'), 2000);
      return false;
    }
    case Fault::NotAReply: {
      std::string junk;
      for (uint32_t w : {0xdeadbeefu, 0x0badf00du, 0xffffffffu, 0x12345678u, 7u, 7u, 7u, 7u}) put(junk, w);
      out = record(junk);
      break;
    }
    case Fault::TruncatedReply:
      // Eight bytes cover only the transaction id and the message type.
      out = record(ok.substr(0, 8));
      break;
    default:
      out = record(ok + result);
      break;
  }
  write_all(fd, out);
  return true;
}

void Peer::serve_tcp() {
  while (!stop_.load()) {
    struct pollfd p = {sock_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(sock_, nullptr, nullptr);
    if (fd < 0) continue;
    // Serves this connection until it ends; further clients wait in the listen backlog.
    while (!stop_.load()) {
      struct pollfd q = {fd, POLLIN, 0};
      int n = poll(&q, 1, 20);
      if (n == 0) continue;
      if (n < 0 || !one_tcp_request(fd)) break;
    }
    close(fd);
  }
}

void Peer::serve_udp() {
  while (!stop_.load()) {
    struct pollfd p = {sock_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[9000];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    int seen = ++requests_;
    Call c;
    if (!parse(std::string(buf, static_cast<size_t>(n)), &c)) continue;
    auto send = [&](const std::string& b) {
      sendto(sock_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    };
    std::string r = accepted(c.xid, 0);
    put(r, c.arg + 1);
    switch (fault_) {
      case Fault::Silent:
        break;
      case Fault::DropFirstTwo:
        // The count spans all senders, so the third datagram is answered whoever sent it.
        if (seen > 2) send(r);
        break;
      case Fault::ShortDatagram: {
        send(std::string("\x01\x02\x03", 3));
        std::string stale = accepted(c.xid + 7, 0);
        put(stale, 999);
        send(stale);
        send(r);
        break;
      }
      case Fault::RejectedCred:
        send(c.flavour == kVrdn ? denied(c.xid, 2) : r);
        break;
      case Fault::ProgMismatch: {
        std::string m = accepted(c.xid, 2);
        put(m, 1);
        put(m, 2);
        send(m);
        break;
      }
      default:
        send(r);
    }
  }
}

}  // namespace rawpeer
