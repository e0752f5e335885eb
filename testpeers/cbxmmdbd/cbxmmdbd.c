/* Stand-in media database (program 390107) on libtirpc's service side with
 * the rpcgen codecs of cbxmmdbd.x. It serves version 5 (procedures 0, 20-32,
 * 35-43) and version 4 (0, 7, 8, 14, 15, 18) over one in-memory database of
 * save sets and volumes; the version-4 rows are made from the same records
 * as the row tables give them. It accepts flavour 30013 besides AUTH_UNIX
 * and AUTH_NONE and writes one line per call to DIR/events.log.
 *
 *   cbxmmdbd --dir DIR [--register] [--port P]
 *            [--store DIR]     a save set the media daemon keeps as
 *                              DIR/<ssid>.ss is known by its id (procedure
 *                              22) when the database has no record of it:
 *                              valid and recoverable, saved at the file's
 *                              modification time, its size the file's;
 *                              a save time asked by procedure 24 that the
 *                              database has no record of is looked up in
 *                              the store's table DIR/ss.tab ("ssid
 *                              savetime prev name" lines), as the asking
 *                              client's save set
 *            [--v4-only]       only version 4 is served (version 5 gets
 *                              a program version mismatch)
 *            [--no-range]      procedure 41 answers "procedure unavailable"
 *            [--no-location]   procedures 38 and 39 answer the same
 *            [--fail-queries]  every version-5 query answers status 1
 *
 * Prints "port=<port>" once it serves. */
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin.h"

#include "cbxmmdbd.h"

/* Answers two protocol versions from two fixed-size arrays, ss_db and vol_db, which main fills
   through init_db before svc_run starts. A request reaches dispatch5 or dispatch4, which decodes
   the arguments, scans the arrays and replies. Version-5 lists hold heap copies of the records, so
   freeing a reply leaves the database intact; version-4 rows are fixed-width translations. Save
   sets found in the media daemon's store enter ss_db when asked for. After a change to save-set
   fragments or to the volume table, fill_ssids must run, since it rebuilds the volumes' id lists. */
static const char *dir = ".";
static int v4_only, no_range, no_location, fail_queries;



/* The database. */
#define MAXSS 64
/* Procedure 28 checks this bound before it writes; add_vol does not, and is called four times at
   start. */
#define MAXVOL 32
/* Entries 0 to nss - 1 are in use, without gaps. add_ss does not check for room, so a caller that
   runs after start-up must compare nss with MAXSS first, as from_store and from_table do. */
static d_ss ss_db[MAXSS];
static int nss;
static d_vol vol_db[MAXVOL];
static int nvol;
/* The next id procedure 42 hands out; it starts above the built-in ids 1001 to 1006. */
static unsigned next_ssid = 2000;

/* A null becomes an empty heap string: XDR cannot encode a null string, and xdr_free can later
   free the result. */
static char *dupstr(const char *s) { return strdup(s ? s : ""); }

/* Appends a save set with at most one clone. `frag` is a flat array of nfrag groups of four
   numbers, so group i starts at frag[4 * i]; with nfrag 0 it may be NULL and the save set has no
   clone. */
static void add_ss(unsigned ssid, unsigned t, const char *client, const char *name, unsigned level, unsigned flags,
                   unsigned size, unsigned nfiles, int nfrag, const unsigned *frag /* offset, volid, file, rec */) {
  d_ss *s = &ss_db[nss++];
  memset(s, 0, sizeof *s);
  /* Procedure 21 deletes a save set when both its id and this word match. For 1001 the word is
     28672 + 1001 = 29673. */
  s->recword = 0x7000 + ssid;
  s->savetime = t;
  s->ssid = ssid;
  s->client = dupstr(client);
  s->name = dupstr(name);
  s->level = level;
  s->flags = flags;
  s->size = size;
  s->nfiles = nfiles;
  s->expiration = t + 86400 * 30;
  if (nfrag) {
    s->clones.clones_len = 1;
    s->clones.clones_val = calloc(1, sizeof(d_ssclone));
    d_ssclone *c = s->clones.clones_val;
    c->cloneid = t;
    c->frags.frags_len = (u_int)nfrag;
    c->frags.frags_val = calloc((size_t)nfrag, sizeof(d_ssfrag));
    for (int i = 0; i < nfrag; ++i) {
      c->frags.frags_val[i].offset = frag[4 * i];
      c->frags.frags_val[i].volid = frag[4 * i + 1];
      c->frags.frags_val[i].mediafile = frag[4 * i + 2];
      c->frags.frags_val[i].mediarec = frag[4 * i + 3];
    }
  }
}

/* Several numbers are the volume id plus a constant, so that rows of different volumes can be told
   apart: 501 gets capacity 4000501, written 1501 and read 511. The barcode is the same text as the
   name. */
static void add_vol(unsigned volid, const char *name, const char *family, const char *type, const char *loc,
                    unsigned flags) {
  d_vol *v = &vol_db[nvol++];
  memset(v, 0, sizeof *v);
  v->recword = 0x9000 + volid;
  v->volid = volid;
  v->name = dupstr(name);
  v->family = dupstr(family);
  v->type = dupstr(type);
  v->location = dupstr(loc);
  v->pool = dupstr("Default");
  v->barcode = dupstr(name);
  v->capacity = 4000000 + volid;
  v->written = 1000 + volid;
  v->read = 10 + volid;
  v->next_file = 7;
  v->next_rec = 3;
  v->expiration = 1900000000;
  v->flags = flags;
  v->first_label = v->label_time = 1600000000 + volid;
  v->mounts = 5;
  v->recycled = 1;
}

/* Rebuilds the save-set list of each volume from the fragments, which are the one source for it.
   After init_db volume 501 lists 1001, 1002 and 1003, volume 502 lists 1003 and 1004, 503 none and
   504 lists 1006. from_store and from_table need no call, as their save sets have no fragments. */
static void fill_ssids(void) {
  for (int i = 0; i < nvol; ++i) {
    d_vol *v = &vol_db[i];
    free(v->ssids.ssids_val);
    /* Room for MAXSS ids is enough, because a save set is entered once per volume however many of
       its fragments lie there. */
    v->ssids.ssids_val = calloc(MAXSS, sizeof(u_int));
    v->ssids.ssids_len = 0;
    for (int j = 0; j < nss; ++j) {
      d_ss *s = &ss_db[j];
      int on = 0;
      for (u_int c = 0; c < s->clones.clones_len; ++c)
        for (u_int f = 0; f < s->clones.clones_val[c].frags.frags_len; ++f)
          on |= s->clones.clones_val[c].frags.frags_val[f].volid == v->volid;
      if (on) v->ssids.ssids_val[v->ssids.ssids_len++] = s->ssid;
    }
  }
}

static void init_db(void) {
  /* Groups of offset, volume id, media file and media record. Here the bytes from 0 lie in file 1
     of volume 501 and those from 4000 in file 2. */
  static const unsigned f1[] = {0, 501, 1, 0, 4000, 501, 2, 0};
  static const unsigned f2[] = {0, 501, 3, 0};
  /* One save set across two volumes: it begins on 502 and goes on from offset 100 on 501, so both
     volumes list it. */
  static const unsigned f3[] = {0, 502, 1, 0, 100, 501, 4, 0};
  static const unsigned f4[] = {0, 502, 2, 5};
  static const unsigned f5[] = {0, 504, 1, 0};
  add_ss(1001, 1700000000, "alpha", "/home", 0x10u - 0x10u, 0x304, 6000, 12, 2, f1);
  add_ss(1002, 1700003600, "alpha", "/var", 1, 0x304, 300, 3, 1, f2);
  add_ss(1003, 1700090000, "alpha", "/home", 9, 0x304, 150, 2, 2, f3);
  add_ss(1004, 1700100000, "beta", "/home", 0, 0x10304, 77, 1, 1, f4);
  /* Names are compared with strcmp, so "Beta" and "beta" are two clients. This save set has no
     fragments, so version-4 procedure 7 gives no row for it. */
  add_ss(1005, 1700200000, "Beta", "C:\\", 0, 0x304, 0, 0, 0, NULL);
  /* Names and locations that fill their 64-byte fields. */
  add_ss(1006, 1700300000, "alpha", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 2, 0x304, 10, 1, 1, f5);
  add_vol(501, "VOL501", "tape", "LTO", "rack 1", 0x2);
  add_vol(502, "VOL502", "tape", "LTO", "shelf", 0x1);
  add_vol(503, "VOL503", "disk", "file", "", 0x0);
  add_vol(504, "VOL504", "disk", "file", "llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllll", 0x0);
  fill_ssids();
}

/* Copies of records for replies; the reply list is freed after sending. */
static const char *store_dir;
static void add_ss(unsigned ssid, unsigned t, const char *client, const char *name, unsigned level, unsigned flags,
                   unsigned size, unsigned nfiles, int nfrag, const unsigned *frag);

/* A save set known only from the media daemon's store. */
static void from_store(unsigned ssid) {
  if (store_dir == NULL || nss == MAXSS) return;
  for (int i = 0; i < nss; ++i)
    if (ss_db[i].ssid == ssid) return;
  char path[4096];
  struct stat st;
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
  if (stat(path, &st) != 0) return;
  /* The client is empty, so a query that names a client does not match this record; one that
     leaves the client out does. */
  add_ss(ssid, (unsigned)st.st_mtime, "", "stored", 0, 0x300, (unsigned)st.st_size, 1, 0, NULL);
}

static int name_eq(const char *want, const char *have);

/* The save set of the store's table saved at `t`, as `client`'s. */
static void from_table(unsigned t, const char *client) {
  if (store_dir == NULL || nss == MAXSS) return;
  for (int i = 0; i < nss; ++i)
    if (ss_db[i].savetime == t && name_eq(client, ss_db[i].client)) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/ss.tab", store_dir);
  FILE *f = fopen(path, "r");
  if (f == NULL) return;
  char line[512], name[256];
  /* 0 means not found. Where several lines carry the same time, the last one gives the id. */
  unsigned id, when, prev, found = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "%u %u %u %255s", &id, &when, &prev, name) == 4 && when == t) found = id;
  fclose(f);
  if (found == 0) return;
  /* Ids stay unique in ss_db: from_store may already have entered this one under its file's
     modification time. */
  for (int i = 0; i < nss; ++i)
    if (ss_db[i].ssid == found) return;
  add_ss(found, t, client ? client : "", name, 0, 0x300, 0, 0, 0, NULL);
}

/* A copy that the reply can own: the struct assignment copies pointers too, so each one is then
   replaced by a fresh allocation or cleared. A pointer left shared would be freed with the reply
   while the database still uses it. With `vols` 0 the copy has no clones. */
static d_ss *ss_copy(const d_ss *s, int vols) {
  d_ss *c = calloc(1, sizeof *c);
  *c = *s;
  c->client = dupstr(s->client);
  c->name = dupstr(s->name);
  c->attrs = NULL;
  if (!vols) {
    c->clones.clones_len = 0;
    c->clones.clones_val = NULL;
  } else if (s->clones.clones_len) {
    c->clones.clones_val = calloc(s->clones.clones_len, sizeof(d_ssclone));
    for (u_int i = 0; i < s->clones.clones_len; ++i) {
      d_ssclone *d = &c->clones.clones_val[i];
      *d = s->clones.clones_val[i];
      /* One element more than needed, so that an empty fragment list still asks calloc for a
         non-zero size. */
      d->frags.frags_val = calloc(d->frags.frags_len + 1, sizeof(d_ssfrag));
      memcpy(d->frags.frags_val, s->clones.clones_val[i].frags.frags_val, d->frags.frags_len * sizeof(d_ssfrag));
    }
  }
  return c;
}

/* The same kind of independent copy for a volume. `ssids` 0 sets the list length to 0 but still
   allocates an array, so the copy never keeps the database's pointer. */
static d_vol *vol_copy(const d_vol *v, int ssids) {
  d_vol *c = calloc(1, sizeof *c);
  *c = *v;
  c->name = dupstr(v->name);
  c->family = dupstr(v->family);
  c->type = dupstr(v->type);
  c->location = dupstr(v->location);
  c->pool = dupstr(v->pool);
  c->barcode = dupstr(v->barcode);
  c->ssids.ssids_len = ssids ? v->ssids.ssids_len : 0;
  c->ssids.ssids_val = calloc(v->ssids.ssids_len + 1, sizeof(u_int));
  if (ssids) memcpy(c->ssids.ssids_val, v->ssids.ssids_val, v->ssids.ssids_len * sizeof(u_int));
  return c;
}

/* Appends in order without walking the list: tail points at the link to fill next, at first the
   head itself. It must be set to &b.head before the first sl_add, and the builder must not be
   copied afterwards, as tail would still point into the old one. */
struct sl_builder {
  d_ss_lst *head, **tail;
};
static void sl_add(struct sl_builder *b, d_ss *s) {
  d_ss_lst *n = calloc(1, sizeof *n);
  n->ss = s;
  *b->tail = n;
  b->tail = &n->next;
}
/* The volume counterpart of sl_builder, with the same rule for tail. */
struct vl_builder {
  d_vol_lst *head, **tail;
};
static void vl_add(struct vl_builder *b, d_vol *v) {
  d_vol_lst *n = calloc(1, sizeof *n);
  n->vol = v;
  *b->tail = n;
  b->tail = &n->next;
}

/* A null or empty `want` matches whatever the record holds, which is how a query leaves a field
   open. `have` must not be null. */
static int name_eq(const char *want, const char *have) { return !want || !*want || strcmp(want, have) == 0; }

/* Sends the list and then frees it, so the caller must not touch `l` afterwards. A null list is a
   valid, empty answer. */
static void send_ss(SVCXPRT *xp, d_ss_lst *l) {
  d_ss_rslt r;
  memset(&r, 0, sizeof r);
  if (fail_queries) {
    r.status = 1;
    r.d_ss_rslt_u.err.number = 77;
    r.d_ss_rslt_u.err.text = "no such thing";
    svc_sendreply(xp, (xdrproc_t)xdr_d_ss_rslt, (char *)&r);
    r.status = 2;
  } else {
    r.status = 2;
    r.d_ss_rslt_u.sl = l;
    svc_sendreply(xp, (xdrproc_t)xdr_d_ss_rslt, (char *)&r);
  }
  /* After a failure reply the union still holds the error, whose text is a string literal. Status
     2 and the list are put back before xdr_free, so that it frees the list and does not try to
     free the literal. */
  r.d_ss_rslt_u.sl = l;
  xdr_free((xdrproc_t)xdr_d_ss_rslt, (char *)&r);
}

static void send_vol(SVCXPRT *xp, d_vol_lst *l) {
  d_vol_rslt r;
  memset(&r, 0, sizeof r);
  r.status = fail_queries ? 1 : 2;
  if (fail_queries) {
    r.d_vol_rslt_u.err.number = 77;
    r.d_vol_rslt_u.err.text = "no such thing";
  } else {
    r.d_vol_rslt_u.vl = l;
  }
  svc_sendreply(xp, (xdrproc_t)xdr_d_vol_rslt, (char *)&r);
  /* Selects the list arm again for xdr_free, for the reason given in send_ss. */
  r.status = 2;
  r.d_vol_rslt_u.vl = l;
  xdr_free((xdrproc_t)xdr_d_vol_rslt, (char *)&r);
}

/* The reply of the updating procedures: number 0 with an empty text for success, otherwise an
   error number and its text. */
static void send_err(SVCXPRT *xp, int number, const char *text) {
  d_errinfo e = {number, (char *)text};
  svc_sendreply(xp, (xdrproc_t)xdr_d_errinfo, (char *)&e);
}

/* Declares `var` in the caller's block and returns from the caller when decoding fails, so it
   needs `xp` in scope. The zeroing matters: XDR allocates memory for pointers that are null and
   would write through leftover values. */
#define GETARGS(type, var)                                         \
  type var;                                                        \
  memset(&var, 0, sizeof var);                                     \
  if (!svc_getargs(xp, (xdrproc_t)xdr_##type, (char *)&var)) {      \
    svcerr_decode(xp);                                             \
    return;                                                        \
  }
#define FREEARGS(type, var) svc_freeargs(xp, (xdrproc_t)xdr_##type, (char *)&var)

/* Replaces the save set with the same id or appends a new one; a new one is dropped when the table
   is full. Strings and clones are duplicated, because procedure 20 frees the decoded request right
   after this call. */
static void store_ss(const d_ss *in) {
  int i;
  for (i = 0; i < nss && ss_db[i].ssid != in->ssid; ++i) {
  }
  if (i == nss) {
    if (nss == MAXSS) return;
    ++nss;
  }
  ss_db[i] = *in;
  ss_db[i].client = dupstr(in->client);
  ss_db[i].name = dupstr(in->name);
  ss_db[i].attrs = NULL;
  d_ss *c = ss_copy(in, 1);
  ss_db[i].clones = c->clones;
  fill_ssids();
}

static void dispatch5(struct svc_req *rq, SVCXPRT *xp) {
  standin_note("v5 proc %u flavor %d", (unsigned)rq->rq_proc, rq->rq_cred.oa_flavor);
  switch (rq->rq_proc) {
    case 0:
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    case 20: {
      GETARGS(d_update_ss_args, a);
      /* The name "refuse" lets a client provoke the error reply without changing the database. */
      if (strcmp(a.ss.name, "refuse") == 0) {
        send_err(xp, 0x2345, "save set refused");
      } else {
        store_ss(&a.ss);
        send_err(xp, 0, "");
      }
      FREEARGS(d_update_ss_args, a);
      return;
    }
    case 21:
    case 29: {
      /* Both the id and the record word must match. The last record then moves into the gap, which
         keeps the array dense but changes its order: deleting 1002 puts 1006 in second place. */
      GETARGS(d_delete_args, a);
      standin_note("delete %d recword %d", a.id, a.recword);
      int found = 0;
      if (rq->rq_proc == 21) {
        for (int i = 0; i < nss; ++i)
          if ((int)ss_db[i].ssid == a.id && (int)ss_db[i].recword == a.recword) {
            ss_db[i] = ss_db[--nss];
            found = 1;
            break;
          }
      } else {
        for (int i = 0; i < nvol; ++i)
          if ((int)vol_db[i].volid == a.id && (int)vol_db[i].recword == a.recword) {
            vol_db[i] = vol_db[--nvol];
            found = 1;
            break;
          }
      }
      /* Takes a deleted save set out of the volumes' lists. */
      fill_ssids();
      send_err(xp, found ? 0 : 0x1234, found ? "" : "no such record");
      return;
    }
    case 22: {
      GETARGS(d_fetchss_id_args, a);
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      for (u_int k = 0; k < a.ids.ids_len; ++k) {
        /* Has to come before the scan, which then finds the record just entered. The reply follows
           the order of the requested ids; an id known nowhere adds no row. */
        from_store(a.ids.ids_val[k]);
        for (int i = 0; i < nss; ++i)
          if (ss_db[i].ssid == a.ids.ids_val[k]) sl_add(&b, ss_copy(&ss_db[i], a.vols));
      }
      FREEARGS(d_fetchss_id_args, a);
      send_ss(xp, b.head);
      return;
    }
    case 23: {
      GETARGS(d_fetchss_name_args, a);
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* Mode 0 returns one save set, the latest strictly before a.time; other modes return those
         saved at or after it. A non-zero a.level admits lower levels only. For alpha's "/home" in
         the initial data, time 1700090001 gives 1003, but with a.level 9 it gives 1001, since 1003
         is itself at level 9. */
      int best = -1;
      for (int i = 0; i < nss; ++i) {
        d_ss *s = &ss_db[i];
        if (!name_eq(a.client, s->client) || !name_eq(a.name, s->name)) continue;
        if (a.level && !((int)s->level < a.level)) continue;
        if (a.mode) {
          if (s->savetime >= (unsigned)a.time) sl_add(&b, ss_copy(s, a.vols));
        } else if (s->savetime < (unsigned)a.time && (best < 0 || s->savetime > ss_db[best].savetime)) {
          best = i;
        }
      }
      if (!a.mode && best >= 0) sl_add(&b, ss_copy(&ss_db[best], a.vols));
      /* The request is freed after the last comparison with its strings; the list holds copies and
         does not depend on it. */
      FREEARGS(d_fetchss_name_args, a);
      send_ss(xp, b.head);
      return;
    }
    case 24: {
      GETARGS(d_fetchss_time_args, a);
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* The store's table is consulted for the requested times first, so that the scan below also
         sees what it adds. */
      for (u_int k = 0; k < a.times.times_len; ++k) from_table(a.times.times_val[k], a.client);
      for (u_int k = 0; k < a.times.times_len; ++k)
        for (int i = 0; i < nss; ++i)
          if (ss_db[i].savetime == a.times.times_val[k] && name_eq(a.client, ss_db[i].client))
            sl_add(&b, ss_copy(&ss_db[i], a.vols));
      FREEARGS(d_fetchss_time_args, a);
      send_ss(xp, b.head);
      return;
    }
    case 25: {
      u_int id = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_u_int, (char *)&id)) {
        svcerr_decode(xp);
        return;
      }
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      for (int i = 0; i < nss; ++i)
        if (ss_db[i].ssid == id)
          for (int j = 0; j < nss; ++j)
            if (ss_db[j].ssid == ss_db[i].prev_ssid) sl_add(&b, ss_copy(&ss_db[j], 1));
      send_ss(xp, b.head);
      return;
    }
    case 26: {
      GETARGS(d_enumss_name_args, a);
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      for (int i = 0; i < nss; ++i)
        if (name_eq(a.client, ss_db[i].client) && name_eq(a.name, ss_db[i].name)) sl_add(&b, ss_copy(&ss_db[i], 0));
      FREEARGS(d_enumss_name_args, a);
      send_ss(xp, b.head);
      return;
    }
    case 27: {
      u_int id = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_u_int, (char *)&id)) {
        svcerr_decode(xp);
        return;
      }
      struct vl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* The volume is made up for this reply and not entered in vol_db. Its strings are literals,
         so vol_copy is needed before send_vol can free the list. */
      d_vol v;
      memset(&v, 0, sizeof v);
      /* Id 0 asks for a new number and gets 900; another id is returned as it came. */
      v.volid = id ? id : 900;
      v.recword = 1;
      v.name = v.family = v.type = v.location = v.pool = v.barcode = "";
      vl_add(&b, vol_copy(&v, 0));
      send_vol(xp, b.head);
      return;
    }
    case 28: {
      GETARGS(d_update_volume_args, a);
      if (strcmp(a.vol.name, "refuse") == 0) {
        send_err(xp, 0x2346, "volume refused");
      } else {
        int i;
        for (i = 0; i < nvol && vol_db[i].volid != a.vol.volid; ++i) {
        }
        if (i == nvol && nvol < MAXVOL) ++nvol;
        /* The copy gives the table its own strings before the request is freed. The save-set list
           that came with the volume does not last: fill_ssids frees it and builds one from the
           fragments. */
        if (i < MAXVOL) vol_db[i] = *vol_copy(&a.vol, 1);
        fill_ssids();
        send_err(xp, 0, "");
      }
      FREEARGS(d_update_volume_args, a);
      return;
    }
    case 30:
    case 31:
    case 32:
    case 36:
    case 37:
    case 38: {
      if (rq->rq_proc == 38 && no_location) {
        svcerr_noproc(xp);
        return;
      }
      struct vl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* Six queries share one body. The codec chosen below decides which member is filled, so it
         has to agree with the member read in the inner switch; the same codec frees the arguments. */
      union {
        d_fetchvol_family_args fam;
        d_fetchvol_id_args id;
        d_fetchvol_name_args name;
        d_fetchvol_pool_args pool;
        d_fetchvol_barcode_args bc;
        d_fetchvol_location_args loc;
      } a;
      memset(&a, 0, sizeof a);
      xdrproc_t codec = rq->rq_proc == 30   ? (xdrproc_t)xdr_d_fetchvol_family_args
                        : rq->rq_proc == 31 ? (xdrproc_t)xdr_d_fetchvol_id_args
                        : rq->rq_proc == 32 ? (xdrproc_t)xdr_d_fetchvol_name_args
                        : rq->rq_proc == 36 ? (xdrproc_t)xdr_d_fetchvol_pool_args
                        : rq->rq_proc == 37 ? (xdrproc_t)xdr_d_fetchvol_barcode_args
                                            : (xdrproc_t)xdr_d_fetchvol_location_args;
      if (!svc_getargs(xp, codec, (char *)&a)) {
        svcerr_decode(xp);
        return;
      }
      for (int i = 0; i < nvol; ++i) {
        d_vol *v = &vol_db[i];
        int keep, flag;
        switch (rq->rq_proc) {
          case 30:
            /* The masked flags must equal the value: mask 3 with value 2 keeps volume 501 (flags
               2) and not 502 (flags 1). Mask 0 with value 0 leaves the flags open. */
            keep = name_eq(a.fam.family, v->family) && name_eq(a.fam.type, v->type) &&
                   ((int)v->flags & a.fam.mask) == a.fam.value;
            flag = a.fam.ssids;
            break;
          /* Procedures 31, 32 and 37 want an exact match, so an empty name or barcode is no
             wildcard there, unlike the fields compared with name_eq. */
          case 31: keep = (int)v->volid == a.id.volid; flag = a.id.ssids; break;
          case 32: keep = strcmp(a.name.name, v->name) == 0; flag = a.name.ssids; break;
          case 36: keep = name_eq(a.pool.pool, v->pool); flag = a.pool.ssids; break;
          case 37: keep = strcmp(a.bc.barcode, v->barcode) == 0; flag = a.bc.ssids; break;
          default: keep = name_eq(a.loc.location, v->location); flag = a.loc.ssids; break;
        }
        if (keep) vl_add(&b, vol_copy(v, flag));
      }
      svc_freeargs(xp, codec, (char *)&a);
      send_vol(xp, b.head);
      return;
    }
    case 39: {
      if (no_location) {
        svcerr_noproc(xp);
        return;
      }
      struct vl_builder b = {NULL, NULL};
      b.tail = &b.head;
      for (int i = 0; i < nvol; ++i) vl_add(&b, vol_copy(&vol_db[i], 0));
      send_vol(xp, b.head);
      return;
    }
    case 40: {
      GETARGS(d_select_vol_args, a);
      d_volr_rslt r;
      memset(&r, 0, sizeof r);
      r.status = 2;
      struct vl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* Takes the first volume in table order whose pool fits, or simply the first one when the
         request has no info. If none fits, the list stays empty. */
      for (int i = 0; i < nvol; ++i)
        if (!a.info || name_eq(a.info->pool, vol_db[i].pool)) {
          vl_add(&b, vol_copy(&vol_db[i], a.ssids));
          break;
        }
      r.d_volr_rslt_u.ok.vl = b.head;
      r.d_volr_rslt_u.ok.word = 5;
      FREEARGS(d_select_vol_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_d_volr_rslt, (char *)&r);
      xdr_free((xdrproc_t)xdr_d_volr_rslt, (char *)&r);
      return;
    }
    case 41: {
      if (no_range) {
        svcerr_noproc(xp);
        return;
      }
      GETARGS(d_fetchss_range_args, a);
      d_ssr_rslt r;
      memset(&r, 0, sizeof r);
      r.status = 2;
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* Both bounds are inclusive and 0 leaves a side open. In the initial data, 1700003600 to
         1700090000 gives 1002 and 1003; a low bound above a non-zero high bound gives nothing. */
      unsigned lo = a.range ? a.range->low : 0, hi = a.range ? a.range->high : 0;
      standin_note("range %u %u", lo, hi);
      for (int i = 0; i < nss; ++i) {
        d_ss *s = &ss_db[i];
        if (!name_eq(a.client, s->client) || !name_eq(a.name, s->name)) continue;
        if (a.level && !((int)s->level < a.level)) continue;
        if ((lo && s->savetime < lo) || (hi && s->savetime > hi)) continue;
        if (lo && hi && hi < lo) continue;
        sl_add(&b, ss_copy(s, a.vols));
      }
      r.d_ssr_rslt_u.ok.sl = b.head;
      FREEARGS(d_fetchss_range_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_d_ssr_rslt, (char *)&r);
      xdr_free((xdrproc_t)xdr_d_ssr_rslt, (char *)&r);
      return;
    }
    case 42: {
      GETARGS(d_two_words, a);
      struct sl_builder b = {NULL, NULL};
      b.tail = &b.head;
      /* Reserves an id: the reply carries the next number and the asked save time, but ss_db is
         not changed. The save set becomes known when procedure 20 stores it. */
      d_ss s;
      memset(&s, 0, sizeof s);
      s.ssid = next_ssid++;
      s.savetime = (unsigned)a.w1;
      s.client = s.name = "";
      sl_add(&b, ss_copy(&s, 0));
      send_ss(xp, b.head);
      return;
    }
    case 35:
    case 43: {
      union {
        d_asm_data_args asmd;
        d_two_words w;
      } a;
      memset(&a, 0, sizeof a);
      xdrproc_t codec = rq->rq_proc == 35 ? (xdrproc_t)xdr_d_asm_data_args : (xdrproc_t)xdr_d_two_words;
      if (!svc_getargs(xp, codec, (char *)&a)) {
        svcerr_decode(xp);
        return;
      }
      /* A negative action or first word gets the error reply. Neither procedure changes the
         database. */
      int bad = rq->rq_proc == 35 ? a.asmd.action < 0 : a.w.w1 < 0;
      svc_freeargs(xp, codec, (char *)&a);
      send_err(xp, bad ? 0x2347 : 0, bad ? "action refused" : "");
      return;
    }
    default:
      svcerr_noproc(xp);
  }
}

/* Version-4 rows of the same records. */
static void name64(char *dst, const char *s) {
  memset(dst, 0, 64);
  if (s) strncpy(dst, s, 64);
}

/* Writes the bytes from the highest down, so the result does not depend on the host's byte order. */
static int put_be(char *p, unsigned v) {
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
  return 0;
}

static void ssidb_of(const d_ss *s, d_ssidb *r) {
  memset(r, 0, sizeof *r);
  name64(r->client, s->client);
  name64(r->name, s->name);
  r->savetime = (int)s->savetime;
  r->expiration = (int)s->expiration;
  r->size = (int)s->size;
  r->nfiles = (int)s->nfiles;
  r->ssid = (int)s->ssid;
  int level = (int)s->level;
  /* The low 24 bits are the record's flags; the top byte is kept free for the level. */
  unsigned w = s->flags & 0xffffffu;
  /* Levels below -2 are mapped to positive numbers, -3 to 35, and so get a top byte (0x33). Levels
     -1 and -2 leave it zero. Level 9 with flags 0x304 gives 0x19000304. */
  if (level < -2) level = 32 - level;
  if (level >= 0) w |= ((unsigned)level | 0x10u) << 24;
  /* Bit 0x4 is added unless 0x10000 is set while 0x200 is clear. A record from the store, with
     flags 0x300 and level 0, thus becomes 0x10000304. */
  if (!((s->flags & 0x10000u) && !(s->flags & 0x200u))) w |= 0x4;
  r->flags = (int)w;
  if (s->clones.clones_len) {
    put_be(r->trailer, s->clones.clones_val[0].cloneid);
    put_be(r->trailer + 4, s->clones.clones_val[0].flags);
  }
}

static void voldb_of(const d_vol *v, d_voldb *r) {
  memset(r, 0, sizeof *r);
  r->volid = (int)v->volid;
  name64(r->name, v->name);
  name64(r->family, v->family);
  name64(r->type, v->type);
  /* Entries not assigned here, 6 and 7, stay zero from the memset. Some values appear twice:
     next_rec in 1 and 5, mounts in 11 and 12. */
  int *w = r->words; /* bytes 196 .. 248 */
  w[0] = 0x8000;
  w[1] = (int)v->next_rec;
  w[2] = (int)v->capacity;
  w[3] = (int)v->written;
  w[4] = (int)v->next_file;
  w[5] = (int)v->next_rec;
  w[8] = (int)v->expiration;
  w[9] = (int)v->label_time;
  /* Two bits are added to the record's flags: 0x2 becomes 0xe and 0x1 becomes 0xd. */
  w[10] = (int)(v->flags | 0xc);
  w[11] = (int)v->mounts;
  w[12] = (int)v->mounts;
  w[13] = (int)v->read;
}

static void dispatch4(struct svc_req *rq, SVCXPRT *xp) {
  standin_note("v4 proc %u flavor %d", (unsigned)rq->rq_proc, rq->rq_cred.oa_flavor);
  switch (rq->rq_proc) {
    case 0:
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    case 7: {
      GETARGS(d_fetch_ssv_args, a);
      standin_note("ssv %d %d", a.ssid, a.volid);
      d_ssv_result r;
      memset(&r, 0, sizeof r);
      r.status = 2;
      /* tail points at the link to fill next, which keeps the rows in database order; the loops of
         procedures 8, 14 and 18 build their lists the same way. */
      d_ssvdb_list **tail = &r.d_ssv_result_u.list;
      for (int i = 0; i < nss; ++i) {
        d_ss *s = &ss_db[i];
        /* -1 stands for any save set, and further down for any volume. Rows come from the first
           clone. */
        if (a.ssid != -1 && (int)s->ssid != a.ssid) continue;
        if (!s->clones.clones_len) continue;
        d_ssclone *c = &s->clones.clones_val[0];
        for (u_int f = 0; f < c->frags.frags_len; ++f) {
          d_ssfrag *fr = &c->frags.frags_val[f];
          if (a.volid != -1 && (int)fr->volid != a.volid) continue;
          d_ssvdb_list *n = calloc(1, sizeof *n);
          n->rec.ssid = (int)s->ssid;
          n->rec.first = (int)fr->offset;
          /* A fragment ends one byte before the next one starts, and the last one ends with the
             save set. 1001, of size 6000, gives 0 to 3999 and 4000 to 5999. The next fragment
             counts even if it lies on a volume that is filtered out. */
          n->rec.last = f + 1 < c->frags.frags_len ? (int)c->frags.frags_val[f + 1].offset - 1
                                                   : (s->size ? (int)s->size - 1 : 0);
          n->rec.volid = (int)fr->volid;
          n->rec.mediafile = (int)fr->mediafile;
          n->rec.mediarec = (int)fr->mediarec;
          *tail = n;
          tail = &n->next;
        }
      }
      svc_sendreply(xp, (xdrproc_t)xdr_d_ssv_result, (char *)&r);
      xdr_free((xdrproc_t)xdr_d_ssv_result, (char *)&r);
      return;
    }
    case 8: {
      GETARGS(d_fetch_vol_args, a);
      d_vol_result r;
      memset(&r, 0, sizeof r);
      r.status = 2;
      d_voldb_list **tail = &r.d_vol_result_u.list;
      for (int i = 0; i < nvol; ++i) {
        d_vol *v = &vol_db[i];
        if (a.volid != -1 && (int)v->volid != a.volid) continue;
        if (!name_eq(a.family, v->family) || !name_eq(a.type, v->type) || !name_eq(a.name, v->name)) continue;
        d_voldb_list *n = calloc(1, sizeof *n);
        voldb_of(v, &n->rec);
        *tail = n;
        tail = &n->next;
      }
      FREEARGS(d_fetch_vol_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_d_vol_result, (char *)&r);
      xdr_free((xdrproc_t)xdr_d_vol_result, (char *)&r);
      return;
    }
    case 14: {
      GETARGS(d_fetch_ssi_args, a);
      d_ssi_result r;
      memset(&r, 0, sizeof r);
      r.status = fail_queries ? 1 : 2;
      d_ssidb_list **tail = &r.d_ssi_result_u.list;
      for (int i = 0; i < nss && !fail_queries; ++i) {
        d_ss *s = &ss_db[i];
        if (!name_eq(a.client, s->client) || !name_eq(a.name, s->name)) continue;
        /* Inclusive bounds without a wildcard: unlike procedure 41, a high bound of 0 excludes
           later times. The comparison is unsigned, so a high bound of -1 sets no upper limit. */
        if (s->savetime < (unsigned)a.low || s->savetime > (unsigned)a.high) continue;
        d_ssidb_list *n = calloc(1, sizeof *n);
        ssidb_of(s, &n->rec);
        *tail = n;
        tail = &n->next;
      }
      FREEARGS(d_fetch_ssi_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_d_ssi_result, (char *)&r);
      r.status = 2;
      xdr_free((xdrproc_t)xdr_d_ssi_result, (char *)&r);
      return;
    }
    case 15: {
      /* The argument is decoded but has no influence on the answer, which is fixed. */
      int in = 0, out = 4711;
      if (!svc_getargs(xp, (xdrproc_t)xdr_int, (char *)&in)) {
        svcerr_decode(xp);
        return;
      }
      svc_sendreply(xp, (xdrproc_t)xdr_int, (char *)&out);
      return;
    }
    case 18: {
      GETARGS(d_fetch_location_args, a);
      d_vollocdb_result r;
      memset(&r, 0, sizeof r);
      r.status = 2;
      d_vollocdb_list **tail = &r.d_vollocdb_result_u.list;
      for (int i = 0; i < nvol; ++i) {
        d_vol *v = &vol_db[i];
        if (!name_eq(a.location, v->location)) continue;
        if (a.word != -1 && (int)v->volid != a.word) continue;
        d_vollocdb_list *n = calloc(1, sizeof *n);
        n->rec.volid = (int)v->volid;
        /* Copies at most 64 bytes. calloc has zeroed the row, so a shorter location is padded,
           while one that fills the field has no terminator. */
        for (int k = 0; k < 64 && v->location[k]; ++k) n->rec.location[k] = (unsigned char)v->location[k];
        *tail = n;
        tail = &n->next;
      }
      FREEARGS(d_fetch_location_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_d_vollocdb_result, (char *)&r);
      xdr_free((xdrproc_t)xdr_d_vollocdb_result, (char *)&r);
      return;
    }
    default:
      svcerr_noproc(xp);
  }
}

int main(int argc, char **argv) {
  int reg = 0, port = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    /* An option given last without its value gets "0", so a final --port means port 0. Options
       that take a value step over it with ++i; unknown ones are ignored. */
    const char *v = i + 1 < argc ? argv[i + 1] : "0";
    if (strcmp(a, "--dir") == 0) dir = v, ++i;
    else if (strcmp(a, "--port") == 0) port = atoi(v), ++i;
    else if (strcmp(a, "--v4-only") == 0) v4_only = 1;
    else if (strcmp(a, "--no-range") == 0) no_range = 1;
    else if (strcmp(a, "--no-location") == 0) no_location = 1;
    else if (strcmp(a, "--fail-queries") == 0) fail_queries = 1;
    else if (strcmp(a, "--register") == 0) reg = 1;
    else if (strcmp(a, "--store") == 0) store_dir = v, ++i;
  }
  /* The event log is opened first because both dispatch functions write to it with every call. */
  if (standin_open_events(dir) != 0) return 2;
  init_db();
  SVCXPRT *t;
  int rc = standin_tcp_service(port, &t);
  if (rc != 0) return rc;
  /* Protocol 0 makes svc_register enter the dispatch function in this process without telling the
     port mapper. */
  int proto = reg ? IPPROTO_TCP : 0;
  if (reg) {
    /* Removes mappings left from an earlier run, since the port mapper refuses a new one while
       another port is entered for the same program and version. */
    pmap_unset(D_MMDBPROG, 5);
    pmap_unset(D_MMDBPROG, 4);
  }
  if (!v4_only && !svc_register(t, D_MMDBPROG, 5, dispatch5, proto)) return 3;
  if (!svc_register(t, D_MMDBPROG, 4, dispatch4, proto)) return 3;
  /* Announced after both registrations, so a client that waits for the port line can call at once. */
  standin_announce(t);
  svc_run();
  /* svc_run normally does not return, so getting here counts as a failure. */
  return 1;
}
