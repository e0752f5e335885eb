// Cursors, fetch and insert cursors through the exported entries against
// the stand-in server (sqlite behind it): a 1000-row table fetched
// sequentially at three buffer sizes, in arrays and by scroll position,
// every value compared with Python's sqlite3 reading the file; the
// messages of OPTOFC and AUTOFREE from the peer's log; rows PUT in
// batches of buffer / row size.
#include "sql_fixture.h"

#include <cmath>
#include <map>

#include "../cursor_internal.h"
#include "host_item.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"

namespace {

// Ends with a blank so that a caller can append the subcommand, make or dump, and its arguments.
std::string tool() { return std::string("python3 ") + SQLRT_CORE_TOOLS + "/curs_table.py "; }

// Keeps empty fields, so positions stay aligned with columns: "a||b" gives three parts, and an
// empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  // The part after the last separator has no separator to end it, so it is added here. Text ending
  // in a separator therefore yields a trailing empty part.
  out.push_back(cur);
  return out;
}

// One fetched row of t in host variables.
struct Row {
  // The members stand in the column order of t, and ind[k] belongs to column k. The items, the
  // dump line and the comparison all rely on this order.
  int32_t i;
  // The buffers for the 20 and 40 character columns have one byte more, for the terminating NUL.
  char c[21], v[41], d[32];
  int32_t dt;
  double f;
  char b[32];
  int16_t ind[7];
  // The items hold pointers into this Row, so the list must be used while the Row exists and has
  // not moved.
  std::vector<sqlda_entry> items() {
    return {item(102, 4, &i, &ind[0]),       item(100, sizeof c, c, &ind[1]), item(100, sizeof v, v, &ind[2]),
            item(100, sizeof d, d, &ind[3]), item(102, 4, &dt, &ind[4]),      item(105, 8, &f, &ind[5]),
            item(100, sizeof b, b, &ind[6])};
  }
};

// CHAR values arrive padded with blanks to the column width, which the expected text does not
// have.
std::string trim(const char* s) {
  std::string r(s);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

// Brings a decimal in text form to two places, so that " 7.5" becomes "7.50" and differences in
// layout do not count as differences in value.
std::string cents(const char* s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::strtod(s, nullptr));
  return buf;
}

// The row as the dump prints it (floats compared apart).
std::string line_of(int32_t i, const char* c, const char* v, const char* d, int32_t dt, double f, const char* b,
                    const int16_t* ind) {
  // An indicator of -1 means NULL; any other value prints the data. The text is built before the
  // indicator is looked at, so even for a null column the buffer must hold a terminated string.
  auto fld = [&](int k, const std::string& s) { return ind[k] == -1 ? std::string("NULL") : s; };
  char fb[40];
  // Seventeen significant digits are enough to bring a double back to exactly the same value.
  std::snprintf(fb, sizeof fb, "%.17g", f);
  return fld(0, std::to_string(i)) + "|" + fld(1, trim(c)) + "|" + fld(2, trim(v)) + "|" + fld(3, cents(d)) + "|" +
         fld(4, std::to_string(dt)) + "|" + fld(5, fb) + "|" + fld(6, trim(b));
}

// Compares a fetched line with the dump's (floats by value).
bool same_row(const std::string& got, const std::string& want) {
  auto a = split(got, '|'), b = split(want, '|');
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    // Field 5 is the float. One side may print 0.1 and the other 0.10000000000000001, yet both
    // read back as the same double. If either side is NULL the texts are compared, so NULL never
    // equals a number.
    if (k == 5 && a[k] != "NULL" && b[k] != "NULL") {
      if (std::strtod(a[k].c_str(), nullptr) != std::strtod(b[k].c_str(), nullptr)) return false;
    } else if (a[k] != b[k]) {
      return false;
    }
  }
  return true;
}

// The table is made as an sqlite file before the server starts, and the expected rows are read
// from that file by Python. The client code under test has no part in producing them.
class Cursor : public Sql {
 public:
  std::vector<std::string> knobs;
  std::vector<std::string> want;
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(std::system((tool() + "make " + dir + "/stores.db 1000").c_str()), 0);
    want = split(run(tool() + "dump " + dir + "/stores.db"), '\n');
    // Line n of the dump is row n + 1 of the table, which is why the tests look up want[row - 1].
    ASSERT_EQ(want.size(), 1000u);
  }
  // Kept apart from SetUp so that a test can set environment variables such as OPTOFC or
  // FET_BUF_SIZE before the session starts.
  void begin(std::vector<std::string> k = {}) {
    ASSERT_NO_FATAL_FAILURE(start(k));
    connect("stores@ol_peer", "t");
    ASSERT_EQ(code(), 0);
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
  }
  // The flags go to the declaration unchanged; the scroll tests pass 0x20.
  sqlcurs_t* declare(const char* name, const char* text, int32_t flags = 0) {
    sqlcurs_t* c = sqli_curs_locate(0, name, 0);
    EXPECT_NE(c, nullptr);
    char* pieces[] = {const_cast<char*>(text), nullptr};
    EXPECT_EQ(sqli_curs_decl_stat(0, c, name, pieces, nullptr, nullptr, flags, nullptr, nullptr, 0, 0, 0), 0);
    return c;
  }
  // Fetches one row into r. Direction 1 with position 0 is the plain next row; the position
  // matters for the absolute and relative directions.
  int32_t fetch(sqlcurs_t* c, Row& r, int16_t dir = 1, int32_t pos = 0) {
    auto it = r.items();
    sqlda d{};
    d.count = static_cast<int16_t>(it.size());
    d.items = it.data();
    sq_fetchspec_t spec{pos, dir, 0};
    // The indicators are cleared first, so a -1 left by the previous row cannot make a value look
    // null.
    std::memset(r.ind, 0, sizeof r.ind);
    return sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec);
  }
  std::string line(Row& r) { return line_of(r.i, r.c, r.v, r.d, r.dt, r.f, r.b, r.ind); }
  // Exchanges whose requests contain `code`.
  int count_req(int code) {
    int n = 0;
    for (auto& l : log_lines()) {
      auto req = field(l, "req");
      // The field looks like "[1, 111, 49]". The brackets are cut off, and atoi skips the blank
      // that follows each comma. A code that occurs twice in one exchange counts twice.
      for (auto& x : split(req.substr(1, req.size() - 2), ','))
        if (std::atoi(x.c_str()) == code) ++n;
    }
    return n;
  }
};

TEST_F(Cursor, SequentialFetchAtThreeBufferSizesEqualsSqlite) {
  struct Case {
    const char* fet;
    int bufsize;
  } cases[] = {{nullptr, 4096}, {"8192", 8192}, {"32767", 32767}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.bufsize);
    // The first case leaves the variable unset and so tests the default of 4096 bytes. The
    // variable has to be set before the session begins.
    if (k.fet) setenv("FET_BUF_SIZE", k.fet, 1);
    ASSERT_NO_FATAL_FAILURE(begin());
    sqlcurs_t* c = declare("c1", "select * from t order by i");
    ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
    // Counted after OPEN, so the difference below covers the fetches alone.
    size_t before = static_cast<size_t>(count_req(9));
    Row r{};
    for (size_t n = 0; n < 1000; ++n) {
      ASSERT_EQ(fetch(c, r), 0) << n;
      ASSERT_TRUE(same_row(line(r), want[n])) << line(r) << " vs " << want[n];
    }
    EXPECT_EQ(fetch(c, r), 100);
    EXPECT_EQ(fetch(c, r), 100);  // no message once the end reply came
    const int per = k.bufsize / 94;  // row size of t
    // A request brings as many whole rows as fit. With 4096 bytes that is 4096 / 94 = 43 rows and
    // 24 requests, with 8192 it is 87 rows and 12, with 32767 it is 348 rows and 3. The two
    // fetches past the end must not add a request.
    EXPECT_EQ(static_cast<size_t>(count_req(9)) - before, static_cast<size_t>((1000 + per - 1) / per));
    EXPECT_EQ(sqli_curs_close(0, c), 0);
    EXPECT_EQ(sqli_curs_free(0, c), 0);
    sqlexit();
    peer.reset();
    unsetenv("FET_BUF_SIZE");
    st = CheckGlobInit();
  }
}

// Each item names the first element of a column's array, and row k of a fetch lands k elements
// further on. The rows are put together again from seven separate arrays.
TEST_F(Cursor, ArrayFetchOfHundredFillsEachElementFromItsBase) {
  ASSERT_NO_FATAL_FAILURE(begin());
  *fnFetArrSize() = 100;
  sqlcurs_t* c = declare("c2", "select * from t order by i");
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  std::vector<int32_t> i(100), dt(100);
  std::vector<std::array<char, 21>> cc(100);
  std::vector<std::array<char, 41>> vv(100);
  std::vector<std::array<char, 32>> dd(100), bb(100);
  std::vector<double> f(100);
  // One block holds seven runs of 100 indicators: column j of row k is at ind[j * 100 + k], so
  // item j starts at ind[j * 100].
  std::vector<int16_t> ind(7 * 100);
  sqlda_entry items[7] = {item(102, 4, i.data(), &ind[0]),         item(100, 21, cc.data(), &ind[100]),
                          item(100, 41, vv.data(), &ind[200]),     item(100, 32, dd.data(), &ind[300]),
                          item(102, 4, dt.data(), &ind[400]),      item(105, 8, f.data(), &ind[500]),
                          item(100, 32, bb.data(), &ind[600])};
  sqlda_entry kept[7];
  std::memcpy(kept, items, sizeof items);
  sqlda d{};
  d.count = 7;
  d.items = items;
  sq_fetchspec_t spec{0, 1, 0};
  size_t n = 0;
  // Ten rounds of at most 100 rows can just reach 1000, so a round that returned fewer would leave
  // n short and fail the check after the loop.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec), 0) << round;
    // sqlerrd[2] gives the number of rows this fetch delivered; elements beyond it must not be
    // read as new rows.
    int got = st->st_sqlca->sqlerrd[2];
    ASSERT_GT(got, 0);
    ASSERT_LE(got, 100);
    // The caller's pointers are never moved.
    EXPECT_EQ(std::memcmp(kept, items, sizeof items), 0);
    // k starts again with each fetch while n runs on through the expected rows.
    for (int k = 0; k < got; ++k, ++n) {
      int16_t e[7];
      for (int j = 0; j < 7; ++j) e[j] = ind[j * 100 + k];
      std::string l = line_of(i[k], cc[k].data(), vv[k].data(), dd[k].data(), dt[k], f[k], bb[k].data(), e);
      ASSERT_TRUE(same_row(l, want[n])) << l << " vs " << want[n];
    }
    if (n >= 1000) break;
  }
  EXPECT_EQ(n, 1000u);
  // Past the end the array fetch reports 100 and a row count of 0, so a loop that relies on
  // sqlerrd[2] handles no stale elements.
  EXPECT_EQ(sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec), 100);
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 0);
  *fnFetArrSize() = 0;
  EXPECT_EQ(sqli_curs_free(0, c), 0);
}

TEST_F(Cursor, ScrollDirectionsGiveSqlitesRowsAndBounds) {
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("c3", "select * from t order by i", 0x20);
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  Row r{};
  // The steps fix the meaning of the directions: 1 next, 2 prior, 3 first, 4 last, 5 current, 6
  // absolute, 7 relative. Each starts from the position the one before left. From row 500,
  // relative -10 gives 490, and current gives 490 again. Current before any row is -423, while a
  // position outside 1 to 1000 gives 100.
  struct Step {
    int16_t dir;
    int32_t pos;
    int32_t code;
    int row;  // 1-based row expected
  } steps[] = {{5, 0, -423, 0}, {3, 0, 0, 1},     {1, 0, 0, 2},      {2, 0, 0, 1},     {2, 0, 100, 0},
               {4, 0, 0, 1000}, {6, 1, 0, 1},     {6, 500, 0, 500},  {6, 1000, 0, 1000}, {6, 1001, 100, 0},
               {6, 500, 0, 500}, {7, -10, 0, 490}, {5, 0, 0, 490},   {1, 0, 0, 491},   {6, 0, 100, 0}};
  for (auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.dir) + " " + std::to_string(s.pos));
    int32_t rc = fetch(c, r, s.dir, s.pos);
    // A wrong result ends the test, because the steps after it depend on the position reached
    // here.
    ASSERT_EQ(rc, s.code);
    if (s.code == 0) {
      EXPECT_TRUE(same_row(line(r), want[static_cast<size_t>(s.row - 1)])) << line(r);
    }
  }
  EXPECT_EQ(sqli_curs_close(0, c), 0);
}

TEST_F(Cursor, ScrollFromTheBufferSendsNoMessage) {
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("c4", "select * from t order by i", 0x20);
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  Row r{};
  ASSERT_EQ(fetch(c, r, 3), 0);
  // The first fetch has filled the buffer, so from here a growing count means that a row was not
  // served from memory.
  size_t n = exchanges();
  ASSERT_EQ(fetch(c, r, 1), 0);
  ASSERT_EQ(fetch(c, r, 1), 0);
  ASSERT_EQ(fetch(c, r, 2), 0);
  // From row 1, two steps forward and one back lead to row 2.
  EXPECT_EQ(r.i, 2);
  // Row 30 lies within the first bufferful, which at the default size holds 4096 / 94 = 43 rows.
  ASSERT_EQ(fetch(c, r, 6, 30), 0);
  EXPECT_EQ(r.i, 30);
  EXPECT_EQ(exchanges(), n);
  ASSERT_EQ(fetch(c, r, 4), 0);  // LAST always asks
  EXPECT_EQ(exchanges(), n + 1);
  // Position 0 can never name a row, so the client answers 100 by itself.
  EXPECT_EQ(fetch(c, r, 6, 0), 100);
  EXPECT_EQ(exchanges(), n + 1);
}

TEST_F(Cursor, OptofcSendsOpenWithTheFirstFetch) {
  setenv("OPTOFC", "1", 1);
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("c5", "select * from t order by i");
  size_t n = exchanges();
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(exchanges(), n);  // nothing sent
  Row r{};
  ASSERT_EQ(fetch(c, r), 0);
  EXPECT_TRUE(same_row(line(r), want[0]));
  auto last = field(log_lines().back(), "req");
  // Request 6 is the postponed OPEN and 9 the FETCH; both must be in the one exchange caused by
  // the first fetch.
  EXPECT_NE(last.find("6,"), std::string::npos) << last;
  EXPECT_NE(last.find("9"), std::string::npos) << last;
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  // A pending OPEN closed before any FETCH sends nothing; FETCH then -400.
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  n = exchanges();
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  EXPECT_EQ(exchanges(), n);
  EXPECT_EQ(fetch(c, r), -400);
  // The environment belongs to the whole process, so a variable left set would change the tests
  // that run after this one.
  unsetenv("OPTOFC");
}

// Under OPTOFC an OPEN given a value list sends it at once: the kept copy
// for the first FETCH holds descriptors or declared values, and a value
// list is the caller's to change or free once OPEN returns (the first
// FETCH sent the declared values instead: every row came back).
TEST_F(Cursor, OptofcOpenWithAValueListSendsItsValues) {
  setenv("OPTOFC", "1", 1);
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("c6", "select * from t where i > ? order by i");
  valrec_t v[1];
  std::memset(v, 0, sizeof v);
  v[0].v_type = 2;
  v[0].v_qual = VQ_INTEGER;
  v[0].v.v_int = 990;
  size_t n = exchanges();
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, v, 0, 0), 0);
  EXPECT_EQ(exchanges(), n + 2);  // the text, then the OPEN with its values
  v[0].v.v_int = 0;                // the caller's list is its own again
  std::vector<std::string> expect;
  // The expected rows are picked from the dump by their first field: those above 990, which are
  // 991 to 1000.
  for (auto& w : want)
    if (std::atoi(split(w, '|')[0].c_str()) > 990) expect.push_back(w);
  ASSERT_FALSE(expect.empty());
  Row r{};
  size_t got = 0;
  // The bound on got keeps the loop finite should the cursor never report its end. Had the changed
  // value 0 been sent instead of 990, all 1000 rows would come back and the check inside would
  // stop at the eleventh.
  while (got < want.size() && fetch(c, r) == 0) {
    ASSERT_LT(got, expect.size()) << line(r);
    EXPECT_TRUE(same_row(line(r), expect[got])) << line(r);
    ++got;
  }
  // Shows that the loop ended at the end of the data and not on some other error.
  EXPECT_EQ(code(), 100);
  EXPECT_EQ(got, expect.size());
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  unsetenv("OPTOFC");
}

TEST_F(Cursor, DeferredPrepareWithOptofcOpensAndFetchesInOneExchange) {
  setenv("OPTOFC", "1", 1);
  setenv("DLX_DEFERRED_PREPARE", "1", 1);
  ASSERT_NO_FATAL_FAILURE(begin());
  // The deferred mode is switched on by this call as well as by the environment variable, and it
  // is switched off again at the end.
  ASSERT_EQ(sqli_defprep_set(1), 0);
  size_t n = exchanges();
  sqlcurs_t* s = sqli_prep(nullptr, "s1", "select * from t order by i", nullptr, 0, 0);
  ASSERT_NE(s, nullptr);
  sqlcurs_t* c = sqli_curs_locate(0, "d1", 0);
  // The statement has not reached the server yet, so DECLARE has to work from the local record
  // alone.
  ASSERT_EQ(sqli_curs_decl_dynm(0, c, "d1", s, 0, 0), 0);
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(exchanges(), n);  // PREPARE, DECLARE and OPEN sent nothing
  Row r{};
  // Fifty rows are more than the 43 of the first bufferful, so an ordinary second fetch after the
  // combined exchange is tested too.
  for (size_t k = 0; k < 50; ++k) {
    ASSERT_EQ(fetch(c, r), 0) << k;
    ASSERT_TRUE(same_row(line(r), want[k])) << line(r);
  }
  auto l = log_lines();
  ASSERT_GT(l.size(), n);
  // The log counts from 0, so l[n] is the first exchange after the baseline. The whole sequence
  // from PREPARE to the first FETCH must be in it, in this order.
  EXPECT_EQ(field(l[n], "req"), "[1, 111, 49, 3, 6, 9, 12]");
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  EXPECT_EQ(sqli_curs_free(0, c), 0);
  ASSERT_EQ(sqli_defprep_set(0), 0);
  unsetenv("OPTOFC");
  unsetenv("DLX_DEFERRED_PREPARE");
}

TEST_F(Cursor, AutofreeSends108AndTheServerClosesAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("c6", "select * from t where i <= 3 order by i");
  // Set before OPEN, because the request for automatic freeing travels with the OPEN.
  ASSERT_EQ(sqli_autofree_set(0, c, 0), 0);
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  EXPECT_NE(field(log_lines().back(), "req").find("108"), std::string::npos);
  Row r{};
  for (int k = 0; k < 3; ++k) ASSERT_EQ(fetch(c, r), 0);
  // The three rows fit in one buffer, so the reply that brings them also reaches the end of the
  // data, where the server closes the cursor.
  EXPECT_NE(field(log_lines().back(), "reply").find("10"), std::string::npos);
  EXPECT_EQ(fetch(c, r), 100);
  size_t n = exchanges();
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  EXPECT_EQ(exchanges(), n);  // the server freed it already
}

TEST_F(Cursor, PutSendsOneRequest17PerBufferful) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(std::system(("python3 -c \"import sqlite3; d=sqlite3.connect('" + dir +
                         "/stores.db'); d.execute('create table p (k integer, s char(96))'); d.commit()\"")
                            .c_str()),
            0);
  int32_t k = 0;
  char s[97] = {};
  // The items are bound to k and s themselves. Each PUT without a descriptor reads their current
  // contents, so the loop below need only change the variables.
  sqlda_entry in[2] = {item(102, 4, &k), item(100, sizeof s, s)};
  sqlda din{};
  din.count = 2;
  din.items = in;
  sqlcurs_t* c = sqli_curs_locate(0, "ins", 0);
  char* pieces[] = {const_cast<char*>("insert into p values (?, ?)"), nullptr};
  ASSERT_EQ(sqli_curs_decl_stat(0, c, "ins", pieces, &din, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  // The integer takes 4 bytes and the CHAR column 96.
  ASSERT_EQ(c->cs_rowsize, 100);
  int before = count_req(17);
  for (k = 1; k <= 1000; ++k) {
    std::snprintf(s, sizeof s, "row %d", k);
    ASSERT_EQ(sqli_curs_put(0, c, nullptr, nullptr), 0) << k;
  }
  const int per = c->cs_bufsize / 100;
  // A buffer is sent by the PUT that fills it, and a partly filled one waits. A buffer of 4096
  // bytes, for example, would hold 40 rows and make 25 requests.
  EXPECT_EQ(count_req(17) - before, 1000 / per);
  EXPECT_EQ(sqli_curs_flush(0, c), 0);
  EXPECT_EQ(sqli_curs_flush(0, c), 0);  // nothing buffered: nothing sent
  // Rounded up, because the first flush sends the remaining rows if there are any. The second must
  // not add a request.
  EXPECT_EQ(count_req(17) - before, (1000 + per - 1) / per);
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  auto got = run("python3 -c \"import sqlite3; d=sqlite3.connect('" + dir +
                 "/stores.db'); print(d.execute('select count(*), sum(k), min(s), max(s) from p').fetchone())\"");
  // The sum of 1 to 1000 is 500500. The strings compare as text, so 'row 999' is the greatest and
  // comes after 'row 1000'.
  EXPECT_EQ(got, "(1000, 500500, 'row 1', 'row 999')");
}

TEST_F(Cursor, CommitSendsBufferedRowsRollbackDropsThem) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(std::system(("python3 -c \"import sqlite3; d=sqlite3.connect('" + dir +
                         "/stores.db'); d.execute('create table q (k integer)'); d.commit()\"")
                            .c_str()),
            0);
  int32_t k = 0;
  sqlda_entry in[1] = {item(102, 4, &k)};
  sqlda din{};
  din.count = 1;
  din.items = in;
  // The rollback round comes first. If its rows reached the table, the totals at the end would be
  // 20 and 110 instead of 10 and 55.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    ASSERT_EQ(sqli_trans_begin(), 0);
    sqlcurs_t* c = sqli_curs_locate(0, "q1", 0);
    char* pieces[] = {const_cast<char*>("insert into q values (?)"), nullptr};
    ASSERT_EQ(sqli_curs_decl_stat(0, c, "q1", pieces, &din, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
    int before = count_req(17);
    for (k = 1; k <= 10; ++k) ASSERT_EQ(sqli_curs_put(0, c, nullptr, nullptr), 0);
    EXPECT_EQ(count_req(17), before);  // all ten wait in the buffer
    if (commit) {
      ASSERT_EQ(sqli_trans_commit(), 0);
      // Ten small rows fit in one buffer, so COMMIT needs a single request 17 to send them before
      // the transaction ends.
      EXPECT_EQ(count_req(17), before + 1);
    } else {
      ASSERT_EQ(sqli_trans_rollback(), 0);
      EXPECT_EQ(count_req(17), before);
    }
    EXPECT_FALSE(c->cs_flags & SQ_CS_OPEN);  // not WITH HOLD: closed by the end of the transaction
    // Frees the cursor so that the next round can declare the name q1 anew.
    EXPECT_EQ(sqli_curs_free(0, c), 0);
  }
  auto got = run("python3 -c \"import sqlite3; d=sqlite3.connect('" + dir +
                 "/stores.db'); print(d.execute('select count(*), sum(k) from q').fetchone())\"");
  EXPECT_EQ(got, "(10, 55)");
}

TEST_F(Cursor, FetchUsingASystemDescriptorEqualsSqlite) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(sqli_desc_alloc("od", 7), 0);
  int32_t seven = 7;
  // The list ends with the entry that has type 0 and a null pointer.
  desc_field_t f[4] = {desc_req(0, 102, 4, &seven), desc_req(0, 0, 0, nullptr)};
  // Index -1 addresses the descriptor as a whole, here its count of 7; the columns are addressed
  // from 1.
  ASSERT_EQ(sqli_desc_set(1, "od", -1, f, 0), 0);
  struct {
    int32_t type, len;
  } cols[7] = {{2, 4}, {0, 20}, {13, 40}, {5, 0x0C02}, {7, 4}, {3, 8}, {17, 10}};
  for (int k = 0; k < 7; ++k) {
    // Field 1 is the type and field 2 the length. The request holds the address of the number, so
    // cols must stay alive until the call returns.
    f[0] = desc_req(1, 102, 4, &cols[k].type);
    f[1] = desc_req(2, 102, 4, &cols[k].len);
    f[2] = desc_req(0, 0, 0, nullptr);
    ASSERT_EQ(sqli_desc_set(1, "od", k + 1, f, 0), 0) << k;
  }
  sqlcurs_t* c = declare("cd", "select * from t order by i");
  ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
  sq_fetchspec_t spec{0, 1, 0};
  for (size_t n = 0; n < 100; ++n) {
    ASSERT_EQ(sqli_curs_fetch(0, c, nullptr, nullptr, "od", &spec), 0) << n;
    // A new zeroed Row each time, so that a null column leaves an empty string behind and not the
    // text of an earlier row.
    Row r{};
    void* hosts[7] = {&r.i, r.c, r.v, r.d, &r.dt, &r.f, r.b};
    int16_t types[7] = {102, 100, 100, 100, 102, 105, 100};
    int32_t lens[7] = {4, 21, 41, 32, 4, 8, 32};
    for (int k = 0; k < 7; ++k) {
      // Field 5 fetches the indicator and field 6 the data in the same call, so whether the value
      // was null is known once the call has returned.
      f[0] = desc_req(5, 101, 2, &r.ind[k]);
      f[1] = desc_req(6, types[k], lens[k], hosts[k]);
      f[2] = desc_req(0, 0, 0, nullptr);
      int32_t rc = sqli_desc_get(1, "od", k + 1, f, 0);
      // Reading the data of a null item may itself return an error, so the result is checked for
      // values that are not null.
      if (r.ind[k] != -1) {
        ASSERT_EQ(rc, 0) << n << " " << k;
      }
    }
    ASSERT_TRUE(same_row(line(r), want[n])) << line(r) << " vs " << want[n];
  }
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  EXPECT_EQ(sqli_desc_dealloc("od"), 0);
}

}  // namespace
