// Insert cursors whose rows vary in length (an LVARCHAR column) against
// the stand-in server: each row goes as a request 17 of its own (16-bit
// length, count 1, the row), as many per message as the buffer held;
// sqlite then holds exactly the rows put, and a cursor reads them back.
// A row longer than request 17's 16-bit length (no capability 0x10) is
// refused, never sent cut.
#include "fetch_fixture.h"

#include "../cursor_internal.h"
#include "hex_of.h"

namespace {

const char* kTableL =
    "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
    "d.execute('create table l (k integer, v lvarchar(100000))'); d.commit()";

class PutVarying : public FetchFixture {
 public:
  PutVarying() { script = kTableL; }
  int32_t k = 0;
  std::vector<char> text = std::vector<char>(100001);  // one host buffer for every PUT
  int16_t ind = 0;
  sqlda_entry in[2];
  sqlda din{};
  sqlcurs_t* open_insert() {
    in[0] = item(102, 4, &k);
    in[1] = item(100, 0, nullptr, &ind);
    din.count = 2;
    din.items = in;
    sqlcurs_t* c = sqli_curs_locate(0, "ins", 0);
    char* pieces[] = {const_cast<char*>("insert into l values (?, ?)"), nullptr};
    EXPECT_EQ(sqli_curs_decl_stat(0, c, "ins", pieces, &din, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
    return c;
  }
  int32_t put(sqlcurs_t* c, int32_t key, const std::string* v) {
    k = key;
    std::string t = v ? *v : std::string();
    std::memcpy(text.data(), t.c_str(), t.size() + 1);
    in[1].data = text.data();
    in[1].length = static_cast<int32_t>(text.size());
    ind = v ? 0 : -1;
    return sqli_curs_put(0, c, nullptr, nullptr);
  }
  // Request 17s per message of the log, in order.
  std::vector<int> seventeens() {
    std::vector<int> out;
    for (auto& l : log_lines()) {
      std::string req = field(l, "req");
      int n = 0;
      for (size_t p = req.find("17"); p != std::string::npos; p = req.find("17", p + 2))
        if ((p == 0 || !std::isdigit(static_cast<unsigned char>(req[p - 1]))) &&
            (p + 2 >= req.size() || !std::isdigit(static_cast<unsigned char>(req[p + 2]))))
          ++n;
      if (n) out.push_back(n);
    }
    return out;
  }
  std::string sqlite(const char* q) {
    return run("python3 -c \"import sqlite3; d=sqlite3.connect('" + dir + "/stores.db'); print(d.execute('" + q +
               "').fetchall())\"");
  }
};

// Row k's value: k % 97 + 1 letters (a null each 50th row).
std::string value_of(int key) {
  return std::string(static_cast<size_t>(key % 97 + 1), static_cast<char>('a' + key % 26));
}
// Its packed row: the INTEGER, then the null flag, 32-bit length, bytes.
size_t row_len(int key) { return 4 + 5 + (key % 50 == 0 ? 0 : value_of(key).size()); }

TEST_F(PutVarying, ThousandRowsGoOneRequest17EachAsManyPerMessageAsTheBufferHeld) {
  ASSERT_NO_FATAL_FAILURE(begin({"proto=201"}));  // 9.02: capability 4, not 0x10
  sqlcurs_t* c = open_insert();
  const int32_t bufsize = c->cs_bufsize;
  ASSERT_GT(c->cs_varcount, 0) << "an lvarchar column makes rows vary";
  const size_t before = seventeens().size();
  for (int key = 1; key <= 1000; ++key) {
    std::string v = value_of(key);
    ASSERT_EQ(put(c, key, key % 50 == 0 ? nullptr : &v), 0) << key << " " << code();
  }
  ASSERT_EQ(sqli_curs_close(0, c), 0) << code();
  auto per = seventeens();
  per.erase(per.begin(), per.begin() + static_cast<long>(before));
  // Every message held the rows of one buffer: their bytes fit it, and the
  // next row would not have (its estimate is one byte more than its form).
  int total = 0;
  int key = 1;
  for (size_t m = 0; m < per.size(); ++m) {
    size_t bytes = 0;
    for (int r = 0; r < per[m]; ++r) bytes += row_len(key + r);
    EXPECT_LE(bytes, static_cast<size_t>(bufsize)) << m;
    if (m + 1 < per.size()) {
      EXPECT_GT(bytes + row_len(key + per[m]) + 1, static_cast<size_t>(bufsize)) << m;
    }
    key += per[m];
    total += per[m];
  }
  EXPECT_EQ(total, 1000);
  EXPECT_GT(per.size(), 1u);
  // Row 3 byte for byte: code 17, 16-bit length 13, count 1, 3, flag 0,
  // length 4, "dddd", a pad byte (odd length).
  bool seen = false;
  for (auto& l : log_lines())
    seen |= field(l, "hex").find("0011" "000d" "0001" "00000003" "00" "00000004" "64646464" "00") != std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_EQ(sqlite("select count(*), sum(k), sum(v is null), sum(length(v)) from l"), "[(1000, 500500, 20, " +
            [] {
              long n = 0;
              for (int q = 1; q <= 1000; ++q)
                if (q % 50) n += static_cast<long>(value_of(q).size());
              return std::to_string(n);
            }() + ")]");
  EXPECT_EQ(sqlite("select k, v from l where k in (3, 50, 96) order by k"), "[(3, 'dddd'), (50, None), (96, '" +
                                                                                 value_of(96) + "')]");
  // Read back through a cursor: rows of varying length, found through the
  // row length table.
  sqlcurs_t* r = declare("back", "select k, v from l where k >= 48 order by k");
  EXPECT_GT(r->cs_varcount, 0);
  for (int want = 48; want <= 60; ++want) {
    int32_t got = 0;
    char lv[128] = {};
    int16_t li = 0;
    ASSERT_EQ(fetch(r, {item(102, 4, &got), item(119, sizeof lv, lv, &li)}), 0) << want << " " << code() << " " << log_lines().back().substr(0, 600);
    EXPECT_EQ(got, want);
    EXPECT_EQ(li, want % 50 == 0 ? -1 : 0);
    EXPECT_EQ(std::string(lv), want % 50 == 0 ? "" : value_of(want));
  }
}

TEST_F(PutVarying, RowLongerThanThe16BitLengthIsRefusedNotCut) {
  ASSERT_NO_FATAL_FAILURE(begin({"proto=201"}));  // 9.02: capability 4, not 0x10
  sqlcurs_t* c = open_insert();
  std::string small = "kept";
  std::string big(70000, 'z');
  ASSERT_EQ(put(c, 1, &small), 0);
  EXPECT_EQ(put(c, 2, &big), -408);
  // The row before it went out (the error path sends what was packed);
  // the long one nowhere, not even cut.
  ASSERT_EQ(sqli_curs_close(0, c), 0);
  for (auto& l : log_lines()) EXPECT_EQ(field(l, "hex").find("7a7a7a7a7a7a7a7a"), std::string::npos);
  EXPECT_EQ(sqlite("select k, v from l order by k"), "[(1, 'kept')]");
}

// Var records (host 124, caller-allocated) into the LVARCHAR column: each
// row counts the record's bytes, not the record read as a text (the room
// check refused them with -408).
TEST_F(PutVarying, VarRecordHostsCountTheirBytes) {
  ASSERT_NO_FATAL_FAILURE(begin({"proto=201"}));
  for (int32_t host : {124}) {
    SCOPED_TRACE(host);
    sqlcurs_t* c = open_insert();
    char bytes[300];
    std::memset(bytes, 'q', sizeof bytes);
    dlx_var_t v{};
    v.dv_data = bytes;
    v.dv_size = static_cast<int32_t>(sizeof bytes);
    for (int32_t key = 1; key <= 3; ++key) {
      v.dv_len = 100 * key;
      in[1] = item(static_cast<int16_t>(host), static_cast<int32_t>(sizeof v), &v, &ind);
      ind = 0;
      k = host * 10 + key;
      ASSERT_EQ(sqli_curs_put(0, c, nullptr, nullptr), 0) << code();
    }
    ASSERT_EQ(sqli_curs_close(0, c), 0);
    ASSERT_EQ(sqli_curs_free(0, c), 0);
  }
  EXPECT_EQ(sqlite("select k, length(v), min(v) = max(v) from l group by k order by k"),
            "[(1241, 100, 1), (1242, 200, 1), (1243, 300, 1)]");
}

}  // namespace
