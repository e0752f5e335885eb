// Value lists of collection statements: named-field inserts, constructors,
// BOOLEAN texts, truncation warnings, placeholders and null marks, updates
// of every element, of a row and at a position, fetches into host
// variables, the descriptor match, and the errors of the lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coll_testutil.h"
#include "sqlrt/collitems.h"
#include "sqlrt/core.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/typeinfo.h"

using namespace colltest;

namespace {

collitem_t ival(int32_t* v) { return {reinterpret_cast<char*>(v), SQLT_INTEGER, 4, 0, 0}; }
// The length leaves out the terminator. The cast only fits the member's type: the text may be a
// literal, so the functions must not write through it.
collitem_t cval(const char* s) {
  return {const_cast<char*>(s), SQLT_CHAR, static_cast<int16_t>(std::strlen(s)), 0, 0};
}
collitem_t mark(int m) { return {nullptr, static_cast<int16_t>(m), 0, 0, 0}; }
// The 1 in the last member is what sets a constructor apart from a plain item of the same type.
collitem_t ctor(int t) { return {nullptr, static_cast<int16_t>(t), 0, 0, 1}; }
collitem_t endi() { return {nullptr, 0, 0, 0, 0}; }

// Builds a name list of fixed-size slots, each name at the start of its slot, with one extra
// zeroed slot as the end. For b and a that is three slots. A name must be shorter than a slot,
// since strcpy checks nothing.
std::vector<char> names(std::initializer_list<const char*> ns) {
  std::vector<char> b((ns.size() + 1) * COLL_NAME_SLOT, 0);
  size_t k = 0;
  for (const char* n : ns) std::strcpy(&b[COLL_NAME_SLOT * k++], n);
  return b;
}

// A record of a descriptor, empty.
struct Coll {
  // ti is declared before c, so the descriptor exists before the record is set up on it and is
  // still there when the destructor frees the record.
  Ti ti;
  collvar_t c;
  explicit Coll(std::vector<colltypeentry_t> es) : ti(std::move(es)) {
    EXPECT_EQ(dlx_coll_init(&c, ti.get(), 1, nullptr, 0), 0);
  }
  ~Coll() {
    // Drops a cursor link left by a test that stopped early, so that the free does not meet an
    // open cursor.
    c.cl_curs = nullptr;
    dlx_coll_free(&c);
  }
};

// LIST of ROW(a INTEGER, b CHAR(3)).
std::vector<colltypeentry_t> list_of_rows(int kind = SQLT_LIST) {
  return {ent(1, 0, 0, kind, 0), ent(2, 1, 1, SQLT_ROW, 0), ent(3, 2, 2, SQLT_INTEGER, 4, "a"),
          ent(4, 2, 2, SQLT_CHAR, 3, "b")};
}

struct RowOut {
  int32_t a = -7;
  char b[4] = "???";
  int16_t ia = 9, ib = 9;
  sqlda_entry out[2];
  RowOut() {
    out[0] = item(host_long, 4, &a, &ia);
    out[1] = item(host_char, 4, b, &ib);
  }
};

// The rows of a collection of rows, fetched field by field.
std::vector<std::string> rows_of(collvar_t* c) {
  std::vector<std::string> out;
  collcursor_t p;
  EXPECT_EQ(dlx_coll_open(c, &p), 0);
  alignas(8) char buf[64];
  int32_t len;
  while (dlx_coll_next(c, &p, buf, &len) == 0) {
    // A new RowOut for each row: a null field must not show the value of the row before.
    RowOut r;
    EXPECT_EQ(coll_fetch_into(c, &p, buf, nullptr, 2, r.out, 0), 0);
    std::string b = r.b;
    // For "x  " the last other character is at 0, so erasing starts at 1. For blanks alone the
    // search gives npos, and npos + 1 is 0, which erases the whole text.
    b.erase(b.find_last_not_of(' ') + 1);  // CHAR(3) is blank padded
    // A negative indicator means null, and the variable itself is then not looked at.
    out.push_back((r.ia < 0 ? std::string("null") : std::to_string(r.a)) + "," +
                  (r.ib < 0 ? std::string("null") : b));
  }
  EXPECT_EQ(dlx_coll_close(c, &p), 0);
  return out;
}

using S = std::vector<std::string>;

// Values are matched to fields through the name list. Each insert below uses another form of it,
// and the four rows are compared together at the end.
TEST(CollValues, NamedFieldInsertsGoToTheirFields) {
  Coll l(list_of_rows());
  int32_t seven = 7;
  // The values follow the order of the names, b then a, so the row is 7,xyz although a is the
  // first field. In the next insert only b is named, and a becomes null.
  collitem_t it1[] = {cval("xyz"), mark(CI_SEPARATOR), ival(&seven), endi()};
  auto n1 = names({"b", "a"});
  ASSERT_EQ(coll_insert_values(&l.c, n1.data(), it1, 0), 0);
  collitem_t it2[] = {cval("abc"), endi()};
  auto n2 = names({"b"});
  ASSERT_EQ(coll_insert_values(&l.c, n2.data(), it2, 0), 0);
  // Every field named in order, and no names at all (a ROW constructor).
  int32_t one = 1, two = 2;
  collitem_t it3[] = {ival(&one), mark(CI_SEPARATOR), cval("pq"), endi()};
  auto n3 = names({"a", "b"});
  ASSERT_EQ(coll_insert_values(&l.c, n3.data(), it3, 0), 0);
  // Without names the row comes as a ROW constructor in field order, here behind a CI_GROUP mark;
  // CI_NULL stands for the value of b.
  collitem_t it4[] = {mark(CI_GROUP), ctor(SQLT_ROW), ival(&two), mark(CI_SEPARATOR), mark(CI_NULL),
                      mark(CI_CLOSE), endi()};
  ASSERT_EQ(coll_insert_values(&l.c, nullptr, it4, 0), 0);
  EXPECT_EQ(rows_of(&l.c), (S{"7,xyz", "null,abc", "1,pq", "2,null"}));
  // A name the row does not have.
  auto bad = names({"c"});
  EXPECT_EQ(coll_insert_values(&l.c, bad.data(), it2, 0), CL_E_NONAME);
  // The insert with the unknown name added no row.
  EXPECT_EQ(l.c.cl_cardinality, 4);
}

// Packs the two forms of each BOOLEAN value, a raw text and the letter, and expects the same bytes
// from both.
TEST(CollValues, BooleanTextsPackFromTheirOwnSource) {
  colltypeentry_t e = ent(2, 1, 1, SQLT_BOOLEAN, 1);
  collpack_t* list = nullptr;
  // The program's empty literal is read-only: packing never writes it.
  static const char empty[] = "";
  collitem_t a = {const_cast<char*>(empty), SQLT_CHAR, 0, 0, 0};
  // A copy of the item, to show that packing changes neither the item nor the text it points to.
  const collitem_t keep = a;
  char* out;
  int32_t len;
  ASSERT_EQ(coll_item_pack(&list, &a, &e, &out, &len, 0), 0);
  EXPECT_EQ(std::memcmp(&a, &keep, sizeof a), 0);
  // The result is copied into a string so that it can be compared with the packs that follow.
  const std::string f(out, static_cast<size_t>(len));
  collitem_t lf = cval("f");
  // An empty text and "f" both mean false and must pack alike.
  ASSERT_EQ(coll_item_pack(&list, &lf, &e, &out, &len, 0), 0);
  EXPECT_EQ(f, std::string(out, static_cast<size_t>(len)));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], 0);  // not null, length 1
  // The single byte 1 means true, like the letter "t".
  static const char one[] = "\1";
  collitem_t b = {const_cast<char*>(one), SQLT_CHAR, 1, 0, 0};
  ASSERT_EQ(coll_item_pack(&list, &b, &e, &out, &len, 0), 0);
  const std::string t(out, static_cast<size_t>(len));
  collitem_t lt = cval("t");
  ASSERT_EQ(coll_item_pack(&list, &lt, &e, &out, &len, 0), 0);
  EXPECT_EQ(t, std::string(out, static_cast<size_t>(len)));
  EXPECT_NE(t, f);
  EXPECT_EQ(b.ci_len, 1);
  // The packed values hang on the list, and this one call releases those of all the packs above.
  coll_pack_release(&list);
}

TEST(CollValues, TwelveBytesIntoCharTenWarns) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // Clears the SQL state of the thread first, or a warning from an earlier statement could pass
  // for the one expected here.
  ASSERT_EQ(_sqclrca(st), 0);
  colltypeentry_t e = ent(2, 1, 1, SQLT_CHAR, 10);
  collpack_t* list = nullptr;
  collitem_t it = cval("abcdefghijkl");
  char* out;
  int32_t len;
  // Cutting 12 bytes to 10 is no error: the call returns 0, "kl" is lost, and only the state 01004
  // tells.
  ASSERT_EQ(coll_item_pack(&list, &it, &e, &out, &len, 0), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "abcdefghij");
  EXPECT_STREQ(fnsqlstate(), "01004");
  // Ten bytes do not warn.
  ASSERT_EQ(_sqclrca(st), 0);
  collitem_t ten = cval("abcdefghij");
  ASSERT_EQ(coll_item_pack(&list, &ten, &e, &out, &len, 0), 0);
  EXPECT_STREQ(fnsqlstate(), "00000");
  coll_pack_release(&list);
}

// The collection is a LIST of LISTs, so a constructor makes one element. Its values must keep
// their written order even when the element goes in between others.
TEST(CollValues, ConstructorAtAnInsertPositionKeepsItsOrder) {
  Coll l({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_LIST, 0), ent(3, 2, 2, SQLT_INTEGER, 4)});
  int32_t v[] = {1, 2, 3, 10, 20};
  // Two constructors with a separator between them insert two elements, {10} and {20}.
  collitem_t a[] = {ctor(SQLT_LIST), ival(&v[3]), mark(CI_CLOSE), mark(CI_SEPARATOR),
                    ctor(SQLT_LIST), ival(&v[4]), mark(CI_CLOSE), endi()};
  ASSERT_EQ(coll_insert_values(&l.c, nullptr, a, 0), 0);
  collitem_t b[] = {ctor(SQLT_LIST), ival(&v[0]), mark(CI_SEPARATOR), ival(&v[1]),
                    mark(CI_SEPARATOR), ival(&v[2]), mark(CI_CLOSE), endi()};
  // Position 2 puts {1, 2, 3} in front of {20}. The position applies to the outer list only, not
  // to the values inside the constructor.
  ASSERT_EQ(coll_insert_values(&l.c, nullptr, b, 2), 0);
  ASSERT_EQ(l.c.cl_cardinality, 3);
  // Element 2 is the new LIST, in the order written; fetched whole.
  std::vector<std::vector<int32_t>> got;
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  alignas(8) char buf[64];
  int32_t len;
  while (dlx_coll_next(&l.c, &p, buf, &len) == 0) {
    collvar_t host;
    // The host record starts zeroed, without a type; the fetch fills it with the inner list.
    std::memset(&host, 0, sizeof host);
    // Starts at 5 so that the 0 checked below must have been stored by the fetch.
    int16_t ind = 5;
    sqlda_entry o{};
    o.type = host_collection;
    o.length = sizeof host;
    o.data = reinterpret_cast<char*>(&host);
    o.ind = &ind;
    ASSERT_EQ(coll_fetch_into(&l.c, &p, buf, nullptr, 1, &o, 0), 0);
    EXPECT_EQ(ind, 0);
    // Opens a second position, on the host record, while p stays open on the outer list; the two
    // do not disturb each other.
    got.push_back(ints_of(&host));
    // Each fetched list belongs to the host record, so it is freed before the next round declares
    // a new one.
    dlx_coll_free(&host);
  }
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
  EXPECT_EQ(got, (std::vector<std::vector<int32_t>>{{10}, {1, 2, 3}, {20}}));
}

TEST(CollValues, UpdatesOfEveryElement) {
  int32_t nine = 9;
  collitem_t it[] = {ival(&nine), endi()};
  IntColl s(SQLT_SET, {1, 2, 3});
  ASSERT_EQ(coll_update_all(&s.c, nullptr, it), 0);
  // The three elements all become 9, and a SET keeps one of equal values, so one element remains.
  // The LIST below keeps all three.
  EXPECT_EQ(ints_of(&s.c), (std::vector<int32_t>{9}));
  IntColl l(SQLT_LIST, {1, 2, 3});
  ASSERT_EQ(coll_update_all(&l.c, nullptr, it), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{9, 9, 9}));
  // Rows field by field: b of every row.
  Coll r(list_of_rows());
  int32_t one = 1, two = 2;
  collitem_t r1[] = {ctor(SQLT_ROW), ival(&one), mark(CI_SEPARATOR), cval("x"), mark(CI_CLOSE),
                     mark(CI_SEPARATOR), ctor(SQLT_ROW), ival(&two), mark(CI_SEPARATOR),
                     cval("y"), mark(CI_CLOSE), endi()};
  ASSERT_EQ(coll_insert_values(&r.c, nullptr, r1, 0), 0);
  auto nb = names({"b"});
  // One value for the one named field: b changes in both rows and a keeps its 1 and 2.
  collitem_t nv[] = {cval("zz"), endi()};
  ASSERT_EQ(coll_update_all(&r.c, nb.data(), nv), 0);
  EXPECT_EQ(rows_of(&r.c), (S{"1,zz", "2,zz"}));
  // At a position: a of the second row.
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&r.c, &p), 0);
  // Positions count from 1, so 2 is the second row. The position must be set before the update,
  // which acts on the element it stands on.
  ASSERT_EQ(dlx_coll_pos(&r.c, &p, 2), 0);
  auto na = names({"a"});
  collitem_t av[] = {ival(&nine), endi()};
  ASSERT_EQ(coll_update_current(&r.c, na.data(), av, &p), 0);
  ASSERT_EQ(dlx_coll_close(&r.c, &p), 0);
  EXPECT_EQ(rows_of(&r.c), (S{"1,zz", "9,zz"}));
  // A simple element at a position.
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&l.c, &p, 1), 0);
  int32_t five = 5;
  // An element that is not a row has no field names, so the list is null and the single item
  // replaces the whole element.
  collitem_t fv[] = {ival(&five), endi()};
  ASSERT_EQ(coll_update_current(&l.c, nullptr, fv, &p), 0);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{5, 9, 9}));
}

// A row variable is itself the row: its fields sit directly under entry 1, and values are inserted
// and updated on the record without a collection around it.
TEST(CollValues, RowVariables) {
  Coll r({ent(1, 0, 0, SQLT_ROW, 0), ent(2, 1, 1, SQLT_INTEGER, 4, "a"),
          ent(3, 1, 1, SQLT_CHAR, 3, "b")});
  int32_t four = 4;
  collitem_t it[] = {ctor(SQLT_ROW), ival(&four), mark(CI_SEPARATOR), cval("abc"), mark(CI_CLOSE),
                     endi()};
  // Checks the list against the descriptor ahead of the insert; the longer list at the end of the
  // test fails in this same check.
  ASSERT_EQ(coll_check_values(&r.c, it), 0);
  ASSERT_EQ(coll_insert_values(&r.c, nullptr, it, 0), 0);
  // For a row the cardinality counts fields, here a and b.
  ASSERT_EQ(r.c.cl_cardinality, 2);
  auto nb = names({"b"});
  collitem_t bv[] = {cval("q"), endi()};
  // Only b is named, so a must still be 4 when the row is fetched below.
  ASSERT_EQ(row_update_fields(&r.c, nb.data(), bv), 0);
  auto nx = names({"x"});
  EXPECT_EQ(row_update_fields(&r.c, nx.data(), bv), CL_E_NONAME);
  // Fetched field by field through a position on the row.
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&r.c, &p), 0);
  alignas(8) char buf[16];
  int32_t len;
  // A position on a row variable delivers the row as a single item, and buf then serves the fetch
  // of its fields.
  ASSERT_EQ(dlx_coll_next(&r.c, &p, buf, &len), 0);
  RowOut o;
  ASSERT_EQ(coll_fetch_into(&r.c, &p, buf, nullptr, 2, o.out, 0), 0);
  ASSERT_EQ(dlx_coll_close(&r.c, &p), 0);
  EXPECT_EQ(o.a, 4);
  // "q" was stored in a CHAR(3), so it comes back padded with two blanks.
  EXPECT_STREQ(o.b, "q  ");
  // More values than fields.
  collitem_t three[] = {ctor(SQLT_ROW), ival(&four), mark(CI_SEPARATOR), cval("a"),
                        mark(CI_SEPARATOR), ival(&four), mark(CI_CLOSE), endi()};
  // Three values for a row of two fields.
  EXPECT_EQ(coll_check_values(&r.c, three), CL_E_TOOMANY);
}

// Binding replaces the placeholders in the caller's list in place, so a template of the unbound
// list is kept for the next execution. Null marking then works on the bound list.
TEST(CollValues, PlaceholdersAndNullMarks) {
  collitem_t items[] = {mark(CI_PLACEHOLDER), mark(CI_SEPARATOR), mark(CI_PLACEHOLDER),
                        mark(CI_SEPARATOR), mark(CI_PLACEHOLDER), endi()};
  collitem_t* templ = nullptr;
  int32_t x = 1, y = 2, z = 3;
  sqlda_entry in[3] = {};
  int32_t* vals[] = {&x, &y, &z};
  for (int i = 0; i < 3; ++i) in[i] = item(host_long, 4, vals[i]);
  sqlthread_t* st = CheckGlobInit();
  ASSERT_EQ(_sqclrca(st), 0);
  // Two inputs for three placeholders: the call returns -1 and leaves the number itself in the
  // SQLCODE.
  EXPECT_EQ(coll_bind_inputs(2, in, items, 6, &templ), -1);
  EXPECT_EQ(*fnsqlcode(), -236);
  // The list was first given with 6 items. The count of 7 is reported as -505 although the inputs
  // are also still one short, so the item count is checked first.
  EXPECT_EQ(coll_bind_inputs(2, in, items, 7, &templ), -1);
  EXPECT_EQ(*fnsqlcode(), -505);
  ASSERT_EQ(coll_bind_inputs(3, in, items, 6, &templ), 0);
  // The placeholders stand at 0, 2 and 4, with separators between them, so input 2 ends up in item
  // 4.
  EXPECT_EQ(items[0].ci_type, SQLT_INTEGER);
  EXPECT_EQ(items[4].ci_value, reinterpret_cast<char*>(&z));
  // Bound again: the template kept the placeholders.
  ASSERT_EQ(coll_bind_inputs(3, in + 0, items, 6, &templ), 0);
  // The list now holds values, and the second bind could not find its places without the template.
  EXPECT_EQ(templ[2].ci_type, CI_PLACEHOLDER);
  // The inputs after the first (the collection) mark their items null.
  int16_t minus = -1;
  in[1].ind = &minus;
  // in[0] is taken for the collection, so in[1] belongs to the first value, item 0, and in[2] to
  // item 2. The separators are passed over.
  ASSERT_EQ(coll_mark_nulls(in, 3, items), 0);
  EXPECT_EQ(items[0].ci_type, CI_NULL);
  EXPECT_EQ(items[2].ci_type, SQLT_INTEGER);
  // The template was allocated by the first bind and belongs to the caller.
  std::free(templ);
}

// The output count limits what a fetch may write, even when the name list names more fields than
// there are outputs.
TEST(CollValues, FetchStoresOnlyBelowTheCount) {
  Coll l(list_of_rows());
  int32_t one = 1;
  collitem_t it[] = {ctor(SQLT_ROW), ival(&one), mark(CI_SEPARATOR), cval("x"), mark(CI_CLOSE),
                     endi()};
  ASSERT_EQ(coll_insert_values(&l.c, nullptr, it, 0), 0);
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  alignas(8) char buf[64];
  int32_t len;
  ASSERT_EQ(dlx_coll_next(&l.c, &p, buf, &len), 0);
  // Names a (slot 1) and b (slot 0), one output: only b's is written.
  auto nba = names({"b", "a"});
  RowOut o;
  // A copy of the entry for b; its data pointer still leads to o.b.
  sqlda_entry only[1] = {o.out[1]};
  // The list names two fields and the count is 1: slot 0, b, goes to only[0], and a has no output,
  // so o.a keeps its -7.
  ASSERT_EQ(coll_fetch_into(&l.c, &p, buf, nba.data(), 1, only, 0), 0);
  EXPECT_STREQ(o.b, "x  ");
  EXPECT_EQ(o.a, -7);
  // A field the row does not have; an output without a buffer.
  auto nc = names({"c"});
  EXPECT_EQ(coll_fetch_into(&l.c, &p, buf, nc.data(), 1, only, 0), CL_E_NONAME);
  RowOut n;
  n.out[0].data = nullptr;
  // The first output has no buffer, which ends the fetch with -402.
  EXPECT_EQ(coll_fetch_into(&l.c, &p, buf, nullptr, 2, n.out, 0), -402);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
}

TEST(CollValues, ErrorsOfTheLists) {
  collvar_t none;
  // A zeroed record has no descriptor, so neither insert nor update can tell what the elements
  // are.
  std::memset(&none, 0, sizeof none);
  int32_t one = 1;
  collitem_t it[] = {ival(&one), endi()};
  EXPECT_EQ(coll_insert_values(&none, nullptr, it, 0), CL_E_NODESC);
  EXPECT_EQ(coll_update_all(&none, nullptr, it), CL_E_NODESC);
  // The elements are SETs of INTEGER, so the cases below must offer a SET, a null, or be refused.
  Coll l({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_SET, 0), ent(3, 2, 2, SQLT_INTEGER, 4)});
  const struct {
    std::vector<collitem_t> items;
    int want;
  } cases[] = {
      {{ctor(SQLT_LIST), ival(&one), mark(CI_CLOSE), endi()}, CL_E_MISMATCH},  // LIST into SET
      {{ival(&one), endi()}, CL_E_MISMATCH},                                 // value into SET
      {{{nullptr, SQLT_COLLECTION, 0, 0, 0}, endi()}, CL_E_NOCOLLREC},       // no record
      {{ctor(SQLT_SET), ival(&one), mark(CI_CLOSE), endi()}, 0},
      {{mark(CI_NULL), endi()}, 0},
  };
  for (const auto& k : cases) {
    // The insert takes a list it may write to, and the table is const, so each case works on a
    // copy.
    auto items = k.items;
    EXPECT_EQ(coll_insert_values(&l.c, nullptr, items.data(), 0), k.want);
  }
  // Only the last two cases stored something, the SET and the null; the refused ones left no
  // partial element behind.
  EXPECT_EQ(l.c.cl_cardinality, 2);
  // Constructors nested far deeper than any descriptor end in an error.
  std::vector<collitem_t> deep(100000, ctor(SQLT_SET));
  // The error must come before this end is reached: the descriptor has three entries, the list
  // 100000 constructors.
  deep.push_back(endi());
  EXPECT_NE(coll_insert_values(&l.c, nullptr, deep.data(), 0), 0);
  EXPECT_EQ(l.c.cl_cardinality, 2);
}

TEST(CollValues, NameSlotsAreReadWithinTheirBytes) {
  Coll l(list_of_rows());
  // One slot of 150 name bytes without a terminator, then the end slot's
  // first byte: nothing past them is read.
  auto* n = static_cast<char*>(std::malloc(COLL_NAME_SLOT + 1));
  std::memset(n, 'a', COLL_NAME_SLOT);
  n[COLL_NAME_SLOT] = 0;
  EXPECT_EQ(coll_check_names(&l.c, n, nullptr), CL_E_NONAME);
  std::free(n);
  // 18 bytes are compared.
  Coll w({ent(1, 0, 0, SQLT_ROW, 0), ent(2, 1, 1, SQLT_INTEGER, 4, "abcdefghijklmnopqr")});
  // The field name a to r is 18 letters long and the given name, a to u, is 21. They differ only
  // after the 18th, so they count as the same name.
  auto longer = names({"abcdefghijklmnopqrstu"});
  EXPECT_EQ(coll_check_names(&w.c, longer.data(), nullptr), 0);
}

// A successful match may also fill in the first descriptor from the second. The table therefore
// holds the type and length expected in the first one afterwards; after a mismatch they are
// unchanged.
TEST(CollValues, DescriptorMatch) {
  // Makes a ROW with one field a, so that each case differs only in that field's type, length and
  // flags.
  auto two = [](int t1, int l1, int flags = 0) {
    return std::vector<colltypeentry_t>{ent(1, 0, 0, SQLT_ROW, 0),
                                        ent(2, 1, 1, t1 | flags, l1, "a")};
  };
  // Lengths must agree for CHAR and UDTFIXED. For UDTVAR the first descriptor takes the other's
  // length, 0 becoming 30. A field with the 0x800 flag takes over type and length together:
  // INTEGER 4 becomes CHAR 9 and the flag is gone.
  const struct {
    std::vector<colltypeentry_t> d, r;
    int want;
    int type_after, len_after;
  } cases[] = {
      {two(SQLT_INTEGER, 4), two(SQLT_INTEGER, 4), 0, SQLT_INTEGER, 4},
      {two(SQLT_INTEGER, 4), two(SQLT_SMALLINT, 2), -1818, SQLT_INTEGER, 4},
      {two(SQLT_CHAR, 4), two(SQLT_CHAR, 5), -1818, SQLT_CHAR, 4},
      {two(SQLT_INTEGER, 4, 0x800), two(SQLT_CHAR, 9), 0, SQLT_CHAR, 9},
      {two(SQLT_UDTVAR, 0), two(SQLT_UDTVAR, 30), 0, SQLT_UDTVAR, 30},
      {two(SQLT_UDTFIXED, 8), two(SQLT_UDTFIXED, 9), -1818, SQLT_UDTFIXED, 8},
      {two(SQLT_SET, 0), two(SQLT_LIST, 0), -1818, SQLT_SET, 0},
      {{ent(1, 0, 0, SQLT_ROW, 0)}, two(SQLT_INTEGER, 4), -1818, SQLT_ROW, 0},
  };
  for (const auto& k : cases) {
    Ti d(k.d), r(k.r);
    EXPECT_EQ(sq_rowdesc_match(d.get(), r.get()), k.want);
    // Looks at the last entry, which is the field a, or the ROW itself in the case that has no
    // field.
    const colltypeentry_t& e = d.get()->entries[d.get()->nfields - 1];
    EXPECT_EQ(e.type, k.type_after);
    EXPECT_EQ(e.length, k.len_after);
  }
  // Named types: names without case, owners exactly.
  Ti d(two(SQLT_UDTFIXED, 8, 0x1000)), r(two(SQLT_UDTFIXED, 8, 0x1000));
  std::memcpy(d.get()->entries[1].xtype_name, "Point", 5);
  std::memcpy(r.get()->entries[1].xtype_name, "pOINT", 5);
  // The names were copied without terminators, so the lengths say where they end.
  d.get()->entries[1].xtype_nm_len = r.get()->entries[1].xtype_nm_len = 5;
  EXPECT_EQ(sq_rowdesc_match(d.get(), r.get()), 0);
  // The owner is now set on one side only, and that is enough for -1818 although the type names
  // still match.
  std::memcpy(r.get()->entries[1].xtype_owner_name, "x", 1);
  r.get()->entries[1].xtype_owner_len = 1;
  EXPECT_EQ(sq_rowdesc_match(d.get(), r.get()), -1818);
}

}  // namespace
