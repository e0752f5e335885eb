/* Shared parts of the stand-in peers (libtirpc and rpcgen codecs only). */
#include "peer_common.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Gives a peer process its keys, its listening transport, its remote switches and some list
   helpers. A peer reads the keys, opens the transport, registers its programs and last calls
   peer_run, which does not return. A remote call replaces peer_knobs, which peer_stall and
   peer_take_busy then use up, while peer_counts is read back the same way. Start-up failures found
   here end the process with code 2. */
unsigned char peer_client_key[PEER_KEYLEN];
unsigned char peer_server_key[PEER_KEYLEN];
g_knobs peer_knobs;
g_counts peer_counts;

static int hexv(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

static int parse_hex(const char *h, unsigned char *out) {
  for (int i = 0; i < PEER_KEYLEN; ++i) {
    /* The second digit is not read when the first is bad, so a short line stops at its terminator.
       Text after the 64 digits is ignored. */
    int a = hexv((unsigned char)h[2 * i]), b = a < 0 ? -1 : hexv((unsigned char)h[2 * i + 1]);
    if (a < 0 || b < 0) return -1;
    out[i] = (unsigned char)(a * 16 + b);
  }
  return 0;
}

void peer_read_keys(const char *path) {
  FILE *f = fopen(path, "r");
  char line[256];
  int got = 0;
  if (f == NULL) {
    fprintf(stderr, "peer: cannot read the key file\n");
    exit(2);
  }
  while (fgets(line, sizeof line, f) != NULL) {
    /* Bit 1 marks the client key and bit 2 the server key, so the lines may come in either order
       and 3 means both were read. */
    if (strncmp(line, "client ", 7) == 0 && parse_hex(line + 7, peer_client_key) == 0) got |= 1;
    if (strncmp(line, "server ", 7) == 0 && parse_hex(line + 7, peer_server_key) == 0) got |= 2;
  }
  fclose(f);
  if (got != 3) {
    fprintf(stderr, "peer: the key file needs a client and a server line\n");
    exit(2);
  }
}

SVCXPRT *peer_tcp(const char *addr, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  struct sockaddr_in a;
  SVCXPRT *x;
  /* Lets a restarted peer bind while old connections on the port are still timing out. */
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0) {
    perror("peer: bind");
    exit(2);
  }
  x = svctcp_create(s, 0, 0);
  if (x == NULL) {
    fprintf(stderr, "peer: svctcp_create failed\n");
    exit(2);
  }
  return x;
}

void peer_xor(unsigned char *buf, uint32_t len, const unsigned char *key) {
  /* XOR undoes itself, so the same call scrambles and descrambles. The key repeats: byte 32 uses
     key[0] again. */
  for (uint32_t i = 0; i < len; ++i) buf[i] ^= key[i % PEER_KEYLEN];
}

void peer_stall(void) {
  if (peer_knobs.stall_ms != 0) {
    /* The sign only selects repetition: -1500 sleeps 1 s and 500000000 ns on each call. */
    int ms = peer_knobs.stall_ms > 0 ? peer_knobs.stall_ms : -peer_knobs.stall_ms;
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    if (peer_knobs.stall_ms > 0) peer_knobs.stall_ms = 0; /* one stall per setting; negative: every answer */
    nanosleep(&ts, NULL);
  }
}

int peer_take_busy(g_errinfo *err) {
  if (peer_knobs.busy <= 0) return 0;
  peer_knobs.busy--;
  peer_counts.busy_sent++;
  err->number = peer_knobs.busy_number != 0 ? peer_knobs.busy_number : 33032;
  /* A string literal, so the receiver of err must not free it. */
  err->text = "Resource database busy";
  return 1;
}

void peer_free_parms(g_parms *p) {
  if (p == NULL) return;
  /* Releases what hangs below p; p itself must come from the heap. */
  xdr_free((xdrproc_t)xdr_g_parms, (char *)p);
  free(p);
}

int peer_parse_cred(const char *bytes, uint32_t len, uint32_t *gen, char **server, g_parms **parms) {
  XDR x;
  u_int pos;
  unsigned char *rest;
  *server = NULL;
  *parms = NULL;
  if (len <= 16) return -1;
  *gen = ((uint32_t)(unsigned char)bytes[0] << 24) | ((uint32_t)(unsigned char)bytes[1] << 16) |
         ((uint32_t)(unsigned char)bytes[2] << 8) | (unsigned char)bytes[3];
  xdrmem_create(&x, (char *)bytes + 16, len - 16, XDR_DECODE);
  if (!xdr_string(&x, server, 255)) return -1;
  /* The position counts from behind the 16-byte header. A five-letter name takes 4 + 8 bytes with
     padding, so the chain starts at 28. */
  pos = 16 + xdr_getpos(&x);
  if (pos >= len) {
    free(*server);
    *server = NULL;
    return -1;
  }
  rest = malloc(len - pos);
  /* Descrambled in a copy, which leaves the caller's bytes as they were; the key starts anew at
     the chain. */
  memcpy(rest, bytes + pos, len - pos);
  peer_xor(rest, len - pos, peer_server_key);
  *parms = calloc(1, sizeof(g_parms));
  xdrmem_create(&x, (char *)rest, len - pos, XDR_DECODE);
  if (!xdr_g_parms(&x, *parms)) {
    free(rest);
    peer_free_parms(*parms);
    *parms = NULL;
    free(*server);
    *server = NULL;
    return -1;
  }
  free(rest);
  return 0;
}

static void knobs_dispatch(struct svc_req *rq, SVCXPRT *x) {
  switch (rq->rq_proc) {
    case 0: svc_sendreply(x, (xdrproc_t)xdr_void, NULL); return;
    case 1: {
      g_knobs k;
      memset(&k, 0, sizeof k);
      if (!svc_getargs(x, (xdrproc_t)xdr_g_knobs, (char *)&k)) {
        svcerr_decode(x);
        return;
      }
      /* Replaces all switches at once, so a field sent as zero turns its switch off. */
      peer_knobs = k;
      svc_sendreply(x, (xdrproc_t)xdr_void, NULL);
      return;
    }
    case 2: {
      /* The codec cannot encode a null string. strdup keeps the field freeable when a later
         credential replaces it. */
      if (peer_counts.last_user == NULL) peer_counts.last_user = strdup("");
      svc_sendreply(x, (xdrproc_t)xdr_g_counts, (char *)&peer_counts);
      return;
    }
    default: svcerr_noproc(x);
  }
}

void peer_register_knobs(SVCXPRT *x) {
  if (!svc_register(x, G_TESTPROG, G_TESTVERS, knobs_dispatch, 0)) {
    fprintf(stderr, "peer: svc_register failed\n");
    exit(2);
  }
}

void peer_run(void) {
  /* A client that gave up on a stalled answer has closed its end. */
  signal(SIGPIPE, SIG_IGN);
  /* Unbuffered, so a reader waiting on a pipe sees "ready" at once. */
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("ready\n");
  svc_run();
  exit(1);
}

/* Resource helpers of the stand-in resource stores. */
void *peer_copy_of(xdrproc_t codec, void *obj, size_t size) {
  /* Holds the encoded form between the two passes; an object that needs more than 1 MiB ends in
     abort. */
  static char buf[1 << 20];
  XDR x;
  /* Zeroed so the decoder allocates the nested parts itself instead of writing through stray
     pointers. */
  void *out = calloc(1, size);
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  if (!codec(&x, obj)) abort();
  xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
  if (!codec(&x, out)) abort();
  return out;
}

g_attr *peer_find_attr(g_attr *l, const char *name) {
  for (; l != NULL; l = l->next)
    if (strcasecmp(l->name, name) == 0) return l;
  return NULL;
}

int peer_has_value(g_val *v, const char *t) {
  for (; v != NULL; v = v->next)
    if (strcasecmp(v->text, t) == 0) return 1;
  return 0;
}

g_attr *peer_filtered(g_attr *attrs, g_attr *wanted) {
  g_attr *out = NULL, **tail = &out;
  for (g_attr *a = attrs; a != NULL; a = a->next) {
    if (wanted != NULL && peer_find_attr(wanted, a->name) == NULL) continue;
    g_attr *next = a->next;
    /* The codec follows next, so the attribute is unlinked while it is copied, or the copy would
       bring the whole rest of the list. The link is put back right after. */
    a->next = NULL;
    g_attr *c = peer_copy_of((xdrproc_t)xdr_g_attr, a, sizeof *c);
    a->next = next;
    *tail = c;
    tail = &c->next;
  }
  return out;
}
