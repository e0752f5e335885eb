// The bytes of an insert-cursor row that carries a BYTE value, over the
// in-process transport: request 4 with the statement id, request 17 (the
// row size, one row: the integer and the 56-byte descriptor, all zero but
// its flags), then the value's chunk stream without request 41 ({39, n,
// bytes, pad} ... {39, 0}) as Python's struct encodes it, and the end of
// the message; a null locator sends a descriptor with flag 1 and no
// stream, and the row waits in the buffer.
#include <fstream>
#include <random>

#include "../cursor_internal.h"
#include "../xfer_internal.h"
#include "fake_conn.h"
#include "hex_of.h"
#include "host_item.h"
#include "ntest/command.h"
#include "sqlrt/blob.h"

namespace {

class PutWire : public FakeConnTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(4096)); }
  // Python's struct encoding of the request: 4, 17 with one row of
  // (INTEGER k, descriptor with `flags`), then the stream of `data` in
  // chunks of 1024 when `stream`, then 12.
  std::string expected(int32_t k, int flags, const std::string& data, bool stream) {
    std::string p = dir + "/v.in";
    std::ofstream(p, std::ios::binary) << data;
    std::string py =
        "import struct\n"
        "d = open('" + p + "', 'rb').read()\n"
        "row = struct.pack('>i', " + std::to_string(k) + ") + struct.pack('>hh', 0, " + std::to_string(flags) +
        ") + bytes(52)\n"
        "o = struct.pack('>hh', 4, 7) + struct.pack('>hiH', 17, len(row), 1) + row\n";
    if (stream)
      py += "for i in range(0, len(d), 1024):\n"
            "    c = d[i:i + 1024]\n"
            "    o += struct.pack('>hh', 39, len(c)) + c + bytes(len(c) % 2)\n"
            "o += struct.pack('>hh', 39, 0)\n";
    py += "print((o + struct.pack('>h', 12)).hex())\n";
    std::ofstream(dir + "/enc.py") << py;
    return ntest::output("python3 " + dir + "/enc.py");
  }
};

TEST_F(PutWire, ARowWithAByteValueIsSentAtOnceWithItsStream) {
  sq_coldesc_t d[2]{};
  d[0].cd_type = 2;
  d[0].cd_len = 4;
  d[1].cd_type = 11;
  d[1].cd_len = 56;
  d[1].cd_valoff = 4;
  sqlcurs_t rec{};
  rec.cs_id = 7;
  rec.cs_type = 6;
  rec.cs_cols = d;
  rec.cs_ncols = 2;
  rec.cs_rowsize = 60;
  rec.cs_bufsize = 600;
  rec.cs_buf = static_cast<char*>(cexp_malloc(600));
  rec.cs_bufpos = rec.cs_buf;
  rec.cs_nrows = 10;
  c->cn_caps = 0xB9;  // 32-bit row sizes (0x10), no type announcement (0x4)
  for (int32_t n : {0, 1, 1025, 2048}) {
    SCOPED_TRACE(n);
    std::string v(static_cast<size_t>(n), '\0');
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (auto& ch : v) ch = static_cast<char>(rng());
    loc_t l{};
    l.loc_loctype = LOCMEMORY;
    l.loc_buffer = v.data();
    l.loc_u.lc_bufsize = n;
    l.loc_size = n;
    l.loc_type = 11;
    int32_t k = 1000 + n;
    sqlda_entry in[2] = {item(102, 4, &k), item(113, sizeof l, &l)};
    fake.sent.clear();
    fake.replies.push_back(std::string{0, 15, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12});
    _sqclrca(st);
    ASSERT_EQ(sq_put_pack(&rec, 2, in, 0, st), 0);
    EXPECT_EQ(hex_of(fake.sent), expected(k, 0, v, true));
    EXPECT_EQ(rec.cs_bufpos, rec.cs_buf);  // sent: the buffer is empty again
  }
  // A null locator: its descriptor has flag 1, no stream; the row waits.
  loc_t l{};
  l.loc_loctype = LOCMEMORY;
  l.loc_indicator = -1;
  l.loc_type = 11;
  int16_t ind = -1;
  int32_t k = 5;
  sqlda_entry in[2] = {item(102, 4, &k), item(113, sizeof l, &l, &ind)};
  fake.sent.clear();
  _sqclrca(st);
  ASSERT_EQ(sq_put_pack(&rec, 2, in, 0, st), 0);
  EXPECT_EQ(fake.sent, "");
  ASSERT_EQ(rec.cs_bufpos, rec.cs_buf + 60);
  std::string row(rec.cs_buf, 60);
  std::string want = expected(5, 1, "", false);
  EXPECT_EQ(hex_of(row), want.substr(24, 120));  // the row's bytes inside request 17
  cexp_free(rec.cs_buf);
}

}  // namespace
