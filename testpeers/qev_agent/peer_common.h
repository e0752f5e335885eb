/* Shared parts of the stand-in QEV agent and the stand-in cbxd: keys,
 * listening sockets, the switch program and credential layout helpers.
 * Written on libtirpc and the rpcgen codecs only. */
#ifndef QEV_PEER_COMMON_H
#define QEV_PEER_COMMON_H

#include <rpc/rpc.h>
#include <stdint.h>

#include "qevgen.h"

#define PEER_KEYLEN 32
#define AUTH_VRDN_FLAVOR 30013

extern unsigned char peer_client_key[PEER_KEYLEN];
extern unsigned char peer_server_key[PEER_KEYLEN];
extern g_knobs peer_knobs;
extern g_counts peer_counts;

/* Reads "client HEX64" and "server HEX64" lines; exits on failure. */
void peer_read_keys(const char *path);
/* A TCP transport bound to addr:port (libtirpc's svc). */
SVCXPRT *peer_tcp(const char *addr, int port);
/* Registers the switch program 390199 version 1 on the transport. */
void peer_register_knobs(SVCXPRT *x);
void peer_xor(unsigned char *buf, uint32_t len, const unsigned char *key);
/* Sleeps the stall of the switches, if any. */
void peer_stall(void);
/* Takes one busy answer if the switches still hold one: 1 and the error. */
int peer_take_busy(g_errinfo *err);
/* Parses a credential as its holder sends it (descrambled by the client
 * key): the generation in the header, the server name and the parameter
 * chain under the server key. 0 on success; free with peer_free_parms. */
int peer_parse_cred(const char *bytes, uint32_t len, uint32_t *gen, char **server, g_parms **parms);
void peer_free_parms(g_parms *p);
/* Resource helpers of the stand-in resource stores: a deep copy through
 * the codec, an attribute by name and a value (case ignored), the
 * attributes named in wanted (all when wanted is NULL), copied. */
void *peer_copy_of(xdrproc_t codec, void *obj, size_t size);
g_attr *peer_find_attr(g_attr *l, const char *name);
int peer_has_value(g_val *v, const char *t);
g_attr *peer_filtered(g_attr *attrs, g_attr *wanted);
/* Serves until killed. */
void peer_run(void) __attribute__((noreturn));

#endif
