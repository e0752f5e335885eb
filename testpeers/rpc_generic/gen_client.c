/* An rpcgen/libtirpc client of the generic test program.
 * Usage: gen_client <host> <tcp|udp> <none|unix> [batch]
 * Finds the service through the port mapper (clnt_create), calls INC with
 * 41 and expects 42; with "batch" first sends a batched INC (no result
 * codec, zero time-out). Exit 0 on success. */
#include <rpc/rpc.h>
#include <stdio.h>
#include <string.h>

#include "gen.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  CLIENT* c = clnt_create(argv[1], CNGEN_PROG, CNGEN_V2, argv[2]);
  if (c == NULL) {
    clnt_pcreateerror("gen_client");
    return 3;
  }
  if (strcmp(argv[3], "unix") == 0) {
    auth_destroy(c->cl_auth);
    c->cl_auth = authunix_create_default();
  }
  struct timeval tv = {5, 0}, zero = {0, 0};
  u_int in = 41, out = 0;
  if (argc > 4 && strcmp(argv[4], "batch") == 0) {
    u_int b = 1;
    enum clnt_stat st = clnt_call(c, CNGEN_INC, (xdrproc_t)xdr_u_int, (char*)&b, NULL, NULL, zero);
    if (st != RPC_SUCCESS && st != RPC_TIMEDOUT) {
      clnt_perror(c, "gen_client batch");
      return 4;
    }
  }
  if (clnt_call(c, CNGEN_INC, (xdrproc_t)xdr_u_int, (char*)&in, (xdrproc_t)xdr_u_int, (char*)&out, tv) !=
      RPC_SUCCESS) {
    clnt_perror(c, "gen_client");
    return 5;
  }
  if (out != 42) return 6;
  auth_destroy(c->cl_auth);
  clnt_destroy(c);
  printf("ok\n");
  return 0;
}
