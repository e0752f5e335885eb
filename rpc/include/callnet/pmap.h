// Port mapper (program 100000 version 2) and rpcbind version 3 clients,
// and broadcast calls.
//
// Names that libtirpc also exports carry the prefix cn_:
//   cn_pmap_getport    stands for pmap_getport
//   cn_pmap_unset      stands for pmap_unset
//   cn_clnt_broadcast  stands for clnt_broadcast
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdint.h>

#include "callnet/export.h"

CN_BEGIN_DECLS

// The address's port (or IPX socket number) is overwritten during the call
// and left 0. The port in host order, or 0 with rpc_createerr set.
CN_EXPORT uint16_t cn_pmap_getport(struct sockaddr_in* addr, uint32_t prog, uint32_t vers, uint32_t protocol);
typedef uint16_t (*pmap_fallback_fn)(uint32_t prog, uint32_t vers, uint32_t protocol);
CN_EXPORT pmap_fallback_fn pmap_fallback(pmap_fallback_fn fn);
CN_EXPORT int32_t pmap_set_local(uint32_t prog, uint32_t vers, uint32_t protocol, uint16_t port);
CN_EXPORT int32_t cn_pmap_unset(uint32_t prog, uint32_t vers);
CN_EXPORT int32_t rpcb_getaddr_spx(uint32_t prog, uint32_t vers, void* ipxaddr);
CN_EXPORT int32_t rpcb_set_local(uint32_t prog, uint32_t vers, const char* netid, void* addr);
CN_EXPORT int32_t rpcb_unset_local(uint32_t prog, uint32_t vers);
// Universal address text (malloc'ed), or NULL.
CN_EXPORT char* rpcb_uaddr(const char* netid, const void* addr);

// Each-result callback: (results, sender with the program's port); non-zero
// stops the broadcast.
typedef int32_t (*cn_resultproc_t)(void* results, void* sender);
CN_EXPORT enum clnt_stat cn_clnt_broadcast(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                                           xdrproc_t xres, void* res, cn_resultproc_t each);
CN_EXPORT enum clnt_stat clnt_ipx_broadcast(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                                            xdrproc_t xres, void* res, cn_resultproc_t each);

// Settings for tests and for hosts without a port mapper on 111: the port
// mapper's port (default 111; the setting CBX_PMAP_PORT when unset), the
// rpcbind port (default 0x901A), the broadcast destinations (NULL/0: the
// interface list) and the broadcast port (default 111). Process-wide.
CN_EXPORT void cn_pmap_set_port(uint16_t port);
CN_EXPORT void cn_rpcb_set_port(uint16_t port);
CN_EXPORT void cn_set_broadcast_nets(const struct in_addr* nets, int32_t count, uint16_t port);

CN_END_DECLS
