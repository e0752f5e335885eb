// IPX and SPX over UDP and TCP on 127.0.0.1: the setting, the socket-number
// map, the kinds of the descriptors and the address translation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "hb_internal.h"
#include "hb_net.h"
#include "hostbase/ipx.h"

namespace {

// Lets IPX and SPX sockets run as UDP and TCP sockets on the loopback address. ipx_socket makes
// the descriptor and note_socket records its kind, which is_ipx later reads from the same table
// under one lock. Addresses going out pass through ipx_to_inet and those coming back through
// inet_to_ipx, and both rely on the port mapping at the end, whose two functions undo each other
// only while the port base stays the same.
std::mutex kinds_lock;
std::vector<bool> ipx_fds;

uint32_t port_base() {
  const char* s = std::getenv("CBX_IPX_PORT_BASE");
  if (!s || !*s) return 30000;
  // Text that is not a number gives 0, which maps each socket number to the same port; anything
  // above 65534 falls back to 30000.
  unsigned long v = std::strtoul(s, nullptr, 10);
  return v > 65534 ? 30000 : static_cast<uint32_t>(v);
}

uint32_t network() {
  const char* s = std::getenv("CBX_IPX_NETWORK");
  if (!s || !*s) return 1;
  return static_cast<uint32_t>(std::strtoul(s, nullptr, 16));
}

// The last four bytes spell 127.0.0.1.
constexpr uint8_t kNode[6] = {0, 0, 0x7f, 0, 0, 1};

}  // namespace

namespace hb::net {

bool ipx_enabled() {
  const char* s = std::getenv("CBX_IPX_EMULATION");
  return s && strcasecmp(s, "loopback") == 0;
}

int ipx_socket(int type, int protocol) {
  (void)protocol;  // IPX packet types and the SPX protocols all map the same way
  int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  int flags = (type & SOCK_NONBLOCK) | SOCK_CLOEXEC;
  if (base == SOCK_DGRAM) return socket(AF_INET, SOCK_DGRAM | flags, IPPROTO_UDP);
  if (base == SOCK_STREAM || base == SOCK_SEQPACKET) {
    int fd = socket(AF_INET, SOCK_STREAM | flags, IPPROTO_TCP);
    // SPX leaves no TIME_WAIT behind: a listener may bind its socket
    // number again at once.
    int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
  }
  errno = ESOCKTNOSUPPORT;
  return -1;
}

void note_socket(int fd, bool ipx) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> l(kinds_lock);
  if (static_cast<size_t>(fd) >= ipx_fds.size()) {
    // Descriptors past the end already read as not IPX, so only an IPX one grows the table.
    if (!ipx) return;
    ipx_fds.resize(static_cast<size_t>(fd) + 64);
  }
  // Clearing matters too: the system reuses descriptor numbers, and an old mark would stick to the
  // next socket.
  ipx_fds[static_cast<size_t>(fd)] = ipx;
}

bool is_ipx(int fd) {
  if (fd < 0) return false;
  std::lock_guard<std::mutex> l(kinds_lock);
  return static_cast<size_t>(fd) < ipx_fds.size() && ipx_fds[static_cast<size_t>(fd)];
}

bool ipx_to_inet(const sockaddr* a, socklen_t len, sockaddr_in* out) {
  if (len < static_cast<socklen_t>(sizeof(hb_sockaddr_ipx))) {
    errno = EINVAL;
    return false;
  }
  if (a->sa_family != HB_AF_IPX) {
    errno = EAFNOSUPPORT;
    return false;
  }
  hb_sockaddr_ipx x;
  std::memcpy(&x, a, sizeof x);
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  // The network and node of the given address are ignored; only its socket number picks the peer.
  out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out->sin_port = htons(hb_ipx_port(ntohs(x.sa_socket)));
  return true;
}

void inet_to_ipx(const sockaddr_in& in, sockaddr* out, socklen_t* len) {
  hb_sockaddr_ipx x{};
  own_ipx_address(&x);
  x.sa_family = HB_AF_IPX;
  x.sa_socket = htons(hb_ipx_socket_of_port(ntohs(in.sin_port)));
  // A short buffer gets a cut address, yet the length reported is the full 14 bytes.
  socklen_t n = *len < static_cast<socklen_t>(sizeof x) ? *len : static_cast<socklen_t>(sizeof x);
  std::memcpy(out, &x, n);
  *len = sizeof x;
}

bool own_ipx_address(hb_sockaddr_ipx* out) {
  if (!ipx_enabled()) {
    errno = EAFNOSUPPORT;
    return false;
  }
  *out = hb_sockaddr_ipx{};
  out->sa_family = HB_AF_IPX;
  uint32_t n = htonl(network());
  std::memcpy(out->sa_netnum, &n, 4);
  std::memcpy(out->sa_nodenum, kNode, 6);
  return true;
}

}  // namespace hb::net

extern "C" {

HB_EXPORT int32_t hb_ipx_enabled(void) { return hb::net::ipx_enabled() ? 1 : 0; }

HB_EXPORT uint16_t hb_ipx_port(uint16_t s) {
  if (s == 0) return 0;
  // Wraps within 1 to 65535, never giving 0: with base 30000, socket 1 becomes port 30001 and
  // socket 35536 becomes port 1.
  return static_cast<uint16_t>((static_cast<uint32_t>(s) - 1 + port_base()) % 65535 + 1);
}

HB_EXPORT uint16_t hb_ipx_socket_of_port(uint16_t port) {
  if (port == 0) return 0;
  uint32_t b = port_base();
  // Adding 65535 first keeps the unsigned difference from going below zero: port 1 gives 35535 + 1
  // = 35536.
  return static_cast<uint16_t>((static_cast<uint32_t>(port) - 1 + 65535 - b) % 65535 + 1);
}

}  // extern "C"
