/* Stand-in resource manager (program 390109 version 2) on libtirpc's
 * service side with the rpcgen codecs of cbxrmd.x. TCP serves procedures
 * 0, 6, 8-13, 16-19; the one-way procedures 1-3, 7, 14 and 15 are recorded
 * over TCP and UDP and never answered; UDP also answers 0 (broadcasts).
 * Every call is written as one line to DIR/events.log.
 *
 *   cbxrmd --dir DIR [--register] [--port P]
 *          [--state-reply N]  procedure 19 answers N instead of the state
 *          [--no-reply-19]    procedure 19 is not answered
 *          [--first-id N]     first session id of procedure 16 (1000)
 *          [--resources FILE] the resource database (QEV 101-105)
 *          [--volop-polls K]  a device's "volume operation" clears at the
 *                             K-th read after an update (1)
 *          [--message T]      "message" of a device while it works
 *          [--volume-message T]  its "volume message" when it ends
 *          [--refuse-updates N]  the first N updates answer 35018
 *          [--mm-polls K]     the "CBX" resource's "mm operation" clears at
 *                             the K-th read after an update that set it
 *                             (never without this switch)
 *          [--mm-op-message T]  its "mm op message" then (none without it)
 *          [--deny-changes N] the first N creates and deletes are refused
 *                             (permission denied)
 *          [--program P --version V]  serve as P V (390109 2)
 *          [--any]            listen on every address, not only 127.0.0.1
 *
 * QEV create and delete work on the store; after loading and after every
 * change the store is written to DIR/store.res in the resource text form.
 *
 * Prints "port=<tcp port> udp=<udp port>" once it serves. New TCP
 * connections are counted in the log ("connection N"). */
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>

#include "standin.h"
#include <sys/socket.h>
#include <unistd.h>

#include "cbxrmd.h"
#include "cbxrmd_qev.h"

/* Serves remote calls with fixed or simply derived answers and notes what the callers sent. main
   turns the options into the statics here and the qev_ settings, opens the event log, loads the
   store and registers dispatch on one TCP and one UDP transport. Its polling loop then hands ready
   descriptors to the RPC library, which calls dispatch to decode the arguments, note them, free
   them and, for the two-way procedures, reply; 101 to 105 go on to qev_dispatch. Options must be
   parsed before bound reads any_addr, and the log must be open before a call can be noted. */
static const char *dir = ".";
/* A negative state_reply means no override, so procedure 19 echoes the state it was sent; 0 is a
   real override. */
static int state_reply = -1, no_reply_19;
/* Procedure 16 hands this out and then increments it, so with the default the first two sessions
   get 1000 and 1001. */
static unsigned next_id = 1000;
static int server_state;


/* Decoded strings can be null pointers, which must not reach a %s conversion; the log shows
   "(null)" instead. */
static const char *s(const char *t) { return t ? t : "(null)"; }

/* The op selects which union arm is valid, so each case reads just the arm that belongs to its op.
   An op without a case here prints its number alone, since nothing is known about its payload. */
static void action_text(char *out, size_t n, const r_mm_action *a) {
  switch (a->op) {
    case 1:
    case 2: snprintf(out, n, "op %d rate %d %d", a->op, a->r_mm_action_u.rate.w1, a->r_mm_action_u.rate.w2); break;
    case 3: snprintf(out, n, "op 3 value %d", a->r_mm_action_u.value3); break;
    case 6: snprintf(out, n, "op 6 value %d", a->r_mm_action_u.value6); break;
    case 4: snprintf(out, n, "op 4 moving %d %d", a->r_mm_action_u.moving.w1, a->r_mm_action_u.moving.w2); break;
    case 5:
      snprintf(out, n, "op 5 error %d %d '%s'", a->r_mm_action_u.error.w1, a->r_mm_action_u.error.w2,
               s(a->r_mm_action_u.error.text));
      break;
    default: snprintf(out, n, "op %d", a->op);
  }
}

/* Writes the three selector words and then each attribute as " name=v1,v2", with a comma after a
   value that has a successor. An attribute without values ends at the equals sign. */
static void attrs_text(char *out, size_t n, const r_volsel *v) {
  size_t k = (size_t)snprintf(out, n, "volsel %d %d %d", v->w[0], v->w[1], v->w[2]);
  /* snprintf returns the length it wanted, not what it stored, so k can pass n once the text is
     cut. Testing k < n before each write keeps out + k inside the buffer and stops n - k from
     wrapping to a huge size. */
  for (const g_attr *a = v->attrs; a && k < n; a = a->next) {
    k += (size_t)snprintf(out + k, n - k, " %s=", s(a->name));
    for (const g_val *x = a->values; x && k < n; x = x->next)
      k += (size_t)snprintf(out + k, n - k, "%s%s", s(x->text), x->next ? "," : "");
  }
}

/* Declares var in the enclosing scope and returns from dispatch if decoding fails, so it needs xp,
   rq and udp under those names. The zeroing is required: XDR allocates memory for pointers that
   are null and would write through leftover stack values otherwise. Each successful use needs a
   matching FREEARGS. */
#define GETARGS(type, var)                                        \
  type var;                                                       \
  memset(&var, 0, sizeof var);                                    \
  if (!svc_getargs(xp, (xdrproc_t)xdr_##type, (char *)&var)) {    \
    standin_note("%s proc %d undecodable", udp ? "udp" : "tcp", (int)rq->rq_proc); \
    svcerr_decode(xp);                                            \
    return;                                                       \
  }
/* Releases the strings and lists the decoder allocated. Anything taken from var by pointer is dead
   afterwards, so notes and text buffers must be filled first. */
#define FREEARGS(type, var) svc_freeargs(xp, (xdrproc_t)xdr_##type, (char *)&var)

static void dispatch(struct svc_req *rq, SVCXPRT *xp) {
  int udp;
  int sotype = 0;
  socklen_t sl = sizeof sotype;
  /* Both transports share this function, so the socket itself is asked for its type. An accepted
     TCP connection has its own descriptor but is still SOCK_STREAM, so it is told apart from UDP
     correctly. */
  getsockopt(xp->xp_fd, SOL_SOCKET, SO_TYPE, &sotype, &sl);
  udp = sotype == SOCK_DGRAM;
  const char *tr = udp ? "udp" : "tcp";
  char buf[2048];
  switch (rq->rq_proc) {
    case 0:
      standin_note("%s proc 0", tr);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    /* Returning without svc_sendreply is what makes a procedure one-way: the library sends nothing
       by itself after dispatch returns. */
    case 1: {
      GETARGS(r_devop, a);
      action_text(buf, sizeof buf, &a.action);
      standin_note("%s proc 1 devop '%s' '%s' %d %s", tr, s(a.s1), s(a.s2), a.w3, buf);
      FREEARGS(r_devop, a);
      return;
    }
    case 2: {
      GETARGS(r_progress, a);
      standin_note("%s proc 2 progress '%s' '%s' %d %d %d %d %d %d %d %d", tr, s(a.s1), s(a.s2), a.w[0], a.w[1], a.w[2],
           a.w[3], a.w[4], a.w[5], a.w[6], a.w[7]);
      FREEARGS(r_progress, a);
      return;
    }
    case 3: {
      GETARGS(r_session, a);
      /* Of the session's words just the ones at index 13 and 14 are logged; procedure 16 logs
         index 13 as the id too. */
      standin_note("%s proc 3 session '%s' '%s' '%s' '%s' '%s' id %d last %d", tr, s(a.s1), s(a.s2), s(a.s3), s(a.s4),
           s(a.s5), a.w[13], a.w[14]);
      FREEARGS(r_session, a);
      return;
    }
    case 6: {
      GETARGS(r_event_args, a);
      standin_note("%s proc 6 event %d time %d '%s' prio %d '%s'", tr, a.action, a.event.time, s(a.event.source),
           a.event.priority, s(a.event.message));
      FREEARGS(r_event_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    }
    case 7: {
      GETARGS(r_event, a);
      standin_note("%s proc 7 error time %d '%s' prio %d '%s'", tr, a.time, s(a.source), a.priority, s(a.message));
      FREEARGS(r_event, a);
      return;
    }
    case 8: {
      GETARGS(r_broker_args, a);
      /* The wishes are optional and arrive as a null pointer when left out, which attrs_text
         cannot take. */
      if (a.wishes)
        attrs_text(buf, sizeof buf, a.wishes);
      else
        snprintf(buf, sizeof buf, "no wishes");
      standin_note("%s proc 8 broker %d %s", tr, a.w, buf);
      /* The number is derived from the request, so a caller that sent 4 gets 5. The reply holds no
         pointer into the arguments, which is why they can be freed before it is sent. */
      r_daemon r = {a.w + 1, 2, "mmd@standin"};
      FREEARGS(r_broker_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_r_daemon, (char *)&r);
      return;
    }
    case 9: {
      GETARGS(r_bupdate, a);
      standin_note("%s proc 9 bupdate %d %d '%s' '%s' '%s'", tr, a.w1, a.w2, s(a.s1), s(a.s2), s(a.s3));
      /* The returned text is built in a local buffer that outlives the reply call; a long name is
         cut to fit 255 characters. */
      char s1[256];
      snprintf(s1, sizeof s1, "unmount %s", s(a.s1));
      r_unmount r = {a.w1, s1, "done"};
      svc_sendreply(xp, (xdrproc_t)xdr_r_unmount, (char *)&r);
      FREEARGS(r_bupdate, a);
      return;
    }
    /* Both procedures answer with the same r_mount shape and differ in their arguments: 10 wraps
       the need together with wishes, 11 sends the need bare. */
    case 10:
    case 11: {
      r_mount need;
      r_save_need_args sa;
      memset(&sa, 0, sizeof sa);
      if (rq->rq_proc == 10) {
        if (!svc_getargs(xp, (xdrproc_t)xdr_r_save_need_args, (char *)&sa)) {
          standin_note("tcp proc 10 undecodable");
          svcerr_decode(xp);
          return;
        }
        /* A shallow copy: need and sa.need now share their strings. They must be freed once,
           through sa, as the end of this case does. */
        need = sa.need;
        attrs_text(buf, sizeof buf, &sa.wishes);
      } else {
        memset(&need, 0, sizeof need);
        if (!svc_getargs(xp, (xdrproc_t)xdr_r_mount, (char *)&need)) {
          standin_note("tcp proc 11 undecodable");
          svcerr_decode(xp);
          return;
        }
        snprintf(buf, sizeof buf, "-");
      }
      standin_note("%s proc %d need '%s' '%s' '%s' '%s' %d %d %d %d %d %s", tr, (int)rq->rq_proc, s(need.s1), s(need.s2),
           s(need.s3), s(need.s4), need.w[0], need.w[1], need.w[2], need.w[3], need.w[4], buf);
      r_mount r;
      memset(&r, 0, sizeof r);
      char vol[128];
      snprintf(vol, sizeof vol, "VOL-%s", s(need.s1));
      r.s1 = vol;
      r.s2 = "mmd@standin";
      r.s3 = "";
      /* XDR cannot encode a null string pointer, so an unused text is sent as an empty string. */
      r.s4 = rq->rq_proc == 10 ? "save" : "recover";
      /* Adding 100 ties the answer to its request: words 1 2 3 4 5 come back as 101 102 103 104
         105. */
      for (int i = 0; i < 5; ++i) r.w[i] = need.w[i] + 100;
      svc_sendreply(xp, (xdrproc_t)xdr_r_mount, (char *)&r);
      if (rq->rq_proc == 10)
        svc_freeargs(xp, (xdrproc_t)xdr_r_save_need_args, (char *)&sa);
      else
        svc_freeargs(xp, (xdrproc_t)xdr_r_mount, (char *)&need);
      return;
    }
    case 12: {
      GETARGS(r_label, a);
      standin_note("%s proc 12 label_done %d %d vol %u '%s' '%s' %d %d", tr, a.w1, a.w2, a.vol.volid, s(a.vol.name),
           s(a.text), a.w3, a.w4);
      FREEARGS(r_label, a);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    }
    case 13: {
      GETARGS(r_label_fail_args, a);
      standin_note("%s proc 13 label_fail %d '%s' %d '%s'", tr, a.w1, s(a.s1), a.w2, s(a.s2));
      FREEARGS(r_label_fail_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    }
    case 14: {
      GETARGS(r_idxstat, a);
      standin_note("%s proc 14 setinfo '%s' %d %d %d", tr, s(a.client), a.w[0], a.w[1], a.w[2]);
      FREEARGS(r_idxstat, a);
      return;
    }
    case 15: {
      GETARGS(r_idxprog, a);
      standin_note("%s proc 15 setprogress '%s' '%s'", tr, s(a.s1), s(a.s2));
      FREEARGS(r_idxprog, a);
      return;
    }
    case 16: {
      GETARGS(r_newsession_args, a);
      if (a.wishes)
        attrs_text(buf, sizeof buf, a.wishes);
      else
        snprintf(buf, sizeof buf, "no wishes");
      unsigned id = next_id++;
      standin_note("%s proc 16 newsession '%s' id %d -> %u %s", tr, s(a.session.s1), a.session.w[13], id, buf);
      FREEARGS(r_newsession_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_u_int, (char *)&id);
      return;
    }
    case 17: {
      GETARGS(r_monitor_device, a);
      /* Combining with OR gives 0 exactly when all six fields are 0; a real addition could wrap
         round to 0. With volid 5 and the rest 0 the result is 5, and the log says "zero 0". The
         flag also demands a missing or empty name. */
      unsigned sum = a.vol.recword | a.vol.volid | a.vol.capacity | a.vol.flags | a.vol.metric | a.vol.ssids.ssids_len;
      standin_note("%s proc 17 monitor_done %d %d vol %u '%s' zero %d '%s'", tr, a.w1, a.w2, a.vol.volid, s(a.vol.name),
           sum == 0 && (!a.vol.name || !*a.vol.name), s(a.text));
      FREEARGS(r_monitor_device, a);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    }
    case 18: {
      GETARGS(r_monitor_device_fail_args, a);
      standin_note("%s proc 18 monitor_fail %d '%s' '%s'", tr, a.w1, s(a.s1), s(a.s2));
      FREEARGS(r_monitor_device_fail_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    }
    case 19: {
      int in = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_int, (char *)&in)) {
        svcerr_decode(xp);
        return;
      }
      standin_note("%s proc 19 state %d", tr, in);
      /* The state is stored and noted before the no-reply test, so a call left unanswered still
         shows in the log. */
      server_state = in;
      if (no_reply_19) return;
      int out = state_reply >= 0 ? state_reply : server_state;
      svc_sendreply(xp, (xdrproc_t)xdr_int, (char *)&out);
      return;
    }
    case 101:
    case 102:
    case 103:
    case 104:
    case 105:
      /* The arguments are still undecoded here; the request and transport are passed on as they
         came. */
      qev_dispatch(rq, xp);
      return;
    default:
      standin_note("%s proc %d unknown", tr, (int)rq->rq_proc);
      svcerr_noproc(xp);
  }
}

static int any_addr;
/* Returns a bound descriptor, already listening for SOCK_STREAM, or -1 on failure. Port 0 lets the
   kernel pick a free port, so the TCP and UDP numbers can then differ; a nonzero port is used for
   both. */
static int bound(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(any_addr ? INADDR_ANY : INADDR_LOOPBACK);
  sin.sin_port = htons((unsigned short)port);
  int one = 1;
  /* Must come before bind to have an effect; it lets a restarted server take a port that still has
     old TCP connections in TIME_WAIT. */
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, (struct sockaddr *)&sin, sizeof sin) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 64) != 0) return -1;
  return fd;
}

int main(int argc, char **argv) {
  /* Never outlive the test that started it. */
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int reg = 0, port = 0;
  const char *resources = NULL;
  unsigned long prog = R_RMPROG, vers = R_RMVERS;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    /* An option at the end of the line without its value reads "0". Options that take a value step
       over it with ++i, and unknown words are skipped silently. */
    const char *v = i + 1 < argc ? argv[i + 1] : "0";
    if (strcmp(a, "--dir") == 0) dir = v, ++i;
    else if (strcmp(a, "--port") == 0) port = atoi(v), ++i;
    else if (strcmp(a, "--register") == 0) reg = 1;
    else if (strcmp(a, "--any") == 0) any_addr = 1;
    else if (strcmp(a, "--state-reply") == 0) state_reply = atoi(v), ++i;
    else if (strcmp(a, "--no-reply-19") == 0) no_reply_19 = 1;
    else if (strcmp(a, "--first-id") == 0) next_id = (unsigned)strtoul(v, NULL, 10), ++i;
    else if (strcmp(a, "--resources") == 0) resources = v, ++i;
    else if (strcmp(a, "--volop-polls") == 0) qev_volop_polls = atoi(v), ++i;
    else if (strcmp(a, "--message") == 0) qev_volop_message = v, ++i;
    else if (strcmp(a, "--volume-message") == 0) qev_volop_volmessage = v, ++i;
    else if (strcmp(a, "--refuse-updates") == 0) qev_refuse_updates = atoi(v), ++i;
    else if (strcmp(a, "--mm-polls") == 0) qev_mm_polls = atoi(v), ++i;
    else if (strcmp(a, "--mm-op-message") == 0) qev_mm_message = v, ++i;
    else if (strcmp(a, "--deny-changes") == 0) qev_deny_changes = atoi(v), ++i;
    else if (strcmp(a, "--program") == 0) prog = strtoul(v, NULL, 0), ++i;
    else if (strcmp(a, "--version") == 0) vers = strtoul(v, NULL, 0), ++i;
  }
  if (standin_open_events(dir) != 0) return 2;
  if (resources && qev_load(resources) < 0) return 2;
  /* Static because qev_store_dump keeps the pointer, not a copy of the path. */
  static char dump[4096];
  snprintf(dump, sizeof dump, "%s/store.res", dir);
  qev_store_dump = dump;
  /* Writes the store once before serving, so store.res reflects the loaded resources even if no
     change follows. */
  qev_dump();
  int ts = bound(SOCK_STREAM, port), us = bound(SOCK_DGRAM, port);
  if (ts < 0 || us < 0) return 2;
  /* Zero sizes ask the library for its default send and receive buffers. */
  SVCXPRT *t = svctcp_create(ts, 0, 0);
  SVCXPRT *u = svcudp_create(us);
  if (t == NULL || u == NULL) return 2;
  if (standin_register_30013(0) != 0) return 3;
  if (reg) {
    /* The port mapper refuses to map a program and version that is already mapped to another port,
       so a leftover entry is removed first. */
    pmap_unset(prog, vers);
    if (!svc_register(t, prog, vers, dispatch, IPPROTO_TCP)) return 3;
    if (!svc_register(u, prog, vers, dispatch, IPPROTO_UDP)) return 3;
  } else {
    /* Protocol 0 registers dispatch inside this process and leaves the port mapper alone; callers
       then need the printed port. */
    if (!svc_register(t, prog, vers, dispatch, 0)) return 3;
    if (!svc_register(u, prog, vers, dispatch, 0)) return 3;
  }
  printf("port=%u udp=%u\n", t->xp_port, u->xp_port);
  /* Stdout is fully buffered when it is a pipe, so without the flush a waiting reader would not
     see the ports. */
  fflush(stdout);
  /* svc_run, counting each descriptor that joins the set as a connection. */
  static char seen[65536];
  /* The two serving sockets are marked beforehand so that they are not counted as connections. */
  seen[ts] = seen[us] = 1;
  int connections = 0;
  for (;;) {
    int n = svc_max_pollfd;
    /* Works on a copy because poll writes its results into it, and the library changes its own
       array as connections open and close. The extra element keeps the allocation nonzero in size. */
    struct pollfd *p = calloc((size_t)n + 1, sizeof *p);
    for (int i = 0; i < n; ++i) {
      p[i] = svc_pollfd[i];
      int fd = p[i].fd;
      /* Free slots hold -1 and are skipped, as poll does too. A newly accepted descriptor first
         appears on the next pass, so its connection line comes before its first call. */
      if (fd >= 0 && fd < 65536 && !seen[fd]) {
        seen[fd] = 1;
        standin_note("connection %d", ++connections);
      }
    }
    /* Forget descriptors that left the set, so a reused number counts. */
    for (int fd = 0; fd < 65536; ++fd) {
      if (!seen[fd] || fd == ts || fd == us) continue;
      int in = 0;
      for (int i = 0; i < n; ++i) in |= p[i].fd == fd;
      if (!in) seen[fd] = 0;
    }
    int r = poll(p, (nfds_t)n, -1);
    /* Runs dispatch for the ready descriptors. When poll fails, for instance interrupted by a
       signal, this is skipped and the next pass starts with a fresh copy. */
    if (r > 0) svc_getreq_poll(p, r);
    free(p);
  }
  return 1;
}
