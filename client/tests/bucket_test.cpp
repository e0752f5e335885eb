// The bucket stream byte for byte against the Python encoder, the block
// decoder and the save request.
#include <cbx/bucket.h>

#include "cbx_test_util.h"

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::encode;
using cbxtest::oracle;

namespace {

// A record that is its raw bytes.
struct Raw {
  Bytes data;
};

// Adds no length or padding of its own and moves exactly data.size() bytes, so a decoding caller
// must size data first.
bool_t raw_codec(XDR* x, Raw* r) {
  if (x->x_op == XDR_ENCODE) return XDR_PUTBYTES(x, reinterpret_cast<char*>(r->data.data()), r->data.size());
  if (x->x_op == XDR_DECODE) return XDR_GETBYTES(x, reinterpret_cast<char*>(r->data.data()), r->data.size());
  return TRUE;
}

// The wire size includes the bucket length words: 8192 bytes need a single one (8196), while an
// empty record still sends its 4-byte zero.
TEST(Bucket, WrappedRecordsMatchTheLayoutAndUnwrap) {
  struct Case {
    const char* oracle;
    size_t len;
    size_t wire;
  } cases[] = {{"bucket_20000", 20000, 20020}, {"bucket_empty", 0, 4}, {"bucket_8192", 8192, 8196}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oracle);
    Raw r{cbxtest::pattern(c.len)};
    Bytes got = encode([&](XDR* x) { return xdr_wrapbucket(x, &r, reinterpret_cast<xdrproc_t>(raw_codec)); });
    EXPECT_EQ(got.size(), c.wire);
    EXPECT_EQ(got, oracle(c.oracle));
    Decoder d(got);
    Raw back{Bytes(c.len)};
    ASSERT_TRUE(xdr_wrapbucket(&d.x, &back, reinterpret_cast<xdrproc_t>(raw_codec)));
    EXPECT_EQ(back.data, r.data);
    EXPECT_EQ(d.pos(), got.size());
  }
  // Words and strings through the wrapping stream.
  auto codec = [](XDR* x, void* p) -> bool_t {
    auto* v = static_cast<std::pair<u_int, char*>*>(p);
    return xdr_u_int(x, &v->first) && xdr_string(x, &v->second, 100);
  };
  std::pair<u_int, char*> v{0x01020304, const_cast<char*>("hello")};
  Bytes got = encode([&](XDR* x) {
    // The unary plus turns the captureless lambda into a plain function pointer, which the cast to
    // xdrproc_t needs.
    return xdr_wrapbucket(x, &v, reinterpret_cast<xdrproc_t>(+codec));
  });
  // The leading 16 counts the integer (4), the string length (4) and "hello" padded from 5 to 8
  // bytes.
  EXPECT_EQ(got, Bytes({0, 0, 0, 16, 1, 2, 3, 4, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  Decoder d(got);
  std::pair<u_int, char*> back{0, nullptr};
  ASSERT_TRUE(xdr_wrapbucket(&d.x, &back, reinterpret_cast<xdrproc_t>(+codec)));
  EXPECT_EQ(back.first, 0x01020304u);
  EXPECT_STREQ(back.second, "hello");
  // Decoding into a null pointer made xdr_string allocate the text, so it is freed here.
  free(back.second);
}

Bytes bucket(uint32_t n) {
  Bytes b = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)};
  // The payload is padded to whole words: n = 9001 gives 9004 bytes after the length word, so the
  // stream really holds all that it announces.
  b.resize(4 + ((n + 3) & ~3u), 0x11);
  return b;
}

TEST(Bucket, ReaderLimitsAndEnd) {
  for (uint32_t n : {9000u, 9001u}) {
    SCOPED_TRACE(n);
    Decoder d(bucket(n));
    // Both streams are complete, so the failure at 9001 comes from the 9000-byte limit and not
    // from missing data.
    Raw r{Bytes(n)};
    EXPECT_EQ(xdr_wrapbucket(&d.x, &r, reinterpret_cast<xdrproc_t>(raw_codec)), n <= 9000);
  }
  // A 0 word where a further bucket is expected ends the data: a record
  // that wants more fails.
  Bytes b = bucket(4);
  b.insert(b.end(), {0, 0, 0, 0});
  Decoder d(b);
  // Asks for 8 bytes where the first bucket holds 4, which forces the reader on to the 0 word.
  Raw r{Bytes(8)};
  EXPECT_FALSE(xdr_wrapbucket(&d.x, &r, reinterpret_cast<xdrproc_t>(raw_codec)));
}

TEST(Bucket, FastBytes) {
  std::vector<char> buf(64);
  XDR enc;
  xdrmem_create(&enc, buf.data(), 64, XDR_ENCODE);
  uint32_t count = 10;
  char copy[16];
  // On an encoding stream the call returns null and also clears the count.
  EXPECT_EQ(xdr_fastbytes(&enc, copy, &count), nullptr);
  EXPECT_EQ(count, 0u);
  xdr_destroy(&enc);

  Decoder d(Bytes({0, 0, 0, 3, 'a', 'b', 'c', 0}));
  // The count goes in as the room available and comes out as the length read: 16 becomes 3.
  count = 16;
  char* p = xdr_fastbytes(&d.x, copy, &count);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(memcmp(p, "abc", 3), 0);
  EXPECT_NE(p, copy);  // lent from the memory stream
  Decoder d2(Bytes({0, 0, 0, 3, 'a', 'b', 'c', 0}));
  // Room for 2 bytes is less than the 3 announced, so the call returns null.
  count = 2;
  EXPECT_EQ(xdr_fastbytes(&d2.x, copy, &count), nullptr);
}

TEST(SaveRequest, EncodesTheIdThenTheWriterAndNeverDecodes) {
  save_request req{0x77, [](XDR* x) -> bool_t {
                     u_int w = 0xABCD;
                     return xdr_u_int(x, &w);
                   }};
  CBX_SAVE_args args = &req;
  Bytes got = encode([&](XDR* x) { return xdr_CBX_SAVE_args(x, &args); });
  EXPECT_EQ(got, Bytes({0, 0, 0, 0x77, 0, 0, 0xAB, 0xCD}));
  Decoder d(got);
  save_request in{};
  // The id is read before decoding fails, so it is set and the position stands at 4, with the
  // writer's word unread.
  EXPECT_FALSE(xdr_save_request(&d.x, &in));
  EXPECT_EQ(in.session_id, 0x77u);
  EXPECT_EQ(d.pos(), 4u);
}

}  // namespace
