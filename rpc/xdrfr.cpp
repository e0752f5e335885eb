// Buffer-exchange (framed) XDR stream: its owner supplies and takes back
// whole buffers through callbacks. The descriptor stream is a framed
// stream over a file descriptor with one buffer of its own.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "callnet/xdrfr.h"
#include "cn_internal.h"

namespace cn {
namespace {

constexpr int32_t kDirectMin = 1500;
constexpr int32_t kFdBufSize = 10240;

using State = xdrfr_state;

inline State* st(XDR* x) { return static_cast<State*>(x->x_private); }

// Each thread keeps the state of its last destroyed stream for its next
// one: a stream made and destroyed per record then costs no allocation.
// The slot is plain data, so that reaching it needs no per-access
// initialisation check (and one address look-up for both fields); a second
// thread-local object, armed once per thread, frees what the slot holds
// when the thread ends. Streams destroyed after that (by later thread-exit
// destructors) free their state at once.
enum class SpareMode : uint8_t { unarmed, armed, ending };
struct SpareSlot {
  State* state;
  SpareMode mode;
};
thread_local SpareSlot t_spare = {nullptr, SpareMode::unarmed};
struct SpareReaper {
  bool live = false;
  ~SpareReaper() {
    std::free(t_spare.state);
    t_spare.state = nullptr;
    t_spare.mode = SpareMode::ending;
  }
};
thread_local SpareReaper t_reaper;

// A state whose fields the caller sets in full, or null.
State* take_state() {
  SpareSlot& slot = t_spare;
  State* s = slot.state;
  if (s != nullptr) {
    slot.state = nullptr;
    return s;
  }
  return static_cast<State*>(std::malloc(sizeof(State)));
}

__attribute__((noinline)) void arm_reaper(State* s) {
  t_reaper.live = true;  // the first use registers its destructor for this thread
  t_spare.mode = SpareMode::armed;
  t_spare.state = s;
}

void release_state(State* s) {
  SpareSlot& slot = t_spare;
  if (slot.state == nullptr && slot.mode == SpareMode::armed) {
    slot.state = s;
  } else if (slot.state == nullptr && slot.mode == SpareMode::unarmed) {
    arm_reaper(s);
  } else {
    std::free(s);
  }
}
inline void count(State* s, uint32_t n) {
  if (s->counter != nullptr) *s->counter += n;
}
inline int32_t out_room(const State* s) { return s->out_len - static_cast<int32_t>(s->out_pos - s->out_base); }
inline int32_t in_left(const State* s) { return s->in_len - static_cast<int32_t>(s->in_pos - s->in_base); }

// Takes the owner's next empty output buffer: its capacity, or -1.
inline int32_t take_out(State* s, char* nb, int32_t len) {
  if (nb == nullptr) {
    s->out_len = 0;
    s->out_base = s->out_pos = nullptr;
    return -1;
  }
  s->out_base = s->out_pos = nb;
  s->out_len = len;
  return len;
}

// Hands the filled output buffer to the owner and takes the next empty
// one (inline: a stream made per record does this twice).
inline int32_t exchange(XDR* x, State* s) {
  int32_t len = static_cast<int32_t>(s->out_pos - s->out_base);
  char* nb = s->write2 != nullptr ? s->write2(x, s->out_base, &len, nullptr, 0) : s->write(x, s->out_base, &len);
  return take_out(s, nb, len);
}

// The same with a block that follows the buffer.
int32_t exchange(XDR* x, State* s, char* block, int32_t blocklen) {
  int32_t len = static_cast<int32_t>(s->out_pos - s->out_base);
  char* nb;
  if (s->write2 != nullptr) {
    nb = s->write2(x, s->out_base, &len, block, blocklen);
  } else {
    nb = s->write(x, s->out_base, &len);
    if (nb != nullptr && block != nullptr) {
      len = blocklen;
      nb = s->write(x, block, &len);
    }
  }
  return take_out(s, nb, len);
}

// Put bytes that bypass or overflow the buffer.
__attribute__((noinline)) bool_t fr_putbytes_slow(XDR* x, State* s, const char* addr, u_int len) {
  const u_int total = len;
  if (s->direct && len > static_cast<u_int>(kDirectMin) && (s->out_pos - s->out_base) % 4 == 0) {
    u_int d = len & ~3u;
    if (exchange(x, s, const_cast<char*>(addr), static_cast<int32_t>(d)) < 0) return FALSE;
    addr += d;
    len -= d;
  }
  while (len > 0) {
    int32_t room = out_room(s);
    if (room <= 0) {
      if (exchange(x, s) <= 0) return FALSE;
      continue;
    }
    u_int n = len < static_cast<u_int>(room) ? len : static_cast<u_int>(room);
    std::memcpy(s->out_pos, addr, n);
    s->out_pos += n;
    addr += n;
    len -= n;
  }
  count(s, total);
  return TRUE;
}

// What fits in the buffer (and is not for the direct write) is copied
// here, without the set-up of the exchanges.
bool_t fr_putbytes(XDR* x, const char* addr, u_int len) {
  State* s = st(x);
  // (Tested in this order, the length has no bound the compiler could use
  // to inline a slow string copy in place of memcpy.)
  if (static_cast<int32_t>(len) >= 0 && static_cast<int32_t>(len) <= out_room(s) &&
      (s->direct == 0 || len <= static_cast<u_int>(kDirectMin))) {
    char* to = s->out_pos;
    s->out_pos += len;
    count(s, len);
    std::memcpy(to, addr, len);  // last, so that nothing needs keeping across the call
    return TRUE;
  }
  return fr_putbytes_slow(x, s, addr, len);
}

// A long that straddles two buffers goes through put bytes (kept out of
// line so that the common case needs no stack frame).
__attribute__((noinline)) bool_t fr_putlong_slow(XDR* x, uint32_t v) {
  State* s = st(x);
  // No room at all (a new stream's first put, or a full buffer): the
  // exchange put bytes would make, then the word as one piece.
  if (out_room(s) <= 0) {
    int32_t cap = exchange(x, s);
    if (cap <= 0) return FALSE;
    if (cap >= 4) {
      std::memcpy(s->out_pos, &v, 4);
      s->out_pos += 4;
      count(s, 4);
      return TRUE;
    }
  }
  return fr_putbytes(x, reinterpret_cast<const char*>(&v), 4);
}

bool_t fr_putlong(XDR* x, const long* lp) {
  State* s = st(x);
  uint32_t v = htonl(static_cast<uint32_t>(*lp));
  if (out_room(s) >= 4) {
    std::memcpy(s->out_pos, &v, 4);
    s->out_pos += 4;
    count(s, 4);
    return TRUE;
  }
  return fr_putlong_slow(x, v);
}

char* fd_read(XDR* x, char* prev, int32_t* len);

bool_t fr_getbytes(XDR* x, char* addr, u_int len) {
  State* s = st(x);
  const u_int total = len;
  while (len > 0) {
    int32_t avail = in_left(s);
    if (avail <= 0 && s->read == fd_read && s->bufsize > 0 && len >= static_cast<u_int>(s->bufsize)) {
      // A descriptor stream reads a long rest straight into the caller's
      // area: no copy through its buffer, and reads of that size. It never
      // reads past what was asked for, so the stream stays in step.
      ssize_t n = ::read(s->fd, addr, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) s->bufsize = 0;  // at the end, as fd_read leaves it
        s->in_len = 0;
        s->in_pos = s->in_base;
        return FALSE;
      }
      addr += n;
      len -= static_cast<u_int>(n);
      continue;
    }
    if (avail <= 0) {
      int32_t n = 0;
      char* nb = s->read(x, s->in_base, &n);
      if (nb == nullptr || n < 0) {
        s->in_len = 0;
        s->in_pos = s->in_base;
        return FALSE;
      }
      s->in_base = s->in_pos = nb;
      s->in_len = n;
      continue;
    }
    u_int k = len < static_cast<u_int>(avail) ? len : static_cast<u_int>(avail);
    std::memcpy(addr, s->in_pos, k);
    s->in_pos += k;
    addr += k;
    len -= k;
  }
  count(s, total);
  return TRUE;
}

bool_t fr_getlong(XDR* x, long* lp) {
  State* s = st(x);
  uint32_t v;
  if (in_left(s) >= 4) {
    std::memcpy(&v, s->in_pos, 4);
    s->in_pos += 4;
    count(s, 4);
  } else if (!fr_getbytes(x, reinterpret_cast<char*>(&v), 4)) {
    return FALSE;
  }
  *lp = static_cast<int32_t>(ntohl(v));
  return TRUE;
}

u_int fr_getpos(XDR* x) {
  State* s = st(x);
  switch (x->x_op) {
    case XDR_ENCODE:
      return static_cast<u_int>(s->out_pos - s->out_base);
    case XDR_DECODE:
      return static_cast<u_int>(s->in_pos - s->in_base);
    default:
      return static_cast<u_int>(-1);
  }
}

bool_t fr_setpos(XDR* x, u_int pos) {
  State* s = st(x);
  if (s->counter != nullptr || pos == static_cast<u_int>(-1)) return FALSE;
  switch (x->x_op) {
    case XDR_ENCODE:
      if (pos > static_cast<u_int>(s->out_len)) return FALSE;
      s->out_pos = s->out_base + pos;
      return TRUE;
    case XDR_DECODE:
      if (pos > static_cast<u_int>(s->in_len)) return FALSE;
      s->in_pos = s->in_base + pos;
      return TRUE;
    default:
      return TRUE;
  }
}

int32_t* fr_inline(XDR* x, u_int len) {
  State* s = st(x);
  if (static_cast<int>(len) < 0) return nullptr;
  char* p = nullptr;
  if (x->x_op == XDR_ENCODE && out_room(s) >= static_cast<int32_t>(len)) {
    p = s->out_pos;
    s->out_pos += len;
  } else if (x->x_op == XDR_DECODE && in_left(s) >= static_cast<int32_t>(len)) {
    p = s->in_pos;
    s->in_pos += len;
  }
  if (p != nullptr) count(s, len);
  return reinterpret_cast<int32_t*>(p);
}

void fr_destroy(XDR* x) {
  State* s = st(x);
  if (s != nullptr) {
    if (s->buf != nullptr) {  // a descriptor stream
      if (x->x_op == XDR_ENCODE) exchange(x, s);
      std::free(s->buf);
    }
    release_state(s);
  }
  std::memset(x, 0, sizeof *x);
}

const XdrOps fr_ops = {
    fr_getlong, fr_putlong, fr_getbytes, fr_putbytes, fr_getpos, fr_setpos, fr_inline, fr_destroy, nullptr,
};

// ---- descriptor streams ----

char* fd_read(XDR* x, char* /*prev*/, int32_t* len) {
  State* s = st(x);
  if (s->bufsize == 0) return nullptr;
  ssize_t n;
  do {
    n = ::read(s->fd, s->buf, static_cast<size_t>(s->bufsize));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return nullptr;
  if (n == 0) s->bufsize = 0;  // the next read gives NULL
  *len = static_cast<int32_t>(n);
  return s->buf;
}

// A peer that went away must not end the process with SIGPIPE: sockets are
// written with MSG_NOSIGNAL, other descriptors with writev. Which of the
// two the descriptor is, is found by the first write and kept in the
// state, so that a file or pipe does not cost a refused send per write.
// The buffer and the block that follows it go in one call.
bool write_all(State* s, iovec* iov, int cnt) {
  while (cnt > 0 && iov[0].iov_len == 0) ++iov, --cnt;
  while (cnt > 0) {
    ssize_t w;
    if (s->fd_kind != 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(cnt);
      w = ::sendmsg(s->fd, &m, MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) {
        s->fd_kind = 0;
        continue;
      }
      if (w >= 0) s->fd_kind = 1;
    } else {
      w = ::writev(s->fd, iov, cnt);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t n = static_cast<size_t>(w);
    while (cnt > 0 && n >= iov[0].iov_len) {
      n -= iov[0].iov_len;
      ++iov, --cnt;
    }
    if (cnt > 0) {
      iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + n;
      iov[0].iov_len -= n;
    }
  }
  return true;
}

char* fd_write2(XDR* x, char* buf, int32_t* len, char* block, int32_t blocklen) {
  State* s = st(x);
  iovec iov[2];
  int cnt = 0;
  if (buf != nullptr && *len > 0) iov[cnt++] = {buf, static_cast<size_t>(*len)};
  if (block != nullptr && blocklen > 0) iov[cnt++] = {block, static_cast<size_t>(blocklen)};
  if (!write_all(s, iov, cnt)) return nullptr;
  *len = s->bufsize;
  return s->buf;
}

bool make(XDR* x, xdrfr_readfn rd, xdrfr_writefn wr, xdrfr_write2fn wr2, int32_t direct) {
  State* s = take_state();
  if (s == nullptr) {
    errno = ENOMEM;
    return false;
  }
  static_assert(sizeof(State) == 104, "a field added to the state must be set here");
  // Every field by name (a block zero fill of the whole record costs more
  // than the stores for a stream made per record).
  s->direct = direct;
  s->fd_kind = -1;
  s->write = wr;
  s->write2 = wr2;
  s->out_len = 0;
  s->out_base = nullptr;
  s->out_pos = nullptr;
  s->read = rd;
  s->in_len = 0;
  s->in_base = nullptr;
  s->in_pos = nullptr;
  s->fd = -1;
  s->bufsize = 0;
  s->buf = nullptr;
  s->counter = nullptr;
  x->x_op = XDR_ENCODE;
  x->x_ops = &fr_ops;
  x->x_private = s;
  x->x_base = nullptr;
  x->x_handy = 0;
  return true;
}

// ---- counting stream ----

bool_t cnt_getlong(XDR*, long*) { return FALSE; }
bool_t cnt_putlong(XDR* x, const long*) {
  *static_cast<uint32_t*>(x->x_private) += 4;
  return TRUE;
}
bool_t cnt_getbytes(XDR*, char*, u_int) { return FALSE; }
bool_t cnt_putbytes(XDR* x, const char*, u_int len) {
  *static_cast<uint32_t*>(x->x_private) += len;
  return TRUE;
}
u_int cnt_getpos(XDR* x) { return *static_cast<uint32_t*>(x->x_private); }
bool_t cnt_setpos(XDR*, u_int) { return FALSE; }
int32_t* cnt_inline(XDR*, u_int) { return nullptr; }
void cnt_destroy(XDR*) {}

const XdrOps count_ops = {
    cnt_getlong, cnt_putlong, cnt_getbytes, cnt_putbytes, cnt_getpos, cnt_setpos, cnt_inline, cnt_destroy, nullptr,
};

}  // namespace

bool is_xdrfr(const XDR* x) { return x != nullptr && x->x_ops == &fr_ops; }

int32_t xdrfr_direct_read(XDR* out, int32_t want, xdrrec_iov_read rd, void* handle, char* spare,
                          int32_t* spare_len) {
  int32_t cap = *spare_len;
  *spare_len = 0;
  if (!is_xdrfr(out) || out->x_op != XDR_ENCODE) return 0;
  State* s = st(out);
  if (out_room(s) <= 0 && exchange(out, s) <= 0) return 0;
  int32_t n = out_room(s);
  if (want < n) n = want;
  if (n <= 0) return 0;
  bool second = spare != nullptr && cap > 0 && (s->out_pos - s->out_base) % 4 == 0 && n % 4 == 0;
  int k = rd(handle, s->out_pos, n, second ? spare : nullptr, second ? cap : 0);
  if (k <= 0) return 0;
  if (k > n) {
    *spare_len = k - n;
    k = n;
  }
  s->out_pos += k;
  count(s, static_cast<uint32_t>(k));
  return k;
}

}  // namespace cn

extern "C" int32_t xdrfr_create(XDR* xdrs, xdrfr_readfn readfn, xdrfr_writefn writefn, int32_t direct) {
  return cn::make(xdrs, readfn, writefn, nullptr, direct) ? 1 : 0;
}

extern "C" int32_t xdrfrw2_create(XDR* xdrs, xdrfr_readfn readfn, xdrfr_write2fn writefn) {
  return cn::make(xdrs, readfn, nullptr, writefn, 1) ? 1 : 0;
}

extern "C" int32_t xdrfd_create(XDR* xdrs, int fd, enum xdr_op op) {
  if (!cn::make(xdrs, cn::fd_read, nullptr, cn::fd_write2, 1)) return 0;
  auto* s = cn::st(xdrs);
  s->buf = static_cast<char*>(std::malloc(cn::kFdBufSize));
  if (s->buf == nullptr) {
    std::free(s);
    std::memset(xdrs, 0, sizeof *xdrs);
    errno = ENOMEM;
    return 0;
  }
  s->fd = fd;
  s->bufsize = cn::kFdBufSize;
  xdrs->x_op = op;
  return 1;
}

extern "C" int32_t xdrfr_flush(XDR* xdrs) {
  if (!cn::is_xdrfr(xdrs)) return -1;
  return cn::exchange(xdrs, cn::st(xdrs));
}

extern "C" int32_t xdrfr_refill(XDR* xdrs) {
  if (!cn::is_xdrfr(xdrs)) return -1;
  auto* s = cn::st(xdrs);
  int32_t n = 0;
  char* nb = s->read(xdrs, s->in_base, &n);
  if (nb == nullptr || n < 0) {
    s->in_len = 0;
    s->in_pos = s->in_base;
    return -1;
  }
  s->in_base = s->in_pos = nb;
  s->in_len = n;
  return n;
}

extern "C" int32_t xdrfr_remaining(XDR* xdrs) {
  if (!cn::is_xdrfr(xdrs)) return 0;
  auto* s = cn::st(xdrs);
  if (xdrs->x_op == XDR_ENCODE) return cn::out_room(s);
  if (xdrs->x_op == XDR_DECODE) return cn::in_left(s);
  return 0;
}

extern "C" void xdrfr_count(XDR* xdrs, uint32_t* counter) { cn::st(xdrs)->counter = counter; }

extern "C" XDR* xdrcount_create(XDR* xdrs, uint32_t* count) {
  xdrs->x_op = XDR_ENCODE;
  xdrs->x_ops = &cn::count_ops;
  xdrs->x_public = nullptr;
  xdrs->x_private = count;
  xdrs->x_base = nullptr;
  xdrs->x_handy = 0;
  return xdrs;
}
