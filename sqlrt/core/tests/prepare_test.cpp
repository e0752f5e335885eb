// Singleton SELECT into host variables, procedures, PREPARE, EXECUTE,
// EXECUTE IMMEDIATE (plain and deferred) and DESCRIBE into an sqlda,
// through the exported entries against the stand-in server (sqlite behind
// it): the messages of each operation from the peer's log, the values
// against what sqlite itself holds.
#include "sql_fixture.h"

#include <cmath>
#include <functional>
#include <map>

#include "../stmt_internal.h"
#include "sqlrt/decimal.h"
#include "host_item.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

class Prepare : public Sql {
 public:
  std::vector<std::string> knobs;
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_connected(knobs));
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
    ASSERT_EQ(text("create table items (code char(8), n integer primary key, price float, "
                   "amount decimal(8,2), day date, qty smallint, note varchar(20), big int8)"),
              0);
    struct {
      const char* code;
      int32_t n;
      double price;
      const char* amount;
      int32_t day;
      int16_t null_price;
    } rows[] = {{"apple", 1, 1.25, "12.50", 45000, 0}, {"pear", 2, 0, "-3.05", 45001, -1},
                {"plum", 3, 7.5, "0.01", 45002, 0}};
    for (auto& r : rows) {
      char code[9] = {};
      std::strcpy(code, r.code);
      dec_t d;
      ASSERT_EQ(deccvasc(r.amount, static_cast<int32_t>(std::strlen(r.amount)), &d), 0);
      int32_t n = r.n, day = r.day;
      double price = r.price;
      int16_t ind = r.null_price;
      sqlda_entry hv[5] = {item(100, 9, code), item(103, 4, &n), item(105, 8, &price, &ind),
                           item(107, sizeof d, &d), item(7, 4, &day)};
      ASSERT_EQ(text("insert into items (code, n, price, amount, day) values (?, ?, ?, ?, ?)", 5, hv), 0);
    }
    ASSERT_EQ(text("update items set qty = n * 10, note = 'fruit ' || code, big = n * 10000000000"), 0);
  }
  int32_t text(const char* sql, int32_t n = 0, sqlda_entry* hv = nullptr) {
    int16_t pair[2] = {0, 0};
    char* pieces[] = {const_cast<char*>(sql), nullptr};
    return sqli_stmt(nullptr, pair, pieces, n, hv, nullptr, nullptr, 0);
  }
  std::string last_req() { return field(log_lines().back(), "req"); }
  std::string sqlite(const std::string& q) {
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
};

const char* kSelect = "select code, n, price, amount, day, qty, note from items where n = ?";

// The output variables of a row of items.
struct Out {
  char code[9];
  int32_t n;
  double price;
  dec_t amount;
  int32_t day;
  int16_t qty;
  char note[21];
  int16_t ind[8];
  std::vector<sqlda_entry> items() {
    return {item(100, sizeof code, code, &ind[0]), item(102, 4, &n, &ind[1]),
            item(105, 8, &price, &ind[2]),         item(107, sizeof amount, &amount, &ind[3]),
            item(7, 4, &day, &ind[4]),             item(101, 2, &qty, &ind[5]),
            item(114, sizeof note, note, &ind[6])};
  }
  // The singleton SELECT kSelect of row `key` into these variables.
  int32_t select(int32_t key) {
    auto out = items();
    sqlda_entry in = item(103, 4, &key);
    char* pieces[] = {const_cast<char*>(kSelect), nullptr};
    return sqli_slct(nullptr, nullptr, pieces, 1, &in, 7, out.data(), 0, nullptr, 0);
  }
  std::string text() {
    char a[40] = {};
    dectoasc(&amount, a, 39, -1);
    std::string as(a);
    as.erase(as.find_last_not_of(' ') + 1);
    std::ostringstream o;
    std::string c(code);
    c.erase(c.find_last_not_of(' ') + 1);  // CHAR(8) comes blank-padded
    o << "('" << c << "', " << n << ", ";
    if (ind[2] < 0) o << "None";
    else o << price;
    o << ", " << as << ", " << day << ", " << qty << ", '" << note << "')";
    return o.str();
  }
};

TEST_F(Prepare, SingletonSelectIntoHostVariablesEqualsSqlite) {
  for (int32_t key : {1, 2, 3}) {
    Out o{};
    size_t before = exchanges();
    ASSERT_EQ(o.select(key), 0) << key;
    EXPECT_EQ(exchanges(), before + 1);
    EXPECT_EQ(last_req(), "[1, 22, 5, 16, 11, 12]");
    std::string q = "select code, n, price, amount, day, qty, note from items where n = " + std::to_string(key);
    std::string want = sqlite(q);
    EXPECT_EQ("[" + o.text() + "]", want) << key;
  }
  // The null price: indicator -1.
  {
    Out o{};
    ASSERT_EQ(o.select(2), 0);
    EXPECT_EQ(o.ind[2], -1);
    EXPECT_EQ(o.ind[0], 0);
  }
  // No row: NOT FOUND, SQLSTATE 02000.
  {
    Out o{};
    EXPECT_EQ(o.select(99), 100);
    EXPECT_STREQ(fnsqlstate(), "02000");
  }
  // A text cut by its host variable: the indicator gives the column's
  // length, sqlwarn1 is set.
  {
    char small[4];
    int16_t ind = 0;
    sqlda_entry out = item(100, sizeof small, small, &ind);
    char q[] = "select code from items where n = 1";
    char* pieces[] = {q, nullptr};
    EXPECT_EQ(sqli_slct(nullptr, nullptr, pieces, 0, nullptr, 1, &out, 0, nullptr, 0), 0);
    EXPECT_STREQ(small, "app");
    EXPECT_EQ(ind, 8);
    EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn1, 'W');
  }
  // INT8 and a typed 32-bit indicator.
  {
    dlx_int8_t big{};
    int32_t ind32 = 5;
    sqlda_entry out = item(117, sizeof big, &big);
    out.ind_type = 103, out.ind_length = 4, out.ind_data = reinterpret_cast<char*>(&ind32);
    char q[] = "select big from items where n = 3";
    char* pieces[] = {q, nullptr};
    EXPECT_EQ(sqli_slct(nullptr, nullptr, pieces, 0, nullptr, 1, &out, 0, nullptr, 0), 0);
    char txt[30] = {};
    ASSERT_EQ(dlx_int8toasc(&big, txt, 29), 0);
    std::string t(txt);
    t.erase(t.find_last_not_of(' ') + 1);
    EXPECT_EQ(t, "30000000000");
    EXPECT_EQ(ind32, 0);
  }
  // More rows than one: the server's error.
  {
    int32_t n = 0;
    sqlda_entry out = item(102, 4, &n);
    char q[] = "select n from items";
    char* pieces[] = {q, nullptr};
    EXPECT_EQ(sqli_slct(nullptr, nullptr, pieces, 0, nullptr, 1, &out, 0, nullptr, 0), -284);
  }
  // The same through value records (_fgislct).
  {
    valrec_t v{};
    v.v_type = 2;
    v.v.v_int = 3;
    double price = 0;
    sqlda_entry out = item(105, 8, &price);
    char q[] = "select price from items where n = ?";
    char* pieces[] = {q, nullptr};
    EXPECT_EQ(_fgislct(nullptr, pieces, 1, &v, 1, &out), 0);
    EXPECT_EQ(price, 7.5);
    EXPECT_EQ(__fgislct(nullptr, pieces, 1, &v, 1, &out), 0);
  }
  // A named record: its id goes back to -1 with the release.
  {
    sqlcurs_t* rec = sqli_curs_locate(0, "one", 1);
    ASSERT_NE(rec, nullptr);
    int32_t n = 0;
    sqlda_entry out = item(102, 4, &n);
    char q[] = "select n from items where code = 'plum'";
    char* pieces[] = {q, nullptr};
    EXPECT_EQ(sqli_slct(nullptr, rec, pieces, 0, nullptr, 1, &out, 0, nullptr, 0), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(rec->cs_id, -1);
    EXPECT_EQ(rec->cs_buf, nullptr);
  }
  // An extended output type (LVARCHAR) on a server with capability 0x4:
  // request 100 announces it (wire type 43, empty owner and name, length
  // 20); the built-in column arrives in its own form, as the text.
  {
    char lv[20] = {};
    sqlda_entry out = item(119, sizeof lv, lv);
    char q[] = "select note from items where n = 1";
    char* pieces[] = {q, nullptr};
    EXPECT_EQ(sqli_slct(nullptr, nullptr, pieces, 0, nullptr, 1, &out, 0, nullptr, 0), 0);
    EXPECT_STREQ(lv, "fruit apple");
    EXPECT_EQ(last_req(), "[1, 22, 100, 16, 11, 12]");
    std::string hex = field(log_lines().back(), "hex");
    EXPECT_NE(hex.find("001600640001000100" "2b" "00000000" "00000014" "0010000b000c"), std::string::npos) << hex;
  }
  // A collection statement goes to the collection path, which needs a
  // collection variable as the first input.
  EXPECT_EQ(sqli_slct(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 1), -1817);
}

TEST_F(Prepare, PrepareExecuteAndDescribeWithTheirMessages) {
  size_t before = exchanges();
  sqlcurs_t* ins = sqli_prep(nullptr, "ins", "insert into items (code, n) values (?, ?)", nullptr, 0, 0);
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[2, 22, 49, 12]");
  EXPECT_EQ(ins->cs_flags & (SQ_CS_PREPARED | SQ_CS_BYPREPARE), SQ_CS_PREPARED | SQ_CS_BYPREPARE);
  EXPECT_GE(ins->cs_id, 0);
  char code[9] = "fig";
  int32_t n = 10;
  sqlda_entry hv[3] = {item(100, 9, code), item(103, 4, &n), item(103, 4, &n)};
  sqlda in{};
  in.count = 2;
  in.items = hv;
  before = exchanges();
  EXPECT_EQ(sqli_exec(nullptr, ins, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[4, 5, 7, 12]");
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 1);
  n = 11;
  EXPECT_EQ(sqli_exec(nullptr, ins, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(sqlite("select code, n from items where n >= 10 order by n"), "[('fig', 10), ('fig', 11)]");
  // Value records, one per placeholder.
  valrec_t vals[2] = {};
  char fig[] = "date";
  vals[0].v_type = 0;
  vals[0].v.v_text = {fig, 4, 0, 0};
  vals[1].v_type = 2;
  vals[1].v.v_int = 12;
  EXPECT_EQ(sqli_exec(nullptr, ins, nullptr, nullptr, vals, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_req(), "[4, 5, 7, 12]");
  EXPECT_EQ(sqlite("select code from items where n = 12"), "[(\'date\',)]");
  // A statement with a cursor declared on it is not executed.
  ins->cs_flags |= SQ_CS_LINKED;
  EXPECT_EQ(sqli_exec(nullptr, ins, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -765);
  ins->cs_flags &= ~SQ_CS_LINKED;
  // Three values for two placeholders: -254, nothing sent.
  in.count = 3;
  before = exchanges();
  EXPECT_EQ(sqli_exec(nullptr, ins, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -254);
  EXPECT_EQ(exchanges(), before);
  // DESCRIBE of an INSERT returns its statement type.
  sqlda* da = nullptr;
  EXPECT_EQ(sqli_describe_stmt(nullptr, ins, &da, nullptr), 6);
  free(da);

  // A SELECT: DESCRIBE gives sqlite's column names and declared types.
  sqlcurs_t* sel = sqli_prep(nullptr, "sel", kSelect, nullptr, 0, 0);
  ASSERT_NE(sel, nullptr);
  da = nullptr;
  EXPECT_EQ(sqli_describe_stmt(nullptr, sel, &da, nullptr), 0);
  ASSERT_NE(da, nullptr);
  ASSERT_EQ(da->count, 7);
  std::string got;
  for (int i = 0; i < da->count; ++i) {
    const sqlda_entry& e = da->items[i];
    static const std::map<int, std::string> names = {{0, "CHAR"}, {2, "INTEGER"}, {3, "FLOAT"},
                                                     {5, "DECIMAL"}, {7, "DATE"}, {1, "SMALLINT"},
                                                     {13, "VARCHAR"}};
    std::string t = names.at(e.type & 0xFF);
    if ((e.type & 0xFF) == 0 || (e.type & 0xFF) == 13) t += "(" + std::to_string(e.length) + ")";
    if ((e.type & 0xFF) == 5) t += "(" + std::to_string(e.length >> 8) + "," + std::to_string(e.length & 0xFF) + ")";
    got += std::string(i ? ", " : "") + "('" + e.name + "', '" + t + "')";
  }
  std::string pragma = run("python3 -c \"import sqlite3; print([(r[1], r[2].upper()) for r in sqlite3.connect('" +
                           dir + "/stores.db').execute('pragma table_info(items)') if r[1] != 'big'])\"");
  EXPECT_EQ("[" + got + "]", pragma);
  free(da);
  // EXECUTE of the SELECT into an output sqlda: one exchange, 4 5 16.
  Out o{};
  auto items = o.items();
  sqlda out{};
  out.count = 7;
  out.items = items.data();
  int32_t key = 3;
  sqlda_entry kin = item(103, 4, &key);
  sqlda sin{};
  sin.count = 1;
  sin.items = &kin;
  before = exchanges();
  EXPECT_EQ(sqli_exec(nullptr, sel, &sin, nullptr, nullptr, &out, nullptr, nullptr, 0), 0);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[4, 5, 16, 12]");
  EXPECT_EQ("[" + o.text() + "]",
            sqlite("select code, n, price, amount, day, qty, note from items where n = 3"));
  key = 42;
  EXPECT_EQ(sqli_exec(nullptr, sel, &sin, nullptr, nullptr, &out, nullptr, nullptr, 0), 100);
  // Re-preparing a name releases the old statement first.
  int16_t oldid = sel->cs_id;
  before = exchanges();
  sqlcurs_t* again = sqli_prep(nullptr, "sel", "select n from items where n = ?", nullptr, 0, 0);
  ASSERT_EQ(again, sel);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(field(lines[before], "req"), "[4, 11, 12]");
  EXPECT_EQ(field(lines[before + 1], "req"), "[2, 22, 49, 12]");
  EXPECT_NE(sel->cs_id, oldid);
  // Errors: an invalid name, a failed prepare removes the record, no id.
  EXPECT_EQ(sqli_prep(nullptr, "1bad", "select 1", nullptr, 0, 0), nullptr);
  EXPECT_EQ(*fnsqlcode(), -481);
  EXPECT_EQ(sqli_prep(nullptr, "broken", "selec nothing", nullptr, 0, 0), nullptr);
  EXPECT_LT(*fnsqlcode(), 0);
  EXPECT_EQ(sqli_curs_locate(0, "broken", 2), nullptr);
  EXPECT_EQ(sqli_exec(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -404);
  EXPECT_EQ(sqli_describe_stmt(nullptr, nullptr, &da, nullptr), -404);
  // System descriptors are not taken here.
  EXPECT_EQ(sqli_exec(nullptr, ins, nullptr, "d1", nullptr, nullptr, nullptr, nullptr, 0), -469);
  sqlexit();
}

TEST_F(Prepare, ExecuteImmediatePlainAndDeferred) {
  size_t before = exchanges();
  EXPECT_EQ(sqli_exec_immed("update items set qty = 5 where n < 3"), 0);
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 2);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(field(lines[before], "req"), "[2, 22, 49, 12]");
  EXPECT_EQ(field(lines[before + 1], "req"), "[4, 7, 11, 12]");
  EXPECT_EQ(sqlite("select n, qty from items order by n"), "[(1, 5), (2, 5), (3, 30)]");
  // A server error and its SQLSTATE.
  EXPECT_EQ(sqli_exec_immed("insert into items (n) values (1)"), -239);
  EXPECT_STREQ(fnsqlstate(), "23000");

  // Deferred (the server has capability 0x20): one exchange.
  st->st_stmtflags |= ST_DEFER_PREPARE;
  before = exchanges();
  EXPECT_EQ(sqli_exec_immed("update items set qty = 6 where n = 3"), 0);
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 1);
  ASSERT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[2, 111, 49, 7, 11, 12]");
  // PREPARE sends nothing; the first EXECUTE carries it.
  before = exchanges();
  sqlcurs_t* up = sqli_prep(nullptr, "up", "update items set qty = ? where n = ?", nullptr, 0, 0);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(exchanges(), before);
  sqlda* da = nullptr;
  EXPECT_EQ(sqli_describe_stmt(nullptr, up, &da, nullptr), -1826);
  int16_t q = 7;
  int32_t n = 1;
  sqlda_entry hv[2] = {item(101, 2, &q), item(103, 4, &n)};
  sqlda in{};
  in.count = 2;
  in.items = hv;
  EXPECT_EQ(sqli_exec(nullptr, up, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[2, 111, 49, 5, 7, 12]");
  EXPECT_GE(up->cs_id, 0);
  n = 2;
  EXPECT_EQ(sqli_exec(nullptr, up, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_req(), "[4, 5, 7, 12]");
  EXPECT_EQ(sqlite("select n, qty from items order by n"), "[(1, 7), (2, 7), (3, 6)]");
  // A deferred EXECUTE that fails before sending (three values for two
  // placeholders) takes its prepare back: the next statement's request
  // holds only its own messages, and the statement is prepared again.
  sqlcurs_t* up2 = sqli_prep(nullptr, "up2", "update items set qty = ? where n = ?", nullptr, 0, 0);
  ASSERT_NE(up2, nullptr);
  sqlda_entry three[3] = {item(101, 2, &q), item(103, 4, &n), item(103, 4, &n)};
  sqlda bad{};
  bad.count = 3;
  bad.items = three;
  before = exchanges();
  EXPECT_EQ(sqli_exec(nullptr, up2, &bad, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -254);
  EXPECT_EQ(exchanges(), before);
  st->st_stmtflags &= ~ST_DEFER_PREPARE;
  EXPECT_EQ(sqli_exec_immed("update items set qty = qty"), 0);
  EXPECT_EQ(field(log_lines()[before], "req"), "[2, 22, 49, 12]");
  st->st_stmtflags |= ST_DEFER_PREPARE;
  EXPECT_EQ(sqli_exec(nullptr, up2, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_req(), "[2, 111, 49, 5, 7, 12]");
  // A deferred SELECT executed into host variables.
  sqlcurs_t* sel = sqli_prep(nullptr, "dsel", "select qty from items where n = 3", nullptr, 0, 0);
  ASSERT_NE(sel, nullptr);
  int16_t got = 0;
  sqlda_entry o = item(101, 2, &got);
  sqlda out{};
  out.count = 1;
  out.items = &o;
  before = exchanges();
  EXPECT_EQ(sqli_exec(nullptr, sel, nullptr, nullptr, nullptr, &out, nullptr, nullptr, 0), 0);
  EXPECT_EQ(got, 6);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[2, 111, 49, 16, 12]");
  st->st_stmtflags &= ~ST_DEFER_PREPARE;
  sqlexit();
}

// A server without capability 0x20 or 0x40: the deferred mode falls back to
// the plain two exchanges.
class PrepareOldServer : public Prepare {
 public:
  PrepareOldServer() { knobs = {"version=9.03", "proto=0"}; }
};

TEST_F(PrepareOldServer, DeferredImmediateTakesTwoExchanges) {
  ASSERT_EQ(st->st_curconn->cn_caps & (SQ_CAP_20 | SQ_CAP_40), 0);
  st->st_stmtflags |= ST_DEFER_PREPARE;
  size_t before = exchanges();
  EXPECT_EQ(sqli_exec_immed("update items set qty = 1"), 0);
  EXPECT_EQ(exchanges(), before + 2);
  st->st_stmtflags &= ~ST_DEFER_PREPARE;
  sqlexit();
}

TEST_F(Prepare, ProceduresFromAFileAndTheirOutputs) {
  std::string file = dir + "/price_of.sql";
  std::ofstream(file) << "create procedure price_of(k) select code, price from items where n = ?\n";
  size_t before = exchanges();
  EXPECT_EQ(sqli_proc_create(file.c_str()), 0);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[1, 22, 7, 12]");
  EXPECT_EQ(sqli_proc_create((dir + "/nosuch.sql").c_str()), -461);
  char code[9] = {};
  double price = 0;
  int32_t key = 3;
  sqlda_entry in = item(103, 4, &key);
  sqlda_entry out[3] = {item(100, sizeof code, code), item(105, 8, &price), item(105, 8, &price)};
  char call[] = "execute procedure price_of(?)";
  char* pieces[] = {call, nullptr};
  before = exchanges();
  EXPECT_EQ(sqli_proc_exec(nullptr, nullptr, pieces, 1, &in, 2, out, 0, 1), 0);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(last_req(), "[1, 22, 5, 59, 11, 12]");
  EXPECT_STREQ(code, "plum    ");
  EXPECT_EQ(price, 7.5);
  key = 77;
  EXPECT_EQ(sqli_proc_exec_2(nullptr, nullptr, pieces, 1, &in, 2, out, 0, 0, 1), 100);
  // Through PREPARE and EXECUTE: the statement type 56 takes outputs.
  sqlcurs_t* p = sqli_prep(nullptr, "p", call, nullptr, 0, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cs_type, 56);
  key = 1;
  sqlda sin{};
  sin.count = 1;
  sin.items = &in;
  sqlda sout{};
  sout.count = 2;
  sout.items = out;
  EXPECT_EQ(sqli_exec(nullptr, p, &sin, nullptr, nullptr, &sout, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_req(), "[4, 5, 59, 12]");
  EXPECT_STREQ(code, "apple   ");
  sqlexit();
}

class ProcedureWarn : public Prepare {
 public:
  ProcedureWarn() { knobs = {"procwarn=1"}; }
};

// The server flags a value-count mismatch with sqlwarn3: -685 when the
// procedure returns fewer values than there are output variables, else -684.
TEST_F(ProcedureWarn, ValueCountMismatch) {
  std::string file = dir + "/p2.sql";
  std::ofstream(file) << "create procedure two() select code, price from items where n = 1\n";
  ASSERT_EQ(sqli_proc_create(file.c_str()), 0);
  char code[9] = {};
  double a = 0, b = 0;
  sqlda_entry out[3] = {item(100, sizeof code, code), item(105, 8, &a), item(105, 8, &b)};
  char call[] = "execute procedure two()";
  char* pieces[] = {call, nullptr};
  EXPECT_EQ(sqli_proc_exec(nullptr, nullptr, pieces, 0, nullptr, 3, out, 0, 1), -685);
  EXPECT_EQ(sqli_proc_exec(nullptr, nullptr, pieces, 0, nullptr, 2, out, 0, 1), -684);
  sqlexit();
}

// The row decoder refuses what has a transfer of its own, and values that
// would reach past the row.
TEST(RowDecode, RefusesTypesWithoutTheirTransferAndShortRows) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  char row[16] = {};
  sq_coldesc_t col{};
  sqlcurs_t c{};
  c.cs_ncols = 1;
  c.cs_cols = &col;
  c.cs_buf = c.cs_bufpos = row;
  c.cs_bufsize = sizeof row;
  c.cs_rowsize = 8;
  int32_t v = 0;
  sqlda_entry e = item(102, 4, &v);
  struct {
    int16_t type;
    int32_t len, off;
    int32_t rc;
  } cases[] = {{2, 4, 0, 0}, {12, 56, 0, -408} /* a blob descriptor past the row */, {19, 10, 0, -1818} /* a SET into an integer host */,
               {43, 10, 0, 0} /* an lvarchar of length 0 as text */,
               {2, 4, 6, -408}, {5, 0x1002, 0, -408} /* DECIMAL(16,2): 9 bytes, the row has 8 */};
  for (auto& k : cases) {
    col.cd_type = k.type;
    col.cd_len = k.len;
    col.cd_valoff = k.off;
    _sqclrca(st);
    EXPECT_EQ(sq_row_decode(&c, 1, &e, nullptr, 0, 0, 0, 0, st), k.rc) << k.type << " at " << k.off;
  }
  // A null into a variable without indicator, with the null-is-error flag.
  col.cd_type = 2, col.cd_len = 4, col.cd_valoff = 0;
  row[0] = '\x80';
  _sqclrca(st);
  EXPECT_EQ(sq_row_decode(&c, 1, &e, nullptr, 0, 1, 0, 0, st), -467);
  // Fewer host variables than columns: the smaller number, sqlwarn3.
  c.cs_ncols = 1;
  _sqclrca(st);
  EXPECT_EQ(sq_row_decode(&c, 0, &e, nullptr, 0, 0, 0, 0, st), 0);
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn3, 'W');
}

TEST(Buffers, RenewAndEnsure) {
  char* buf = nullptr;
  int32_t size = 64;
  EXPECT_EQ(sq_buf_ensure(&buf, &size, 10), 0);  // missing: made at the current size
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 64);
  char* kept = buf;
  EXPECT_EQ(sq_buf_ensure(&buf, &size, 64), 0);  // large enough: kept
  EXPECT_EQ(buf, kept);
  EXPECT_EQ(sq_buf_ensure(&buf, &size, 100), 0);  // too small: renewed
  EXPECT_EQ(size, 100);
  EXPECT_EQ(sq_buf_renew(&buf, &size, 8), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(sq_buf_renew(&buf, &size, 0), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(TextKind, FirstWord) {
  struct {
    const char* text;
    int32_t kind;
  } cases[] = {{"  \tSELECT * from t", 2}, {"update t set a = 1", -1}, {"Insert into t", 6},
               {"execute procedure p()", 56}, {"", -1}, {"selected", -1}, {"select", 2}};
  for (auto& k : cases) EXPECT_EQ(sq_text_kind(k.text), k.kind) << k.text;
}

}  // namespace

namespace {

// DATABASE, CREATE DATABASE and CLOSE DATABASE as statement texts, on the
// implicit connection (no CONNECT): the database flag, the warning copies
// from the open, records freed, and no release request for a statement
// that opened a database on its previous run.
class DatabaseText : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({"dbwarn=0x3"}));
  }
  int32_t text(int16_t* pair, const char* sql) {
    char* pieces[] = {const_cast<char*>(sql), nullptr};
    return sqli_stmt(nullptr, pair, pieces, 0, nullptr, nullptr, nullptr, 0);
  }
};

TEST_F(DatabaseText, OnTheImplicitConnection) {
  int16_t pair[2] = {0, 0};
  ASSERT_EQ(text(pair, "database stores"), 0);
  ASSERT_NE(st->st_curconn, nullptr);
  EXPECT_EQ(sq_conn_is_implicit(st), 1);
  EXPECT_EQ(pair[0], 1);
  EXPECT_EQ(pair[1], -1);
  EXPECT_EQ(field(log_lines().back(), "req"), "[1, 22, 7, 11, 12]");
  sqlconn_t* c = st->st_curconn;
  EXPECT_EQ(c->cn_dbopen, 1);
  EXPECT_EQ(c->cn_warn[0], 1);  // sqlwarn1
  EXPECT_EQ(c->cn_warn[1], 1);  // sqlwarn2
  EXPECT_EQ(c->cn_warn[2], 0);
  EXPECT_EQ(c->cn_warn[3], 0);  // the server has the base capability
  ASSERT_NE(sqli_curs_locate(0, "kept", 1), nullptr);
  // Its type recorded, the same statement runs without request 11.
  ASSERT_EQ(text(pair, "database stores"), 0);
  EXPECT_EQ(field(log_lines().back(), "req"), "[1, 22, 7, 12]");
  EXPECT_EQ(sqli_curs_locate(0, "kept", 2), nullptr);  // records freed with the open
  int16_t close[2] = {0, 0};
  ASSERT_EQ(text(close, "close database"), 0);
  EXPECT_EQ(close[0], 31);
  EXPECT_EQ(c->cn_dbopen, 0);
  int16_t create[2] = {0, 0};
  ASSERT_EQ(text(create, "create database fresh"), 0);
  EXPECT_EQ(create[0], 12);
  EXPECT_EQ(c->cn_dbopen, 1);
  EXPECT_EQ(access((dir + "/fresh.db").c_str(), F_OK), 0);
  sqlexit();
}

}  // namespace

namespace {

// An EXECUTE whose value the road refuses before anything is sent gives
// the error at once, sends nothing and leaves the connection working (the
// half-written request went out and the reply wait ran into its time-out).
TEST_F(Prepare, ExecuteWithARefusedValueSendsNothingAndTheConnectionWorks) {
  sqlcurs_t* ins = sqli_prep(nullptr, "insbad", "insert into items (code, n) values (?, ?)", nullptr, 0, 0);
  ASSERT_NE(ins, nullptr);
  char code[9] = "plum";
  unsigned char packed[2] = {0x12, 0x3C};  // a binding host type, refused outside its entries
  sqlda_entry hv[2] = {item(100, 9, code), item(207, 0x0200, packed)};
  sqlda in{};
  in.count = 2;
  in.items = hv;
  size_t before = exchanges();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sqli_exec(nullptr, ins, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -415);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(exchanges(), before);
  int32_t n = 77;
  sqlda_entry good[2] = {item(100, 9, code), item(103, 4, &n)};
  in.items = good;
  EXPECT_EQ(sqli_exec(nullptr, ins, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(sqlite("select code from items where n = 77"), "[('plum',)]");
}

}  // namespace
