// Memory streams, files and save / recover runs shared by the engine tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hostbase/dataarea.h"
#include "hostbase/killevent.h"
#include "ntshim/testroot.h"
#include "ntshim/win32files.h"
#include "xfer/xfer.h"

namespace xt {

using Bytes = std::vector<unsigned char>;

// An XDR memory stream over a buffer of its own.
class MemStream {
 public:
  // The buffer is sized here and stays that size, so cap is the hard limit for encoding: an XDR
  // put that would pass it fails instead of growing the buffer.
  explicit MemStream(size_t cap, xdr_op op = XDR_ENCODE) : buf_(cap) {
    xdrmem_create(&x_, reinterpret_cast<char*>(buf_.data()), static_cast<u_int>(cap), op);
  }
  // A decoding stream over the given bytes.
  explicit MemStream(const Bytes& bytes) : buf_(bytes) {
    // An empty vector may have a null data pointer, so one padding byte is added. The stream
    // length below still comes from bytes.size(), which is 0, so the first read fails as it
    // should.
    if (buf_.empty()) buf_.push_back(0);
    xdrmem_create(&x_, reinterpret_cast<char*>(buf_.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
  }
  ~MemStream() { xdr_destroy(&x_); }
  XDR* x() { return &x_; }
  // Copies only up to the current XDR position: after encoding that is what was written, after
  // decoding what was consumed.
  Bytes bytes() { return Bytes(buf_.begin(), buf_.begin() + xdr_getpos(&x_)); }

 private:
  // x_ keeps a raw pointer into this storage, so the vector must not be resized after
  // construction.
  Bytes buf_;
  XDR x_{};
};

// Big-endian words as XDR lays them out: {1, 0x0A0B0C0D} gives 00 00 00 01 0A 0B 0C 0D.
inline Bytes be(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(w >> s));
  return b;
}
// The inverse of be() for one word. The caller must keep off + 3 inside the buffer.
inline uint32_t be_at(const Bytes& b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}

// A file that cannot be opened gives an empty result, just like an empty file, so a test that
// cares must check existence itself.
inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A temporary directory (and shim root) per test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.dir() + "/work";
    mkdir(dir_.c_str(), 0700);
    // Quit is global and would otherwise carry over from an earlier test.
    Quit = 0;
    *getMode() = 0;
  }
  void TearDown() override { Quit = 0; }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }

  ntshim::TempRoot root_;
  std::string dir_;
};

// Filter chain of up to four rows in chain order.
struct Chain {
  // head and the next pointers refer into this array, so a Chain has to be used in place and given
  // at most four rows.
  asdf_chain nodes[4]{};
  asdf_chain* head = nullptr;
  Chain(std::initializer_list<const asdf_wrapper*> rows) {
    size_t i = 0;
    asdf_chain* prev = nullptr;
    for (const asdf_wrapper* r : rows) {
      nodes[i] = {r, nullptr};
      // For rows {a, b}, head is nodes[0], its next is nodes[1], and that one ends the chain with
      // null. An empty list leaves head null.
      if (prev) prev->next = &nodes[i];
      else head = &nodes[i];
      prev = &nodes[i++];
    }
  }
};

// Saves the file's data as sections (then the end marker and a checksum).
inline int32_t save_file(const std::string& file, XDR* x, asdf_chain* chain, int32_t sparse, int32_t whole) {
  int fd = open(file.c_str(), O_RDONLY);
  // ASSERT_GE needs a function returning void, so a failed open is recorded here and the run goes
  // on.
  EXPECT_GE(fd, 0);
  struct stat sb {};
  fstat(fd, &sb);
  asm_io io{x, nullptr, nullptr};
  save_options o{};
  o.chain = chain;
  o.sparse = sparse;
  save_context sc{};
  sc.io = &io;
  sc.opts = &o;
  sc.name = file.c_str();
  asm_stat st{};
  // The 64-bit size is split into two words: 0x140000000 (5 GiB) becomes low 0x40000000 and high
  // 1.
  st.size_low = static_cast<uint32_t>(sb.st_size);
  st.size_high = static_cast<uint32_t>(static_cast<uint64_t>(sb.st_size) >> 32);
  save_handle h;
  xfer_handle_init(&h, fd, whole);
  *getMode() = 's';
  asdf_save_data(&sc, &st, &h);
  close(fd);
  uint32_t ck = 0;
  // The end of the stream is written only if the save did not fail fatally, and a failure to write
  // it turns into a fatal status too.
  if (h.status < ASM_FATAL && !savefile_fini(x, 1, &ck)) h.status = ASM_FATAL;
  return h.status;
}

// Recovers (mode 'r') or compares (mode 'v') one file's sections.
inline int32_t recover_stream(const Bytes& stream, const std::string& out, int32_t whole, char mode = 'r',
                              save_handle* hout = nullptr) {
  MemStream in(stream);
  asm_io io{in.x(), nullptr, nullptr};
  sfhead sfh{};
  sfh.sf_more = 1;
  sfh.sf_magic = whole ? SF_MAGIC_CLEAR : SF_MAGIC_WRAPPED;
  // The header borrows the caller's string, so out must live until the sections are recovered.
  sfh.sf_rec.sr_name = const_cast<char*>(out.c_str());
  uint32_t attr = ASM_ATTR_SECTIONS;
  save_handle h;
  xfer_handle_init(&h, -1, whole);
  // Compare reads an existing target, so it is opened here; recover starts with no descriptor.
  if (mode == 'v') h.fd = open(out.c_str(), O_RDONLY);
  *getMode() = mode;
  *getIflg() = 'Y';  // the target may exist: overwrite it
  asdf_recover_sections(&io, &sfh, &attr, &h);
  if (h.fd >= 0) CloseHandle(h.fd);
  // Copied after the close, so the caller may look at the handle's results but not use its fd.
  if (hout) *hout = h;
  return h.status;
}

// mt19937 is fully defined by the standard, so the same n and seed give the same bytes on each run
// and a failure can be repeated.
inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

}  // namespace xt
