/* The recover side of the stand-in cbxd (procedures 12, 13, 14, 16, 31 of
 * program 390103 version 2), with the rpcgen codecs of cbxdrec.x.
 *
 *   --store DIR     save streams are DIR/<ssid>.ss (as the media daemon
 *                   stored them); a recover start writes the slices of its
 *                   list to DIR/rs<sid>.lst ("ssid offset length" lines) for
 *                   the media daemon, and each call is logged to DIR/cbxd.log
 *   --recs FILE     the saved file versions (an XDR rc_recs) that lookups
 *                   and version lists answer from
 *   --many N        version lists answer N versions of the first match
 *   --volumes MODE  procedure 31: "short" answers one disposition fewer than
 *                   asked, "none" answers RPC_PROCUNAVAIL
 *   --rs-host H     host named in the recover start's media location ("-":
 *                   none); the default is 127.0.0.1
 *   --rs-vers V     version word of the media location (default 5)
 *   --pmap PORT     registers program 390103 version 2 over TCP at PORT
 *                   with the port mapper
 *
 * A recover list names its pieces by clist triples {ssid, offset, length};
 * the media session id of a recover start is the first piece's ssid. A
 * triple {offset, length, 0} (the backup API's: the object's place in its
 * save set) names the save set the media daemon's table (STORE/ss.tab)
 * lists with the list's save time (its first word). A piece that reaches
 * the end of its save set is followed by the save sets that continue it,
 * whole. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dirent.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>

#include "cbxdrec.h"

static const char *store_dir;
static const char *rs_host = "127.0.0.1";
static int rs_vers = 5;
static int many;
static int volumes_mode; /* 0 answer, 1 short, 2 unavailable */
static rc_recs recs;

static void rlog(const char *fmt, ...) {
  if (store_dir == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/cbxd.log", store_dir);
  FILE *f = fopen(path, "a");
  if (f == NULL) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

/* The media daemon's table of the save sets it started (STORE/ss.tab, one
 * line "ssid savetime prev name" each): the save set saved at `savetime`,
 * or the one that continues `prev`; 0 when none. */
static unsigned int table_find(unsigned int savetime, unsigned int prev) {
  if (store_dir == NULL) return 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/ss.tab", store_dir);
  FILE *f = fopen(path, "r");
  if (f == NULL) return 0;
  char line[512];
  unsigned id, when, before, found = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "%u %u %u", &id, &when, &before) == 3 && (prev ? before == prev : when == savetime)) found = id;
  fclose(f);
  return found;
}

static long stream_size(unsigned int ssid) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir ? store_dir : ".", ssid);
  FILE *f = fopen(path, "rb");
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fclose(f);
  return n;
}

/* The save set of a backup API triple: by the media daemon's table of save
 * sets (save times are unique there), else the stored stream whose
 * save-file header at `offset` carries `savetime` (streams this cbxd stored
 * itself); 0 when none. */
static unsigned int ssid_at(unsigned int offset, unsigned int savetime) {
  if (store_dir == NULL) return 0;
  unsigned int by_table = table_find(savetime, 0);
  if (by_table != 0) return by_table;
  DIR *d = opendir(store_dir);
  if (d == NULL) return 0;
  unsigned int found = 0;
  struct dirent *e;
  while (found == 0 && (e = readdir(d)) != NULL) {
    unsigned int id;
    char tail[8];
    if (sscanf(e->d_name, "%u.s%7s", &id, tail) != 2 || strcmp(tail, "s") != 0) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", store_dir, e->d_name);
    FILE *f = fopen(path, "rb");
    if (f == NULL) continue;
    unsigned char h[24];
    if (fseek(f, (long)offset, SEEK_SET) == 0 && fread(h, 1, sizeof h, f) == sizeof h) {
      unsigned int more = (unsigned)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
      unsigned int when = (unsigned)h[20] << 24 | h[21] << 16 | h[22] << 8 | h[23];
      if (more == 1 && when == savetime) found = id;
    }
    fclose(f);
  }
  closedir(d);
  return found;
}

static void load_recs(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return;
  XDR x;
  xdrstdio_create(&x, f, XDR_DECODE);
  memset(&recs, 0, sizeof recs);
  if (!xdr_rc_recs(&x, &recs)) memset(&recs, 0, sizeof recs);
  xdr_destroy(&x);
  fclose(f);
}

int recover_option(const char *name, const char *value) {
  if (strcmp(name, "--store") == 0) store_dir = value;
  else if (strcmp(name, "--recs") == 0) load_recs(value);
  else if (strcmp(name, "--many") == 0) many = atoi(value);
  else if (strcmp(name, "--volumes") == 0) volumes_mode = strcmp(value, "short") == 0 ? 1 : strcmp(value, "none") == 0 ? 2 : 0;
  else if (strcmp(name, "--rs-host") == 0) rs_host = strcmp(value, "-") == 0 ? "" : value;
  else if (strcmp(name, "--rs-vers") == 0) rs_vers = atoi(value);
  else if (strcmp(name, "--pmap") == 0) {
    pmap_unset(390103, 2);
    pmap_set(390103, 2, IPPROTO_TCP, (unsigned short)atoi(value));
  }
  else return 0;
  return 1;
}

static int matches(const rc_named *n, const rc_key *key, const rc_qtime *t) {
  if (key == NULL || key->kind != 0 || key->rc_key_u.name == NULL) return 0;
  if (strcmp(n->name, key->rc_key_u.name) != 0) return 0;
  return t->kind == 0 || n->rec.savetime <= t->rc_qtime_u.time;
}

/* The slices of a recover list, appended to `out` (realloc'ed). */
static char *slices(rc_rlist *l, size_t *len) {
  char *out = NULL;
  *len = 0;
  for (; l != NULL; l = l->next)
    for (rc_rchnk *c = l->chunks; c != NULL; c = c->next)
      for (u_int i = 0; i < c->pieces.pieces_len; ++i) {
        unsigned int *w = c->pieces.pieces_val[i].w;
        char path[4096];
        snprintf(path, sizeof path, "%s/%u.ss", store_dir ? store_dir : ".", w[0]);
        FILE *f = fopen(path, "rb");
        if (f == NULL) continue;
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        long off = (long)w[1], n = w[2] ? (long)w[2] : size - off;
        if (off > size) off = size;
        if (off + n > size) n = size - off;
        out = realloc(out, *len + (size_t)n + 4);
        fseek(f, off, SEEK_SET);
        *len += fread(out + *len, 1, (size_t)n, f);
        fclose(f);
      }
  return out;
}

static char *retrieve_bytes;
static size_t retrieve_len;

/* The reply of procedure 12: the status, then the stream's raw bytes in
 * the same record, ended by a zero word (no further file). */
static bool_t xdr_retrieve_out(XDR *x, void *unused) {
  int status = 0;
  unsigned int zero = 0;
  (void)unused;
  if (!xdr_int(x, &status)) return FALSE;
  if (retrieve_len && !XDR_PUTBYTES(x, retrieve_bytes, (u_int)retrieve_len)) return FALSE;
  return xdr_u_int(x, &zero);
}

#define RGETARGS(type, var)                                     \
  type var;                                                     \
  memset(&var, 0, sizeof var);                                  \
  if (!svc_getargs(xp, (xdrproc_t)xdr_##type, (char *)&var)) {  \
    svcerr_decode(xp);                                          \
    return 1;                                                   \
  }
#define RFREEARGS(type, var) svc_freeargs(xp, (xdrproc_t)xdr_##type, (char *)&var)

int recover_dispatch(struct svc_req *rq, SVCXPRT *xp) {
  switch (rq->rq_proc) {
    case 12: {
      RGETARGS(rc_retrieve_args, a);
      retrieve_bytes = slices(a.list, &retrieve_len);
      rlog("retrieve %u bytes %lu", a.session_id, (unsigned long)retrieve_len);
      svc_sendreply(xp, (xdrproc_t)xdr_retrieve_out, NULL);
      free(retrieve_bytes);
      retrieve_bytes = NULL;
      RFREEARGS(rc_retrieve_args, a);
      return 1;
    }
    case 13: {
      RGETARGS(rc_versions_args, a);
      rc_versions_reply r;
      static rc_verlist list[100];
      static char disp[] = "vol1";
      memset(&r, 0, sizeof r);
      rlog("versions %u %s count %d", a.session_id,
           a.key && a.key->kind == 0 && a.key->rc_key_u.name ? a.key->rc_key_u.name : "-", a.count);
      u_int n = 0;
      for (u_int i = 0; i < recs.recs.recs_len && n < 100 && (int)n < a.count; ++i) {
        if (!matches(&recs.recs.recs_val[i], a.key, &a.time)) continue;
        int copies = many > 0 ? many : 1;
        for (int k = 0; k < copies && n < 100 && (int)n < a.count; ++k) {
          list[n].disp.kind = 0;
          list[n].disp.name = disp;
          list[n].rec = &recs.recs.recs_val[i].rec;
          ++n;
        }
        if (many > 0) break;
      }
      r.versions.versions_len = n;
      r.versions.versions_val = list;
      svc_sendreply(xp, (xdrproc_t)xdr_rc_versions_reply, (char *)&r);
      RFREEARGS(rc_versions_args, a);
      return 1;
    }
    case 14: {
      RGETARGS(rc_lookup_args, a);
      rc_lookup_reply r;
      memset(&r, 0, sizeof r);
      for (u_int i = 0; i < recs.recs.recs_len; ++i) {
        rc_named *n = &recs.recs.recs_val[i];
        if (matches(n, a.key, &a.time) && (r.rec == NULL || n->rec.savetime > r.rec->savetime)) r.rec = &n->rec;
      }
      rlog("lookup %u %s %s", a.session_id,
           a.key && a.key->kind == 0 && a.key->rc_key_u.name ? a.key->rc_key_u.name : "-", r.rec ? "found" : "none");
      svc_sendreply(xp, (xdrproc_t)xdr_rc_lookup_reply, (char *)&r);
      RFREEARGS(rc_lookup_args, a);
      return 1;
    }
    case 16: {
      RGETARGS(rc_rstart_args, a);
      /* Triples of the backup API: find their save set in the store. */
      for (rc_rlist *p = a.list ? *a.list : NULL; p != NULL; p = p->next)
        for (rc_rchnk *c = p->chunks; c != NULL; c = c->next)
          for (u_int i = 0; i < c->pieces.pieces_len; ++i) {
            unsigned int *w = c->pieces.pieces_val[i].w;
            unsigned int ssid = w[2] == 0 ? ssid_at(w[0], (unsigned)p->w1) : 0;
            if (ssid != 0) {
              w[2] = w[1];
              w[1] = w[0];
              w[0] = ssid;
            }
          }
      rc_rstart_reply r;
      static rc_rsinfo info;
      memset(&r, 0, sizeof r);
      memset(&info, 0, sizeof info);
      rc_rlist *l = a.list ? *a.list : NULL;
      unsigned int sid = 0;
      char path[4096];
      snprintf(path, sizeof path, "%s/rs.tmp", store_dir ? store_dir : ".");
      FILE *f = fopen(path, "w");
      for (rc_rlist *p = l; p != NULL; p = p->next)
        for (rc_rchnk *c = p->chunks; c != NULL; c = c->next)
          for (u_int i = 0; i < c->pieces.pieces_len; ++i) {
            unsigned int *w = c->pieces.pieces_val[i].w;
            if (sid == 0) sid = w[0];
            if (f) fprintf(f, "%u %u %u\n", w[0], w[1], w[2]);
            /* A piece that reaches the end of its save set goes on in the
             * save sets that continue it, as the server serves them. */
            long size = stream_size(w[0]);
            unsigned int at = w[0];
            int hops = 0;
            if (size >= 0 && (w[2] == 0 || (long)w[1] + (long)w[2] >= size))
              for (unsigned int next; hops < 1000 && (next = table_find(0, at)) != 0; at = next, ++hops) {
                if (f) fprintf(f, "%u 0 0\n", next);
                rlog("rstart continued %u by %u", at, next);
              }
          }
      if (f) {
        fclose(f);
        char final[4096];
        snprintf(final, sizeof final, "%s/rs%u.lst", store_dir ? store_dir : ".", sid);
        rename(path, final);
      }
      rlog("rstart %u word %d sid %u", a.session_id, a.word, sid);
      info.name = (char *)rs_host;
      info.w1 = rs_vers;
      info.w2 = (int)sid;
      r.err.text = "";
      r.info = &info;
      svc_sendreply(xp, (xdrproc_t)xdr_rc_rstart_reply, (char *)&r);
      RFREEARGS(rc_rstart_args, a);
      return 1;
    }
    case 31: {
      if (volumes_mode == 2) {
        rlog("volumes unavailable");
        svcerr_noproc(xp);
        return 1;
      }
      RGETARGS(rc_volumes_args, a);
      rc_volumes_reply r;
      memset(&r, 0, sizeof r);
      u_int n = a.questions.questions_len;
      rlog("volumes %u questions %u", a.session_id, n);
      if (volumes_mode == 1 && n > 0) --n;
      r.answers.answers_len = n;
      r.answers.answers_val = calloc(n ? n : 1, sizeof(rc_disp));
      char(*names)[32] = calloc(n ? n : 1, 32);
      for (u_int i = 0; i < n; ++i) {
        snprintf(names[i], 32, "vol.%u.%u", a.questions.questions_val[i].w[0], a.questions.questions_val[i].w[1]);
        r.answers.answers_val[i].kind = 1;
        r.answers.answers_val[i].name = names[i];
      }
      svc_sendreply(xp, (xdrproc_t)xdr_rc_volumes_reply, (char *)&r);
      free(r.answers.answers_val);
      free(names);
      RFREEARGS(rc_volumes_args, a);
      return 1;
    }
    default: return 0;
  }
}
