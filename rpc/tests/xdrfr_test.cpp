// Framed, descriptor and counting streams, the generic flush and free.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "callnet/callmsg.h"
#include "callnet/xdrfr.h"
#include "callnet/xdrrec.h"
#include "ntest/callnet/framed_io.h"

using namespace cntest;

namespace {

// A framed stream whose write functions record their calls.
struct Recorder {
  struct Call {
    bool null_buf;
    Bytes buf, block;
  };
  XDR x{};
  std::vector<Call> calls;
  std::vector<char> out = std::vector<char>(64);
  bool fail = false;
  std::vector<int32_t> caps;  // capacity handed out at each call (else out's size)
  static Recorder* of(XDR* x) { return reinterpret_cast<Recorder*>(x->x_public); }
  static char* write2(XDR* x, char* b, int32_t* len, char* block, int32_t blocklen) {
    auto* r = of(x);
    Call c{b == nullptr, {}, {}};
    if (b != nullptr) c.buf.assign(b, b + *len);
    if (block != nullptr) c.block.assign(block, block + blocklen);
    r->calls.push_back(std::move(c));
    if (r->fail) return nullptr;
    size_t i = r->calls.size() - 1;
    *len = i < r->caps.size() ? r->caps[i] : static_cast<int32_t>(r->out.size());
    return r->out.data();
  }
  static char* write(XDR* x, char* b, int32_t* len) { return write2(x, b, len, nullptr, 0); }
};

TEST(Xdrfr, FirstPutAsksForABufferWithNullAndZero) {
  Recorder r;
  ASSERT_EQ(xdrfr_create(&r.x, nullptr, Recorder::write, 0), 1);
  r.x.x_public = reinterpret_cast<char*>(&r);
  EXPECT_EQ(r.x.x_op, XDR_ENCODE);
  EXPECT_TRUE(r.calls.empty());
  int32_t v = 0x01020304;
  ASSERT_TRUE(xdr_int32_t(&r.x, &v));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_TRUE(r.calls[0].null_buf);
  EXPECT_EQ(xdrfr_remaining(&r.x), 60);
  EXPECT_EQ(xdrfr_flush(&r.x), 64);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1].buf, be(0x01020304));
  XDR_DESTROY(&r.x);
  EXPECT_EQ(r.calls.size(), 2u);  // a plain framed stream is not flushed at destruction
}

TEST(Xdrfr, DirectWriteHandsTheBlockOverWithTheBuffer) {
  Recorder r;
  ASSERT_EQ(xdrfrw2_create(&r.x, nullptr, Recorder::write2), 1);
  r.x.x_public = reinterpret_cast<char*>(&r);
  int32_t v = 7;
  ASSERT_TRUE(xdr_int32_t(&r.x, &v));
  Bytes big = fill(4097);
  ASSERT_TRUE(XDR_PUTBYTES(&r.x, reinterpret_cast<char*>(big.data()), 4097));
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1].buf, be(7));
  EXPECT_EQ(r.calls[1].block, Bytes(big.begin(), big.begin() + 4096));
  EXPECT_EQ(XDR_GETPOS(&r.x), 1u);  // the last byte waits in the buffer
  // 1500 bytes or an unaligned position: copied.
  ASSERT_TRUE(XDR_PUTBYTES(&r.x, reinterpret_cast<char*>(big.data()), 1600));
  for (size_t i = 2; i < r.calls.size(); ++i) EXPECT_TRUE(r.calls[i].block.empty());
  XDR_DESTROY(&r.x);
}

TEST(Xdrfr, PlainWriteHandsTheBlockOverAsASecondBuffer) {
  Recorder r;
  ASSERT_EQ(xdrfr_create(&r.x, nullptr, Recorder::write, 1), 1);
  r.x.x_public = reinterpret_cast<char*>(&r);
  Bytes big = fill(2000);
  ASSERT_TRUE(XDR_PUTBYTES(&r.x, reinterpret_cast<char*>(big.data()), 2000));
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_TRUE(r.calls[0].null_buf);
  EXPECT_EQ(r.calls[1].buf, big);
  XDR_DESTROY(&r.x);
}

// Puts that fit the buffer, fill it exactly or straddle two buffers (longs
// and byte runs, with and without the direct write): the bytes handed over
// are libtirpc's memory-stream encoding of the same values, and the byte
// counter agrees.
TEST(Xdrfr, PutsAcrossBufferEdgesMatchTheMemoryStream) {
  const std::vector<u_int> runs = {0, 1, 3, 4, 7, 12, 13, 64, 100, 1500, 1501, 2003};
  Bytes src = fill(2003);
  std::vector<char> mem(16384);
  XDR m;
  xdrmem_create(&m, mem.data(), static_cast<u_int>(mem.size()), XDR_ENCODE);
  auto encode = [&](XDR* x) {
    for (u_int n : runs) {
      int32_t v = static_cast<int32_t>(0x01020300 + n);
      char* p = reinterpret_cast<char*>(src.data());
      u_int len = n;
      if (!xdr_int32_t(x, &v) || !xdr_bytes(x, &p, &len, ~0u)) return false;
    }
    return true;
  };
  ASSERT_TRUE(encode(&m));
  Bytes want(mem.begin(), mem.begin() + XDR_GETPOS(&m));
  XDR_DESTROY(&m);
  for (size_t cap : {4, 5, 8, 13, 64, 1504, 4096}) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(testing::Message() << "capacity " << cap << (direct ? ", direct" : ""));
      FramedOut o(cap, direct);
      uint32_t counted = 0;
      xdrfr_count(&o.x, &counted);
      ASSERT_TRUE(encode(&o.x));
      EXPECT_EQ(o.flushed(), want);
      EXPECT_EQ(counted, want.size());
    }
  }
}

TEST(Xdrfr, FailedExchangeFailsThePut) {
  Recorder r;
  ASSERT_EQ(xdrfr_create(&r.x, nullptr, Recorder::write, 0), 1);
  r.x.x_public = reinterpret_cast<char*>(&r);
  r.fail = true;
  int32_t v = 1;
  EXPECT_FALSE(xdr_int32_t(&r.x, &v));
  EXPECT_EQ(xdrfr_remaining(&r.x), 0);
  EXPECT_EQ(xdrfr_flush(&r.x), -1);
  XDR_DESTROY(&r.x);
}

// A long put where the buffer has no room (a new stream, a full buffer),
// too little room, or the owner hands out an empty buffer.
TEST(Xdrfr, LongPutsAtBufferEdges) {
  struct Case {
    const char* name;
    std::vector<int32_t> caps;
    int longs;
    bool ok;
    std::vector<Bytes> handed;  // buffers handed over, the flush's last
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"full after two", {8, 64}, 3, true, {cat(be(1), be(2)), be(3)}},
      {"empty buffer", {0}, 1, false, {}},
      {"word split", {2, 64}, 1, true, {Bytes{0, 0}, Bytes{0, 1}}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.caps = c.caps;
    ASSERT_EQ(xdrfr_create(&r.x, nullptr, Recorder::write, 0), 1);
    r.x.x_public = reinterpret_cast<char*>(&r);
    uint32_t counted = 0;
    xdrfr_count(&r.x, &counted);
    bool ok = true;
    for (int32_t v = 1; v <= c.longs; ++v) ok = ok && xdr_int32_t(&r.x, &v);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.calls.size(), 1u) << c.name;  // no second call for an empty buffer
      EXPECT_EQ(counted, 0u) << c.name;
    } else {
      xdrfr_flush(&r.x);
      ASSERT_EQ(r.calls.size(), c.handed.size() + 1) << c.name;
      EXPECT_TRUE(r.calls[0].null_buf) << c.name;
      for (size_t i = 0; i < c.handed.size(); ++i) EXPECT_EQ(r.calls[i + 1].buf, c.handed[i]) << c.name << " " << i;
      EXPECT_EQ(counted, 4u * static_cast<uint32_t>(c.longs)) << c.name;
    }
    XDR_DESTROY(&r.x);
  }
}

// A stream made after others were destroyed starts as a new one: no
// buffer, no counter, nothing of the earlier streams' state.
TEST(Xdrfr, StreamsMadeAfterDestroyedOnesStartClear) {
  for (int round = 0; round < 3; ++round) {
    Recorder a, b;
    uint32_t counted = 0;
    ASSERT_EQ(xdrfr_create(&a.x, nullptr, Recorder::write, 1), 1);
    ASSERT_EQ(xdrfr_create(&b.x, nullptr, Recorder::write, 0), 1);
    a.x.x_public = reinterpret_cast<char*>(&a);
    b.x.x_public = reinterpret_cast<char*>(&b);
    EXPECT_EQ(xdrfr_remaining(&a.x), 0);
    EXPECT_EQ(xdrfr_remaining(&b.x), 0);
    xdrfr_count(&a.x, &counted);
    int32_t v = 7;
    ASSERT_TRUE(xdr_int32_t(&a.x, &v));
    ASSERT_TRUE(xdr_int32_t(&b.x, &v));
    EXPECT_EQ(counted, 4u);
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(b.calls[0].null_buf);
    EXPECT_EQ(xdrfr_remaining(&b.x), 60);
    XDR_DESTROY(&a.x);
    XDR_DESTROY(&b.x);
    EXPECT_EQ(a.x.x_private, nullptr);
  }
}

// One framed stream made, used and destroyed.
void one_framed_stream(int32_t v) {
  Recorder r;
  ASSERT_EQ(xdrfr_create(&r.x, nullptr, Recorder::write, 1), 1);
  r.x.x_public = reinterpret_cast<char*>(&r);
  ASSERT_TRUE(xdr_int32_t(&r.x, &v));
  EXPECT_EQ(xdrfr_flush(&r.x), 64);
  XDR_DESTROY(&r.x);
}

// A thread-local object that makes and destroys a stream when its thread
// ends, after the stream state's own thread-exit clean-up has run.
struct StreamAtThreadExit {
  bool used = false;
  ~StreamAtThreadExit() { one_framed_stream(9); }
};
thread_local StreamAtThreadExit t_at_exit;

// A thread keeps its last destroyed stream's state for its next stream;
// the kept state is freed when the thread ends (the leak check of the
// sanitizer build reports it otherwise), also for threads that end with
// streams made and destroyed in turn, and for a stream destroyed by a
// thread-exit destructor that runs after that clean-up.
TEST(Xdrfr, ThreadsThatEndFreeTheirKeptState) {
  for (int rounds : {1, 3}) {
    std::thread t([rounds] {
      for (int i = 0; i < rounds; ++i) one_framed_stream(i);
    });
    t.join();
  }
  std::thread t([] {
    t_at_exit.used = true;  // made before the first stream: destroyed after its clean-up
    one_framed_stream(1);
  });
  t.join();
}

TEST(Xdrfr, DecodingPositionsAndRemaining) {
  Bytes data = fill(100);
  FramedIn in(data, 100);
  char buf[12];
  ASSERT_TRUE(xdr_opaque(&in.x, buf, 12));
  EXPECT_EQ(xdrfr_remaining(&in.x), 88);
  EXPECT_EQ(XDR_GETPOS(&in.x), 12u);
  ASSERT_TRUE(XDR_SETPOS(&in.x, 4));
  EXPECT_FALSE(XDR_SETPOS(&in.x, 101));
  int32_t* p = XDR_INLINE(&in.x, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p)[0], data[4]);
  EXPECT_EQ(XDR_INLINE(&in.x, 100), nullptr);
  uint32_t counted = 0;
  xdrfr_count(&in.x, &counted);
  ASSERT_TRUE(xdr_opaque(&in.x, buf, 8));
  EXPECT_EQ(counted, 8u);
  EXPECT_FALSE(XDR_SETPOS(&in.x, 0));  // not while counting
  xdrfr_count(&in.x, nullptr);
  // The rest of the buffer, then the end.
  Bytes rest(80);
  ASSERT_TRUE(xdr_opaque(&in.x, reinterpret_cast<char*>(rest.data()), 80));
  EXPECT_FALSE(xdr_opaque(&in.x, buf, 4));
  EXPECT_EQ(xdrfr_remaining(&in.x), 0);
  EXPECT_EQ(xdrfr_refill(&in.x), -1);
}

TEST(Xdrfr, OtherStreamsAreRefused) {
  XDR mem;
  char b[16];
  xdrmem_create(&mem, b, sizeof b, XDR_ENCODE);
  EXPECT_EQ(xdrfr_flush(&mem), -1);
  EXPECT_EQ(xdrfr_refill(&mem), -1);
  EXPECT_EQ(xdrfr_remaining(&mem), 0);
}

class XdrfdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/xdrfd_XXXXXX";
    fd_ = mkstemp(t);
    ASSERT_GE(fd_, 0);
    path_ = t;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd_;
  std::string path_;
};

TEST_F(XdrfdFile, DescriptorStreamRoundTrip) {
  XDR w;
  ASSERT_EQ(xdrfd_create(&w, fd_, XDR_ENCODE), 1);
  std::vector<Bytes> blocks = {fill(3), fill(10240), fill(30000, 5), fill(1501, 9), fill(0)};
  for (auto& b : blocks) {
    char* p = reinterpret_cast<char*>(b.data());
    u_int n = static_cast<u_int>(b.size());
    ASSERT_TRUE(xdr_bytes(&w, &p, &n, ~0u));
  }
  XDR_DESTROY(&w);  // flushes
  size_t want = 0;
  for (auto& b : blocks) want += 4 + ((b.size() + 3) & ~size_t{3});
  EXPECT_EQ(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), want);

  lseek(fd_, 0, SEEK_SET);
  XDR r;
  ASSERT_EQ(xdrfd_create(&r, fd_, XDR_DECODE), 1);
  for (auto& b : blocks) {
    char* p = nullptr;
    u_int n = 0;
    ASSERT_TRUE(xdr_bytes(&r, &p, &n, ~0u));
    EXPECT_EQ(Bytes(p, p + n), b);
    free(p);
  }
  int32_t v;
  EXPECT_FALSE(xdr_int32_t(&r, &v));
  XDR_DESTROY(&r);
}

TEST_F(XdrfdFile, DescriptorStreamOverAnEmptyFile) {
  XDR r;
  ASSERT_EQ(xdrfd_create(&r, fd_, XDR_DECODE), 1);
  int32_t v;
  EXPECT_FALSE(xdr_int32_t(&r, &v));  // an empty buffer at the end, then none
  EXPECT_EQ(xdrfr_refill(&r), -1);
  XDR_DESTROY(&r);
  ASSERT_EQ(xdrfd_create(&r, fd_, XDR_DECODE), 1);
  EXPECT_EQ(xdrfr_refill(&r), 0);
  EXPECT_EQ(xdrfr_refill(&r), -1);
  XDR_DESTROY(&r);
}

TEST(Xdrcount, CountsLikeTheEncoding) {
  uint32_t count = 10;
  XDR x;
  EXPECT_EQ(xdrcount_create(&x, &count), &x);
  EXPECT_EQ(x.x_op, XDR_ENCODE);
  char s[] = "abcde";
  char* sp = s;
  ASSERT_TRUE(xdr_string(&x, &sp, 100));
  EXPECT_EQ(count, 22u);
  EXPECT_EQ(XDR_GETPOS(&x), 22u);
  long l;
  EXPECT_FALSE(XDR_GETLONG(&x, &l));
  EXPECT_FALSE(XDR_SETPOS(&x, 0));
  EXPECT_EQ(XDR_INLINE(&x, 4), nullptr);
  XDR_DESTROY(&x);
}

template <typename T>
uint32_t counted(xdrproc_t proc, T* obj) {
  uint32_t n = 0;
  XDR x;
  xdrcount_create(&x, &n);
  EXPECT_TRUE(proc(&x, obj));
  return n;
}

TEST(Xdrcount, SizesEqualLibtirpcXdrSizeof) {
  char str[] = "a string of 27 bytes here!";
  char* sp = str;
  EXPECT_EQ(counted(reinterpret_cast<xdrproc_t>(xdr_wrapstring), &sp),
            xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_wrapstring), &sp));

  gid_t groups[3] = {1, 2, 3};
  char host[] = "host";
  authunix_parms ap{1234, host, 100, 200, 3, groups};
  EXPECT_EQ(counted(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), &ap),
            xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), &ap));

  for (size_t cl : {0u, 5u, 400u}) {
    Bytes cred = fill(cl);
    rpc_msg m{};
    m.rm_xid = 9;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = 2;
    m.rm_call.cb_cred = {30013, reinterpret_cast<caddr_t>(cred.data()), static_cast<u_int>(cl)};
    m.rm_call.cb_verf = {AUTH_NONE, nullptr, 0};
    EXPECT_EQ(counted(reinterpret_cast<xdrproc_t>(cn_xdr_callmsg), &m),
              xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_callmsg), &m))
        << cl;
    EXPECT_EQ(counted(reinterpret_cast<xdrproc_t>(xdr_callmsg), &m),
              xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_callmsg), &m));
  }

  struct Arr {
    int* v;
    u_int n;
  };
  int vals[7] = {1, 2, 3, 4, 5, 6, 7};
  Arr arr{vals, 7};
  auto arr_codec = [](XDR* x, void* a) -> bool_t {
    auto* p = static_cast<Arr*>(a);
    return xdr_array(x, reinterpret_cast<char**>(&p->v), &p->n, 100, sizeof(int),
                     reinterpret_cast<xdrproc_t>(xdr_int));
  };
  using Fn = bool_t (*)(XDR*, void*);
  Fn f = arr_codec;
  EXPECT_EQ(counted(reinterpret_cast<xdrproc_t>(f), &arr), xdr_sizeof(reinterpret_cast<xdrproc_t>(f), &arr));
  EXPECT_EQ(counted(reinterpret_cast<xdrproc_t>(f), &arr), 32u);
}

int free_calls = 0;
bool_t counting_free(XDR* x, void*) {
  EXPECT_EQ(x, &__xdr);
  EXPECT_EQ(x->x_op, XDR_FREE);
  ++free_calls;
  return TRUE;
}

TEST(XdrFree, RunsTheCodecInFreeModeOnlyForAnObject) {
  EXPECT_EQ(__xdr.x_op, XDR_FREE);
  EXPECT_EQ(__xdr.x_ops, nullptr);
  free_calls = 0;
  cn_xdr_free(reinterpret_cast<xdrproc_t>(counting_free), nullptr);
  EXPECT_EQ(free_calls, 0);
  int obj;
  cn_xdr_free(reinterpret_cast<xdrproc_t>(counting_free), &obj);
  EXPECT_EQ(free_calls, 1);
  // xdr_free_pointer also releases the object; the string inside is freed
  // by the codec.
  struct Holder {
    char* s;
  };
  auto* h = static_cast<Holder*>(malloc(sizeof(Holder)));
  h->s = strdup("text");
  auto codec = [](XDR* x, void* p) -> bool_t { return xdr_wrapstring(x, &static_cast<Holder*>(p)->s); };
  using Fn = bool_t (*)(XDR*, void*);
  Fn f = codec;
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(f), h);
}

TEST(XdrFlush, KindsOfStreams) {
  Recorder r;
  xdrfr_create(&r.x, nullptr, Recorder::write, 0);
  r.x.x_public = reinterpret_cast<char*>(&r);
  int32_t v = 1;
  ASSERT_TRUE(xdr_int32_t(&r.x, &v));
  EXPECT_EQ(xdr_flush(&r.x), 1);
  EXPECT_EQ(r.calls.size(), 2u);
  r.fail = true;
  EXPECT_EQ(xdr_flush(&r.x), 0);
  XDR_DESTROY(&r.x);

  Wire w;
  XDR rec;
  cn_xdrrec_create(&rec, 0, 0, &w, Wire::plain_read, Wire::plain_write);
  rec.x_op = XDR_ENCODE;
  ASSERT_TRUE(xdr_int32_t(&rec, &v));
  EXPECT_EQ(xdr_flush(&rec), 1);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], cat({be(4), be(1)}));
  XDR_DESTROY(&rec);

  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  XDR sx;
  xdrstdio_create(&sx, f, XDR_ENCODE);
  ASSERT_TRUE(xdr_int32_t(&sx, &v));
  EXPECT_EQ(xdr_flush(&sx), 1);
  EXPECT_EQ(len, 4u);
  XDR_DESTROY(&sx);
  fclose(f);
  free(text);

  XDR mem;
  char b[8];
  xdrmem_create(&mem, b, sizeof b, XDR_ENCODE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(xdr_flush(&mem), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_flush: unknown xdr type to flush\n");
}

TEST(XdrAliases, ThirtyTwoBitCodecs) {
  char b[12];
  XDR x;
  xdrmem_create(&x, b, sizeof b, XDR_ENCODE);
  uint32_t u = 0xFFFFFFFEu;
  int32_t s = -2;
  uint32_t nu = 5;
  ASSERT_TRUE(xxdr_u_long(&x, &u));
  ASSERT_TRUE(xdr_nlong_t(&x, &s));
  ASSERT_TRUE(xdr_nulong_t(&x, &nu));
  EXPECT_EQ(Bytes(b, b + 12), cat({be(0xFFFFFFFEu), be(0xFFFFFFFEu), be(5)}));
  xdrmem_create(&x, b, sizeof b, XDR_DECODE);
  uint32_t u2 = 0, nu2 = 0;
  int32_t s2 = 0;
  ASSERT_TRUE(xxdr_u_long(&x, &u2));
  ASSERT_TRUE(xdr_nlong_t(&x, &s2));
  ASSERT_TRUE(xdr_nulong_t(&x, &nu2));
  EXPECT_EQ(u2, u);
  EXPECT_EQ(s2, -2);
  EXPECT_EQ(nu2, 5u);
}

}  // namespace

// A descriptor stream on a socket whose peer has gone fails its writes;
// the process is not ended by SIGPIPE (the default action, kept here).
TEST(XdrfdSocket, WriteToAGonePeerFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  signal(SIGPIPE, SIG_DFL);
  XDR w;
  ASSERT_EQ(xdrfd_create(&w, sv[0], XDR_ENCODE), 1);
  Bytes b = fill(100000);
  char* p = reinterpret_cast<char*>(b.data());
  u_int n = static_cast<u_int>(b.size());
  EXPECT_FALSE(xdr_bytes(&w, &p, &n, ~0u));
  XDR_DESTROY(&w);
  close(sv[0]);
}

// The descriptor stream hands the bytes it holds and a long block that
// follows them to the descriptor in one call: on a packet socket they
// arrive as one message (the block is not copied into the buffer).
TEST(XdrfdSocket, BufferAndDirectBlockGoInOneWrite) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  int sz = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  XDR w;
  ASSERT_EQ(xdrfd_create(&w, sv[0], XDR_ENCODE), 1);
  int32_t word = 7;
  ASSERT_TRUE(xdr_int32_t(&w, &word));
  Bytes b = fill(30000, 3);
  char* p = reinterpret_cast<char*>(b.data());
  u_int n = static_cast<u_int>(b.size());
  ASSERT_TRUE(xdr_bytes(&w, &p, &n, ~0u));
  XDR_DESTROY(&w);
  shutdown(sv[0], SHUT_WR);
  std::vector<size_t> messages;
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    Bytes m(65536);
    ssize_t r = recv(sv[1], m.data(), m.size(), 0);
    if (r <= 0) break;
    messages.push_back(static_cast<size_t>(r));
    got.insert(got.end(), m.begin(), m.begin() + r);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], 8u + 30000u) << "the word, the length and the block in one write";
  Bytes want = {0, 0, 0, 7, 0, 0, 0x75, 0x30};
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got, want);
  close(sv[0]);
  close(sv[1]);
}
