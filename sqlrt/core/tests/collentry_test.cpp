// Statements on collection variables through the statement entries a
// program calls (sqli_stmt, sqli_slct, sqli_prep, sqli_exec,
// sqli_describe_stmt) with their collection flag or on a collection
// statement record: each runs in the client against the variable (nothing
// reaches the stand-in server), EXECUTE checks that its first input is a
// collection or row, DESCRIBE fills a named descriptor whose areas its own
// DEALLOCATE releases, and a prepared collection statement left on the
// name table goes with the connection.
#include "sql_fixture.h"

#include "../../values/tests/coll_testutil.h"
#include "../sysdesc_internal.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"
#include "sqlrt/typeinfo.h"

namespace {

using namespace colltest;

collitem_t ival(int32_t* v) { return {reinterpret_cast<char*>(v), SQLT_INTEGER, 4, 0, 0}; }
collitem_t mark(int m) { return {nullptr, static_cast<int16_t>(m), 0, 0, 0}; }
collitem_t endi() { return {nullptr, 0, 0, 0, 0}; }

// A collection host variable as a program's preprocessor describes it
// (0x8000 marks a typed collection host variable).
sqlda_entry hostcoll(collvar_t* c) {
  sqlda_entry e{};
  e.type = static_cast<int16_t>(host_collection | 0x8000);
  e.length = sizeof(collvar_t);
  e.data = reinterpret_cast<char*>(c);
  e.ind_type = -1;
  return e;
}
sqlda_entry hostint(int32_t* v) {
  sqlda_entry e{};
  e.type = host_long;
  e.length = 4;
  e.data = reinterpret_cast<char*>(v);
  e.ind_type = -1;
  return e;
}

class CollEntry : public SqlConnected {};

// INSERT, UPDATE and DELETE by sqli_stmt, the singleton SELECT by
// sqli_slct, each with the collection flag: the variable changes, the
// server sees nothing.
TEST_F(CollEntry, StatementAndSelectOnAVariable) {
  IntColl l(SQLT_LIST, {1, 2});
  const size_t before = exchanges();
  int32_t nine = 9;
  collitem_t it[] = {ival(&nine), endi()};
  collargs_t args{it, nullptr, nullptr, 2};
  sqlda_entry in[1] = {hostcoll(&l.c)};
  char text[] = "insert into table(:l) values (9)";
  char* pieces[] = {text, nullptr};
  int16_t pair[2] = {CS_T_INSERT, -1};
  ASSERT_EQ(sqli_stmt(nullptr, pair, pieces, 1, in, nullptr, &args, 1), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 9, 2}));
  pair[0] = CS_T_UPDATE_ALL;
  args.ca_position = 0;
  ASSERT_EQ(sqli_stmt(nullptr, pair, pieces, 1, in, nullptr, &args, 1), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{9, 9, 9}));
  // The singleton SELECT finds three elements: -284.
  int32_t out = 0;
  sqlda_entry o[1] = {hostint(&out)};
  EXPECT_EQ(sqli_slct(nullptr, nullptr, pieces, 1, in, 1, o, 0, nullptr, 1), -284);
  pair[0] = CS_T_DELETE_ALL;
  ASSERT_EQ(sqli_stmt(nullptr, pair, pieces, 1, in, nullptr, nullptr, 1), 0);
  EXPECT_EQ(l.c.cl_cardinality, 0);
  IntColl one(SQLT_SET, {42});
  sqlda_entry oin[1] = {hostcoll(&one.c)};
  EXPECT_EQ(sqli_slct(nullptr, nullptr, pieces, 1, oin, 1, o, 0, nullptr, 1), 0);
  EXPECT_EQ(out, 42);
  // No variable: -1817.
  EXPECT_EQ(sqli_stmt(nullptr, pair, pieces, 0, nullptr, nullptr, nullptr, 1), -1817);
  EXPECT_EQ(exchanges(), before);
}

// PREPARE with the collection flag, EXECUTE with the variable first and
// the placeholders' values after it; an EXECUTE whose first input is not a
// collection gives -1825 before the statement runs; DESCRIBE goes to the
// collection path (-259 with no collection bound).
TEST_F(CollEntry, PrepareExecuteAndDescribe) {
  const size_t before = exchanges();
  collitem_t holes[] = {mark(CI_PLACEHOLDER), endi()};
  collargs_t args{holes, nullptr, nullptr, 0};
  sqlcurs_t* s = sqli_prep(nullptr, "cins", "insert into table(:l) values (?)", &args, CS_T_INSERT, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cs_collstmt, 1);
  EXPECT_EQ(s->cs_type, CS_T_INSERT);
  IntColl l(SQLT_LIST, {1});
  int32_t seven = 7;
  sqlda_entry in[2] = {hostcoll(&l.c), hostint(&seven)};
  sqlda two{2, in, {}, 0, {}};
  ASSERT_EQ(sqli_exec(nullptr, s, &two, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 7}));
  sqlda_entry wrong[2] = {hostint(&seven), hostcoll(&l.c)};
  sqlda bad{2, wrong, {}, 0, {}};
  EXPECT_EQ(sqli_exec(nullptr, s, &bad, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1825);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 7}));
  // The inputs from a named descriptor: a missing one gives -469.
  EXPECT_EQ(sqli_exec(nullptr, s, nullptr, "nosuch", nullptr, nullptr, nullptr, nullptr, 0), -469);
  sqlda* d = nullptr;
  EXPECT_EQ(sqli_describe_stmt(nullptr, s, &d, nullptr), -259);
  EXPECT_EQ(exchanges(), before);
}

// DESCRIBE of a collection cursor's statement into a named descriptor:
// the items' areas are made by the descriptor's own operations, so that
// DEALLOCATE releases them by their types (an LVARCHAR field's item had a
// plain area that the release read as a var record).
TEST_F(CollEntry, DescribeIntoANamedDescriptorThenDeallocate) {
  Ti ti({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_ROW, 0), ent(3, 2, 2, SQLT_INTEGER, 4, "a"),
         ent(4, 2, 2, SQLT_LVARCHAR, 10, "b"), ent(5, 2, 2, SQLT_CHAR, 6, "c")});
  collvar_t l;
  ASSERT_EQ(dlx_coll_init(&l, ti.get(), 1, nullptr, 0), 0);
  sqlda_entry in[1] = {hostcoll(&l)};
  sqlda ins{1, in, {}, 0, {}};
  sqlcurs_t* c = static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)));
  _sqsetup(c);
  ASSERT_EQ(sqli_curs_decl_coll(c, nullptr, nullptr, &ins, nullptr, nullptr, nullptr, CS_T_SELECT, 0), 0);
  ASSERT_EQ(sqli_curs_open_coll(c, nullptr, nullptr), 0);
  ASSERT_EQ(sqli_desc_alloc("cd", 4), 0);
  // An item that held a var record of its own before the DESCRIBE.
  desc_field_t f[2] = {};
  int32_t t40 = 40;
  f[0].df_host = &t40;
  f[0].df_code = 1;  // TYPE
  f[0].df_type = host_int;
  f[0].df_len = 4;
  ASSERT_EQ(sqli_desc_set(1, "cd", 3, f, 0), 0);
  ASSERT_EQ(sqli_describe_stmt(nullptr, c, nullptr, "cd"), 0);
  auto* d = static_cast<sqlda*>(sq_desc_find("cd", CheckGlobInit()));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->count, 3);
  EXPECT_STREQ(d->items[0].name, "a");
  EXPECT_EQ(d->items[1].type & 0xFF, SQLT_LVARCHAR);
  EXPECT_EQ(d->items[1].owned & SQ_DO_DATA, 0);  // the program's value goes there
  EXPECT_EQ(d->items[2].type, SQLT_CHAR);
  EXPECT_NE(d->items[2].data, nullptr);
  EXPECT_EQ(sqli_desc_dealloc("cd"), 0);
  ASSERT_EQ(sqli_curs_close_coll(c), 0);
  sqli_curs_coll_release(c);
  free_text_list(c->cs_text);
  std::free(c);
  EXPECT_EQ(dlx_coll_free(&l), 0);
}

// A prepared collection statement with its items stays on the name table
// until the connection goes: disconnecting releases its collection block
// (the leak checker saw it before).
TEST_F(CollEntry, RecordOnTheNameTableGoesWithTheConnection) {
  int32_t v = 5;
  collitem_t items[] = {ival(&v), endi()};
  std::vector<char> names(2 * COLL_NAME_SLOT, 0);
  names[0] = 'a';
  collargs_t args{items, names.data(), nullptr, 1};
  sqlcurs_t* s = sqli_prep(nullptr, "keep1", "insert into table(:l) (a) values (5)", &args, CS_T_INSERT, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(sqli_curs_collblock(s, 0), nullptr);
  sqlexit();
}

}  // namespace
