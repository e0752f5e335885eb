// Bounds of the cursor code on crafted records (no server): scroll
// positioning inside the row length table and the bytes held, reply 25's
// row number, lengths inside fetched rows, the kept input of a deferred
// OPEN, rows of varying size over request 17's 16 bits, and row packing
// against the room of the row.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../cursor_internal.h"
#include "host_item.h"
#include "thread_fixture.h"
#include "sqlrt/core.h"

namespace {

struct Rec {
  sqlcurs_t c{};
  std::vector<char> buf;
  std::vector<sq_coldesc_t> cols;
  sq_rowlens_t rl{};
  std::vector<int32_t> lens;
  explicit Rec(int32_t bufsize) : buf(static_cast<size_t>(bufsize)) {
    c.cs_id = 1;
    c.cs_type = 2;
    c.cs_buf = buf.data();
    c.cs_bufpos = buf.data();
    c.cs_bufsize = bufsize;
  }
  void table(std::vector<int32_t> l) {
    lens = std::move(l);
    rl.rl_lens = lens.data();
    rl.rl_cap = static_cast<int32_t>(lens.size());
    rl.rl_index = 0;
    c.cs_rowlens = &rl;
    c.cs_varcount = 1;
  }
  ~Rec() { c.cs_rowlens = nullptr; }
};

class Bounds : public ThreadTest {};

TEST_F(Bounds, ScrollPositioningStaysInsideTheRowsHeld) {
  // Rows 10..14 held with lengths from the table; the last length points
  // past the buffer.
  Rec r(100);
  r.table({10, 20, 30, 20, 9999});
  r.c.cs_firstrow = 10;
  r.c.cs_lastrow = 14;
  r.c.cs_nrows = 5;  // nothing delivered yet: cur = 9
  r.c.cs_flags = SQ_CS_SCROLL;
  struct Case {
    int32_t dir, pos;
    int32_t result;
    ptrdiff_t off;  // buffer position after 0
  } cases[] = {{6, 12, 0, 30}, {6, 10, 0, 0}, {6, 13, 0, 60}, {6, 14, 1, -1}, {6, 9, 1, -1},
               {6, 15, 1, -1}, {6, 0, -1, -1}, {4, 0, 1, -1}};
  for (auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.dir) + " " + std::to_string(k.pos));
    _sqclrca(st);
    r.c.cs_nrows = 5;
    r.c.cs_bufpos = r.c.cs_buf;
    int32_t dir = k.dir, pos = k.pos;
    EXPECT_EQ(sq_scroll_position(&r.c, &dir, &pos), k.result);
    if (k.result == 0) {
      EXPECT_EQ(r.c.cs_bufpos - r.c.cs_buf, k.off);
    }
    EXPECT_GE(r.c.cs_bufpos, r.c.cs_buf);
    EXPECT_LE(r.c.cs_bufpos, r.c.cs_buf + r.c.cs_bufsize);
    if (k.result == -1) {
      EXPECT_EQ(code(), 100);
    }
  }
  // A table shorter than the rows claimed: asked, never read past it.
  Rec s(100);
  s.table({10});
  s.c.cs_firstrow = 1;
  s.c.cs_lastrow = 50;
  s.c.cs_nrows = 50;
  int32_t dir = 6, pos = 40;
  EXPECT_EQ(sq_scroll_position(&s.c, &dir, &pos), 1);
  // RELATIVE far beyond 32 bits asks for the last possible row.
  dir = 7;
  pos = INT32_MAX;
  s.c.cs_lastrow = 60;
  s.c.cs_nrows = 1;
  EXPECT_EQ(sq_scroll_position(&s.c, &dir, &pos), 1);
  EXPECT_EQ(dir, 6);
  EXPECT_EQ(pos, INT32_MAX);
}

TEST_F(Bounds, CurrentBeforeAnyRowIs423) {
  Rec r(100);
  int32_t dir = 5, pos = 0;
  EXPECT_EQ(sq_scroll_position(&r.c, &dir, &pos), -1);
  EXPECT_EQ(code(), -423);
}

TEST_F(Bounds, LengthPrefixedValuesMustFitTheRow) {
  // One lvarchar column (43) into a 20-byte text host: a length beyond the
  // row is -408, a length of 0 into an item of length 0 gives room 0.
  struct Case {
    uint32_t len;
    int32_t hostlen;
    int32_t code;
    int16_t ind;
  } cases[] = {{5, 20, 0, 0}, {40, 20, -408, 0}, {0xFFFFFFF0u, 20, -408, 0}, {30, 20, 0, 30}, {3, 0, 0, 3}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.len);
    _sqclrca(st);
    Rec r(64);
    sq_coldesc_t d{};
    d.cd_type = 43;
    d.cd_len = 100;
    r.c.cs_cols = &d;
    r.c.cs_ncols = 1;
    r.c.cs_rowsize = 40;
    char* p = r.buf.data();
    p[0] = 0;
    p[1] = static_cast<char>(k.len >> 24);
    p[2] = static_cast<char>(k.len >> 16);
    p[3] = static_cast<char>(k.len >> 8);
    p[4] = static_cast<char>(k.len);
    std::memset(p + 5, 'x', 35);
    char host[21] = "unchanged";
    int16_t ind = 7;
    sqlda_entry e = item(43, k.hostlen, host, &ind);
    int32_t rc = sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st);
    r.c.cs_cols = nullptr;
    EXPECT_EQ(rc, k.code);
    if (k.code == 0) {
      EXPECT_EQ(ind, k.ind);
      if (k.hostlen > 0) {
        EXPECT_EQ(std::strlen(host), std::min<size_t>(k.len, static_cast<size_t>(k.hostlen - 1)));
      }
    }
  }
}

TEST_F(Bounds, AVarcharLengthByteMustFitItsColumn) {
  // VARCHAR(3) in a 4-byte row: a length byte of 3 is taken, 200 is -408
  // (it would read 200 bytes past the row).
  for (unsigned char lenbyte : {3, 4, 200}) {
    SCOPED_TRACE(lenbyte);
    _sqclrca(st);
    Rec r(4);
    sq_coldesc_t d{};
    d.cd_type = 13;
    d.cd_len = 3;
    r.c.cs_cols = &d;
    r.c.cs_ncols = 1;
    r.c.cs_rowsize = 4;
    r.buf[0] = static_cast<char>(lenbyte);
    std::memcpy(r.buf.data() + 1, "abc", 3);
    char host[10] = {};
    int16_t ind = 0;
    sqlda_entry e = item(100, sizeof host, host, &ind);
    EXPECT_EQ(sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st), lenbyte <= 3 ? 0 : -408);
    r.c.cs_cols = nullptr;
  }
}

TEST_F(Bounds, ArrayElementsComeFromEachItemsBase) {
  Rec r(64);
  sq_coldesc_t d{};
  d.cd_type = 2;
  d.cd_len = 4;
  r.c.cs_cols = &d;
  r.c.cs_ncols = 1;
  r.c.cs_rowsize = 4;
  const unsigned char row[4] = {0, 0, 1, 2};
  std::memcpy(r.buf.data(), row, 4);
  int32_t arr[5] = {};
  int16_t ind[5] = {9, 9, 9, 9, 9};
  sqlda_entry e = item(102, 4, arr, ind);
  sqlda_entry before = e;
  ASSERT_EQ(sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 1, 3, st), 0);
  r.c.cs_cols = nullptr;
  EXPECT_EQ(arr[3], 258);
  EXPECT_EQ(ind[3], 0);
  EXPECT_EQ(arr[0], 0);
  EXPECT_EQ(ind[0], 9);
  EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
}

TEST_F(Bounds, SavedInputCopiesIndicatorDataAndZeroLengthValues) {
  sqlcurs_t c{};
  int32_t n = 42;
  char ind_bytes[4] = {0, 0, 0, 0};  // a 32-bit typed indicator: NULs inside
  char text[] = "abc";
  sqlda_entry in[2] = {item(102, 0, &n), item(100, 0, text)};
  in[0].ind_type = 102;
  in[0].ind_length = 4;
  in[0].ind_data = ind_bytes;
  ind_bytes[3] = 1;
  ASSERT_EQ(sq_curs_saveinput(&c, 2, in, nullptr, nullptr), 0);
  auto* d = static_cast<sqlda*>(c.cs_savedin);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->count, 2);
  n = 0;
  ind_bytes[3] = 0;
  text[0] = 'z';
  ASSERT_NE(d->items[0].data, nullptr);  // copied by its type's size, not made null
  int32_t kept;
  std::memcpy(&kept, d->items[0].data, 4);
  EXPECT_EQ(kept, 42);
  EXPECT_NE(*d->items[0].ind, -1);
  ASSERT_NE(d->items[0].ind_data, nullptr);
  EXPECT_EQ(d->items[0].ind_data[3], 1);
  EXPECT_STREQ(d->items[1].data, "abc");
  sq_curs_freeinput(&c);
  EXPECT_EQ(c.cs_savedin, nullptr);
}

TEST_F(Bounds, VaryingRowsOver16BitsAreRefused) {
  Rec r(4096);
  r.c.cs_type = 6;
  sq_coldesc_t d{};
  d.cd_type = 43;
  d.cd_len = 0;
  r.c.cs_cols = &d;
  r.c.cs_ncols = 1;
  r.c.cs_rowsize = 10;
  r.c.cs_varcount = 1;
  std::vector<char> big(70000, 'a');
  big.back() = '\0';
  sqlda_entry e = item(100, 0, big.data());
  int32_t size = 0;
  EXPECT_EQ(sq_put_varsize(&r.c, 1, &e, st, &size), -408);  // no capability 0x10: 16-bit lengths
  big[1000] = '\0';
  EXPECT_EQ(sq_put_varsize(&r.c, 1, &e, st, &size), 0);
  EXPECT_EQ(size, 10 + 1001 + 5);
  r.c.cs_cols = nullptr;
}

TEST_F(Bounds, PackingChecksEachValueAgainstTheRow) {
  Rec r(256);
  r.c.cs_type = 6;
  sq_coldesc_t d[2]{};
  d[0].cd_type = 2;
  d[0].cd_len = 4;
  d[0].cd_valoff = 0;
  d[1].cd_type = 0;
  d[1].cd_len = 20;
  d[1].cd_valoff = 10;  // a description that reaches past the 16-byte row
  r.c.cs_cols = d;
  r.c.cs_ncols = 2;
  r.c.cs_rowsize = 16;
  r.c.cs_nrows = 16;
  std::memset(r.buf.data(), 0x5A, r.buf.size());
  int32_t k = 5;
  char s[21] = "text";
  sqlda_entry in[2] = {item(102, 4, &k), item(100, 21, s)};
  sq_put_pack(&r.c, 2, in, 0, st);
  EXPECT_EQ(code(), -408);
  EXPECT_EQ(r.c.cs_bufpos, r.c.cs_buf);  // the row was not taken
  for (size_t i = 16; i < r.buf.size(); ++i) ASSERT_EQ(r.buf[i], 0x5A) << i;
  r.c.cs_cols = nullptr;
}

TEST_F(Bounds, CollectionCursorsGoToTheCollectionStatements) {
  // A collection statement opened with a value that is not a collection
  // is -1825; with a collection value it reaches the collection-variable
  // statements (which find no collection block here: not -1825).
  int32_t n = 1;
  char coll[128] = {};
  for (int16_t type : {int16_t{102}, int16_t{19}}) {
    SCOPED_TRACE(type);
    sqlcurs_t c{};
    c.cs_id = -1;
    c.cs_collstmt = 1;
    sqlda_entry in = item(type, type == 102 ? 4 : sizeof coll, type == 102 ? static_cast<void*>(&n) : coll);
    c.cs_nin = 1;
    c.cs_invals = &in;
    int32_t rc = sqli_curs_open(0, &c, nullptr, nullptr, nullptr, 0, 0);
    if (type == 102) {
      EXPECT_EQ(rc, -1825);
    } else {
      EXPECT_NE(rc, -1825);
    }
  }
}

TEST_F(Bounds, TypeFixedLenTable) {
  for (int t : {0, 13, 15, 16, 100, 109, 114, 116}) EXPECT_EQ(sq_type_fixedlen(t), 1) << t;
  for (int t : {1, 2, 5, 101, 102, 103, 113}) EXPECT_EQ(sq_type_fixedlen(t), 0) << t;
}

}  // namespace
