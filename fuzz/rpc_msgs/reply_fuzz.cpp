// Reply decoding of the stream client: the input is what the service
// sends back (record-marking fragments holding replies), read by a client
// whose credential is of flavour 30013, so verifiers go through its
// validation too.
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "callnet/clnt.h"

namespace {

template <typename F>
xdrproc_t xp(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

const char kCred[] = "0123456789abcdef\0\0\0\3srv\0payload!";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = sv[0];
  CLIENT* c = cn_clnttcp_create(&a, 0x2F00CB01, 2, &s, 0, 0);
  if (c != nullptr) {
    auth_create_default(c, nullptr, kCred, sizeof kCred - 1);
    if (size > 0 && write(sv[1], data, size) < 0) {
    }
    shutdown(sv[1], SHUT_WR);
    struct timeval t = {1, 0};
    CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
    for (int i = 0; i < 2; ++i) {
      u_int in = 1, out = 0;
      if (CLNT_CALL(c, 1, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t) != RPC_SUCCESS) break;
    }
    if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
    CLNT_DESTROY(c);
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
