// Local pipe transport ("ipcpip"): a connect starts DALTRIXDIR
// "/lib/sqlexec.exe" with the server name and the host as its arguments
// and talks to it over two pipes, its standard input and output; a program
// started so listens and accepts on its own standard input and output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "transport_int.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/trust.h"

// Runs one association over a pair of pipes. On the client, pip_connect checks the address, starts
// the program and hangs a pip_conn_t with its pipe ends and the child's pid on the block's drvrec;
// on the started side, pip_accept builds the same record over descriptors 0 and 1. pip_send and
// pip_recv then work on either record alike. pip_close drops the descriptors and passes the pid to
// g_unreaped, the one list shared between connections and guarded by its mutex. The transport
// layer reaches these functions through asf_pip_ops; failures are recorded in the context and
// returned as -1.
extern char** environ;

namespace {

constexpr size_t kMaxText = 399;  // a path, a host, a command line
constexpr int32_t kSpawnFail = -1250;
constexpr int32_t kNoProgram = -25584;
constexpr int32_t kReadFail = -25587;

// The driver record.
struct pip_conn_t {
  // Both are -1 once close_fds has run; pip_send and read_once test for that before they touch a
  // descriptor.
  int32_t rfd, wfd;
  int32_t pid;  // -1 on the accepted side
  int32_t w;
};

pip_conn_t* rec_of(asf_drvblk_t* b) { return static_cast<pip_conn_t*>(b->drvrec); }

// "w32ec" line of a failing system call, to standard error.
void w32ec(const char* call, int err, int line) {
  std::fprintf(stderr, "%s: w32ec=%d at %s:%d\n", call, err, __FILE__, line);
}

// Children that were not reaped at close: reaped later, never left as
// zombies for long.
std::mutex g_reap_mutex;
std::vector<pid_t> g_unreaped;

// Adds the pid, then polls the whole list without blocking, so a child that is still running waits
// for the next call. A pid of 0 adds nothing and only polls.
void reap(pid_t pid) {
  std::lock_guard<std::mutex> lk(g_reap_mutex);
  if (pid > 0) g_unreaped.push_back(pid);
  for (size_t i = 0; i < g_unreaped.size();) {
    int st = 0;
    pid_t r = ::waitpid(g_unreaped[i], &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, so the entry goes too. The last
    // element moves into the gap and i stays put, because the moved pid has not been polled yet.
    if (r == g_unreaped[i] || (r < 0 && errno == ECHILD)) {
      g_unreaped[i] = g_unreaped.back();
      g_unreaped.pop_back();
    } else {
      ++i;
    }
  }
}

// Writes all bytes; SIGPIPE is held back in this thread meanwhile (a
// broken pipe is an error, not a signal that ends the process).
ssize_t write_all(int fd, const char* p, size_t n, int* err) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Only this thread's mask changes. The SIGPIPE of a failing write is raised for the writing
  // thread, so it stays pending here until it is taken below.
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  size_t done = 0;
  *err = 0;
  while (done < n) {
    ssize_t k = ::write(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    // A write that returns 0 is turned into EIO; otherwise the loop could spin without progress.
    if (k <= 0) {
      *err = k < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(k);
  }
  if (*err == EPIPE) {
    // The pending SIGPIPE of this write is taken, not delivered.
    timespec zero{0, 0};
    // The zero timeout makes this return at once when nothing is pending. It has to run before the
    // old mask is restored, or the signal would be delivered at that moment.
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // A partial write is also -1: the caller does not learn how many bytes went out.
  return *err ? -1 : static_cast<ssize_t>(done);
}

int32_t zero(void) { return 0; }
// Interrupt send and read, save, restore, information: refused.
int32_t refuse_buf(asf_drvblk_t*, rscbufctl*, asfctx_t* ctx) { return pip_refuse(ctx); }
int32_t refuse_place(asf_drvblk_t*, rscbufctl**, asfctx_t* ctx) { return pip_refuse(ctx); }
int32_t refuse_msg(asf_drvblk_t*, asf_area_msg_t*, asfctx_t* ctx) { return pip_refuse(ctx); }
int32_t refuse_info(asf_drvblk_t*, void*, asfctx_t* ctx) { return pip_refuse(ctx); }
// The comma expression records the status first and then yields -1; the same form is used for the
// failure returns throughout the transport.
int32_t pip_ctl(asf_drvblk_t*, int32_t, asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, errno), -1; }
int32_t pip_intarm(asf_assoc_t*, asf_drvblk_t*) { return -1; }
int32_t minus1_addr(const void*, asf_addrarea_t*) { return -1; }
int32_t minus1_sys(const asf_addrarea_t*, void*) { return -1; }
int32_t zero_setopts(asf_drvblk_t*, int32_t, int32_t) { return 0; }

// Can run twice on one record: pip_send and read_once call it on failure and pip_close calls it
// again. Setting both fields to -1 keeps the client side from closing a descriptor number that has
// since been reused.
void close_fds(pip_conn_t* c) {
  if (c->pid == -1) {
    // The accepted side's standard input and output stay valid
    // descriptors, on /dev/null, so that no later open takes their place.
    int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::close(nul);
    }
  } else {
    if (c->rfd >= 0) ::close(c->rfd);
    if (c->wfd >= 0) ::close(c->wfd);
  }
  c->rfd = c->wfd = -1;
}

// Checks that need no cleanup come first; from the first pipe on, each failure path undoes what
// was built before it. On success the block's drvrec owns the record, both descriptors and the
// child's pid.
int32_t pip_connect(asf_drvblk_t* b, asf_drvreq_t* r, asfctx_t* ctx) {
  b->flags |= ASF_BLK_CLIENT;
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), -1;
  const char* text = r && r->addr ? r->addr->text : nullptr;
  std::string host, path;
  // A null text is turned down here, which is why it may be passed on without a test of its own.
  if (pip_addr_split(text, &host, &path, ctx) != 0) return -1;
  if (!pip_host_is_local(text)) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.200s is not this machine", host.c_str());
    return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  }
  b->bufsize = 4096;
  // Only readability is tested. A file that can be read but not executed passes here and fails at
  // the spawn, with kSpawnFail instead of kNoProgram.
  if (::access(path.c_str(), R_OK) != 0) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", path.c_str());
    return asf_set_status(ctx, kNoProgram, errno), -1;
  }
  std::string server = r && r->text ? r->text : "";
  // The 2 stands for the separators between three arguments: lengths 30, 8 and 10 count as 50
  // against the limit of 399.
  if (path.size() + server.size() + host.size() + 2 > kMaxText) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "the command line is longer than %zu characters", kMaxText);
    return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  }
  // A: the child's output, B: its input; this side's ends are not inherited.
  int a[2], bb[2];
  // Close-on-exec matters for later children too: one that inherited the write end bb[1] would
  // keep this child's input open, and the child would not see its end after a close.
  if (::pipe2(a, O_CLOEXEC) != 0) {
    w32ec("CreatePipe", errno, __LINE__);
    return asf_set_status(ctx, kSpawnFail, errno), -1;
  }
  if (::pipe2(bb, O_CLOEXEC) != 0) {
    // The error is saved first, since the message and the two closes may change errno.
    int e = errno;
    w32ec("CreatePipe", e, __LINE__);
    ::close(a[0]);
    ::close(a[1]);
    return asf_set_status(ctx, kSpawnFail, e), -1;
  }
  pip_prog_t prog{path, path, server, host, 0};
  int32_t pid = -1;
  int32_t started = pip_spawn(&prog, &pid, bb[0], a[1], 2);
  // errno is read before the closes can change it. The child's two ends are closed here whether or
  // not it started: while this process held a[1] itself, reading a[0] would not report the end
  // when the child exits.
  int rc = started ? 0 : errno;
  ::close(bb[0]);
  ::close(a[1]);
  if (!started) {
    w32ec("CreateProcess", rc, __LINE__);
    ::close(a[0]);
    ::close(bb[1]);
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", path.c_str());
    return asf_set_status(ctx, kSpawnFail, rc), -1;
  }
  auto* c = static_cast<pip_conn_t*>(cexp_calloc(1, sizeof(pip_conn_t)));
  if (!c) {
    ::close(a[0]);
    ::close(bb[1]);
    // Both pipes are closed by now, so the child finds its input ended; reap does not wait for it.
    reap(pid);
    return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  *c = pip_conn_t{a[0], bb[1], pid, 0};
  b->drvrec = c;
  if (asf_drv_bufalloc(b, b->assoc, ctx) != 0) {
    close_fds(c);
    reap(pid);
    // With the pointer cleared, a later pip_close finds no record and returns 0 instead of using
    // freed memory.
    b->drvrec = nullptr;
    cexp_free(c);
    return -1;
  }
  return 0;
}

// Opens nothing: the connection already exists as standard input and output, and pip_accept picks
// it up. The block is only marked and sized.
int32_t pip_listen(asf_drvblk_t* b, asf_drvreq_t*, int32_t, asfctx_t* ctx) {
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), -1;
  b->flags |= ASF_BLK_LISTEN;
  b->bufsize = 4096;
  return 0;
}

// Builds an address with an empty middle field, for example "alpha||ipcpip" for host alpha. A
// record supplied in *place is reused; otherwise one is allocated and stored there.
int32_t pip_addr_text(asf_addrarea_t*, asf_addrrec_t** place, asf_drvblk_t*, asfctx_t* ctx) {
  char host[257];
  if (rhostname(host, sizeof host) != 0) return asf_set_status(ctx, ASF_E_NOMEM, 0), -1;
  bool made = false;
  if (!*place) {
    *place = static_cast<asf_addrrec_t*>(cexp_calloc(1, sizeof(asf_addrrec_t)));
    if (!*place) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
    made = true;
  }
  auto* v = static_cast<asf_addrval_t*>(cexp_calloc(1, sizeof(asf_addrval_t)));
  char* t = static_cast<char*>(cexp_calloc(1, 400));
  if (!v || !t) {
    cexp_free(v);
    cexp_free(t);
    // Only a record allocated by this call is released; one the caller brought stays.
    if (made) {
      cexp_free(*place);
      *place = nullptr;
    }
    return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  std::snprintf(t, 400, "%s%s%s%s", host, "|", "|", "ipcpip");
  v->kind = 8;
  v->text = t;
  (*place)->val = v;
  return 0;
}

// Sets up the block of the new association na, not the listening block passed first. The pid of -1
// in the record tells close_fds to treat the descriptors as standard input and output.
int32_t pip_accept(asf_drvblk_t*, asf_assoc_t* na, asf_addrrec_t** res, asfctx_t* ctx) {
  asf_transport_t* nt = asf_transport_of(na);
  if (!nt) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  asf_drvblk_t* b = &nt->blk;
  b->assoc = na;
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), -1;
  auto* c = static_cast<pip_conn_t*>(cexp_calloc(1, sizeof(pip_conn_t)));
  if (!c) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  *c = pip_conn_t{0, 1, -1, 0};
  if (res && pip_addr_text(&b->addr, res, b, ctx) != 0) {
    cexp_free(c);
    return -1;
  }
  b->drvrec = c;
  // pip_recv tests the accepted flag, so it has to be set before the first read.
  b->flags = (b->flags & ~ASF_BLK_LISTEN) | ASF_BLK_ACCEPTED;
  b->bufsize = 4096;
  if (asf_drv_bufalloc(b, na, ctx) != 0) {
    b->drvrec = nullptr;
    cexp_free(c);
    return -1;
  }
  // pip_recv tests bit 0x2 of this, and read_once sets the field back to 0, so the special
  // handling covers one read.
  b->drvflag |= 0x3;  // the first read is pending
  return 0;
}

int32_t pip_send(asf_drvblk_t* b, rscbufctl* buf, asfctx_t* ctx) {
  pip_conn_t* c = rec_of(b);
  if (!c || !buf) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  // The descriptors were closed by an earlier failure; this is reported as a broken pipe without a
  // write.
  if (c->wfd < 0) return asf_set_status(ctx, ASF_E_WRITE, EPIPE), -1;
  int err = 0;
  // An empty buffer skips the write and still goes through asf_drv_sent.
  if (buf->size > 0 && write_all(c->wfd, buf->p, static_cast<size_t>(buf->size), &err) < 0) {
    // EPIPE gets no line on standard error: the other side has simply gone away.
    if (err != EPIPE) w32ec("WriteFile", err, __LINE__);
    close_fds(c);
    if (buf->type != -2) asf_buf_put(b->assoc, 1, buf);
    return asf_set_status(ctx, ASF_E_WRITE, err), -1;
  }
  asf_drv_sent(b, buf);
  return 0;
}

// One read into the receive buffer. A 0-byte read is the end of the other
// side's output: a broken pipe. On the accepted side's first read a failing
// read leaves the handles open (-25591).
int32_t read_once(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx, bool first) {
  pip_conn_t* c = rec_of(b);
  if (!c || !place) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  bool took = false;
  if (asf_drv_recvbuf(b, place, &took, ctx) != 0) return -1;
  rscbufctl* buf = *place;
  // Cleared before the read, so a first read that fails still counts as the first, and the next
  // one takes the ordinary path.
  b->drvflag = 0;
  if (c->rfd < 0) {
    asf_drv_recvbuf_back(b, place, took);
    return asf_set_status(ctx, kReadFail, EPIPE), -1;
  }
  // Reads at most the smaller of the buffer and 4096: an lbuff of 1024 gives 1024, one of 8192
  // gives 4096. Fewer bytes may arrive, and buf->size tells how many.
  size_t room = static_cast<size_t>(buf->lbuff < 4096 ? buf->lbuff : 4096);
  ssize_t n;
  do {
    n = ::read(c->rfd, buf->buff, room);
  } while (n < 0 && errno == EINTR);
  buf->p = buf->buff;
  if (n > 0) {
    c->w = 0;
    buf->size = static_cast<int32_t>(n);
    return 0;
  }
  // A 0-byte read sets no errno, so EPIPE is supplied. A real error is copied before the message
  // below can change it.
  int err = n == 0 ? EPIPE : errno;
  if (n < 0) w32ec("ReadFile", err, __LINE__);
  buf->size = 0;
  asf_drv_recvbuf_back(b, place, took);
  // Needs n < 0 as well: an end of input on the first read still closes the descriptors.
  if (first && n < 0) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "read");
    return asf_set_status(ctx, ASF_E_ADDR, err), -1;
  }
  close_fds(c);
  return asf_set_status(ctx, kReadFail, err), -1;
}

int32_t pip_recv(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx) {
  if ((b->drvflag & 0x2) && (b->flags & ASF_BLK_ACCEPTED)) return pip_first_read(b, place, ctx);
  return read_once(b, place, ctx, false);
}

int32_t pip_close(asf_drvblk_t* b, int32_t flags, asfctx_t* ctx) {
  pip_conn_t* c = rec_of(b);
  // Without a record there is nothing to close, so a repeated close succeeds.
  if (!c) return 0;
  // Copied now because the record is gone by the time the pid is handed to reap.
  int32_t pid = c->pid;
  // With 0x100 the descriptors stay open and the block is not marked closed, yet the record is
  // still freed and the child still goes to reap.
  if (!(flags & 0x100)) {
    b->flags |= ASF_BLK_CLOSED;
    close_fds(c);
  }
  asf_drv_buffree(b, ctx);  // frees the record
  b->drvrec = nullptr;
  // The child sees the end of its input and ends; it is reaped now or by a
  // later close.
  if (pid > 0) reap(pid);
  return 0;
}

}  // namespace

// The host is the text before the first '|', or all of it without one; the rest of the address is
// not used. The path comes from DALTRIXDIR alone: "alpha||ipcpip" with "c:\dx" gives "alpha" and
// "c:/dx/lib/sqlexec.exe".
int32_t pip_addr_split(const char* text, std::string* host, std::string* path, asfctx_t* ctx) {
  if (!text) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  if (std::strlen(text) > kMaxText) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "an address longer than %zu characters", kMaxText);
    return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  }
  const char* bar = std::strchr(text, '|');
  host->assign(text, bar ? static_cast<size_t>(bar - text) : std::strlen(text));
  const char* dir = dlx_getenv("DALTRIXDIR");
  if (!dir || !*dir) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  path->assign(dir);
  for (char& ch : *path)
    if (ch == '\\') ch = '/';
  path->append("/lib/sqlexec.exe");
  if (path->size() > kMaxText) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "a program path longer than %zu characters", kMaxText);
    return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  }
  return 0;
}

extern "C" {

int32_t pip_host_is_local(const char* text) {
  if (!text) return 0;
  const char* bar = std::strchr(text, '|');
  std::string host(text, bar ? static_cast<size_t>(bar - text) : std::strlen(text));
  char me[256];
  // When this machine's name cannot be read, the host is accepted as local.
  if (::gethostname(me, sizeof me) != 0) return 1;
  // gethostname need not terminate a name it had to cut.
  me[sizeof me - 1] = 0;
  // A machine called "alpha.lan" is compared as "alpha", without regard to case.
  me[std::strcspn(me, ".")] = 0;
  return !host.empty() && strcasecmp(host.c_str(), me) == 0 ? 1 : 0;
}

// A check only: the host and path found are dropped, and the caller gets the status.
int32_t pip_addr_parse(const char* text, asf_addrarea_t*, asfctx_t* ctx, asf_drvblk_t*) {
  std::string host, path;
  return pip_addr_split(text, &host, &path, ctx);
}

void pip_reap_children(void) { reap(0); }

}  // extern "C"

int32_t pip_ginit(asfctx_t*, void*, int32_t, const char*) { return 0; }
int32_t pip_gterm(asfctx_t*, void*) { return 0; }
int32_t pip_refuse(asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, 0), -1; }

int32_t pip_first_read(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx) { return read_once(b, place, ctx, true); }

// Returns 1 with *pid set, or 0; pip_connect reads the cause from errno.
int32_t pip_spawn(const pip_prog_t* prog, int32_t* pid, int in, int out, int err) {
  // {program, server, host}, no shell; the child keeps only its standard
  // descriptors.
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return 0;
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  // 2 already is the child's standard error, so there is nothing to move.
  if (err != 2) posix_spawn_file_actions_adddup2(&fa, err, 2);
  // Has to follow the dup2 actions, which still need the original descriptors that this closes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // argv wants writable characters, so the strings are copied; the copies must live until
  // posix_spawn returns.
  std::string name = prog->name, request = prog->request, host = prog->host;
  std::vector<char*> argv{name.data(), request.data(), host.data(), nullptr};
  pid_t p = -1;
  int rc = ::posix_spawn(&p, prog->path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, so it is stored here for the caller,
    // after the destroy call that might disturb it.
    errno = rc;
    return 0;
  }
  *pid = static_cast<int32_t>(p);
  return 1;
}

extern "C" {

// Filled by position: the order must match the members of asf_drvops_t, and a function moved to
// another slot with the same signature would still compile.
const asf_drvops_t asf_pip_ops = {
    pip_ginit, pip_gterm, pip_connect, pip_listen, pip_accept, pip_send, pip_recv,
    refuse_buf, refuse_place, pip_close, refuse_msg, refuse_msg, refuse_info, pip_ctl,
    pip_addr_parse, pip_addr_text, zero, minus1_sys, minus1_addr, zero_setopts, pip_intarm, zero};

}  // extern "C"
