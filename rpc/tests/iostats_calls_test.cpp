// Statistics of a stream client over a real call: every byte of the
// request and of the reply is counted and checksummed once, also where one
// send or receive call spans the stream's buffer and the caller's block.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/iostats.h"
#include "ntest/callnet/svc_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace cntest;

struct Totals {
  unsigned long crc = 0, sum = 0, cnt = 0;
};

// The WROTE and READ lines of a statistics file.
bool parse(const fs::path& file, Totals* wr, Totals* rd) {
  std::ifstream f(file);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  const char* w = std::strstr(text.c_str(), "WROTE:");
  const char* r = std::strstr(text.c_str(), " READ:");
  return w != nullptr && r != nullptr &&
         std::sscanf(w, "WROTE:\tcrc %lu\tsum %lu\tcnt %lu", &wr->crc, &wr->sum, &wr->cnt) == 3 &&
         std::sscanf(r, " READ:\tcrc %lu\tsum %lu\tcnt %lu", &rd->crc, &rd->sum, &rd->cnt) == 3;
}

void put(std::vector<uint8_t>& b, uint32_t v) {
  v = htonl(v);
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 4);
}

TEST(IostatsCalls, LargeEchoCountsAndChecksumsEveryByteOnce) {
  char t[] = "/tmp/iostats_calls_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  fs::path root = t, stats = root / "checksums";
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};
  fs::create_directories(stats);
  fs::create_directories(root / "debug");
  // Read once, at the first statistics call of the process.
  setenv("CBX_CHECKSUMS_DIR", stats.c_str(), 1);
  setenv("CBX_DEBUG_DIR", (root / "debug").c_str(), 1);

  TestService svc;
  sockaddr_in a = svc.addr(svc.tcp_port());
  int s = -1;
  CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CLNT_CONTROL(c, CLSET_IOSTATS, const_cast<char*>("echo_clnt")));

  // Larger than the socket buffers: sends and receives end inside either
  // block.
  constexpr u_int kLen = 300000;
  std::vector<char> big(kLen), back(kLen);
  for (u_int i = 0; i < kLen; ++i) big[i] = static_cast<char>(i * 7 + 3);
  Bytes in{big.data(), kLen}, out{back.data(), kLen};
  const struct timeval tmo = {10, 0};
  ASSERT_EQ(CLNT_CALL(c, kEcho, xp(xdr_blob), reinterpret_cast<char*>(&in), xp(xdr_blob),
                      reinterpret_cast<char*>(&out), tmo),
            RPC_SUCCESS);
  ASSERT_EQ(out.len, kLen);
  EXPECT_EQ(std::memcmp(back.data(), big.data(), kLen), 0);

  fs::path file;
  for (auto& e : fs::directory_iterator(stats))
    if (e.path().filename().string().rfind("echo_clnt,", 0) == 0) file = e.path();
  ASSERT_FALSE(file.empty());
  Totals wr, rd;
  ASSERT_TRUE(parse(file, &wr, &rd));

  // The wire bytes but the transaction id, which the reply repeats.
  std::vector<uint8_t> req, rep;
  put(req, 40 + 4 + kLen);  // non-last fragment: header and data
  for (uint32_t v : {0u, 2u, kProg, 2u, static_cast<uint32_t>(kEcho), 0u, 0u, 0u, 0u}) put(req, v);
  put(req, kLen);
  req.insert(req.end(), big.begin(), big.end());
  put(req, 0x80000000u);  // empty last fragment
  put(rep, 24 + 4 + kLen);
  for (uint32_t v : {1u, 0u, 0u, 0u, 0u}) put(rep, v);
  put(rep, kLen);
  rep.insert(rep.end(), big.begin(), big.end());

  // Counts: the 4 bytes of the transaction id on top.
  EXPECT_EQ(wr.cnt, req.size() + 4);
  // The reply's empty last fragment may not have been read yet.
  ASSERT_TRUE(rd.cnt == rep.size() + 4 || rd.cnt == rep.size() + 8) << rd.cnt;
  if (rd.cnt == rep.size() + 8) put(rep, 0x80000000u);
  // Byte sums: both carry the same transaction id.
  auto bytesum = [](const std::vector<uint8_t>& v) {
    uint32_t n = 0;
    for (uint8_t b : v) n += b;
    return n;
  };
  EXPECT_EQ(static_cast<uint32_t>(wr.sum - bytesum(req)), static_cast<uint32_t>(rd.sum - bytesum(rep)));

  CLNT_CONTROL(c, CLSET_IOSTATS, nullptr);
  CLNT_DESTROY(c);
}

}  // namespace
