// Statements on collection and row variables: the cursor state table
// (declare, open, fetch, put, flush, close, free), prepare-free dynamic
// cursors, the singleton SELECT, INSERT/UPDATE/DELETE on a variable,
// describe, collection variables of the program, the type text and the text
// lists; every error number of the statements in a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coll_rec.h"
#include "coll_testutil.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/stmt.h"
#include "../../core/conn_internal.h"

using namespace colltest;

namespace {

// The item keeps the address of the caller's integer, not its value. The integer must outlive the
// statement, and a later change to it is seen by the next put.
collitem_t ival(int32_t* v) { return {reinterpret_cast<char*>(v), SQLT_INTEGER, 4, 0, 0}; }
collitem_t mark(int m) { return {nullptr, static_cast<int16_t>(m), 0, 0, 0}; }
// Type 0 ends an item list; without this entry a list has no length of its own.
collitem_t endi() { return {nullptr, 0, 0, 0, 0}; }

// Points at the record itself. A null c makes an entry without a record, which the statements
// answer with -1814.
sqlda_entry hostcoll(collvar_t* c) {
  return item(host_collection, sizeof(collvar_t), c);
}
sqlda_entry hostint(int32_t* v, int16_t* ind = nullptr) {
  return item(host_long, 4, v, ind);
}

int32_t code() { return *fnsqlcode(); }

// Walks one static SELECT cursor through its states and checks that each call made in the wrong
// state gets its own error number and leaves the cursor usable for the next step.
TEST(CollStmt, CursorStateTable) {
  IntColl l(SQLT_LIST, {10, 20});
  sqlda_entry in[1] = {hostcoll(&l.c)};
  sqlda ins{1, in, {}, 0, {}};
  int32_t out = 0;
  sqlda_entry o[1] = {hostint(&out)};
  sqlda outs{1, o, {}, 0, {}};
  char t0[] = "select * from table(:l)";
  char* texts[] = {t0, nullptr};
  Rec c;
  ASSERT_EQ(sqli_curs_decl_coll(c.r, nullptr, texts, &ins, &outs, nullptr, nullptr, CS_T_SELECT, 0), 0);
  // Declared but not open: fetch, put, flush and close each report a different number, so one
  // shared "not open" code would not pass.
  EXPECT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), -400);
  EXPECT_EQ(sqli_curs_put_coll(c.r, nullptr, nullptr), -413);
  EXPECT_EQ(sqli_curs_flush_coll(c.r), -404);  // static, not open
  EXPECT_EQ(sqli_curs_close_coll(c.r), -259);
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  // A second open is refused with -9987 and does not move the position: the next fetch still gives
  // 10, the first element.
  EXPECT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), -9987);
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  EXPECT_EQ(out, 10);
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  EXPECT_EQ(out, 20);
  // The list has two elements, so the third fetch returns 100.
  EXPECT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 100);
  // The cursor is open here, so -488 is about its kind: a SELECT cursor takes no put.
  EXPECT_EQ(sqli_curs_put_coll(c.r, nullptr, nullptr), -488);
  EXPECT_EQ(sqli_curs_flush_coll(c.r), -404);  // static, not an insert
  // Declared again with another text: the open cursor is closed first.
  char t1[] = "select * from table(:l) ";
  char t2[] = "where 1=1";
  char* other[] = {t1, t2, nullptr};
  ASSERT_EQ(sqli_curs_decl_coll(c.r, nullptr, other, &ins, &outs, nullptr, nullptr, CS_T_SELECT, 0), 0);
  // The collection's cursor link is the sign of an open cursor on it; null shows that the second
  // declare did the close.
  EXPECT_EQ(l.c.cl_curs, nullptr);
  // The blank at the end of a piece is kept when another piece follows, or the joined text would
  // read "(:l)where".
  EXPECT_STREQ(c.r->cs_text[0], "select * from table(:l) ");
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  EXPECT_EQ(out, 10);
  ASSERT_EQ(sqli_curs_close_coll(c.r), 0);
  // Opened again after a close: from the first element (the element buffer
  // is kept, not leaked).
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  EXPECT_EQ(out, 10);
  ASSERT_EQ(sqli_curs_close_coll(c.r), 0);
  // The free comes after a close here; the insert test below frees a cursor that is still open,
  // and both leave the link null.
  ASSERT_EQ(sqli_curs_free_coll(c.r), 0);
  EXPECT_EQ(l.c.cl_curs, nullptr);
  // A null cursor gets -414 from put but -404 from flush and open.
  EXPECT_EQ(sqli_curs_put_coll(nullptr, nullptr, nullptr), -414);
  EXPECT_EQ(sqli_curs_flush_coll(nullptr), -404);
  EXPECT_EQ(sqli_curs_open_coll(nullptr, nullptr, nullptr), -404);
}

// First a static INSERT cursor whose item list comes with the declare, then a dynamic one whose
// values come as inputs at each put. Both add to the same list, so the second part starts from 1,
// 5, 6.
TEST(CollStmt, InsertCursorsPutAndFlush) {
  IntColl l(SQLT_LIST, {1});
  sqlda_entry in[1] = {hostcoll(&l.c)};
  sqlda ins{1, in, {}, 0, {}};
  int32_t v = 5;
  collitem_t items[] = {ival(&v), endi()};
  Rec c;
  // The items are given once here; the puts below pass no inputs and read v through its address.
  ASSERT_EQ(sqli_curs_decl_coll(c.r, nullptr, nullptr, &ins, nullptr, items, nullptr, CS_T_INSERT, 0), 0);
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  ASSERT_EQ(sqli_curs_put_coll(c.r, nullptr, nullptr), 0);
  v = 6;  // the item reads the host variable at each put
  ASSERT_EQ(sqli_curs_put_coll(c.r, nullptr, nullptr), 0);
  EXPECT_EQ(sqli_curs_flush_coll(c.r), 0);  // PUT inserted at once
  ASSERT_EQ(sqli_curs_close_coll(c.r), 0);
  // The puts went to the end of the list in order: 1, then 5, then 6.
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 5, 6}));

  // A dynamic INSERT cursor: placeholders bound at every put.
  Rec s;
  // Two placeholders with a separator between them, so one put must supply two values and adds two
  // elements.
  collitem_t holes[] = {mark(CI_PLACEHOLDER), mark(CI_SEPARATOR), mark(CI_PLACEHOLDER), endi()};
  ASSERT_EQ(prepared(s.r, holes, CS_T_INSERT), 0);
  Rec d;
  ASSERT_EQ(sqli_curs_decl_dynm_coll(d.r, nullptr, s.r), 0);
  EXPECT_EQ(sqli_curs_flush_coll(d.r), -422);  // dynamic, not open
  // A dynamic cursor learns its collection at open, so an open without inputs has nothing to work
  // on: -418. The refused open leaves the cursor ready for the next one.
  EXPECT_EQ(sqli_curs_open_coll(d.r, nullptr, nullptr), -418);
  ASSERT_EQ(sqli_curs_open_coll(d.r, &ins, nullptr), 0);
  // The open state is recorded in the prepared statement s, not only in the cursor d.
  EXPECT_EQ(s.r->cs_flags & SQ_CS_OPEN, static_cast<uint32_t>(SQ_CS_OPEN));
  int32_t a = 7, b = 8;
  sqlda_entry two[2] = {hostint(&a), hostint(&b)};
  // The array has two entries, but the count of 1 is what matters: one value for two placeholders
  // gives -236.
  sqlda one_in{1, two, {}, 0, {}};
  EXPECT_EQ(sqli_curs_put_coll(d.r, &one_in, nullptr), -236);
  sqlda two_in{2, two, {}, 0, {}};
  ASSERT_EQ(sqli_curs_put_coll(d.r, &two_in, nullptr), 0);
  EXPECT_EQ(sqli_curs_flush_coll(d.r), 0);
  // Frees the cursor without a close before it; the collection must still end up with no cursor
  // linked.
  ASSERT_EQ(sqli_curs_free_coll(d.r), 0);
  EXPECT_EQ(l.c.cl_curs, nullptr);
  // The refused put stored nothing, and the good one added 7 and 8 in placeholder order.
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 5, 6, 7, 8}));
  // Cuts the link from the statement to its cursor before the records go out of scope. d was
  // declared after s, so d is destroyed first and s must not follow a link to it.
  s.r->cs_linked = nullptr;
}

// Execute takes the collection and the placeholder values in one input area: entry 0 is the
// collection, the later entries fill the placeholders in order.
TEST(CollStmt, ExecuteOfPreparedStatements) {
  IntColl l(SQLT_LIST, {1});
  Rec s;
  collitem_t holes[] = {mark(CI_PLACEHOLDER), mark(CI_SEPARATOR), mark(CI_PLACEHOLDER), endi()};
  ASSERT_EQ(prepared(s.r, holes, CS_T_INSERT), 0);
  int32_t a = 7, b = 8;
  sqlda_entry in[3] = {hostcoll(&l.c), hostint(&a), hostint(&b)};
  sqlda three{3, in, {}, 0, {}};
  // Three inputs are one collection and two values, which matches the two placeholders.
  ASSERT_EQ(sqli_exec_coll(s.r, &three, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 7, 8}));
  sqlda two{2, in, {}, 0, {}};
  // Two inputs leave a single value for two placeholders, so the result is -236, as for the put of
  // a cursor.
  EXPECT_EQ(sqli_exec_coll(s.r, &two, nullptr, nullptr, nullptr), -236);
  // No inputs means no collection: -418. A descriptor name that is not registered gives -469, even
  // with good inputs beside it, and a null statement gives -404.
  EXPECT_EQ(sqli_exec_coll(s.r, nullptr, nullptr, nullptr, nullptr), -418);
  EXPECT_EQ(sqli_exec_coll(s.r, &three, "nosuch", nullptr, nullptr), -469);
  EXPECT_EQ(sqli_exec_coll(nullptr, &three, nullptr, nullptr, nullptr), -404);
  // A prepared SELECT runs as the singleton SELECT.
  Rec q;
  collitem_t none[] = {endi()};
  ASSERT_EQ(prepared(q.r, none, CS_T_SELECT), 0);
  int32_t out = 0;
  sqlda_entry o[1] = {hostint(&out)};
  sqlda outs{1, o, {}, 0, {}};
  sqlda one{1, in, {}, 0, {}};
  // l now holds 1, 7 and 8, and a singleton SELECT allows one element at most, hence -284.
  EXPECT_EQ(sqli_exec_coll(q.r, &one, nullptr, &outs, nullptr), -284);
  IntColl single(SQLT_SET, {42});
  sqlda_entry sv[1] = {hostcoll(&single.c)};
  sqlda sone{1, sv, {}, 0, {}};
  ASSERT_EQ(sqli_exec_coll(q.r, &sone, nullptr, &outs, nullptr), 0);
  EXPECT_EQ(out, 42);
}

// The singleton SELECT opens, fetches and closes within one call, so the result depends on the
// element count alone: none, one or more.
TEST(CollStmt, SingletonSelects) {
  int32_t out = 0;
  sqlda_entry o[1] = {hostint(&out)};
  const struct {
    std::vector<int32_t> vals;
    // want is the code, got is what the host variable holds afterwards. With {4, 5} the first
    // element is stored before the second one is found, so out is 4 although the call returns
    // -284. With no element out keeps its 0.
    int32_t want, got;
  } cases[] = {{{4}, 0, 4}, {{4, 5}, -284, 4}, {{}, 100, 0}};
  for (const auto& k : cases) {
    out = 0;
    IntColl l(SQLT_SET, k.vals);
    sqlda_entry v = hostcoll(&l.c);
    EXPECT_EQ(sqli_slct_coll(&v, 1, o, nullptr), k.want);
    // The code returned and the SQLCODE of the thread must agree, for errors and for 100 as well.
    EXPECT_EQ(code(), k.want);
    EXPECT_EQ(out, k.got);
    // The cursor used inside the call is gone on each path, the error path included.
    EXPECT_EQ(l.c.cl_curs, nullptr);
  }
  sqlda_entry notcoll = hostint(&out);
  // An input that is not a collection gives -1817; a collection entry whose record pointer is null
  // gives -1814.
  EXPECT_EQ(sqli_slct_coll(&notcoll, 1, o, nullptr), -1817);
  collvar_t* none = nullptr;
  sqlda_entry norec = hostcoll(none);
  EXPECT_EQ(sqli_slct_coll(&norec, 1, o, nullptr), -1814);
}

// Runs the statements that need no declared cursor, then the two that work at a cursor's position.
// The steps build on each other: each starts from the contents the one before it left in l.
TEST(CollStmt, StatementsOnAVariable) {
  IntColl l(SQLT_LIST, {1, 2, 3});
  int32_t nine = 9;
  collitem_t it[] = {ival(&nine), endi()};
  sqlda_entry in[2] = {hostcoll(&l.c), hostint(&nine)};
  // The last argument is the insert position, counted from 1: 9 becomes element 2 and the old 2
  // and 3 move back. A position of 0, used below, gives none.
  ASSERT_EQ(sqli_stmt_coll(1, in, it, nullptr, nullptr, CS_T_INSERT, 2), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 9, 2, 3}));
  ASSERT_EQ(sqli_stmt_coll(1, in, it, nullptr, nullptr, CS_T_UPDATE_ALL, 0), 0);
  // An update of all elements of a LIST keeps the equal values, so four elements remain; a SET
  // would shrink to one.
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{9, 9, 9, 9}));
  // A null indicator of the second input marks its item null in a copy:
  // the program's list keeps its value item.
  int16_t minus = -1;
  in[1].ind = &minus;
  IntColl n(SQLT_LIST, {});
  // in[1] is copied with its indicator, so the count of 2 in the call below makes the statement
  // see a null value input.
  sqlda_entry nin[2] = {hostcoll(&n.c), in[1]};
  ASSERT_EQ(sqli_stmt_coll(2, nin, it, nullptr, nullptr, CS_T_INSERT, 0), 0);
  EXPECT_EQ(it[0].ci_type, SQLT_INTEGER);
  // A null element counts in the cardinality like any other.
  EXPECT_EQ(n.c.cl_cardinality, 1);
  // At a cursor: update, then delete.
  sqlda ins{1, in, {}, 0, {}};
  Rec c;
  ASSERT_EQ(sqli_curs_decl_coll(c.r, nullptr, nullptr, &ins, nullptr, nullptr, nullptr, CS_T_SELECT, 0), 0);
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  // The fetch makes element 1 current; the update and delete below act on the element fetched
  // last.
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  int32_t five = 5;
  collitem_t fv[] = {ival(&five), endi()};
  // The count of 1 hides in[1] and its negative indicator, so 5 is stored and not a null.
  ASSERT_EQ(sqli_stmt_coll(1, in, fv, nullptr, c.r, CS_T_UPDATE_CURRENT, 0), 0);
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  ASSERT_EQ(sqli_stmt_coll(1, in, nullptr, nullptr, c.r, CS_T_DELETE_CURRENT, 0), 0);
  ASSERT_EQ(sqli_curs_close_coll(c.r), 0);
  // From 9, 9, 9, 9 the first became 5 and the second was deleted, which leaves three elements.
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{5, 9, 9}));
  ASSERT_EQ(sqli_stmt_coll(1, in, nullptr, nullptr, nullptr, CS_T_DELETE_ALL, 0), 0);
  EXPECT_EQ(l.c.cl_cardinality, 0);
  ASSERT_EQ(sqli_curs_free_coll(c.r), 0);
}

// A row variable can be updated, selected and described, but it has no elements to insert or
// delete; such statements end in -1825.
TEST(CollStmt, RowVariablesAndErrors) {
  Ti ti({ent(1, 0, 0, SQLT_ROW, 0), ent(2, 1, 1, SQLT_INTEGER, 4, "a")});
  collvar_t r;
  ASSERT_EQ(dlx_coll_init(&r, ti.get(), 1, nullptr, 0), 0);
  sqlda_entry in[1] = {hostcoll(&r)};
  int32_t one = 1;
  // The 1 in the last member marks a constructor; the values between it and CI_CLOSE are the row's
  // fields.
  collitem_t it[] = {{nullptr, SQLT_ROW, 0, 0, 1}, ival(&one), mark(CI_CLOSE), endi()};
  // UPDATE of a row without an area inserts the values.
  ASSERT_EQ(sqli_stmt_coll(1, in, it, nullptr, nullptr, CS_T_UPDATE_ALL, 0), 0);
  // For a row the cardinality is the number of its fields, here one.
  EXPECT_EQ(r.cl_cardinality, 1);
  sqlda ins{1, in, {}, 0, {}};
  Rec c;
  ASSERT_EQ(sqli_curs_decl_coll(c.r, nullptr, nullptr, &ins, nullptr, nullptr, nullptr, CS_T_SELECT, 0), 0);
  // The state is checked before the descriptor name: the same call on the open cursor below gives
  // -469.
  EXPECT_EQ(sqli_describe_stmt_coll(c.r, nullptr, "nosuch"), -259);  // not open yet
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  ASSERT_EQ(sqli_curs_fetch_coll(c.r, nullptr, nullptr), 0);
  const struct {
    int32_t count, type;
    bool cursor;
    // want is checked twice, as the return value and as the SQLCODE, so the row with type 99 also
    // shows that an unknown type leaves a code of 0.
    int32_t want;
  } cases[] = {
      {1, CS_T_DELETE_CURRENT, true, -1825},
      {1, CS_T_INSERT, false, -1825},
      {1, CS_T_DELETE_ALL, false, -1825},
      {0, CS_T_INSERT, false, -1817},
      {1, 99, false, 0},  // other statement types do nothing
  };
  for (const auto& k : cases) {
    EXPECT_EQ(sqli_stmt_coll(k.count, in, it, nullptr, k.cursor ? c.r : nullptr, k.type, 0), k.want)
        << k.type;
    EXPECT_EQ(code(), k.want);
  }
  // Describe into a new area: the row's one field.
  sqlda* d = nullptr;
  // d is null on entry, so the call allocates the area and the caller frees it.
  ASSERT_EQ(sqli_describe_stmt_coll(c.r, &d, nullptr), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->count, 1);
  EXPECT_EQ(d->items[0].type, SQLT_INTEGER);
  EXPECT_EQ(d->items[0].length, 4);
  std::free(d);
  EXPECT_EQ(sqli_describe_stmt_coll(c.r, nullptr, "nosuch"), -469);
  // A negative cursor id makes describe refuse with -410. The free that follows still succeeds on
  // the same record.
  c.r->cs_id = -1;
  EXPECT_EQ(sqli_describe_stmt_coll(c.r, &d, nullptr), -410);
  ASSERT_EQ(sqli_curs_free_coll(c.r), 0);
  collvar_t* none = nullptr;
  sqlda_entry norec = hostcoll(none);
  EXPECT_EQ(sqli_stmt_coll(1, &norec, it, nullptr, nullptr, CS_T_INSERT, 0), -1814);
  // The record goes last, after the cursor that was open on it has been freed.
  EXPECT_EQ(dlx_coll_free(&r), 0);
}

// DESCRIBE with a field-name list fills at most the entries there are: a
// repeated name no longer writes past a new area or a named descriptor.
TEST(CollStmt, DescribeWithNamesStaysWithinItsEntries) {
  Ti ti({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_ROW, 0), ent(3, 2, 2, SQLT_INTEGER, 4, "a"),
         ent(4, 2, 2, SQLT_CHAR, 5, "b")});
  collvar_t l;
  ASSERT_EQ(dlx_coll_init(&l, ti.get(), 1, nullptr, 0), 0);
  sqlda_entry in[1] = {hostcoll(&l)};
  sqlda ins{1, in, {}, 0, {}};
  // Seven slots for six names: the zeroed seventh ends the list. The names run b, a, b, a, b, a,
  // more than the four descriptor entries.
  std::vector<char> names(7 * COLL_NAME_SLOT, 0);
  for (int k = 0; k < 6; ++k) names[static_cast<size_t>(k) * COLL_NAME_SLOT] = k % 2 ? 'a' : 'b';
  Rec c;
  ASSERT_EQ(sqli_curs_decl_coll(c.r, nullptr, nullptr, &ins, nullptr, nullptr, names.data(), CS_T_SELECT, 0), 0);
  ASSERT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  sqlda* d = nullptr;
  ASSERT_EQ(sqli_describe_stmt_coll(c.r, &d, nullptr), 0);
  ASSERT_NE(d, nullptr);
  // Six names are cut to four, and the call still succeeds.
  EXPECT_EQ(d->count, 4);  // the area holds one entry a descriptor entry
  // The order is that of the name list, not of the row: b, the CHAR, comes first although a is the
  // row's first field.
  EXPECT_EQ(d->items[0].type, SQLT_CHAR);
  EXPECT_EQ(d->items[1].type, SQLT_INTEGER);
  std::free(d);
  // A named descriptor with fewer entries than the names: -479.
  sqlthread_t* st = CheckGlobInit();
  sqlda_entry two[2] = {};
  sqlda small{2, two, "small", 2, {}};
  // The descriptor can be found by name from here on, and it points at locals of this test, so it
  // must be unregistered before the test returns.
  ASSERT_EQ(sq_desc_register("small", 5, &small, st), 1);
  EXPECT_EQ(sqli_describe_stmt_coll(c.r, nullptr, "small"), -479);
  // Without names: the row's fields, copies owned by the descriptor.
  collstmt_t* b = sqli_curs_collblock(c.r, 0);
  // Takes the name list out of the cursor by hand. The pointer is nulled as well, or the later
  // free of the cursor would release the same block twice.
  std::free(b->cs_fieldnames);
  b->cs_fieldnames = nullptr;
  ASSERT_EQ(sqli_describe_stmt_coll(c.r, nullptr, "small"), 0);
  EXPECT_EQ(small.count, 2);
  EXPECT_STREQ(two[0].name, "a");
  EXPECT_STREQ(two[1].name, "b");
  // The owned bits tell that name and data belong to the descriptor; this test has to free them
  // itself below.
  EXPECT_EQ(two[1].owned & (SQ_DO_NAME | SQ_DO_DATA), SQ_DO_NAME | SQ_DO_DATA);
  for (auto& e : two) {
    std::free(e.name);
    std::free(e.ext_name);
    std::free(e.ext_owner);
    std::free(e.data);
  }
  sq_desc_unregister("small", st);
  ASSERT_EQ(sqli_curs_free_coll(c.r), 0);
}

TEST(CollStmt, CollectionVariablesTypeTextAndTextLists) {
  // Starts from a non-null value that is no valid address: the call must replace it, not read or
  // free what it points to.
  collvar_t* v = reinterpret_cast<collvar_t*>(1);
  ASSERT_EQ(dlx_cl_alloc(&v, nullptr), 0);
  ASSERT_NE(v, nullptr);
  // A variable allocated without a type has no type text, so the result is null and there is
  // nothing to free.
  EXPECT_EQ(cl_type_text(v), nullptr);
  ASSERT_EQ(dlx_cl_dealloc(&v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(dlx_cl_dealloc(&v), 0);  // a null variable
  // The zeroed third entry ends the array, since the call gets no count. The 0x100 bit of the
  // element type shows up as "not null" in the text below.
  colltypeentry_t es[3] = {ent(1, 0, 0, SQLT_SET, 0), ent(2, 1, 1, SQLT_INTEGER | 0x100, 4), {}};
  ASSERT_EQ(dlx_cl_alloc(&v, es), 0);
  EXPECT_EQ(v->cl_typed, 1);
  // The variable owns its copy of the descriptor, which lets the test change that copy further
  // down without touching es.
  EXPECT_EQ(v->cl_flags & COLL_OWNTYPES, COLL_OWNTYPES);
  EXPECT_EQ(v->cl_typelen, 2 * 84 + 164);
  char* t = cl_type_text(v);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "set(integer not null)");
  std::free(t);
  // With the 0x1000 bit set the text is the type's name alone, no longer "set(...)". The name is
  // copied without a terminator, so its length must be set too.
  v->cl_typeinfo->entries[0].type |= 0x1000;
  std::memcpy(v->cl_typeinfo->entries[0].xtype_name, "myset", 5);
  v->cl_typeinfo->entries[0].xtype_nm_len = 5;
  t = cl_type_text(v);
  EXPECT_STREQ(t, "myset");
  std::free(t);
  // Not released while a position is open on it (the position would dangle).
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(v, &p), 0);
  // The refused release leaves v as it was; after the position is closed the same call succeeds.
  EXPECT_EQ(dlx_cl_dealloc(&v), -9984);
  EXPECT_NE(v, nullptr);
  ASSERT_EQ(dlx_coll_close(v, &p), 0);
  ASSERT_EQ(dlx_cl_dealloc(&v), 0);

  Rec r;
  char a[] = "select ", b[] = "x  ";
  char* texts[] = {a, b, nullptr};
  ASSERT_EQ(save_text_list(texts, r.r), 0);
  EXPECT_STREQ(r.r->cs_text[0], "select ");
  // Blanks at the end are dropped from the last piece only: "x  " becomes "x" while "select "
  // keeps its blank.
  EXPECT_STREQ(r.r->cs_text[1], "x");
  char b2[] = "x";
  char* same[] = {a, b2, nullptr};
  char* fewer[] = {a, nullptr};
  // 0 means equal, 1 different. A shorter list and a null list both count as different.
  EXPECT_EQ(cmp_text_lists(r.r->cs_text, same), 0);
  EXPECT_EQ(cmp_text_lists(r.r->cs_text, fewer), 1);
  EXPECT_EQ(cmp_text_lists(nullptr, same), 1);
}

}  // namespace
