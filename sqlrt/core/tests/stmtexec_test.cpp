// DATABASE, CLOSE DATABASE, BEGIN, COMMIT and ROLLBACK WORK through the
// exported entries against the stand-in server (sqlite behind it): the
// messages from the peer's log, the rows from sqlite itself; and the
// terminator check of character input values.
#include "sql_fixture.h"

#include <functional>

#include "hex_of.h"
#include "sqlrt/decimal.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

// Drives the statement entries over a live connection to the peer and checks them from two sides:
// the message codes the peer logged for a request, and the rows that a separate Python process
// reads from the same stores.db. A request can hold several messages, so the logged code list
// shows which steps went together. Tests that call sqli_stmt open the database stores first and
// pass host values as sqlda_entry items. The terminator test calls the check directly.
class StmtExec : public SqlConnected {
 public:
  // Reads the newest log line, so it has to be called before another exchange adds one.
  std::string last_req() { return field(log_lines().back(), "req"); }
  // The rows of a query, as sqlite itself gives them.
  std::string sqlite(const std::string& q) {
    // The query sits in a single-quoted Python literal inside a double-quoted shell word, so a
    // single quote in q has to bring its own backslash, as in the last test. The answer is
    // Python's text of a list of tuples: one row holding 2 reads [(2,)].
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
};

TEST_F(StmtExec, DatabaseAndTransactionsWithTheirMessages) {
  // A statement record exists before the open, so that the null cn_stmts checked afterwards shows
  // a list that was emptied, not one that had been empty from the start.
  sqlcurs_t* rec = sqli_curs_locate(0, "s1", 1);
  ASSERT_NE(rec, nullptr);
  size_t n = exchanges();
  EXPECT_EQ(sqli_db_open("stores", 0), 0);
  // Without the wait, last_req could still see the log line of the exchange before.
  ASSERT_TRUE(wait_exchanges(n + 1));
  EXPECT_EQ(last_req(), "[36, 12]");
  EXPECT_EQ(st->st_curconn->cn_dbopen, 1);
  EXPECT_EQ(st->st_curconn->cn_stmts, nullptr);  // records freed with the database
  ASSERT_EQ(statement("create table t (a integer primary key)"), 0);

  EXPECT_EQ(sqli_trans_begin(), 0);
  EXPECT_EQ(last_req(), "[35, 12]");
  ASSERT_EQ(statement("insert into t values (1)"), 0);
  EXPECT_EQ(sqli_trans_rollback(), 0);
  EXPECT_EQ(last_req(), "[20, 12]");
  EXPECT_EQ(sqlite("select a from t"), "[]");

  EXPECT_EQ(sqli_trans_begin(), 0);
  ASSERT_EQ(statement("insert into t values (2)"), 0);
  EXPECT_EQ(sqli_trans_commit(), 0);
  EXPECT_EQ(last_req(), "[19, 12]");
  // Row 1 went with the rollback. The reading process has its own connection and sees committed
  // rows only, so finding row 2 proves the commit.
  EXPECT_EQ(sqlite("select a from t"), "[(2,)]");
  // COMMIT without a transaction is the server's error.
  EXPECT_LT(sqli_trans_commit(), 0);

  EXPECT_EQ(sqli_db_close(), 0);
  EXPECT_EQ(last_req(), "[37, 12]");
  EXPECT_EQ(st->st_curconn->cn_dbopen, 0);
  EXPECT_LT(sqli_db_open("nosuchdb", 0), 0);
  EXPECT_EQ(st->st_curconn->cn_dbopen, 0);
  sqlexit();
}

TEST_F(StmtExec, StatementsByTextWithHostValues) {
  ASSERT_EQ(sqli_db_open("stores", 0), 0);
  // Element 0 receives the statement type and element 1 the id, which is -1 once the statement has
  // been released.
  int16_t pair[2] = {0, 0};
  char create[] = "create table items (code char(8), n integer primary key, price float, amount decimal(8,2), day date)";
  char* p1[] = {create, nullptr};
  EXPECT_EQ(sqli_stmt(nullptr, pair, p1, 0, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_req(), "[1, 22, 7, 11, 12]");  // no values: no request 5
  EXPECT_EQ(pair[1], -1);

  char ins[] = "insert into items values (?, ?, ?, ?, ?)";
  char* p2[] = {ins, nullptr};
  // The code buffer holds eight characters and the terminator. In the second row the indicator -1
  // makes the price null, so sqlite shows None although the double itself is 0.
  struct Row {
    char code[9];
    int32_t n;
    double price;
    const char* amount;
    int32_t day;
    int16_t ind_price;
  } rows[] = {{"apple", 1, 1.25, "12.50", 45000, 0}, {"pear", 2, 0, "-3.05", 45001, -1}};
  for (auto& r : rows) {
    dec_t d;
    ASSERT_EQ(deccvasc(r.amount, static_cast<int32_t>(std::strlen(r.amount)), &d), 0);
    sqlda_entry hv[5] = {};
    for (auto& e : hv) e.ind_type = -1;
    // This replaces the whole entry, including the ind_type set by the loop, so the list carries
    // its own -1. The entries below set single fields and keep the loop's value.
    hv[0] = {100, 9, r.code, nullptr, nullptr, nullptr, -1, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0};
    hv[1].type = 103, hv[1].length = 4, hv[1].data = reinterpret_cast<char*>(&r.n);
    hv[2].type = 105, hv[2].length = 8, hv[2].data = reinterpret_cast<char*>(&r.price), hv[2].ind = &r.ind_price;
    hv[3].type = 107, hv[3].length = sizeof d, hv[3].data = reinterpret_cast<char*>(&d);
    hv[4].type = 7, hv[4].length = 4, hv[4].data = reinterpret_cast<char*>(&r.day);
    int16_t ip[2] = {0, 0};
    EXPECT_EQ(sqli_stmt(nullptr, ip, p2, 5, hv, nullptr, nullptr, 0), 0) << r.code;
    EXPECT_EQ(last_req(), "[1, 22, 5, 7, 11, 12]");
    EXPECT_EQ(st->st_sqlca->sqlerrd[2], 1);
  }
  EXPECT_EQ(sqlite("select code, n, price, amount, day from items order by n"),
            "[('apple', 1, 1.25, 12.5, 45000), ('pear', 2, None, -3.05, 45001)]");
  // A duplicate key: the server's SQLCODE and its SQLSTATE.
  {
    int32_t one = 1;
    char code[] = "dup";
    sqlda_entry hv[2] = {};
    hv[0].type = 100, hv[0].length = 4, hv[0].data = code, hv[0].ind_type = -1;
    hv[1].type = 103, hv[1].length = 4, hv[1].data = reinterpret_cast<char*>(&one), hv[1].ind_type = -1;
    char dup[] = "insert into items (code, n) values (?, ?)";
    char* p3[] = {dup, nullptr};
    int16_t ip[2] = {0, 0};
    EXPECT_EQ(sqli_stmt(nullptr, ip, p3, 2, hv, nullptr, nullptr, 0), -239);
    EXPECT_STREQ(fnsqlstate(), "23000");
  }
  char upd[] = "update items set price = 2 where n > 0";
  char* p4[] = {upd, nullptr};
  int16_t up[2] = {0, 0};
  EXPECT_EQ(sqli_stmt(nullptr, up, p4, 0, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 2);  // sqlite's change count
  // No text and no id: -410, nothing written.
  size_t n = exchanges();
  int16_t none[2] = {0, 0};
  EXPECT_EQ(sqli_stmt(nullptr, none, nullptr, 0, nullptr, nullptr, nullptr, 0), -410);
  // A value that cannot be sent takes back the whole request: the server
  // never sees the statement.
  dec_t bad{};
  bad.dec_pos = 1;
  // A dec_t has room for sixteen digit pairs, so a count of 17 cannot be encoded.
  bad.dec_ndgts = 17;
  sqlda_entry hv{};
  hv.type = 107, hv.length = sizeof bad, hv.data = reinterpret_cast<char*>(&bad), hv.ind_type = -1;
  char one[] = "insert into items (n, amount) values (9, ?)";
  char* p5[] = {one, nullptr};
  int16_t bp[2] = {0, 0};
  EXPECT_EQ(sqli_stmt(nullptr, bp, p5, 1, &hv, nullptr, nullptr, 0), -415);
  // The count was taken before the -410 call, so this covers both failures: neither reached the
  // peer.
  EXPECT_EQ(exchanges(), n);
  EXPECT_EQ(sqlite("select count(*) from items where n = 9"), "[(0,)]");
  // The connection still works.
  EXPECT_EQ(sqli_stmt(nullptr, up, p4, 0, nullptr, nullptr, nullptr, 0), 0);
  sqlexit();
}

// Runs a program that works on one table per kind of connection, then builds the output it should
// have printed from sqlite's own view of those tables. The suffix gives the second pass separate
// tables, items_tcp_d beside items_tcp.
TEST_F(StmtExec, CProgramOverTcpThePipeAndTheLocalPipe) {
  // Plain, then with the prepares deferred (the peer has capability 0x20).
  for (std::string suffix : {"", "_d"}) {
    std::string env = suffix.empty() ? "" : "DLX_DEFERRED_PREPARE=1 ";
    size_t before = exchanges();
    std::string out = run(env + SQLRT_STMT_PROGRAM + " " + suffix + " 2>&1");
    // The rows it fetched and the columns it described, as sqlite has them.
    std::string want;
    for (std::string t : {"items_tcp", "items_pipe", "items_local"}) {
      t += suffix;
      EXPECT_EQ(sqlite("select code, n, price, amount, day from " + t + " where n < 3 order by n"),
                "[('apple', 1, 2.5, 12.5, 45000), ('pear', 2, None, 12.5, 45000)]")
          << t;
      // Python allows no for loop after a semicolon, so the script needs a real line break after
      // the import. run() drops the last newline, which is added back to separate the blocks.
      want += run("python3 -c \"import sqlite3\nfor r in sqlite3.connect('" + dir + "/stores.db').execute('" +
                  "select code, n, price, amount, day from " + t + " order by n'): print('row " + t +
                  "', r[0], r[1], r[2], r[3], r[4])\"") +
              "\n";
      want += run("python3 -c \"import sqlite3; print('describe " + t + "', ' '.join(r[1] + ':' + r[2].upper() " +
                  "for r in sqlite3.connect('" + dir + "/stores.db').execute('pragma table_info(" + t + ")')))\"") +
              "\n";
    }
    EXPECT_EQ(out, want + "ok") << suffix;
    bool one_exchange = false;
    auto lines = log_lines();
    for (size_t i = before; i < lines.size(); ++i)
      if (field(lines[i], "req") == "[2, 111, 49, 7, 11, 12]") one_exchange = true;
    // The list must turn up in the deferred pass and be absent from the plain one, which shows
    // that the setting makes the difference.
    EXPECT_EQ(one_exchange, !suffix.empty()) << "EXECUTE IMMEDIATE deferred in one exchange";
  }
}

// Exchanges per operation from the peer's counter: one each.
TEST_F(StmtExec, RoundTripsPerStatement) {
  int32_t v = 7;
  sqlda_entry hv{};
  hv.type = 103, hv.length = 4, hv.data = reinterpret_cast<char*>(&v), hv.ind_type = -1;
  char create[] = "create table rt (a integer)";
  char ins[] = "insert into rt values (?)";
  char* pc[] = {create, nullptr};
  char* pi[] = {ins, nullptr};
  int16_t pair[2] = {0, 0};
  // The operations run in this order and depend on it: the table is made in the open database, the
  // insert lies between BEGIN and COMMIT, and the close comes last.
  struct {
    const char* what;
    std::function<int32_t()> op;
  } ops[] = {
      {"DATABASE", [] { return sqli_db_open("stores", 0); }},
      {"sqli_stmt", [&] { return sqli_stmt(nullptr, pair, pc, 0, nullptr, nullptr, nullptr, 0); }},
      {"BEGIN", [] { return sqli_trans_begin(); }},
      {"sqli_stmt with a value", [&] { return sqli_stmt(nullptr, pair, pi, 1, &hv, nullptr, nullptr, 0); }},
      {"COMMIT", [] { return sqli_trans_commit(); }},
      {"BEGIN", [] { return sqli_trans_begin(); }},
      {"ROLLBACK", [] { return sqli_trans_rollback(); }},
      {"CLOSE DATABASE", [] { return sqli_db_close(); }},
  };
  for (auto& o : ops) {
    size_t before = exchanges();
    pair[0] = 0;
    EXPECT_EQ(o.op(), 0) << o.what;
    EXPECT_EQ(exchanges(), before + 1) << o.what;
  }
  sqlexit();
}

TEST_F(StmtExec, TerminatorCheckUnderTheSqlwarn2Copy) {
  // Five letters fill the array with no zero byte. The other buffer has its zero at index 4,
  // inside the declared length of 6.
  char five[5] = {'a', 'b', 'c', 'd', 'e'};
  char ended[6] = "abcd";
  int16_t null = -1;
  auto item = [](int16_t type, int32_t len, char* data, int16_t* ind) {
    sqlda_entry e{};
    e.type = type;
    e.length = len;
    e.data = data;
    e.ind = ind;
    e.ind_type = -1;
    return e;
  };
  // In the last two cases one item is unterminated and the result is still 0: type 201 is skipped
  // and the check goes on to the next item, while the type 100 item behind the null would give
  // -766 alone but is not reached.
  struct {
    const char* what;
    std::vector<sqlda_entry> hv;
    int32_t rc;
  } cases[] = {
      {"no terminator", {item(100, 5, five, nullptr)}, -766},
      {"string host", {item(109, 5, five, nullptr)}, -766},
      {"varchar host", {item(114, 5, five, nullptr)}, -766},
      {"terminated", {item(100, 6, ended, nullptr)}, 0},
      {"no declared length", {item(100, 0, ended, nullptr)}, 0},
      {"fixed char host", {item(108, 5, five, nullptr)}, 0},
      {"binding type passed over", {item(201, 5, five, nullptr), item(100, 6, ended, nullptr)}, 0},
      {"a null ends the check", {item(100, 6, ended, &null), item(100, 5, five, nullptr)}, 0},
  };
  // This flag turns the check on; with it back at 0, the item of the first case passes at the end
  // of the test.
  st->st_curconn->cn_warn[1] = 1;
  for (auto& c : cases) {
    _sqclrca(st);
    EXPECT_EQ(sq_check_terminators(st, static_cast<int32_t>(c.hv.size()), c.hv.data(), nullptr), c.rc) << c.what;
  }
  st->st_curconn->cn_warn[1] = 0;
  sqlda_entry e = item(100, 5, five, nullptr);
  EXPECT_EQ(sq_check_terminators(st, 1, &e, nullptr), 0);  // off: no check
}

}  // namespace

// The server's describe reply gives the statement type that sqli_stmt keeps
// in its pair, and its columns come from the declared types (the layout of
// an object-relational server, built here by hand).
TEST_F(StmtExec, DescribeReplyFromDeclaredTypes) {
  ASSERT_EQ(sqli_db_open("stores", 0), 0);
  char create[] = "create table kinds (s smallint, n integer, f float, d decimal(8,2), day date, c char(3), "
                  "v varchar(10), b int8)";
  char* pc[] = {create, nullptr};
  int16_t cp[2] = {0, 0};
  ASSERT_EQ(sqli_stmt(nullptr, cp, pc, 0, nullptr, nullptr, nullptr, 0), 0);
  char ins[] = "insert into kinds (n) values (1)";
  char* pi[] = {ins, nullptr};
  int16_t ip[2] = {0, 0};
  ASSERT_EQ(sqli_stmt(nullptr, ip, pi, 0, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ip[0], 6);   // INSERT
  EXPECT_EQ(ip[1], -1);  // released in the same request
  EXPECT_EQ(field(log_lines().back(), "reply"), "[8, 15, 12]");

  char sel[] = "select * from kinds";
  char* ps[] = {sel, nullptr};
  int16_t sp[2] = {0, 0};
  ASSERT_EQ(sqli_stmt(nullptr, sp, ps, 0, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(sp[0], 2);  // SELECT
  // The length is what the reply declares, the size what the column takes in the row. decimal(8,2)
  // declares 8 * 256 + 2 = 2050, precision in the high byte and scale in the low one, and takes 5
  // bytes; varchar(10) takes 11.
  struct Col {
    const char* name;
    int type, length, size;
  } cols[] = {{"s", 1, 2, 2},   {"n", 2, 4, 4},   {"f", 3, 8, 8},    {"d", 5, 8 * 256 + 2, 5},
              {"day", 7, 4, 4}, {"c", 0, 3, 3},   {"v", 13, 10, 11}, {"b", 17, 10, 10}};
  auto be16 = [](std::string& s, int v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
  };
  std::string names, descs, want;
  int32_t off = 0;
  // Descriptors point to names and data by offset. The sizes give row offsets 0, 2, 6, 14, 19, 23,
  // 26 and 37 and a row of 47 bytes; the names, with their zero bytes, take 18.
  for (auto& c : cols) {
    be16(descs, static_cast<int>(names.size()));
    be32(descs, off);
    be16(descs, c.type);
    be32(descs, 0);                      // extended type id
    be16(descs, 0), be16(descs, 0);      // owner and type names, empty
    be16(descs, 0), be16(descs, 0), be32(descs, 0);
    be32(descs, c.length);
    names += c.name, names.push_back('\0');
    off += c.size;
  }
  if (names.size() % 2) names.push_back('\0');
  be16(want, 8), be16(want, 2), be16(want, 3), be32(want, 0);  // the third statement of the connection
  be16(want, off), be16(want, 8), be16(want, static_cast<int>(names.size()));
  want += descs + names;
  std::string hex = hex_of(want);
  std::string rhex = field(log_lines().back(), "rhex");
  // Only the front of the reply is compared, since further messages follow the description.
  EXPECT_EQ(rhex.substr(0, hex.size()), hex);
  // PRAGMA table_info holds the same declared types.
  EXPECT_EQ(sqlite("select lower(group_concat(type)) from pragma_table_info(\\'kinds\\')"),
            "[('smallint,integer,float,decimal(8,2),date,char(3),varchar(10),int8',)]");
  sqlexit();
}
