// Two threads read odd-length ASDF sections at the same time; each must get
// its own bytes and the padding must not go through shared scratch memory
// (run under ThreadSanitizer).
#include <arpa/inet.h>
#include <cbx/asdf.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

// Plain and chunked forms of one section of `len` bytes of `fill`.
std::vector<char> plain_section(uint32_t type, uint32_t len, char fill) {
  std::vector<char> b(8 + ((len + 3) & ~3u), 0);
  uint32_t w[2] = {htonl(type), htonl(len)};
  memcpy(b.data(), w, 8);
  memset(b.data() + 8, fill, len);
  return b;
}

std::vector<char> chunked_section(uint32_t type, uint32_t len, char fill) {
  // more-flag, first piece length (8 + 3 bytes), header, 3 data bytes and
  // padding; then one more piece with the rest.
  std::vector<char> b;
  auto word = [&](uint32_t v) {
    v = htonl(v);
    b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
  };
  auto data = [&](uint32_t n) {
    b.insert(b.end(), n, fill);
    b.insert(b.end(), (4 - n % 4) % 4, 0);
  };
  word(1);
  word(8 + 3);
  word(type);
  word(len);
  data(3);
  word(1);
  word(len - 3);
  data(len - 3);
  return b;
}

int reader(int plain, char fill) {
  char* raw = nullptr;
  char* aligned = nullptr;
  uint32_t size = 0;
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t len = 5 + 2 * static_cast<uint32_t>(i % 7);  // always odd
    std::vector<char> s = plain ? plain_section(7, len, fill) : chunked_section(7, len, fill);
    XDR x;
    xdrmem_create(&x, s.data(), static_cast<u_int>(s.size()), XDR_DECODE);
    asdf_hdr* h = nullptr;
    if (asdf_read_section(&x, plain, &h, &raw, &aligned, &size) != 1 || h->length != len ||
        XDR_GETPOS(&x) != s.size()) {
      ++bad;
    } else {
      const char* d = reinterpret_cast<const char*>(h + 1);
      for (uint32_t k = 0; k < len; ++k) bad += d[k] != fill;
    }
    xdr_destroy(&x);
  }
  free(raw);
  return bad;
}

TEST(AsdfThreads, OddLengthSectionsReadConcurrently) {
  for (int plain : {1, 0}) {
    auto a = std::async(std::launch::async, reader, plain, 'a');
    auto b = std::async(std::launch::async, reader, plain, 'b');
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "reader thread stuck";
    ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "reader thread stuck";
    EXPECT_EQ(a.get(), 0) << "plain=" << plain;
    EXPECT_EQ(b.get(), 0) << "plain=" << plain;
  }
}

}  // namespace
