// Built-in columns that are not character (SMALLINT, INTEGER, FLOAT,
// DECIMAL, DATE, INT8) fetched into lvarchar hosts against the stand-in
// server: the hosts are announced as LVARCHAR (request 100, byte for
// byte), the server then sends each such column as CHAR of its display
// width, and the host receives the value's text blank-padded to that
// width: text buffers, var records made by the runtime or by the caller
// (-1821 when too small), lvarchar allocation mode, nulls.
#include "fetch_fixture.h"

#include <cstdlib>

#include "../cursor_internal.h"
#include "sqlrt/valrec.h"

namespace {

// Table v: three rows in rowid order; the second holds only nulls.
const char* kTableV =
    "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
    "d.execute('create table v (s smallint, i integer, f float, d decimal(12,2), t date, b int8)')\n"
    "d.execute('insert into v values (?,?,?,?,?,?)',(-12,2147483647,3.25,'1234.5',45000,-9000000000))\n"
    "d.execute('insert into v values (?,?,?,?,?,?)',(None,None,None,None,None,None))\n"
    "d.execute('insert into v values (?,?,?,?,?,?)',(32767,-7,1.0/3,'-0.05',1,1))\n"
    "d.commit()";

constexpr int kCols = 6;
// Display widths: SMALLINT 6, INTEGER 11, FLOAT 14, DECIMAL(12,2) 14,
// DATE 10 (mm/dd/yyyy), INT8 20.
const int kWidth[kCols] = {6, 11, 14, 14, 10, 20};
// sqlite's values as text (DATE 45000 is 16 March 2023).
const char* kText[2][kCols] = {
    {"-12", "2147483647", "3.25", "1234.50", "03/16/2023", "-9000000000"},
    {"32767", "-7", "0.333333333333", "-0.05", "01/01/1900", "1"},
};

std::string padded(int row, int col) {
  std::string s = kText[row][col];
  return s + std::string(static_cast<size_t>(kWidth[col]) - s.size(), ' ');
}

class FetchLvhost : public FetchFixture {
 public:
  // The stand-in shows dates as mm/dd/yyyy: the client's date format is
  // made the same (each test is a process of its own).
  FetchLvhost() {
    script = kTableV;
    setenv("DBDATE", "MDY4/", 1);
  }
  ~FetchLvhost() override { unsetenv("DBDATE"); }
  // FETCH into items kept by the caller (allocation mode may replace data).
  int32_t fetch_into(sqlcurs_t* c, std::vector<sqlda_entry>& items) {
    sqlda d{};
    d.count = static_cast<int16_t>(items.size());
    d.items = items.data();
    sq_fetchspec_t spec{0, 1, 0};
    return sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec);
  }
  // The hex of the client's last message holding request 100.
  std::string request100() {
    std::string h;
    for (auto& l : log_lines())
      if (field(l, "req").find("100") != std::string::npos) h = field(l, "hex");
    return h;
  }
};

TEST_F(FetchLvhost, TextBuffersReceiveTheDisplayTextAndTheAnnouncementIsExact) {
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("lt", "select s, i, f, d, t, b from v order by rowid");
  char text[kCols][32];
  int16_t ind[kCols];
  std::vector<sqlda_entry> items;
  for (int k = 0; k < kCols; ++k) items.push_back(item(119, sizeof text[k], text[k], &ind[k]));
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(fetch_into(c, items), 0) << code();
    for (int k = 0; k < kCols; ++k) {
      SCOPED_TRACE(k);
      if (row == 1) {
        EXPECT_EQ(ind[k], -1);
        EXPECT_STREQ(text[k], "");
      } else {
        EXPECT_EQ(ind[k], 0);
        EXPECT_EQ(std::string(text[k]), padded(row / 2, k));
      }
    }
  }
  EXPECT_EQ(fetch_into(c, items), 100);
  // Request 100: mode 1, six entries, each LVARCHAR (0x2b) with an empty
  // owner and name and the host's length 32.
  std::string want = "006400010006";
  for (int k = 0; k < kCols; ++k) want += "002b" "0000" "0000" "00000020";
  std::string h = request100();
  EXPECT_NE(h.find("0004" "0001" + want + "0009"), std::string::npos) << h;
  // A host of 4 bytes for the INTEGER: the text cut, the indicator its width.
  sqlcurs_t* c2 = declare("lt2", "select i from v order by rowid");
  char small[4];
  int16_t si = 0;
  std::vector<sqlda_entry> one{item(119, sizeof small, small, &si)};
  ASSERT_EQ(fetch_into(c2, one), 0);
  EXPECT_STREQ(small, "214");
  EXPECT_EQ(si, 11);
}

TEST_F(FetchLvhost, VarRecordsAndAllocationMode) {
  ASSERT_NO_FATAL_FAILURE(begin());
  struct Case {
    const char* what;
    bool runtime;      // the runtime allocates the record's data
    int32_t size;      // caller-allocated size
    int32_t code;
  } cases[] = {
      {"runtime-allocated", true, 0, 0},
      {"caller-allocated, room for the widest", false, 21, 0},
      {"caller-allocated, room for the text only", false, 20, -1821},
      {"caller-allocated, too small for an INTEGER", false, 5, -1821},
  };
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string name = "lr" + std::to_string(n++);
    sqlcurs_t* c = declare(name.c_str(), "select s, i, f, d, t, b from v order by rowid");
    dlx_var_t rec[kCols] = {};
    std::vector<char> own[kCols];
    int16_t ind[kCols];
    std::vector<sqlda_entry> items;
    for (int j = 0; j < kCols; ++j) {
      if (k.runtime) {
        rec[j].dv_flags = DV_RTALLOC;
      } else {
        own[j].assign(static_cast<size_t>(k.size), 'x');
        rec[j].dv_data = own[j].data();
        rec[j].dv_size = k.size;
      }
      items.push_back(item(124, sizeof(dlx_var_t), &rec[j], &ind[j]));
    }
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      int32_t rc = fetch_into(c, items);
      ASSERT_EQ(rc, row == 1 ? 0 : k.code);
      if (rc != 0) break;
      for (int j = 0; j < kCols; ++j) {
        SCOPED_TRACE(j);
        if (row == 1) {
          EXPECT_EQ(ind[j], -1);
          EXPECT_TRUE(rec[j].dv_flags & DV_NULL);
          continue;
        }
        EXPECT_EQ(ind[j], 0);
        EXPECT_FALSE(rec[j].dv_flags & DV_NULL);
        EXPECT_EQ(rec[j].dv_len, kWidth[j]);
        EXPECT_EQ(std::string(rec[j].dv_data, static_cast<size_t>(rec[j].dv_len)), padded(row / 2, j));
        EXPECT_EQ(rec[j].dv_data[rec[j].dv_len], '\0');
        // A runtime record grows to the width and its terminator, no more.
        if (k.runtime) {
          EXPECT_EQ(rec[j].dv_size, kWidth[j] + 1);
        }
      }
    }
    if (k.runtime)
      for (auto& r : rec) std::free(r.dv_data);
    EXPECT_EQ(sqli_curs_close(0, c), 0);
  }
  // lvarchar allocation mode: a text host is remade at the display width + 1.
  sqlcurs_t* c = declare("la", "select s, i, f, d, t, b from v order by rowid");
  std::vector<sqlda_entry> items;
  int16_t ind[kCols];
  for (int j = 0; j < kCols; ++j) items.push_back(item(43, 2, static_cast<char*>(std::malloc(2)), &ind[j]));
  st->st_lvaralloc = 1;
  int32_t rc = fetch_into(c, items);
  st->st_lvaralloc = 0;
  ASSERT_EQ(rc, 0) << code();
  for (int j = 0; j < kCols; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(items[j].length, kWidth[j] + 1);
    EXPECT_EQ(std::string(items[j].data), padded(0, j));
    EXPECT_EQ(ind[j], 0);
    std::free(items[j].data);
  }
}

}  // namespace
