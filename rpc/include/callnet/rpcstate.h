// Per-thread RPC state, client creation, reserved ports and local
// addresses.
//
// Names that libtirpc also exports carry the prefix cn_:
//   cn_clnt_create       stands for clnt_create
//   cn_bindresvport      stands for bindresvport
//   cn_get_myaddress     stands for get_myaddress
//   cn_rpc_dtablesize    stands for _rpc_dtablesize
// __get_rpc_createerr() gives the thread's record that rpc_createerr names
// elsewhere; cn_rpc_createerr is a shorthand for it.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <sys/time.h>

#include "callnet/export.h"

CN_BEGIN_DECLS

// Call statuses beyond libtirpc's meanings (libtirpc gives 26 and 27 other
// meanings): the texts of 18..27 are the library's own.
#define CN_RPC_INTR 18
#define CN_RPC_UNKNOWNADDR 19
#define CN_RPC_TLIERROR 20
#define CN_RPC_NOBROADCAST 21
#define CN_RPC_N2AXLATEFAILURE 22
#define CN_RPC_UDERROR 23
#define CN_RPC_INPROGRESS 24
#define CN_RPC_STALERACHANDLE 25
#define CN_RPC_INVALIDHANDLE 26
#define CN_RPC_CANCELLED 27  // a call stopped by its poll callback

// Descriptor table size of the thread's services.
#define CN_DTABLESIZE 128

// A Winsock-style descriptor set: a count and up to 128 sockets.
typedef struct cn_fd_set {
  uint32_t fd_count;
  int32_t fd_array[CN_DTABLESIZE];
} cn_fd_set;

struct cn_svcxprt;
struct cn_svc_prog;

// Refresh callout of the flavour-30013 credential: (name or NULL, client or
// NULL, credential in/out, length in/out); non-zero on success, when it has
// replaced *cred by a new malloc'ed credential (freeing the one given).
typedef int32_t (*authvrdn_callout)(const char* name, CLIENT* clnt, char** cred, uint32_t* len);

// The published client-creation error record.
typedef struct cn_createerr {
  enum clnt_stat cf_stat;
  struct rpc_err cf_error;
} cn_createerr;

// One per thread (a data area), zero-filled at creation.
typedef struct rpc_t {
  cn_fd_set svc_fdset;
  int32_t max_slot;
  int32_t arb_cursor;
  struct cn_svcxprt* xports[CN_DTABLESIZE];
  authvrdn_callout callout;
  struct cn_svc_prog* progs;
  char errbuf[132];
  cn_createerr createerr;
} rpc_t;

typedef void (*cn_dtor)(void* area);
typedef void* (*cn_ctor)(cn_dtor* slot);

CN_EXPORT cn_ctor get_rpc_t_init(void);
CN_EXPORT void* rpc_t_init(cn_dtor* slot);
CN_EXPORT void rpc_t_cleanup(void* record);
// The calling thread's record.
CN_EXPORT rpc_t* get_rpc_svc_t_varp(void);
CN_EXPORT cn_fd_set* __get_svc_fdset(void);
CN_EXPORT cn_createerr* __get_rpc_createerr(void);
#define cn_rpc_createerr (*__get_rpc_createerr())
CN_EXPORT int32_t cn_rpc_dtablesize(void);

// Transport names: "tcp", "spx", "pipe", "shm", "spp", "udp", "ipx" and
// "circuit_v" (tcp, then spx); NULL or "" takes CBX_TRANSPORT, else
// "circuit_v".
CN_EXPORT CLIENT* cn_clnt_create(const char* host, uint32_t prog, uint32_t vers, const char* proto);
CN_EXPORT CLIENT* clnt_buf_create(const char* host, uint32_t prog, uint32_t vers, const char* proto,
                                  uint32_t sendsz, uint32_t recvsz);

// Socket buffer sizes (SO_RCVBUF, SO_SNDBUF; 0 the system's own) that the
// stream clients the calling thread makes from now on get before they
// connect. A receive buffer made smaller only after the handshake leaves
// the peer sending segments sized for the window offered then, larger than
// the buffer can take, and Linux then holds the peer on its zero-window
// probe timer (stalls of seconds). Set it before creating the client and
// back to 0 afterwards; CLSET_RCVBUF / CLSET_SNDBUF still set the sizes of
// a client already made.
CN_EXPORT void cn_clnt_set_sockbufs(uint32_t rcvbuf, uint32_t sndbuf);

// Sets a client's time-out for the whole exchange of each call
// (CLSET_TIMEOUT) from the setting `name` in milliseconds (1 .. 86400000);
// an unset or unusable setting gives `default_ms`. Returns the time-out set.
CN_EXPORT uint32_t cn_clnt_timeout_setting(CLIENT* clnt, const char* name, uint32_t default_ms);

// Binds a reserved port (600..1023) / IPX socket number (2000..65535).
CN_EXPORT int32_t cn_bindresvport(int sock, struct sockaddr_in* addr);
CN_EXPORT int32_t bindipxport(int sock, void* ipxaddr);

// The local host's first address with port 111.
CN_EXPORT void cn_get_myaddress(struct sockaddr_in* addr);
// Cursor record of get_myaddrs: its first field receives the first entry.
typedef struct cn_addrent {
  uint16_t family;  // 2 IP, 6 IPX
  uint8_t data[14];
} cn_addrent;
typedef struct cn_myaddrs {
  const cn_addrent* first;
} cn_myaddrs;
// Local addresses (IP first, the IPX address last), at most 8 of 16 bytes.
CN_EXPORT int32_t get_myaddrs(cn_myaddrs* cursor);
// Family left 0 when IPX is not available.
CN_EXPORT void get_myipxaddress(void* ipxaddr);
CN_EXPORT int32_t is_myaddr(int32_t family, const void* addr, int32_t len);
CN_EXPORT int32_t is_myname(const char* name, struct hostent** hp);

// Seams for tests: the time of day used for transaction ids and the
// service clock, and the timed wait (select) of every time-out of the
// library. NULL restores the system's. Process-wide.
typedef void (*cn_clock_fn)(struct timeval* now);
typedef int (*cn_wait_fn)(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit);
CN_EXPORT void cn_set_clock(cn_clock_fn fn);
CN_EXPORT void cn_set_wait(cn_wait_fn fn);

CN_END_DECLS
