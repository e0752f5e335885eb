// Record-marking XDR stream: fragments behind 4-byte big-endian headers
// (top bit: last fragment of the record), three kinds of buffer ownership,
// a direct path for large blocks and a delayed end of record.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "callnet/iostats.h"
#include "callnet/xdrrec.h"
#include "cn_internal.h"
#include "hostbase/output.h"
#include <hostbase/byteorder.h>

namespace cn {

// While true, a record whose data has already left keeps its empty closing fragment in the buffer
// for the next write. Loaded relaxed in cn_xdrrec_endofrecord, as it guards no other data.
std::atomic<bool> delayed_eor{true};

namespace {

constexpr uint32_t kLastFrag = 0x80000000u;
// Blocks of at least this many bytes skip the stream's buffer: in rec_putbytes for own buffers, in
// get_bytes for the IOV kind.
constexpr uint32_t kDirectMin = 1500;

using State = xdrrec2_state;

inline State* st(XDR* x) { return static_cast<State*>(x->x_private); }
inline void count(State* s, uint32_t n) {
  if (s->counter != nullptr) *s->counter += n;
}
// Moves p forward by at most 3 bytes, which is why own buffers are allocated with 4 bytes to
// spare.
inline char* align4(char* p) {
  return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + 3) & ~uintptr_t{3});
}

// ---- sending ----

// Sends the buffer (and an optional extra block) as the current fragment.
bool flush_out(State* s, bool last, const char* extra, uint32_t extralen) {
  // The length covers the payload behind frag_hdr plus the extra block, while n covers everything
  // from out_base, including records closed earlier. With the header at offset 0, out_pos at 104
  // and 2000 extra bytes, len is 2100 and n is 104.
  uint32_t len = static_cast<uint32_t>(s->out_pos - s->frag_hdr - 4) + extralen;
  int n = static_cast<int>(s->out_pos - s->out_base);
  if (!last && len == 0) {
    // An empty fragment that is not the last is never sent (peers such as
    // libtirpc refuse a zero header): only the records closed before it
    // leave, if any.
    if (s->frag_hdr == s->out_base) return true;
    // Cuts off the still empty header at frag_hdr. It is laid out afresh at out_base below, so the
    // open record loses nothing.
    n = static_cast<int>(s->frag_hdr - s->out_base);
  } else {
    // An empty last fragment is legal and goes out as 0x80000000; it ends a record whose data was
    // sent before.
    hb_put_be32(s->frag_hdr, (last ? kLastFrag : 0) | len);
  }
  switch (s->sendkind) {
    case XDRREC_BUF_PLAIN:
      if (s->writefn.plain_write(s->handle, s->out_base, n) != n) return false;
      if (extralen > 0 &&
          s->writefn.plain_write(s->handle, const_cast<char*>(extra), static_cast<int>(extralen)) !=
              static_cast<int>(extralen))
        return false;
      break;
    case XDRREC_BUF_IOV:
      if (s->writefn.iov_write(s->handle, s->out_base, n, const_cast<char*>(extra), static_cast<int>(extralen)) !=
          n + static_cast<int>(extralen))
        return false;
      break;
    // External buffers: make_side admits no fourth kind. The callback may hand back another buffer
    // through nb, so out_base and out_limit are set again before the pointers below are derived
    // from out_base.
    default: {
      if (extralen > 0) {
        hb_dprintf(0, "flush_out: Bcopy optimization attempted on external buffer.\n");
        return false;
      }
      char* nb = s->out_base;
      if (s->writefn.ext(XDRREC_OP_SEND, s->handle, &nb, n) != n) return false;
      if (nb != nullptr) s->out_base = nb;
      s->out_limit = s->out_base + s->sendsize;
      break;
    }
  }
  // Reserves the 4 header bytes of the next fragment. The new out_count makes positions taken
  // before this send invalid for rec_setpos.
  s->frag_hdr = s->out_base;
  s->out_pos = s->out_base + 4;
  ++s->out_count;
  return true;
}

bool_t rec_putlong(XDR* x, const long* lp) {
  State* s = st(x);
  // Flushes only when the next word does not fit, so a buffer filled exactly stays put and a
  // following end of record can still mark that fragment as the last.
  if (s->out_limit - s->out_pos < 4) {
    s->frag_sent = 1;
    if (!flush_out(s, false, nullptr, 0)) return FALSE;
  }
  hb_put_be32(s->out_pos, static_cast<uint32_t>(*lp));
  s->out_pos += 4;
  count(s, 4);
  return TRUE;
}

bool_t rec_putbytes(XDR* x, const char* addr, u_int len) {
  State* s = st(x);
  const u_int total = len;
  // External buffers must take the copy loop, because flush_out refuses an extra block for them.
  // For 2003 bytes, 2000 leave directly behind the buffered data and the other 3 are copied into
  // the next fragment.
  if (s->sendkind != XDRREC_BUF_EXTERNAL && len >= kDirectMin) {
    // The buffer and the aligned bulk of the request leave as one fragment.
    uint32_t direct = len & ~3u;
    if (!flush_out(s, false, addr, direct)) return FALSE;
    s->frag_sent = 1;
    ++s->out_count;
    addr += direct;
    len -= direct;
  }
  while (len > 0) {
    size_t room = static_cast<size_t>(s->out_limit - s->out_pos);
    size_t n = len < room ? len : room;
    std::memcpy(s->out_pos, addr, n);
    s->out_pos += n;
    addr += n;
    len -= static_cast<u_int>(n);
    // Also covers a buffer that was already full on entry: room is 0, nothing is copied, and the
    // flush makes space for the next round.
    if (s->out_pos >= s->out_limit) {
      s->frag_sent = 1;
      if (!flush_out(s, false, nullptr, 0)) return FALSE;
    }
  }
  count(s, total);
  return TRUE;
}

// ---- receiving ----

bool refill(State* s) {
  int n;
  char* start;
  if (s->recvkind == XDRREC_BUF_EXTERNAL) {
    char* p = nullptr;
    n = s->readfn.ext(XDRREC_OP_FILL, s->handle, &p, static_cast<int>(s->recvsize));
    if (n <= 0 || p == nullptr) return false;
    s->in_base = start = p;
  } else {
    // Keep the alignment phase of the byte stream.
    size_t phase = static_cast<size_t>(s->in_limit - s->in_base) & 3;
    start = s->in_base + phase;
    int room = static_cast<int>(s->recvsize - phase);
    if (s->recvkind == XDRREC_BUF_PLAIN)
      n = s->readfn.plain_read(s->handle, start, room);
    else
      n = s->readfn.iov_read(s->handle, start, room, nullptr, 0);
    // 0 would mean no progress: the connection has ended.
    if (n <= 0 || n > room) return false;
  }
  s->in_pos = start;
  s->in_limit = start + n;
  ++s->in_count;
  return true;
}

// Raw bytes of the byte stream, ignoring fragments.
bool read_raw(State* s, char* addr, uint32_t len) {
  while (len > 0) {
    if (s->in_pos == s->in_limit && !refill(s)) return false;
    size_t avail = static_cast<size_t>(s->in_limit - s->in_pos);
    size_t n = len < avail ? len : avail;
    std::memcpy(addr, s->in_pos, n);
    s->in_pos += n;
    addr += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

bool skip_raw(State* s, uint32_t len) {
  while (len > 0) {
    if (s->in_pos == s->in_limit && !refill(s)) return false;
    size_t avail = static_cast<size_t>(s->in_limit - s->in_pos);
    size_t n = len < avail ? len : avail;
    s->in_pos += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

// Reads the next header and loads frag_left and last_frag from it; 0x80000064 gives a last
// fragment of 100 bytes. Call it only with frag_left at 0, otherwise payload would be taken for a
// header.
bool next_fragment(State* s) {
  char hdr[4];
  if (!read_raw(s, hdr, 4)) return false;
  uint32_t h = hb_get_be32(hdr);
  s->last_frag = (h & kLastFrag) != 0;
  s->frag_left = h & ~kLastFrag;
  // Headers count towards the record limit too. The sum starts again at 0 in cn_xdrrec_skiprecord.
  s->rec_bytes += uint64_t{s->frag_left} + 4;
  if (s->reclimit != 0 && s->rec_bytes > s->reclimit) {
    // Also ends a record of endless empty fragments.
    hb_dprintf(0, "pid %u record above %lu bytes refused\n", static_cast<unsigned>(getpid()),
               static_cast<unsigned long>(s->reclimit));
    // No bytes of the refused fragment may be read. As rec_bytes stays above the limit, later
    // header reads in this record are refused as well.
    s->frag_left = 0;
    s->last_frag = 0;
    return false;
  }
  // An oversized fragment ends the read only if a callback is set and rpc_iostats_noabortconn() is
  // false. Otherwise it is logged and accepted.
  if (s->fraglimit != 0 && s->frag_left > s->fraglimit) {
    if (!rpc_iostats_noabortconn() && s->limit_fn != nullptr) {
      s->limit_fn(s->limit_arg, s->frag_left);
      return false;
    }
    hb_dprintf(0, "pid %u got record frag of %lu bytes\n", static_cast<unsigned>(getpid()),
               static_cast<unsigned long>(s->frag_left));
  }
  return true;
}

// Collects len bytes across fragments and refills. False can come after part of the data has been
// consumed and copied to addr.
bool get_bytes(State* s, char* addr, uint32_t len) {
  while (len > 0) {
    if (s->frag_left == 0) {
      // The record is used up. Failing here keeps a decoder from running into the next record,
      // which only cn_xdrrec_skiprecord opens.
      if (s->last_frag) return false;
      if (!next_fragment(s)) return false;
      continue;
    }
    if (s->in_pos == s->in_limit) {
      uint32_t want = len < s->frag_left ? len : s->frag_left;
      // The buffer is empty here, so it can serve as the second block of the read. Limiting want
      // to frag_left keeps the next header out of the caller's memory.
      if (s->recvkind == XDRREC_BUF_IOV && want >= kDirectMin) {
        // Large reads go straight to the caller; what follows lands in the
        // stream's buffer at the same alignment phase.
        size_t phase0 = static_cast<size_t>(s->in_limit - s->in_base) & 3;
        // Example: phase 0 and want 2001 give phase1 = 1. If the read returns 2101, the caller
        // gets 2001 bytes and the other 100 start at in_base + 1.
        size_t phase1 = (phase0 + want) & 3;
        int k = s->readfn.iov_read(s->handle, addr, static_cast<int>(want), s->in_base + phase1,
                                   static_cast<int>(s->recvsize - phase1));
        if (k <= 0 || static_cast<size_t>(k) > want + s->recvsize - phase1) return false;
        uint32_t direct = static_cast<uint32_t>(k) < want ? static_cast<uint32_t>(k) : want;
        addr += direct;
        len -= direct;
        s->frag_left -= direct;
        if (static_cast<uint32_t>(k) > want) {
          s->in_pos = s->in_base + phase1;
          s->in_limit = s->in_pos + (static_cast<uint32_t>(k) - want);
          ++s->in_count;
        } else {
          // The buffer stays empty, but its end is moved to the phase reached, since refill
          // derives the next start from in_limit - in_base.
          s->in_pos = s->in_limit = s->in_base + ((phase0 + direct) & 3);
        }
        continue;
      }
      if (!refill(s)) return false;
    }
    size_t avail = static_cast<size_t>(s->in_limit - s->in_pos);
    size_t n = len;
    if (n > s->frag_left) n = s->frag_left;
    if (n > avail) n = avail;
    std::memcpy(addr, s->in_pos, n);
    s->in_pos += n;
    s->frag_left -= static_cast<uint32_t>(n);
    addr += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

bool_t rec_getlong(XDR* x, long* lp) {
  State* s = st(x);
  char b[4];
  // Fast path for a word lying whole in both the buffer and the fragment. A word split by either
  // boundary is put together by get_bytes. Both paths sign-extend the 32-bit value into the long.
  if (s->in_limit - s->in_pos >= 4 && s->frag_left >= 4) {
    *lp = static_cast<int32_t>(hb_get_be32(s->in_pos));
    s->in_pos += 4;
    s->frag_left -= 4;
  } else {
    if (!get_bytes(s, b, 4)) return FALSE;
    *lp = static_cast<int32_t>(hb_get_be32(b));
  }
  count(s, 4);
  return TRUE;
}

bool_t rec_getbytes(XDR* x, char* addr, u_int len) {
  State* s = st(x);
  if (!get_bytes(s, addr, len)) return FALSE;
  count(s, len);
  return TRUE;
}

// Moves to a fragment with bytes left, reading headers as needed.
bool to_fragment_with_bytes(State* s) {
  // The loop passes over empty fragments. The result is false at the end of the record as well as
  // on a read failure.
  while (s->frag_left == 0 && !s->last_frag)
    if (!next_fragment(s)) return false;
  return s->frag_left > 0;
}

// ---- positions, inline, destroy ----

u_int rec_getpos(XDR* x) {
  State* s = st(x);
  // No positions while bytes are counted: rec_setpos does not correct the counter, so a rewind
  // would leave it wrong.
  if (s->counter != nullptr) return static_cast<u_int>(-1);
  switch (x->x_op) {
    case XDR_ENCODE:
      // Remembers which buffer the offset belongs to. There is one saved value per direction, so
      // the latest call replaces the earlier one.
      s->out_count_saved = s->out_count;
      return static_cast<u_int>(s->out_pos - s->out_base);
    case XDR_DECODE:
      // Steps over a pending header first, so that the offset returned points at payload and not
      // at the header before it.
      to_fragment_with_bytes(s);
      s->in_count_saved = s->in_count;
      return static_cast<u_int>(s->in_pos - s->in_base);
    default:
      return static_cast<u_int>(-1);
  }
}

bool_t rec_setpos(XDR* x, u_int pos) {
  State* s = st(x);
  if (s->counter != nullptr || pos == static_cast<u_int>(-1)) return FALSE;
  switch (x->x_op) {
    case XDR_ENCODE: {
      if (pos > static_cast<u_int>(s->out_limit - s->out_base)) return FALSE;
      char* np = s->out_base + pos;
      // Refuses to move back into the current header or into records already closed in the buffer,
      // and refuses offsets taken before a flush.
      if (np < s->frag_hdr + 4 || s->out_count != s->out_count_saved) return FALSE;
      s->out_pos = np;
      return TRUE;
    }
    case XDR_DECODE: {
      if (pos > static_cast<u_int>(s->in_limit - s->in_base)) return FALSE;
      char* np = s->in_base + pos;
      if (s->in_count != s->in_count_saved) return FALSE;
      if (np >= s->in_pos) {
        size_t fwd = static_cast<size_t>(np - s->in_pos);
        // A forward move may not leave the current fragment, or the next header would be skipped
        // as if it were data.
        if (fwd > s->frag_left) return FALSE;
        s->frag_left -= static_cast<uint32_t>(fwd);
      } else {
        s->frag_left += static_cast<uint32_t>(s->in_pos - np);
      }
      s->in_pos = np;
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Hands out a pointer into the stream's buffer and counts the bytes at once. It never flushes
// output to make room, and returns null when the bytes are not available in one piece; the caller
// then uses the ordinary get or put calls. Use the pointer before further calls on the stream,
// which may flush or refill the buffer.
int32_t* rec_inline(XDR* x, u_int len) {
  State* s = st(x);
  if (static_cast<int>(len) < 0) return nullptr;
  char* p = nullptr;
  switch (x->x_op) {
    case XDR_ENCODE:
      if (len <= static_cast<size_t>(s->out_limit - s->out_pos)) {
        p = s->out_pos;
        s->out_pos += len;
      }
      break;
    case XDR_DECODE:
      if (len == 0 || to_fragment_with_bytes(s)) {
        // The block must lie within one fragment and be buffered already; bytes split by a header
        // could not be handed out as one run.
        if (s->frag_left >= len && static_cast<size_t>(s->in_limit - s->in_pos) >= len) {
          s->frag_left -= len;
          p = s->in_pos;
          s->in_pos += len;
        }
      }
      break;
    default:
      break;
  }
  if (p != nullptr) count(s, len);
  return reinterpret_cast<int32_t*>(p);
}

// Also cleans up a half-built stream: the state comes from calloc, so a side not set up yet has
// null pointers and is passed over. External sides have no own allocation, and free accepts null.
void release_buffers(State* s) {
  if (s->sendkind == XDRREC_BUF_EXTERNAL && s->out_base != nullptr)
    s->writefn.ext(XDRREC_OP_RELEASE, s->handle, &s->out_base, -1);
  if (s->recvkind == XDRREC_BUF_EXTERNAL && s->in_base != nullptr)
    s->readfn.ext(XDRREC_OP_RELEASE, s->handle, &s->in_base, -1);
  std::free(s->out_alloc);
  std::free(s->in_alloc);
}

// Does not flush, so buffered output is dropped; end the record with sendnow or flush first.
// Clearing x also clears x_ops, after which is_xdrrec no longer accepts it.
void rec_destroy(XDR* x) {
  State* s = st(x);
  if (s != nullptr) {
    release_buffers(s);
    std::memset(s, 0, sizeof *s);
    std::free(s);
  }
  if (x->x_base != nullptr) std::free(x->x_base);
  std::memset(x, 0, sizeof *x);
}

const XdrOps rec_ops = {
    rec_getlong, rec_putlong, rec_getbytes, rec_putbytes, rec_getpos, rec_setpos, rec_inline, rec_destroy, nullptr,
};

// Largest buffer whose lengths the I/O functions (int) can carry, with the
// 4 bytes of slack of an own buffer.
constexpr uint32_t kMaxBufSize = 0x7FFFFFF8u;

// Size rule of the stream's own buffers; 0 for a size beyond kMaxBufSize.
uint32_t own_size(uint32_t size) {
  // Small sizes, 0 included, become 4000. Others are rounded up to whole words, so 4001 gives
  // 4004.
  if (size < 100) size = 4000;
  if (size > kMaxBufSize) return 0;
  return (size + 3) & ~3u;
}

// Sets up one side; false after printing why not.
bool make_side(State* s, bool send, int32_t kind, uint32_t size, xdrrec_iofn fn) {
  const char* what = send ? "output" : "input";
  char*& alloc = send ? s->out_alloc : s->in_alloc;
  char*& base = send ? s->out_base : s->in_base;
  if (kind == XDRREC_BUF_PLAIN || kind == XDRREC_BUF_IOV) {
    size = own_size(size);
    // A buffer beyond what a length can span fails like a refused allocation.
    alloc = size != 0 ? static_cast<char*>(std::calloc(1, size + 4)) : nullptr;
    if (alloc == nullptr) {
      errno = ENOMEM;
      return false;
    }
    // The unaligned pointer stays in alloc, because that is the one free needs. At least size
    // usable bytes follow base.
    base = align4(alloc);
  } else if (kind == XDRREC_BUF_EXTERNAL) {
    if (size % 4 != 0 || size < 100 || size > kMaxBufSize) {
      hb_dprintf(0, "xdrrec2_create: Invalid %s buffer size.\n", what);
      return false;
    }
    char* p = nullptr;
    if (fn.ext(XDRREC_OP_INIT, s->handle, &p, static_cast<int>(size)) == -1) {
      hb_dprintf(0, "xdrrec2_create: Can't get initial %s buffer.\n", what);
      return false;
    }
    // Stored before the check, so that on a rejected buffer release_buffers still gives it back
    // through the callback.
    base = p;
    if ((reinterpret_cast<uintptr_t>(p) & 3) != 0 || p == nullptr) {
      hb_dprintf(0, "xdrrec2_create: %s buffer improperly aligned\n", what);
      return false;
    }
  } else {
    hb_dprintf(0, "xdrrec2_create: Invalid %s buffer type\n", send ? "send" : "receive");
    return false;
  }
  if (send) {
    s->sendsize = size;
  } else {
    s->recvsize = size;
  }
  return true;
}

}  // namespace

// Tells streams apart by the address of the operations table, so x_ops must be valid or null even
// for a foreign stream.
bool is_xdrrec(const XDR* x) { return x != nullptr && x->x_ops == &rec_ops; }

void xdrrec_set_reclimit(XDR* x, uint32_t limit) {
  if (is_xdrrec(x)) st(x)->reclimit = limit;
}

}  // namespace cn

using cn::xdrrec2_state;

// Builds both sides, then attaches the state to xdrs; on failure it returns 0 and leaves xdrs
// untouched. The arguments are copied, so a need not outlive the call. x_op is not set here: the
// caller must choose it, since getpos, setpos and inline depend on it.
extern "C" int32_t xdrrec2_create(XDR* xdrs, const xdrrec2_args* a) {
  auto* s = static_cast<xdrrec2_state*>(std::calloc(1, sizeof(xdrrec2_state)));
  if (s == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  s->sendkind = a->sendkind;
  s->recvkind = a->recvkind;
  s->handle = a->handle;
  s->writefn = a->writefn;
  s->readfn = a->readfn;
  if (!cn::make_side(s, true, a->sendkind, a->sendsize, a->writefn) ||
      !cn::make_side(s, false, a->recvkind, a->recvsize, a->readfn)) {
    // The release callbacks and free may change errno, and the caller should see why the setup
    // failed.
    int e = errno;
    cn::release_buffers(s);
    std::free(s);
    errno = e;
    return 0;
  }
  xdrs->x_private = s;
  xdrs->x_base = nullptr;
  xdrs->x_ops = &cn::rec_ops;
  s->out_pos = s->out_base + 4;
  s->frag_hdr = s->out_base;
  s->out_limit = s->out_base + s->sendsize;
  s->frag_sent = 0;
  // An empty buffer at phase 0, as recvsize is a multiple of 4; the first read refills it.
  s->in_pos = s->in_limit = s->in_base + s->recvsize;
  s->frag_left = 0;
  // Starts as if a record had just ended. Reads fail until cn_xdrrec_skiprecord clears this flag
  // and so opens the first record.
  s->last_frag = 1;
  return 1;
}

extern "C" int32_t cn_xdrrec_create(XDR* xdrs, u_int sendsize, u_int recvsize, void* handle,
                                    xdrrec_plain_read readfn, xdrrec_plain_write writefn) {
  xdrrec2_args a{};
  a.handle = handle;
  a.sendkind = XDRREC_BUF_PLAIN;
  a.sendsize = sendsize;
  a.writefn.plain_write = writefn;
  a.recvkind = XDRREC_BUF_PLAIN;
  a.recvsize = recvsize;
  a.readfn.plain_read = readfn;
  return xdrrec2_create(xdrs, &a);
}

extern "C" int32_t xdrrecw2_create(XDR* xdrs, u_int sendsize, u_int recvsize, void* handle,
                                   xdrrec_iov_read readfn, xdrrec_iov_write writefn) {
  xdrrec2_args a{};
  a.handle = handle;
  a.sendkind = XDRREC_BUF_IOV;
  a.sendsize = sendsize;
  a.writefn.iov_write = writefn;
  a.recvkind = XDRREC_BUF_IOV;
  a.recvsize = recvsize;
  a.readfn.iov_read = readfn;
  return xdrrec2_create(xdrs, &a);
}

// Ends the current record either by sending it or by closing it in the buffer, where further
// records can follow and leave in one write. With sendnow 0, success does not mean that the peer
// has received the record.
extern "C" int32_t cn_xdrrec_endofrecord(XDR* xdrs, int32_t sendnow) {
  auto* s = cn::st(xdrs);
  // Fills in the header with the last-fragment bit and reserves the next one right behind it.
  // Needs 4 free bytes at out_pos.
  auto close_in_buffer = [s] {
    uint32_t len = static_cast<uint32_t>(s->out_pos - s->frag_hdr - 4);
    hb_put_be32(s->frag_hdr, cn::kLastFrag | len);
    s->frag_hdr = s->out_pos;
    s->out_pos += 4;
  };
  if (sendnow) {
    s->frag_sent = 0;
    return cn::flush_out(s, true, nullptr, 0);
  }
  if (cn::delayed_eor.load(std::memory_order_relaxed) && s->frag_sent && s->out_pos == s->frag_hdr + 4 && s->out_limit - s->out_pos >= 4) {
    // The record's data has left; its empty last fragment goes with the
    // next write.
    s->frag_sent = 0;
    close_in_buffer();
    return 1;
  }
  // Sends once less than about a sixteenth of the buffer is free: with 4000 bytes, when 250 or
  // fewer remain. As sendsize is at least 100, the margin is 6 or more, so close_in_buffer below
  // has room for its header.
  if (s->frag_sent || s->out_pos + s->sendsize / 16 >= s->out_limit) {
    s->frag_sent = 0;
    return cn::flush_out(s, true, nullptr, 0);
  }
  close_in_buffer();
  return 1;
}

// Drops what is left of the current record and opens the next without reading its header. Must be
// called before decoding each record, the first included; a second call in a row discards a whole
// record.
extern "C" int32_t cn_xdrrec_skiprecord(XDR* xdrs) {
  auto* s = cn::st(xdrs);
  while (s->frag_left > 0 || !s->last_frag) {
    if (!cn::skip_raw(s, s->frag_left)) return 0;
    s->frag_left = 0;
    if (!s->last_frag && !cn::next_fragment(s)) return 0;
  }
  // Fails when the records so far do not add up to whole words, as the next words would lie
  // misaligned in the buffer.
  if ((reinterpret_cast<uintptr_t>(s->in_pos) & 3) != 0) {
    hb_dprintf(0, "xdrrec_skiprecord unaligned input pointer\n");
    return 0;
  }
  s->last_frag = 0;
  s->rec_bytes = 0;
  return 1;
}

// Returns 0 only if a complete further record is already buffered, so 1 does not mean that the
// connection has ended. Skipping the rest of the current record may read from the connection; the
// check of the next one consumes nothing, and cn_xdrrec_skiprecord must still open it.
extern "C" int32_t cn_xdrrec_eof(XDR* xdrs) {
  auto* s = cn::st(xdrs);
  if (s->in_pos == s->in_limit) return 1;
  while (s->frag_left > 0 || !s->last_frag) {
    if (!cn::skip_raw(s, s->frag_left)) return 1;
    s->frag_left = 0;
    if (!s->last_frag && !cn::next_fragment(s)) return 1;
  }
  if (s->in_pos == s->in_limit) return 1;
  // Walk the buffered headers of the next record.
  const char* p = s->in_pos;
  for (;;) {
    if (s->in_limit - p < 4) return 1;
    uint32_t h = hb_get_be32(p);
    p += 4;
    uint32_t len = h & ~cn::kLastFrag;
    // With header 0x80000064 the buffer must hold 100 more bytes; with 99 the answer is 1.
    if (len > static_cast<size_t>(s->in_limit - p)) return 1;
    p += len;
    if (h & cn::kLastFrag) return 0;
  }
}

// Sends what is buffered but leaves the record open. With nothing buffered it succeeds without a
// write.
extern "C" int32_t xdrrec_flush(XDR* xdrs) { return cn::flush_out(cn::st(xdrs), false, nullptr, 0); }

// Records closed but not yet sent count as output, because closing one moves out_pos beyond the
// first header.
extern "C" int32_t xdrrec_outputbufempty(XDR* xdrs) {
  auto* s = cn::st(xdrs);
  return s->out_pos == s->out_base + 4;
}

// Both directions add to *counter, which is not reset here and must live as long as it is set.
// Null stops the counting and allows positions again.
extern "C" void xdrrec_count(XDR* xdrs, uint32_t* counter) { cn::st(xdrs)->counter = counter; }

extern "C" void* xdrrec_get_handle(XDR* xdrs) { return cn::is_xdrrec(xdrs) ? cn::st(xdrs)->handle : nullptr; }

// A limit of 0 turns the check off. Without fn, a larger fragment is merely logged.
extern "C" void xdrrec_set_fraglimit(XDR* xdrs, uint32_t limit, xdrrec_limit_fn fn, void* arg) {
  if (!cn::is_xdrrec(xdrs)) return;
  auto* s = cn::st(xdrs);
  s->fraglimit = limit;
  s->limit_fn = fn;
  s->limit_arg = arg;
}

// ---- splices: bulk data of the current record into another stream ----

namespace cn {
namespace {

inline bool aligned(const char* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// The failed splice still gives `out` the length its caller expects.
int32_t fail_fill(XDR* out, uint32_t left) {
  static const char zeros[4096] = {};
  while (left > 0) {
    uint32_t n = left < sizeof zeros ? left : static_cast<uint32_t>(sizeof zeros);
    if (!XDR_PUTBYTES(out, zeros, n)) break;
    left -= n;
  }
  return 0;
}

// Reads straight from the connection into a framed output stream. Returns
// the bytes moved (0: none); surplus bytes read into the stream's own
// input buffer become the buffered input.
int32_t direct_into(State* s, XDR* out, uint32_t want, bool* surplus_is_full) {
  if (s->recvkind != XDRREC_BUF_IOV || !is_xdrfr(out) || out->x_op != XDR_ENCODE) return 0;
  // Surplus bytes are stored from in_base on, so they are accepted only when the stream will be at
  // a word boundary there. The caller must have emptied the buffer, as it may be overwritten.
  bool offer = aligned(s->in_pos) && want % 4 == 0;
  int32_t spare = offer ? static_cast<int32_t>(s->recvsize) : 0;
  int32_t w = want > INT32_MAX ? INT32_MAX : static_cast<int32_t>(want);
  int32_t k = xdrfr_direct_read(out, w, s->readfn.iov_read, s->handle, offer ? s->in_base : nullptr, &spare);
  if (k <= 0) return 0;
  if (spare > 0) {
    s->in_pos = s->in_base;
    s->in_limit = s->in_base + spare;
    ++s->in_count;
  } else {
    // Nothing new is buffered, but the k bytes moved past it still shift the phase for the next
    // refill.
    size_t phase = (static_cast<size_t>(s->in_limit - s->in_base) + static_cast<size_t>(k)) & 3;
    s->in_pos = s->in_limit = s->in_base + phase;
  }
  if (surplus_is_full != nullptr) *surplus_is_full = spare == static_cast<int32_t>(s->recvsize);
  return k;
}

}  // namespace
}  // namespace cn

extern "C" int32_t xdrrec_splice(XDR* in, XDR* out, uint32_t size) {
  if (!cn::is_xdrrec(in)) {
    if (size == 0) return 1;
    char* tmp = static_cast<char*>(std::malloc(size));
    if (tmp == nullptr) return 0;
    int32_t ok = xdr_opaque(in, tmp, size) && xdr_opaque(out, tmp, size);
    std::free(tmp);
    return ok;
  }
  auto* s = cn::st(in);
  uint64_t left64 = (uint64_t{size} + 3) & ~uint64_t{3};
  // Rounding is done in 64 bits because 0xFFFFFFFD + 3 would wrap to 0. Sizes near the top are cut
  // to the largest multiple of 4; a size of 5 moves 8 bytes, padding included.
  uint32_t left = left64 > UINT32_MAX ? UINT32_MAX & ~3u : static_cast<uint32_t>(left64);
  while (left > 0) {
    if (s->frag_left == 0) {
      if (s->last_frag || !cn::next_fragment(s)) return cn::fail_fill(out, left);
      continue;
    }
    uint32_t chunk = s->frag_left < left ? s->frag_left : left;
    uint32_t rest = chunk;
    while (rest > 0) {
      size_t buffered = static_cast<size_t>(s->in_limit - s->in_pos);
      if (buffered > 0) {
        uint32_t n = buffered < rest ? static_cast<uint32_t>(buffered) : rest;
        if (!XDR_PUTBYTES(out, s->in_pos, n)) return 0;
        s->in_pos += n;
        rest -= n;
        cn::count(s, n);
        continue;
      }
      // Tried only with an empty buffer. A result of 0 leads to an ordinary refill, and its bytes
      // are then copied by the branch above.
      int32_t k = cn::direct_into(s, out, rest, nullptr);
      if (k > 0) {
        rest -= static_cast<uint32_t>(k);
        cn::count(s, static_cast<uint32_t>(k));
        continue;
      }
      if (!cn::refill(s)) {
        // frag_left is otherwise lowered only after a whole chunk, so the part already moved is
        // settled here before the rest is filled with zeros.
        uint32_t done = chunk - rest;
        s->frag_left -= done;
        return cn::fail_fill(out, left - done);
      }
    }
    s->frag_left -= chunk;
    left -= chunk;
  }
  return 1;
}

// Like xdrrec_splice, but may stop early rather than wait for more input, and reports the bytes
// moved in *sizep. That can be 0 with a result of 1, when just a fragment header was buffered.
extern "C" int32_t xdrrec_splice2(XDR* in, XDR* out, uint32_t* sizep) {
  const uint32_t asked = *sizep;
  uint32_t size = asked > (UINT32_MAX & ~3u) ? (UINT32_MAX & ~3u) : (asked + 3) & ~3u;
  // On failure this rounded size stays in *sizep, matching the length that fail_fill pads the
  // output to.
  if (size != asked) *sizep = size;
  if (!cn::is_xdrrec(in)) return xdrrec_splice(in, out, size);
  auto* s = cn::st(in);
  auto buffered = [s] { return static_cast<size_t>(s->in_limit - s->in_pos); };
  auto filled_to_end = [s] { return s->in_limit == s->in_base + s->recvsize; };
  // A guess whether another read will find data: a read that filled the buffer to its end probably
  // left some behind. With under 4 bytes buffered, reading is allowed from the start.
  bool more = buffered() < 4 || filled_to_end();
  bool stop = false;
  uint32_t left = size, moved = 0;
  while (left > 0 && !stop) {
    if (s->frag_left == 0) {
      if (s->last_frag) return cn::fail_fill(out, left);
      // Stops before a header that might have to be waited for. Off a word boundary it goes on
      // regardless.
      if (buffered() < 4 && !more && cn::aligned(s->in_pos)) break;
      if (!cn::next_fragment(s)) return cn::fail_fill(out, left);
      more = filled_to_end();
      continue;
    }
    uint32_t g = s->frag_left < left ? s->frag_left : left;
    auto moved_by = [&](uint32_t n) {
      g -= n;
      s->frag_left -= n;
      left -= n;
      moved += n;
      cn::count(s, n);
    };
    // Even after stop is set, the loop runs until in_pos is aligned, so a word begun is finished.
    while (g > 0 && (!stop || !cn::aligned(s->in_pos))) {
      size_t b = buffered();
      if (b > 0) {
        uint32_t n = b < g ? static_cast<uint32_t>(b) : g;
        if (cn::aligned(s->in_pos)) {
          // With 10 bytes buffered and more wanted, 8 move and 2 stay for the next call. Fewer
          // than 4 bytes are moved as they are, and the loop then completes the word.
          if (n % 4 != 0 && n >= 4) {
            n &= ~3u;
            stop = true;
          }
        } else {
          // At phase 2 with 11 bytes, the end would fall at phase 1, so n becomes 10 and ends on a
          // boundary.
          uint32_t end_mis = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->in_pos + n) & 3);
          if (end_mis != 0 && n >= 4) n -= end_mis;  // end on a word boundary
        }
        if (!XDR_PUTBYTES(out, s->in_pos, n)) return 0;
        s->in_pos += n;
        moved_by(n);
        continue;
      }
      if (!more && cn::aligned(s->in_pos)) {
        stop = true;
        break;
      }
      bool full = false;
      int32_t k = cn::direct_into(s, out, g, &full);
      if (k > 0) {
        uint32_t want = g;
        bool had_surplus = s->in_limit != s->in_pos;
        moved_by(static_cast<uint32_t>(k));
        // With surplus, more data is likely if the spare room was filled; without it, if the read
        // delivered all that was asked for.
        more = had_surplus ? full : static_cast<uint32_t>(k) == want;
        if (static_cast<uint32_t>(k) < want) stop = true;
        continue;
      }
      if (!cn::refill(s)) return cn::fail_fill(out, left);
      more = filled_to_end();
    }
  }
  if (moved != asked) *sizep = moved;
  return 1;
}
