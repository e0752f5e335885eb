// Section filters: byte layouts, the CRC against POSIX cksum, LZW sections
// from compress(1), the chain order, damage checks and the chunk streams.
#include <sys/wait.h>

#include <cstdlib>

#include "helpers.h"
#include "hostbase/compress.h"
#include "internal.h"

namespace {

using xt::be;
using xt::be_at;
using xt::Bytes;
using xt::EngineTest;

// Returns what the shell command wrote to its standard output. The exit status is dropped and a
// failed start gives an empty string, so callers have to check the text itself.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A section built 64 bytes into a buffer, header in host order.
struct Sec {
  std::vector<unsigned char> buf;
  // The 64 bytes in front let a filter put its wrapper header before the section without moving
  // the data. The header takes 8 bytes, so the data starts at 72, and the spare room follows it.
  explicit Sec(uint32_t type, const Bytes& data, size_t room = 1024) : buf(64 + 8 + data.size() + room) {
    auto* h = hdr();
    h->type = type;
    h->length = static_cast<uint32_t>(data.size());
    // An empty vector may hand out a null pointer, which memcpy must not be given.
    if (!data.empty()) std::memcpy(buf.data() + 72, data.data(), data.size());
  }
  asdf_hdr* hdr() { return reinterpret_cast<asdf_hdr*>(buf.data() + 64); }
};

// Copies n raw bytes starting at the header itself; the caller must know that so many lie within
// the buffer.
Bytes bytes_of(const asdf_hdr* h, size_t n) {
  auto* p = reinterpret_cast<const unsigned char*>(h);
  return Bytes(p, p + n);
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text_bytes(size_t n) {
  Bytes t = xt::read_file("/usr/share/common-licenses/GPL-3");
  // Without the licence file a run of one letter stands in. It also keeps t from being empty,
  // which would make the loop below run forever.
  if (t.empty()) t.assign(50000, 'a');
  Bytes out;
  while (out.size() < n) out.insert(out.end(), t.begin(), t.end());
  out.resize(n);
  return out;
}

// Both ways of the CRC against GNU cksum: every length up to 64 (the folding
// way's first block), the lengths around its 16- and 64-byte steps, random
// lengths up to 70000, each also from an odd start address.
TEST_F(EngineTest, CrcMatchesPosixCksum) {
  // The fixed seed gives the same lengths on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 64; ++n) lengths.push_back(n);
  for (uint32_t n : {79u, 80u, 127u, 128u, 129u, 191u, 255u, 256u, 65535u, 65536u, 70000u}) lengths.push_back(n);
  for (int i = 0; i < 30; ++i) lengths.push_back(rng() % 70001);
  std::string f = path("cksum.in");
  // cksum once over all lengths: one process per length file.
  std::string script;
  std::vector<Bytes> inputs;
  for (size_t i = 0; i < lengths.size(); ++i) {
    inputs.push_back(xt::random_bytes(lengths[i], lengths[i] + 1));
    xt::write_file(f + std::to_string(i), inputs.back());
    // The commands run in the order of the lengths, so the output lines can be matched to the
    // inputs by position.
    script += "cksum < '" + f + std::to_string(i) + "'; ";
  }
  std::string out = run(script);
  ASSERT_FALSE(out.empty()) << "cksum did not run";
  const char* at = out.c_str();
  if (!xfer::crc_has_clmul()) std::fprintf(stderr, "no carry-less multiply here: the table way only\n");
  for (size_t i = 0; i < lengths.size(); ++i) {
    char* end = nullptr;
    // A line of cksum output starts with the CRC, followed by the byte count. The number is parsed
    // here, and the search for the newline then skips the count.
    const unsigned long want = std::strtoul(at, &end, 10);
    ASSERT_NE(end, at) << "cksum output ends early";
    at = std::strchr(end, '\n');
    ASSERT_NE(at, nullptr);
    ++at;
    const Bytes& b = inputs[i];
    const uint32_t n = lengths[i];
    // Three bytes in front move the data off the allocation's aligned start, so the same bytes are
    // summed from an odd address.
    Bytes odd(n + 3);
    std::copy(b.begin(), b.end(), odd.begin() + 3);
    // Checks the ordinary entry point, which picks its own way; the loop below asks for the two
    // ways by name.
    EXPECT_EQ(posix_crc(b.data(), n), want) << "length " << n;
    for (auto way : {xfer::CrcPath::table, xfer::CrcPath::clmul}) {
      EXPECT_EQ(xfer::crc_by(way, b.data(), n), want) << "length " << n << " way " << int(way);
      EXPECT_EQ(xfer::crc_by(way, odd.data() + 3, n), want) << "length " << n << " way " << int(way) << ", odd start";
    }
  }
}

TEST_F(EngineTest, CrcWrapperLayoutCoversNBytesFromTheHeader) {
  Bytes data = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};
  Sec s(0x3400, data);
  asdf_hdr* out = crc_filter(s.hdr(), nullptr, nullptr, nullptr);
  // The wrapper is built in place: 8 bytes of header and 4 of CRC go in front of the section at
  // 64, so the result starts at 52.
  ASSERT_EQ(reinterpret_cast<unsigned char*>(out), s.buf.data() + 52);
  EXPECT_EQ(out->type, 0x1700u);
  // 4 bytes of CRC, 8 of inner header and 12 of data.
  EXPECT_EQ(out->length, 24u);
  Bytes inner = cat(be({0x3400, 12}), data);
  uint32_t crc = posix_crc(inner.data(), 12);  // N = 12 bytes: header and the first 4 data bytes
  // The outer header stays in host order, here with the low byte first, while the CRC and the
  // inner header are already big-endian.
  EXPECT_EQ(bytes_of(out, 32), cat(cat(Bytes{0, 0x17, 0, 0, 24, 0, 0, 0}, be({crc})), inner));

  // Four data bytes: only the big-endian type word is covered.
  Sec four(0x3400, Bytes{1, 2, 3, 4});
  asdf_hdr* o4 = crc_filter(four.hdr(), nullptr, nullptr, nullptr);
  Bytes type_be = be({0x3400});
  EXPECT_EQ(be_at(bytes_of(o4, 12), 8), posix_crc(type_be.data(), 4));
}

TEST_F(EngineTest, CrcLeavesTheLastEightDataBytesUnchecked) {
  Bytes data = xt::random_bytes(100, 7);
  // The CRC covers 100 bytes counted from the inner header: 8 of header and the data bytes 0 to
  // 91. Positions 91 and 92 therefore sit on either side of its end.
  for (size_t pos : {size_t{0}, size_t{91}, size_t{92}, size_t{99}}) {
    Sec s(0x3400, data);
    asdf_hdr* out = crc_filter(s.hdr(), nullptr, nullptr, nullptr);
    // Data starts at 20 in the wrapped section: 8 of outer header, 4 of CRC and 8 of inner header.
    reinterpret_cast<unsigned char*>(out)[20 + pos] ^= 0x40;
    save_handle h;
    xfer_handle_init(&h, -1, 1);
    asdf_hdr* in = crc_check_section(out, nullptr, &h);
    // A CRC mismatch does not withhold the section; the damage shows in the handle's status alone.
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->type, 0x3400u);
    EXPECT_EQ(in->length, 100u);
    // Bytes 92..99 are outside the N bytes the stored CRC covers.
    EXPECT_EQ(h.status, pos < 92 ? ASM_WARN : ASM_DONE) << "damaged data byte " << pos;
  }
}

TEST_F(EngineTest, ScramblingLayoutAndUndo) {
  Bytes data = xt::random_bytes(13, 3);
  Sec s(0x3400, data);
  asdf_hdr* out = xlate_filter(s.hdr(), nullptr, nullptr, nullptr);
  EXPECT_EQ(out->type, 0x1400u);
  // 8 bytes of inner header and 13 of data. The inner header itself is stored unscrambled in
  // big-endian order.
  EXPECT_EQ(out->length, 21u);
  Bytes got = bytes_of(out, 16 + 13);
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 16), be({0x3400, 13}));
  // One 4-byte pattern repeated from the first data byte.
  Bytes x(13);
  // XOR of the output with the input leaves the pattern that was laid over the data.
  for (size_t i = 0; i < 13; ++i) x[i] = got[16 + i] ^ data[i];
  for (size_t i = 4; i < 13; ++i) EXPECT_EQ(x[i], x[i - 4]);
  // An all-zero pattern would pass the repeat check too, so this makes sure the data was changed.
  EXPECT_NE(x[0] | x[1] | x[2] | x[3], 0);
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  asdf_hdr* in = unxlate_section(out, nullptr, &h);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->type, 0x3400u);
  // The inner header must come back in host order, ready for the next step of the engine.
  EXPECT_EQ(bytes_of(in, 8 + 13), cat(Bytes{0, 0x34, 0, 0, 13, 0, 0, 0}, data));
}

TEST_F(EngineTest, CompressWrapperLayout) {
  Bytes data = text_bytes(5000);
  Sec s(0x3400, data);
  std::vector<unsigned char> obuf(64 + 8 + 5000 + 600);
  auto* o = reinterpret_cast<asdf_hdr*>(obuf.data() + 56);
  // The length is set before the call to tell how much room the output has, and holds the wrapped
  // length afterwards.
  o->length = 5000 + 464;
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  asdf_hdr* out = compress_filter(s.hdr(), o, &h, nullptr);
  // Getting the output section back means the compressed form was taken; the next test relies on
  // the same sign.
  ASSERT_EQ(out, o);
  EXPECT_EQ(out->type, 0x1600u);
  // The outer length counts the 8 bytes of the inner header along with the compressed data.
  uint32_t csize = out->length - 8;
  EXPECT_LT(csize, 5000u);
  Bytes got = bytes_of(out, 16 + csize);
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 16), be({0x3400, 5000}));
  std::vector<char> back(5000 + 512);
  EXPECT_EQ(cv_decompress(reinterpret_cast<char*>(got.data()) + 16, static_cast<int32_t>(csize), back.data(),
                          static_cast<int32_t>(back.size())),
            5000);
  EXPECT_EQ(std::memcmp(back.data(), data.data(), 5000), 0);
}

TEST_F(EngineTest, CompressionGivesUpAfterThreeSectionsThatDoNotShrink) {
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  std::vector<unsigned char> obuf(20000);
  auto* o = reinterpret_cast<asdf_hdr*>(obuf.data() + 56);
  // True when the filter handed back the output buffer, false when it declined. The handle is
  // shared by the calls because it carries the count of failures.
  auto attempt = [&](const Bytes& d) {
    Sec s(0x3400, d);
    o->length = static_cast<uint32_t>(d.size()) + 464;
    return compress_filter(s.hdr(), o, &h, nullptr) == o;
  };
  // Random bytes do not shrink and text does, which lets the test choose the outcome of an
  // attempt.
  Bytes noise = xt::random_bytes(4000, 9), text = text_bytes(4000);
  EXPECT_FALSE(attempt(noise));
  EXPECT_FALSE(attempt(noise));
  // Two failures are followed by a success, so the next two must not be taken as the third and
  // fourth.
  EXPECT_TRUE(attempt(text));  // resets the count
  EXPECT_EQ(h.compress_failures, 0);
  EXPECT_FALSE(attempt(noise));
  EXPECT_FALSE(attempt(noise));
  EXPECT_FALSE(attempt(noise));
  EXPECT_EQ(h.compress_off, 1);
  // The same text compressed above; once the handle has switched compression off, it is no longer
  // tried.
  EXPECT_FALSE(attempt(text));
}

// Writes one section through a chain on a whole-section stream.
Bytes output(const Bytes& data, asdf_chain* chain, uint32_t type = 0x3400, int32_t whole = 1,
             const void* source = nullptr) {
  // Twice the data plus a margin leaves room for wrapper headers and piece marks.
  xt::MemStream ms(data.size() * 2 + 4096);
  save_handle h;
  xfer_handle_init(&h, -1, whole);
  uint32_t size;
  // Asks for 56 bytes ahead of the data, where the filters of the chain build their headers.
  char* buf = get_read_buf(&h, &size, 56);
  EXPECT_NE(buf, nullptr);
  // With a source pointer the buffer stays unfilled, so correct output shows that the engine read
  // the caller's data.
  if (!source && !data.empty()) std::memcpy(buf + 56, data.data(), data.size());
  EXPECT_EQ(asdf_output_section1(ms.x(), buf + 56, static_cast<uint32_t>(data.size()), type, &h, chain, source), 1);
  return ms.bytes();
}

// Reads one section back and undoes its filters.
Bytes input(const Bytes& stream, uint32_t* type, int32_t* status, int32_t whole = 1) {
  xt::MemStream ms(stream);
  asm_t* a = asm_state();
  asdf_hdr* sec = nullptr;
  // The section lands in the buffer kept in the engine's state, which grows as needed and is used
  // again by the next read.
  EXPECT_EQ(asdf_read_section(ms.x(), whole, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size), 1);
  save_handle h;
  xfer_handle_init(&h, -1, whole);
  asdf_hdr* in = sec ? asdf_unwrap_section(sec, &h) : nullptr;
  *status = h.status;
  // A rejected section gives empty bytes and leaves the type as the caller set it; the status has
  // been stored by then.
  if (!in) return {};
  *type = in->type;
  // A copy is returned because the section lies in memory that the next read may overwrite or
  // replace.
  return bytes_of(in + 1, in->length);
}

TEST_F(EngineTest, MinimumLengthsOfTheRows) {
  xt::Chain all({&Xlate_wrapper, &Compress_wrapper, &PosixCRC_wrapper});
  // Empty: scrambling passes it (minimum 1), the CRC wraps it.
  Bytes e = output({}, all.head);
  Bytes t = be({0x3400});
  // With no data the CRC is taken over zero bytes, so even the type word is not covered. The
  // length 12 is 4 for the CRC and 8 for the inner header.
  EXPECT_EQ(e, cat(cat(be({0x1700, 12}), be({posix_crc(t.data(), 0)})), be({0x3400, 0})));
  // 127 bytes pass the compression untouched (minimum 128).
  xt::Chain comp({&Compress_wrapper});
  Bytes d127(127, 'a');
  Bytes s = output(d127, comp.head);
  EXPECT_EQ(be_at(s, 0), 0x3400u);
  EXPECT_EQ(be_at(s, 4), 127u);
  Bytes d128(128, 'a');
  EXPECT_EQ(be_at(output(d128, comp.head), 0), 0x1600u);
}

TEST_F(EngineTest, ChainWrapsScramblingThenCompressionThenCrc) {
  xt::Chain all({&Xlate_wrapper, &Compress_wrapper, &PosixCRC_wrapper});
  for (int32_t whole : {1, 0})
    for (bool shrinks : {true, false}) {
      Bytes data = shrinks ? text_bytes(20000) : xt::random_bytes(20000, 5);
      // The data stays with the caller (source pointer), as the backup API
      // hands it; the scrambling row takes it into the buffer.
      Bytes s = output(data, all.head, 0x3400, whole, data.data());
      size_t at = whole ? 0 : 8;  // after the first piece's {1, length}
      if (!whole) {
        EXPECT_EQ(be_at(s, 0), 1u);
      }
      // The CRC wrapper takes 12 bytes, so the next type lies at +12 and the one inside it, past
      // an 8-byte header, at +20. Random data fails to shrink, so the compression layer is missing
      // and the types at these offsets move up by one layer.
      EXPECT_EQ(be_at(s, at), 0x1700u);
      EXPECT_EQ(be_at(s, at + 12), shrinks ? 0x1600u : 0x1400u);
      EXPECT_EQ(be_at(s, at + 20), shrinks ? 0x1400u : 0x3400u);
      uint32_t type = 0;
      int32_t status = 0;
      // Undoing the filters takes the order from the types in the stream; no chain is passed to
      // the reader.
      EXPECT_EQ(input(s, &type, &status, whole), data) << (whole ? "whole" : "pieces");
      EXPECT_EQ(type, 0x3400u);
      EXPECT_EQ(status, ASM_DONE);
    }
}

TEST_F(EngineTest, PointerDataNeedsWholeSections) {
  Bytes data(100, 'q');
  xt::MemStream ms(4096);
  save_handle h;
  xfer_handle_init(&h, -1, 0);
  uint32_t size;
  char* buf = get_read_buf(&h, &size, 56);
  // With no filter the data would have to go out straight from the caller's pointer, which a
  // stream cut into pieces does not allow. The call fails and raises the global Quit.
  EXPECT_EQ(asdf_output_section1(ms.x(), buf + 56, 100, 0x3400, &h, nullptr, data.data()), 0);
  EXPECT_EQ(Quit, 1);
  // With a CRC row the data is taken into the buffer and pieces are fine.
  Quit = 0;
  xt::Chain crc({&PosixCRC_wrapper});
  EXPECT_EQ(asdf_output_section1(ms.x(), buf + 56, 100, 0x3400, &h, crc.head, data.data()), 1);
}

TEST_F(EngineTest, DamagedWrappersAreBadStreams) {
  struct Case {
    // In the rows with an inner length too long, it exceeds the space by one: an outer 20 holds 4
    // of CRC, 8 of header and 8 of data, but the inner header claims 9.
    const char* what;
    Bytes section;
    int32_t status;
  } cases[] = {
      {"crc inner longer than outer", cat(be({0x1700, 20, 0, 0x3400, 9}), Bytes(8, 0)), ASM_FATAL},
      {"crc too short for its header", be({0x1700, 8, 0, 0x3400}), ASM_FATAL},
      {"scrambled inner longer than outer", cat(be({0x1400, 12, 0x3400, 5}), Bytes(4, 0)), ASM_FATAL},
      {"pw2 inner longer than outer", cat(be({0x1500, 12, 0x3400, 5}), Bytes(4, 0)), ASM_FATAL},
      {"scrambled without inner header", be({0x1400, 4, 0}), ASM_FATAL},
      {"compressed without inner header", be({0x1600, 4, 0}), ASM_FATAL},
      {"compressed expanding past the bound", cat(be({0x1600, 12, 0x3400, 0x7FFFFFF0}), Bytes(4, 0)), ASM_FATAL},
      {"lzw expanding past the bound", cat(be({0x1300, 12, 0x3400, 0xFFFFFFF0}), Bytes(4, 0)), ASM_FATAL},
      {"compressed with a wrong inner length",
       [] {
         Bytes d = text_bytes(3000);
         std::vector<char> c(4000);
         int32_t n = cv_compress(reinterpret_cast<char*>(d.data()), c.data(), 3000, 4000);
         // The data expands to 3000 bytes while the header promises 2999. The stream can still be
         // followed past such a section, so a warning is expected here where the other rows are
         // fatal.
         Bytes s = be({0x1600, static_cast<uint32_t>(n) + 8, 0x3400, 2999});
         s.insert(s.end(), c.begin(), c.begin() + n);
         while (s.size() % 4) s.push_back(0);
         return s;
       }(),
       ASM_WARN},
  };
  for (const auto& c : cases) {
    // The engine's buffer is kept from one case to the next, so its growth is measured against the
    // size before this read.
    uint32_t size_before = asm_state()->sec_size;
    uint32_t type = 0;
    int32_t status = 0;
    Bytes got = input(c.section, &type, &status);
    EXPECT_TRUE(got.empty()) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    // A header claiming nearly 2 or 4 GB must be turned down before memory is set aside for it; 1
    // MB is the most the buffer may reach if it was smaller before.
    EXPECT_LE(asm_state()->sec_size, std::max<uint32_t>(size_before, 1u << 20)) << c.what;
  }
}

TEST_F(EngineTest, LzwSectionsReadCompressOutput) {
  // One byte, a small file and a larger one. The first also needs -f below, since compress
  // otherwise writes no output for a file that does not shrink.
  for (size_t n : {size_t{1}, size_t{1000}, size_t{60000}}) {
    Bytes text = text_bytes(n);
    std::string f = path("lzw.txt");
    xt::write_file(f, text);
    ASSERT_EQ(std::system(("compress -b12 -f -c '" + f + "' > '" + f + ".Z'").c_str()), 0) << "compress(1)";
    Bytes z = xt::read_file(f + ".Z");
    ASSERT_GT(z.size(), 3u);
    // gzip reads the same file back: the oracle agrees on what it holds.
    Bytes g;
    {
      std::string out = run("gzip -dc < '" + f + ".Z'");
      g.assign(out.begin(), out.end());
    }
    ASSERT_EQ(g, text);
    // The first three bytes are the header of a .Z file, two of magic and one of flags; a section
    // holds the bare codes.
    Bytes codes(z.begin() + 3, z.end());
    // The outer length counts the inner header and the codes but not the zero bytes that pad the
    // section to a multiple of four.
    Bytes s = be({0x1300, static_cast<uint32_t>(codes.size()) + 8, 0x3400, static_cast<uint32_t>(n)});
    s.insert(s.end(), codes.begin(), codes.end());
    while (s.size() % 4) s.push_back(0);
    uint32_t type = 0;
    int32_t status = 0;
    EXPECT_EQ(input(s, &type, &status), text) << n;
    EXPECT_EQ(type, 0x3400u);
    EXPECT_EQ(status, ASM_DONE);
  }
}

TEST_F(EngineTest, KeysAndKeyedScrambling) {
  char* k = encrypt_key("ab");
  ASSERT_EQ(std::strlen(k), 2u);
  // Each character is XORed with one constant byte, which is recovered here from the last
  // position: k[1] ^ 'a'. The first position must then hold 'b' under the same byte.
  unsigned char c = static_cast<unsigned char>(k[1]) ^ 'a';
  EXPECT_EQ(static_cast<unsigned char>(k[0]), static_cast<unsigned char>('b' ^ c)) << "characters reversed";
  // 25 characters go in and 20 come out, so a longer key is cut.
  EXPECT_EQ(std::strlen(encrypt_key("abcdefghijklmnopqrstuvwxy")), 20u);
  std::string key = encrypt_key("secret");
  Bytes d = xt::random_bytes(50, 1), orig = d;
  encrypt_data(reinterpret_cast<char*>(d.data()), 50, "");
  EXPECT_EQ(d, orig);
  encrypt_data(reinterpret_cast<char*>(d.data()), 50, key.c_str());
  EXPECT_NE(d, orig);
  EXPECT_EQ(d[0] ^ orig[0], static_cast<unsigned char>(key[0]));
  // The key "secret" has six characters, so byte 6 starts over at key[0].
  EXPECT_EQ(d[6] ^ orig[6], static_cast<unsigned char>(key[0]));
  decrypt_data(reinterpret_cast<char*>(d.data()), 50, key.c_str());
  EXPECT_EQ(d, orig);
  // The pw2 row wraps with the key slot and its unwrap row undoes it.
  xt::Chain pw({&Pw2_wrapper});
  Bytes data = text_bytes(300);
  Bytes s = output(data, pw.head);
  EXPECT_EQ(be_at(s, 0), 0x1500u);
  EXPECT_EQ(be_at(s, 8), 0x3400u);
  uint32_t type = 0;
  int32_t status = 0;
  EXPECT_EQ(input(s, &type, &status), data);
  // The key is kept in the engine's state and would otherwise still be set for the tests that
  // follow.
  clearEncryptedkey();
}

TEST_F(EngineTest, ChunkStreamsOfCompressionAndScrambling) {
  Bytes text = text_bytes(30000);
  for (bool compress : {true, false}) {
    xt::MemStream ms(100000);
    *getMode() = 's';
    sfhead sfh{};
    std::string out = path(compress ? "chunks.z" : "chunks.x");
    sfh.sf_magic = SF_MAGIC_CLEAR;
    sfh.sf_rec.sr_name = const_cast<char*>(out.c_str());
    // The filters take a writable pointer and may change the data where it lies, so the original
    // text is kept for the comparison at the end.
    Bytes copy = text;
    // 30000 bytes go out as five full chunks of 6000.
    for (size_t off = 0; off < copy.size(); off += 6000) {
      auto* p = reinterpret_cast<char*>(copy.data() + off);
      EXPECT_EQ(compress ? compress_filterdata(ms.x(), p, 6000, &sfh) : xlate_filterdata(ms.x(), p, 6000, &sfh),
                ASM_DONE);
    }
    // A call with no data tells the filter that the input is complete, so that anything it still
    // holds is written.
    EXPECT_EQ(compress ? compress_filterdata(ms.x(), nullptr, 0, &sfh) : xlate_filterdata(ms.x(), nullptr, 0, &sfh),
              ASM_DONE);
    bool_t f = FALSE;
    // A false value after the last chunk tells the reader that no more follow.
    xdr_bool(ms.x(), &f);
    Bytes stream = ms.bytes();
    if (compress) {
      EXPECT_LT(stream.size(), text.size());
    }
    xt::MemStream in(stream);
    asm_io io{in.x(), nullptr, nullptr};
    uint32_t attr = 0;
    *getMode() = 'r';
    EXPECT_EQ(compress ? compressasm_recover(&io, &sfh, &attr) : xlateasm_recover(&io, &sfh, &attr), ASM_DONE);
    EXPECT_EQ(xt::read_file(out), text);
  }
}

TEST_F(EngineTest, OldCompressedSectionFormat) {
  Bytes text = text_bytes(30000);
  std::string f = path("old.txt");
  // The file is split: the first 10000 bytes go into the stream as they are, the other 20000
  // through compress.
  xt::write_file(f, Bytes(text.begin() + 10000, text.end()));
  ASSERT_EQ(std::system(("compress -b12 -f -c '" + f + "' > '" + f + ".Z'").c_str()), 0);
  Bytes z = xt::read_file(f + ".Z");
  Bytes s;
  // Builds one old-style section: a 4-byte word, a tag byte, then the payload. The length counts
  // these but not the padding to a multiple of four.
  auto section = [&](uint32_t rel, unsigned char tag, const Bytes& payload) {
    Bytes d = be({rel});
    d.push_back(tag);
    d.insert(d.end(), payload.begin(), payload.end());
    Bytes h = be({0x0100, static_cast<uint32_t>(d.size())});
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), d.begin(), d.end());
    while (s.size() % 4) s.push_back(0);
  };
  section(0, 0, Bytes(text.begin(), text.begin() + 10000));
  // Tag 127 marks LZW codes, again without the .Z header, where tag 0 marks plain bytes. The first
  // word is 0 in both sections, yet their contents must land one after the other in the output.
  section(0, 127, Bytes(z.begin() + 3, z.end()));
  // A section of type 0 and length 0 ends the stream.
  Bytes end = be({0, 0});
  s.insert(s.end(), end.begin(), end.end());
  std::string out = path("old.out");
  xt::MemStream in(s);
  asm_io io{in.x(), nullptr, nullptr};
  sfhead sfh{};
  sfh.sf_magic = SF_MAGIC_CLEAR;
  sfh.sf_rec.sr_name = const_cast<char*>(out.c_str());
  sfh.sf_rec.sr_catype = 0x11168803u;
  uint32_t attr = ASM_ATTR_SECTIONS;
  *getMode() = 'r';
  EXPECT_EQ(compressasm_recover(&io, &sfh, &attr), ASM_DONE);
  EXPECT_EQ(xt::read_file(out), text);
  EXPECT_EQ(find_section_handler(ASDF_FILE_DATA), recover_file_data) << "handler list head restored";
}

TEST_F(EngineTest, StreamSizeEstimate) {
  xt::Chain comp({&Compress_wrapper});
  save_options o{};
  save_context sc{};
  sc.opts = &o;
  sc.name = "f";
  save_handle whole, pieces;
  xfer_handle_init(&whole, -1, 1);
  xfer_handle_init(&pieces, -1, 0);
  struct Case {
    asdf_chain* chain;
    int64_t len;
    save_handle* h;
    int64_t want;
  } cases[] = {
      // 10000 bytes: two sections of overhead 12.
      {nullptr, 10000, &whole, 10024},
      // ... and with pieces 8 bytes for each started 8192.
      {nullptr, 10000, &pieces, 10040},
      {nullptr, 0, &whole, 12},
      // 100000 bytes: 13 overheads = 100156; compression is expected to
      // give 55 % of it, 55085 (rounded 55088), in (55088 + 8199) / 8200 = 7
      // sections, each with an 8-byte header.
      {comp.head, 100000, &whole, 55085 + 56},
      // 8250 bytes and two overheads: 8274, whose remainder of 82 bytes past
      // 8192 (below the minimum 128) is left out of the compression.
      {comp.head, 8250, &whole, (8192 * 55 / 100) + 8 + 82},
  };
  for (const auto& c : cases) {
    // The context points at o, so changing the chain here is enough for the next estimate to see
    // it.
    o.chain = c.chain;
    // 8192 is the section size and 12 the overhead per section. In the last case 8250 + 24 = 8274;
    // the full 8192 count as 4505 plus an 8-byte header, and the remaining 82 are added as they
    // are, which gives 4595.
    EXPECT_EQ(estimate_stream_size(&sc, c.len, 8192, 12, c.h), c.want) << c.len;
  }
}

}  // namespace
