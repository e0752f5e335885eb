/* The resource database of the stand-in resource manager: QEV procedures
 * 101-105 (rpcgen codecs of qevgen.x) over resources read from a resource
 * text file, with switches for volume operations and refused updates. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cbxrmd_qev.h"
#include "peer_common.h"
#include "standin.h"

/* Holds resources in memory as an array of owned pointers and answers requests on them through
   qev_dispatch. qev_load appends resources parsed from text, and dump_store writes the array back
   in the same form after a change. Retrieves also drive simulated work: an update arms per-slot
   counters, poll_device and poll_server count them down as the resource is read, and attributes
   change when a count runs out. The counters share the store's index, so a resource and its
   counters must move together. */
#define MAXRES 512

static g_resource *store[MAXRES];
static int nstore;
static int polls_left[MAXRES];  /* retrieves until "volume operation" clears */
int qev_volop_polls = 1;
const char *qev_volop_message;     /* "message" while the operation runs */
const char *qev_volop_volmessage;  /* "volume message" when it ends */
int qev_refuse_updates;            /* updates answered 35018 this many times */
int qev_mm_polls;                  /* reads of "CBX" until "mm operation" clears (0: never) */
const char *qev_mm_message;        /* its "mm op message" when it clears */
const char *qev_store_dump;        /* the store is written here after each change */
int qev_deny_changes;              /* creates and deletes refused (code 13) this many times */
static int mm_polls_left[MAXRES];
/* A delete does not lower this count, so the next create does not get the id of a resource just
   removed. */
static unsigned created;           /* resources made by QEV create so far */

static void dump_store(void);

/* The text is on the heap because xdr_free later releases it with the rest of the resource; NULL
   becomes an empty text. */
static char *dup(const char *s) { return strdup(s ? s : ""); }


/* Puts the single given value in place of all old ones. With a NULL value the attribute stays in
   the list by name but has no values, which first() reports just like a missing attribute. */
static void set_attr(g_attr **list, const char *name, const char *value) {
  g_attr *a = peer_find_attr(*list, name);
  if (!a) {
    a = calloc(1, sizeof *a);
    a->name = dup(name);
    a->next = *list;
    *list = a;
  }
  if (a->values) {
    /* xdr_free releases what the node points to, its text and the values behind it, but not the
       node itself, hence the separate free. */
    xdr_free((xdrproc_t)xdr_g_val, (char *)a->values);
    free(a->values);
    a->values = NULL;
  }
  if (value) {
    a->values = calloc(1, sizeof *a->values);
    a->values->text = dup(value);
  }
}

static char *trim(char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
  char *e = s + strlen(s);
  while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n')) *--e = 0;
  return s;
}

/* "name: v1, v2;" attributes (continued over lines until ';'); blank
 * lines separate resources; '#' lines are comments. */
int qev_load(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[4096], attr[16384] = "";
  g_resource *cur = NULL;
  while (fgets(line, sizeof line, f)) {
    char *t = trim(line);
    if (*t == '#') continue;
    /* A blank line ends the resource only between attributes; within an unfinished attribute it is
       joined like any other line. */
    if (!*t && !*attr) {
      cur = NULL;
      continue;
    }
    strncat(attr, t, sizeof attr - strlen(attr) - 2);
    strcat(attr, " ");
    if (!strchr(attr, ';')) continue;
    *strchr(attr, ';') = 0;
    char *colon = strchr(attr, ':');
    if (colon && nstore < MAXRES) {
      *colon = 0;
      /* The resource is made at its first attribute, so repeated blank lines leave no empty
         resources. The first one loaded gets an id of 0x5a, zeros and a final 1. */
      if (!cur) {
        cur = calloc(1, sizeof *cur);
        cur->rid.id[0] = 0x5a;
        cur->rid.id[31] = (char)(nstore + 1);
        cur->rid.seq = 1;
        store[nstore++] = cur;
      }
      g_attr *a = calloc(1, sizeof *a), **tail = &cur->attrs;
      while (*tail) tail = &(*tail)->next;
      *tail = a;
      a->name = dup(trim(attr));
      g_val **vt = &a->values;
      /* Blank pieces are dropped: "type: a, , b;" gives the values "a" and "b", and "type:;" gives
         an attribute without values. */
      for (char *v = strtok(colon + 1, ","); v; v = strtok(NULL, ",")) {
        char *x = trim(v);
        if (!*x) continue;
        g_val *n = calloc(1, sizeof *n);
        n->text = dup(x);
        *vt = n;
        vt = &n->next;
      }
    }
    attr[0] = 0;
  }
  fclose(f);
  /* This is the total in the store, including resources that were there before the call. */
  return nstore;
}


/* Attributes of the query are joined by "and", the values of one attribute by "or". A query
   attribute without values asks only that the name be present, and an empty query matches every
   resource. */
static int matches(g_attr *query, g_attr *attrs) {
  for (; query != NULL; query = query->next) {
    if (!query->name || !*query->name) continue;
    g_attr *a = peer_find_attr(attrs, query->name);
    if (a == NULL) return 0;
    if (query->values == NULL) continue;
    int any = 0;
    for (g_val *v = query->values; v != NULL; v = v->next) any |= peer_has_value(a->values, v->text);
    if (!any) return 0;
  }
  return 1;
}

static int find_res(const g_resid *r) {
  for (int i = 0; i < nstore; ++i)
    if (memcmp(store[i]->rid.id, r->id, sizeof r->id) == 0) return i;
  return -1;
}



/* The result points into the list, so it must not be used after set_attr changes that attribute or
   the resource is freed. */
static const char *first(g_attr *l, const char *name) {
  g_attr *a = peer_find_attr(l, name);
  return a && a->values ? a->values->text : NULL;
}

/* A device with a volume operation running: one more poll. */
static void poll_device(int i) {
  g_resource *r = store[i];
  const char *type = first(r->attrs, "type");
  /* Once the operation is cleared it has no value, so later retrieves stop here and change
     nothing. */
  if (!type || strcasecmp(type, "CBX device") != 0 || !first(r->attrs, "volume operation")) return;
  standin_note("qev poll %s", first(r->attrs, "name"));
  /* With 3 polls set by an update, two retrieves still show the operation and the third clears it.
     A loaded resource starts at 0, so its first retrieve ends the operation. */
  if (--polls_left[i] > 0) {
    if (qev_volop_message) set_attr(&r->attrs, "message", qev_volop_message);
    return;
  }
  set_attr(&r->attrs, "volume operation", NULL);
  if (qev_volop_volmessage) set_attr(&r->attrs, "volume message", qev_volop_volmessage);
  set_attr(&r->attrs, "volume label", "LABEL01");
  dump_store();
}

static void attrs_note(const char *what, g_attr *l) {
  char buf[4096];
  size_t k = (size_t)snprintf(buf, sizeof buf, "%s", what);
  /* snprintf returns the length it wanted to write, so k can pass the end of buf. Each test of k
     keeps sizeof buf - k from wrapping round to a huge size. */
  for (g_attr *a = l; a && k < sizeof buf; a = a->next) {
    k += (size_t)snprintf(buf + k, sizeof buf - k, " %s=", a->name);
    for (g_val *v = a->values; v && k < sizeof buf; v = v->next)
      k += (size_t)snprintf(buf + k, sizeof buf - k, "%s%s", v->text, v->next ? "," : "");
    if (k < sizeof buf) k += (size_t)snprintf(buf + k, sizeof buf - k, ";");
  }
  standin_note("%s", buf);
}

/* The server resource with a media-management operation pending: one more
 * poll; at the last one the server has carried it out. */
static void poll_server(int i) {
  g_resource *r = store[i];
  const char *type = first(r->attrs, "type");
  if (!type || strcasecmp(type, "CBX") != 0 || mm_polls_left[i] <= 0) return;
  standin_note("qev mm poll %s", first(r->attrs, "name"));
  if (--mm_polls_left[i] > 0) return;
  set_attr(&r->attrs, "mm operation", NULL);
  set_attr(&r->attrs, "mm op message", qev_mm_message);
  dump_store();
}

/* The types whose resources QEV create and delete may make and remove. */
static int created_type(const char *type) {
  static const char *const types[] = {"CBX", "CBX device", "CBX client", "CBX policy"};
  for (size_t k = 0; type && k < sizeof types / sizeof *types; ++k)
    if (strcasecmp(type, types[k]) == 0) return 1;
  return 0;
}

/* The store in the resource text form that qev_load reads, replaced whole. */
static void dump_store(void) {
  if (!qev_store_dump) return;
  char tmp[4200];
  /* Writing to a second file and renaming it keeps a reader from seeing a half-written store; if
     closing fails, the old dump stays. */
  snprintf(tmp, sizeof tmp, "%s.tmp", qev_store_dump);
  FILE *f = fopen(tmp, "w");
  if (!f) return;
  for (int i = 0; i < nstore; ++i) {
    if (i) fputc('\n', f);
    /* Ids and sequence numbers are not written, so loading a dump numbers the resources afresh. */
    for (g_attr *a = store[i]->attrs; a; a = a->next) {
      fprintf(f, "%s:", a->name ? a->name : "");
      for (g_val *v = a->values; v; v = v->next) fprintf(f, " %s%s", v->text ? v->text : "", v->next ? "," : "");
      fputs(";\n", f);
    }
  }
  if (fclose(f) == 0) rename(tmp, qev_store_dump);
}

void qev_dump(void) { dump_store(); }

static void set_err(g_errinfo *e, int number, const char *text) {
  e->number = number;
  e->text = (char *)text;
}

/* The checks of a create or delete ("created" or "deleted") of a resource
 * of that type: 1 and the error (its text in text) when it is refused. */
static int refused(g_errinfo *e, char *text, size_t n, const char *type, int seq_ok, const char *verb) {
  /* The order matters: a pending denial is used up first, whatever else is wrong, then the
     sequence number is checked, then the type. The error may point to text, so the caller's buffer
     must live until the reply is sent. */
  if (qev_deny_changes > 0) {
    --qev_deny_changes;
    set_err(e, 35013, "Permission denied");
  } else if (!seq_ok) {
    set_err(e, 35018, "sequence number mismatch");
  } else if (!type || !*type) {
    set_err(e, 35027, "No type attribute specified");
  } else if (!created_type(type)) {
    snprintf(text, n, "type:%s cannot be %s", type, verb);
    set_err(e, 35027, text);
  } else {
    return 0;
  }
  return 1;
}

void qev_dispatch(struct svc_req *rq, SVCXPRT *xp) {
  union {
    g_getids_args g;
    g_retrieve_args r;
    g_res_args u;
  } args;
  xdrproc_t codec;
  switch (rq->rq_proc) {
    case 101: codec = (xdrproc_t)xdr_g_getids_args; break;
    case 102: codec = (xdrproc_t)xdr_g_retrieve_args; break;
    default: codec = (xdrproc_t)xdr_g_res_args; break;
  }
  /* The XDR decoders allocate where they find a null pointer, so leftover stack bytes here would
     be taken for addresses. */
  memset(&args, 0, sizeof args);
  if (!svc_getargs(xp, codec, (char *)&args)) {
    standin_note("qev proc %d undecodable", (int)rq->rq_proc);
    svcerr_decode(xp);
    return;
  }
  switch (rq->rq_proc) {
    case 101: {
      attrs_note("qev query", &args.g.query);
      g_getids_reply r;
      /* The zeroed status selects the ok arm, so a query that matches nothing is answered with an
         empty list and no error. */
      memset(&r, 0, sizeof r);
      g_residnode **tail = &r.g_getids_reply_u.ok.ids;
      int n = 0;
      for (int i = 0; i < nstore && n < args.g.max; ++i) {
        if (!matches(&args.g.query, store[i]->attrs)) continue;
        g_residnode *node = calloc(1, sizeof *node);
        node->rid = store[i]->rid;
        *tail = node;
        tail = &node->next;
        ++n;
      }
      r.g_getids_reply_u.ok.modtime = 1;
      svc_sendreply(xp, (xdrproc_t)xdr_g_getids_reply, (char *)&r);
      xdr_free((xdrproc_t)xdr_g_getids_reply, (char *)&r);
      break;
    }
    case 102: {
      g_retrieve_reply r;
      memset(&r, 0, sizeof r);
      g_resnode **tail = &r.g_retrieve_reply_u.ok.resources;
      for (g_residnode *id = &args.r.ids; id != NULL; id = id->next) {
        int i = find_res(&id->rid);
        /* Unknown ids are left out of the reply, which can therefore hold fewer resources than
           were asked for. */
        if (i < 0) continue;
        /* Both polls run before the attributes are taken, so the retrieve that ends an operation
           already shows its outcome. */
        poll_device(i);
        poll_server(i);
        g_resnode *node = calloc(1, sizeof *node);
        node->res.rid = store[i]->rid;
        node->res.attrs = peer_filtered(store[i]->attrs, args.r.wanted);
        *tail = node;
        tail = &node->next;
      }
      svc_sendreply(xp, (xdrproc_t)xdr_g_retrieve_reply, (char *)&r);
      xdr_free((xdrproc_t)xdr_g_retrieve_reply, (char *)&r);
      break;
    }
    case 103: {
      attrs_note("qev update", args.u.res.attrs);
      g_update_reply r;
      memset(&r, 0, sizeof r);
      int i = find_res(&args.u.res.rid);
      /* Refusals come before the lookup result is used, so an update of an unknown id uses one up
         too. */
      if (qev_refuse_updates > 0) {
        --qev_refuse_updates;
        r.status = 2;
        r.g_update_reply_u.err.number = 35018;
        r.g_update_reply_u.err.text = "update refused";
      } else if (i < 0) {
        r.status = 2;
        r.g_update_reply_u.err.number = 35011;
        r.g_update_reply_u.err.text = "no such resource";
      } else {
        /* The update replaces the whole resource, and attributes it does not send are gone. A copy
           is needed because the decoded arguments are freed at the end. */
        g_resource *c = peer_copy_of((xdrproc_t)xdr_g_resource, &args.u.res, sizeof *c);
        /* The number continues from the stored one whatever the caller sent: 4 becomes 5. */
        c->rid.seq = store[i]->rid.seq + 1;
        xdr_free((xdrproc_t)xdr_g_resource, (char *)store[i]);
        free(store[i]);
        store[i] = c;
        polls_left[i] = qev_volop_polls;
        const char *type = first(c->attrs, "type"), *op = first(c->attrs, "mm operation");
        /* With 0 here poll_server leaves the operation pending; with 2, the second retrieve clears
           it. */
        mm_polls_left[i] = type && strcasecmp(type, "CBX") == 0 && op && *op ? qev_mm_polls : 0;
        r.g_update_reply_u.ok = c->rid;
        dump_store();
      }
      /* No xdr_free follows, because the error texts are string literals and not heap memory. */
      svc_sendreply(xp, (xdrproc_t)xdr_g_update_reply, (char *)&r);
      break;
    }
    case 104: {
      /* A given sequence number must be 0 and the type one that is created
       * here; the new resource gets a new id with sequence number 1. */
      attrs_note("qev create", args.u.res.attrs);
      g_create_reply r;
      memset(&r, 0, sizeof r);
      const char *type = first(args.u.res.attrs, "type");
      char text[256];
      /* The error arm is assumed first; success later sets the status to 0 and overwrites the same
         union with the new resource. */
      r.status = 2;
      int bad = refused(&r.g_create_reply_u.err, text, sizeof text, type, args.u.res.rid.seq == 0, "created");
      if (!bad && nstore >= MAXRES) {
        set_err(&r.g_create_reply_u.err, 35020, "Resource database failure");
      } else if (!bad) {
        g_resource *c = peer_copy_of((xdrproc_t)xdr_g_resource, &args.u.res, sizeof *c);
        unsigned n = ++created;
        memset(c->rid.id, 0, sizeof c->rid.id);
        /* The first byte 0x5b keeps created ids apart from loaded ones, which start with 0x5a. The
           count fills the last four bytes, high byte first: 258 ends in 0, 0, 1, 2. */
        c->rid.id[0] = 0x5b;
        c->rid.id[28] = (char)(n >> 24);
        c->rid.id[29] = (char)(n >> 16);
        c->rid.id[30] = (char)(n >> 8);
        c->rid.id[31] = (char)n;
        c->rid.seq = 1;
        /* The slot may still hold counters of a resource that was deleted from it. */
        polls_left[nstore] = mm_polls_left[nstore] = 0;
        store[nstore++] = c;
        standin_note("qev created %s %s", type, first(c->attrs, "name") ? first(c->attrs, "name") : "");
        dump_store();
        r.status = 0;
        /* This copy shares its attribute list with the stored resource, so the reply must not be
           passed to xdr_free. */
        r.g_create_reply_u.ok = *c;
      }
      svc_sendreply(xp, (xdrproc_t)xdr_g_create_reply, (char *)&r);
      break;
    }
    case 105: {
      /* The sequence number must be the stored one; an id that is not
       * stored (already deleted) is a success. */
      attrs_note("qev delete", args.u.res.attrs);
      g_delete_reply r;
      memset(&r, 0, sizeof r);
      int i = find_res(&args.u.res.rid);
      const char *type = i < 0 ? NULL : first(store[i]->attrs, "type");
      char text[256];
      /* While denials are pending even an unknown id goes to refused(), which then stops at its
         first check. The last branch is thus reached only with a valid index. */
      if (i < 0 && qev_deny_changes <= 0) {
        standin_note("qev delete of no stored resource");
      } else if (refused(&r.g_delete_reply_u.err, text, sizeof text, type,
                         i >= 0 && args.u.res.rid.seq == store[i]->rid.seq, "deleted")) {
        r.status = 2;
      } else {
        /* The note comes before the free because type and name point into the resource. */
        standin_note("qev deleted %s %s", type, first(store[i]->attrs, "name") ? first(store[i]->attrs, "name") : "");
        xdr_free((xdrproc_t)xdr_g_resource, (char *)store[i]);
        free(store[i]);
        /* Closes the gap: deleting slot 1 of 4 moves 2 to 1 and 3 to 2, counters included. Slot
           numbers therefore do not outlast a delete, and requests find resources by id. */
        for (int k = i + 1; k < nstore; ++k) {
          store[k - 1] = store[k];
          polls_left[k - 1] = polls_left[k];
          mm_polls_left[k - 1] = mm_polls_left[k];
        }
        --nstore;
        dump_store();
      }
      svc_sendreply(xp, (xdrproc_t)xdr_g_delete_reply, (char *)&r);
      break;
    }
    default: {
      standin_note("qev proc %d refused", (int)rq->rq_proc);
      g_create_reply r;
      memset(&r, 0, sizeof r);
      r.status = 2;
      r.g_create_reply_u.err.number = 35001;
      r.g_create_reply_u.err.text = "not supported here";
      svc_sendreply(xp, (xdrproc_t)xdr_g_create_reply, (char *)&r);
    }
  }
  svc_freeargs(xp, codec, (char *)&args);
}
