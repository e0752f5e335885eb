// System descriptors on the statement road, against the stand-in server
// (sqlite behind it): DESCRIBE of a prepared statement into a named
// descriptor, EXECUTE of an INSERT with its values from a descriptor, and
// EXECUTE of a singleton SELECT into a descriptor; values read back by GET
// DESCRIPTOR and by Python's sqlite3.
#include "sql_fixture.h"

#include "../stmt_internal.h"
#include "../sysdesc_internal.h"
#include "host_item.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"

namespace {

using namespace sqlrt::desc;

int32_t get(const char* d, int32_t item, std::vector<desc_field_t> f) {
  f.push_back(desc_field_t{});
  return sqli_desc_get(1, d, item, f.data(), 0);
}
int32_t set(const char* d, int32_t item, std::vector<desc_field_t> f) {
  f.push_back(desc_field_t{});
  return sqli_desc_set(1, d, item, f.data(), 0);
}

class DescStmt : public SqlConnected {
 public:
  void SetUp() override {
    SqlConnected::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
    ASSERT_EQ(statement("create table parts (n integer, name char(10), price float)"), 0);
    ASSERT_EQ(statement("insert into parts values (1, 'bolt', 0.25)"), 0);
  }
  void TearDown() override {
    for (const char* d : {"io", "small"}) sqli_desc_dealloc(d);
    sqlexit();
    Sql::TearDown();
  }
  std::string last_req() { return field(log_lines().back(), "req"); }
  std::string sqlite(const std::string& q) {
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
};

// DESCRIBE into a descriptor, the same descriptor's items set with values
// and used as the INSERT's inputs (request 5 from them), then a singleton
// SELECT into it; a name that was never allocated gives -469 before
// anything is sent.
TEST_F(DescStmt, DescribeExecuteAndSelectThroughOneDescriptor) {
  sqlcurs_t* sel = sqli_prep(nullptr, "sel", "select n, name, price from parts where n = 2", nullptr, 0, 0);
  ASSERT_NE(sel, nullptr);
  ASSERT_EQ(sqli_desc_alloc("io", 5), 0);
  ASSERT_EQ(sqli_describe_stmt(nullptr, sel, nullptr, "io"), 0);
  int32_t count = 0;
  ASSERT_EQ(get("io", -1, {desc_req(0, 102, 4, &count)}), 0);
  ASSERT_EQ(count, 3);
  struct {
    const char* name;
    int32_t type, length, nullable;
  } want[] = {{"n", 2, 4, 1}, {"name", 0, 10, 1}, {"price", 3, 8, 1}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    char name[32] = "";
    int32_t type = -1, length = -1, nullable = -1;
    ASSERT_EQ(get("io", i + 1, {desc_req(NAME, 109, 32, name), desc_req(TYPE, 102, 4, &type), desc_req(LENGTH, 102, 4, &length),
                                desc_req(NULLABLE, 102, 4, &nullable)}),
              0);
    EXPECT_STREQ(name, want[i].name);
    EXPECT_EQ(type, want[i].type);
    EXPECT_EQ(length, want[i].length);
    EXPECT_EQ(nullable, want[i].nullable);
  }
  // The INSERT's values through the described items (CHAR(10) goes
  // blank-padded).
  sqlcurs_t* ins = sqli_prep(nullptr, "ins", "insert into parts values (?, ?, ?)", nullptr, 0, 0);
  ASSERT_NE(ins, nullptr);
  int32_t n = 2;
  char nm[] = "washer";
  char price[] = "1.5";
  ASSERT_EQ(set("io", 1, {desc_req(DATA, 102, 4, &n)}), 0);
  ASSERT_EQ(set("io", 2, {desc_req(DATA, 100, 7, nm)}), 0);
  ASSERT_EQ(set("io", 3, {desc_req(DATA, 100, 4, price)}), 0);
  ASSERT_EQ(sqli_exec(nullptr, ins, nullptr, "io", nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_req(), "[4, 5, 7, 12]");
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 1);
  EXPECT_EQ(sqlite("select n, name, price from parts where n = 2"), "[(2, 'washer    ', 1.5)]");
  // The singleton SELECT into the descriptor (cleared first).
  int32_t zero = 0;
  char empty[] = "";
  ASSERT_EQ(set("io", 1, {desc_req(DATA, 102, 4, &zero)}), 0);
  ASSERT_EQ(set("io", 2, {desc_req(DATA, 100, 1, empty)}), 0);
  ASSERT_EQ(sqli_exec(nullptr, sel, nullptr, nullptr, nullptr, nullptr, "io", nullptr, 0), 0);
  int32_t got_n = 0;
  char got_name[16] = "";
  double got_price = 0;
  ASSERT_EQ(get("io", 1, {desc_req(DATA, 102, 4, &got_n)}), 0);
  ASSERT_EQ(get("io", 2, {desc_req(DATA, 109, 16, got_name)}), 0);
  ASSERT_EQ(get("io", 3, {desc_req(DATA, 105, 8, &got_price)}), 0);
  EXPECT_EQ(got_n, 2);
  EXPECT_STREQ(got_name, "washer");
  EXPECT_EQ(got_price, 1.5);

  // Names never allocated: -469, nothing sent.
  size_t before = exchanges();
  EXPECT_EQ(sqli_exec(nullptr, ins, nullptr, "nosuch", nullptr, nullptr, nullptr, nullptr, 0), -469);
  EXPECT_EQ(sqli_exec(nullptr, sel, nullptr, "nosuch", nullptr, nullptr, nullptr, nullptr, 0), -469);
  EXPECT_EQ(sqli_exec(nullptr, sel, nullptr, nullptr, nullptr, nullptr, "nosuch", nullptr, 0), -469);
  EXPECT_EQ(sqli_describe_stmt(nullptr, sel, nullptr, "nosuch"), -469);
  EXPECT_EQ(exchanges(), before);
  // A descriptor with fewer items than columns: -479.
  ASSERT_EQ(sqli_desc_alloc("small", 2), 0);
  EXPECT_EQ(sqli_describe_stmt(nullptr, sel, nullptr, "small"), -479);
  // DESCRIBE of the INSERT into a descriptor still answers its type.
  EXPECT_EQ(sqli_describe_stmt(nullptr, ins, nullptr, "io"), 6);
}

}  // namespace
