/* Stand-in file-index daemon (program 390105 version 5) on libtirpc's
 * service side with the rpcgen codecs of cbxindexd.x. It keeps one
 * in-memory index of save records per client: stores and deletes of a
 * session are applied only when the session ends with mode 1 or 2 (mode 0
 * drops them), so an entry is visible only after the session's commit.
 * Lookups answer pages of at most the count asked, with a 32-byte position
 * (the next entry's number in its first word). It accepts flavour 30013
 * besides AUTH_UNIX and AUTH_NONE and writes one line per call to
 * DIR/events.log.
 *
 *   cbxindexd --dir DIR [--register] [--port P]
 *             [--busy N]   the first N starts answer the busy error (-13)
 *             [--busy-delete N]  the first N client deletes answer it too
 *             [--noentry]  a lookup that finds nothing at all answers the
 *                          record store's "no entry" (error type 4, 40001)
 *
 * Time matches: kind 1 the save time itself, 5 at or after, 6 at or before.
 *
 * A purge start (kind 2) for a client without an index answers the SYSTEM
 * error of code 2 (10002).
 * Prints "port=<port>" once it serves. */
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standin.h"

#include "cbxindexd.h"

/* Holds the default or a pointer into argv; main passes it to standin_open_events. */
static const char *dir = ".";
/* Countdowns of busy answers still to give: with --busy 2 the first two starts fail with -13 and
   the third goes on to the normal checks. */
static int busy, busy_delete;
static int noentry;



/* Entries: committed ones are visible; pending ones belong to a session. */
#define MAXENT 4096
#define MAXSESS 32
/* A store goes from E_FREE to E_PENDING_ADD and becomes E_LIVE at commit; a delete turns E_LIVE
   into E_PENDING_DEL, and the commit frees the slot. E_FREE has to stay the first value, 0,
   because static storage and the memset in drop both mark a slot free by zeroing it. */
enum { E_FREE, E_LIVE, E_PENDING_ADD, E_PENDING_DEL };
/* One slot of the index. While an add or delete is pending, session is the number of the session
   that will settle it; afterwards it is -1. The slot owns both client, a copy of its own, and rec,
   which is heap memory with its decoded contents; drop releases them. */
struct entry {
  int state;
  int session;
  char *client;
  f_store_args *rec; /* kept as decoded */
};
static struct entry ents[MAXENT];
/* The slot number is what the client holds as its handle. A session lasts until procedure 2 ends
   it, and its number is then given out again. */
struct session {
  int open;
  char *client;
  int kind;
};
static struct session sess[MAXSESS];

/* Turns a handle back into a slot number: four bytes in network order, so 00 00 00 03 is session
   3. A wrong length, a number out of range or a closed slot gives -1, which callers must check
   before they index sess. */
static int session_of(f_handle *h) {
  if (h->f_handle_len != 4) return -1;
  unsigned n;
  memcpy(&n, h->f_handle_val, 4);
  n = ntohl(n);
  if (n >= MAXSESS || !sess[n].open) return -1;
  return (int)n;
}

/* Pending entries count too, so a client whose first stores are not yet committed is already
   known. */
static int client_known(const char *c) {
  for (int i = 0; i < MAXENT; ++i)
    if (ents[i].state != E_FREE && strcmp(ents[i].client, c) == 0) return 1;
  return 0;
}

/* Committed entries, also those a session's uncommitted delete names. */
static int visible(const struct entry *e) { return e->state == E_LIVE || e->state == E_PENDING_DEL; }

/* An entry must pass every condition the query sets; an empty name, a null fid and time kind 0
   each set none. Visibility is not tested here, so callers check the state first, which also keeps
   free slots with their null client away from strcmp. */
static int matches(struct entry *e, const char *client, f_query *q) {
  if (strcmp(e->client, client) != 0) return 0;
  if (q->name[0] && strcmp(e->rec->rec.name, q->name) != 0) return 0;
  /* The lengths are compared first, so memcmp never reads past the shorter of the two ids. */
  if (q->fid && (q->fid->f_fileid_len != e->rec->rec.fid.fid_len ||
                 memcmp(q->fid->f_fileid_val, e->rec->rec.fid.fid_val, q->fid->f_fileid_len) != 0))
    return 0;
  if (q->time.kind != 0) {
    int t = q->time.f_qtime_u.time, st = e->rec->rec.savetime;
    /* For an entry saved at 1000 and a query time of 900, kind 5 matches, while kind 6 and the
       exact comparison used for every other kind do not. */
    if (q->time.kind == 5 ? st < t : q->time.kind == 6 ? st > t : st != t) return 0;
  }
  return 1;
}

/* Frees everything the slot owns, then zeroes it, which makes it E_FREE and available to the next
   store. */
static void drop(struct entry *e) {
  xdr_free((xdrproc_t)xdr_f_store_args, (char *)e->rec);
  free(e->rec);
  free(e->client);
  memset(e, 0, sizeof *e);
}

/* Shared reply records: ok_stat is never written and keeps status 0, while bad_stat is overwritten
   by each fail. That works because svc_run handles one request at a time and each reply is sent
   before the next begins. */
static f_cbxstat ok_stat, bad_stat;
static char bad_text[64];

/* The text is copied, cut to 63 characters, into the shared buffer. The result holds only until
   the next call and must not be freed. */
static f_cbxstat *fail(int number, const char *text) {
  bad_stat.status = 1;
  bad_stat.f_cbxstat_u.err.number = number;
  snprintf(bad_text, sizeof bad_text, "%s", text);
  bad_stat.f_cbxstat_u.err.text = bad_text;
  return &bad_stat;
}



/* Each case decodes its arguments, answers and returns by itself; a break means that they could
   not be decoded and leads to the error reply at the end. */
static void dispatch(struct svc_req *rq, SVCXPRT *t) {
  standin_note("proc %u flavor %d", (unsigned)rq->rq_proc, rq->rq_cred.oa_flavor);
  switch (rq->rq_proc) {
    case 0:
      svc_sendreply(t, (xdrproc_t)xdr_void, NULL);
      return;
    case 1: {
      f_start_args a;
      /* XDR allocates storage for pointers that are null when it decodes, so the arguments must be
         zeroed first; svc_freeargs later releases what it allocated. */
      memset(&a, 0, sizeof a);
      if (!svc_getargs(t, (xdrproc_t)xdr_f_start_args, (caddr_t)&a)) break;
      static f_start_res r;
      static unsigned hv;
      memset(&r, 0, sizeof r);
      standin_note("start %s %d %d", a.client, a.word, a.kind);
      if (busy > 0) {
        /* The busy answer comes before any other check and opens no session. */
        --busy;
        r.status = 1;
        r.f_start_res_u.err.number = -13;
        r.f_start_res_u.err.text = "index busy";
      } else if (a.kind == 2 && !client_known(a.client)) {
        r.status = 1;
        r.f_start_res_u.err.number = 10002; /* SYSTEM, code 2 */
        r.f_start_res_u.err.text = "no index for this client";
      } else {
        /* The lowest closed slot is taken, so the numbers of ended sessions are reused. */
        int n = 0;
        while (n < MAXSESS && sess[n].open) ++n;
        if (n == MAXSESS) {
          r.status = 1;
          r.f_start_res_u.err.number = 1;
          r.f_start_res_u.err.text = "too many sessions";
        } else {
          sess[n].open = 1;
          sess[n].client = strdup(a.client);
          sess[n].kind = a.kind;
          hv = htonl((unsigned)n);
          r.f_start_res_u.handle.f_handle_len = 4;
          /* The handle points at static storage, so the reply must not be passed to xdr_free. */
          r.f_start_res_u.handle.f_handle_val = (char *)&hv;
        }
      }
      svc_sendreply(t, (xdrproc_t)xdr_f_start_res, (caddr_t)&r);
      svc_freeargs(t, (xdrproc_t)xdr_f_start_args, (caddr_t)&a);
      return;
    }
    case 2: {
      f_end_args a;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(t, (xdrproc_t)xdr_f_end_args, (caddr_t)&a)) break;
      int s = session_of(&a.handle);
      f_cbxstat *r = &ok_stat;
      standin_note("end %d mode %d", s, a.mode);
      if (s < 0) {
        r = fail(1, "unknown session");
      } else {
        /* Settles what this session left pending: mode 0 drops its adds and revives its deletes,
           any other mode makes the adds live and drops the deleted entries. */
        for (int i = 0; i < MAXENT; ++i) {
          struct entry *e = &ents[i];
          if (e->state == E_FREE || e->session != s) continue;
          if (e->state == E_PENDING_ADD) {
            if (a.mode == 0) drop(e);
            else e->state = E_LIVE;
          } else if (e->state == E_PENDING_DEL) {
            if (a.mode == 0) e->state = E_LIVE;
            else drop(e);
          }
          /* A dropped slot is already zeroed; the surviving entries no longer belong to a session. */
          if (e->state != E_FREE) e->session = -1;
        }
        free(sess[s].client);
        memset(&sess[s], 0, sizeof sess[s]);
      }
      svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)r);
      svc_freeargs(t, (xdrproc_t)xdr_f_end_args, (caddr_t)&a);
      return;
    }
    case 3: {
      /* On the heap because a successful store hands the decoded arguments to the entry. They are
         therefore freed here only on failure, and svc_freeargs is not called. */
      f_store_args *a = calloc(1, sizeof *a);
      if (!a || !svc_getargs(t, (xdrproc_t)xdr_f_store_args, (caddr_t)a)) {
        free(a);
        break;
      }
      int s = session_of(&a->handle);
      f_cbxstat *r = &ok_stat;
      int i = 0;
      while (i < MAXENT && ents[i].state != E_FREE) ++i;
      standin_note("store %d %s", s, a->rec.name);
      if (s < 0 || i == MAXENT) {
        r = fail(1, s < 0 ? "unknown session" : "index full");
        xdr_free((xdrproc_t)xdr_f_store_args, (char *)a);
        free(a);
      } else {
        ents[i].state = E_PENDING_ADD;
        ents[i].session = s;
        /* A copy of its own, since the session's string is freed when the session ends. */
        ents[i].client = strdup(sess[s].client);
        ents[i].rec = a;
      }
      svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)r);
      return;
    }
    case 4:
    case 5: {
      f_delete_args d;
      f_delete_ss_args ds;
      memset(&d, 0, sizeof d);
      memset(&ds, 0, sizeof ds);
      /* Only one of the two structures is decoded, and the same test on the procedure number picks
         the one to free below. */
      int got = rq->rq_proc == 4 ? svc_getargs(t, (xdrproc_t)xdr_f_delete_args, (caddr_t)&d)
                                 : svc_getargs(t, (xdrproc_t)xdr_f_delete_ss_args, (caddr_t)&ds);
      if (!got) break;
      int s = session_of(rq->rq_proc == 4 ? &d.handle : &ds.handle);
      f_cbxstat *r = &ok_stat;
      standin_note("delete%s %d", rq->rq_proc == 4 ? "" : "_ss", s);
      if (s < 0) {
        r = fail(1, "unknown session");
      } else {
        for (int i = 0; i < MAXENT; ++i) {
          struct entry *e = &ents[i];
          /* Only live entries can be marked: a session's delete passes over its own uncommitted
             stores and entries that another session is already deleting. No hit at all still
             answers success. */
          if (e->state != E_LIVE || strcmp(e->client, sess[s].client) != 0) continue;
          int hit = 0;
          if (rq->rq_proc == 4) {
            hit = matches(e, sess[s].client, &d.query);
          } else {
            for (u_int k = 0; k < ds.times.times_len; ++k)
              if ((unsigned)e->rec->rec.savetime == ds.times.times_val[k]) hit = 1;
          }
          if (hit) {
            e->state = E_PENDING_DEL;
            e->session = s;
          }
        }
      }
      svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)r);
      if (rq->rq_proc == 4) svc_freeargs(t, (xdrproc_t)xdr_f_delete_args, (caddr_t)&d);
      else svc_freeargs(t, (xdrproc_t)xdr_f_delete_ss_args, (caddr_t)&ds);
      return;
    }
    case 6: {
      f_update_args a;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(t, (xdrproc_t)xdr_f_update_args, (caddr_t)&a)) break;
      int s = session_of(&a.handle);
      /* The miss is prepared first and replaced on a match; the log line tells the two apart by
         the pointer. */
      f_cbxstat *r = fail(1, "no such entry");
      if (s >= 0) {
        /* Changes the first matching live entry only, and at once: ending the session with mode 0
           does not undo it. */
        for (int i = 0; i < MAXENT; ++i) {
          struct entry *e = &ents[i];
          if (e->state != E_LIVE || !matches(e, sess[s].client, &a.query)) continue;
          /* Take the new record over: swap it into the kept arguments. */
          f_saverec old = e->rec->rec;
          e->rec->rec = a.rec;
          /* The old record goes into the arguments so that svc_freeargs frees it, while the entry
             keeps the new one. */
          a.rec = old;
          r = &ok_stat;
          break;
        }
      }
      standin_note("update %d %s", s, r == &ok_stat ? "ok" : "miss");
      svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)r);
      svc_freeargs(t, (xdrproc_t)xdr_f_update_args, (caddr_t)&a);
      return;
    }
    case 7: {
      f_lookup_args a;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(t, (xdrproc_t)xdr_f_lookup_args, (caddr_t)&a)) break;
      int s = session_of(&a.handle);
      f_lookup_res r;
      memset(&r, 0, sizeof r);
      /* Holds pointers into the entries, not copies, so the result is never freed, only sent. */
      static f_saverecp page[MAXENT];
      static f_last pos;
      unsigned from = 0;
      if (a.pos) {
        memcpy(&from, *a.pos, 4);
        from = ntohl(from);
      }
      if (s < 0) {
        r.status = 1;
        r.f_lookup_res_u.err.number = 1;
        r.f_lookup_res_u.err.text = "unknown session";
      } else {
        u_int n = 0;
        /* Positions are slot numbers. With matches in slots 0, 3 and 7 and a count of 2, the page
           holds 0 and 3 and i stops at 4; the scan below finds 7, so position 4 is returned, and
           the next call starts there and gets 7 without a position. */
        unsigned i = from;
        for (; i < MAXENT && (int)n < a.count; ++i)
          if (visible(&ents[i]) && matches(&ents[i], sess[s].client, &a.query)) page[n++] = &ents[i].rec->rec;
        int more = 0;
        for (unsigned j = i; j < MAXENT && !more; ++j)
          more = visible(&ents[j]) && matches(&ents[j], sess[s].client, &a.query);
        /* Only a first page can answer "no entry"; an empty page further on is a normal end of the
           list. */
        if (noentry && n == 0 && from == 0) {
          r.status = 1;
          r.f_lookup_res_u.err.number = 40001;
          r.f_lookup_res_u.err.text = "no entry";
          standin_note("lookup %d from %u count %d -> no entry", s, from, a.count);
          svc_sendreply(t, (xdrproc_t)xdr_f_lookup_res, (caddr_t)&r);
          svc_freeargs(t, (xdrproc_t)xdr_f_lookup_args, (caddr_t)&a);
          return;
        }
        r.f_lookup_res_u.ok.recs.recs_len = n;
        r.f_lookup_res_u.ok.recs.recs_val = page;
        if (more) {
          memset(pos, 0, sizeof pos);
          unsigned w = htonl(i);
          memcpy(pos, &w, 4);
          r.f_lookup_res_u.ok.pos = &pos;
        }
        standin_note("lookup %d from %u count %d -> %u%s", s, from, a.count, n, more ? " more" : "");
      }
      svc_sendreply(t, (xdrproc_t)xdr_f_lookup_res, (caddr_t)&r);
      svc_freeargs(t, (xdrproc_t)xdr_f_lookup_args, (caddr_t)&a);
      return;
    }
    case 8: {
      f_name c = NULL;
      if (!svc_getargs(t, (xdrproc_t)xdr_f_name, (caddr_t)&c)) break;
      if (busy_delete > 0) {
        --busy_delete;
        standin_note("delete_client %s busy", c);
        svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)fail(-13, "index busy"));
        svc_freeargs(t, (xdrproc_t)xdr_f_name, (caddr_t)&c);
        return;
      }
      /* Must be decided before the loop, after which the client would no longer be known. */
      f_cbxstat *r = client_known(c) ? &ok_stat : fail(10002, "no index for this client");
      /* Takes effect without a session or commit and also removes pending entries. */
      for (int i = 0; i < MAXENT; ++i)
        if (ents[i].state != E_FREE && strcmp(ents[i].client, c) == 0) drop(&ents[i]);
      standin_note("delete_client %s", c);
      svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)r);
      svc_freeargs(t, (xdrproc_t)xdr_f_name, (caddr_t)&c);
      return;
    }
    case 9: {
      f_manage_args a;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(t, (xdrproc_t)xdr_f_manage_args, (caddr_t)&a)) break;
      /* The request is only logged; the index stays as it is. */
      standin_note("manage %s %d %d %d %d", a.client, a.action, a.w1, a.w2, a.w3);
      svc_sendreply(t, (xdrproc_t)xdr_f_cbxstat, (caddr_t)&ok_stat);
      svc_freeargs(t, (xdrproc_t)xdr_f_manage_args, (caddr_t)&a);
      return;
    }
    case 10: {
      f_info_args a;
      memset(&a, 0, sizeof a);
      if (!svc_getargs(t, (xdrproc_t)xdr_f_info_args, (caddr_t)&a)) break;
      f_info_res r;
      memset(&r, 0, sizeof r);
      /* Counts by client name without a session, and includes entries whose delete is not yet
         committed. */
      for (int i = 0; i < MAXENT; ++i)
        if (visible(&ents[i]) && matches(&ents[i], a.client, &a.query)) ++r.f_info_res_u.stat.w1;
      standin_note("info %s %d -> %d", a.client, a.word, r.f_info_res_u.stat.w1);
      svc_sendreply(t, (xdrproc_t)xdr_f_info_res, (caddr_t)&r);
      svc_freeargs(t, (xdrproc_t)xdr_f_info_args, (caddr_t)&a);
      return;
    }
    case 11: {
      static f_sinfo list[MAXSESS];
      f_sessions_res r;
      memset(&r, 0, sizeof r);
      u_int n = 0;
      for (int i = 0; i < MAXSESS; ++i) {
        if (!sess[i].open) continue;
        /* Borrowed from the session table, so the list is sent but not freed. */
        list[n].name1 = sess[i].client;
        list[n].name2 = "";
        list[n].w3 = i;
        list[n].w4 = sess[i].kind;
        list[n].name5 = "";
        list[n].name6 = "";
        ++n;
      }
      r.f_sessions_res_u.sessions.sessions_len = n;
      r.f_sessions_res_u.sessions.sessions_val = list;
      standin_note("sessions -> %u", n);
      svc_sendreply(t, (xdrproc_t)xdr_f_sessions_res, (caddr_t)&r);
      return;
    }
    case 12: {
      f_name c = NULL;
      if (!svc_getargs(t, (xdrproc_t)xdr_f_name, (caddr_t)&c)) break;
      standin_note("flush %s", c);
      svc_sendreply(t, (xdrproc_t)xdr_void, NULL);
      svc_freeargs(t, (xdrproc_t)xdr_f_name, (caddr_t)&c);
      return;
    }
    default:
      svcerr_noproc(t);
      return;
  }
  /* Reached when decoding failed, or when a store could not allocate its arguments. */
  svcerr_decode(t);
}

int main(int argc, char **argv) {
  int reg = 0, port = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    /* An option that needs a value but comes last gets "0". */
    const char *v = i + 1 < argc ? argv[i + 1] : "0";
    if (strcmp(a, "--dir") == 0) dir = v, ++i;
    else if (strcmp(a, "--port") == 0) port = atoi(v), ++i;
    else if (strcmp(a, "--busy") == 0) busy = atoi(v), ++i;
    else if (strcmp(a, "--busy-delete") == 0) busy_delete = atoi(v), ++i;
    else if (strcmp(a, "--register") == 0) reg = 1;
    else if (strcmp(a, "--noentry") == 0) noentry = 1;
  }
  if (standin_open_events(dir) != 0) return 2;
  SVCXPRT *t;
  int rc = standin_tcp_service(port, &t);
  if (rc != 0) return rc;
  /* With protocol 0, svc_register only installs dispatch and leaves the port mapper alone. */
  int proto = reg ? IPPROTO_TCP : 0;
  /* Clears an earlier mapping, as the port mapper refuses to replace one that exists. */
  if (reg) pmap_unset(F_PROG, F_VERS);
  if (!svc_register(t, F_PROG, F_VERS, dispatch, proto)) return 3;
  standin_announce(t);
  svc_run();
  /* svc_run normally does not return, so getting here counts as a failure. */
  return 1;
}
