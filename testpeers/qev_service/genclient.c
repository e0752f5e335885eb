/* A QEV client made only of libtirpc and the rpcgen codecs of qevgen.x, to
 * drive a QEV service independently of libqev's codecs.
 *
 * AUTH: AUTH_UNIX of the process, of uid N (--uid N, gid N as well), or
 * AUTH_NONE (--none).
 *
 *   genclient [--none] PORT create NAME COMMENT
 *   genclient [--none] PORT update HEXID SEQ NAME COMMENT
 *   genclient [--none] PORT query NAME
 *   genclient [--none] PORT delete HEXID SEQ
 *
 * Calls go to 127.0.0.1:PORT with AUTH_UNIX (AUTH_NONE with --none).
 * Output: "ok ..." (create and update: the id in hex and the sequence
 * number; query: the number of resources, then id, sequence and comment of
 * each) or "err NUMBER TEXT". */
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qevgen.h"

/* Connects over TCP, installs the chosen credential, then runs one operation: it builds zeroed
   arguments, calls the service and prints the decoded reply. Each operation checks the transport
   result first and the reply's status second, so a reply union is read only after a successful
   call. Attribute lists are built on the heap by attr and val and left to process exit. The exit
   code is 0 after an ok line, 1 after an err line and 2 when the command line doesn't fit. The
   calls share this ten-second time-out. */
static struct timeval tmo = {10, 0};

static g_val *val(const char *text) {
  g_val *v = calloc(1, sizeof *v);
  v->text = strdup(text);
  return v;
}

/* Puts a new attribute in front of next, so nested calls list the outermost one first. A null text
   gives an attribute without values, not one with an empty value. */
static g_attr *attr(const char *name, const char *text, g_attr *next) {
  g_attr *a = calloc(1, sizeof *a);
  a->name = strdup(name);
  a->values = text != NULL ? val(text) : NULL;
  a->next = next;
  return a;
}

/* Turns each pair of hex digits into one byte and stops after 32 bytes or at an incomplete pair.
   "0a1" sets id[0] to 0x0a and leaves the rest as it was, so callers zero the struct first. */
static void hexid(const char *s, g_resid *r) {
  int i;
  for (i = 0; i < 32 && s[2 * i] && s[2 * i + 1]; ++i) {
    unsigned b;
    sscanf(s + 2 * i, "%2x", &b);
    r->id[i] = (char)b;
  }
}

static void print_rid(const g_resid *r) {
  int i;
  /* Without the cast, a byte such as 0x9f would be sign-extended where char is signed and print as
     ffffff9f. */
  for (i = 0; i < 32; ++i) printf("%02x", (unsigned char)r->id[i]);
  printf(" %u", r->seq);
}

/* Returns 1 so that main can hand the result straight back as its exit code. */
static int err(const g_errinfo *e) {
  printf("err %d %s\n", e->number, e->text != NULL ? e->text : "");
  return 1;
}

int main(int argc, char **argv) {
  /* i ends up as the index of PORT once the options are skipped; a uid of -1 means that none was
     given. */
  int i = 1, none = 0, uid = -1;
  struct sockaddr_in a;
  int sock = RPC_ANYSOCK;
  CLIENT *c;
  const char *op;
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc > 1 && strcmp(argv[1], "--none") == 0) {
    none = 1;
    ++i;
  } else if (argc > 2 && strcmp(argv[1], "--uid") == 0) {
    uid = atoi(argv[2]);
    i += 2;
  }
  if (argc < i + 2) return 2;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[i]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* A nonzero port makes the library connect to it directly instead of asking the port mapper; the
     zero sizes select default buffers. */
  c = clnttcp_create(&a, G_QEVPROG, G_QEVVERS, &sock, 0, 0);
  if (c == NULL) {
    printf("err -1 cannot connect\n");
    return 1;
  }
  if (!none) {
    /* A new handle already carries an AUTH_NONE credential, which has to be released before the
       pointer is replaced. */
    auth_destroy(c->cl_auth);
    if (uid >= 0) {
      char host[256];
      gid_t g = (gid_t)uid;
      gethostname(host, sizeof host);
      /* gethostname need not terminate a name that it truncates. */
      host[sizeof host - 1] = 0;
      c->cl_auth = authunix_create(host, (uid_t)uid, (gid_t)uid, 1, &g);
    } else {
      c->cl_auth = authunix_create_default();
    }
  }
  op = argv[i + 1];
  /* Counts are relative to i: without options i is 1, so create needs an argc of 5. */
  if (strcmp(op, "create") == 0 && argc >= i + 4) {
    g_res_args args;
    g_create_reply r;
    memset(&args, 0, sizeof args);
    /* Null pointers in the reply tell the XDR decoder to allocate the memory itself. */
    memset(&r, 0, sizeof r);
    args.res.attrs = attr("comment", argv[i + 3], attr("name", argv[i + 2], attr("type", "svc thing", NULL)));
    if (clnt_call(c, G_CREATE, (xdrproc_t)xdr_g_res_args, (char *)&args, (xdrproc_t)xdr_g_create_reply,
                  (char *)&r, tmo) != RPC_SUCCESS) {
      printf("err -2 %s\n", clnt_sperror(c, "create"));
      return 1;
    }
    if (r.status == 2) return err(&r.g_create_reply_u.err);
    printf("ok ");
    print_rid(&r.g_create_reply_u.ok.rid);
    printf("\n");
  } else if (strcmp(op, "update") == 0 && argc >= i + 6) {
    g_res_args args;
    g_update_reply r;
    memset(&args, 0, sizeof args);
    memset(&r, 0, sizeof r);
    hexid(argv[i + 2], &args.res.rid);
    args.res.rid.seq = (unsigned)strtoul(argv[i + 3], NULL, 10);
    args.res.attrs = attr("comment", argv[i + 5], attr("name", argv[i + 4], attr("type", "svc thing", NULL)));
    if (clnt_call(c, G_UPDATE, (xdrproc_t)xdr_g_res_args, (char *)&args, (xdrproc_t)xdr_g_update_reply,
                  (char *)&r, tmo) != RPC_SUCCESS) {
      printf("err -2 %s\n", clnt_sperror(c, "update"));
      return 1;
    }
    if (r.status == 2) return err(&r.g_update_reply_u.err);
    printf("ok ");
    print_rid(&r.g_update_reply_u.ok);
    printf("\n");
  } else if (strcmp(op, "query") == 0 && argc >= i + 3) {
    g_getids_args ga;
    g_getids_reply gr;
    g_retrieve_args ra;
    g_retrieve_reply rr;
    g_resnode *n;
    int count = 0;
    memset(&ga, 0, sizeof ga);
    memset(&gr, 0, sizeof gr);
    ga.max = 100;
    /* The first query node lives on the stack and the second on the heap; the name and the type go
       out as one list. */
    ga.query.name = "name";
    ga.query.values = val(argv[i + 2]);
    ga.query.next = attr("type", "svc thing", NULL);
    if (clnt_call(c, G_GETIDS, (xdrproc_t)xdr_g_getids_args, (char *)&ga, (xdrproc_t)xdr_g_getids_reply,
                  (char *)&gr, tmo) != RPC_SUCCESS) {
      printf("err -2 %s\n", clnt_sperror(c, "getids"));
      return 1;
    }
    if (gr.status == 2) return err(&gr.g_getids_reply_u.err);
    if (gr.g_getids_reply_u.ok.ids == NULL) {
      printf("ok 0\n");
      return 0;
    }
    memset(&ra, 0, sizeof ra);
    memset(&rr, 0, sizeof rr);
    /* This copies the head node only. Pointers inside it still refer to what was decoded into gr,
       so gr's data must outlive the retrieve call. */
    ra.ids = *gr.g_getids_reply_u.ok.ids;
    if (clnt_call(c, G_RETRIEVE, (xdrproc_t)xdr_g_retrieve_args, (char *)&ra, (xdrproc_t)xdr_g_retrieve_reply,
                  (char *)&rr, tmo) != RPC_SUCCESS) {
      printf("err -2 %s\n", clnt_sperror(c, "retrieve"));
      return 1;
    }
    if (rr.status == 2) return err(&rr.g_retrieve_reply_u.err);
    /* The count is printed ahead of the entries, hence a separate pass over the list. */
    for (n = rr.g_retrieve_reply_u.ok.resources; n != NULL; n = n->next) ++count;
    printf("ok %d", count);
    for (n = rr.g_retrieve_reply_u.ok.resources; n != NULL; n = n->next) {
      g_attr *x;
      printf(" ");
      print_rid(&n->res.rid);
      for (x = n->res.attrs; x != NULL; x = x->next)
        if (strcmp(x->name, "comment") == 0 && x->values != NULL) printf(" %s", x->values->text);
    }
    printf("\n");
  } else if (strcmp(op, "delete") == 0 && argc >= i + 4) {
    g_res_args args;
    g_delete_reply r;
    memset(&args, 0, sizeof args);
    memset(&r, 0, sizeof r);
    hexid(argv[i + 2], &args.res.rid);
    args.res.rid.seq = (unsigned)strtoul(argv[i + 3], NULL, 10);
    if (clnt_call(c, G_DELETE, (xdrproc_t)xdr_g_res_args, (char *)&args, (xdrproc_t)xdr_g_delete_reply,
                  (char *)&r, tmo) != RPC_SUCCESS) {
      printf("err -2 %s\n", clnt_sperror(c, "delete"));
      return 1;
    }
    if (r.status == 2) return err(&r.g_delete_reply_u.err);
    printf("ok\n");
  } else {
    return 2;
  }
  /* clnt_destroy doesn't release the credential, and c can't be read after it, so this comes
     first. */
  auth_destroy(c->cl_auth);
  clnt_destroy(c);
  return 0;
}
