// Section layer: file data as sections with zero runs left out, byte for
// byte; the read loop and its handlers; the 64 MB round trip with every
// filter; damage handling.
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "helpers.h"
#include "ntest/child.h"
#include "hostbase/output.h"

namespace {

using xt::be;
using xt::be_at;
using xt::Bytes;
using xt::EngineTest;

// Saves a file into an in-memory stream of cap bytes and returns what was written. A failed save
// still returns bytes, so a caller that needs to know about failure must pass status. The default
// cap is 1 MiB; larger inputs need their own.
Bytes save_bytes(const std::string& file, asdf_chain* chain, int32_t sparse, int32_t whole, int32_t* status = nullptr,
                 size_t cap = 1 << 20) {
  xt::MemStream ms(cap);
  int32_t st = xt::save_file(file, ms.x(), chain, sparse, whole);
  if (status) *status = st;
  return ms.bytes();
}

// The length 5 is the 4-byte offset word plus one data byte. The last zero is kept so that the
// file gets its size back: offset 19999 plus one byte ends at 20000.
TEST_F(EngineTest, ZeroFileAtSparseLevelOneIsOneFiveByteSection) {
  std::string f = path("zeros");
  xt::write_file(f, Bytes(20000, 0));
  Bytes s = save_bytes(f, nullptr, 1, 1);
  // {0x0100, 5}, relative offset 19999, one zero byte and padding; then the end and checksum.
  Bytes want = be({0x0100, 5, 19999});
  // One data byte and three of padding: a length of 5 takes 8 bytes in the stream, while the
  // length word still says 5.
  want.insert(want.end(), {0, 0, 0, 0});
  Bytes tail = be({0, 0, 0});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(s, want);
  std::string out = path("zeros.out");
  EXPECT_EQ(xt::recover_stream(s, out, 1), ASM_DONE);
  EXPECT_EQ(xt::read_file(out), Bytes(20000, 0));
}

// With sparse level 0 the zeros are stored: 4 + 100 = 104. That is already a multiple of 4, so no
// padding stands before the end words.
TEST_F(EngineTest, SparseLevelZeroWritesZerosAsData) {
  std::string f = path("zeros0");
  xt::write_file(f, Bytes(100, 0));
  Bytes s = save_bytes(f, nullptr, 0, 1);
  Bytes want = be({0x0100, 104, 0});
  want.insert(want.end(), 100, 0);
  Bytes tail = be({0, 0, 0});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(s, want);
}

// The length word counts the unpadded bytes, 4 for the offset and 3 of data, and one zero fills up
// to 8. Only the first 16 bytes are compared, so the end of the stream is not checked here.
TEST_F(EngineTest, ThreeByteFileGivesSevenDataBytesPaddedToEight) {
  std::string f = path("abc");
  xt::write_file(f, Bytes{'a', 'b', 'c'});
  Bytes s = save_bytes(f, nullptr, 1, 1);
  Bytes want = be({0x0100, 7, 0});
  want.insert(want.end(), {'a', 'b', 'c', 0});
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), want);
}

TEST_F(EngineTest, RunsKeepShortZeroPrefixesAndSkipLongZeroRuns) {
  // 40 zeros (below the 72-byte window) then data: one run from the start.
  // 8192 bytes of data, 20000 zeros, 100 bytes of data: two sections, the
  // second 20000 bytes further on.
  Bytes d(40, 0);
  // 40 zeros and these 8152 bytes make a first run of exactly 8192, hence the section length 4 +
  // 8192 = 8196.
  Bytes a = xt::random_bytes(8152, 1);
  d.insert(d.end(), a.begin(), a.end());
  d.insert(d.end(), 20000, 0);
  Bytes b = xt::random_bytes(100, 2);
  d.insert(d.end(), b.begin(), b.end());
  std::string f = path("runs");
  xt::write_file(f, d);
  Bytes s = save_bytes(f, nullptr, 1, 1);
  ASSERT_GE(s.size(), 8u + 8196u + 8u + 104u);
  EXPECT_EQ(be_at(s, 0), 0x0100u);
  EXPECT_EQ(be_at(s, 4), 8196u);
  EXPECT_EQ(be_at(s, 8), 0u);
  // Data starts 12 bytes in, after type, length and offset word. The 40 leading zeros are kept, so
  // the first random byte is found at 52.
  EXPECT_EQ(s[12 + 40], a[0]);
  size_t second = 8 + 8196;
  EXPECT_EQ(be_at(s, second), 0x0100u);
  EXPECT_EQ(be_at(s, second + 4), 104u);
  // The offset counts from the end of the previous run, not from the start of the file: 20000
  // here, though the data belongs at 8192 + 20000 = 28192.
  EXPECT_EQ(be_at(s, second + 8), 20000u);
  std::string out = path("runs.out");
  EXPECT_EQ(xt::recover_stream(s, out, 1), ASM_DONE);
  EXPECT_EQ(xt::read_file(out), d);
}

TEST_F(EngineTest, PieceHeaderSizeCountsTheFilterHeaders) {
  // A 60000-byte block: the first piece carries the headers plus 8192 bytes.
  // Compressed: 8 (section) + 8 (compression) + 4 (offset word) = 20.
  // Not shrunk: 8 + 4 = 12.
  xt::Chain comp({&Compress_wrapper});
  struct Case {
    bool shrinks;
    uint32_t first_piece;
  } cases[] = {{true, 20 + 8192}, {false, 12 + 8192}};
  for (const auto& c : cases) {
    Bytes d;
    std::mt19937 rng(3);
    // Half-random bytes: shrink, but stay longer than one piece.
    for (int i = 0; i < 60000; ++i) d.push_back(c.shrinks ? static_cast<unsigned char>(rng() % 16) : rng());
    std::string f = path("pieces");
    xt::write_file(f, d);
    Bytes s = save_bytes(f, comp.head, 0, 0);
    // In piece framing the stream opens with a piece header, type 1 and the piece length. The
    // section's own header follows at offset 8, and its type tells whether compression was
    // applied: 0x1600 if so, 0x0100 if not.
    EXPECT_EQ(be_at(s, 0), 1u);
    EXPECT_EQ(be_at(s, 4), c.first_piece) << (c.shrinks ? "compressed" : "stored");
    EXPECT_EQ(be_at(s, 8), c.shrinks ? 0x1600u : 0x0100u);
    std::string out = path("pieces.out");
    EXPECT_EQ(xt::recover_stream(s, out, 0), ASM_DONE);
    EXPECT_EQ(xt::read_file(out), d);
  }
}

// The type word 0x0101 splits into type 1 and version 1 in the message. The reader steps over the
// 4 bytes of its body and goes on to the next section, so the file still gets its single byte 'A'.
TEST_F(EngineTest, UnknownTypeWarnsAndGoesOn) {
  Bytes s = be({0x0101, 4, 0xAABBCCDD, 0x0100, 5, 0, 0x41000000, 0, 0});
  std::string out = path("unknown.out");
  testing::internal::CaptureStderr();
  EXPECT_EQ(xt::recover_stream(s, out, 1), ASM_WARN);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ASDF type 0x1 version 1 not recognized"), std::string::npos) << err;
  EXPECT_EQ(xt::read_file(out), Bytes{'A'});
}

// Each case pairs a hand-made stream with its status and resulting file. In the absolute offset
// case "AB" is written first, then the 64-bit offset 1 moves back, so 'C' replaces 'B' and "AC"
// remains. A nonzero high word or a body that is not 8 bytes long gives a warning, and the data
// written before it stays.
TEST_F(EngineTest, BuiltInHandlers) {
  struct Case {
    const char* what;
    Bytes stream;
    int32_t status;
    Bytes file;
  } cases[] = {
      {"end section", be({0x1200, 0, 0, 0}), ASM_DONE, {}},
      {"notary", be({0x0100, 5, 0, 0x41000000, 0x1800, 4, 1, 0, 0}), ASM_WARN, {'A'}},
      {"absolute offset", be({0x0100, 6, 0, 0x41420000, 0x2100, 8, 0, 1, 0x0100, 5, 0, 0x43000000, 0, 0}), ASM_DONE,
       {'A', 'C'}},
      {"absolute offset above 32 bits", be({0x0100, 5, 0, 0x41000000, 0x2100, 8, 1, 0, 0, 0}), ASM_WARN, {'A'}},
      {"absolute offset of wrong length", be({0x0100, 5, 0, 0x41000000, 0x2100, 4, 0, 0, 0}), ASM_WARN, {'A'}},
      {"file data shorter than its offset word", be({0x0100, 2, 0, 0, 0}), ASM_WARN, {}},
  };
  for (const auto& c : cases) {
    std::string out = path("h.out");
    // The cases share one output path. Removing it keeps the bytes of the previous case from being
    // taken for this one's result.
    unlink(out.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(xt::recover_stream(c.stream, out, 1), c.status) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(xt::read_file(out), c.file) << c.what;
  }
}

TEST_F(EngineTest, FailedWritesCountOncePerFile) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // The engine counts through a pointer to this local, so the pointer is set back to null before
  // the test ends. Both sections fail to write on /dev/full, yet the count must be 1.
  int32_t errors = 0;
  *getRecovererrp() = &errors;
  Bytes s = be({0x0100, 8, 0, 0x41414141, 0x0100, 8, 0, 0x42424242, 0, 0});
  testing::internal::CaptureStderr();
  EXPECT_EQ(xt::recover_stream(s, "/dev/full", 1), ASM_WARN);
  std::string err = testing::internal::GetCapturedStderr();
  *getRecovererrp() = nullptr;
  EXPECT_EQ(errors, 1);
  EXPECT_NE(err.find("write failed to /dev/full"), std::string::npos) << err;
}

// Mode 'v' compares the stream with the file on disk and reports through h.differs. The data has a
// hole from 30000 to 49999, between random bytes and a short tail.
TEST_F(EngineTest, CompareAgainstFiles) {
  Bytes d = xt::random_bytes(30000, 4);
  d.insert(d.end(), 20000, 0);
  d.insert(d.end(), 50, 7);
  std::string f = path("cmp");
  xt::write_file(f, d);
  Bytes s = save_bytes(f, nullptr, 1, 1);
  save_handle h;
  EXPECT_EQ(xt::recover_stream(s, f, 1, 'v', &h), ASM_DONE);
  EXPECT_EQ(h.differs, 0);
  // A shorter file on disk: differs, and the compare never waits for more.
  std::string shorter = path("cmp.short");
  xt::write_file(shorter, Bytes(d.begin(), d.begin() + 1000));
  xt::recover_stream(s, shorter, 1, 'v', &h);
  EXPECT_EQ(h.differs, 1);
  // Data in the saved hole.
  Bytes holed = d;
  // Offset 40000 lies inside the hole, for which the stream carries no bytes. The difference is
  // found only if the compare also checks that skipped ranges are zero on disk.
  holed[40000] = 1;
  std::string h2 = path("cmp.hole");
  xt::write_file(h2, holed);
  xt::recover_stream(s, h2, 1, 'v', &h);
  EXPECT_EQ(h.differs, 1);
}

// The first save overruns its 1000-byte stream and sets Quit. The second stream has plenty of
// room, so the refused section and the position still at 0 come from the earlier failure and not
// from lack of space.
TEST_F(EngineTest, AfterOneFailedOutputEveryCallFails) {
  std::string f = path("q");
  xt::write_file(f, xt::random_bytes(200000, 1));
  int32_t st = 0;
  save_bytes(f, nullptr, 0, 1, &st, 1000);  // the stream is too small
  EXPECT_EQ(st, ASM_FATAL);
  EXPECT_EQ(Quit, 1);
  xt::MemStream ms(100000);
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  uint32_t size;
  // The 56 bytes asked for are room for headers in front of the data, which is why the data
  // pointer passed on is buf + 56.
  char* buf = get_read_buf(&h, &size, 56);
  EXPECT_EQ(asdf_output_section1(ms.x(), buf + 56, 4, 0x3400, &h, nullptr, nullptr), 0);
  EXPECT_EQ(xdr_getpos(ms.x()), 0u);
}

// The returned size includes the header room: 56 + 65536 by default, and 65536 when none is asked
// for. It is the data after that room, not the buffer start, that must lie on an 8192-byte
// boundary.
TEST_F(EngineTest, GetReadBufSizes) {
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  uint32_t size = 0;
  ASSERT_NE(get_read_buf(&h, &size, 56), nullptr);
  EXPECT_EQ(size, 56u + 65536u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(asm_state()->pri_start + 56) % 8192, 0u) << "data lands aligned";
  ASSERT_NE(get_read_buf(&h, &size, 0), nullptr);
  EXPECT_EQ(size, 65536u);
  // A buffer set in the handle is used as it is. Of the 9216 - 56 = 9160 bytes left after the
  // header room, one block of 8192 is offered, so the size is 8248.
  std::vector<char> own(9216);
  h.buffer = own.data();
  h.buffer_size = 9216;
  EXPECT_EQ(get_read_buf(&h, &size, 56), own.data());
  EXPECT_EQ(size, 56u + 8192u);
}

// A read function of the options replaces the file layer; only 0 ends the
// data. Module arguments -v, -vv raise Vflag while the file is written.
int32_t g_vflag_seen = -1;
int g_reads = 0;
// Delivers at most 100 bytes per call and records Vflag as it stands during the save, which the
// test cannot see afterwards because the value is restored.
int32_t counting_read(save_handle*, char* buf, uint32_t size) {
  g_vflag_seen = Vflag;
  // The counter is compared before it grows: calls one to three return data, the fourth returns 0,
  // and g_reads ends at 4.
  if (g_reads++ == 3) return 0;
  uint32_t n = size < 100 ? size : 100;  // short reads do not end the data
  std::memset(buf, 'r', n);
  return static_cast<int32_t>(n);
}

TEST_F(EngineTest, ReadFunctionAndVerboseArguments) {
  char a0[] = "asm", a1[] = "-vv", a2[] = "-x";
  char* argv[] = {a0, a1, a2, nullptr};
  asm_args ar{};
  ASSERT_NE(ar_init(&ar, argv, nullptr), nullptr);
  xt::MemStream ms(1 << 20);
  asm_io io{ms.x(), &ar, nullptr};
  save_options o{};
  o.read = counting_read;
  save_context sc{};
  sc.io = &io;
  sc.opts = &o;
  sc.name = "virtual";
  asm_stat st{};
  save_handle h;
  // The descriptor is -1, so the data can come only from the read function in the options.
  xfer_handle_init(&h, -1, 1);
  int32_t before = Vflag;
  g_reads = 0;
  asdf_save_data(&sc, &st, &h);
  EXPECT_EQ(g_vflag_seen, before + 2);
  EXPECT_EQ(Vflag, before);
  EXPECT_EQ(g_reads, 4);
  EXPECT_EQ(h.offset, 300);
  Bytes s = ms.bytes();
  // Each short read becomes a section of its own, 8 header bytes plus 4 + 100. There is no end
  // record, because the test never calls savefile_fini.
  EXPECT_EQ(s.size(), 3u * (8 + 104));
  // The test frees the argument list itself, each name and then its node. The next pointer must be
  // read before the node is freed.
  for (id* n = ar.args; n;) {
    id* next = n->next;
    free(n->name);
    free(n);
    n = next;
  }
}

TEST_F(EngineTest, VerboseRecoverNamesEachFilterOncePerFile) {
  Bytes d = xt::read_file("/usr/share/common-licenses/GPL-3");
  // A missing or short licence text is filled up with 'z' to 40000 bytes, so the test does not
  // depend on that file.
  if (d.size() < 40000) d.resize(40000, 'z');
  std::string f = path("verbose");
  xt::write_file(f, d);
  xt::Chain comp({&Compress_wrapper});
  Bytes s = save_bytes(f, comp.head, 1, 1);
  int32_t old = Vflag;
  Vflag = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(xt::recover_stream(s, path("verbose.out"), 1), ASM_DONE);
  std::string err = testing::internal::GetCapturedStderr();
  // Vflag is global, so it is put back before the assertions; a failing ASSERT returns at once and
  // would leave it raised for later tests.
  Vflag = old;
  std::string tag = "[compressasm -r " + path("verbose.out") + "]";
  size_t first = err.find(tag);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(tag, first + 1), std::string::npos) << err;
}

// ---- The 64 MB mixed file -------------------------------------------

Bytes elf_bytes() {
  // Takes the first program larger than 100000 bytes, and falls back to 1 MiB of random bytes when
  // none qualifies.
  for (const char* p : {"/usr/bin/cmake", "/usr/bin/bash", "/bin/ls"}) {
    Bytes b = xt::read_file(p);
    if (b.size() > 100000) return b;
  }
  return xt::random_bytes(1 << 20, 11);
}

// Strings together runs of 1000 to 300999 bytes, each program code, text, zeros or random. The
// seed is fixed, but the contents also depend on the text and program found on the machine. The
// last run may overshoot and is cut to total.
Bytes mixed_file(size_t total) {
  Bytes text = xt::read_file("/usr/share/common-licenses/GPL-3");
  if (text.empty()) text.assign(30000, 't');
  Bytes elf = elf_bytes();
  Bytes out;
  out.reserve(total);
  std::mt19937 rng(2026);
  while (out.size() < total) {
    size_t n = 1000 + rng() % 300000;
    switch (rng() % 4) {
      case 0: {
        size_t at = rng() % text.size();
        for (size_t i = 0; i < n; ++i) out.push_back(text[(at + i) % text.size()]);
        break;
      }
      case 1: {
        size_t at = rng() % elf.size();
        for (size_t i = 0; i < n; ++i) out.push_back(elf[(at + i) % elf.size()]);
        break;
      }
      case 2:
        out.insert(out.end(), n, 0);
        break;
      default:
        // Random runs are a quarter as long as the others, so bytes that cannot be compressed make
        // up only about one part in thirteen.
        for (size_t i = 0; i < n / 4; ++i) out.push_back(static_cast<unsigned char>(rng()));
    }
  }
  out.resize(total);
  return out;
}

// The 64 MB input is built once for the suite and shared by its tests, which must not change it;
// they copy the part they want to damage.
class RoundTrip : public EngineTest {
 protected:
  static void SetUpTestSuite() { data_ = new Bytes(mixed_file(64u << 20)); }
  static void TearDownTestSuite() { delete data_; }
  static Bytes* data_;
};
Bytes* RoundTrip::data_ = nullptr;

TEST_F(RoundTrip, SixtyFourMegabytesThroughEveryFilter) {
  std::string f = path("mixed");
  xt::write_file(f, *data_);
  // The stream does not say which framing it uses, so the same whole value has to go to both the
  // save and the recovery.
  for (int32_t whole : {1, 0}) {
    xt::Chain all({&Xlate_wrapper, &Compress_wrapper, &PosixCRC_wrapper});
    int32_t st = 0;
    Bytes s = save_bytes(f, all.head, 1, whole, &st, (64u << 20) + (8u << 20));
    ASSERT_EQ(st, ASM_DONE);
    EXPECT_LT(s.size(), data_->size()) << "zero runs are left out and text shrinks";
    std::string out = path("mixed.out");
    unlink(out.c_str());
    EXPECT_EQ(xt::recover_stream(s, out, whole), ASM_DONE);
    Bytes back = xt::read_file(out);
    ASSERT_EQ(back.size(), data_->size());
    // Compared as a plain bool, since EXPECT_EQ would try to print both 64 MB buffers on a
    // mismatch.
    EXPECT_TRUE(back == *data_) << (whole ? "whole" : "pieces");
  }
}

// Offsets of the bytes that each CRC covers in a whole-section stream.
std::vector<size_t> crc_covered(const Bytes& s) {
  std::vector<size_t> pos;
  size_t off = 0;
  while (off + 8 <= s.size()) {
    uint32_t type = be_at(s, off), len = be_at(s, off + 4);
    if (type < 256) break;
    // With a length of at least 12 the word at off + 16 still lies inside the section body. It
    // gives the number of bytes to sample from, starting at off + 12; every 97th is taken, so n =
    // 1000 yields 11 offsets.
    if (type == 0x1700 && len >= 12) {
      uint32_t n = be_at(s, off + 16);
      for (uint32_t i = 0; i < n; i += 97) pos.push_back(off + 12 + i);
    }
    // The next header follows the body rounded up to 4 bytes: a length of 5 advances by 8 + 8 =
    // 16.
    off += 8 + ((len + 3u) & ~3u);
  }
  return pos;
}

TEST_F(RoundTrip, DamageUnderTheCrcIsReportedAndNoDamageCrashes) {
  Bytes part(data_->begin(), data_->begin() + (2u << 20));
  std::string f = path("part");
  xt::write_file(f, part);
  xt::Chain crc({&Compress_wrapper, &PosixCRC_wrapper});
  Bytes s = save_bytes(f, crc.head, 1, 1, nullptr, 4u << 20);
  std::vector<size_t> covered = crc_covered(s);
  ASSERT_FALSE(covered.empty());
  std::mt19937 rng(5);
  std::string out = path("part.out");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40; ++i) {
    Bytes bad = s;
    // The XOR value runs from 1 to 255 and is never 0, so the byte is sure to change and the
    // recovery must report at least a warning.
    bad[covered[rng() % covered.size()]] ^= static_cast<unsigned char>(1 + rng() % 255);
    EXPECT_GE(xt::recover_stream(bad, out, 1), ASM_WARN);
  }
  // Anywhere, in either framing: no crash, no read past the buffer (sanitizers).
  xt::Chain all({&Xlate_wrapper, &Compress_wrapper, &PosixCRC_wrapper});
  Bytes small(part.begin(), part.begin() + 300000);
  xt::write_file(f, small);
  for (int32_t whole : {1, 0}) {
    Bytes s2 = save_bytes(f, all.head, 1, whole, nullptr, 1u << 20);
    for (int i = 0; i < 60; ++i) {
      Bytes bad = s2;
      size_t at = rng() % bad.size();
      bad[at] ^= static_cast<unsigned char>(1 + rng() % 255);
      // Every third try also cuts the stream at a random length, possibly 0. The status is ignored
      // here, because the damage may hit a byte no check covers or be cut off again.
      if (i % 3 == 0) bad.resize(rng() % bad.size());
      xt::recover_stream(bad, out, whole);
    }
  }
  testing::internal::GetCapturedStderr();
}

// The dummy reader stands for the file's data, bounded by its stat size.
// The marker is read once per process from the installation's debug
// directory, so the check runs in a copy of this program installed under a
// temporary tree with a bin directory.
TEST_F(EngineTest, DummyReaderStopsAtTheFileSize) {
  // The test runs as both parent and child. With this variable set it is the child: it does one
  // save, inspects the stream and leaves through _Exit, whose code is its only report to the
  // parent.
  if (const char* f = std::getenv("XFER_DUMMY_FILE")) {
    xt::MemStream ms(1 << 20);
    int32_t st;
    if (std::getenv("XFER_DUMMY_NT")) {
      // The NT road: the backup stream's place is taken by the dummy bytes.
      int fd = open(f, O_RDONLY);
      asm_io io{ms.x(), nullptr, nullptr};
      save_options o{};
      save_context sc{};
      sc.io = &io;
      sc.opts = &o;
      sc.name = f;
      asm_stat ast{};
      // Must equal the size of the file the parent writes, as this stat is filled in by hand and
      // bounds the dummy data.
      ast.size_low = 100000;
      ast.attributes = ASM_ATTR_NTSTREAM;
      save_handle h;
      xfer_handle_init(&h, fd, 1);
      h.stat = &ast;
      *getMode() = 's';
      asdf_save_data(&sc, &ast, &h);
      close(fd);
      uint32_t ck = 0;
      // asdf_save_data writes the data sections only, so the end is added here, unless the save
      // has already failed fatally.
      if (h.status < ASM_FATAL && !savefile_fini(ms.x(), 1, &ck)) h.status = ASM_FATAL;
      st = h.status;
    } else {
      st = xt::save_file(f, ms.x(), nullptr, 0, 1);
    }
    Bytes s = ms.bytes();
    size_t data = 0;
    for (size_t off = 0; off + 8 <= s.size();) {
      uint32_t type = be_at(s, off), len = be_at(s, off + 4);
      if (type < 256) break;
      // File-data sections begin with their offset word; NT sections not.
      size_t skip = type == ASDF_NT_STREAM ? 0 : 4;
      data += len - skip;
      // The real file holds only 'a', so an 'x' at the start of a section shows that its data came
      // from the dummy reader.
      if (s[off + 8 + skip] != 'x') std::_Exit(3);
      off += 8 + ((len + 3u) & ~3u);
    }
    std::_Exit(st == ASM_DONE && data == 100000 ? 0 : 2);
  }
  std::string f = path("dummy");
  xt::write_file(f, Bytes(100000, 'a'));
  std::string tree = root_.dir() + "/inst";
  std::filesystem::create_directories(tree + "/bin");
  std::filesystem::create_directories(tree + "/debug");
  xt::write_file(tree + "/debug/dummy_reader", {});
  std::string prog = tree + "/bin/xfer_sections";
  std::filesystem::copy_file("/proc/self/exe", prog);
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  // Each road gets a fresh process. The variables are set in the child, so the parent's
  // environment stays unchanged between the two rounds.
  for (bool nt : {false, true}) {
  ntest::Forked child = ntest::run_forked(
      [&] {
        setenv("XFER_DUMMY_FILE", f.c_str(), 1);
        if (nt) setenv("XFER_DUMMY_NT", "1", 1);
        // The copied program runs only this same test, which then finds XFER_DUMMY_FILE and takes
        // the child branch.
        execl(prog.c_str(), prog.c_str(), "--gtest_filter=EngineTest.DummyReaderStopsAtTheFileSize", nullptr);
        // Reached only when execl fails; 127 cannot be confused with the child's own codes 2 and
        // 3.
        return 127;
      },
      60);
  if (!child.ended) FAIL() << "the child saving with the dummy reader did not end within 60 s";
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << (nt ? "NT road: " : "") << "2: wrong length or status, 3: data not from the dummy reader";
  }
}

}  // namespace
