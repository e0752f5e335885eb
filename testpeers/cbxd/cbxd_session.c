/* Session procedures of the stand-in cbxd (program 390103 version 2) on
 * libtirpc's svc and the rpcgen codecs of cbxdsave.x:
 *   1, 15  start a session: a session id (100 + n), the size to use (the
 *          estimate + 1) and the approved save time (the suggested time,
 *          or now, plus --time-offset);
 *   2      ends it: size = bytes received, files = save calls; a save
 *          session with a store then writes the index entries of its save
 *          set: every save file of STORE/<ssid>.ss (header, sections, end)
 *          becomes one entry at the index daemon (--fx-host), stored in an
 *          index session of the session's client that is committed, as the
 *          server records a save it received; a stream that does not parse
 *          to its end answers status 1 and stores nothing;
 *   3      save: reads the session id, then every byte up to the end of the
 *          record, which it appends to STORE/<ssid>.ss; answers a
 *          save_reply of status 0.
 * A save session with a store gets the first ssid from 7000 on that names
 * no stream file (the file is made empty at the start), and an approved
 * time that no save set of the store's table (STORE/ss.tab, shared with the
 * media daemon) has; its line "ssid savetime 0 name" is added there, so
 * that the media database and the recover side find the save set;
 *   31     PROCUNAVAIL (as any other unknown procedure).
 * Requests are written to DIR/events.log, one line each, with the hex of
 * the arguments as rpcgen re-encodes them, so that tests compare them with
 * what an independent encoder predicts. Flavour 30013 is accepted.
 * Procedure 120 for the service "cbxindexd" names the stand-in index
 * daemon: host, program 390105, version 5, "tcp"; procedure 122 adds the
 * attributes of --store-index and --cutoff to the parameters it echoes.
 *
 * Switches:
 *   --dir DIR          events log directory (default: none written)
 *   --store DIR        save-set streams of indirect saves, DIR/<ssid>.ss
 *   --register         registers 390103 v2 with the port mapper
 *   --no-pools         procedure 15 answers PROCUNAVAIL
 *   --time-offset S    approved time = suggested (or now) + S (default 0)
 *   --fail-start       procedures 1 and 15 answer status 1
 *   --fail-end         procedure 2 answers status 1
 *   --no-direct        procedure 122 is refused with an authentication error
 *   --store-index V    "store index entries" = V in the 122 answer
 *   --cutoff V         "SS cutoff size" = V in the 122 answer
 *   --fx-host H        host of the index daemon named for "cbxindexd"
 *   --indirect-saves   procedure 122 for "cbxmmd" in mode save is refused
 *                      with an authentication error (saves go through this
 *                      server; browsing and recovers stay direct)
 */
#include <errno.h>
#include <rpc/pmap_clnt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cbxd_session.h"
#include "cbxdsave.h"
#include "cbxindexd.h"

static const char *ev_dir, *store_dir;
static int reg, no_pools, fail_start, fail_end, no_direct;
static long time_offset;
static const char *store_index_value, *cutoff_value;
const char *session_fx_host = "127.0.0.1";
int session_no_direct;
int session_indirect_saves;
static FILE *events;

/* Sessions of this life, as many as are started. */
static struct session {
  int open;
  int mode;
  unsigned ssid;
  unsigned long long bytes;
  int saves;
  char *client;
} *sess;
static unsigned next_ssid = 7000;
static int nsess, cap_sess;

static void note(const char *fmt, ...) {
  if (!events) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(events, fmt, ap);
  va_end(ap);
  fputc('\n', events);
  fflush(events);
}

/* The hex of a record as the rpcgen codec encodes it. */
static void note_hex(const char *what, xdrproc_t codec, void *rec) {
  static char buf[65536];
  static char hex[2 * sizeof buf + 1];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  if (!codec(&x, rec)) {
    note("%s encode-failed", what);
    return;
  }
  u_int n = xdr_getpos(&x);
  for (u_int i = 0; i < n; ++i) sprintf(hex + 2 * i, "%02x", (unsigned char)buf[i]);
  hex[2 * n] = 0;
  note("%s %s", what, hex);
}

int session_option(const char *opt, const char *val) {
  if (strcmp(opt, "--dir") == 0) ev_dir = val;
  else if (strcmp(opt, "--store") == 0) store_dir = val;
  else if (strcmp(opt, "--time-offset") == 0) time_offset = atol(val);
  else if (strcmp(opt, "--store-index") == 0) store_index_value = val;
  else if (strcmp(opt, "--cutoff") == 0) cutoff_value = val;
  else if (strcmp(opt, "--fx-host") == 0) session_fx_host = val;
  else if (strcmp(opt, "--register") == 0) reg = 1;
  else if (strcmp(opt, "--no-pools") == 0) no_pools = 1;
  else if (strcmp(opt, "--fail-start") == 0) fail_start = 1;
  else if (strcmp(opt, "--fail-end") == 0) fail_end = 1;
  else if (strcmp(opt, "--no-direct") == 0) no_direct = session_no_direct = 1;
  else if (strcmp(opt, "--indirect-saves") == 0) session_indirect_saves = 1;
  else return 0;
  /* The flags take no value. */
  return strcmp(opt, "--register") == 0 || strcmp(opt, "--no-pools") == 0 || strcmp(opt, "--fail-start") == 0 ||
                 strcmp(opt, "--fail-end") == 0 || strcmp(opt, "--no-direct") == 0 ||
                 strcmp(opt, "--indirect-saves") == 0
             ? 1
             : 2;
}

static enum auth_stat accept_vrdn(struct svc_req *rq, struct rpc_msg *msg) {
  note("auth 30013 proc %u len %u", (unsigned)rq->rq_proc, msg->rm_call.cb_cred.oa_length);
  rq->rq_xprt->xp_verf.oa_flavor = AUTH_NONE;
  rq->rq_xprt->xp_verf.oa_length = 0;
  return AUTH_OK;
}

void session_init(SVCXPRT *x) {
  if (ev_dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/events.log", ev_dir);
    events = fopen(path, "a");
  }
  svc_auth_reg(30013, accept_vrdn);
  if (reg) {
    pmap_unset(SV_CBXDPROG, SV_CBXDVERS);
    if (!pmap_set(SV_CBXDPROG, SV_CBXDVERS, IPPROTO_TCP, x->xp_port)) fprintf(stderr, "cbxd: pmap_set failed\n");
  }
}

/* Adds name = value to the attribute chain of the echoed parameters. */
static void add_attr(g_attr **list, const char *name, const char *value) {
  g_attr *a = calloc(1, sizeof *a);
  a->name = strdup(name);
  a->values = calloc(1, sizeof *a->values);
  a->values->text = strdup(value);
  a->next = *list;
  *list = a;
}

void session_parms_attrs(g_attr **list) {
  if (store_index_value) add_attr(list, "store index entries", store_index_value);
  if (cutoff_value) add_attr(list, "SS cutoff size", cutoff_value);
}

static int file_exists(unsigned ssid) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
  FILE *f = fopen(path, "rb");
  if (f) fclose(f);
  return f != NULL;
}

/* 1 when the store's table lists a save set saved at `t`. */
static int time_taken(int t) {
  char path[4096];
  snprintf(path, sizeof path, "%s/ss.tab", store_dir);
  FILE *f = fopen(path, "r");
  if (f == NULL) return 0;
  char line[512];
  unsigned id, when;
  int taken = 0;
  while (!taken && fgets(line, sizeof line, f))
    if (sscanf(line, "%u %u", &id, &when) == 2 && (int)when == t) taken = 1;
  fclose(f);
  return taken;
}

/* A save set of this server's own: a new ssid, an empty stream file, an
 * unused save time and its line in the table. 0 on failure. */
static int new_saveset(struct session *s, int *approved, const char *name) {
  for (int i = 0; i < 100000 && file_exists(next_ssid); ++i) ++next_ssid;
  s->ssid = next_ssid++;
  for (int i = 0; i < 100000 && time_taken(*approved); ++i) ++*approved;
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, s->ssid);
  FILE *f = fopen(path, "wb");
  if (f == NULL) return 0;
  fclose(f);
  snprintf(path, sizeof path, "%s/ss.tab", store_dir);
  if ((f = fopen(path, "a")) == NULL) return 0;
  fprintf(f, "%u %u 0 %s\n", s->ssid, (unsigned)*approved, name && name[0] ? name : "-");
  fclose(f);
  return 1;
}

static void start(SVCXPRT *xp, int pools, sv_ctxstart *req, const char *client) {
  sv_ctxinfo r;
  memset(&r, 0, sizeof r);
  if (!fail_start && nsess == cap_sess) {
    int cap = cap_sess ? 2 * cap_sess : 64;
    struct session *grown = realloc(sess, (size_t)cap * sizeof *sess);
    if (grown) {
      memset(grown + cap_sess, 0, (size_t)(cap - cap_sess) * sizeof *sess);
      sess = grown;
      cap_sess = cap;
    }
  }
  if (fail_start || nsess == cap_sess) {
    r.status.status = 1;
    r.status.sv_stat_u.err.number = 1;
    r.status.sv_stat_u.err.text = "start refused %s %n";
  } else {
    int n = nsess++;
    sess[n].open = 1;
    sess[n].mode = req->mode;
    sess[n].client = strdup(client ? client : "");
    r.w1 = 100 + n;
    r.w2 = req->esize + 1;
    r.w3 = (int)((req->stime ? req->stime : (long)time(NULL)) + time_offset);
    if (store_dir && req->mode == 0) {
      if (!new_saveset(&sess[n], &r.w3, req->ssname)) {
        r.status.status = 1;
        r.status.sv_stat_u.err.number = 1;
        r.status.sv_stat_u.err.text = "cannot start a save set";
      }
    } else {
      sess[n].ssid = next_ssid++;
    }
    note("session %d ssid %u approved %d", r.w1, sess[n].ssid, r.w3);
  }
  (void)pools;
  svc_sendreply(xp, (xdrproc_t)xdr_sv_ctxinfo, (char *)&r);
}

static int session_index(int id) {
  int n = id - 100;
  return n >= 0 && n < nsess && sess[n].open ? n : -1;
}

/* Argument codec of procedure 3: the session id, then the rest of the
 * record, appended to the save set's file. */
static FILE *save_out;
static int save_session;
static unsigned long long save_bytes;
static bool_t read_save(XDR *x, int *id) {
  if (!xdr_int(x, id)) return FALSE;
  save_session = *id;
  save_bytes = 0;
  int n = session_index(*id);
  save_out = NULL;
  if (n >= 0 && store_dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%u.ss", store_dir, sess[n].ssid);
    save_out = fopen(path, "ab");
  }
  char word[4];
  while (XDR_GETBYTES(x, word, 4)) {
    if (save_out) fwrite(word, 1, 4, save_out);
    save_bytes += 4;
  }
  if (save_out) fclose(save_out);
  save_out = NULL;
  return TRUE;
}

/* The index entries of a save set's stream, stored at the index daemon in
 * one committed session of `client`: each save file's record as its header
 * holds it, with its length in the stream. 0 when the stream parsed to its
 * end and every entry was stored, else -1 (nothing committed). */
static int index_saveset(unsigned ssid, const char *client) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
  FILE *f = fopen(path, "rb");
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  CLIENT *c = clnt_create(session_fx_host, F_PROG, F_VERS, "tcp");
  if (c == NULL) {
    fclose(f);
    return -1;
  }
  struct timeval tv = {25, 0};
  f_start_args sa = {(char *)client, 0, 1};
  f_start_res sr;
  memset(&sr, 0, sizeof sr);
  int rc = -1, stored = 0;
  XDR x;
  xdrstdio_create(&x, f, XDR_DECODE);
  if (clnt_call(c, 1, (xdrproc_t)xdr_f_start_args, (char *)&sa, (xdrproc_t)xdr_f_start_res, (char *)&sr, tv) ==
          RPC_SUCCESS &&
      sr.status == 0) {
    int ok = 1;
    while (ok) {
      const long at = ftell(f);
      if (at == size) break; /* a stream without its final zero word */
      int more = 0, magic = 0, word3 = 0;
      if (!xdr_int(&x, &more)) {
        ok = 0;
        break;
      }
      if (more == 0) break;
      f_store_args st;
      memset(&st, 0, sizeof st);
      if (!xdr_int(&x, &magic) || magic != 0x03175800 || !xdr_int(&x, &word3) || !xdr_f_saverec(&x, &st.rec)) {
        xdr_free((xdrproc_t)xdr_f_saverec, (char *)&st.rec);
        ok = 0;
        break;
      }
      /* Sections up to the end section {0, 0}, then the checksum word. */
      for (;;) {
        unsigned type = 0, len = 0;
        if (!xdr_u_int(&x, &type) || !xdr_u_int(&x, &len)) {
          ok = 0;
          break;
        }
        if (type == 0) {
          unsigned sum;
          if (len != 0 || !xdr_u_int(&x, &sum)) ok = 0;
          break;
        }
        if (fseek(f, (long)((len + 3u) & ~3u), SEEK_CUR) != 0 || ftell(f) > size) {
          ok = 0;
          break;
        }
      }
      if (ok) {
        st.rec.length = (unsigned)(ftell(f) - at);
        st.handle = sr.f_start_res_u.handle;
        f_cbxstat r;
        memset(&r, 0, sizeof r);
        if (clnt_call(c, 3, (xdrproc_t)xdr_f_store_args, (char *)&st, (xdrproc_t)xdr_f_cbxstat, (char *)&r, tv) !=
                RPC_SUCCESS ||
            r.status != 0)
          ok = 0;
        else
          ++stored;
        xdr_free((xdrproc_t)xdr_f_cbxstat, (char *)&r);
      }
      st.handle.f_handle_len = 0;
      st.handle.f_handle_val = NULL;
      xdr_free((xdrproc_t)xdr_f_saverec, (char *)&st.rec);
    }
    f_end_args ea = {sr.f_start_res_u.handle, ok ? 1 : 0};
    f_cbxstat r;
    memset(&r, 0, sizeof r);
    if (clnt_call(c, 2, (xdrproc_t)xdr_f_end_args, (char *)&ea, (xdrproc_t)xdr_f_cbxstat, (char *)&r, tv) ==
            RPC_SUCCESS &&
        r.status == 0 && ok)
      rc = 0;
    xdr_free((xdrproc_t)xdr_f_cbxstat, (char *)&r);
  }
  note("index %u entries %d %s", ssid, stored, rc == 0 ? "committed" : "failed");
  xdr_free((xdrproc_t)xdr_f_start_res, (char *)&sr);
  xdr_destroy(&x);
  fclose(f);
  clnt_destroy(c);
  return rc;
}

int session_dispatch(struct svc_req *rq, SVCXPRT *xp) {
  switch (rq->rq_proc) {
    case 1:
    case 15: {
      if (rq->rq_proc == 15 && no_pools) {
        note("start15 procunavail");
        svcerr_noproc(xp);
        return 1;
      }
      if (rq->rq_proc == 15) {
        sv_start_pools_args a;
        memset(&a, 0, sizeof a);
        if (!svc_getargs(xp, (xdrproc_t)xdr_sv_start_pools_args, (char *)&a)) {
          svcerr_decode(xp);
          return 1;
        }
        note_hex("start15", (xdrproc_t)xdr_sv_start_pools_args, &a);
        start(xp, 1, &a.req.start, a.client);
        svc_freeargs(xp, (xdrproc_t)xdr_sv_start_pools_args, (char *)&a);
      } else {
        sv_start_args a;
        memset(&a, 0, sizeof a);
        if (!svc_getargs(xp, (xdrproc_t)xdr_sv_start_args, (char *)&a)) {
          svcerr_decode(xp);
          return 1;
        }
        note_hex("start1", (xdrproc_t)xdr_sv_start_args, &a);
        start(xp, 0, &a.req, a.client);
        svc_freeargs(xp, (xdrproc_t)xdr_sv_start_args, (char *)&a);
      }
      return 1;
    }
    case 2: {
      int id = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_int, (char *)&id)) {
        svcerr_decode(xp);
        return 1;
      }
      int n = session_index(id);
      sv_ctxinfo r;
      memset(&r, 0, sizeof r);
      note("end %d", id);
      if (n < 0 || fail_end) {
        r.status.status = 1;
        r.status.sv_stat_u.err.number = 20000 + 1;
        r.status.sv_stat_u.err.text = n < 0 ? "unknown session %s" : "end refused %s %n";
      } else if (store_dir && sess[n].mode == 0 && index_saveset(sess[n].ssid, sess[n].client) != 0) {
        r.status.status = 1;
        r.status.sv_stat_u.err.number = 20000 + 1;
        r.status.sv_stat_u.err.text = "the save set's index entries could not be stored";
        sess[n].open = 0;
      } else {
        r.w1 = (int)sess[n].bytes;
        r.w2 = sess[n].saves;
        r.w3 = 0;
        sess[n].open = 0;
      }
      svc_sendreply(xp, (xdrproc_t)xdr_sv_ctxinfo, (char *)&r);
      return 1;
    }
    case 3: {
      int id = 0;
      if (!svc_getargs(xp, (xdrproc_t)read_save, (char *)&id)) {
        svcerr_decode(xp);
        return 1;
      }
      int n = session_index(id);
      sv_save_reply r;
      memset(&r, 0, sizeof r);
      note("save %d bytes %llu", id, save_bytes);
      if (n < 0) {
        r.status.status = 1;
        r.status.sv_stat_u.err.number = 20000 + 1;
        r.status.sv_stat_u.err.text = "unknown session %s";
      } else {
        sess[n].bytes += save_bytes;
        sess[n].saves++;
      }
      svc_sendreply(xp, (xdrproc_t)xdr_sv_save_reply, (char *)&r);
      return 1;
    }
    default:
      return 0;
  }
}
