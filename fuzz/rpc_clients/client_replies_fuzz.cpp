// Replies from a peer read by the datagram client, the port-mapper client,
// the broadcast call and the rpcbind client (whose answer is a universal
// address text). The first byte picks the reader; the rest follows the
// transaction id of the call in the peer's reply (a datagram, or one
// record on the stream). The peer is served from the library's wait seam,
// and the clock seam advances a second per reading, so no input waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/pmap.h"

namespace {

// The step through void (*)(void) keeps compilers from warning about a cast between incompatible
// function types.
template <typename F>
xdrproc_t xp(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

int g_udp = -1, g_listen = -1, g_conn = -1;
uint16_t g_udp_port = 0, g_tcp_port = 0;
std::vector<char> g_payload;
std::vector<char> g_callbuf;
bool g_answered = false;
time_t g_secs = 1000;

// Time moves only when it is read, one second per reading, so a three-second timeout runs out
// after a few readings without real delay.
void fake_clock(struct timeval* tv) {
  tv->tv_sec = g_secs++;
  tv->tv_usec = 0;
}

// Appends v in network byte order, high byte first.
void put32(std::vector<char>& b, uint32_t v) {
  for (int sh : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> sh) & 0xFF));
}

// Answers whatever has arrived on both sockets and returns without blocking. A datagram's first
// four bytes, its transaction id, are echoed ahead of the payload; shorter datagrams are dropped.
void serve_peer() {
  char buf[9000];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(g_udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) break;
    if (n < 4) continue;
    std::vector<char> r(buf, buf + 4);
    r.insert(r.end(), g_payload.begin(), g_payload.end());
    sendto(g_udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  if (g_conn < 0) g_conn = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK);
  if (g_conn >= 0 && !g_answered) {
    ssize_t n;
    while ((n = recv(g_conn, buf, sizeof buf, MSG_DONTWAIT)) > 0) g_callbuf.insert(g_callbuf.end(), buf, buf + n);
    // Bytes 0 to 3 of the stream call are the record mark and 4 to 7 the transaction id. With
    // fewer than eight, g_callbuf keeps what came and the next wait adds to it.
    if (g_callbuf.size() >= 8) {
      std::vector<char> rec;
      // The top bit marks the last fragment and the rest is the length: a 10-byte payload plus the
      // id gives 0x8000000E.
      put32(rec, 0x80000000u | static_cast<uint32_t>(4 + g_payload.size()));
      rec.insert(rec.end(), g_callbuf.begin() + 4, g_callbuf.begin() + 8);
      rec.insert(rec.end(), g_payload.begin(), g_payload.end());
      if (send(g_conn, rec.data(), rec.size(), MSG_NOSIGNAL) < 0) {
      }
      // Ending the stream lets a client that wants more than the payload see end of input.
      shutdown(g_conn, SHUT_WR);
      g_answered = true;
    }
  }
}

// The peer runs on the caller's own thread before select, so a reply to a call already sent can be
// found at once. The caller's timeout is ignored; only fake_clock makes time pass.
int fake_wait(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval*) {
  serve_peer();
  struct timeval zero = {0, 0};
  return select(nfds, r, w, e, &zero);
}

int bind_lo(int type, uint16_t* port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  // The address was bound with port 0, so the kernel's choice has to be read back here.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  if (type == SOCK_STREAM) listen(s, 8);
  fcntl(s, F_SETFL, O_NONBLOCK);
  return s;
}

sockaddr_in lo(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int32_t each(void*, void*) { return 1; }

// Holds embedded zero bytes, so its length must come from sizeof less the final terminator, 32;
// strlen would stop at 16.
const char kCred[] = "0123456789abcdef\0\0\0\3srv\0payload!";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both sockets come first because the setters below need their ports; they then serve every
  // input.
  g_udp = bind_lo(SOCK_DGRAM, &g_udp_port);
  g_listen = bind_lo(SOCK_STREAM, &g_tcp_port);
  cn_set_wait(fake_wait);
  cn_set_clock(fake_clock);
  cn_pmap_set_port(g_udp_port);
  cn_rpcb_set_port(g_tcp_port);
  struct in_addr net;
  net.s_addr = htonl(INADDR_LOOPBACK);
  cn_set_broadcast_nets(&net, 1, g_udp_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8000) return 0;
  g_payload.assign(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  g_callbuf.clear();
  g_answered = false;
  switch (data[0] % 4) {
    case 0: {
      sockaddr_in a = lo(g_udp_port);
      int s = -1;
      CLIENT* c = cn_clntudp_bufcreate(&a, 0x2F00CB01, 2, {1, 0}, &s, 0, 0);
      if (c == nullptr) break;
      // Bit 2 is free of the reader choice: first bytes 0 and 4 both select this case, but only 4
      // adds the credential.
      if (data[0] & 4) auth_create_default(c, nullptr, kCred, sizeof kCred - 1);
      u_int in = 1, out = 0;
      struct timeval t = {3, 0};
      CLNT_CALL(c, 1, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t);
      cn_clnt_sperror(c, "fuzz");
      // The credential is destroyed separately, and first, since it is reached through c.
      if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
      CLNT_DESTROY(c);
      break;
    }
    case 1: {
      sockaddr_in a = lo(0);
      cn_pmap_getport(&a, 0x2F00CB01, 2, IPPROTO_TCP);
      break;
    }
    case 2: {
      u_int in = 1, out = 0;
      cn_clnt_broadcast(0x2F00CB01, 2, 1, xp(xdr_u_int), &in, xp(xdr_u_int), &out,
                        each);
      break;
    }
    default: {
      sockaddr_in a = lo(0);
      rpcb_getaddr_spx(0x2F00CB01, 2, &a);
      break;
    }
  }
  // Anything the readers left.
  char buf[9000];
  // Calls still queued here would otherwise be answered during the next input, with that input's
  // payload.
  while (recv(g_udp, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  if (g_conn >= 0) {
    close(g_conn);
    // serve_peer accepts a new connection only while this is negative.
    g_conn = -1;
  }
  return 0;
}
