// Every error number of the collection-variable statements and of their
// value lists, in one table: the statement that gives it, the SQLCODE it
// returns and the one left in the status area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../values/tests/coll_rec.h"
#include "../../values/tests/coll_testutil.h"
#include "../conn_internal.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"

using namespace colltest;

namespace {

// The item holds the address of `v`, not its value, so the integer has to stay alive until the
// statement that reads the list has run.
collitem_t ival(int32_t* v) { return {reinterpret_cast<char*>(v), SQLT_INTEGER, 4, 0, 0}; }
// Structural items carry no data: the type field holds the mark itself, such as CI_PLACEHOLDER,
// CI_SEPARATOR or CI_CLOSE, and the pointer stays null.
collitem_t mark(int m) { return {nullptr, static_cast<int16_t>(m), 0, 0, 0}; }
// An item with null data and type 0 closes a value list. The lists carry no count, so leaving it
// out would let the reader run past the array.
collitem_t endi() { return {nullptr, 0, 0, 0, 0}; }
sqlda_entry hostcoll(collvar_t* c) { return item(host_collection, sizeof(collvar_t), c); }
sqlda_entry hostrow(collvar_t* c) { return item(host_row, sizeof(collvar_t), c); }

// Has calloc's parameters and returns null, so that it can sit in the CEXP_CALLOC slot and make an
// allocation fail on demand.
void* no_memory(size_t, size_t) { return nullptr; }

// A writable array because the pieces are passed as `char*`; the null after it in `sel_texts` ends
// the list of pieces.
char sel_text[] = "select * from table(:v)";
char* sel_texts[] = {sel_text, nullptr};

TEST(CollErrors, EveryErrorOfTheStatementsAndValueLists) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // The cases share these variables and run in table order, so none may leave them changed: the
  // -284 case, for one, needs `two` to hold more than one element still.
  IntColl two(SQLT_LIST, {1, 2});
  IntColl set(SQLT_SET, {5});
  Ti rti({ent(1, 0, 0, SQLT_ROW, 0), ent(2, 1, 1, SQLT_INTEGER, 4, "a"), ent(3, 1, 1, SQLT_CHAR, 8, "b")});
  collvar_t row;
  ASSERT_EQ(dlx_coll_init(&row, rti.get(), 1, nullptr, 0), 0);
  collvar_t nodesc{};  // a record without descriptor
  int32_t v1 = 1, v2 = 2, v3 = 3, out = 0;
  // Used in two ways: wrapped in `ins2` for the cursor calls, and passed as a bare array to the
  // singleton SELECT.
  sqlda_entry in2[1] = {hostcoll(&two.c)};
  sqlda ins2{1, in2, {}, 0, {}};
  sqlda_entry o[1] = {item(host_long, 4, &out)};
  sqlda outs{1, o, {}, 0, {}};
  // An open static SELECT cursor on `two`, and an open dynamic one.
  auto open_select = [&](Rec& c) {
    // The caller has to close the cursor again, since the check after the loop expects `two` to
    // have no cursor attached.
    EXPECT_EQ(sqli_curs_decl_coll(c.r, nullptr, sel_texts, &ins2, &outs, nullptr, nullptr, 2, 0), 0);
    EXPECT_EQ(sqli_curs_open_coll(c.r, nullptr, nullptr), 0);
  };
  // The status a case saw before its clean-up started statements of its own.
  int32_t seen = 1;
  // `code` is compared twice, with the value `run` returns and with the status. The lambdas
  // capture the test's locals by reference, so the table can't be used beyond this function.
  struct Case {
    const char* what;
    int32_t code;
    std::function<int32_t()> run;
  };
  const std::vector<Case> cases = {
      {"INSERT with fewer values than placeholders", -236,
       [&] {
         Rec s;
         collitem_t holes[] = {mark(CI_PLACEHOLDER), mark(CI_SEPARATOR), mark(CI_PLACEHOLDER), endi()};
         prepared(s.r, holes, 6);
         // The first input is the variable and only the rest feed placeholders: two inputs give
         // one value for two placeholders, where three inputs would be needed.
         sqlda_entry in[2] = {hostcoll(&two.c), item(host_long, 4, &v1)};
         sqlda d{2, in, {}, 0, {}};
         return sqli_exec_coll(s.r, &d, nullptr, nullptr, nullptr);
       }},
      {"UPDATE with fewer values than placeholders", -505,
       [&] {
         Rec s;
         collitem_t holes[] = {mark(CI_PLACEHOLDER), mark(CI_SEPARATOR), mark(CI_PLACEHOLDER), endi()};
         // Same items and inputs as the INSERT case above; only the statement type differs, 33 in
         // place of 6, and that alone turns -236 into -505.
         prepared(s.r, holes, 33);
         sqlda_entry in[2] = {hostcoll(&two.c), item(host_long, 4, &v1)};
         sqlda d{2, in, {}, 0, {}};
         return sqli_exec_coll(s.r, &d, nullptr, nullptr, nullptr);
       }},
      {"CLOSE of a cursor not open", -259,
       [&] {
         Rec c;
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &ins2, &outs, nullptr, nullptr, 2, 0);
         return sqli_curs_close_coll(c.r);
       }},
      {"DESCRIBE before any open", -259,
       [&] {
         Rec s;
         // This record has been prepared but has no collection bound yet, which gives -259; the
         // case further down whose record was never prepared gets -410 instead.
         prepared(s.r, nullptr, 2);
         sqlda* d = nullptr;
         return sqli_describe_stmt_coll(s.r, &d, nullptr);
       }},
      {"singleton SELECT of two elements", -284,
       [&] { return sqli_slct_coll(&in2[0], 1, o, nullptr); }},
      {"FETCH on a cursor not open", -400,
       [&] {
         Rec c;
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &ins2, &outs, nullptr, nullptr, 2, 0);
         return sqli_curs_fetch_coll(c.r, nullptr, nullptr);
       }},
      {"OPEN without a record", -404, [&] { return sqli_curs_open_coll(nullptr, nullptr, nullptr); }},
      {"FLUSH of a static cursor not open", -404,
       [&] {
         Rec c;
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &ins2, &outs, nullptr, nullptr, 2, 0);
         return sqli_curs_flush_coll(c.r);
       }},
      {"a variable without memory", -406,
       [&] {
         collvar_t* v = nullptr;
         // The old function is saved and put back before the case returns. If it stayed replaced,
         // later cases that allocate through this table would fail with the wrong error.
         const cexp_fn saved = cexp_table.slot[CEXP_CALLOC];
         _dltxcexp(CEXP_CALLOC, reinterpret_cast<cexp_fn>(no_memory), 0);
         const int32_t rc = dlx_cl_alloc(&v, nullptr);
         _dltxcexp(CEXP_CALLOC, saved, 0);
         EXPECT_EQ(v, nullptr);
         return rc;
       }},
      {"DESCRIBE of a record without statement", -410,
       [&] {
         Rec s;
         sqlda* d = nullptr;
         return sqli_describe_stmt_coll(s.r, &d, nullptr);
       }},
      {"PUT on a cursor not open", -413,
       [&] {
         Rec c;
         // An INSERT cursor is declared with a value list and no text or outputs, the reverse of
         // the SELECT cursors here. It is left unopened on purpose, so that PUT finds nothing to
         // write to.
         collitem_t it[] = {ival(&v1), endi()};
         sqli_curs_decl_coll(c.r, nullptr, nullptr, &ins2, nullptr, it, nullptr, 6, 0);
         return sqli_curs_put_coll(c.r, nullptr, nullptr);
       }},
      {"PUT without a record", -414, [&] { return sqli_curs_put_coll(nullptr, nullptr, nullptr); }},
      {"FLUSH of an open dynamic SELECT cursor", -417,
       [&] {
         Rec s, c;
         prepared(s.r, nullptr, 2);
         EXPECT_EQ(sqli_curs_decl_dynm_coll(c.r, nullptr, s.r), 0);
         // A dynamic cursor gets its variable at OPEN, not at declaration as a static one does;
         // the -418 case below passes null at this point.
         EXPECT_EQ(sqli_curs_open_coll(c.r, &ins2, nullptr), 0);
         const int32_t rc = sqli_curs_flush_coll(c.r);
         // The close that follows is a statement of its own and may overwrite the status, so the
         // code FLUSH left is copied first.
         seen = *st->st_sqlcode;
         sqli_curs_close_coll(c.r);
         return rc;
       }},
      {"OPEN of a dynamic cursor without inputs", -418,
       [&] {
         Rec s, c;
         prepared(s.r, nullptr, 2);
         sqli_curs_decl_dynm_coll(c.r, nullptr, s.r);
         return sqli_curs_open_coll(c.r, nullptr, nullptr);
       }},
      {"EXECUTE without inputs", -418,
       [&] {
         Rec s;
         prepared(s.r, nullptr, 6);
         return sqli_exec_coll(s.r, nullptr, nullptr, nullptr, nullptr);
       }},
      {"FLUSH of a dynamic cursor not open", -422,
       [&] {
         Rec s, c;
         collitem_t it[] = {ival(&v1), endi()};
         prepared(s.r, it, 6);
         sqli_curs_decl_dynm_coll(c.r, nullptr, s.r);
         return sqli_curs_flush_coll(c.r);
       }},
      {"OPEN with an unknown descriptor", -469,
       [&] {
         Rec c;
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &ins2, &outs, nullptr, nullptr, 2, 0);
         // The declaration already supplied a variable through `ins2`, yet naming an unknown
         // descriptor still fails the OPEN.
         return sqli_curs_open_coll(c.r, nullptr, "nosuch");
       }},
      {"DESCRIBE into a descriptor too small", -479,
       [&] {
         Rec c;
         // The elements are rows of two fields, so DESCRIBE needs two areas, while the descriptor
         // "small" is allocated with one: 2 > 1 gives -479.
         Ti lti({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_ROW, 0), ent(3, 2, 2, SQLT_INTEGER, 4, "a"),
                 ent(4, 2, 2, SQLT_CHAR, 8, "b")});
         collvar_t l;
         dlx_coll_init(&l, lti.get(), 1, nullptr, 0);
         sqlda_entry in[1] = {hostcoll(&l)};
         sqlda d{1, in, {}, 0, {}};
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &d, nullptr, nullptr, nullptr, 2, 0);
         sqli_curs_open_coll(c.r, nullptr, nullptr);
         EXPECT_EQ(sqli_desc_alloc("small", 1), 0);
         const int32_t rc = sqli_describe_stmt_coll(c.r, nullptr, "small");
         seen = *st->st_sqlcode;
         sqli_desc_dealloc("small");
         // The cursor is closed before its variable is freed, because `l` is local to this case
         // and the cursor works on it.
         sqli_curs_close_coll(c.r);
         dlx_coll_free(&l);
         return rc;
       }},
      {"a cursor on a statement without text", -481,
       [&] {
         // `s` is never passed to `prepared`, so the declaration has no statement to take over.
         Rec s, c;
         return sqli_curs_decl_dynm_coll(c.r, nullptr, s.r);
       }},
      {"PUT on a SELECT cursor", -488,
       [&] {
         Rec c;
         open_select(c);
         const int32_t rc = sqli_curs_put_coll(c.r, nullptr, nullptr);
         seen = *st->st_sqlcode;
         sqli_curs_close_coll(c.r);
         return rc;
       }},
      {"INSERT into a host variable without record", -1814,
       [&] {
         // Here the data pointer itself is null, giving -1814; the next two cases point to a real
         // record that lacks a descriptor and get -1815.
         sqlda_entry in[1] = {hostcoll(nullptr)};
         collitem_t it[] = {ival(&v1), endi()};
         return sqli_stmt_coll(1, in, it, nullptr, nullptr, 6, 0);
       }},
      {"a cursor on a collection without descriptor", -1815,
       [&] {
         Rec c;
         sqlda_entry in[1] = {hostcoll(&nodesc)};
         sqlda d{1, in, {}, 0, {}};
         return sqli_curs_decl_coll(c.r, nullptr, sel_texts, &d, nullptr, nullptr, nullptr, 2, 0);
       }},
      {"INSERT into a collection without descriptor", -1815,
       [&] {
         sqlda_entry in[1] = {hostcoll(&nodesc)};
         collitem_t it[] = {ival(&v1), endi()};
         return sqli_stmt_coll(1, in, it, nullptr, nullptr, 6, 0);
       }},
      {"UPDATE of a row naming a field it lacks", -1816,
       [&] {
         sqlda_entry in[1] = {hostrow(&row)};
         collitem_t it[] = {ival(&v1), endi()};
         // Room for two name slots: "zz" fills the start of the first and the initializer zeroes
         // the rest, so the second is empty and ends the names. The row has only `a` and `b`.
         char names[2 * COLL_NAME_SLOT] = "zz";
         return sqli_stmt_coll(1, in, it, names, nullptr, 33, 0);
       }},
      {"DESCRIBE naming a field the row lacks", -1816,
       [&] {
         Rec c;
         sqlda_entry in[1] = {hostrow(&row)};
         sqlda d{1, in, {}, 0, {}};
         char names[2 * COLL_NAME_SLOT] = "zz";
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &d, nullptr, nullptr, names, 2, 0);
         sqli_curs_open_coll(c.r, nullptr, nullptr);
         // Starts as null so that the `free` below is harmless if DESCRIBE fails before it makes
         // an area.
         sqlda* area = nullptr;
         const int32_t rc = sqli_describe_stmt_coll(c.r, &area, nullptr);
         seen = *st->st_sqlcode;
         std::free(area);
         sqli_curs_close_coll(c.r);
         return rc;
       }},
      {"a statement without variable", -1817, [&] { return sqli_stmt_coll(0, nullptr, nullptr, nullptr, nullptr, 6, 0); }},
      {"a cursor whose first input is no collection", -1817,
       [&] {
         Rec c;
         sqlda_entry in[1] = {item(host_long, 4, &v1)};
         sqlda d{1, in, {}, 0, {}};
         return sqli_curs_decl_coll(c.r, nullptr, sel_texts, &d, nullptr, nullptr, nullptr, 2, 0);
       }},
      {"a LIST constructor into a SET of INTEGER", -1818,
       [&] {
         sqlda_entry in[1] = {hostcoll(&set.c)};
         // Spells a LIST constructor holding the single value 1: opening item, value, CI_CLOSE,
         // end. The set takes plain integers, so a nested list can't be one of its elements.
         collitem_t it[] = {{nullptr, SQLT_LIST, 0, 0, 1}, ival(&v1), mark(CI_CLOSE), endi()};
         return sqli_stmt_coll(1, in, it, nullptr, nullptr, 6, 0);
       }},
      {"three values into a row of two fields", -1819,
       [&] {
         sqlda_entry in[1] = {hostrow(&row)};
         // Without names the values go to the fields by position: 1 to `a`, 2 to `b`, and 3 has no
         // field left.
         collitem_t it[] = {ival(&v1), mark(CI_SEPARATOR), ival(&v2), mark(CI_SEPARATOR), ival(&v3), endi()};
         return sqli_stmt_coll(1, in, it, nullptr, nullptr, 33, 0);
       }},
      {"DELETE of every element of a row", -1825,
       [&] {
         sqlda_entry in[1] = {hostrow(&row)};
         return sqli_stmt_coll(1, in, nullptr, nullptr, nullptr, 32, 0);
       }},
      {"FETCH into an output without buffer", -402,
       [&] {
         Rec c;
         // The output has a type and a length but a null data pointer. The case reads its result
         // from FETCH, the call that would have to store there.
         sqlda_entry none[1] = {item(host_long, 4, nullptr)};
         sqlda d{1, none, {}, 0, {}};
         sqli_curs_decl_coll(c.r, nullptr, sel_texts, &ins2, &d, nullptr, nullptr, 2, 0);
         sqli_curs_open_coll(c.r, nullptr, nullptr);
         const int32_t rc = sqli_curs_fetch_coll(c.r, nullptr, nullptr);
         seen = *st->st_sqlcode;
         sqli_curs_close_coll(c.r);
         return rc;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Clears the status first, so that a code left by the case before can't pass for this one's.
    _sqclrca(st);
    // The marker is 1 and not 0 so that a saved status of 0 still counts as saved, and then fails
    // the comparison.
    seen = 1;
    EXPECT_EQ(k.run(), k.code);
    // Must come after `run`, which may set `seen`. A case that cleaned up is judged by its saved
    // copy, for example -417 from FLUSH; the others are judged by the live status.
    EXPECT_EQ(seen != 1 ? seen : *st->st_sqlcode, k.code);
  }
  // A cursor left attached to the shared variable by one of the cases would show up here.
  EXPECT_EQ(two.c.cl_curs, nullptr);
  dlx_coll_free(&row);
}

}  // namespace
