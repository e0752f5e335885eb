// LZW reader against the output of Debian's ncompress (`compress -b 12`),
// with gzip decoding the same files as an independent check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hostbase/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets its own temporary directory, and the helpers pass data to the external programs
// through files in it. The file names are fixed, so a second call of a helper overwrites the files
// of the first; calls within one test must run one after another.
class LzwFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lzw_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // The stream is flushed and closed when the function returns, so a command started afterwards
  // sees the whole file.
  static void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  }
  // `compress -b 12` output of `data`.
  Bytes compressed(const Bytes& data) {
    std::string in = dir_ + "/in", z = dir_ + "/in.Z";
    write_file(in, data);
    std::string cmd = "compress -b 12 -c '" + in + "' > '" + z + "'";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 2) << cmd;  // 2: the output was not smaller
    return read_file(z);
  }
  Bytes gunzip(const Bytes& z) {
    std::string zf = dir_ + "/g.Z", out = dir_ + "/g.out";
    write_file(zf, z);
    EXPECT_EQ(std::system(("gzip -dc < '" + zf + "' > '" + out + "'").c_str()), 0);
    return read_file(out);
  }

  std::string dir_;
};

// The fixed seed gives the same repetitive text on every run. The loop can overshoot n by part of
// a word, which resize cuts off.
Bytes text(size_t n) {
  std::mt19937 rng(5);
  static const char* w[] = {"alpha ", "beta ", "gamma ", "delta\n", "save ", "set ", "volume "};
  std::string s;
  while (s.size() < n) s += w[rng() % 7];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes random_bytes(size_t n) {
  std::mt19937 rng(9);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

TEST_F(LzwFiles, DecodesNcompressOutputLikeGzip) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"short text", text(100)},
      {"text", text(50000)},
      {"zeros", Bytes(200000, 0)},
      {"random", random_bytes(30000)},
      // Over 1 MB: the code width reaches 12 bits and the table is cleared
      // many times.
      {"big text", text(1300000)},
      {"big random", random_bytes(1100000)},
      {"one byte", Bytes{'x'}},
  };
  for (const auto& c : cases) {
    Bytes z = compressed(c.data);
    ASSERT_GT(z.size(), 3u) << c.name;
    ASSERT_EQ(z[0], 0x1F) << c.name;
    ASSERT_EQ(z[1], 0x9D) << c.name;
    ASSERT_EQ(z[2], 0x80 | 12) << c.name;  // block mode, 12 bits
    // gzip confirms that the compressed file holds the original data, so a mismatch further down
    // points at dcmprss and not at the input.
    EXPECT_EQ(gunzip(z), c.data) << c.name;

    Bytes out(c.data.size() + 16, 0xEE);
    // dcmprss takes the bare code stream, hence the skip over the three header bytes checked
    // above. The limit is exactly the original size; the 16 extra bytes of 0xEE would show a write
    // past it.
    int32_t n = dcmprss(reinterpret_cast<const char*>(z.data()) + 3, static_cast<int32_t>(z.size() - 3),
                        reinterpret_cast<char*>(out.data()), static_cast<int32_t>(c.data.size()));
    ASSERT_EQ(n, static_cast<int32_t>(c.data.size())) << c.name;
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin())) << c.name;
    EXPECT_EQ(out[c.data.size()], 0xEE) << c.name;
  }
}

TEST_F(LzwFiles, SmallLimitReportsMoreAndWritesOnlyTheLimit) {
  Bytes data = text(20000);
  Bytes z = compressed(data);
  for (int32_t limit : {1, 100, 19999}) {
    Bytes out(static_cast<size_t>(limit) + 32, 0xEE);
    int32_t n = dcmprss(reinterpret_cast<const char*>(z.data()) + 3, static_cast<int32_t>(z.size() - 3),
                        reinterpret_cast<char*>(out.data()), limit);
    // A result above the limit is how the caller learns that output was left over. Even 19999, one
    // byte short of the data, has to report it.
    EXPECT_GT(n, limit);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + limit, out.begin()));
    for (size_t i = static_cast<size_t>(limit); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << limit;
  }
}

TEST(Dcmprss, HandBuiltCodes) {
  // 9-bit codes, least significant bit first: 'a', 'b', 257 ("ab"), 259
  // (not yet defined: "ab" + "a").
  auto pack = [](std::vector<int> codes) {
    Bytes b;
    uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
      acc |= static_cast<uint32_t>(c) << bits;
      bits += 9;
      // Fewer than 8 bits are left over from the previous code, so adding 9 never puts more than
      // 16 in the accumulator. The four codes below make 36 bits: four full bytes and a fifth with
      // the last 4 bits.
      while (bits >= 8) {
        b.push_back(static_cast<uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) b.push_back(static_cast<uint8_t>(acc));
    return b;
  };
  // Decoding goes: 'a' gives "a"; 'b' gives "b" and defines 257 as "ab"; 257 gives "ab" and
  // defines 258 as "ba"; 259 is the entry about to be defined, so it is the previous string plus
  // its own first letter, "aba". That makes 1 + 1 + 2 + 3 = 7 bytes.
  Bytes in = pack({'a', 'b', 257, 259});
  char out[32] = {};
  EXPECT_EQ(dcmprss(reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), out, 32), 7);
  EXPECT_EQ(std::string(out, 7), "ababab" "a");
  // The limit and a missing first code.
  EXPECT_EQ(dcmprss(reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), out, 0), 0);
  EXPECT_EQ(dcmprss(reinterpret_cast<const char*>(in.data()), 0, out, 32), 0);
  // A code beyond the next free one ends decoding.
  Bytes bad = pack({'a', 300, 'b'});
  // After 'a' the next free code is 257, so 300 cannot be valid. The byte already decoded is kept
  // and counted, and 'b' is never reached.
  EXPECT_EQ(dcmprss(reinterpret_cast<const char*>(bad.data()), static_cast<int32_t>(bad.size()), out, 32), 1);
}

TEST(Dcmprss, GarbageStaysInsideTheLimit) {
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    Bytes g(1 + rng() % 5000);
    for (auto& c : g) c = static_cast<uint8_t>(rng());
    int32_t limit = static_cast<int32_t>(rng() % 20000);
    Bytes out(static_cast<size_t>(limit) + 16, 0xEE);
    // The result is ignored because random input may decode to any length. Only the guard bytes
    // behind the limit matter, also when the limit comes out as 0.
    dcmprss(reinterpret_cast<const char*>(g.data()), static_cast<int32_t>(g.size()),
            reinterpret_cast<char*>(out.data()), limit);
    for (size_t k = static_cast<size_t>(limit); k < out.size(); ++k) ASSERT_EQ(out[k], 0xEE);
  }
}

}  // namespace
