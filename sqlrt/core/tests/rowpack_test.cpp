// Host values packed into the column forms of a row (the insert rows'
// packing), byte for byte against the stand-in server's own encoder of
// the forms (Python struct and decimal), and its edge cases: a text cut to
// its column, null forms, a decimal out of the column's precision.
#include "sql_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../stmt_internal.h"
#include "hex_of.h"
#include "host_item.h"
#include "thread_fixture.h"
#include "sqlrt/decimal.h"
#include "sqlrt/int8.h"

namespace {

std::string python(const std::string& json) {
  return run(std::string("python3 ") + SQLRT_CORE_TOOLS + "/rowform.py '" + json + "'") + "\n";
}

class RowPack : public ThreadTest {};

TEST_F(RowPack, ColumnFormsEqualAnIndependentEncoder) {
  char apple[9] = "apple";
  char seven[8] = "abcdefg";
  char word[6] = "fruit";
  int32_t n = -42, day = 45000;
  int16_t sm = 1234;
  double f = 2.5;
  dec_t d1, d2, d3;
  ASSERT_EQ(deccvasc("12.5", 4, &d1), 0);
  ASSERT_EQ(deccvasc("-3.05", 5, &d2), 0);
  ASSERT_EQ(deccvasc("0.001", 5, &d3), 0);
  dlx_int8_t big;
  ASSERT_EQ(dlx_int8cvasc("-30000000000", 12, &big), 0);
  int16_t null = -1;
  struct Case {
    sqlda_entry hv;
    int32_t type, len;
    const char* decl;
    const char* value;  // JSON
  } cases[] = {
      {item(100, 9, apple), 0, 8, "CHAR(8)", "\"apple\""},
      {item(100, 8, seven), 0, 5, "CHAR(5)", "\"abcdefg\""},  // cut to the column
      {item(100, 9, apple, &null), 0, 3, "CHAR(3)", "null"},
      {item(101, 2, &sm, &null), 1, 2, "SMALLINT", "null"},
      {item(101, 2, &sm), 1, 2, "SMALLINT", "1234"},
      {item(103, 4, &n), 2, 4, "INTEGER", "-42"},
      {item(103, 4, &n, &null), 2, 4, "INTEGER", "null"},
      {item(103, 4, &n), 1, 2, "SMALLINT", "-42"},  // another type: through a value record
      {item(105, 8, &f), 3, 8, "FLOAT", "2.5"},
      {item(105, 8, &f, &null), 3, 8, "FLOAT", "null"},
      {item(107, sizeof d1, &d1), 5, 0x0802, "DECIMAL(8,2)", "\"12.5\""},
      {item(107, sizeof d2, &d2), 5, 0x0802, "DECIMAL(8,2)", "\"-3.05\""},
      {item(107, sizeof d3, &d3), 5, 0x0503, "DECIMAL(5,3)", "\"0.001\""},
      {item(107, sizeof d1, &d1, &null), 5, 0x0802, "DECIMAL(8,2)", "null"},
      {item(103, 4, &n), 5, 0x0802, "DECIMAL(8,2)", "\"-42\""},
      {item(7, 4, &day), 7, 4, "DATE", "45000"},
      {item(114, 6, word), 13, 10, "VARCHAR(10)", "\"fruit\""},
      {item(114, 6, word), 13, 3, "VARCHAR(3)", "\"fru\""},
      {item(114, 6, word, &null), 13, 10, "VARCHAR(10)", "null"},
      {item(117, sizeof big, &big), 17, 10, "INT8", "-30000000000"},
  };
  std::string json = "[";
  for (auto& k : cases) json += std::string(json.size() > 1 ? ", " : "") + "[\"" + k.decl + "\", " + k.value + "]";
  json += "]";
  std::string want = python(json);
  size_t at = 0;
  for (auto& k : cases) {
    size_t e = want.find('\n', at);
    ASSERT_NE(e, std::string::npos) << "encoder output ended early: " << want;
    std::string line = want.substr(at, e - at);
    at = e + 1;
    char row[64];
    std::memset(row, 0x5A, sizeof row);
    int32_t size = sq_wire_valsize(k.type, k.len);
    _sqclrca(st);
    EXPECT_EQ(sq_hostvar_to_row(nullptr, &k.hv, row, k.type, k.len, st, 0, 0, 0), 0) << k.decl << " " << k.value;
    EXPECT_EQ(hex_of(std::string(row, static_cast<size_t>(size))), line) << k.decl << " " << k.value;
    EXPECT_EQ(static_cast<unsigned char>(row[size]), 0x5A) << "wrote past the column: " << k.decl;
  }
}

TEST_F(RowPack, EdgeCasesAndErrors) {
  // Under the connection's sqlwarn2 copy a cut text is an error: without a
  // connection there is no copy, so it is cut (above); -1279 needs it.
  sqlconn_t conn{};
  conn.cn_warn[1] = 1;
  sqlconn_t* saved = st->st_curconn;
  st->st_curconn = &conn;
  char seven[8] = "abcdefg";
  sqlda_entry t = item(100, 8, seven);
  char row[16];
  EXPECT_EQ(sq_hostvar_to_row(nullptr, &t, row, 0, 5, st, 0, 0, 0), -1);
  EXPECT_EQ(*st->st_sqlcode, -1279);
  st->st_curconn = saved;
  // A decimal beyond DECIMAL(5,2).
  dec_t d;
  ASSERT_EQ(deccvasc("12345.678", 9, &d), 0);
  sqlda_entry dv = item(107, sizeof d, &d);
  _sqclrca(st);
  EXPECT_EQ(sq_hostvar_to_row(nullptr, &dv, row, 5, 0x0502, st, 0, 0, 0), -1);
  EXPECT_EQ(*st->st_sqlcode, -1226);
  // A decimal whose digit count is out of range: -415, not a null.
  dec_t bad{};
  bad.dec_pos = 1;
  bad.dec_ndgts = 17;
  sqlda_entry bv = item(107, sizeof bad, &bad);
  _sqclrca(st);
  EXPECT_EQ(sq_hostvar_to_row(nullptr, &bv, row, 5, 0x0802, st, 0, 0, 0), -1);
  EXPECT_EQ(*st->st_sqlcode, -415);
  // A host type that is no type, and one of the fixed-length-text binding.
  int32_t x = 0;
  for (int16_t type : {int16_t(99), int16_t(150), int16_t(201)}) {
    sqlda_entry e = item(type, 4, &x);
    _sqclrca(st);
    EXPECT_EQ(sq_hostvar_to_row(nullptr, &e, row, 2, 4, st, 0, 0, 0), -1) << type;
    EXPECT_EQ(*st->st_sqlcode, -415) << type;
  }
  // An unterminated CHAR host of declared length 4 is read within it.
  char four[4] = {'w', 'x', 'y', 'z'};
  sqlda_entry u = item(100, 4, four);
  _sqclrca(st);
  EXPECT_EQ(sq_hostvar_to_row(nullptr, &u, row, 0, 6, st, 0, 0, 0), 0);
  EXPECT_EQ(std::string(row, 6), "wxyz  ");
  // An indicator of -1 into a 32-bit indicator variable: all 32 bits.
  int32_t ind32 = 0;
  EXPECT_EQ(_sqindhost(-1, 103, reinterpret_cast<char*>(&ind32), 4), 0);
  EXPECT_EQ(ind32, -1);
}

}  // namespace
