// Our record-marking stream on one end of a socketpair and libtirpc's
// xdrrec on the other, in both directions.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "callnet/xdrrec.h"
#include "ntest/callnet/stream_io.h"

using namespace cntest;

namespace {

// Our stream of a kind over a socket, or libtirpc's.
struct Endpoint {
  XDR x{};
  // The stream is given the address of sock as its handle, so an Endpoint must stay where it was
  // built; a copy would hold a stream that still points at the old object.
  Sock sock{};
  enum Impl { OURS_PLAIN, OURS_IOV, TIRPC } impl;
  Endpoint(Impl i, int fd, u_int sendsize, u_int recvsize) : impl(i) {
    sock.fd = fd;
    switch (impl) {
      case OURS_PLAIN:
        EXPECT_EQ(cn_xdrrec_create(&x, sendsize, recvsize, &sock, Sock::plain_read, Sock::plain_write), 1);
        break;
      case OURS_IOV:
        EXPECT_EQ(xdrrecw2_create(&x, sendsize, recvsize, &sock, Sock::iov_read, Sock::iov_write), 1);
        break;
      case TIRPC:
        xdrrec_create(&x, sendsize, recvsize, reinterpret_cast<char*>(&sock), Sock::plain_read, Sock::plain_write);
        break;
    }
  }
  ~Endpoint() { XDR_DESTROY(&x); }
  bool end(bool now) {
    // This call, like skip and eof below, works on the private state behind the XDR, so it must
    // come from the implementation that created the stream. Puts and gets go through x_ops and
    // need no such choice.
    return impl == TIRPC ? xdrrec_endofrecord(&x, now) : cn_xdrrec_endofrecord(&x, now);
  }
  bool skip() { return impl == TIRPC ? xdrrec_skiprecord(&x) : cn_xdrrec_skiprecord(&x); }
  bool eof() { return impl == TIRPC ? xdrrec_eof(&x) : cn_xdrrec_eof(&x); }
};

const char* name(Endpoint::Impl i) {
  return i == Endpoint::OURS_PLAIN ? "ours(kind 0)" : i == Endpoint::OURS_IOV ? "ours(kind 1)" : "libtirpc";
}

struct Pair {
  int fd[2];
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// One record: a counted opaque of n bytes, then n / 1000 words written one
// by one (many small puts: several fragments on small buffers).
void encode_record(XDR* x, const Bytes& data, uint32_t words) {
  // xdr_bytes takes a non-const pointer because it serves both directions; encoding reads through
  // it and does not write into data.
  char* p = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
  u_int len = static_cast<u_int>(data.size());
  ASSERT_TRUE(xdr_bytes(x, &p, &len, ~0u));
  for (uint32_t i = 0; i < words; ++i) ASSERT_TRUE(xdr_u_int32_t(x, &i));
}

void decode_record(XDR* x, const Bytes& want, uint32_t words, const char* who) {
  // A null p makes xdr_bytes allocate the area on decoding. With a length of 0 it allocates
  // nothing and p stays null, which free accepts.
  char* p = nullptr;
  u_int len = 0;
  ASSERT_TRUE(xdr_bytes(x, &p, &len, ~0u)) << who << " size " << want.size();
  ASSERT_EQ(len, want.size()) << who;
  if (len > 0) {
    EXPECT_EQ(std::memcmp(p, want.data(), len), 0) << who;
  }
  free(p);
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t v = 0;
    ASSERT_TRUE(xdr_u_int32_t(x, &v)) << who;
    ASSERT_EQ(v, i) << who;
  }
  uint32_t extra;
  // The record is used up, so this read has to fail instead of running on into the next record. It
  // also catches a writer that sent more words than expected.
  EXPECT_FALSE(xdr_u_int32_t(x, &extra)) << who << ": reading past the end of the record";
}

// The sizes sit on edges: 0, 1, 3 and 4 exercise the padding to 4 bytes, 1499 and 1500 lie on
// either side of the direct-write threshold, 3996 is what a 4000-byte buffer holds after its
// 4-byte header, and 4 MiB is many times the biggest buffer.
const std::vector<size_t> kSizes = {0, 1, 3, 4, 100, 1499, 1500, 3996, 3997, 6002, 65536, 1 << 20, 4 << 20};

TEST(XdrrecInterop, RecordsBothWays) {
  using E = Endpoint;
  const std::pair<E::Impl, E::Impl> dirs[] = {
      {E::OURS_IOV, E::TIRPC}, {E::OURS_PLAIN, E::TIRPC}, {E::TIRPC, E::OURS_IOV}, {E::TIRPC, E::OURS_PLAIN}};
  for (auto [wi, ri] : dirs) {
    for (u_int bufsize : {400u, 4000u, 65536u}) {
      for (bool now : {true, false}) {
        Pair p;
        // Writer and reader need separate threads: the largest records exceed what the socket
        // holds, so a write blocks until the other end reads.
        std::thread writer([&] {
          E w(wi, p.fd[0], bufsize, bufsize);
          w.x.x_op = XDR_ENCODE;
          for (size_t n : kSizes) {
            // The seed is n modulo 256 and the word count n / 1000 + 1, so 6002 bytes are followed
            // by 7 words and even the empty opaque by one. The reader has to compute the same two
            // values.
            encode_record(&w.x, fill(n, static_cast<uint8_t>(n)), static_cast<uint32_t>(n / 1000 + 1));
            ASSERT_TRUE(w.end(now));
          }
          // The last record pushes out what waited.
          ASSERT_TRUE(w.end(true));
          shutdown(p.fd[0], SHUT_WR);
        });
        {
          E r(ri, p.fd[1], bufsize, bufsize);
          r.x.x_op = XDR_DECODE;
          std::string who = std::string(name(wi)) + " -> " + name(ri) + " buf " + std::to_string(bufsize) +
                            (now ? " now" : " delayed");
          for (size_t n : kSizes) {
            // The first record needs a skip too: a new libtirpc stream counts as standing at the
            // end of a record and refuses reads until it is skipped.
            ASSERT_TRUE(r.skip()) << who;
            decode_record(&r.x, fill(n, static_cast<uint8_t>(n)), static_cast<uint32_t>(n / 1000 + 1),
                          who.c_str());
          }
          ASSERT_TRUE(r.skip()) << who;  // the empty record
          uint32_t v;
          EXPECT_FALSE(xdr_u_int32_t(&r.x, &v)) << who;
        }
        writer.join();
      }
    }
  }
}

TEST(XdrrecInterop, DelayedRecordsInOneWriteAndEofAgreement) {
  using E = Endpoint;
  for (E::Impl ri : {E::TIRPC, E::OURS_IOV}) {
    Pair p;
    E w(E::OURS_IOV, p.fd[0], 4000, 4000);
    w.x.x_op = XDR_ENCODE;
    // Five records of 4 + 40 bytes make 220 bytes: they fit in the 4000-byte send buffer, and in
    // the socket, so one thread can play both ends.
    for (uint32_t r = 0; r < 5; ++r) {
      for (uint32_t i = 0; i < 10; ++i) {
        uint32_t v = r * 100 + i;
        ASSERT_TRUE(xdr_u_int32_t(&w.x, &v));
      }
      ASSERT_TRUE(w.end(false));  // all five wait
    }
    EXPECT_EQ(w.sock.writes, 0);
    ASSERT_TRUE(xdrrec_flush(&w.x));
    EXPECT_EQ(w.sock.writes, 1);

    E rd(ri, p.fd[1], 8000, 8000);
    rd.x.x_op = XDR_DECODE;
    for (uint32_t r = 0; r < 5; ++r) {
      ASSERT_TRUE(rd.skip());
      for (uint32_t i = 0; i < 10; ++i) {
        uint32_t v = 0;
        ASSERT_TRUE(xdr_u_int32_t(&rd.x, &v));
        EXPECT_EQ(v, r * 100 + i);
      }
      // More complete records wait after the first four; none after the last.
      EXPECT_EQ(rd.eof(), r == 4 ? 1 : 0) << name(ri) << " record " << r;
    }
    EXPECT_EQ(rd.sock.reads, 1);
  }
}

TEST(XdrrecInterop, DirectPathIsOneGatherWritePerFragment) {
  Pair p;
  std::thread reader([&] {
    XDR r{};
    Sock s{p.fd[1]};
    xdrrec_create(&r, 4000, 4000, reinterpret_cast<char*>(&s), Sock::plain_read, Sock::plain_write);
    r.x_op = XDR_DECODE;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(xdrrec_skiprecord(&r));
      Bytes got(65536);
      ASSERT_TRUE(xdr_opaque(&r, reinterpret_cast<char*>(got.data()), 65536));
      EXPECT_EQ(got, fill(65536, static_cast<uint8_t>(i)));
    }
    XDR_DESTROY(&r);
  });
  Endpoint w(Endpoint::OURS_IOV, p.fd[0], 4000, 4000);
  w.x.x_op = XDR_ENCODE;
  for (int i = 0; i < 8; ++i) {
    Bytes b = fill(65536, static_cast<uint8_t>(i));
    ASSERT_TRUE(xdr_opaque(&w.x, reinterpret_cast<char*>(b.data()), 65536));
    ASSERT_TRUE(w.end(i == 7));
  }
  // One writev per record; the empty last fragment of each record goes with
  // the next one.
  EXPECT_EQ(w.sock.writes, 9);
  reader.join();
}

}  // namespace
