// ONC RPC clients over TCP, SPX, UDP and IPX, their control codes, the
// error formatters and the flavour-30013 client authentication.
//
// Names that libtirpc also exports carry the prefix cn_:
//   cn_clnttcp_create     stands for clnttcp_create
//   cn_clntudp_create     stands for clntudp_create
//   cn_clntudp_bufcreate  stands for clntudp_bufcreate
//   cn_clnt_sperror, cn_clnt_perror, cn_clnt_sperrno, cn_clnt_perrno,
//   cn_clnt_spcreateerror, cn_clnt_pcreateerror stand for clnt_sperror,
//   clnt_perror, clnt_sperrno, clnt_perrno, clnt_spcreateerror and
//   clnt_pcreateerror.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <sys/time.h>

#include "callnet/export.h"
#include "callnet/rpcstate.h"

CN_BEGIN_DECLS

// Control codes beyond the published ones.
#define CLGET_RCVBUF 20
#define CLSET_RCVBUF 21
#define CLGET_SNDBUF 22
#define CLSET_SNDBUF 23
#define CLSET_POLL 24
#define CLGET_POLL 25
#define CLSET_DRAIN 26
#define CLSET_AUTH_CONFIRMED 27
#define CLSET_NODELAY 28
#define CLSET_IOSTATS 69

// Poll callback: called with the time waited so far (NULL at the end of
// each read and write); non-zero cancels the call (status 27).
typedef int32_t (*clnt_poll_fn)(const struct timeval* elapsed, void* arg);
typedef struct clnt_poll {
  int32_t slice_sec;
  int32_t slice_usec;
  clnt_poll_fn fn;
  void* arg;
} clnt_poll;

// Stream clients. Port / socket number 0 asks the port mapper; *sockp -1
// makes a socket.
CN_EXPORT CLIENT* cn_clnttcp_create(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, int* sockp,
                                    u_int sendsz, u_int recvsz);
CN_EXPORT CLIENT* clntspx_create(void* ipxaddr, uint32_t prog, uint32_t vers, int* sockp, u_int sendsz,
                                 u_int recvsz);

// Datagram clients.
CN_EXPORT CLIENT* cn_clntudp_bufcreate(struct sockaddr_in* addr, uint32_t prog, uint32_t vers,
                                       struct timeval wait, int* sockp, u_int sendsz, u_int recvsz);
CN_EXPORT CLIENT* cn_clntudp_create(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                    int* sockp);
CN_EXPORT CLIENT* clntipx_bufcreate(void* ipxaddr, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp,
                                    u_int sendsz, u_int recvsz);
CN_EXPORT CLIENT* clntipx_create(void* ipxaddr, uint32_t prog, uint32_t vers, struct timeval wait, int* sockp);

// Error texts (the thread's 132-byte buffer).
CN_EXPORT char* cn_clnt_sperrno(enum clnt_stat st);
CN_EXPORT void cn_clnt_perrno(enum clnt_stat st);
CN_EXPORT char* cn_clnt_sperror(CLIENT* clnt, const char* prefix);
CN_EXPORT void cn_clnt_perror(CLIENT* clnt, const char* prefix);
CN_EXPORT char* cn_clnt_spcreateerror(const char* prefix);
CN_EXPORT void cn_clnt_pcreateerror(const char* prefix);

// Flavour 30013.
#define AUTH_VRDN 30013

// Wire body of the credential and of the verifier.
typedef struct authvrdn_cred {
  uint32_t kind;  // 0 full credential, 1 short handle, 2 full form requested
  union {
    struct {
      uint32_t len;
      char* val;
    } cred;
    uint32_t handle;
    uint32_t number;
  } u;
} authvrdn_cred;

CN_EXPORT bool_t xdr_authvrdn_cred(XDR* xdrs, authvrdn_cred* body);
CN_EXPORT AUTH* authvrdn_create(CLIENT* clnt, const char* name, const char* cred, uint32_t len);
CN_EXPORT AUTH* auth_create_default(CLIENT* clnt, const char* name, const char* cred, uint32_t len);
CN_EXPORT void set_authvrdn_callout(authvrdn_callout fn);
// The issuing server's name: *out (malloc'ed when *out was NULL), or NULL.
CN_EXPORT char* authvrdn_get_server(const char* cred, uint32_t len, char** out);
CN_EXPORT int32_t auth_refresh_fallback(CLIENT* clnt);

CN_END_DECLS
