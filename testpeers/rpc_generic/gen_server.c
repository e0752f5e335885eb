/* The generic test program served by libtirpc's service side with the
 * dispatchers rpcgen made. Usage: gen_server [-p]
 *   -p  register with the port mapper (else no registration)
 * Prints "tcp=<port> udp=<port>" once it serves. */
#include <rpc/rpc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "gen.h"

/* Opens one TCP and one UDP transport on free ports and registers both program versions on each.
   The dispatchers decode the arguments, call the _svc functions below and encode what they point
   to. Results sit in static storage, which works because svc_run handles one request at a time. */
void cngen_prog_1(struct svc_req*, SVCXPRT*);
void cngen_prog_2(struct svc_req*, SVCXPRT*);

void* cngen_null_1_svc(void* a, struct svc_req* r) {
  (void)a;
  (void)r;
  /* The dispatcher sends no reply for a null result, so even a void procedure returns an address. */
  static char dummy;
  return &dummy;
}
void* cngen_null_2_svc(void* a, struct svc_req* r) { return cngen_null_1_svc(a, r); }

u_int* cngen_inc_1_svc(u_int* v, struct svc_req* r) {
  (void)r;
  static u_int out;
  out = *v + 1;
  return &out;
}
u_int* cngen_inc_2_svc(u_int* v, struct svc_req* r) { return cngen_inc_1_svc(v, r); }

void* cngen_sleep_2_svc(u_int* ms, struct svc_req* r) {
  usleep(*ms * 1000);
  return cngen_null_1_svc(NULL, r);
}

cngen_blob* cngen_echo_2_svc(cngen_blob* in, struct svc_req* r) {
  (void)r;
  static cngen_blob out;
  static char buf[65536];
  /* Longer input is cut to the buffer: 70000 bytes come back as 65536. */
  out.cngen_blob_len = in->cngen_blob_len > sizeof buf ? sizeof buf : in->cngen_blob_len;
  memcpy(buf, in->cngen_blob_val, out.cngen_blob_len);
  out.cngen_blob_val = buf;
  return &out;
}

int main(int argc, char** argv) {
  int reg = argc > 1 && strcmp(argv[1], "-p") == 0;
  SVCXPRT* t = svctcp_create(RPC_ANYSOCK, 0, 0);
  SVCXPRT* u = svcudp_create(RPC_ANYSOCK);
  if (t == NULL || u == NULL) return 2;
  if (reg) {
    /* Registration fails while an older mapping to another port remains. */
    pmap_unset(CNGEN_PROG, CNGEN_V1);
    pmap_unset(CNGEN_PROG, CNGEN_V2);
  }
  /* Protocol 0 makes svc_register skip the port mapper. */
  if (!svc_register(t, CNGEN_PROG, CNGEN_V1, cngen_prog_1, reg ? IPPROTO_TCP : 0) ||
      !svc_register(t, CNGEN_PROG, CNGEN_V2, cngen_prog_2, reg ? IPPROTO_TCP : 0) ||
      !svc_register(u, CNGEN_PROG, CNGEN_V1, cngen_prog_1, reg ? IPPROTO_UDP : 0) ||
      !svc_register(u, CNGEN_PROG, CNGEN_V2, cngen_prog_2, reg ? IPPROTO_UDP : 0))
    return 3;
  printf("tcp=%u udp=%u\n", t->xp_port, u->xp_port);
  fflush(stdout);
  svc_run();
  return 1;
}
