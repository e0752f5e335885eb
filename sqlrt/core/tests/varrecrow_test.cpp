// Var records (dlx_var_t) packed into the column forms of an insert row:
// the lvarchar and var-binary hosts (121, 124, SQL type 40, and lvarchar
// hosts of declared length 0, whose data is a var record) into CHAR,
// VARCHAR, LVARCHAR and var-binary columns byte for byte, and records
// whose length exceeds what they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../cursor_internal.h"
#include "../stmt_internal.h"
#include "hex_of.h"
#include "host_item.h"
#include "thread_fixture.h"
#include "sqlrt/core.h"

namespace {

// The value's bytes in a heap block of exactly their size, so that a read
// past them is seen by the address checker.
struct Record {
  std::unique_ptr<char[]> bytes;
  dlx_var_t v{};
  Record(const char* s, int32_t len, int32_t size, int16_t flags = 0) : bytes(new char[size > 0 ? size : 1]) {
    std::memcpy(bytes.get(), s, static_cast<size_t>(size));
    v = dlx_var_t{flags, len, size, bytes.get()};
  }
};

std::string row_hex(const char* row, size_t n) { return hex_of(std::string(row, n)); }

class VarRecRow : public ThreadTest {};

TEST_F(VarRecRow, ColumnFormsOfVarRecordHosts) {
  struct Case {
    int16_t host;
    int32_t declared;  // the item's declared length
    int16_t flags;
    int32_t col, len;
    const char* want;  // hex of the column form
  } cases[] = {
      // CHAR(8): the bytes, blanks after; null a zero byte and blanks.
      {124, 0, 0, 0, 8, "6162632020202020"},
      {119, 0, 0, 0, 8, "6162632020202020"},  // declared length 0: the data is a var record
      {43, 0, 0, 0, 8, "6162632020202020"},
      {124, 0, DV_NULL, 0, 8, "0020202020202020"},
      {119, 0, DV_NULL, 0, 8, "0020202020202020"},
      // VARCHAR(8): length byte, bytes, zeros; null length 1 and zeros.
      {124, 0, 0, 13, 8, "036162630000000000"},
      {119, 0, 0, 13, 8, "036162630000000000"},
      {124, 0, DV_NULL, 13, 8, "010000000000000000"},
      // LVARCHAR and the var-binary column: flag byte, 32-bit length, bytes.
      {124, 0, 0, 43, 2048, "0000000003616263"},
      {119, 0, 0, 43, 2048, "0000000003616263"},
      {124, 0, DV_NULL, 43, 2048, "0100000000"},
      {121, 0, 0, 40, 2048, "0000000003616263"},
      {40, 0, 0, 40, 2048, "0000000003616263"},
      {121, 0, DV_NULL, 40, 2048, "0100000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("host " + std::to_string(k.host) + " flags " + std::to_string(k.flags) + " column " +
                 std::to_string(k.col));
    Record r("abc", 3, 3, k.flags);
    sqlda_entry e = item(k.host, k.declared, &r.v);
    char row[32];
    std::memset(row, 0x5A, sizeof row);
    _sqclrca(st);
    ASSERT_EQ(sq_hostvar_to_row(nullptr, &e, row, k.col, k.len, st, 0, 0, 0), 0) << code();
    const size_t n = std::strlen(k.want) / 2;
    EXPECT_EQ(row_hex(row, n), k.want);
    EXPECT_EQ(static_cast<unsigned char>(row[n]), 0x5A);  // nothing written behind the form
  }
}

// A record whose length is more than its buffer holds (or negative) is an
// invalid argument: nothing is read past its bytes, the row is not taken.
TEST_F(VarRecRow, LengthBeyondWhatTheRecordHoldsIsRefused) {
  struct Case {
    int16_t host;
    int32_t col, len, dvlen;
  } cases[] = {
      {124, 0, 20, 20}, {124, 13, 20, 20}, {124, 43, 2048, 40}, {119, 0, 20, 20},
      {121, 40, 2048, 40}, {40, 40, 2048, 40}, {124, 0, 20, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("host " + std::to_string(k.host) + " column " + std::to_string(k.col) + " length " +
                 std::to_string(k.dvlen));
    Record r("abc", k.dvlen, 3);
    sqlda_entry e = item(k.host, 0, &r.v);
    char row[64];
    std::memset(row, 0x5A, sizeof row);
    _sqclrca(st);
    EXPECT_EQ(sq_hostvar_to_row(nullptr, &e, row, k.col, k.len, st, 0, 0, 0), -1);
    EXPECT_EQ(code(), -1822);
  }
}

// The same through PUT's packing of a row of one CHAR(20) column: the
// failure goes through the insert cursor's failure step, no row is taken.
TEST_F(VarRecRow, PutOfAnOverlongRecordTakesNoRow) {
  Record r("abc", 20, 3);
  sqlda_entry e = item(124, static_cast<int32_t>(sizeof r.v), &r.v);
  sq_coldesc_t d{};
  d.cd_type = 0;
  d.cd_len = 20;
  char buf[64];
  sqlcurs_t c{};
  c.cs_type = 6;
  c.cs_cols = &d;
  c.cs_ncols = 1;
  c.cs_rowsize = 20;
  c.cs_buf = c.cs_bufpos = buf;
  c.cs_bufsize = sizeof buf;
  c.cs_nrows = 3;
  _sqclrca(st);
  sq_put_pack(&c, 1, &e, 0, st);
  EXPECT_EQ(code(), -1822);
  EXPECT_EQ(c.cs_bufpos, buf);
  EXPECT_EQ(c.cs_nrows, 3);
  // A record within its size is packed.
  r.v.dv_len = 3;
  _sqclrca(st);
  ASSERT_EQ(sq_put_pack(&c, 1, &e, 0, st), 0);
  EXPECT_EQ(std::string(buf, 20), "abc" + std::string(17, ' '));
  EXPECT_EQ(c.cs_bufpos, buf + 20);
}

}  // namespace
