// Record-marking stream: wire bytes of fragments, the direct path, the
// delayed end of record, reading, positions, the fragment limit, external
// buffers and the splices.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstring>
#include <vector>

#include "callnet/xdrfr.h"
#include "callnet/xdrrec.h"
#include "ntest/callnet/stream_io.h"

using namespace cntest;

namespace {

// In a fragment header the top bit marks the last fragment of a record and the low 31 bits hold
// the length, so kLast | 4 is 0x80000004.
constexpr uint32_t kLast = 0x80000000u;

// A stream of kind 0 (plain read and write) or kind 1 (iovec calls) over an in-memory Wire. It
// starts out encoding; decode_from supplies input and turns it round. The stream holds the address
// of w, so the object must not be copied or moved.
struct RecStream {
  XDR x{};
  Wire w;
  explicit RecStream(int kind, u_int sendsize = 4000, u_int recvsize = 4000) {
    int ok = kind == 0 ? cn_xdrrec_create(&x, sendsize, recvsize, &w, Wire::plain_read, Wire::plain_write)
                       : xdrrecw2_create(&x, sendsize, recvsize, &w, Wire::iov_read, Wire::iov_write);
    EXPECT_EQ(ok, 1);
    x.x_op = XDR_ENCODE;
  }
  ~RecStream() {
    // A failed create leaves x_ops null, and XDR_DESTROY calls through x_ops, so without this test
    // a failed set-up would crash here.
    if (x.x_ops != nullptr) XDR_DESTROY(&x);
  }
  void decode_from(const Bytes& in, size_t chunk = 0) {
    w.input = in;
    w.chunk = chunk;
    x.x_op = XDR_DECODE;
  }
};

void put_ints(XDR* x, int n, int first = 0) {
  for (int i = 0; i < n; ++i) {
    int32_t v = first + i;
    ASSERT_TRUE(xdr_int32_t(x, &v));
  }
}

Bytes ints(int n, int first = 0) {
  Bytes b;
  for (int i = 0; i < n; ++i) put_be(b, static_cast<uint32_t>(first + i));
  return b;
}

TEST(XdrrecCreate, SizeRule) {
  struct Case {
    u_int asked;
    int ints_per_buffer;  // (size - 4) / 4
  };
  // 0 and 99 lie below 100 and get a 4000-byte buffer, (4000 - 4) / 4 = 999 words. 101 is rounded
  // up to 104, which gives 25, and 8192 gives 2047.
  for (Case c : {Case{0, 999}, Case{99, 999}, Case{101, 25}, Case{4000, 999}, Case{8192, 2047}}) {
    RecStream s(0, c.asked);
    put_ints(&s.x, c.ints_per_buffer);
    EXPECT_TRUE(s.w.writes.empty()) << c.asked;
    put_ints(&s.x, 1);  // no room left: the full buffer leaves as a fragment
    ASSERT_EQ(s.w.writes.size(), 1u) << c.asked;
    EXPECT_EQ(s.w.writes[0], cat({be(static_cast<uint32_t>(c.ints_per_buffer * 4)), ints(c.ints_per_buffer)}));
  }
}

struct Ext {
  int calls[4] = {};
  alignas(4) char out[400];
  alignas(4) char in[400];
  int init_result = 0;
  bool misalign = false;
  static int fn(int op, void* h, char** bufp, int len) {
    auto* e = static_cast<Ext*>(h);
    ++e->calls[op];
    // Both buffers are asked for through this one function and the length alone tells them apart:
    // 200 means the output buffer. For that to work the send size has to be 200 and the receive
    // size something else. Adding 1 to a 4-aligned address yields the misaligned buffer.
    if (op == XDRREC_OP_INIT) {
      if (e->init_result == -1) return -1;
      *bufp = (len == 200 ? e->out : e->in) + (e->misalign ? 1 : 0);
      return 0;
    }
    return op == XDRREC_OP_SEND ? len : 0;
  }
};

TEST(XdrrecCreate, ExternalBufferRules) {
  struct Case {
    uint32_t sendsize, recvsize;
    int init_result;
    bool misalign;
    int32_t ok;
    int released;
  };
  // The last column is what create itself hands back: nothing if INIT refused, since no buffer was
  // obtained, and one if the output buffer turned out misaligned.
  const Case cases[] = {
      {102, 200, 0, false, 0, 0},  // not a multiple of 4
      {96, 200, 0, false, 0, 0},   // below 100
      {200, 104, -1, false, 0, 0},
      {200, 104, 0, true, 0, 1},   // the misaligned output buffer is handed back
      {200, 104, 0, false, 1, 0},
      {0x80000000u, 104, 0, false, 0, 0},  // more than a length can hold
  };
  for (const auto& c : cases) {
    Ext e;
    e.init_result = c.init_result;
    e.misalign = c.misalign;
    xdrrec2_args a{};
    a.handle = &e;
    a.sendkind = XDRREC_BUF_EXTERNAL;
    a.sendsize = c.sendsize;
    a.writefn.ext = Ext::fn;
    a.recvkind = XDRREC_BUF_EXTERNAL;
    a.recvsize = c.recvsize;
    a.readfn.ext = Ext::fn;
    XDR x{};
    EXPECT_EQ(xdrrec2_create(&x, &a), c.ok) << c.sendsize;
    EXPECT_EQ(e.calls[XDRREC_OP_RELEASE], c.released) << c.sendsize;
    if (c.ok) {
      XDR_DESTROY(&x);
      EXPECT_EQ(e.calls[XDRREC_OP_RELEASE], 2);  // both buffers back at destruction
      EXPECT_EQ(x.x_ops, nullptr);
    }
  }
  xdrrec2_args bad{};
  bad.sendkind = 7;
  XDR x{};
  EXPECT_EQ(xdrrec2_create(&x, &bad), 0);
}

// Sizes whose buffer a length of the I/O functions cannot span fail like an
// allocation that is refused, for the stream's own buffers of both kinds.
TEST(XdrrecCreate, SizesBeyondALengthFailAsOutOfMemory) {
  Wire w;
  // 0xFFFFFFFF and 0xFFFFFFFD would wrap to 0 if rounded up to a multiple of 4 in 32 bits;
  // 0xFFFFFFFC is a multiple already, and 0x80000000 is one more than an int32_t can hold.
  for (u_int size : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0x80000000u}) {
    for (bool send : {true, false}) {
      XDR x{};
      errno = 0;
      u_int ss = send ? size : 4000, rs = send ? 4000 : size;
      EXPECT_EQ(cn_xdrrec_create(&x, ss, rs, &w, Wire::plain_read, Wire::plain_write), 0) << size << send;
      EXPECT_EQ(errno, ENOMEM) << size << send;
      errno = 0;
      EXPECT_EQ(xdrrecw2_create(&x, ss, rs, &w, Wire::iov_read, Wire::iov_write), 0) << size << send;
      EXPECT_EQ(errno, ENOMEM) << size << send;
      EXPECT_EQ(x.x_ops, nullptr);
    }
  }
}

// The direct write takes the largest multiple of 4: 6000 of the 6002 bytes go out behind the
// buffered word in a fragment of 4 + 6000, without kLast since the record is still open. The other
// 2 bytes stay in the buffer and leave as kLast | 2.
TEST(XdrrecSend, DirectPathIsOneGatherWriteOnKind1) {
  RecStream s(1);
  put_ints(&s.x, 1, 7);
  Bytes big = fill(6002);
  ASSERT_TRUE(XDR_PUTBYTES(&s.x, reinterpret_cast<char*>(big.data()), 6002));
  ASSERT_EQ(s.w.writes.size(), 1u);
  EXPECT_EQ(s.w.writes[0], cat({be(4 + 6000), ints(1, 7), Bytes(big.begin(), big.begin() + 6000)}));
  ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 1));
  ASSERT_EQ(s.w.writes.size(), 2u);
  EXPECT_EQ(s.w.writes[1], cat({be(kLast | 2), Bytes(big.begin() + 6000, big.end())}));
}

// The plain write function takes a single area, so the fragment needs two writes: first the
// header, already counting 4 + 1500 bytes, with the buffered word, then the block from the
// caller's memory.
TEST(XdrrecSend, DirectPathOnKind0WritesBufferThenBlock) {
  RecStream s(0);
  put_ints(&s.x, 1, 7);
  Bytes big = fill(1500);
  ASSERT_TRUE(XDR_PUTBYTES(&s.x, reinterpret_cast<char*>(big.data()), 1500));
  ASSERT_EQ(s.w.writes.size(), 2u);
  EXPECT_EQ(s.w.writes[0], cat({be(4 + 1500), ints(1, 7)}));
  EXPECT_EQ(s.w.writes[1], big);
  // 1499 bytes are copied, not sent directly.
  ASSERT_TRUE(XDR_PUTBYTES(&s.x, reinterpret_cast<char*>(big.data()), 1499));
  EXPECT_EQ(s.w.writes.size(), 2u);
}

TEST(XdrrecSend, DelayedRecordsShareOneWrite) {
  RecStream s(1);
  Bytes r1 = fill(100, 1), r2 = fill(100, 2);
  ASSERT_TRUE(XDR_PUTBYTES(&s.x, reinterpret_cast<char*>(r1.data()), 100));
  ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 0));
  ASSERT_TRUE(XDR_PUTBYTES(&s.x, reinterpret_cast<char*>(r2.data()), 100));
  ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 0));
  EXPECT_TRUE(s.w.writes.empty());
  // Two finished records of 4 + 100 bytes wait here; xdrrec_outputbufempty has to tell them from a
  // buffer that holds just the header of a fragment not yet begun.
  EXPECT_FALSE(xdrrec_outputbufempty(&s.x));
  ASSERT_TRUE(xdrrec_flush(&s.x));
  ASSERT_EQ(s.w.writes.size(), 1u);
  // The empty fragment begun after them is not sent.
  EXPECT_EQ(s.w.writes[0], cat({be(kLast | 100), r1, be(kLast | 100), r2}));
  EXPECT_TRUE(xdrrec_outputbufempty(&s.x));
  ASSERT_TRUE(xdrrec_flush(&s.x));  // nothing to send
  EXPECT_EQ(s.w.writes.size(), 1u);
  // A begun record leaves as a fragment that is not the last.
  put_ints(&s.x, 1, 3);
  ASSERT_TRUE(xdrrec_flush(&s.x));
  ASSERT_EQ(s.w.writes.size(), 2u);
  EXPECT_EQ(s.w.writes[1], cat({be(4), ints(1, 3)}));
}

TEST(XdrrecSend, RecordNearTheBufferEndLeavesAtOnce) {
  struct Case {
    int ints;
    size_t writes;
  };
  // 4000-byte buffer: a record ending with 250 bytes of room or less leaves.
  for (Case c : {Case{936, 0}, Case{937, 1}}) {
    // 936 words make 4 + 3744 = 3748 bytes and leave 252 of room, so the record waits; 937 make
    // 3752 and leave 248, so it goes at once although the end of record asks for a delay.
    RecStream s(1);
    put_ints(&s.x, c.ints);
    ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 0));
    EXPECT_EQ(s.w.writes.size(), c.writes) << c.ints;
  }
}

TEST(XdrrecSend, EmptyLastFragmentAfterDirectDataWaitsForTheNextWrite) {
  RecStream s(1);
  Bytes big = fill(8000);
  ASSERT_TRUE(xdr_opaque(&s.x, reinterpret_cast<char*>(big.data()), 8000));
  ASSERT_EQ(s.w.writes.size(), 1u);
  // 8000 is a multiple of 4, so the direct write left no data to carry the last-fragment mark.
  // Ending the record therefore puts an empty last fragment in the buffer, 4 bytes that share a
  // write with the following record.
  ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 0));  // nothing sent yet
  EXPECT_EQ(s.w.writes.size(), 1u);
  put_ints(&s.x, 1, 9);
  ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 1));
  ASSERT_EQ(s.w.writes.size(), 2u);
  EXPECT_EQ(s.w.writes[0], cat({be(8000), big}));
  EXPECT_EQ(s.w.writes[1], cat({be(kLast | 0), be(kLast | 4), ints(1, 9)}));
}

TEST(XdrrecSend, FailedWriteFailsThePut) {
  RecStream s(1, 104);
  s.w.fail_write = 1;
  // 104 bytes hold the header and 25 words, so these puts succeed without a write. The next one
  // has to send the buffer, meets the failure and returns FALSE; the end of record then fails as
  // well.
  put_ints(&s.x, 25);
  int32_t v = 1;
  EXPECT_FALSE(xdr_int32_t(&s.x, &v));
  EXPECT_FALSE(cn_xdrrec_endofrecord(&s.x, 1));
}

TEST(XdrrecRecv, SkipRecordRightAfterCreationReadsNothing) {
  RecStream s(0);
  s.decode_from(cat({be(kLast | 4), ints(1, 5)}));
  EXPECT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
  EXPECT_EQ(s.w.reads, 0);
  int32_t v = 0;
  ASSERT_TRUE(xdr_int32_t(&s.x, &v));
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(xdr_int32_t(&s.x, &v));  // past the last fragment of the record
}

TEST(XdrrecRecv, OddFragmentsAndSmallReads) {
  // One record of two words cut into fragments of 3, 0 and 5 bytes, then a
  // second record; input arrives 1 to 7 bytes at a time.
  Bytes words = ints(2, 0x01020304);
  // The first word takes 3 bytes from the first fragment, none from the empty one and 1 from the
  // last; the second word takes the remaining 4. Assembling the first thus crosses two more
  // headers, which may themselves arrive in pieces.
  Bytes in = cat({be(3), Bytes(words.begin(), words.begin() + 3), be(0), be(kLast | 5),
                  Bytes(words.begin() + 3, words.end()), be(kLast | 4), ints(1, 42)});
  for (size_t chunk : {1u, 2u, 3u, 7u, 0u}) {
    RecStream s(1, 4000, 100);
    s.decode_from(in, chunk);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    int32_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(xdr_int32_t(&s.x, &a)) << chunk;
    ASSERT_TRUE(xdr_int32_t(&s.x, &b)) << chunk;
    EXPECT_EQ(a, 0x01020304);
    EXPECT_EQ(b, 0x01020305);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1) << chunk;
    ASSERT_TRUE(xdr_int32_t(&s.x, &c));
    EXPECT_EQ(c, 42);
  }
}

TEST(XdrrecRecv, LargeReadsAfterAnOddFragmentKeepTheAlignment) {
  // 4004 bytes in fragments of 3 and 4001 bytes, then a one-word record.
  Bytes data = fill(4004, 3);
  // On the wire the record takes 4 + 3 + 4 + 4001 = 4012 bytes, so the next header is again at a
  // multiple of 4, while the second fragment's data begins at offset 11. The 4004 bytes also
  // exceed the 4000-byte receive buffer, so one buffer load cannot serve the read.
  Bytes in = cat({be(3), Bytes(data.begin(), data.begin() + 3), be(kLast | 4001), Bytes(data.begin() + 3, data.end()),
                  be(kLast | 4), ints(1, 77)});
  for (size_t chunk : {0u, 5u, 1000u, 4003u}) {
    for (int kind : {0, 1}) {
      RecStream s(kind, 4000, 4000);
      s.decode_from(in, chunk);
      ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
      Bytes got(4004);
      ASSERT_TRUE(xdr_opaque(&s.x, reinterpret_cast<char*>(got.data()), 4004)) << chunk << " kind " << kind;
      EXPECT_EQ(got, data) << chunk << " kind " << kind;
      ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1) << chunk << " kind " << kind;
      int32_t v = 0;
      ASSERT_TRUE(xdr_int32_t(&s.x, &v));
      EXPECT_EQ(v, 77);
    }
  }
}

TEST(XdrrecRecv, EofTellsWhetherACompleteRecordWaits) {
  Bytes r1 = cat({be(kLast | 8), ints(2, 1)});
  Bytes r2 = cat({be(4), ints(1, 3), be(kLast | 4), ints(1, 4)});
  struct Case {
    Bytes input;
    int32_t eof;
  };
  // The result is 1 unless a complete record is buffered: both fragments of r2 must be there in
  // full, and one missing byte turns 0 into 1.
  const Case cases[] = {
      {cat({r1, r2}), 0},
      {cat({r1, Bytes(r2.begin(), r2.end() - 1)}), 1},  // part of the second record
      {cat({r1, be(4)}), 1},                            // a header only
      {cat({r1, Bytes{0, 0}}), 1},                      // half a header
  };
  for (const auto& c : cases) {
    RecStream s(0);
    s.decode_from(c.input);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    int32_t v;
    // One of the record's two words stays unread on purpose: eof has to look beyond it to judge
    // what follows, and must do so from the buffer.
    ASSERT_TRUE(xdr_int32_t(&s.x, &v));
    int reads = s.w.reads;
    EXPECT_EQ(cn_xdrrec_eof(&s.x), c.eof);
    EXPECT_EQ(s.w.reads, reads);
  }
  // Nothing buffered: 1 without reading.
  RecStream s(0);
  s.decode_from(r1, 12);
  ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
  int32_t v;
  ASSERT_TRUE(xdr_int32_t(&s.x, &v));
  ASSERT_TRUE(xdr_int32_t(&s.x, &v));
  int reads = s.w.reads;
  EXPECT_EQ(cn_xdrrec_eof(&s.x), 1);
  EXPECT_EQ(s.w.reads, reads);
}

struct LimitHit {
  int calls = 0;
  uint32_t len = 0;
  static void fn(void* arg, uint32_t len) {
    auto* h = static_cast<LimitHit*>(arg);
    ++h->calls;
    h->len = len;
  }
};

TEST(XdrrecRecv, FragmentLimit) {
  Bytes in = cat({be(kLast | 5000), fill(5000)});
  {
    RecStream s(0);
    s.decode_from(in);
    LimitHit hit;
    // 5000 exceeds 4096, so the callback gets the length from the header. With a callback set the
    // stream also refuses the fragment, and the read fails although the bytes are there.
    xdrrec_set_fraglimit(&s.x, 4096, LimitHit::fn, &hit);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    int32_t v;
    EXPECT_FALSE(xdr_int32_t(&s.x, &v));
    EXPECT_EQ(hit.calls, 1);
    EXPECT_EQ(hit.len, 5000u);
  }
  {
    // No callback: reported and accepted. A limit of 0 removes the check.
    RecStream s(0);
    // Two copies, because the second record is read with the limit turned off; the skip to it
    // first passes over the 4996 unread bytes of the first.
    s.decode_from(cat({in, in}));
    xdrrec_set_fraglimit(&s.x, 4096, nullptr, nullptr);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    int32_t v;
    EXPECT_TRUE(xdr_int32_t(&s.x, &v));
    LimitHit hit;
    xdrrec_set_fraglimit(&s.x, 0, LimitHit::fn, &hit);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    EXPECT_TRUE(xdr_int32_t(&s.x, &v));
    EXPECT_EQ(hit.calls, 0);
  }
  // Other streams are left alone.
  XDR mem;
  char buf[8];
  xdrmem_create(&mem, buf, sizeof buf, XDR_ENCODE);
  xdrrec_set_fraglimit(&mem, 1, nullptr, nullptr);
  EXPECT_EQ(xdrrec_get_handle(&mem), nullptr);
}

TEST(XdrrecPositions, SetPositionAfterAFlushFails) {
  RecStream s(1);
  put_ints(&s.x, 2);
  u_int pos = XDR_GETPOS(&s.x);
  // Positions count from the start of the buffer, header included: 4 + 2 * 4 = 12.
  EXPECT_EQ(pos, 12u);
  put_ints(&s.x, 1, 99);
  ASSERT_TRUE(XDR_SETPOS(&s.x, pos));  // back over the last word
  put_ints(&s.x, 1, 77);
  ASSERT_TRUE(xdrrec_flush(&s.x));
  // The flush sent the bytes this position referred to, so going back to it must be refused.
  EXPECT_FALSE(XDR_SETPOS(&s.x, pos));
  EXPECT_FALSE(XDR_SETPOS(&s.x, static_cast<u_int>(-1)));
  ASSERT_EQ(s.w.writes.size(), 1u);
  EXPECT_EQ(s.w.writes[0], cat({be(12), ints(2), ints(1, 77)}));
  // With a byte counter attached positions are not available.
  uint32_t counted = 0;
  xdrrec_count(&s.x, &counted);
  EXPECT_EQ(XDR_GETPOS(&s.x), static_cast<u_int>(-1));
  put_ints(&s.x, 3);
  EXPECT_EQ(counted, 12u);
  // counted is destroyed before s, so it is detached while it still exists.
  xdrrec_count(&s.x, nullptr);
}

TEST(XdrrecPositions, InlineAreas) {
  RecStream s(1, 104);
  // The 8 bytes become part of the record as soon as the area is handed out; the caller must fill
  // them in network byte order before the buffer is sent.
  int32_t* p = XDR_INLINE(&s.x, 8);
  ASSERT_NE(p, nullptr);
  p[0] = static_cast<int32_t>(htonl(1));
  p[1] = static_cast<int32_t>(htonl(2));
  EXPECT_EQ(XDR_INLINE(&s.x, 200), nullptr);
  EXPECT_EQ(XDR_INLINE(&s.x, static_cast<u_int>(-4)), nullptr);
  ASSERT_TRUE(cn_xdrrec_endofrecord(&s.x, 1));
  EXPECT_EQ(s.w.all(), cat({be(kLast | 8), ints(2, 1)}));

  RecStream r(1);
  r.decode_from(cat({be(4), ints(1, 5), be(kLast | 8), ints(2, 6)}));
  ASSERT_EQ(cn_xdrrec_skiprecord(&r.x), 1);
  p = XDR_INLINE(&r.x, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ntohl(static_cast<uint32_t>(p[0])), 5u);
  EXPECT_EQ(XDR_INLINE(&r.x, 12), nullptr);  // more than the fragment holds
  p = XDR_INLINE(&r.x, 8);                   // reads the next header first
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ntohl(static_cast<uint32_t>(p[1])), 7u);
}

TEST(XdrrecHandle, GetHandle) {
  RecStream s(0);
  EXPECT_EQ(xdrrec_get_handle(&s.x), &s.w);
}

// A framed output stream collecting everything in one vector.
struct Sink {
  XDR x{};
  Bytes data;
  std::vector<char> buf = std::vector<char>(256);
  // Takes the filled buffer and returns the next empty one with its capacity in len. On the first
  // call b is null, since the stream has no buffer yet. The same storage can be handed back
  // because its bytes have been copied into data by then.
  static char* write(XDR* x, char* b, int32_t* len) {
    auto* s = static_cast<Sink*>(static_cast<void*>(x->x_public));
    if (b != nullptr) s->data.insert(s->data.end(), b, b + *len);
    *len = static_cast<int32_t>(s->buf.size());
    return s->buf.data();
  }
  static char* read(XDR*, char*, int32_t*) { return nullptr; }
  Sink() {
    // direct is 0, so large puts go through the 256-byte buffer too. Creation calls no callback,
    // so x_public may be set after it, but it has to be in place before the first put.
    xdrfr_create(&x, read, write, 0);
    x.x_public = reinterpret_cast<char*>(this);
  }
  ~Sink() { XDR_DESTROY(&x); }
  // Destroying the stream does not hand over a part-filled buffer, so a test must call this to get
  // the tail. The result is a copy; later puts go on appending to data.
  Bytes flushed() {
    xdrfr_flush(&x);
    return data;
  }
};

TEST(XdrrecSplice, MovesTheRecordIntoAnotherStream) {
  Bytes body = fill(1000);
  Bytes in = cat({be(300), Bytes(body.begin(), body.begin() + 300), be(kLast | 700),
                  Bytes(body.begin() + 300, body.end())});
  for (size_t chunk : {0u, 13u, 512u}) {
    RecStream s(1, 4000, 256);
    s.decode_from(in, chunk);
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    uint32_t counted = 0;
    xdrrec_count(&s.x, &counted);
    Sink out;
    ASSERT_EQ(xdrrec_splice(&s.x, &out.x, 998), 1) << chunk;  // rounded up to 1000
    EXPECT_EQ(out.flushed(), body) << chunk;
    EXPECT_EQ(counted, 1000u);
  }
  // Asking beyond the record fails and fills the output with zeros.
  RecStream s(1);
  s.decode_from(cat({be(kLast | 8), ints(2, 1)}));
  ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
  Sink out;
  // The record holds 8 of the 16 bytes asked for. Those are moved and 8 zero bytes make up the
  // rest, so the output has the requested length despite the failure.
  EXPECT_EQ(xdrrec_splice(&s.x, &out.x, 16), 0);
  EXPECT_EQ(out.flushed(), cat({ints(2, 1), Bytes(8, 0)}));
  // A memory stream as input.
  XDR mem;
  Bytes src = fill(12);
  xdrmem_create(&mem, reinterpret_cast<char*>(src.data()), 12, XDR_DECODE);
  Sink out2;
  EXPECT_EQ(xdrrec_splice(&mem, &out2.x, 12), 1);
  EXPECT_EQ(xdrrec_splice(&mem, &out2.x, 0), 1);
  EXPECT_EQ(out2.flushed(), src);
}

TEST(XdrrecSplice, Splice2ReportsWhatWasAvailable) {
  {
    RecStream s(1);
    s.decode_from(cat({be(kLast | 12), ints(3, 1)}));
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    Sink out;
    // size goes in as the amount wanted and comes back as the amount moved: 10 is rounded up to
    // 12.
    uint32_t size = 10;
    ASSERT_EQ(xdrrec_splice2(&s.x, &out.x, &size), 1);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(out.flushed(), ints(3, 1));
  }
  {
    // The header promises 12 bytes, only 8 have come: 8 are moved and the
    // connection is not read again.
    RecStream s(1);
    s.decode_from(cat({be(kLast | 12), ints(2, 1)}));
    ASSERT_EQ(cn_xdrrec_skiprecord(&s.x), 1);
    Sink out;
    uint32_t size = 10;
    ASSERT_EQ(xdrrec_splice2(&s.x, &out.x, &size), 1);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(s.w.reads, 1);
    EXPECT_EQ(out.flushed(), ints(2, 1));
  }
}

}  // namespace

namespace {

// Caller-supplied buffers: two output buffers used in turn, input served
// from prepared buffers.
struct External {
  alignas(4) char out[2][200];
  int cur = 0;
  std::vector<Bytes> sent;
  std::vector<Bytes> input;
  size_t next_in = 0;
  alignas(4) char in[400];
  int released = 0;
  static int fn(int op, void* h, char** bufp, int len) {
    auto* e = static_cast<External*>(h);
    switch (op) {
      case XDRREC_OP_INIT:
        *bufp = len == 200 ? e->out[0] : e->in;
        return 0;
      case XDRREC_OP_SEND:
        // The bytes are copied before the switch, since the stream will fill this buffer again two
        // sends later.
        e->sent.emplace_back(*bufp, *bufp + len);
        e->cur ^= 1;
        *bufp = e->out[e->cur];
        return len;
      case XDRREC_OP_FILL: {
        // -1 tells the stream that no input is left. A prepared piece must fit into the 400 bytes
        // of in.
        if (e->next_in >= e->input.size()) return -1;
        const Bytes& b = e->input[e->next_in++];
        std::memcpy(e->in, b.data(), b.size());
        *bufp = e->in;
        return static_cast<int>(b.size());
      }
      default:
        ++e->released;
        return 0;
    }
  }
};

TEST(XdrrecExternal, SendAndReceiveThroughCallerBuffers) {
  External e;
  // One fragment of 8 bytes spread over two fills: the header and first word, then the second word
  // without a header of its own.
  e.input = {cat({be(kLast | 8), ints(1, 11)}), ints(1, 12)};
  xdrrec2_args a{};
  a.handle = &e;
  a.sendkind = a.recvkind = XDRREC_BUF_EXTERNAL;
  a.sendsize = 200;
  a.recvsize = 400;
  a.writefn.ext = a.readfn.ext = External::fn;
  XDR x{};
  ASSERT_EQ(xdrrec2_create(&x, &a), 1);
  x.x_op = XDR_ENCODE;
  // 2000 bytes: never the direct path on caller buffers; ten 196-byte
  // fragments alternate between the two buffers.
  Bytes big = fill(2000);
  ASSERT_TRUE(XDR_PUTBYTES(&x, reinterpret_cast<char*>(big.data()), 2000));
  ASSERT_TRUE(cn_xdrrec_endofrecord(&x, 1));
  // A 200-byte buffer carries 196 bytes after its header: 10 * 196 = 1960, and the last 40 leave
  // with the end of the record as the 11th send.
  ASSERT_EQ(e.sent.size(), 11u);
  Bytes joined;
  for (size_t i = 0; i < e.sent.size(); ++i) {
    // The top byte is widened to uint32_t first, since shifting a promoted int by 24 could reach
    // the sign bit.
    uint32_t h = (uint32_t{e.sent[i][0]} << 24) | (e.sent[i][1] << 16) | (e.sent[i][2] << 8) | e.sent[i][3];
    EXPECT_EQ(h, i < 10 ? 196u : (kLast | 40u)) << i;
    joined.insert(joined.end(), e.sent[i].begin() + 4, e.sent[i].end());
  }
  EXPECT_EQ(joined, big);

  // The same stream now decodes: its send and receive sides keep separate buffers, so changing
  // x_op is enough.
  x.x_op = XDR_DECODE;
  ASSERT_EQ(cn_xdrrec_skiprecord(&x), 1);
  int32_t v1 = 0, v2 = 0;
  ASSERT_TRUE(xdr_int32_t(&x, &v1));
  ASSERT_TRUE(xdr_int32_t(&x, &v2));  // the second buffer
  EXPECT_EQ(v1, 11);
  EXPECT_EQ(v2, 12);
  ASSERT_EQ(cn_xdrrec_skiprecord(&x), 1);
  EXPECT_FALSE(xdr_int32_t(&x, &v1));  // no more input
  XDR_DESTROY(&x);
  EXPECT_EQ(e.released, 2);
}

}  // namespace
