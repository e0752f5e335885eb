/* Stand-in for the authentication procedures of the save and recover
 * daemon (program 390103 version 2) on libtirpc's svc and the rpcgen codecs
 * of qevgen.x:
 *   120 issues a credential: a 16-byte header (generation, "CBXD", issue
 *       time, zero), the server name as an XDR string, the caller's
 *       parameter chain XOR-ed with the server key, the whole block XOR-ed
 *       with the client key; with service parameters;
 *   121 renews the credential it is sent (a new generation);
 *   122 echoes the parameters.
 * Switches (program 390199): busy answers and a stall.
 *
 * Switches from a file (--control FILE), for callers without an RPC client
 * of their own: at each call of 120 or 122, when the file exists, its words
 * "busy N" (that many busy answers) and "refuse 0|1" (120 refuses every
 * credential) are taken and the file is removed.
 *
 * Each parameter node of an issued credential expires LIFETIME seconds after
 * the issue (--lifetime, default 3600; a negative value issues credentials
 * that have already expired).
 *
 * Procedure 120 for the service "cbxmmd" names the media daemon in its
 * service parameters: host, program 390104, version, "tcp"; for the service
 * "cbxmmdbd" the media database on the same host: program 390107, version
 * 5, "tcp".
 *
 *   cbxd --addr A --port N --name SERVER --keys FILE [--lifetime S]
 *        [--mmd-host H] [--mmd-vers V] [--control FILE] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "peer_common.h"
#include "cbxd_session.h"
#include <hostbase/byteorder.h>

/* The recover side, in cbxd_recover.c. */
int recover_option(const char *name, const char *value);
int recover_dispatch(struct svc_req *rq, SVCXPRT *xp);

static const char *server_name = "127.0.0.1";
/* The media daemon named to callers of service "cbxmmd". */
static const char *mmd_host = "127.0.0.1";
static int mmd_vers = 5;
static uint32_t generation;
static long lifetime = 3600;

/* --control: the switch file and the refusal it may set. */
static const char *control_file;
static int refuse_creds;

static void take_control(void) {
  char word[32];
  int n;
  FILE *f;
  if (control_file == NULL || (f = fopen(control_file, "r")) == NULL) return;
  while (fscanf(f, "%31s %d", word, &n) == 2) {
    if (strcmp(word, "busy") == 0) {
      peer_knobs.busy = n;
      peer_knobs.busy_number = 33032;
    } else if (strcmp(word, "refuse") == 0) {
      refuse_creds = n;
    }
  }
  fclose(f);
  remove(control_file);
}


/* A new credential over the parameter chain, scrambled for the wire. */
static int issue(g_parms *parms, g_ocred *out) {
  static char inner[4096];
  static char block[8192];
  XDR x;
  u_int ilen, pos;
  char *name = (char *)server_name;
  g_parms *n;
  for (n = parms; n != NULL; n = n->next) n->exptime = (int)(time(NULL) + lifetime);
  xdrmem_create(&x, inner, sizeof inner, XDR_ENCODE);
  if (!xdr_g_parms(&x, parms)) return -1;
  ilen = xdr_getpos(&x);
  /* Session block: libtirpc's services refuse credentials over 400 bytes
   * (MAX_AUTH_BYTES); a credential that would be longer leaves out the
   * callers' attribute lists (the session attributes of a direct save). */
  if (8 + 16 + 4 + ((strlen(name) + 3) & ~3u) + ilen > 400) { /* the wire body: kind, length, block */
    g_attr *kept[16];
    int k = 0;
    for (n = parms; n != NULL && k < 16; n = n->next, ++k) {
      kept[k] = n->attributes;
      n->attributes = NULL;
    }
    xdrmem_create(&x, inner, sizeof inner, XDR_ENCODE);
    int ok = xdr_g_parms(&x, parms);
    k = 0;
    for (n = parms; n != NULL && k < 16; n = n->next, ++k) n->attributes = kept[k];
    if (!ok) return -1;
    ilen = xdr_getpos(&x);
  }
  peer_xor((unsigned char *)inner, ilen, peer_server_key);
  memset(block, 0, 16);
  hb_put_be32((unsigned char *)block, ++generation);
  memcpy(block + 4, "CBXD", 4);
  hb_put_be32((unsigned char *)block + 8, (uint32_t)time(NULL));
  xdrmem_create(&x, block + 16, sizeof block - 16, XDR_ENCODE);
  if (!xdr_string(&x, &name, 255)) return -1;
  pos = 16 + xdr_getpos(&x);
  memcpy(block + pos, inner, ilen);
  pos += ilen;
  peer_xor((unsigned char *)block, pos, peer_client_key);
  out->g_ocred_len = pos;
  out->g_ocred_val = block;
  return 0;
}

static void send_auth(SVCXPRT *xp, g_parms *parms, const char *service) {
  g_auth_reply r;
  static g_ocred cred;
  static g_svcparms svc;
  g_errinfo err = {0, NULL};
  memset(&r, 0, sizeof r);
  peer_counts.calls++;
  peer_stall();
  take_control();
  if (peer_take_busy(&err)) {
    r.status = 2;
    r.g_auth_reply_u.err = err;
  } else if (refuse_creds) {
    /* A refusal that no caller retries: QEV type, severity 2. */
    r.status = 2;
    r.g_auth_reply_u.err.number = 30000 + 2000 + 161;
    r.g_auth_reply_u.err.text = "user is not permitted to use this server";
  } else if (parms == NULL || issue(parms, &cred) != 0) {
    r.status = 2;
    r.g_auth_reply_u.err.number = 20000 + 4000 + 7;
    r.g_auth_reply_u.err.text = "no parameters";
  } else {
    svc.text1 = (char *)service;
    svc.word1 = (int)generation;
    svc.word2 = 0;
    svc.text2 = "stand-in cbxd";
    if (strcmp(service, "cbxmmd") == 0) {
      svc.text1 = (char *)mmd_host; /* host, program, version, transport */
      svc.word1 = 390104;
      svc.word2 = mmd_vers;
      svc.text2 = "tcp";
    }
    /* The media database for "cbxmmdbd", on the media daemon's host. */
    if (strcmp(service, "cbxmmdbd") == 0) {
      svc.text1 = (char *)mmd_host;
      svc.word1 = 390107;
      svc.word2 = 5;
      svc.text2 = "tcp";
    }
    /* Session block: the index daemon for "cbxindexd". */
    if (strcmp(service, "cbxindexd") == 0) {
      svc.text1 = (char *)session_fx_host;
      svc.word1 = 390105;
      svc.word2 = 5;
      svc.text2 = "tcp";
    }
    r.status = 0;
    r.g_auth_reply_u.ok.cred = &cred;
    r.g_auth_reply_u.ok.svc = &svc;
    peer_counts.last_cred_gen = (int)generation;
    free(peer_counts.last_user);
    peer_counts.last_user = strdup(parms->user != NULL ? parms->user : "");
  }
  svc_sendreply(xp, (xdrproc_t)xdr_g_auth_reply, (char *)&r);
}

/* 1 for the parameters of a direct save's start at the media daemon. */
static int save_parms(const char *service, const g_parms *p) {
  if (service == NULL || strcmp(service, "cbxmmd") != 0 || p == NULL) return 0;
  for (const g_attr *a = p->attributes; a != NULL; a = a->next)
    if (a->name && strcmp(a->name, "auth mode") == 0 && a->values && a->values->text && strcmp(a->values->text, "save") == 0)
      return 1;
  return 0;
}

static void dispatch(struct svc_req *rq, SVCXPRT *xp) {
  switch (rq->rq_proc) {
    case 0: svc_sendreply(xp, (xdrproc_t)xdr_void, NULL); return;
    case 120: {
      g_auth_args a;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(xp, (xdrproc_t)xdr_g_auth_args, (char *)&a)) {
        svcerr_decode(xp);
        return;
      }
      send_auth(xp, a.parms, a.service);
      svc_freeargs(xp, (xdrproc_t)xdr_g_auth_args, (char *)&a);
      return;
    }
    case 121: {
      g_reauth_args a;
      uint32_t gen = 0;
      char *server = NULL;
      g_parms *p = NULL;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(xp, (xdrproc_t)xdr_g_reauth_args, (char *)&a)) {
        svcerr_decode(xp);
        return;
      }
      peer_counts.full_creds++;
      if (a.cred != NULL && peer_parse_cred(a.cred->g_ocred_val, a.cred->g_ocred_len, &gen, &server, &p) == 0) {
        send_auth(xp, p, "renewed");
      } else {
        send_auth(xp, NULL, "");
      }
      peer_free_parms(p);
      free(server);
      svc_freeargs(xp, (xdrproc_t)xdr_g_reauth_args, (char *)&a);
      return;
    }
    case 122: {
      g_auth_args a;
      g_parms_reply r;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(xp, (xdrproc_t)xdr_g_auth_args, (char *)&a)) {
        svcerr_decode(xp);
        return;
      }
      memset(&r, 0, sizeof r);
      peer_counts.calls++;
      g_errinfo err = {0, NULL};
      take_control();
      if (peer_take_busy(&err)) {
        r.status = 2;
        r.g_parms_reply_u.err = err;
      } else if (session_no_direct || (session_indirect_saves && save_parms(a.service, a.parms))) {
        /* Session block: the direct road refused. */
        svcerr_auth(xp, AUTH_TOOWEAK);
        svc_freeargs(xp, (xdrproc_t)xdr_g_auth_args, (char *)&a);
        return;
      } else if (a.parms == NULL) {
        r.status = 2;
        r.g_parms_reply_u.err.number = 35000 + 7;
        r.g_parms_reply_u.err.text = "no parameters";
      } else {
        r.status = 0;
        r.g_parms_reply_u.ok = *a.parms;
        session_parms_attrs(&r.g_parms_reply_u.ok.attributes); /* session block */
      }
      svc_sendreply(xp, (xdrproc_t)xdr_g_parms_reply, (char *)&r);
      svc_freeargs(xp, (xdrproc_t)xdr_g_auth_args, (char *)&a);
      return;
    }
    default:
      if (session_dispatch(rq, xp)) return; /* session block */
      if (recover_dispatch(rq, xp)) return; /* cbxd_recover.c */
      svcerr_noproc(xp);
  }
}

int main(int argc, char **argv) {
  const char *addr = "127.0.0.1", *keys = NULL;
  int port = 0;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 < argc) recover_option(argv[i], argv[i + 1]); /* cbxd_recover.c; shares --store */
    int took = session_option(argv[i], i + 1 < argc ? argv[i + 1] : ""); /* session block */
    if (took) {
      i += took - 2;
      continue;
    }
    if (i + 1 >= argc) break;
    if (strcmp(argv[i], "--addr") == 0) addr = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--name") == 0) server_name = argv[i + 1];
    else if (strcmp(argv[i], "--keys") == 0) keys = argv[i + 1];
    else if (strcmp(argv[i], "--lifetime") == 0) lifetime = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--mmd-host") == 0) mmd_host = argv[i + 1];
    else if (strcmp(argv[i], "--mmd-vers") == 0) mmd_vers = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--control") == 0) control_file = argv[i + 1];
  }
  if (keys == NULL || port == 0) {
    fprintf(stderr, "usage: cbxd --addr A --port N --name SERVER --keys FILE\n");
    return 2;
  }
  peer_read_keys(keys);
  SVCXPRT *x = peer_tcp(addr, port);
  if (!svc_register(x, G_CBXDPROG, G_CBXDVERS, dispatch, 0)) return 2;
  peer_register_knobs(x);
  session_init(x); /* session block */
  peer_run();
}
