// Socket wrappers: Berkeley calls that report failures in errno with the
// socket error numbers of this library (Winsock number less 9900: 135 would
// block, 136 in progress, 154 connection reset, 157 not connected, 160 timed
// out, 161 refused), guard the calls that can block for long, and keep new
// sockets out of child processes.
//
// Address family 6 is IPX (SPX for stream sockets). Without IPX emulation
// (setting CBX_IPX_EMULATION unset or "absent") such sockets cannot be made
// (errno 147); with "loopback" they run over UDP and TCP on 127.0.0.1, see
// hostbase/ipx.h.
#pragma once

#include <netdb.h>
#include <rpc/netdb.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Socket error numbers (errno values of these calls).
#define HB_EWOULDBLOCK 135
#define HB_EINPROGRESS 136
#define HB_EALREADY 137
#define HB_ENOTSOCK 138
#define HB_EPROTONOSUPPORT 143
#define HB_EPFNOSUPPORT 146
#define HB_EAFNOSUPPORT 147
#define HB_EADDRINUSE 148
#define HB_EADDRNOTAVAIL 149
#define HB_ENETUNREACH 151
#define HB_ECONNABORTED 153
#define HB_ECONNRESET 154
#define HB_ENOBUFS 135
#define HB_EISCONN 156
#define HB_ENOTCONN 157
#define HB_ETIMEDOUT 160
#define HB_ECONNREFUSED 161
#define HB_EHOSTUNREACH 165

// The IPX address family and the IPX socket address (14 bytes).
#define HB_AF_IPX 6
typedef struct hb_sockaddr_ipx {
  uint16_t sa_family;
  uint8_t sa_netnum[4];
  uint8_t sa_nodenum[6];
  uint16_t sa_socket;  // network byte order
} hb_sockaddr_ipx;

// Sets errno to the socket error number of a Linux errno value and returns
// it (numbers that are not socket errors are kept).
HB_EXPORT int32_t vd_seterrno(int32_t linux_errno);

// 1: the socket layer is usable.
HB_EXPORT int32_t Tcp_Is_Loaded(void);

HB_EXPORT int vdsocket(int family, int type, int protocol);
// Guarded (180 s): a wait past the limit fails with errno 4.
HB_EXPORT int vdaccept(int s, struct sockaddr* addr, socklen_t* len);
HB_EXPORT int vdconnect(int s, const struct sockaddr* addr, socklen_t len);
HB_EXPORT int vdsoclose(int s);
// Guarded (30 s): a longer (or no) time-out of the caller is cut there and
// the call fails with errno 4.
HB_EXPORT int vdselect(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout);
HB_EXPORT int vdbind(int s, const struct sockaddr* addr, socklen_t len);
HB_EXPORT int vdlisten(int s, int backlog);
HB_EXPORT int vdshutdown(int s, int how);
HB_EXPORT int vdgetsockopt(int s, int level, int name, void* value, socklen_t* len);
HB_EXPORT int vdsetsockopt(int s, int level, int name, const void* value, socklen_t len);
HB_EXPORT int vdgetpeername(int s, struct sockaddr* addr, socklen_t* len);
HB_EXPORT int vdgetsockname(int s, struct sockaddr* addr, socklen_t* len);
HB_EXPORT int vdsendto(int s, const void* buf, int len, int flags, const struct sockaddr* to, socklen_t tolen);
HB_EXPORT int vdrecvfrom(int s, void* buf, int len, int flags, struct sockaddr* from, socklen_t* fromlen);
HB_EXPORT int vdsend(int s, const void* buf, int len, int flags);
HB_EXPORT int vdrecv(int s, void* buf, int len, int flags);
// ioctlsocket: FIONBIO and FIONREAD (the Linux or the Winsock codes).
HB_EXPORT int vdsoioctl(int s, int32_t cmd, uint32_t* arg);
HB_EXPORT struct protoent* vdgetprotobyname(const char* name);
// 1 on success, 0 on failure.
HB_EXPORT int32_t vdsoblock(int s);
HB_EXPORT int32_t vdsononblock(int s);

// The host name (cached for the process); at most len bytes are copied,
// without a terminator when the name is longer. 0 or -1.
HB_EXPORT int vdgethostname(char* buf, int len);
HB_EXPORT struct hostent* vdgethostbyname(const char* name);
HB_EXPORT struct hostent* vdgethostbyaddr(const char* addr, int len, int family);

// inet_addr of the text value `value` of key `key` under HKEY_LOCAL_MACHINE;
// 0 when the key or value cannot be read.
HB_EXPORT uint32_t get_registry_ulong(const char* key, const char* value);

// Stands for getrpcbyname: the built-in table of the storage-manager
// programs, matched without case.
HB_EXPORT struct rpcent* hb_getrpcbyname(const char* name);

// Text of an IP or IPX socket address, in one process-wide buffer.
HB_EXPORT char* net_ntoa(const struct sockaddr* addr);

// The guard's hook: marks the calling thread's guarded call for
// cancellation once its limit has passed. Always 0.
HB_EXPORT int32_t blocking_hook(void);
HB_EXPORT uint32_t vdinet_makeaddr(void);

// Limits of the guarded calls in milliseconds (0: the default, 180000 for
// accept, connect and close, 30000 for select), for tests. Process-wide.
HB_EXPORT void hb_set_guard_limits(uint32_t long_ms, uint32_t select_ms);

HB_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(hb_sockaddr_ipx) == 14, "IPX socket address is 14 bytes");
#endif
