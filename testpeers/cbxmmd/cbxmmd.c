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
 *          [--one-copy]       with --store: a chunk is kept only in the
 *                             store's DIR/<ssid>.ss, written with one
 *                             system call (the save set's file stays
 *                             open), without stream.bin or an event line
 *                             per chunk (benchmarks of the library)
 *          [--store DIR]      also keeps each save set's stream bytes, as
 *                             received, in DIR/<ssid>.ss (one file per
 *                             save-set id, appended in arrival order); the
 *                             recover side serves its data from these
 *                             files, so this layout is fixed
 *                             (procedure 7 serves the slices that the
 *                             stand-in cbxd's recover start listed in
 *                             DIR/rs<sid>.lst, or DIR/<sid>.ss whole);
 *                             DIR/ss.tab lists the save sets started,
 *                             from which the numbering goes on
 *
 * Prints "port=<port>" once it serves. Its shared-memory region
 * (/dev/shm/cbxsm<pid>) is removed when it ends: at exit and on SIGTERM,
 * SIGINT or SIGHUP. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin.h"

#include "cbxmmd.h"

#define MMPROG 390104

static const char *dir = ".";
static unsigned long vers = 5;
static int ping_drop, ping_refuse, busy, send_busy, no_ichunk, records = 1, discard;
static unsigned long long discarded;
static FILE *stream;
static unsigned int next_ssid = 4242;

/* Session block: the per-save-set store and the hex of save-set starts. */
static const char *store_dir;
static int one_copy;
static int open_fd = -1;
static unsigned open_ssid;
static void store_chunk(unsigned ssid, const char *bytes, unsigned len) {
  if (!store_dir) return;
  if (one_copy) {
    if (open_fd < 0 || open_ssid != ssid) {
      char p[4096];
      snprintf(p, sizeof p, "%s/%u.ss", store_dir, ssid);
      if (open_fd >= 0) close(open_fd);
      open_fd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      open_ssid = ssid;
      if (open_fd < 0) return;
    }
    while (len > 0) {
      ssize_t w = write(open_fd, bytes, len);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;
      }
      bytes += w;
      len -= (unsigned)w;
    }
    return;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
  FILE *f = fopen(path, "ab");
  if (!f) return;
  fwrite(bytes, 1, len, f);
  fclose(f);
}
/* With --store: the save sets this daemon started, one line "ssid savetime
 * prev name" each in STORE/ss.tab, so that the recover side finds a stream
 * by its save-set id. Ids and save times follow on from the table:
 * numbering survives a restart, and two save sets never share a save time
 * (a second one within the same second gets the next second). */
static char tab_path[4096];
static unsigned int last_time;
static void load_table(void) {
  if (!tab_path[0]) return;
  FILE *f = fopen(tab_path, "r");
  if (!f) return;
  char line[512];
  unsigned id, t, prev;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "%u %u %u", &id, &t, &prev) == 3) {
      if (id >= next_ssid) next_ssid = id + 1;
      if (t > last_time) last_time = t;
    }
  fclose(f);
}
/* The save set of the table saved at `t`, or 0. */
static unsigned int table_ssid_at(unsigned int t) {
  if (!tab_path[0]) return 0;
  FILE *f = fopen(tab_path, "r");
  if (!f) return 0;
  char line[512];
  unsigned id, when, prev, found = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "%u %u %u", &id, &when, &prev) == 3 && when == t) found = id;
  fclose(f);
  return found;
}
/* The next save-set id: one whose stream file does not exist yet (a store
 * kept without its table is never written over). */
static unsigned int new_ssid(void) {
  if (store_dir) {
    char path[4096];
    struct stat st;
    for (int i = 0; i < 100000; ++i, ++next_ssid) {
      snprintf(path, sizeof path, "%s/%u.ss", store_dir, next_ssid);
      if (stat(path, &st) != 0) break;
    }
  }
  return next_ssid++;
}
/* Enters a new save set; its stream file starts empty. A continuation
 * (time 0, the client's save time in the record) continues the save set
 * saved one second before. */
static void table_add(unsigned int ssid, unsigned int t, int continued, const char *name) {
  unsigned int prev = continued && t > 0 ? table_ssid_at(t - 1) : 0;
  FILE *f = tab_path[0] ? fopen(tab_path, "a") : NULL;
  if (f) {
    fprintf(f, "%u %u %u %s\n", ssid, t, prev, name && *name ? name : "-");
    fclose(f);
  }
  if (t > last_time) last_time = t;
  if (store_dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
    FILE *o = fopen(path, "wb");
    if (o) fclose(o);
  }
}

static void note_sstart_hex(m_sstart_args *a) {
  static char buf[16384];
  static char hex[2 * sizeof buf + 1];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  if (!xdr_m_sstart_args(&x, a)) return;
  u_int n = xdr_getpos(&x);
  for (u_int i = 0; i < n; ++i) sprintf(hex + 2 * i, "%02x", (unsigned char)buf[i]);
  hex[2 * n] = 0;
  standin_note("sstart-hex %s", hex);
}

static int write_all(int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, buf, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    buf += w;
    len -= (size_t)w;
  }
  return 0;
}

/* `len` bytes as `n` record-marked records on the connection's socket:
 * each record's mark, then `body` sends its next k bytes. */
static int send_records(int sock, size_t len, int n, int (*body)(int, void *, size_t), void *ctx) {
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
    if (write_all(sock, (const char *)hdr, 4) != 0) return -1;
    if (body(sock, ctx, k) != 0) return -1;
    off += k;
  } while (off < len);
  return 0;
}

struct memory_body {
  const char *buf;
  size_t off;
};

static int send_memory(int sock, void *ctx, size_t k) {
  struct memory_body *m = ctx;
  if (write_all(sock, m->buf + m->off, k) != 0) return -1;
  m->off += k;
  return 0;
}

/* Writes buf as `n` record-marked records on the connection's socket. */
static int write_records(int fd, const char *buf, size_t len, int n) {
  struct memory_body m = {buf, 0};
  return send_records(fd, len, n, send_memory, &m);
}

/* ---- recover side: the stored slices of a media session ---- */

/* A session's bytes as pieces of store files (fd >= 0) or of zeros (fd
 * -1, the closing word), sent from where they lie: the daemon never holds
 * the stream in memory, and sendfile moves file pieces without a copy
 * through user space. */
struct piece {
  int fd;
  off_t off;
  size_t n;
};
struct pieces {
  struct piece *v;
  size_t count, cap, total;
};

static void add_piece(struct pieces *p, int fd, off_t off, size_t n) {
  if (n == 0) {
    if (fd >= 0) close(fd);
    return;
  }
  if (p->count == p->cap) {
    size_t cap = p->cap ? 2 * p->cap : 8;
    struct piece *v = realloc(p->v, cap * sizeof *v);
    if (!v) {
      if (fd >= 0) close(fd);
      return;
    }
    p->v = v;
    p->cap = cap;
  }
  p->v[p->count++] = (struct piece){fd, off, n};
  p->total += n;
}

static void free_pieces(struct pieces *p) {
  for (size_t i = 0; i < p->count; ++i)
    if (p->v[i].fd >= 0) close(p->v[i].fd);
  free(p->v);
  memset(p, 0, sizeof *p);
}

/* `n` bytes at `off` of save set `ssid`'s store file (n 0 or past the
 * end: to its end); a missing file adds nothing (0 returned). */
static int add_file(struct pieces *p, unsigned int ssid, unsigned long off, unsigned long n) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.ss", store_dir, ssid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return 0;
  }
  unsigned long size = (unsigned long)st.st_size;
  if (off > size) off = size;
  if (n == 0 || off + n > size) n = size - off;
  add_piece(p, fd, (off_t)off, n);
  return 1;
}

/* The pieces of media session `sid`: its listed slices followed by a zero
 * word (no further file), or the save set's whole stream; 0 where there is
 * neither (nothing is sent). */
static int session_pieces(unsigned int sid, struct pieces *p) {
  char path[4096];
  memset(p, 0, sizeof *p);
  snprintf(path, sizeof path, "%s/rs%u.lst", store_dir, sid);
  FILE *l = fopen(path, "r");
  if (!l) return add_file(p, sid, 0, 0);
  unsigned int ssid;
  unsigned long off, n;
  while (fscanf(l, "%u %lu %lu", &ssid, &off, &n) == 3) add_file(p, ssid, off, n);
  fclose(l);
  add_piece(p, -1, 0, 4);
  return 1;
}

/* The pieces as `n` record-marked records: the same bytes write_records
 * gives for them held in memory. */
struct pieces_body {
  const struct pieces *p;
  size_t i, at;  /* the next byte: piece i, offset at in it */
};

static int send_span(int sock, void *ctx, size_t len) {
  static const char zeros[4];
  struct pieces_body *b = ctx;
  while (len > 0 && b->i < b->p->count) {
    const struct piece *c = &b->p->v[b->i];
    size_t k = c->n - b->at < len ? c->n - b->at : len;
    if (c->fd < 0) {
      if (write_all(sock, zeros, k) != 0) return -1;
    } else {
      off_t o = c->off + (off_t)b->at;
      size_t done = 0;
      while (done < k) {
        ssize_t w = sendfile(sock, c->fd, &o, k - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += (size_t)w;
      }
    }
    b->at += k;
    len -= k;
    if (b->at == c->n) {
      ++b->i;
      b->at = 0;
    }
  }
  return len == 0 ? 0 : -1;
}

static int send_pieces(int sock, const struct pieces *p, int n) {
  struct pieces_body b = {p, 0, 0};
  return send_records(sock, p->total, n, send_span, &b);
}
/* ---- end of the recover side ---- */

/* ---- immediate saves: the shared-memory region and its tables ----
 * One region per process, "cbxsm<pid>" (owner-only, made new), laid out as
 * the client expects it in native 32-bit words: the control block at 0
 * (word 1 active, 2 record area offset, 3 record size, 4 record count,
 * 5 record header, 6 chunk header, 40 last index, 41 lock holder, from 42
 * one owner word per record), the lock word after the owners, the records
 * from 4096 on. Procedure 17 appends each data piece of its table to the
 * save set's stream (DIR/<ssid>.ss with --store, else stream.bin), logs the
 * notes and frees the records it names (owner word 0).
 *   --shm-recs N      records (default 8)   --shm-recsize N  bytes (65536)
 *   --shm-hold        records stay owned (the client then waits)
 *   --shm-inactive    the active word is 0
 *   --shm-bad KIND    a broken answer: "ctl" (control block beyond the
 *                     mapping), "recs" (records beyond it), "big" (a size
 *                     larger than the region), "name" (not cbxsm<digits>),
 *                     "overlap" (records over the control block)
 *   --shm-lastidx N   the last-index word the region starts with */
static int shm_recs = 8, shm_recsize = 65536, shm_hold, shm_inactive, shm_lastidx;
static const char *shm_bad = "";
static char *shm_base;
static unsigned int shm_size, shm_recoff = 4096, shm_lockoff;
static char shm_name[64];
/* The region's file, removed when the daemon ends (exit, or a terminating
 * signal: unlink is safe in a handler). */
static char shm_path[80];

static void shm_remove(void) {
  if (shm_path[0]) unlink(shm_path);
}

static void on_term(int sig) {
  shm_remove();
  signal(sig, SIG_DFL);
  raise(sig);
}

static uint32_t *shm_word(unsigned int w) { return (uint32_t *)(shm_base + 4 * w); }

static int shm_make(void) {
  if (shm_base) return 0;
  unsigned int owners_end = 4 * (42 + (unsigned)shm_recs);
  shm_lockoff = (owners_end + 15) & ~15u;
  if (shm_recoff < shm_lockoff + 16) shm_recoff = (shm_lockoff + 16 + 4095) & ~4095u;
  shm_size = shm_recoff + (unsigned)shm_recs * (unsigned)shm_recsize;
  snprintf(shm_name, sizeof shm_name, "/cbxsm%u", (unsigned)getpid());
  shm_unlink(shm_name);
  int fd = shm_open(shm_name, O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return -1;
  snprintf(shm_path, sizeof shm_path, "/dev/shm%s", shm_name);
  if (ftruncate(fd, shm_size) != 0) return -1;
  shm_base = mmap(NULL, shm_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (shm_base == MAP_FAILED) {
    shm_base = NULL;
    return -1;
  }
  *shm_word(1) = shm_inactive ? 0 : 1;
  *shm_word(2) = shm_recoff;
  *shm_word(3) = (uint32_t)shm_recsize;
  *shm_word(4) = (uint32_t)shm_recs;
  *shm_word(5) = 16;
  *shm_word(6) = 16;
  *shm_word(40) = (uint32_t)shm_lastidx;
  return 0;
}

static void shm_answer(m_ichunk_setup_results *r) {
  static char answer[80];
  if (shm_make() != 0) return;
  snprintf(answer, sizeof answer, "nt:%s", shm_name + 1);
  r->name = answer;
  r->size = (int)shm_size;
  r->ctl_offset = 0;
  r->lock_offset = (int)shm_lockoff;
  r->note_size = 16;
  if (strcmp(shm_bad, "ctl") == 0) r->ctl_offset = (int)shm_size - 64;
  if (strcmp(shm_bad, "recs") == 0) *shm_word(4) = (uint32_t)shm_recs + 1;
  if (strcmp(shm_bad, "big") == 0) r->size = (int)shm_size + 65536;
  if (strcmp(shm_bad, "name") == 0) r->name = "nt:../cbxsm1";
  if (strcmp(shm_bad, "overlap") == 0) *shm_word(2) = 0;
}

static void shm_consume(m_ichunk_args *a) {
  if (!shm_base) return;
  for (u_int i = 0; i < a->pieces.pieces_len; ++i) {
    m_ichunk *c = &a->pieces.pieces_val[i];
    if (c->recidx < 0 || c->recidx >= shm_recs || c->offset < 0 || c->length < 0 ||
        (long)c->offset + c->length > shm_recsize) {
      standin_note("ichunk bad piece recidx %d off %d len %d", c->recidx, c->offset, c->length);
      continue;
    }
    if (c->files != -1) {
      if (!discard) standin_note("ichunk note recidx %d off %d len %d files %d", c->recidx, c->offset, c->length, c->files);
      continue;
    }
    const char *bytes = shm_base + shm_recoff + (size_t)c->recidx * (size_t)shm_recsize + c->offset;
    if (discard) {
      discarded += (unsigned long long)c->length;
    } else if (one_copy) {
      store_chunk(a->ssid, bytes, (unsigned)c->length);
    } else {
      fwrite(bytes, 1, (size_t)c->length, stream);
      store_chunk(a->ssid, bytes, (unsigned)c->length);
    }
  }
  fflush(stream);
  if (!shm_hold)
    for (u_int i = 0; i < a->pieces.pieces_len; ++i) {
      int r = a->pieces.pieces_val[i].recidx;
      if (r >= 0 && r < shm_recs) __atomic_store_n(shm_word(42 + (unsigned)r), 0u, __ATOMIC_RELEASE);
    }
}
/* ---- end of immediate saves ---- */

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
    standin_note("decode-failed %lu", (unsigned long)rq->rq_proc);          \
    svcerr_decode(xp);                                              \
    return;                                                         \
  }
#define FREEARGS(type, var) svc_freeargs(xp, (xdrproc_t)xdr_##type, (char *)&var)

static void oneway(struct svc_req *rq, SVCXPRT *xp, xdrproc_t codec, size_t size, int reply) {
  char args[4096];
  memset(args, 0, size);
  if (!svc_getargs(xp, codec, args)) {
    standin_note("decode-failed %lu", (unsigned long)rq->rq_proc);
    svcerr_decode(xp);
    return;
  }
  standin_note("oneway %lu", (unsigned long)rq->rq_proc);
  svc_freeargs(xp, codec, args);
  if (reply) svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
}

static void dispatch(struct svc_req *rq, SVCXPRT *xp) {
  switch (rq->rq_proc) {
    case 0:
      standin_note("ping flavour %d", rq->rq_cred.oa_flavor);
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
      standin_note("sstart flavour %d time %d ssid %u client %s name %s", rq->rq_cred.oa_flavor, a.time, a.ssid,
           a.ss && a.ss->client ? a.ss->client : "-", a.ss && a.ss->name ? a.ss->name : "-");
      note_sstart_hex(&a); /* session block */
      if (busy > 0) {
        --busy;
        r.status = 2;
        r.m_sstart_reply_u.busy.number = 50000 + 2000 + 13;
        r.m_sstart_reply_u.busy.text = "media daemon busy %s";
      } else {
        const int continued = a.time == 0 && a.ss && a.ss->savetime != 0;
        unsigned int t;
        if (continued) t = a.ss->savetime;
        else if (a.time) t = (unsigned)a.time > last_time ? (unsigned)a.time : last_time + 1;
        else t = 1700000000u > last_time ? 1700000000u : last_time + 1;
        r.status = 0;
        r.m_sstart_reply_u.ok.ssid = new_ssid();
        r.m_sstart_reply_u.ok.savetime = (int)t;
        table_add(r.m_sstart_reply_u.ok.ssid, t, continued, a.ss ? a.ss->name : NULL);
      }
      FREEARGS(m_sstart_args, a);
      svc_sendreply(xp, (xdrproc_t)xdr_m_sstart_reply, (char *)&r);
      return;
    }
    case 2: {
      GETARGS(m_chunk_args, a);
      if (discard) {
        discarded += a.chunk.chunk_len;
      } else if (one_copy) {
        store_chunk(a.ssid, a.chunk.chunk_val, a.chunk.chunk_len);
      } else {
        standin_note("chunk ssid %u len %u", a.ssid, a.chunk.chunk_len);
        fwrite(a.chunk.chunk_val, 1, a.chunk.chunk_len, stream);
        fflush(stream);
        store_chunk(a.ssid, a.chunk.chunk_val, a.chunk.chunk_len); /* session block */
      }
      FREEARGS(m_chunk_args, a);
      return; /* batched: no reply */
    }
    case 3: {
      GETARGS(m_mark_args, a);
      standin_note("mark ssid %u word %d", a.ssid, a.word);
      return;
    }
    case 4: {
      GETARGS(m_send_args, a);
      m_mm_reply r;
      memset(&r, 0, sizeof r);
      standin_note("send ssid %u word1 %d word2 %d discarded %llu", a.ssid, a.word1, a.word2, discarded);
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
      standin_note("crstart %s", a.text ? a.text : "");
      FREEARGS(m_crstart_args, a);
      rs_reply(xp, 78);
      return;
    }
    case 6: {
      GETARGS(m_rstart_args, a);
      standin_note("rstart name %s word %d", a.name && *a.name ? *a.name : "-", a.word);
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
      standin_note("retrieve %u", sid);
      svc_sendreply(xp, (xdrproc_t)xdr_void, NULL);
      if (store_dir) {
        struct pieces p;
        if (session_pieces(sid, &p)) send_pieces(xp->xp_fd, &p, records);
        free_pieces(&p);
        return;
      }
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
      standin_note("rend %u", sid);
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
      standin_note("clonestart attrs %s", a.attrs == NULL ? "absent" : *a.attrs == NULL ? "empty" : (*a.attrs)->name);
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
      standin_note("cloneend %u", sid);
      m_mm_reply r;
      memset(&r, 0, sizeof r);
      svc_sendreply(xp, (xdrproc_t)xdr_m_mm_reply, (char *)&r);
      return;
    }
    case 15: oneway(rq, xp, (xdrproc_t)xdr_m_monitor_device_args, sizeof(m_monitor_device_args), 1); return;
    case 16: {
      GETARGS(m_ichunk_setup_args, a);
      standin_note("ichunk_setup ssid %u version 0x%x", a.ssid, (unsigned)a.version_word);
      m_ichunk_setup_results r;
      memset(&r, 0, sizeof r);
      r.name = "";
      if (!no_ichunk) shm_answer(&r);
      svc_sendreply(xp, (xdrproc_t)xdr_m_ichunk_setup_results, (char *)&r);
      return;
    }
    case 17: {
      GETARGS(m_ichunk_args, a);
      if (!discard) standin_note("oneway 17 count %u", a.pieces.pieces_len);
      shm_consume(&a);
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
    else if (strcmp(a, "--shm-recs") == 0) shm_recs = atoi(v), ++i;
    else if (strcmp(a, "--shm-recsize") == 0) shm_recsize = atoi(v), ++i;
    else if (strcmp(a, "--shm-hold") == 0) shm_hold = 1;
    else if (strcmp(a, "--shm-inactive") == 0) shm_inactive = 1;
    else if (strcmp(a, "--shm-bad") == 0) shm_bad = v, ++i;
    else if (strcmp(a, "--shm-lastidx") == 0) shm_lastidx = atoi(v), ++i;
    else if (strcmp(a, "--discard") == 0) discard = 1;
    else if (strcmp(a, "--one-copy") == 0) one_copy = 1;
    else if (strcmp(a, "--store") == 0) store_dir = v, ++i; /* session block */
    else if (strcmp(a, "--register") == 0) reg = 1;
  }
  if (one_copy && !store_dir) {
    fprintf(stderr, "cbxmmd: --one-copy keeps the store's copy: --store is needed\n");
    return 2;
  }
  char path[4096];
  if (store_dir) snprintf(tab_path, sizeof tab_path, "%s/ss.tab", store_dir);
  load_table();
  if (standin_open_events(dir) != 0) return 2;
  snprintf(path, sizeof path, "%s/stream.bin", dir);
  stream = fopen(path, "ab");
  if (!stream) return 2;
  atexit(shm_remove);
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGHUP, on_term);
  SVCXPRT *t;
  int rc = standin_tcp_service(port, &t);
  if (rc != 0) return rc;
  if (reg) pmap_unset(MMPROG, vers);
  if (!svc_register(t, MMPROG, vers, dispatch, reg ? IPPROTO_TCP : 0)) return 3;
  standin_announce(t);
  svc_run();
  return 1;
}
