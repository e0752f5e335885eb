/* Stand-in QEV agent (program 390101 version 3) on libtirpc's svc and the
 * rpcgen codecs of qevgen.x. Keeps resources in memory; accepts AUTH_UNIX
 * and flavour 30013 (full credentials decoded under the server key, then a
 * short handle in a kind-1 verifier); its switches come over program
 * 390199 (status 1 or 2 answers, busy answers, a stall, refused short
 * handles, credentials required).
 *
 *   qev_agent --addr A --port N --keys FILE */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "peer_common.h"

/* Answers resource requests from an in-memory array. Calls with flavour 30013 pass vrdn_handler
   first; qev_dispatch then decodes the arguments, hands them to one reply function and frees them.
   Each reply function takes its status from arm, where the counters, the stall and the busy
   answers act, and fills the matching arm of the reply. The store owns deep copies, so freeing the
   arguments leaves it intact. The keys must be loaded and the handler registered before peer_run
   starts serving. */
#define MAXRES 4096

/* Slots 0 to nstore - 1 are filled without gaps; their order may change on a delete. */
static g_resource *store[MAXRES];
static int nstore;
static uint32_t next_id = 1;
/* Goes up by one with each change to the store and is sent with every list of ids. */
static int modtime = 1;
static uint32_t next_handle = 100;
/* A ring of the last 256 handles given out; nhandles counts on past 256. */
static uint32_t handles[256];
static int nhandles;

/* Deep copy through the codec. */



static int matches(g_attr *query, g_attr *attrs) {
  for (; query != NULL; query = query->next) {
    /* Each attribute of the query must be present, whatever the case of its name. */
    g_attr *a = peer_find_attr(attrs, query->name);
    g_val *v;
    int any = 0;
    if (a == NULL) return 0;
    /* Without values on either side, the name alone is enough. */
    if (query->values == NULL || a->values == NULL) continue;
    /* One shared value suffices: a query for A or B matches an attribute holding b and c. */
    for (v = query->values; v != NULL; v = v->next) any |= peer_has_value(a->values, v->text);
    if (!any) return 0;
  }
  return 1;
}

/* Compares the 32 id bytes but not seq, so a caller holding an older seq still finds the resource. */
static int find_res(const g_resid *r) {
  for (int i = 0; i < nstore; ++i)
    if (memcmp(store[i]->rid.id, r->id, 32) == 0) return i;
  return -1;
}

/* The answer's arm by the switches: 0, 1 with a warning, 2 with an error. */
static int arm(g_errinfo *err) {
  peer_counts.calls++;
  peer_stall();
  /* Busy answers win over the status switch, and each uses up one of those left. */
  if (peer_take_busy(err)) return 2;
  if (peer_knobs.status == 1) {
    err->number = 31000 + 20;
    err->text = "stand-in warning";
    return 1;
  }
  if (peer_knobs.status == 2) {
    err->number = 35000 + 5;
    err->text = "stand-in error";
    return 2;
  }
  return 0;
}

static enum auth_stat vrdn_handler(struct svc_req *rq, struct rpc_msg *msg) {
  /* Static because the transport keeps a pointer to it until the reply is sent, after this
     function has returned. */
  static char verf[8];
  struct opaque_auth *c = &msg->rm_call.cb_cred;
  XDR x;
  u_int kind = 0;
  xdrmem_create(&x, c->oa_base, c->oa_length, XDR_DECODE);
  if (!xdr_u_int(&x, &kind)) return AUTH_BADCRED;
  /* Kind 0 carries the full credential and earns a handle; kind 1 brings such a handle back. */
  if (kind == 0) {
    char *bytes = NULL;
    u_int len = 0;
    uint32_t gen = 0;
    char *server = NULL;
    g_parms *p = NULL;
    if (!xdr_bytes(&x, &bytes, &len, 400)) return AUTH_BADCRED;
    if (peer_parse_cred(bytes, len, &gen, &server, &p) != 0) {
      free(bytes);
      return AUTH_BADCRED;
    }
    peer_counts.full_creds++;
    peer_counts.last_cred_gen = (int)gen;
    free(peer_counts.last_user);
    /* The name belongs to p, so it is copied before p is freed. */
    peer_counts.last_user = strdup(p->user != NULL ? p->user : "");
    peer_free_parms(p);
    free(server);
    free(bytes);
    uint32_t h = next_handle++;
    /* The first handle, 100, goes to slot 0; the 257th, 356, overwrites it, and 100 is refused
       from then on. */
    handles[nhandles++ % 256] = h;
    XDR v;
    u_int one = 1;
    xdrmem_create(&v, verf, sizeof verf, XDR_ENCODE);
    xdr_u_int(&v, &one);
    xdr_u_int(&v, &h);
    rq->rq_xprt->xp_verf.oa_flavor = AUTH_VRDN_FLAVOR;
    rq->rq_xprt->xp_verf.oa_base = verf;
    rq->rq_xprt->xp_verf.oa_length = 8;
    return AUTH_OK;
  }
  if (kind == 1) {
    u_int h = 0;
    if (!xdr_u_int(&x, &h)) return AUTH_BADCRED;
    peer_counts.short_creds++;
    /* Refuses even a known handle while the switch lasts: a value of 2 turns away the next two. */
    if (peer_knobs.reject_short > 0) {
      peer_knobs.reject_short--;
      peer_counts.rejected++;
      return AUTH_REJECTEDCRED;
    }
    for (int i = 0; i < nhandles && i < 256; ++i)
      if (handles[i] == h) return AUTH_OK;
    peer_counts.rejected++;
    return AUTH_REJECTEDCRED;
  }
  return AUTH_BADCRED;
}

static void reply_getids(SVCXPRT *xp, g_getids_args *a) {
  static g_getids_reply r;
  g_errinfo err = {0, NULL};
  g_getids_res res = {modtime, NULL};
  g_residnode **tail = &res.ids;
  int n = 0;
  /* Stops at the caller's limit; a max of 0 gives an empty list. */
  for (int i = 0; i < nstore && n < a->max; ++i) {
    if (!matches(&a->query, store[i]->attrs)) continue;
    g_residnode *node = calloc(1, sizeof *node);
    node->rid = store[i]->rid;
    *tail = node;
    tail = &node->next;
    ++n;
  }
  memset(&r, 0, sizeof r);
  r.status = arm(&err);
  if (r.status == 0) r.g_getids_reply_u.ok = res;
  else if (r.status == 1) r.g_getids_reply_u.warn.err = err, r.g_getids_reply_u.warn.res = res;
  else r.g_getids_reply_u.err = err;
  svc_sendreply(xp, (xdrproc_t)xdr_g_getids_reply, (char *)&r);
  /* The nodes are freed even when the error arm was sent without them. */
  while (res.ids != NULL) {
    g_residnode *nx = res.ids->next;
    free(res.ids);
    res.ids = nx;
  }
}


static void reply_retrieve(SVCXPRT *xp, g_retrieve_args *a) {
  g_retrieve_reply r;
  g_errinfo err = {0, NULL};
  g_retrieve_res res = {NULL};
  g_resnode **tail = &res.resources;
  for (g_residnode *id = &a->ids; id != NULL; id = id->next) {
    int i = find_res(&id->rid);
    /* An unknown id is left out without an error, so the answer may hold fewer resources than were
       asked for. */
    if (i < 0) continue;
    g_resnode *node = calloc(1, sizeof *node);
    node->res.rid = store[i]->rid;
    node->res.attrs = peer_filtered(store[i]->attrs, a->wanted);
    *tail = node;
    tail = &node->next;
  }
  memset(&r, 0, sizeof r);
  r.status = arm(&err);
  if (r.status == 0) r.g_retrieve_reply_u.ok = res;
  else if (r.status == 1) r.g_retrieve_reply_u.warn.err = err, r.g_retrieve_reply_u.warn.res = res;
  else r.g_retrieve_reply_u.err = err;
  svc_sendreply(xp, (xdrproc_t)xdr_g_retrieve_reply, (char *)&r);
  /* Frees through res rather than r, since an error reply does not refer to the list. The
     attributes are copies, so the store is untouched. */
  xdr_free((xdrproc_t)xdr_g_retrieve_res, (char *)&res);
}

static void reply_update(SVCXPRT *xp, g_res_args *a) {
  /* Logs the last eight directions as decimal digits. Adding 1 keeps a direction of 0 visible: 2
     and then 0 give 3 and then 31. */
  peer_counts.directions = (peer_counts.directions * 10 + (a->direction % 9 + 1)) % 100000000;
  g_update_reply r;
  g_errinfo err = {0, NULL};
  memset(&r, 0, sizeof r);
  r.status = arm(&err);
  int i = find_res(&a->res.rid);
  if (r.status != 2 && i < 0) {
    r.status = 2;
    err.number = 35000 + 11;
    err.text = "no such resource";
  }
  if (r.status != 2) {
    /* The request replaces the whole resource, so attributes it omits are gone. A copy is needed
       because the dispatcher frees the arguments. */
    g_resource *c = peer_copy_of((xdrproc_t)xdr_g_resource, &a->res, sizeof *c);
    /* Counts on from the stored seq, not the one sent, and so must come before the old resource is
       freed. */
    c->rid.seq = store[i]->rid.seq + 1;
    xdr_free((xdrproc_t)xdr_g_resource, (char *)store[i]);
    free(store[i]);
    store[i] = c;
    modtime++;
    if (r.status == 0) r.g_update_reply_u.ok = c->rid;
    else r.g_update_reply_u.warn.err = err, r.g_update_reply_u.warn.rid = c->rid;
  } else {
    r.g_update_reply_u.err = err;
  }
  svc_sendreply(xp, (xdrproc_t)xdr_g_update_reply, (char *)&r);
}

static void reply_create(SVCXPRT *xp, g_res_args *a) {
  peer_counts.directions = (peer_counts.directions * 10 + (a->direction % 9 + 1)) % 100000000;
  g_create_reply r;
  g_errinfo err = {0, NULL};
  memset(&r, 0, sizeof r);
  r.status = arm(&err);
  if (r.status != 2 && nstore >= MAXRES) {
    r.status = 2;
    err.number = 35000 + 12;
    err.text = "store full";
  }
  if (r.status != 2) {
    g_resource *c = peer_copy_of((xdrproc_t)xdr_g_resource, &a->res, sizeof *c);
    /* The id sent by the client is dropped. The new one is a 7, the four counter bytes in host
       order, then zeros. */
    memset(c->rid.id, 0, 32);
    uint32_t id = next_id++;
    c->rid.id[0] = 7;
    memcpy(c->rid.id + 1, &id, 4);
    c->rid.seq = 1;
    store[nstore++] = c;
    modtime++;
    /* A shallow copy that shares its pointers with the stored resource, so the reply must not be
       freed. */
    if (r.status == 0) r.g_create_reply_u.ok = *c;
    else r.g_create_reply_u.warn.err = err, r.g_create_reply_u.warn.res = *c;
  } else {
    r.g_create_reply_u.err = err;
  }
  svc_sendreply(xp, (xdrproc_t)xdr_g_create_reply, (char *)&r);
}

static void reply_delete(SVCXPRT *xp, g_res_args *a) {
  peer_counts.directions = (peer_counts.directions * 10 + (a->direction % 9 + 1)) % 100000000;
  g_delete_reply r;
  g_errinfo err = {0, NULL};
  memset(&r, 0, sizeof r);
  r.status = arm(&err);
  if (r.status != 2) {
    int i = find_res(&a->res.rid);
    /* Deleting an unknown id still answers with the status from arm and leaves modtime alone. */
    if (i >= 0) {
      xdr_free((xdrproc_t)xdr_g_resource, (char *)store[i]);
      free(store[i]);
      /* The last entry fills the gap: deleting index 1 of 4 moves index 3 there. */
      store[i] = store[--nstore];
      modtime++;
    }
  }
  if (r.status == 1) r.g_delete_reply_u.warn = err;
  if (r.status == 2) r.g_delete_reply_u.err = err;
  svc_sendreply(xp, (xdrproc_t)xdr_g_delete_reply, (char *)&r);
}

static void qev_dispatch(struct svc_req *rq, SVCXPRT *xp) {
  union {
    g_getids_args g;
    g_retrieve_args r;
    g_res_args u;
  } args;
  xdrproc_t codec;
  /* Procedure 0 stays open without a credential. */
  if (peer_knobs.need_cred && rq->rq_proc != 0 && rq->rq_cred.oa_flavor != AUTH_VRDN_FLAVOR) {
    svcerr_weakauth(xp);
    return;
  }
  switch (rq->rq_proc) {
    case 0: svc_sendreply(xp, (xdrproc_t)xdr_void, NULL); return;
    case 101: codec = (xdrproc_t)xdr_g_getids_args; break;
    case 102: codec = (xdrproc_t)xdr_g_retrieve_args; break;
    case 103: case 104: case 105: codec = (xdrproc_t)xdr_g_res_args; break;
    default: svcerr_noproc(xp); return;
  }
  /* Zeroed so the decoder allocates nested data instead of following leftover pointers. */
  memset(&args, 0, sizeof args);
  if (!svc_getargs(xp, codec, (char *)&args)) {
    svcerr_decode(xp);
    return;
  }
  switch (rq->rq_proc) {
    case 101: reply_getids(xp, &args.g); break;
    case 102: reply_retrieve(xp, &args.r); break;
    case 103: reply_update(xp, &args.u); break;
    case 104: reply_create(xp, &args.u); break;
    case 105: reply_delete(xp, &args.u); break;
  }
  /* Frees all decoded data, so a reply function must copy what it wants to keep. */
  svc_freeargs(xp, codec, (char *)&args);
}

int main(int argc, char **argv) {
  const char *addr = "127.0.0.1", *keys = NULL;
  int port = 0;
  /* Options are read in pairs; an unknown one is skipped with its value, and a lone last argument
     is ignored. */
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--addr") == 0) addr = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--keys") == 0) keys = argv[i + 1];
  }
  if (keys == NULL || port == 0) {
    fprintf(stderr, "usage: qev_agent --addr A --port N --keys FILE\n");
    return 2;
  }
  peer_read_keys(keys);
  if (svc_auth_reg(AUTH_VRDN_FLAVOR, vrdn_handler) < 0) {
    fprintf(stderr, "qev_agent: svc_auth_reg failed\n");
    return 2;
  }
  SVCXPRT *x = peer_tcp(addr, port);
  if (!svc_register(x, G_QEVPROG, G_QEVVERS, qev_dispatch, 0)) return 2;
  peer_register_knobs(x);
  peer_run();
}
