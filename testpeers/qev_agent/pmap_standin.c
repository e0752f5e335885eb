/* A stand-in port mapper (program 100000 version 2 over UDP) with a fixed
 * table, for one test host: GETPORT answers the port given for a program
 * (any version and protocol), 0 otherwise.
 *
 *   pmap_standin --addr A --port P PROG=PORT ... */
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static unsigned long progs[16];
static unsigned int ports[16];
static int n;

static void dispatch(struct svc_req *rq, SVCXPRT *x) {
  struct pmap m;
  unsigned int port = 0;
  if (rq->rq_proc == 0) {
    svc_sendreply(x, (xdrproc_t)xdr_void, NULL);
    return;
  }
  if (rq->rq_proc != PMAPPROC_GETPORT) {
    svcerr_noproc(x);
    return;
  }
  memset(&m, 0, sizeof m);
  if (!svc_getargs(x, (xdrproc_t)xdr_pmap, (char *)&m)) {
    svcerr_decode(x);
    return;
  }
  for (int i = 0; i < n; ++i)
    if (progs[i] == m.pm_prog) port = ports[i];
  svc_sendreply(x, (xdrproc_t)xdr_u_int, (char *)&port);
}

int main(int argc, char **argv) {
  const char *addr = "127.0.0.1";
  int port = 111;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--addr") == 0 && i + 1 < argc) addr = argv[++i];
    else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = atoi(argv[++i]);
    else if (n < 16 && strchr(argv[i], '=') != NULL) {
      progs[n] = strtoul(argv[i], NULL, 10);
      ports[n++] = (unsigned)atoi(strchr(argv[i], '=') + 1);
    }
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
    perror("pmap_standin: bind");
    return 2;
  }
  SVCXPRT *x = svcudp_create(s);
  if (x == NULL || !svc_register(x, PMAPPROG, PMAPVERS, dispatch, 0)) return 2;
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("ready\n");
  svc_run();
  return 1;
}
