/* Stand-in media daemon (program 390104, version 5 + 100 n) on libtirpc's
 * service side with the rpcgen codecs of cbxmmd.x. It accepts flavour
 * 30013 besides AUTH_UNIX and AUTH_NONE, stores the save stream it is sent
 * (procedure 2) in DIR/stream.bin and writes one line per event to
 * DIR/events.log, so that tests compare what arrived byte for byte.
 *
 *   cbxmmd --dir DIR [--vers V] [--register] [--port P]
 *          [--ping-drop N]    the first N pings (procedure 0) get no reply
 *          [--ping-refuse N]  the first N pings get a system error
 *          [--busy N]         procedure 1 answers busy (status 2) N times
 *          [--send-busy N]    procedure 4 answers busy N times
 *          [--no-ichunk]      procedure 16 answers a failed set-up
 *          [--records N]      procedure 7 sends the stream in N records
 *          [--discard]        chunks are counted, not stored (benchmarks)
 *          [--store DIR]      also keeps each save set's stream bytes, as
 *                             received, in DIR/<ssid>.ss (one file per
 *                             save-set id, appended in arrival order); the
 *                             recover side serves its data from these
 *                             files, so this layout is fixed
 *
 * Prints "port=<port>" once it serves. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cbxmmd.h"

#define MMPROG 390104

static const char *dir = ".";
static unsigned long vers = 5;
static int ping_drop, ping_refuse, busy, send_busy, no_ichunk, records = 1, discard;
static unsigned long long discarded;
static FILE *events;
static FILE *stream;
static unsigned int next_ssid = 4242;

/* Session block: the per-save-set store and the hex of save-set starts. */
static const char *store_dir;
static void store_chunk(unsigned ssid, const char *bytes, unsigned len) {
  if (!store_dir) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
  FILE *f = fopen(path, "ab");
  if (!f) return;
  fwrite(bytes, 1, len, f);
  fclose(f);
}
static void note(const char *fmt, ...);
static void note_sstart_hex(m_sstart_args *a) {
  static char buf[16384];
  static char hex[2 * sizeof buf + 1];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  if (!xdr_m_sstart_args(&x, a)) return;
  u_int n = xdr_getpos(&x);
  for (u_int i = 0; i < n; ++i) sprintf(hex + 2 * i, "%02x", (unsigned char)buf[i]);
  hex[2 * n] = 0;
  note("sstart-hex %s", hex);
}

static void note(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(events, fmt, ap);
  va_end(ap);
  fputc('\n', events);
  fflush(events);
}

static enum auth_stat vrdn_auth(struct svc_req *rq, struct rpc_msg *msg) {
  struct opaque_auth *c = &msg->rm_call.cb_cred;
  unsigned int kind = 0;
  if (c->oa_length >= 4) {
    const unsigned char *b = (const unsigned char *)c->oa_base;
    kind = (unsigned)b[0] << 24 | (unsigned)b[1] << 16 | (unsigned)b[2] << 8 | b[3];
  }
  note("auth 30013 kind %u len %u", kind, c->oa_length);
  rq->rq_xprt->xp_verf.oa_flavor = AUTH_NONE;
  rq->rq_xprt->xp_verf.oa_length = 0;
  return AUTH_OK;
}

/* Writes buf as `n` record-marked records on the connection's socket. */
static int write_records(int fd, const char *buf, size_t len, int n) {
  size_t per = n > 0 ? (len + (size_t)n - 1) / (size_t)n : len;
  if (per == 0) per = len;
  size_t off = 0;
  do {
    size_t k = len - off < per ? len - off : per;
    unsigned char hdr[4];
    uint32_t h = 0x80000000u | (uint32_t)k;
    hdr[0] = (unsigned char)(h >> 24);
    hdr[1] = (unsigned char)(h >> 16);
    hdr[2] = (unsigned char)(h >> 8);
    hdr[3] = (unsigned char)h;
    if (write(fd, hdr, 4) != 4) return -1;
    size_t done = 0;
    while (done < k) {
      ssize_t w = write(fd, buf + off + done, k - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      done += (size_t)w;
    }
    off += k;
  } while (off < len);
  return 0;
}

static char *read_stream(size_t *len) {
  char path[4096];
  snprintf(path, sizeof path, "%s/stream.bin", dir);
  fflush(stream);
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *b = malloc(n > 0 ? (size_t)n : 1);
  *len = fread(b, 1, (size_t)n, f);
  fclose(f);
  return b;
}

static void rs_reply(SVCXPRT *xp, int sid) {
  static m_rsinfo info;
  m_rstart_reply r;
  memset(&r, 0, sizeof r);
  memset(&info, 0, sizeof info);
  info.name = "127.0.0.1";
  info.w2 = sid;
  r.err.text = "";
  r.info = &info;
  svc_sendreply(xp, (xdrproc_t)xdr_m_rstart_reply, (char *)&r);
}

#define GETARGS(type, var)                                          \
  type var;                                                         \
  memset(&var, 0, sizeof var);                                      \
  if (!svc_getargs(xp, (xdrproc_t)xdr_##type, (char *)&var)) {      \
    note("decode-failed %lu", (unsigned long)rq->rq_proc);          \
    svcerr_decode(xp);                                              \
    return;                                                         \
  }
#define FREEARGS(type, var) svc_freeargs(xp, (xdrproc_t)xdr_##type, (char *)&var)

static void oneway(struct svc_req *rq, SVCXPRT *xp, xdrproc_t codec, size_t size, int reply) {
  char args[4096];
  memset(args, 0, size);
  if (!svc_getargs(xp, codec, args)) {
    note("decode-failed %lu", (unsigned long)rq->rq_proc);
    svcerr_decode(xp);
    return;
  }
  note("oneway %lu", (unsigned long)rq->rq_proc);
  svc_freeargs(xp, codec, args);
  if (reply) svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
}

static void dispatch(struct svc_req *rq, SVCXPRT *xp) {
  switch (rq->rq_proc) {
    case 0:
      note("ping flavour %d", rq->rq_cred.oa_flavor);
      if (ping_drop > 0) {
        --ping_drop;
        return;
      }
      if (ping_refuse > 0) {
        --ping_refuse;
        svcerr_systemerr(xp);
        return;
      }
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      return;
    case 1: {
      GETARGS(m_sstart_args, a);
      m_sstart_reply r;
      memset(&r, 0, sizeof r);
      note("sstart flavour %d time %d ssid %u client %s name %s", rq->rq_cred.oa_flavor, a.time, a.ssid,
           a.ss && a.ss->client ? a.ss->client : "-", a.ss && a.ss->name ? a.ss->name : "-");
      note_sstart_hex(&a); /* session block */
      if (busy > 0) {
        --busy;
        r.status = 2;
        r.m_sstart_reply_u.busy.number = 50000 + 2000 + 13;
        r.m_sstart_reply_u.busy.text = "media daemon busy %s";
      } else {
        r.status = 0;
        r.m_sstart_reply_u.ok.ssid = next_ssid++;
        r.m_sstart_reply_u.ok.savetime = a.time ? a.time : 1700000000;
      }
      FREEARGS(m_sstart_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_m_sstart_reply, (char *)&r);
      return;
    }
    case 2: {
      GETARGS(m_chunk_args, a);
      if (discard) {
        discarded += a.chunk.chunk_len;
      } else {
        note("chunk ssid %u len %u", a.ssid, a.chunk.chunk_len);
        fwrite(a.chunk.chunk_val, 1, a.chunk.chunk_len, stream);
        fflush(stream);
        store_chunk(a.ssid, a.chunk.chunk_val, a.chunk.chunk_len); /* session block */
      }
      FREEARGS(m_chunk_args, a);
      return; /* batched: no reply */
    }
    case 3: {
      GETARGS(m_mark_args, a);
      note("mark ssid %u word %d", a.ssid, a.word);
      return;
    }
    case 4: {
      GETARGS(m_send_args, a);
      m_mm_reply r;
      memset(&r, 0, sizeof r);
      note("send ssid %u word1 %d word2 %d discarded %llu", a.ssid, a.word1, a.word2, discarded);
      if (send_busy > 0) {
        --send_busy;
        r.status = 2;
        r.m_mm_reply_u.busy.number = 50000 + 2000 + 13;
        r.m_mm_reply_u.busy.text = "busy";
      }
      svc_sendreply(xp, (xdrproc_t)xdr_m_mm_reply, (char *)&r);
      return;
    }
    case 5: {
      GETARGS(m_crstart_args, a);
      note("crstart %s", a.text ? a.text : "");
      FREEARGS(m_crstart_args, a);
      rs_reply(xp, 78);
      return;
    }
    case 6: {
      GETARGS(m_rstart_args, a);
      note("rstart name %s word %d", a.name && *a.name ? *a.name : "-", a.word);
      FREEARGS(m_rstart_args, a);
      rs_reply(xp, 77);
      return;
    }
    case 7: {
      unsigned int sid = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_u_int, (char *)&sid)) {
        svcerr_decode(xp);
        return;
      }
      note("retrieve %u", sid);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      size_t len = 0;
      char *b = read_stream(&len);
      if (b) write_records(xp->xp_fd, b, len, records);
      free(b);
      return;
    }
    case 8: {
      unsigned int sid = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_u_int, (char *)&sid)) {
        svcerr_decode(xp);
        return;
      }
      note("rend %u", sid);
      m_rstatus_reply r;
      memset(&r, 0, sizeof r);
      r.err.text = "";
      svc_sendreply(xp, (xdrproc_t)xdr_m_rstatus_reply, (char *)&r);
      return;
    }
    case 9: oneway(rq, xp, (xdrproc_t)xdr_m_deactivate_args, sizeof(m_deactivate_args), 1); return;
    case 10: oneway(rq, xp, (xdrproc_t)xdr_m_check_args, sizeof(m_check_args), 1); return;
    case 11: oneway(rq, xp, (xdrproc_t)xdr_m_read_label_args, sizeof(m_read_label_args), 1); return;
    case 12: oneway(rq, xp, (xdrproc_t)xdr_m_write_label_args, sizeof(m_write_label_args), 1); return;
    case 13: {
      GETARGS(m_clonestart_args, a);
      note("clonestart attrs %s", a.attrs == NULL ? "absent" : *a.attrs == NULL ? "empty" : (*a.attrs)->name);
      FREEARGS(m_clonestart_args, a);
      m_sstart_reply r;
      memset(&r, 0, sizeof r);
      r.m_sstart_reply_u.ok.ssid = 5151;
      r.m_sstart_reply_u.ok.savetime = 1700000001;
      svc_sendreply(xp, (xdrproc_t)xdr_m_sstart_reply, (char *)&r);
      return;
    }
    case 14: {
      unsigned int sid = 0;
      if (!svc_getargs(xp, (xdrproc_t)xdr_u_int, (char *)&sid)) {
        svcerr_decode(xp);
        return;
      }
      note("cloneend %u", sid);
      m_mm_reply r;
      memset(&r, 0, sizeof r);
      svc_sendreply(xp, (xdrproc_t)xdr_m_mm_reply, (char *)&r);
      return;
    }
    case 15: oneway(rq, xp, (xdrproc_t)xdr_m_monitor_device_args, sizeof(m_monitor_device_args), 1); return;
    case 16: {
      GETARGS(m_ichunk_setup_args, a);
      note("ichunk_setup ssid %u version 0x%x", a.ssid, (unsigned)a.version_word);
      m_ichunk_setup_results r;
      static char name[64];
      memset(&r, 0, sizeof r);
      r.name = "";
      if (!no_ichunk) {
        snprintf(name, sizeof name, "/cbxsm%u", (unsigned)getpid());
        int fd = shm_open(name, O_CREAT | O_RDWR, 0600);
        const int size = 65536;
        if (fd >= 0 && ftruncate(fd, size) == 0) {
          char *m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          if (m != MAP_FAILED) {
            /* The control block at offset 0 in its wire form. */
            m_ichunk_info info;
            XDR x;
            memset(&info, 0, sizeof info);
            info.words[1] = 1;
            info.words[2] = 4096;
            info.words[3] = 8192;
            info.words[4] = 7;
            info.words[5] = 16;
            info.words[6] = 16;
            xdrmem_create(&x, m, 172, XDR_ENCODE);
            xdr_m_ichunk_info(&x, &info);
            munmap(m, size);
            r.name = name + 1;
            r.size = size;
            r.ctl_offset = 0;
            r.lock_offset = 172;
            r.note_size = 16;
          }
          close(fd);
        }
      }
      svc_sendreply(xp, (xdrproc_t)xdr_m_ichunk_setup_results, (char *)&r);
      return;
    }
    case 17: {
      GETARGS(m_ichunk_args, a);
      note("oneway 17 count %u", a.pieces.pieces_len);
      FREEARGS(m_ichunk_args, a);
      return;
    }
    case 18: oneway(rq, xp, (xdrproc_t)xdr_m_setup_save_session_args, sizeof(m_setup_save_session_args), 1); return;
    case 19: oneway(rq, xp, (xdrproc_t)xdr_m_name, sizeof(m_name), 1); return;
    case 20:
      oneway(rq, xp, (xdrproc_t)xdr_m_setup_clone_save_session_args, sizeof(m_setup_clone_save_session_args), 1);
      return;
    case 21:
      oneway(rq, xp, (xdrproc_t)xdr_m_setup_clone_recover_session_args,
             sizeof(m_setup_clone_recover_session_args), 1);
      return;
    case 22: oneway(rq, xp, (xdrproc_t)xdr_m_recover_space_args, sizeof(m_recover_space_args), 0); return;
    default: svcerr_noproc(xp);
  }
}

int main(int argc, char **argv) {
  int reg = 0, port = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : "0";
    if (strcmp(a, "--dir") == 0) dir = v, ++i;
    else if (strcmp(a, "--vers") == 0) vers = strtoul(v, NULL, 10), ++i;
    else if (strcmp(a, "--port") == 0) port = atoi(v), ++i;
    else if (strcmp(a, "--ping-drop") == 0) ping_drop = atoi(v), ++i;
    else if (strcmp(a, "--ping-refuse") == 0) ping_refuse = atoi(v), ++i;
    else if (strcmp(a, "--busy") == 0) busy = atoi(v), ++i;
    else if (strcmp(a, "--send-busy") == 0) send_busy = atoi(v), ++i;
    else if (strcmp(a, "--records") == 0) records = atoi(v), ++i;
    else if (strcmp(a, "--no-ichunk") == 0) no_ichunk = 1;
    else if (strcmp(a, "--discard") == 0) discard = 1;
    else if (strcmp(a, "--store") == 0) store_dir = v, ++i; /* session block */
    else if (strcmp(a, "--register") == 0) reg = 1;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/events.log", dir);
  events = fopen(path, "a");
  snprintf(path, sizeof path, "%s/stream.bin", dir);
  stream = fopen(path, "ab");
  if (!events || !stream) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((unsigned short)port);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, (struct sockaddr *)&sin, sizeof sin) != 0 || listen(s, 64) != 0) return 2;
  SVCXPRT *t = svctcp_create(s, 0, 0);
  if (t == NULL) return 2;
  if (svc_auth_reg(30013, vrdn_auth) < 0) return 3;
  if (reg) pmap_unset(MMPROG, vers);
  if (!svc_register(t, MMPROG, vers, dispatch, reg ? IPPROTO_TCP : 0)) return 3;
  printf("port=%u\n", t->xp_port);
  fflush(stdout);
  svc_run();
  return 1;
}
