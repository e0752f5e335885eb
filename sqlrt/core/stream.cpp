// The "sqli" stream codec: puts and gets of every wire type over the
// transport buffers of a connection.
#include "sqlrt/stream.h"

#include <algorithm>
#include <cstring>

#include "sqlrt/coll.h"
#include "sqlrt/trace.h"

namespace {

constexpr int32_t kProtocolError = -408;
// One lead byte plus up to DECSIZE digit pairs must fit in this. It sizes the buffers of both
// sqs_put_decimal and sqs_get_decimal.
constexpr int32_t kMaxDecimalLen = 17;
constexpr int32_t kWaitExpired = -27001;  // the time-out of a bounded exchange

sq_asf_call_t g_asf_call = ASF_Call;

// One transfer request of the communication layer: 0, or -1 with the
// context's status set. `buf` is given for a send and returned otherwise.
int32_t xfer(sqlstream_t* s, int32_t service, rscbufctl** buf) {
  asfreq_t r;
  std::memset(&r, 0, sizeof r);
  r.service = service;
  r.u.xfer.field = service == ASF_GETSENDBUF ? 0 : -1;
  r.u.xfer.buf = service == ASF_SEND ? *buf : nullptr;
  if (sq_asf_call(&s->ss_ctx, &r) != 0) return -1;
  // A send hands no buffer back, so after one succeeds the caller must ask for the next with
  // ASF_GETSENDBUF, as sqs_flush does.
  if (service != ASF_SEND) *buf = r.u.xfer.buf;
  return 0;
}

// Size 0 passes here, so receive tests for it separately and sqs_put_bytes checks the room again
// after a flush.
bool usable(const rscbufctl* b) { return b && b->p && b->size >= 0; }

void set_transport_error(sqlstream_t* s) {
  sq_seterr_text(s->ss_ctx.asfcode, s->ss_ctx.oserr, s->ss_ctx.errstr);
}

// ss_os is read as a pointer to an int32_t flag, which sqs_get_decimal tests to tell a lost link
// from a malformed value.
void mark_broken(sqlstream_t* s) {
  if (s->ss_os) *static_cast<int32_t*>(s->ss_os) = 1;
}

void put_be16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
// The bytes go through unsigned char so that a value of 0x80 or more is not sign-extended before
// the shift and the OR.
uint16_t get_be16(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] << 8 | u[1]);
}

// Receives the next buffer; false (with the status set) when it fails.
bool receive(sqlstream_t* s) {
  if (s->ss_notified != 1) sqs_wait_notify(1, &s->ss_notified, s);
  for (;;) {
    rscbufctl* b = nullptr;
    // Set after the notify above, which may have put ss_breaktimeout in the same field; a bounded
    // wait takes precedence over the break interval.
    if (s->ss_waitbound > 0) s->ss_ctx.timeout = s->ss_waitbound;
    if (xfer(s, ASF_RECEIVE, &b) == 0) {
      if (!usable(b) || b->size == 0) {
        // A transport that answers with no data would make us spin.
        sqs_wait_notify(0, &s->ss_notified, s);
        _iqseterr(kProtocolError);
        return false;
      }
      // Nothing is copied: ss_rd walks the transport's own buffer, and the gets count ss_rcvleft
      // down until they need another one.
      s->ss_rcvbuf = b;
      s->ss_rd = s->ss_rcvmark = s->ss_rcvstart = b->p;
      s->ss_rcvleft = b->size;
      if (sqtrace_mode() != 0) sqtrace_recv(b->size, b->p, s->ss_os, s);
      sqs_wait_notify(0, &s->ss_notified, s);
      return true;
    }
    if (s->ss_ctx.asfcode == ASF_TIMEDOUT && s->ss_waitbound > 0) {
      // A bounded wait ran out: no reply is an error.
      sqs_wait_notify(0, &s->ss_notified, s);
      // Replaced before the error is set, so that the caller sees the expired bound and not the
      // plain ASF_TIMEDOUT, which the unbounded case below treats as a reason to go on waiting.
      s->ss_ctx.asfcode = kWaitExpired;
      set_transport_error(s);
      return false;
    }
    // Without a bound, a time-out only gives the break callback its turn (state 2), and the same
    // receive is tried again.
    if (s->ss_ctx.asfcode == ASF_TIMEDOUT) {
      sqs_wait_notify(2, &s->ss_notified, s);
      s->ss_ctx.asfcode = 0;
      continue;
    }
    sqs_wait_notify(0, &s->ss_notified, s);
    set_transport_error(s);
    return false;
  }
}

}  // namespace

extern "C" {

// Null puts ASF_Call back. The pointer is one global, so a change applies to the requests of all
// streams.
void sq_set_asf_call(sq_asf_call_t fn) { g_asf_call = fn ? fn : ASF_Call; }

int32_t sq_asf_call(asfctx_t* ctx, asfreq_t* req) {
  // The status is reset before each request, so text and codes left by an earlier failure are not
  // reported for this one.
  ctx->asfcode = 1;
  ctx->oserr = 0;
  ctx->errstr[0] = '\0';
  return g_asf_call(ctx, req);
}

// Callback states: 1 as a wait starts, 2 at each time-out within it, 0 when it ends. Outside a
// request, or with no callback, neither *notified nor the time-out changes. Otherwise the time-out
// becomes ss_breaktimeout, even for state 0, so callers put -1 back afterwards.
void sqs_wait_notify(int32_t state, int32_t* notified, sqlstream_t* s) {
  if (!s->ss_inrequest || !*s->ss_inrequest || !s->ss_breakcb) return;
  s->ss_breakcb(state);
  *notified = state;
  s->ss_ctx.timeout = s->ss_breaktimeout;
}

// Drops whatever was received and rewinds the write position, so bytes put but not yet flushed are
// lost. A send buffer already held is kept; one is requested only when there is none.
int32_t sqs_begin(sqlstream_t* s) {
  s->ss_ctx.flags = 1;  // synchronous
  s->ss_ctx.timeout = -1;
  s->ss_rcvbuf = nullptr;
  s->ss_rcvleft = 0;
  s->ss_rd = s->ss_rcvstart = s->ss_rcvmark = nullptr;
  if (!s->ss_sndbuf) {
    rscbufctl* b = nullptr;
    if (xfer(s, ASF_GETSENDBUF, &b) != 0 || !usable(b)) {
      set_transport_error(s);
      return -1;
    }
    s->ss_sndbuf = b;
  }
  s->ss_wr = s->ss_reqstart = s->ss_sndstart = s->ss_sndbuf->p;
  s->ss_sndleft = s->ss_sndbuf->size;
  return 0;
}

// Sends what lies between ss_reqstart and ss_wr, then fetches an empty buffer and points all the
// write positions at it. With no send buffer it goes straight to fetching one, which lets a later
// put recover from an earlier failed fetch.
int32_t sqs_flush(sqlstream_t* s) {
  int32_t n = s->ss_sndbuf ? static_cast<int32_t>(s->ss_wr - s->ss_reqstart) : 0;
  if (s->ss_sndbuf) {
    if (sqtrace_mode() != 0) sqtrace_send(s->ss_reqstart, n, s->ss_os, s);
    sqs_wait_notify(1, &s->ss_notified, s);
    // The size field tells the transport how much to send: with 40 bytes written it becomes 40,
    // whatever the buffer could hold.
    s->ss_sndbuf->size = n;
    for (;;) {
      if (xfer(s, ASF_SEND, &s->ss_sndbuf) == 0) break;
      if (s->ss_ctx.asfcode == ASF_TIMEDOUT) {
        sqs_wait_notify(2, &s->ss_notified, s);
        s->ss_ctx.asfcode = 0;
        continue;
      }
      sqs_wait_notify(0, &s->ss_notified, s);
      set_transport_error(s);
      s->ss_ctx.timeout = -1;
      return -1;
    }
  }
  int32_t rc = 0;
  rscbufctl* b = nullptr;
  if (xfer(s, ASF_GETSENDBUF, &b) != 0 || !usable(b)) {
    set_transport_error(s);
    // With no buffer and no room left, the next put takes the slow path and calls sqs_flush again
    // instead of writing through a stale pointer.
    s->ss_sndbuf = nullptr;
    s->ss_sndleft = 0;
    s->ss_wr = s->ss_reqstart = s->ss_sndstart = nullptr;
    rc = -1;
  } else {
    s->ss_sndbuf = b;
    s->ss_wr = s->ss_reqstart = s->ss_sndstart = b->p;
    s->ss_sndleft = b->size;
  }
  sqs_wait_notify(0, &s->ss_notified, s);
  // Must follow the notify, which may have just stored ss_breaktimeout here.
  s->ss_ctx.timeout = -1;
  return rc;
}

// ---------------------------------------------------------------------------
// Puts.

void sqs_put_bytes(const void* data, int32_t n, sqlstream_t* s) {
  auto* p = static_cast<const char*>(data);
  if (n > 0 && n <= s->ss_sndleft) {  // the common case: the bytes fit
    std::memcpy(s->ss_wr, p, static_cast<size_t>(n));
    s->ss_wr += n;
    s->ss_sndleft -= n;
    return;
  }
  while (n > 0) {
    // A value may span buffers: with 4 bytes of room, a 10-byte value puts 4 here and 6 after the
    // flush. If no room can be had, the rest is dropped and the caller gets no return code; the
    // error is the one sqs_flush set. A flush also moves ss_reqstart, which sq_req_takeback
    // compares with its mark before rewinding.
    if (s->ss_sndleft <= 0 && (sqs_flush(s) != 0 || s->ss_sndleft <= 0)) return;
    int32_t k = std::min(n, s->ss_sndleft);
    std::memcpy(s->ss_wr, p, static_cast<size_t>(k));
    s->ss_wr += k;
    s->ss_sndleft -= k;
    p += k;
    n -= k;
  }
}

void sqs_put_raw(const void* data, int32_t n, sqlstream_t* s) { sqs_put_bytes(data, n, s); }

void sqs_put_pad(sqlstream_t* s) {
  const char z = 0;
  sqs_put_bytes(&z, 1, s);
}

void sqs_put_padded(const void* data, int32_t n, sqlstream_t* s) {
  if (n <= 0) return;
  sqs_put_bytes(data, n, s);
  // Data is padded to an even length, so 3 bytes take 4 on the wire. sqs_get_padded and sqs_skip
  // must apply the same rule or the stream loses its place.
  if (n & 1) sqs_put_pad(s);
}

void sqs_put_byte(int32_t v, sqlstream_t* s) {
  char c = static_cast<char>(v);
  sqs_put_bytes(&c, 1, s);
}

void sqs_put_short(int32_t v, sqlstream_t* s) {
  if (s->ss_sndleft >= 2) {
    put_be16(s->ss_wr, static_cast<uint16_t>(v));
    s->ss_wr += 2;
    s->ss_sndleft -= 2;
    return;
  }
  // With a single byte of room, the high byte ends this buffer and the low byte starts the next.
  char b[2];
  put_be16(b, static_cast<uint16_t>(v));
  sqs_put_bytes(b, 2, s);
}

void sqs_put_length(int32_t v, sqlstream_t* s) { sqs_put_short(v, s); }

void sqs_put_long(int32_t v, sqlstream_t* s) {
  if (s->ss_sndleft >= 4) {
    stlong(v, s->ss_wr);
    s->ss_wr += 4;
    s->ss_sndleft -= 4;
    return;
  }
  char b[4];
  stlong(v, b);
  sqs_put_bytes(b, 4, s);
}

// The prefix counts the data without its pad: "abc" goes out as 00 03 61 62 63 00. It is 16 bits
// wide, so n has to fit in that; a negative n is sent as an empty string.
void sqs_put_string(const void* data, int32_t n, sqlstream_t* s) {
  if (n < 0) n = 0;
  sqs_put_short(n, s);
  sqs_put_padded(data, n, s);
}

void sqs_put_int8(const dlx_int8_t* v, sqlstream_t* s) {
  char b[DLX_INT8_PACKED_LEN];
  stint8(v, b);
  sqs_put_bytes(b, DLX_INT8_PACKED_LEN, s);
}

void sqs_put_float(float v, sqlstream_t* s) {
  // Floats and doubles are copied as they lie in memory, unlike the shorts, which go high byte
  // first.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "IEEEI is little-endian");
  sqs_put_bytes(&v, 4, s);
}

void sqs_put_double(double v, sqlstream_t* s) { sqs_put_bytes(&v, 8, s); }

void sqs_put_decimal(const dec_t* v, sqlstream_t* s) {
  // Clamping keeps the image inside b. Two digit pairs give n = 3, hence 2 length bytes, 3 data
  // bytes and a pad.
  int32_t pairs = v->dec_ndgts < 0 ? 0 : v->dec_ndgts > DECSIZE ? DECSIZE : v->dec_ndgts;
  int32_t n = pairs + 1;
  char b[kMaxDecimalLen];
  stdecimal(v, b, n);
  sqs_put_short(n, s);
  sqs_put_padded(b, n, s);
}

void sqs_put_typedesc(collvar_t* c, sqlstream_t* s) {
  // A null collection gets size -1 and leaves without writing anything.
  int32_t size = c ? coll_wire_size(c) : -1;
  sqlthread_t* st = CheckGlobInit();
  if (size < 0 || !st) return;
  if (sq_scratch_grow(size, st) != 0) {
    _iqseterr(-406);
    return;
  }
  int32_t n = coll_typeinfo_pack(c, st->st_scratch);
  if (n < 0) return;
  sqs_put_bytes(st->st_scratch, n, s);
  // The pad depends on whether cl_len is odd, not on the packed size n.
  if (c->cl_len > 0 && (c->cl_len & 1)) sqs_put_pad(s);
}

void sqs_put_blob(const tblob_t* b, sqlstream_t* s) {
  char area[56];
  tblobstore(b, area);
  sqs_put_bytes(area, 56, s);
}

// ---------------------------------------------------------------------------
// Gets.

void sqs_get_bytes(void* dst, int32_t n, sqlstream_t* s) {
  auto* p = static_cast<char*>(dst);
  if (n > 0 && n <= s->ss_rcvleft) {  // the common case: the bytes are here
    std::memcpy(p, s->ss_rd, static_cast<size_t>(n));
    s->ss_rd += n;
    s->ss_rcvleft -= n;
    s->ss_ctx.timeout = -1;
    return;
  }
  while (n > 0) {
    if (s->ss_rcvleft <= 0 && !receive(s)) {
      // Bytes already copied stay and the remainder reads as 0xFF, so after a failure a short
      // comes back as -1 and a byte as 255. Callers get no return code; the flag in ss_os records
      // the loss.
      std::memset(p, 0xFF, static_cast<size_t>(n));
      mark_broken(s);
      break;
    }
    int32_t k = std::min(n, s->ss_rcvleft);
    std::memcpy(p, s->ss_rd, static_cast<size_t>(k));
    s->ss_rd += k;
    s->ss_rcvleft -= k;
    p += k;
    n -= k;
  }
  s->ss_ctx.timeout = -1;
}

void sqs_get_pad(sqlstream_t* s) {
  char c;
  sqs_get_bytes(&c, 1, s);
}

void sqs_get_padded(void* dst, int32_t n, sqlstream_t* s) {
  if (n <= 0) return;
  sqs_get_bytes(dst, n, s);
  if (n & 1) sqs_get_pad(s);
}

int32_t sqs_get_byte(sqlstream_t* s) {
  unsigned char c;
  sqs_get_bytes(&c, 1, s);
  return c;
}

int32_t sqs_get_ushort(sqlstream_t* s) {
  char b[2];
  if (s->ss_rcvleft >= 2) {
    uint16_t v = get_be16(s->ss_rd);
    s->ss_rd += 2;
    s->ss_rcvleft -= 2;
    return v;
  }
  sqs_get_bytes(b, 2, s);
  return get_be16(b);
}

// The cast restores the sign: 0xFFFE is 65534 from sqs_get_ushort and -2 here.
int32_t sqs_get_short(sqlstream_t* s) { return static_cast<int16_t>(sqs_get_ushort(s)); }

int32_t sqs_get_long(sqlstream_t* s) {
  if (s->ss_rcvleft >= 4) {
    int32_t v = ldlong(s->ss_rd);
    s->ss_rd += 4;
    s->ss_rcvleft -= 4;
    return v;
  }
  char b[4];
  sqs_get_bytes(b, 4, s);
  return ldlong(b);
}

void sqs_get_int8(dlx_int8_t* v, sqlstream_t* s) {
  char b[DLX_INT8_PACKED_LEN];
  sqs_get_bytes(b, DLX_INT8_PACKED_LEN, s);
  if (v) ldint8(b, v);  // none: the value is read past
}

float sqs_get_float(float* v, sqlstream_t* s) {
  float f;
  sqs_get_bytes(&f, 4, s);
  if (v) *v = f;
  return f;
}

double sqs_get_double(double* v, sqlstream_t* s) {
  double d;
  sqs_get_bytes(&d, 8, s);
  if (v) *v = d;
  return d;
}

int32_t sqs_get_decimal(dec_t* v, sqlstream_t* s) {
  int32_t n = sqs_get_short(s);
  if (n < 1 || n > kMaxDecimalLen) {
    // No decimal holds this: skip what the peer says it sent. A length
    // read from a broken link (0xFF bytes) leaves the transport's error.
    bool broken = s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0;
    // Skipping includes the pad, which keeps the next get aligned; a zero or negative length has
    // nothing to skip.
    if (n > 0 && !broken) sqs_skip(n, s);
    std::memset(v, 0, sizeof *v);
    // dec_pos -1 marks a null decimal, so a caller that ignores the return value does not take the
    // result for a real zero.
    v->dec_pos = -1;
    if (!broken) _iqseterr(kProtocolError);
    return kProtocolError;
  }
  char b[kMaxDecimalLen + 1];
  sqs_get_padded(b, n, s);
  lddecimal(b, n, v);
  return 0;
}

void sqs_get_blob(tblob_t* b, sqlstream_t* s) {
  char area[56];
  sqs_get_bytes(area, 56, s);
  tblobload(b, area);
}

void sqs_skip(int32_t n, sqlstream_t* s) {
  if (n <= 0) return;
  // Rounds up to take the pad along: 5 becomes 6.
  n += n & 1;
  char junk[128];
  while (n > 0) {
    int32_t k = std::min<int32_t>(n, sizeof junk);
    sqs_get_bytes(junk, k, s);
    n -= k;
  }
}

void sqs_skip_shorts(int32_t n, sqlstream_t* s) {
  if (n > 0) sqs_skip(2 * n, s);
}

// Reads past count values, each a run of chunks (tag 39, length, padded data) closed by a chunk of
// length 0. Any other tag returns -1 with that tag already consumed; a broken link ends here too,
// since its shorts read as -1.
int32_t sqs_skip_chunks(int32_t count, sqlstream_t* s) {
  for (int32_t i = 0; i < count; ++i) {
    for (;;) {
      if (sqs_get_short(s) != 39) return -1;
      int32_t len = sqs_get_ushort(s);
      if (len == 0) break;
      sqs_skip(len, s);
    }
  }
  return 0;
}

}  // extern "C"
