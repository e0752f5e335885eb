// Service side of ONC RPC: transports, the registry of programs, the
// dispatcher, replies, main loops and server authentication.
//
// Names that libtirpc also exports carry the prefix cn_:
//   cn_xprt_register, cn_xprt_unregister, cn_svc_register,
//   cn_svc_unregister, cn_svc_sendreply, cn_svcerr_noprog,
//   cn_svcerr_progvers, cn_svcerr_noproc, cn_svcerr_decode,
//   cn_svcerr_systemerr, cn_svcerr_auth, cn_svcerr_weakauth,
//   cn_svc_getreqset, cn_svc_getreq, cn_svc_run, cn_svcudp_create,
//   cn_svcudp_bufcreate, cn_svctcp_create, cn_svcfd_create
// stand for the names without the prefix.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "callnet/export.h"
#include "callnet/iostats.h"
#include "callnet/rpcstate.h"

CN_BEGIN_DECLS

typedef struct cn_svcxprt CN_SVCXPRT;

// Answers of the status operation.
#define XPRT_DIED 0
#define XPRT_MOREREQS 1
#define XPRT_IDLE 2

// Service control codes.
#define SVCGET_INFO 1
#define SVCSET_XID 2
#define SVCGET_XID 3
#define SVCSET_IOSTATS 69
#define SVCGET_READCOUNT 70
#define SVCSET_KEEPCRED 71

struct cn_xp_ops {
  bool_t (*xp_recv)(CN_SVCXPRT* xprt, struct rpc_msg* msg);
  int32_t (*xp_stat)(CN_SVCXPRT* xprt);
  bool_t (*xp_getargs)(CN_SVCXPRT* xprt, xdrproc_t proc, void* args);
  bool_t (*xp_reply)(CN_SVCXPRT* xprt, struct rpc_msg* msg);
  bool_t (*xp_freeargs)(CN_SVCXPRT* xprt, xdrproc_t proc, void* args);
  int32_t (*xp_control)(CN_SVCXPRT* xprt, uint32_t code, void* arg);
  void (*xp_destroy)(CN_SVCXPRT* xprt);
};

typedef void (*cn_xprt_fn)(CN_SVCXPRT* xprt);

struct cn_svcxprt {
  int32_t xp_sock;  // -1 once closed
  uint32_t xp_port;  // host order
  const struct cn_xp_ops* xp_ops;
  int32_t xp_addrlen;
  uint8_t xp_raddr[16];  // the caller of the current request
  cn_xprt_fn xp_destroy_cb;
  cn_xprt_fn xp_auth_cleanup;
  cn_xprt_fn xp_handler;
  void* xp_handler_ctx;
  int32_t xp_keepcred;
  struct opaque_auth xp_verf;
  void* xp_p1;
  void* xp_p2;
  void* xp_varp;
};

// Request record.
struct cn_svc_req {
  uint32_t rq_prog;
  uint32_t rq_vers;
  uint32_t rq_proc;
  struct opaque_auth rq_cred;
  void* rq_clntcred;
  CN_SVCXPRT* rq_xprt;
  // 1 when the caller proved an identity (a flavour-30013 credential in the
  // full or short form); 0 for AUTH_NONE, AUTH_UNIX and the kind-2 body,
  // which dispatchers that need a real identity refuse.
  int32_t rq_authenticated;
};

typedef void (*cn_dispatch_fn)(struct cn_svc_req* req, CN_SVCXPRT* xprt);

// Registered-program node (thread list, newest first).
struct cn_svc_prog {
  struct cn_svc_prog* next;
  uint32_t prog;
  uint32_t vers;
  cn_dispatch_fn dispatch;
};

// Decoded flavour-30013 credential in the client credential area.
typedef struct svcauth_vrdn_cred {
  uint32_t kind;
  uint32_t len;  // kind 0 and 1: credential length; kind 2: the number
  char* bytes;
  uint32_t handle;
} svcauth_vrdn_cred;

// Service information record (control 1).
typedef struct svcinfo {
  char netid[4];
  int32_t zero;
  int32_t fd;
  int32_t fd2;
  int32_t spare[4];
} svcinfo;

#define CN_SVC_GETARGS(x, p, a) ((*(x)->xp_ops->xp_getargs)((x), (p), (a)))
#define CN_SVC_FREEARGS(x, p, a) ((*(x)->xp_ops->xp_freeargs)((x), (p), (a)))
#define CN_SVC_CONTROL(x, c, a) ((*(x)->xp_ops->xp_control)((x), (c), (a)))

// A full table (128 slots) leaves the transport unregistered; the creators
// below then fail (errno 24) instead of making a transport never served,
// and an accept gives up the connection idle the longest, or refuses.
CN_EXPORT void cn_xprt_register(CN_SVCXPRT* xprt);
CN_EXPORT void cn_xprt_unregister(CN_SVCXPRT* xprt);
CN_EXPORT CN_SVCXPRT* choosearbitrary(const struct cn_xp_ops* ops);
CN_EXPORT int32_t cn_svc_register(CN_SVCXPRT* xprt, uint32_t prog, uint32_t vers, cn_dispatch_fn dispatch,
                                  int32_t protocol);
CN_EXPORT int32_t cn_svc_unregister(uint32_t prog, uint32_t vers);
CN_EXPORT int32_t cn_svc_sendreply(CN_SVCXPRT* xprt, xdrproc_t proc, void* results);
CN_EXPORT void cn_svcerr_noprog(CN_SVCXPRT* xprt);
CN_EXPORT void cn_svcerr_progvers(CN_SVCXPRT* xprt, uint32_t low, uint32_t high);
CN_EXPORT void cn_svcerr_noproc(CN_SVCXPRT* xprt);
CN_EXPORT void cn_svcerr_decode(CN_SVCXPRT* xprt);
CN_EXPORT void cn_svcerr_systemerr(CN_SVCXPRT* xprt);
CN_EXPORT void cn_svcerr_auth(CN_SVCXPRT* xprt, enum auth_stat why);
CN_EXPORT void cn_svcerr_weakauth(CN_SVCXPRT* xprt);
CN_EXPORT void svc_getreqset_varped(cn_fd_set* set, rpc_t* rec);
CN_EXPORT void cn_svc_getreqset(cn_fd_set* set);
CN_EXPORT void cn_svc_getreq(int sock);
CN_EXPORT void cn_svc_run(void);
// Serves the thread's transports as cn_svc_run does (replies a peer does
// not take wait in its connection while the others are served) for ms
// milliseconds: 0 when the time is up, -1 when the wait fails.
CN_EXPORT int32_t cn_svc_run_for(int32_t ms);
CN_EXPORT void svc_thread(int sock);
CN_EXPORT int32_t svc_time(void);
CN_EXPORT void svc_invalidate(CN_SVCXPRT* xprt);
CN_EXPORT void svc_invalidate_others(CN_SVCXPRT* xprt);
CN_EXPORT void svc_set_destroy_callback(CN_SVCXPRT* xprt, cn_xprt_fn fn);
// The caller's host name (lower case) in buf (at least 256 bytes); 1, or
// 0 with an "Access violation" text in buf.
CN_EXPORT int32_t svc_req_client(struct cn_svc_req* req, char* buf);
CN_EXPORT void* rqstp_to_varp(struct cn_svc_req* req, cn_ctor ctor);
CN_EXPORT enum auth_stat svc_authenticate(struct cn_svc_req* req, struct rpc_msg* msg);
CN_EXPORT enum auth_stat svcauth_unix(struct cn_svc_req* req, struct rpc_msg* msg);
CN_EXPORT enum auth_stat svcauth_vrdn(struct cn_svc_req* req, struct rpc_msg* msg);
CN_EXPORT void svcauth_vrdn_purge(CN_SVCXPRT* xprt);
CN_EXPORT int32_t notsupported_control(CN_SVCXPRT* xprt, uint32_t code, void* arg);
CN_EXPORT bool_t xdr_fd(XDR* xdrs, int32_t* fd);
CN_EXPORT bool_t xdr_svcinfo(XDR* xdrs, svcinfo* info);

// Transports.
CN_EXPORT CN_SVCXPRT* cn_svcudp_bufcreate(int sock, uint32_t sendsz, uint32_t recvsz);
CN_EXPORT CN_SVCXPRT* cn_svcudp_create(int sock);
CN_EXPORT CN_SVCXPRT* svcipx_bufcreate(int sock, uint32_t sendsz, uint32_t recvsz);
CN_EXPORT CN_SVCXPRT* svcipx_create(int sock);
CN_EXPORT CN_SVCXPRT* cn_svctcp_create(int sock, uint32_t sendsz, uint32_t recvsz);
CN_EXPORT CN_SVCXPRT* svcspx_create(int sock, uint32_t sendsz, uint32_t recvsz);
CN_EXPORT CN_SVCXPRT* cn_svcfd_create(int sock, uint32_t sendsz, uint32_t recvsz);
CN_EXPORT CN_SVCXPRT* svcfdspx_create(int sock, uint32_t sendsz, uint32_t recvsz);
CN_EXPORT int32_t svc_ping(CN_SVCXPRT* xprt);

// Idle connections: a connection that has received nothing for this many
// milliseconds is reported dead and destroyed (0: never). Process-wide,
// read by connections made afterwards; default 3600 s, setting
// CBX_SVC_IDLE_SECS (seconds, 0 = never).
CN_EXPORT void cn_svc_set_idle_limit(uint32_t ms);

// Limits of every connection (0 restores the setting's value): a reply
// must leave within send_ms (CBX_SVC_SEND_SECS, default 30 s) or the
// connection is closed; a record that began arriving must be complete
// within record_ms (CBX_SVC_RECORD_SECS, default 120 s); a record may hold
// at most max_record bytes with its fragment headers (CBX_SVC_MAX_RECORD,
// default 104857600). Every connection also has the fragment limit of the
// statistics (rpc_iostats_fragmax) from its creation. The buffers of all
// connections of the process together (records being gathered, replies not
// taken) hold at most CBX_SVC_MAX_HELD bytes (default 268435456, read once):
// a connection whose buffer would grow past that is closed.
// Transports served among others (svc_run, svc_getreqset) gather each
// record without waiting and serve it once it is complete; under svc_run a
// reply the peer does not take waits in the connection's output while the
// others are served (elsewhere the send waits, up to send_ms). A
// transport served by svc_thread reads as it decodes.
CN_EXPORT void cn_svc_set_conn_limits(uint32_t send_ms, uint32_t record_ms, uint32_t max_record);

CN_END_DECLS
