// ASDF sections: plain and chunked framing byte for byte against the Python
// encoder, reading into aligned buffers, the write chunk size, bad streams.
#include <callnet/xdrfr.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/savefile.h>

#include "cbx_test_util.h"

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::oracle;
using cbxtest::Recorder;

namespace {

// A section in memory with 8 writable bytes in front of it.
struct Section {
  Section(uint32_t type, const Bytes& data) : mem(8 + 8 + data.size() + 8, 0xEE) {
    asdf_hdr h{type, static_cast<uint32_t>(data.size())};
    memcpy(mem.data() + 8, &h, 8);
    memcpy(mem.data() + 16, data.data(), data.size());
  }
  asdf_hdr* hdr() { return reinterpret_cast<asdf_hdr*>(mem.data() + 8); }
  Bytes mem;
};

struct Buffer {
  ~Buffer() { free(raw); }
  char* raw = nullptr;
  char* aligned = nullptr;
  uint32_t size = 0;
};

class Asdf : public ::testing::Test {
 protected:
  void SetUp() override { cbx_sc_init(cbx_getsc()); }
};

TEST_F(Asdf, PlainSectionsMatchTheLayoutAndReadBack) {
  Section s(5, {'a', 'b', 'c'});
  Recorder r;
  ASSERT_EQ(asdf_write_section(&r.x, 0, s.hdr(), nullptr), 1);
  EXPECT_EQ(r.bytes, oracle("asdf_type5"));

  Decoder d(r.bytes);
  Buffer b;
  asdf_hdr* h = nullptr;
  ASSERT_EQ(asdf_read_section(&d.x, 1, &h, &b.raw, &b.aligned, &b.size), 1);
  EXPECT_EQ(h->type, 5u);
  EXPECT_EQ(h->length, 3u);
  EXPECT_EQ(memcmp(h + 1, "abc", 3), 0);
  EXPECT_EQ(d.pos(), 12u);
  // A fresh buffer: 65592 bytes, the header slot on an 8192-byte boundary.
  EXPECT_EQ(b.size, 65592u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 8192, 0u);
  EXPECT_EQ(reinterpret_cast<char*>(h), b.aligned + 56);
  EXPECT_GE(b.aligned, b.raw);
  EXPECT_LE(b.aligned + b.size, b.raw + b.size + 8192);

  // The separate payload: whole words, then the last bytes padded.
  asdf_hdr hs{0x34, 6};
  Recorder r2;
  ASSERT_EQ(asdf_write_section(&r2.x, 0, &hs, "ABCDEF"), 1);
  EXPECT_EQ(r2.bytes, oracle("asdf_separate"));
  EXPECT_EQ(r2.puts, (std::vector<u_int>{8, 4, 4}));
}

TEST_F(Asdf, ChunkedSectionsGoInPiecesAndReadBack) {
  struct Case {
    const char* oracle;
    uint32_t type;
    size_t len;
    uint32_t allowance;
    std::vector<u_int> pieces;  // piece lengths as framed
  } cases[] = {
      {"asdf_chunked_20000", 0x34, 20000, 4, {8196, 8192, 3620}},
      {"asdf_chunked_small", 0x22, 10, 8, {18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oracle);
    Bytes data = cbxtest::pattern(c.len);
    Section s(c.type, data);
    Recorder r;
    ASSERT_EQ(asdf_write_section(&r.x, c.allowance, s.hdr(), nullptr), 1);
    Bytes want = oracle(c.oracle);
    EXPECT_EQ(r.bytes, want);
    // The end section follows; a chunked reader takes its 0 as the end.
    asdf_hdr end{0, 0};
    ASSERT_EQ(asdf_write_section(&r.x, 0, &end, nullptr), 1);

    Decoder d(r.bytes);
    Buffer b;
    asdf_hdr* h = nullptr;
    ASSERT_EQ(asdf_read_section(&d.x, 0, &h, &b.raw, &b.aligned, &b.size), 1);
    EXPECT_EQ(h->type, c.type);
    ASSERT_EQ(h->length, c.len);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(h + 1), reinterpret_cast<uint8_t*>(h + 1) + c.len), data);
    EXPECT_EQ(d.pos(), want.size());
    ASSERT_EQ(asdf_read_section(&d.x, 0, &h, &b.raw, &b.aligned, &b.size), 1);
    EXPECT_EQ(h->type, 0u);
    EXPECT_EQ(h->length, 0u);
    EXPECT_EQ(d.pos(), want.size() + 4);
  }
  // A separate data pointer cannot be chunked; nor an allowance that is no
  // multiple of 4.
  asdf_hdr h{1, 4};
  Recorder r;
  EXPECT_EQ(asdf_write_section(&r.x, 4, &h, "abcd"), 0);
  Section s(1, {1, 2, 3, 4});
  EXPECT_EQ(asdf_write_section(&r.x, 6, s.hdr(), nullptr), 0);
  EXPECT_TRUE(r.bytes.empty());
}

TEST_F(Asdf, SavefileFiniWritesTheEndSectionAndChecksum) {
  Recorder r;
  checksum sum = 0xDEADBEEF;
  ASSERT_EQ(savefile_fini(&r.x, 1, &sum), 1);
  EXPECT_EQ(r.bytes, oracle("savefile_fini"));
  // Read back by a chunked reader, which consumes the type word.
  Decoder d(r.bytes);
  Buffer b;
  asdf_hdr* h = nullptr;
  ASSERT_EQ(asdf_read_section(&d.x, 0, &h, &b.raw, &b.aligned, &b.size), 1);
  EXPECT_EQ(h->type, 0u);
  checksum back = 0;
  ASSERT_EQ(savefile_fini(&d.x, 0, &back), 1);
  EXPECT_EQ(back, 0xDEADBEEFu);
  // The end-of-file hook of a direct save runs after it.
  static int ends;
  ends = 0;
  cbx_getsc()->sf_end_fn = []() -> int32_t { return ++ends, 1; };
  Recorder r2;
  ASSERT_EQ(savefile_fini(&r2.x, 1, &sum), 1);
  EXPECT_EQ(ends, 1);
  cbx_getsc()->sf_end_fn = nullptr;
}

TEST_F(Asdf, FailedSessionsAndRefusedWrites) {
  Section s(5, {1});
  Recorder r;
  cbx_getsc()->failed = 1;
  EXPECT_EQ(asdf_write_section(&r.x, 0, s.hdr(), nullptr), 0);
  EXPECT_EQ(check_ss_cutoff(&r.x), 0);
  cbx_getsc()->failed = 0;
  EXPECT_EQ(check_ss_cutoff(&r.x), 1);
  // A direct session past its cut-off cannot continue yet.
  cbx_get_t()->direct = 1;
  cbx_getsc()->nbytes = cbx_getsc()->cutoff;
  EXPECT_EQ(check_ss_cutoff(&r.x), 0);
  cbx_get_t()->direct = 0;
  EXPECT_TRUE(r.bytes.empty());
  Recorder refusing;
  refusing.refuse = true;
  Section s2(5, {1});
  EXPECT_EQ(asdf_write_section(&refusing.x, 0, s2.hdr(), nullptr), 0);
  // An immediate section without an immediate save fails.
  Section s3(5, {1});
  EXPECT_EQ(asdf_write_section(&r.x, 0, s3.hdr(), ASDF_IMMEDIATE), 0);
}

Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws)
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

TEST_F(Asdf, BadStreamsAreRefused) {
  struct Case {
    const char* what;
    int32_t plain;
    Bytes bytes;
  } cases[] = {
      {"length that wraps with its header", 1, words({5, 0xFFFFFFF0u})},
      {"length above the cap", 1, words({5, ASDF_MAX_SECTION + 1})},
      {"first piece shorter than the header", 0, words({1, 4, 5, 4, 0})},
      {"first piece longer than the section", 0, words({1, 16, 5, 4, 0, 0})},
      {"later piece longer than what remains", 0, words({1, 8, 5, 4, 1, 8, 0, 0})},
      {"short data", 1, words({5, 8, 0})},
      {"short header", 1, words({5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d(c.bytes);
    Buffer b;
    asdf_hdr* h = nullptr;
    EXPECT_EQ(asdf_read_section(&d.x, c.plain, &h, &b.raw, &b.aligned, &b.size), 0);
  }
}

TEST_F(Asdf, ReadBuffersGrowAndAreReused) {
  Buffer b;
  ASSERT_EQ(alloc_buffer(10, &b.raw, &b.aligned, &b.size), 1);
  EXPECT_EQ(b.size, 12u);
  char* first = b.aligned;
  ASSERT_EQ(alloc_buffer(12, &b.raw, &b.aligned, &b.size), 1);
  EXPECT_EQ(b.aligned, first);
  // Without alignment the buffer is the raw one.
  char* plain = nullptr;
  uint32_t psize = 0;
  ASSERT_EQ(alloc_buffer(100, &plain, &plain, &psize), 1);
  EXPECT_EQ(psize, 100u);
  free(plain);
  // A section larger than the buffer reallocates it, aligned.
  Bytes big(70000, 7);
  Section s(9, big);
  Recorder r;
  ASSERT_EQ(asdf_write_section(&r.x, 0, s.hdr(), nullptr), 1);
  Decoder d(r.bytes);
  asdf_hdr* h = nullptr;
  ASSERT_EQ(asdf_read_section(&d.x, 1, &h, &b.raw, &b.aligned, &b.size), 1);
  EXPECT_EQ(b.size, 70064u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 8192, 0u);
  EXPECT_EQ(h->length, 70000u);
}

// Run in a fresh process by the test below (the size is settled once).
TEST(AsdfChunkSizeChild, Writes) {
  if (!cbxtest::is_child()) GTEST_SKIP() << "run by AsdfChunkSize";
  const char* want = getenv("CBX_TEST_PUTS");
  ASSERT_NE(want, nullptr);
  size_t len = strtoul(getenv("CBX_TEST_LEN"), nullptr, 10);
  std::string puts;
  for (int round = 0; round < 2; ++round) {
    Section s(0x34, Bytes(len, 1));
    Recorder r;
    ASSERT_EQ(asdf_write_section(&r.x, 0, s.hdr(), nullptr), 1);
    puts.clear();
    for (u_int n : r.puts) puts += std::to_string(n) + ",";
    EXPECT_EQ(puts, want) << "round " << round;
    // Settled: a later change is not seen.
    setenv("CBX_CHUNK_SIZE", "100", 1);
  }
}

TEST(AsdfChunkSize, SettledOncePerProcessFromTheEnvironment) {
  struct Case {
    std::string env;
    const char* len;
    const char* puts;
  } cases[] = {{"CBX_CHUNK_SIZE=1000", "2500", "1000,1000,508,"},
               {"CBX_CHUNK_SIZE=0", "2500", "2508,"},
               {"CBX_CHUNK_SIZE", "2500", "2508,"},
               {"CBX_CHUNK_SIZE", "20000", "16384,3624,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.len);
    EXPECT_EQ(cbxtest::rerun_self("AsdfChunkSizeChild.*", {c.env, std::string("CBX_TEST_LEN=") + c.len,
                                                          std::string("CBX_TEST_PUTS=") + c.puts}),
              0);
  }
}

}  // namespace
