// DATABASE, CLOSE DATABASE, BEGIN, COMMIT and ROLLBACK WORK through the
// exported entries against the stand-in server (sqlite behind it): the
// messages from the peer's log, the rows from sqlite itself; and the
// terminator check of character input values.
#include "sql_fixture.h"

#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

class StmtExec : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
    connect("stores@ol_peer", "t");
    ASSERT_EQ(code(), 0);
  }
  std::string last_req() { return field(log_lines().back(), "req"); }
  // The rows of a query, as sqlite itself gives them.
  std::string sqlite(const std::string& q) {
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
};

TEST_F(StmtExec, DatabaseAndTransactionsWithTheirMessages) {
  sqlcurs_t* rec = sqli_curs_locate(0, "s1", 1);
  ASSERT_NE(rec, nullptr);
  size_t n = exchanges();
  EXPECT_EQ(sqli_db_open("stores", 0), 0);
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

TEST_F(StmtExec, TerminatorCheckUnderTheSqlwarn2Copy) {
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
