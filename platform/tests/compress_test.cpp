// Block compressor: byte layout of hand-checked blocks, the size and
// capacity rules, round trips over a corpus, and corrupt input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hostbase/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set of the position table for the three bytes at p (as the format defines it).
unsigned set_of(const uint8_t* p) {
  int32_t x = ((int32_t{p[0]} * 16) ^ p[1]) * 16 ^ p[2];
  return static_cast<unsigned>((x * -417) >> 4) & 0x1FF;
}

// The position table as the format defines it: 512 sets of 8 ways, every
// entry first naming the same 18 bytes, one way counter for all sets.
struct RefTable {
  static constexpr uint8_t init[] = "abcdefghijklmnopqr";
  const uint8_t* entry[4096];
  unsigned way = 0;
  RefTable() {
    for (auto& e : entry) e = init;
  }
  void insert_into(unsigned set, const uint8_t* p) {
    entry[set * 8 + way] = p;
    way = (way + 1) % 8;
  }
  void insert(const uint8_t* p) { insert_into(set_of(p), p); }
};

Bytes compress(const Bytes& in, int32_t cap = -1) {
  if (cap < 0) cap = static_cast<int32_t>(in.size()) + 35;
  Bytes out(static_cast<size_t>(cap));
  int32_t n = cv_compress(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                          static_cast<int32_t>(in.size()), cap);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decompresses into a buffer followed by guard bytes that must stay intact.
int32_t decompress(const Bytes& in, int32_t cap, Bytes* out) {
  Bytes buf(static_cast<size_t>(cap) + 64, 0xA5);
  int32_t n = cv_decompress(reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()),
                            reinterpret_cast<char*>(buf.data()), cap);
  for (size_t i = static_cast<size_t>(cap); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "written past capacity";
  if (n >= 0) out->assign(buf.begin(), buf.begin() + n);
  return n;
}

// The encoder exactly as the block format describes it, one byte and one
// way at a time: the library's encoder must write the same bytes.
Bytes reference_compress(const Bytes& in) {
  RefTable t;
  auto& entry = t.entry;
  auto insert_into = [&](unsigned set, const uint8_t* p) { t.insert_into(set, p); };
  auto insert = [&](const uint8_t* p) { t.insert(p); };
  const size_t n = in.size();
  Bytes out(2, 0);
  size_t ctlpos = 0;
  unsigned ctl = 0, items = 0, pending = 0;
  for (size_t r = 0; r < n;) {
    unsigned best = 0, bestway = 0, set = 0;
    if (r + 18 <= n) {
      set = set_of(&in[r]);
      for (unsigned w = 0; w < 8 && best < 18; ++w) {
        unsigned len = 0;
        while (len < 18 && entry[set * 8 + w][len] == in[r + len]) ++len;
        if (len > best) best = len, bestway = w;
      }
    }
    if (best >= 3) {
      unsigned idx = set * 8 + bestway;
      out.push_back(static_cast<uint8_t>(((idx >> 8) << 4) | (best - 3)));
      out.push_back(static_cast<uint8_t>(idx));
      ctl |= 1u << items;
      if (pending == 1) insert(&in[r - 1]);
      if (pending >= 2) insert(&in[r - 2]), insert(&in[r - 1]);
      insert_into(set, &in[r]);
      pending = 0;
      r += best;
    } else {
      out.push_back(in[r]);
      if (++pending >= 3) insert(&in[r - 2]);
      ++r;
    }
    if (++items == 16) {
      out[ctlpos] = static_cast<uint8_t>(ctl), out[ctlpos + 1] = static_cast<uint8_t>(ctl >> 8);
      ctlpos = out.size();
      out.push_back(0), out.push_back(0);
      ctl = items = 0;
    }
  }
  if (items == 0) {
    out.resize(out.size() - 2);
  } else {
    ctl |= 0xFFFFu << items;
    out[ctlpos] = static_cast<uint8_t>(ctl), out[ctlpos + 1] = static_cast<uint8_t>(ctl >> 8);
  }
  if (out.size() > n) return {};
  return out;
}

// The decoder exactly as the block format describes it, one item, one way
// and one byte at a time; the result and, when it is not -1, the bytes.
int32_t reference_decompress(const Bytes& in, int32_t cap, Bytes* out) {
  out->assign(static_cast<size_t>(cap > 0 ? cap : 0), 0);
  uint8_t* o = out->data();
  RefTable t;
  auto& entry = t.entry;
  auto insert_into = [&](unsigned set, const uint8_t* p) { t.insert_into(set, p); };
  auto insert = [&](const uint8_t* p) { t.insert(p); };
  const int64_t n = static_cast<int64_t>(in.size());
  int64_t ip = 0, op = 0;
  unsigned pending = 0;
  while (ip < n) {
    if (op + 288 > cap || n - ip < 2) return -1;
    unsigned ctl = in[ip] | unsigned{in[ip + 1]} << 8;
    ip += 2;
    for (unsigned i = 0; i < 16 && ip < n; ++i) {
      if (ctl >> i & 1) {
        if (n - ip < 2) return -1;
        unsigned len = (in[ip] & 0x0F) + 3u, idx = (in[ip] & 0xF0u) << 4 | in[ip + 1];
        ip += 2;
        const uint8_t* src = entry[idx];
        for (unsigned k = 0; k < len; ++k) o[op + k] = src[k];
        if (pending == 1) insert(o + op - 1);
        if (pending >= 2) insert(o + op - 2), insert(o + op - 1);
        insert_into(idx >> 3, o + op);
        pending = 0;
        op += len;
      } else {
        o[op] = in[ip++];
        if (++pending >= 3) insert(o + op - 2);
        ++op;
      }
    }
    if (op > cap - 288) return -1;
  }
  out->resize(static_cast<size_t>(op));
  return static_cast<int32_t>(op);
}

Bytes read_file(const char* path) {
  Bytes b;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[65536];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + k);
    std::fclose(f);
  }
  return b;
}

Bytes text_block(size_t n) {
  static const char* words[] = {"backup ", "save set ", "volume ", "the ", "media ", "index ",
                                "client ", "recover ", "pool ", "\n", "level full ", "2026-12-21 "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes random_block(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Something like an executable: small integers, repeated opcodes and
// pointer-like words.
Bytes binary_block(size_t n) {
  std::mt19937 rng(3);
  Bytes b;
  while (b.size() < n) {
    uint32_t v = (rng() % 4 == 0) ? rng() : (0x00401000u + (rng() % 64) * 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    if (rng() % 3 == 0) {
      static const uint8_t op[] = {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10};
      b.insert(b.end(), op, op + 6);
    }
  }
  b.resize(n);
  return b;
}

TEST(CvCompress, FirstItemCopiesTheInitialText) {
  const std::string s = "abcdefghijklmnopqrabcdefghijklmnopq";
  ASSERT_EQ(s.size(), 35u);
  Bytes in(s.begin(), s.end());
  Bytes out = compress(in, 70);
  unsigned idx = set_of(in.data()) * 8 + 0;
  ASSERT_EQ(idx, 189u * 8);
  Bytes expect = {0x01, 0x00, static_cast<uint8_t>(((idx >> 8) << 4) | 15), static_cast<uint8_t>(idx)};
  for (char c : std::string("abcdefghijklmno")) expect.push_back(static_cast<uint8_t>(c));
  // 2 items in the last group: both literals, the 14 unused bits set.
  expect.push_back(0xFC);
  expect.push_back(0xFF);
  expect.push_back('p');
  expect.push_back('q');
  EXPECT_EQ(out, expect);

  Bytes back;
  ASSERT_EQ(decompress(out, 35 + 288, &back), 35);
  EXPECT_EQ(back, in);
}

TEST(CvCompress, RefusesShortInputsSmallCapacityAndNull) {
  Bytes in34(34, 0), in35(35, 0);
  char out[200];
  EXPECT_EQ(cv_compress(reinterpret_cast<const char*>(in34.data()), out, 34, 200), -1);
  EXPECT_EQ(cv_compress(reinterpret_cast<const char*>(in35.data()), out, 35, 69), -1);  // not above 35 + 34
  EXPECT_GT(cv_compress(reinterpret_cast<const char*>(in35.data()), out, 35, 70), 0);
  EXPECT_EQ(cv_compress(nullptr, out, 100, 200), -1);
}

TEST(CvCompress, ZerosBecomeLiteralsThenLongCopies) {
  Bytes in(1000, 0);
  Bytes out = compress(in);
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.size(), 140u);
  // First group: three literals (the initial text never matches zeros),
  // then copies; every copy of the first group has length 18 except where
  // the run's own pattern is not yet 18 long.
  unsigned ctl = out[0] | (out[1] << 8);
  EXPECT_EQ(ctl & 0x7, 0u);
  EXPECT_EQ(out[2], 0);
  size_t p = 5, long_copies = 0;
  for (int i = 3; i < 16; ++i) {
    ASSERT_TRUE(ctl & (1u << i)) << i;
    if ((out[p] & 0x0F) == 15) ++long_copies;
    p += 2;
  }
  EXPECT_GE(long_copies, 10u);
  Bytes back;
  ASSERT_EQ(decompress(out, 1000 + 288, &back), 1000);
  EXPECT_EQ(back, in);
}

// The encoder's output is fixed by the format (longest match, lowest way
// among equals): byte for byte the reference's, on real files and on
// synthetic blocks, at sizes around the group and end-of-input limits.
TEST(CvCompress, WritesTheBytesTheFormatPrescribes) {
  std::vector<std::pair<std::string, Bytes>> sources = {
      {"licence", read_file("/usr/share/common-licenses/GPL-3")},
      {"program", read_file("/proc/self/exe")},
      {"text", text_block(70000)},
      {"binary", binary_block(70000)},
      {"zeros", Bytes(70000, 0)},
  };
  // Words that share their first three bytes and differ after 3 to 20
  // bytes: many ways of a set pass the three-byte test with different
  // lengths, and equal lengths in several ways pick the lowest.
  Bytes prefixed;
  std::mt19937 rng(5);
  while (prefixed.size() < 70000) {
    // (the third also matches the table's initial text for up to 12 bytes)
    const std::string heads[] = {"the", "thf", std::string("abcdefghijkl", 3 + rng() % 10), std::string(3, '\0')};
    const std::string& h = heads[rng() % 4];
    prefixed.insert(prefixed.end(), h.begin(), h.end());
    for (unsigned k = 0, tail = rng() % 18; k < tail; ++k) prefixed.push_back(static_cast<uint8_t>('a' + k));
    prefixed.push_back(static_cast<uint8_t>('A' + rng() % 4));
  }
  sources.emplace_back("shared prefixes", prefixed);
  Bytes periodic(70000);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>("abcdefghijklmnopq"[i % 17]);
  sources.emplace_back("periodic", periodic);
  size_t compared = 0;
  for (const auto& [name, data] : sources) {
    if (data.size() < 70000) continue;
    for (size_t n : {35u, 36u, 53u, 287u, 288u, 289u, 306u, 1000u, 8192u, 65536u}) {
      for (size_t off : {size_t{0}, size_t{777}, data.size() - n}) {
        Bytes block(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
        EXPECT_EQ(compress(block), reference_compress(block)) << name << " at " << off << ", " << n << " bytes";
        ++compared;
      }
    }
  }
  EXPECT_GE(compared, 100u);
}

TEST(CvCompress, RandomDataDoesNotCompress) {
  for (size_t n : {35u, 100u, 4096u, 65536u}) EXPECT_TRUE(compress(random_block(n)).empty()) << n;
}

TEST(CvCompress, RoundTripsTextBinariesAndZeros) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases;
  for (size_t n : {8192u, 16384u, 32768u, 65536u, 1000u, 287u, 289u, 4099u}) {
    cases.push_back({"text", text_block(n)});
    cases.push_back({"binary", binary_block(n)});
    cases.push_back({"zeros", Bytes(n, 0)});
  }
  for (const auto& c : cases) {
    Bytes out = compress(c.data);
    ASSERT_FALSE(out.empty()) << c.name << " " << c.data.size();
    EXPECT_LT(out.size(), c.data.size());
    Bytes back;
    ASSERT_EQ(decompress(out, static_cast<int32_t>(c.data.size()) + 288, &back),
              static_cast<int32_t>(c.data.size()))
        << c.name << " " << c.data.size();
    EXPECT_EQ(back, c.data) << c.name << " " << c.data.size();
  }
}

// The early decision: a block cv_compress makes comes out byte for byte the
// same; a block that has not shrunk after the probe is given up there,
// without writing the rest of the output.
TEST(CvCompressEarly, SameBlocksAsCvCompressAndRandomGivenUpAtTheProbe) {
  auto early = [](const Bytes& in, int32_t probe, Bytes* out) {
    const int32_t cap = static_cast<int32_t>(in.size()) + 35;
    out->assign(static_cast<size_t>(cap), 0xA5);
    return cv_compress_early(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out->data()),
                             static_cast<int32_t>(in.size()), cap, probe);
  };
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases;
  for (size_t n : {35u, 287u, 4099u, 8192u, 65536u}) {
    cases.push_back({"text", text_block(n)});
    cases.push_back({"binary", binary_block(n)});
    cases.push_back({"zeros", Bytes(n, 0)});
  }
  Bytes licence = read_file("/usr/share/common-licenses/GPL-3");
  licence.resize(std::min<size_t>(licence.size(), 65536));
  cases.push_back({"licence", licence});
  for (const auto& c : cases) {
    const Bytes want = compress(c.data);
    for (int32_t probe : {0, 4096}) {
      Bytes out;
      const int32_t n = early(c.data, probe, &out);
      ASSERT_EQ(n, want.empty() ? -1 : static_cast<int32_t>(want.size())) << c.name << " " << c.data.size();
      out.resize(n < 0 ? 0 : static_cast<size_t>(n));
      EXPECT_EQ(out, want) << c.name << " " << c.data.size() << " probe " << probe;
    }
  }
  for (size_t n : {8192u, 65536u}) {
    Bytes out;
    EXPECT_EQ(early(random_block(n), 4096, &out), -1) << n;
    // Given up within a group of the probe: nothing written past it.
    for (size_t i = 4096 + 2 * 288; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << n << " written at " << i;
  }
  // The price of deciding early: a block whose first 4 KiB do not shrink is
  // kept whole even when its rest would have made it smaller.
  Bytes mixed = random_block(4096);
  mixed.resize(65536, 0);
  Bytes out;
  EXPECT_FALSE(compress(mixed).empty());
  EXPECT_EQ(early(mixed, 4096, &out), -1);
  EXPECT_GT(early(mixed, 0, &out), 0);
}

TEST(CvDecompress, CapacityMustExceedTheSizeBy288) {
  Bytes in = text_block(9000);
  Bytes out = compress(in);
  ASSERT_FALSE(out.empty());
  Bytes back;
  EXPECT_EQ(decompress(out, 9512, &back), 9000);
  EXPECT_EQ(back, in);
  EXPECT_EQ(decompress(out, 9200, &back), -1);
  EXPECT_EQ(decompress(out, 9287, &back), -1);
  EXPECT_EQ(decompress(out, 9288, &back), 9000);
}

TEST(CvDecompress, EmptyNullAndTruncatedInput) {
  char out[400];
  EXPECT_EQ(cv_decompress(nullptr, 10, out, 400), -1);
  EXPECT_EQ(cv_decompress("", 0, out, 400), 0);
  Bytes in = text_block(5000);
  Bytes c = compress(in);
  ASSERT_GT(c.size(), 40u);
  Bytes back;
  // Cutting the block anywhere inside an item makes it run past the end or
  // end early; either way nothing is written past the capacity.
  for (size_t cut : {c.size() - 1, c.size() - 2, size_t{1}, size_t{3}}) {
    Bytes t(c.begin(), c.begin() + static_cast<long>(cut));
    int32_t n = decompress(t, 5000 + 288, &back);
    EXPECT_NE(n, 5000) << cut;
  }
  // A lone control byte cannot be read.
  EXPECT_EQ(decompress(Bytes{0x00}, 400, &back), -1);
}

TEST(CvDecompress, GarbageNeverWritesPastTheCapacity) {
  std::mt19937 rng(11);
  Bytes back;
  for (int i = 0; i < 300; ++i) {
    Bytes g = random_block(1 + rng() % 3000, static_cast<unsigned>(i + 100));
    int32_t cap = static_cast<int32_t>(rng() % 4000);
    int32_t n = decompress(g, cap, &back);
    EXPECT_LE(n, cap);
  }
}

// Any block, well-formed or not, decodes to the result and the bytes of the
// one-item-at-a-time decoder: compressed real files, the same with bytes
// changed (other copies, lengths and control bits), and random blocks.
TEST(CvDecompress, DecodesAnyBlockAsTheFormatPrescribes) {
  std::vector<Bytes> blocks;
  for (const char* path : {"/usr/share/common-licenses/GPL-3", "/usr/bin/bash"}) {
    Bytes all = read_file(path);
    for (size_t off = 0; off + 9000 <= all.size() && blocks.size() < 12; off += 100000) {
      Bytes c = compress(Bytes(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off) + 9000));
      if (!c.empty()) blocks.push_back(c);
    }
  }
  blocks.push_back(compress(Bytes(5000, 0)));
  ASSERT_GE(blocks.size(), 4u) << "no real files to compress";
  std::mt19937 rng(5);
  const size_t real = blocks.size();
  for (size_t b = 0; b < real; ++b)
    for (int k = 0; k < 20; ++k) {
      Bytes m = blocks[b];
      for (int j = 0; j < 1 + k; ++j) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      blocks.push_back(m);
    }
  for (int i = 0; i < 40; ++i) blocks.push_back(random_block(1 + rng() % 3000, static_cast<unsigned>(i + 500)));
  for (const Bytes& b : blocks) {
    for (int32_t cap : {static_cast<int32_t>(b.size() * 9 + 288), static_cast<int32_t>(rng() % 20000)}) {
      Bytes want, got;
      int32_t n = reference_decompress(b, cap, &want);
      ASSERT_EQ(decompress(b, cap, &got), n) << b.size() << " bytes, capacity " << cap;
      if (n >= 0) {
        ASSERT_EQ(got, want) << b.size() << " bytes, capacity " << cap;
      }
    }
  }
}

}  // namespace
