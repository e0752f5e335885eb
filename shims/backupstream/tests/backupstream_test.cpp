// BackupRead, BackupSeek and BackupWrite against a Python encoder of the
// published stream layout, on a scratch file system with user xattrs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ntshim/backupstream.h"
#include "ntshim/testroot.h"
#include "ntest/command.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The expected bytes come from a separate encoder and not from encode_header or encode_eas, so an
// error in those cannot hide on both sides of a comparison. The result is hex text.
std::string python_encoding(const std::string& json) {
  return ntest::run("python3 " NTSHIM_BS_TEST_DIR "/encode_streams.py " + ntest::shell_quote(json), 20).out;
}

class BackupStream : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_.dir() + "/file";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    // Tries for user xattrs by setting one. It is removed again, because a leftover user.probe
    // would come out as an EA in each read.
    if (fsetxattr(fd_, "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "the scratch file system (" << root_.dir() << ") takes no user xattrs";
    fremovexattr(fd_, "user.probe");
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a failed or skipped SetUp too, so the descriptor may not have
    // been opened.
    if (fd_ >= 0) close(fd_);
  }
  // Reads the whole sequence in pieces of step bytes, which must not be 0. The end is a successful
  // call that gives 0 bytes; a failed call also leaves got at 0, so the loop stops there too, with
  // the expectation failed.
  std::string read_all(int fd, uint32_t step, int32_t security) {
    void* ctx = nullptr;
    std::string out;
    std::vector<uint8_t> buf(step);
    for (;;) {
      uint32_t got = 0;
      EXPECT_EQ(BackupRead(fd, buf.data(), step, &got, 0, security, &ctx), 1);
      if (got == 0) break;
      out.append(reinterpret_cast<char*>(buf.data()), got);
    }
    // The context outlives the last byte and is released by abort, which takes null for the buffer
    // and the count.
    BackupRead(fd, nullptr, 0, nullptr, 1, 0, &ctx);
    EXPECT_EQ(ctx, nullptr);
    return out;
  }
  ntshim::TempRoot root_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(BackupStream, ReadMatchesPublishedLayout) {
  ASSERT_EQ(write(fd_, "hello world", 11), 11);
  ASSERT_EQ(fsetxattr(fd_, "user.nt.sd", "\x01\x00\x04\x80", 4, 0), 0);
  ASSERT_EQ(fsetxattr(fd_, "user.ads.note", "secret note", 11, 0), 0);
  ASSERT_EQ(fsetxattr(fd_, "user.color", "blue", 4, 0), 0);
  ASSERT_EQ(fsetxattr(fd_, "user.size", "XL", 2, 0), 0);
  std::string expected = python_encoding(
      "[[3, \"\", \"01000480\"], [1, \"\", \"" + hex("hello world") + "\"], [4, \":note:$DATA\", \"" +
      hex("secret note") + "\"], [2, \"\", {\"ea\": [[\"color\", \"blue\"], [\"size\", \"XL\"]]}]]");
  ASSERT_FALSE(expected.empty());
  // The sequence is 24 + 31 + 53 + 55 = 163 bytes. A step of 1 splits each header, name and value,
  // 7 makes pieces straddle the borders, 20 takes the first header exactly, and 4096 gets
  // everything in one call.
  for (uint32_t step : {1u, 7u, 20u, 4096u}) EXPECT_EQ(hex(read_all(fd_, step, 1)), expected) << step;
  // Without security the stream leaves the descriptor out.
  std::string nosec = python_encoding("[[1, \"\", \"" + hex("hello world") + "\"], [4, \":note:$DATA\", \"" +
                                      hex("secret note") + "\"], [2, \"\", {\"ea\": [[\"color\", \"blue\"], [\"size\", \"XL\"]]}]]");
  EXPECT_EQ(hex(read_all(fd_, 64, 0)), nosec);
}

TEST_F(BackupStream, SeekSkipsWithinTheCurrentStream) {
  ASSERT_EQ(write(fd_, "0123456789", 10), 10);
  void* ctx = nullptr;
  uint8_t b[64];
  uint32_t got = 0, lo = 0, hi = 0;
  // With no attributes the file data comes first, and its header has no name, so 20 bytes end
  // exactly where the data starts. A seek from inside the header would skip nothing.
  ASSERT_EQ(BackupRead(fd_, b, 20, &got, 0, 0, &ctx), 1);
  ASSERT_EQ(got, 20u);
  EXPECT_EQ(BackupSeek(fd_, 4, 0, &lo, &hi, &ctx), 1);
  EXPECT_EQ(lo, 4u);
  ASSERT_EQ(BackupRead(fd_, b, 3, &got, 0, 0, &ctx), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), got), "456");
  // The largest distance skips the rest of the stream and reports it.
  EXPECT_EQ(BackupSeek(fd_, 0xFFFFFFFFu, 0xFFFFFFFFu, &lo, &hi, &ctx), 0);
  // Four bytes were skipped and three read, so 3 of the 10 are left; the call moves past them
  // although it returns 0.
  EXPECT_EQ(lo, 3u);
  EXPECT_EQ(hi, 0u);
  BackupRead(fd_, nullptr, 0, nullptr, 1, 0, &ctx);
}

TEST_F(BackupStream, WriteInPiecesRestoresDataAndAttributes) {
  std::string hexbytes = python_encoding(
      "[[3, \"\", \"0100008000000000000000000000000000000000\"], [1, \"\", \"" + hex("restored data") + "\"], [4, \":tag:$DATA\", \"" + hex("v1") +
      "\"], [2, \"\", {\"ea\": [[\"a\", \"1\"], [\"bb\", \"22\"]]}], [4, \":empty:$DATA\", \"\"]]");
  std::string bytes;
  for (size_t i = 0; i + 1 < hexbytes.size(); i += 2) bytes += static_cast<char>(std::stoi(hexbytes.substr(i, 2), nullptr, 16));
  void* ctx = nullptr;
  // Pieces of 5 do not line up with the streams: the 13 data bytes end at offset 73, so the piece
  // from 70 holds the end of the data and the start of the next header.
  for (size_t off = 0; off < bytes.size(); off += 5) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(5, bytes.size() - off)), w = 0;
    ASSERT_EQ(BackupWrite(fd_, reinterpret_cast<const uint8_t*>(bytes.data() + off), n, &w, 0, 1, &ctx), 1) << off;
    EXPECT_EQ(w, n);
  }
  BackupWrite(fd_, nullptr, 0, nullptr, 1, 0, &ctx);
  char b[64];
  // A 64-byte read that gives 13 shows that the file ends there. It has to come before the attr
  // calls, which reuse b.
  ASSERT_EQ(pread(fd_, b, sizeof b, 0), 13);
  EXPECT_EQ(std::string(b, 13), "restored data");
  auto attr = [&](const char* n) {
    ssize_t k = fgetxattr(fd_, n, b, sizeof b);
    return k < 0 ? std::string("<none>") : std::string(b, static_cast<size_t>(k));
  };
  // The security stream is a descriptor (here one with no parts).
  EXPECT_EQ(attr("user.nt.sd"), std::string("\x01\x00\x00\x80", 4) + std::string(16, '\0'));
  EXPECT_EQ(attr("user.ads.tag"), "v1");
  EXPECT_EQ(attr("user.ads.empty"), "");
  EXPECT_EQ(attr("user.a"), "1");
  EXPECT_EQ(attr("user.bb"), "22");
  // Read back, the same bytes (streams in their fixed order).
  EXPECT_EQ(hex(read_all(fd_, 13, 1)),
            python_encoding("[[3, \"\", \"0100008000000000000000000000000000000000\"], [1, \"\", \"" + hex("restored data") +
                            "\"], [4, \":empty:$DATA\", \"\"], [4, \":tag:$DATA\", \"" + hex("v1") +
                            "\"], [2, \"\", {\"ea\": [[\"a\", \"1\"], [\"bb\", \"22\"]]}]]"));
}

// The shims' own attributes never travel as EAs, and stream names are
// UTF-16: an EA "nt.sd" sets no descriptor, "dos.*" attributes are not
// listed, an alternate stream named in non-ASCII keeps its name.
TEST_F(BackupStream, ShimAttributesAreNoEasAndNamesAreUtf16) {
  std::string hexbytes = python_encoding(
      "[[1, \"\", \"" + hex("d") + "\"], [4, \":\u00e9t\u00e9:$DATA\", \"" + hex("summer") +
      "\"], [2, \"\", {\"ea\": [[\"nt.sd\", \"x\"], [\"dos.attrib\", \"y\"], [\"ok\", \"z\"]]}]]");
  std::string bytes;
  for (size_t i = 0; i + 1 < hexbytes.size(); i += 2) bytes += static_cast<char>(std::stoi(hexbytes.substr(i, 2), nullptr, 16));
  void* ctx = nullptr;
  uint32_t w = 0;
  ASSERT_EQ(BackupWrite(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &w, 0, 1, &ctx), 1);
  BackupWrite(fd_, nullptr, 0, nullptr, 1, 0, &ctx);
  char b[64];
  auto attr = [&](const char* n) {
    ssize_t k = fgetxattr(fd_, n, b, sizeof b);
    return k < 0 ? std::string("<none>") : std::string(b, static_cast<size_t>(k));
  };
  EXPECT_EQ(attr("user.nt.sd"), "<none>");
  EXPECT_EQ(attr("user.dos.attrib"), "<none>");
  EXPECT_EQ(attr("user.ok"), "z");
  EXPECT_EQ(attr("user.ads.\xc3\xa9t\xc3\xa9"), "summer");
  // Read back: the DOS attribute set by the files shim is no EA.
  ASSERT_EQ(fsetxattr(fd_, "user.dos.attrib", "\x20\0\0\0", 4, 0), 0);
  std::string all = read_all(fd_, 1, 1);
  EXPECT_EQ(all.find("dos.attrib"), std::string::npos);
  EXPECT_NE(all.find("ok"), std::string::npos);
}

TEST_F(BackupStream, MalformedInputIsRefused) {
  // An alternate stream whose name is not ":name:$DATA", and a broken EA list.
  std::string bad = python_encoding("[[4, \"noname\", \"00\"]]");
  std::string bytes;
  for (size_t i = 0; i + 1 < bad.size(); i += 2) bytes += static_cast<char>(std::stoi(bad.substr(i, 2), nullptr, 16));
  void* ctx = nullptr;
  uint32_t w = 0;
  // The name has no leading colon, so finish_stream refuses it once the single data byte has
  // arrived.
  EXPECT_EQ(BackupWrite(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &w, 0, 1, &ctx), 0);
  // The failed write keeps its context, so it still has to be released.
  BackupWrite(fd_, nullptr, 0, nullptr, 1, 0, &ctx);
  std::vector<ntshim::backup::Ea> eas;
  const uint8_t broken[] = {4, 0, 0, 0, 0, 9, 1, 0, 'a'};
  // The entry claims a name of 9 bytes and a value of 1, so it needs 8 + 9 + 1 + 1 = 19 bytes, but
  // there are 9. These are also too few for the 20-byte header below.
  EXPECT_FALSE(ntshim::backup::decode_eas(broken, sizeof broken, &eas));
  ntshim::backup::StreamHeader h;
  EXPECT_FALSE(ntshim::backup::decode_header(broken, sizeof broken, &h));
}

}  // namespace
