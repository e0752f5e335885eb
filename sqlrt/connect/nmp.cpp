// Named-pipe transport ("ipcnmp"): byte-mode pipes of the pipes shim,
// AF_UNIX stream sockets in an owner-only directory under the shim root.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ntshim/pipes.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/core.h"

namespace pipes = ntshim::pipes;

namespace {

// The driver record of a named-pipe association.
struct nmp_conn_t {
  // The record comes zeroed from cexp_calloc and goes back through cexp_free, so no constructor or
  // destructor runs for it. Pipe and listener are therefore separate heap objects that free_rec or
  // nmp_close has to delete.
  pipes::Pipe* pipe;          // the pipe handle
  int32_t w1, w2;
  int32_t w19;                // handed to slot 19 by accept
  int32_t busy;               // 1 while the pipe was busy at connect
  int32_t op;                 // 2 listening, 3 accepting, 4 sending, 5 receiving
  pipes::Listener* listener;  // the server side of the pipe name
};

// Both times are in milliseconds and are read when a connect finds the pipe busy, so a change does
// not reach a wait that has already begun.
std::atomic<int32_t> g_busy_pause{60000};
std::atomic<int32_t> g_busy_total{180000};

// The result is null until connect, listen or accept has stored a record, and null again after
// nmp_close, so callers test it before use.
nmp_conn_t* rec_of(asf_drvblk_t* b) { return static_cast<nmp_conn_t*>(b->drvrec); }

// Copes with a half-built record: the fields start as zero, and deleting a null pipe or listener
// does nothing.
void free_rec(nmp_conn_t* c) {
  if (!c) return;
  delete c->pipe;
  if (c->listener) c->listener->close();
  delete c->listener;
  cexp_free(c);
}

// A missing request, missing options or a size of zero or less all give 4096.
int32_t bufsize_for(const asf_drvreq_t* r) {
  return r && r->opts && r->opts->bufsize > 0 ? r->opts->bufsize : 4096;
}

int32_t zero_g(asfctx_t*, void*, int32_t, const char*) { return 0; }
int32_t zero_t(asfctx_t*, void*) { return 0; }
int32_t zero(void) { return 0; }
int32_t minus1_addr(const void*, asf_addrarea_t*) { return -1; }
int32_t zero_setopts(asf_drvblk_t*, int32_t, int32_t) { return 0; }
int32_t refuse_arm(asf_assoc_t*, asf_drvblk_t*) { return -1; }

// The unsupported slots use the comma operator to record ASF_E_UNSUPP in the context and still
// return -1 from one expression.
int32_t unsupp_buf(asf_drvblk_t*, rscbufctl*, asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, 0), -1; }
int32_t unsupp_place(asf_drvblk_t*, rscbufctl**, asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, 0), -1; }
int32_t unsupp_msg(asf_drvblk_t*, asf_area_msg_t*, asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, 0), -1; }
int32_t unsupp_info(asf_drvblk_t*, void*, asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, 0), -1; }
int32_t unsupp_ctl(asf_drvblk_t*, int32_t, asfctx_t* ctx) { return asf_set_status(ctx, ASF_E_UNSUPP, errno), -1; }

int32_t pipe_name_of(asf_drvblk_t* b, char* out, size_t size) { return nmp_pipe_name(&b->addr, out, size); }

// Opens the client end in two steps: one plain attempt, then, if the pipe is busy, a second one
// with a time limit. The heap pipe and the buffers are set up after the connection stands, so a
// refused connect has only the record to undo.
int32_t nmp_connect(asf_drvblk_t* b, asf_drvreq_t* r, asfctx_t* ctx) {
  b->flags |= ASF_BLK_CLIENT;
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), -1;
  auto* c = static_cast<nmp_conn_t*>(cexp_calloc(1, sizeof(nmp_conn_t)));
  if (!c) return asf_set_status(ctx, ASF_E_NOMEM, errno), -1;
  b->drvrec = c;
  // Clears the block's pointer before freeing, so that a later nmp_close finds no record and does
  // not free it twice.
  auto fail = [&] {
    b->drvrec = nullptr;
    free_rec(c);
    return -1;
  };
  int32_t prc = 0;
  if (r && r->addr && r->addr->kind == 1) prc = nmp_addr_parse(r->addr->text, &b->addr, ctx, b);
  char name[NMP_NAME_MAX];
  pipe_name_of(b, name, sizeof name);
  uint32_t err = 0;
  pipes::ConnectOptions co;
  co.mode = pipes::Mode::byte;
  pipes::Pipe p = pipes::connect(name, co, &err);
  if (err == pipes::kErrPipeBusy) {
    // Every instance busy: wait for one, bounded by the retry time.
    c->busy = 1;
    os_alarm(60);
    co.timeout_ms = g_busy_total.load();
    // The retry interval is the configured pause capped at 10 ms: the default 60000 gives 10, a
    // pause of 3 gives 3. The total time is what bounds the wait.
    co.retry_ms = g_busy_pause.load() < 10 ? g_busy_pause.load() : 10;
    p = pipes::connect(name, co, &err);
    if (err == pipes::kOk) c->busy = 0;
    if (c->busy || err != pipes::kOk)
      return asf_set_status(ctx, ASF_E_CONNECT, static_cast<int32_t>(nt_w32_errno(err))), fail();
  } else if (err != pipes::kOk) {
    return asf_set_status(ctx, ASF_E_IO, static_cast<int32_t>(nt_w32_errno(err))), fail();
  }
  if (prc != 0) return asf_set_status(ctx, ASF_E_CONNECT, 0), fail();
  b->bufsize = bufsize_for(r);
  // The connected pipe moves from the stack into the record, which must own it after this function
  // returns.
  c->pipe = new (std::nothrow) pipes::Pipe(std::move(p));
  if (!c->pipe) return asf_set_status(ctx, ASF_E_NOMEM, 12), fail();
  if (asf_drv_bufalloc(b, b->assoc, ctx) != 0) return fail();
  return 0;
}

// Modes other than 0 and 2 succeed without doing anything. Mode 0 takes the address from the
// request, while mode 2 uses the one already in the block. A repeated call keeps the existing
// listener and its queue of waiting clients.
int32_t nmp_listen(asf_drvblk_t* b, asf_drvreq_t* r, int32_t mode, asfctx_t* ctx) {
  if (mode != 0 && mode != 2) return 0;
  b->flags |= ASF_BLK_LISTEN;
  nmp_conn_t* c = rec_of(b);
  bool made = false;
  if (!c) {
    c = static_cast<nmp_conn_t*>(cexp_calloc(1, sizeof(nmp_conn_t)));
    if (!c) return asf_set_status(ctx, ASF_E_NOMEM, errno), -1;
    b->drvrec = c;
    made = true;
  }
  // Frees the record only if this call made it; a record from an earlier listen may hold a live
  // listener and must survive the failure.
  auto fail = [&] {
    if (made) {
      b->drvrec = nullptr;
      free_rec(c);
    }
    return -1;
  };
  if (asf_drv_bind(b) != 0) return asf_set_status(ctx, ASF_E_NODRVTAB, 0), fail();
  if (mode == 0 && r && r->addr && r->addr->kind == 1 && nmp_addr_parse(r->addr->text, &b->addr, ctx, b) != 0)
    return fail();
  b->bufsize = bufsize_for(r);
  if (!c->listener) {
    // The pipe is made when listening starts, so that clients that come
    // before the first accept wait in its queue; only this account may
    // open it.
    char name[NMP_NAME_MAX];
    pipe_name_of(b, name, sizeof name);
    pipes::ListenerOptions lo;
    lo.mode = pipes::Mode::byte;
    lo.access = 0600;
    uint32_t err = 0;
    pipes::Listener l = pipes::Listener::create(name, lo, &err);
    if (err != pipes::kOk) return asf_set_status(ctx, ASF_E_ACCEPT, nt_w32_errno(err)), fail();
    c->listener = new (std::nothrow) pipes::Listener(std::move(l));
    if (!c->listener) return asf_set_status(ctx, ASF_E_NOMEM, 12), fail();
  }
  c->op = 2;
  return 0;
}

// Takes one client from the listener of lb and builds a fresh record for the new association na.
// The listening record keeps its listener, so the same block can accept again.
int32_t nmp_accept(asf_drvblk_t* lb, asf_assoc_t* na, asf_addrrec_t**, asfctx_t* ctx) {
  nmp_conn_t* lc = rec_of(lb);
  asf_transport_t* nt = asf_transport_of(na);
  if (!lc || !lc->listener || !nt) return asf_set_status(ctx, ASF_E_ACCEPT, 2), -1;
  lc->op = 3;
  uint32_t err = 0;
  pipes::Pipe p = lc->listener->accept(&err);
  if (err != pipes::kOk) return asf_set_status(ctx, ASF_E_IO, nt_w32_errno(err)), -1;
  asf_drvblk_t* b = &nt->blk;
  auto* c = static_cast<nmp_conn_t*>(cexp_calloc(1, sizeof(nmp_conn_t)));
  if (!c) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  c->pipe = new (std::nothrow) pipes::Pipe(std::move(p));
  if (!c->pipe) {
    // At this point the record owns nothing and the block does not point to it yet, so freeing the
    // bare memory is enough.
    cexp_free(c);
    return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  b->drvrec = c;
  b->assoc = na;
  // The new block serves a connection, so it must not carry the listening flag.
  b->flags = (b->flags & ~ASF_BLK_LISTEN) | ASF_BLK_ACCEPTED;
  errno = 0;
  // Goes through the block's own table, where this transport has zero_setopts in slot 19, so w19
  // has no effect here unless another function is put there.
  b->ops.setopts(b, c->pipe->fd(), lc->w19);
  if (asf_drv_bufalloc(b, na, ctx) != 0) {
    b->drvrec = nullptr;
    free_rec(c);
    return -1;
  }
  return 0;
}

// Writes the buffer and, unless its type is -2, hands it back to pool 1 whether or not the write
// succeeded. The caller must not touch such a buffer afterwards. A buffer of size 0 skips the
// write but is still handed back.
int32_t nmp_send(asf_drvblk_t* b, rscbufctl* buf, asfctx_t* ctx) {
  nmp_conn_t* c = rec_of(b);
  if (!c || !c->pipe || !buf) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  c->op = 4;
  if (buf->size > 0) {
    uint32_t err = c->pipe->write(std::as_bytes(std::span(buf->p, static_cast<size_t>(buf->size))));
    if (err != pipes::kOk) {
      if (buf->type != -2) asf_buf_put(b->assoc, 1, buf);
      return asf_set_status(ctx, ASF_E_WRITE, nt_w32_errno(err)), -1;
    }
  }
  if (buf->type != -2) {
    asf_buf_reset(buf);
    asf_buf_put(b->assoc, 1, buf);
  }
  return 0;
}

// Reads into the caller's buffer, or takes one from pool 2 if *place is null. A caller's buffer is
// marked type -2, the mark that makes nmp_send leave a buffer out of the pool.
int32_t nmp_recv(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx) {
  nmp_conn_t* c = rec_of(b);
  if (!c || !c->pipe || !place) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  c->op = 5;
  bool took = false;
  if (!*place) {
    if (asf_buf_take(b->assoc, 2, place) != 0) return asf_set_status(ctx, ASF_E_NORECVBUF, errno), -1;
    took = true;
  } else {
    (*place)->type = -2;
  }
  rscbufctl* buf = *place;
  // At most the buffer, and never more than 4096 bytes at a time.
  size_t room = static_cast<size_t>(buf->lbuff < 4096 ? buf->lbuff : 4096);
  pipes::ReadResult rr = c->pipe->read(std::span(buf->buff, room));
  buf->p = buf->buff;
  // Zero bytes means that the other end has closed, and it is treated as a failure. Only a buffer
  // taken by this call goes back to the pool; a caller's buffer stays in *place.
  if (rr.error != pipes::kOk || rr.bytes == 0) {
    if (took) {
      asf_buf_put(b->assoc, 2, buf);
      *place = nullptr;
    }
    return asf_set_status(ctx, ASF_E_IO, rr.error != pipes::kOk ? nt_w32_errno(rr.error) : errno), -1;
  }
  buf->size = static_cast<int32_t>(rr.bytes);
  return 0;
}

int32_t nmp_close(asf_drvblk_t* b, int32_t, asfctx_t* ctx) {
  nmp_conn_t* c = rec_of(b);
  if (!c) return 0;
  // Both pointers are copied out first because asf_drv_buffree releases the record, after which c
  // must not be read.
  pipes::Pipe* p = c->pipe;
  pipes::Listener* l = c->listener;
  if (p) p->close();
  b->flags |= ASF_BLK_CLOSED;
  asf_drv_buffree(b, ctx);  // frees the record itself
  delete p;
  if (l) {
    l->close();
    delete l;
  }
  // Makes a second close return 0 at the top instead of using freed memory.
  b->drvrec = nullptr;
  asf_set_status(ctx, 0, 0);
  return 0;
}

// Slot 17: the pipe name into a text of NMP_NAME_MAX bytes.
int32_t nmp_addr_to_sys(const asf_addrarea_t* area, void* out) {
  return nmp_pipe_name(area, static_cast<char*>(out), NMP_NAME_MAX);
}

}  // namespace

extern "C" {

// Splits "host|pipe" at the first bar and ignores anything from a second bar on.
// "SRV1|sql\query|x" gives hl 4 and pl 9, so host "SRV1" and pipe "sql\query". Without a bar the
// pipe name is empty. The lengths are checked before area is written, so a refused text leaves the
// old address intact.
int32_t nmp_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t*) {
  if (!text || !*text) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  const char* bar = std::strchr(text, '|');
  size_t hl = bar ? static_cast<size_t>(bar - text) : std::strlen(text);
  const char* pn = bar ? bar + 1 : "";
  const char* bar2 = std::strchr(pn, '|');
  size_t pl = bar2 ? static_cast<size_t>(bar2 - pn) : std::strlen(pn);
  // The host field holds 15 characters: a longer host (or pipe name) is
  // refused, never cut or run over.
  if (hl >= sizeof area->nmp.host || pl >= sizeof area->nmp.pipe) return asf_set_status(ctx, ASF_E_ADDR, 0), -1;
  // Zeroing first supplies the terminators, since the copies below bring none.
  std::memset(&area->nmp, 0, sizeof area->nmp);
  std::memcpy(area->nmp.host, text, hl);
  std::memcpy(area->nmp.pipe, pn, pl);
  return 0;
}

// Builds \\host\PIPE\name, with a dot as host when it matches this computer's name in any letter
// case. With host "srv1" on SRV1 and pipe "sql\query" the result is \\.\PIPE\sql\query. The host
// must be terminated; the pipe field is bounded by its size.
int32_t nmp_pipe_name(const asf_addrarea_t* area, char* out, size_t size) {
  const char* cn = os_computername();
  bool local = cn && strcasecmp(cn, area->nmp.host) == 0;
  int n = std::snprintf(out, size, "\\\\%s\\PIPE\\%.*s", local ? "." : area->nmp.host,
                        static_cast<int>(strnlen(area->nmp.pipe, sizeof area->nmp.pipe)), area->nmp.pipe);
  // A cut name counts as failure, because snprintf returns the length it would have needed.
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int32_t nmp_socket_path(const char* pipename, char* out, size_t size) {
  uint32_t err = 0;
  std::string p = pipes::socket_path(pipename ? pipename : "", &err);
  // The size must leave room for the terminator, so a path of exactly size characters is refused.
  if (p.empty() || p.size() >= size) return -1;
  std::memcpy(out, p.c_str(), p.size() + 1);
  return 0;
}

// The two values are stored one after the other, so a connect running at the same time may see the
// new pause with the old total.
void nmp_set_busy_timing(int32_t pause_ms, int32_t total_ms) {
  g_busy_pause = pause_ms;
  g_busy_total = total_ms;
}

// Returns the host name up to its first dot, in capitals and at most 15 characters, which is what
// the address's host field can hold: "reportingserver01" becomes "REPORTINGSERVER". The text is
// per thread and is overwritten by that thread's next call.
const char* os_computername(void) {
  static thread_local char name[16];
  char host[256];
  if (gethostname(host, sizeof host) != 0) return nullptr;
  // A host name that fills the buffer may come back without a terminator.
  host[sizeof host - 1] = 0;
  size_t n = std::strcspn(host, ".");
  if (n > 15) n = 15;
  std::memcpy(name, host, n);
  name[n] = 0;
  for (char* q = name; *q; ++q) *q = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
  return name;
}

// The descriptor of a named-pipe association's connection, or -1.
int32_t nmp_fd(asf_drvblk_t* b) {
  // The pipe object keeps ownership of the descriptor. A block that only listens has no pipe and
  // gives -1.
  nmp_conn_t* c = b ? rec_of(b) : nullptr;
  return c && c->pipe ? c->pipe->fd() : -1;
}

// The entries are matched by position, so their order must follow asf_drvops_t; accept is slot 4
// and the option setter slot 19, counted from 0.
const asf_drvops_t asf_nmp_ops = {
    zero_g, zero_t, nmp_connect, nmp_listen, nmp_accept, nmp_send, nmp_recv,
    unsupp_buf, unsupp_place, nmp_close, unsupp_msg, unsupp_msg, unsupp_info, unsupp_ctl,
    nmp_addr_parse, nullptr, zero, nmp_addr_to_sys, minus1_addr, zero_setopts, refuse_arm, zero};

}  // extern "C"
