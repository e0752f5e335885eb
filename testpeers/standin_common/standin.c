/*
 * Gives a daemon its log, its loopback RPC listener and the port line. The log stream is shared:
 * standin_open_events must succeed before the first standin_note, and so before requests are
 * served, because the credential handler logs through it.
 */
#include "standin.h"

#include <hostbase/byteorder.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

FILE *standin_events;

int standin_open_events(const char *dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/events.log", dir);
  standin_events = fopen(path, "a");
  return standin_events ? 0 : -1;
}

void standin_note(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(standin_events, fmt, ap);
  va_end(ap);
  fputc('\n', standin_events);
  fflush(standin_events);
}

static enum auth_stat auth30013(struct svc_req *rq, struct rpc_msg *msg) {
  struct opaque_auth *c = &msg->rm_call.cb_cred;
  /* A credential under four bytes is logged as kind 0; a body starting 00 00 00 02 gives 2. */
  unsigned int kind = c->oa_length >= 4 ? hb_get_be32(c->oa_base) : 0;
  standin_note("auth 30013 kind %u len %u", kind, c->oa_length);
  rq->rq_xprt->xp_verf.oa_flavor = AUTH_NONE;
  rq->rq_xprt->xp_verf.oa_length = 0;
  return AUTH_OK;
}

int standin_tcp_service(int port, SVCXPRT **out) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 2;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((unsigned short)port);
  int one = 1;
  /* Lets a restarted daemon bind a fixed port while old connections linger in TIME_WAIT. */
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, (struct sockaddr *)&sin, sizeof sin) != 0 || listen(s, 64) != 0) {
    close(s);
    return 2;
  }
  SVCXPRT *t = svctcp_create(s, 0, 0);
  if (t == NULL) return 2;
  /* An already registered flavour yields a positive result, so a second service in one process
     still passes. */
  if (svc_auth_reg(30013, auth30013) < 0) return 3;
  *out = t;
  return 0;
}

void standin_announce(const SVCXPRT *t) {
  printf("port=%u\n", t->xp_port);
  /* Stdout is fully buffered on a pipe, so without the flush a waiting reader would see nothing. */
  fflush(stdout);
}
