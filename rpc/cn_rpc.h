// Private parts of libcallnet's clients and services shared between files.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "callnet/rpcstate.h"
#include "hostbase/sockets.h"

namespace cn {

// A codec as libtirpc's xdrproc_t.
template <typename F>
inline xdrproc_t xp(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

// Socket error numbers of the wrappers (errno values).
constexpr int kEINTR = 4;
constexpr int kENOMEM = 12;
constexpr int kEMFILE = 24;
constexpr int kEWOULDBLOCK = HB_EWOULDBLOCK;
constexpr int kEPFNOSUPPORT = HB_EPFNOSUPPORT;
constexpr int kEAFNOSUPPORT = HB_EAFNOSUPPORT;
constexpr int kEADDRINUSE = HB_EADDRINUSE;
constexpr int kECONNRESET = HB_ECONNRESET;
constexpr int kENOTCONN = HB_ENOTCONN;

constexpr int kAF_IPX = HB_AF_IPX;
constexpr int kProtoSPX = 1256;
constexpr int kProtoSPX2 = 1257;
constexpr int kProtoIPX = 1000;
constexpr uint32_t kPmapProg = 100000;

// The time of day through the clock seam.
void now(struct timeval* tv);
// select through the wait seam (the guarded vdselect by default).
int wait(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit);
// Sends two blocks with one call (vdsend's errors and flags); the count
// may end inside either block.
int send_pair(int s, const char* a, int alen, const char* b, int blen, int flags);
// Reads into a, then b, with one call (vdrecv's errors and flags).
int recv_pair(int s, char* a, int alen, char* b, int blen, int flags);
// Transaction id = pid ^ seconds ^ microseconds.
uint32_t new_xid();

// An enumeration field that a decoder filled from a peer's word, read as
// the integer it is (the word may name no member of the enumeration).
template <typename E>
inline int32_t wire_word(const E& e) {
  static_assert(sizeof(E) == sizeof(int32_t));
  int32_t v;
  __builtin_memcpy(&v, &e, sizeof v);
  return v;
}

// The thread's record.
rpc_t* thread_rpc();
void set_createerr(enum clnt_stat st, int32_t err);

// Address helpers.
inline bool is_ipx_proto(uint32_t p) { return p == kProtoIPX || p == kProtoSPX || p == kProtoSPX2; }
sockaddr_in loopback_addr(uint16_t port_host);
// Host lookup (family 2 IP, 6 IPX): fills a 16-byte address record; false
// when the name is not known.
bool lookup_host(const char* name, int family, sockaddr_storage* out, int* out_family);
// The local host's name in lower case.
const char* local_host_name();
// Advertises an IPX service over SAP where the platform does so.
void advertise(const char* name, const hb_sockaddr_ipx* addr);

// Stream and datagram client creators with the socket family chosen by the
// address.
CLIENT* clnt_stream_create(sockaddr* addr, uint32_t prog, uint32_t vers, int* sockp, u_int sendsz,
                           u_int recvsz);
CLIENT* clnt_dgram_create(sockaddr* addr, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp,
                          u_int sendsz, u_int recvsz);

// Broadcast addresses (host order IP) of the local networks, at most 20.
int broadcast_nets(struct in_addr* out, int max);

}  // namespace cn
