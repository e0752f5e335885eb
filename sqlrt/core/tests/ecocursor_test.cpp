// The binding's bind-list and cursor entries: what ECO_IC .. ECO_BOC put
// in the thread's lists, and against the stand-in server (sqlite behind
// it) cursors declared on a text and on a prepared statement, an insert
// cursor, a system descriptor and FETCH through it, with host fields of
// the binding's own types; also from a GnuCOBOL program calling the
// entries BY REFERENCE.
#include "sql_fixture.h"
#include "cobol_program.h"

#include <functional>

#include "../bindlist_internal.h"
#include "../ecoentries_internal.h"
#include "../ecoframe_internal.h"
#include "sqlrt/bindlist.h"
#include "sqlrt/sqlda.h"

namespace {

int32_t L(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

// --- What the bind entries store -------------------------------------------------------

TEST(EcoBind, EntriesFillTheThreadsLists) {
  // Runs on a thread of its own, so the lists start fresh and nothing bound here stays behind in
  // the thread that runs the other tests. A failing ASSERT leaves only the lambda.
  std::thread([] {
    sqlthread_t* st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    int32_t two = 2, one = 1;
    int32_t host = 0;
    int16_t ind = 0;
    char text[10];
    // The fields from type on are what the list item must hold after the call, which is not always
    // what was passed: type 102 goes in and 101 is stored, and an indicator given as type 101 with
    // length 4 is stored as type 103.
    struct Case {
      const char* what;
      bool output;
      std::function<void()> call;
      int16_t type;
      void* data;
      int32_t length;
      int16_t ind_type;
      void* ind_data;
      int16_t ind_length;
    };
    // The entries take numbers by address, so each constant needs a variable. The lambdas capture
    // these by reference and are run while they are still in scope.
    int32_t t242 = 242, l4 = 4, t233 = 233, l10 = 10, l2 = 2, t102 = 102, t101 = 101, t207 = 207, l402 = 0x0402;
    Case cases[] = {
        {"IBC with an indicator", false, [&] { ECO_IBC(&t242, &host, &l4, &t242, &ind, &l2); }, 242, &host, 4, 242,
         &ind, 2},
        {"BIC", false, [&] { ECO_BIC(&t233, text, &l10); }, 233, text, 10, 0, nullptr, 0},
        {"BIC normalised", false, [&] { ECO_BIC(&t102, &host, &l2); }, 101, &host, 2, 0, nullptr, 0},
        {"OBC with an indicator of type 101 and length 4", true,
         [&] { ECO_OBC(&t207, text, &l402, &t101, &ind, &l4); }, 207, text, 0x0402, 103, &ind, 4},
        {"BOC", true, [&] { ECO_BOC(&t242, &host, &l4); }, 242, &host, 4, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
      // The list has to be given its size before the bind. A size of one makes the bind land in
      // items[0], and starting again for each case keeps the previous case's item out of the
      // checks.
      if (c.output) ECO_OC(&one);
      else ECO_IC(&one);
      c.call();
      const sqlda& list = c.output ? st->st_outbind : st->st_inbind;
      ASSERT_EQ(list.count, 1) << c.what;
      const sqlda_entry& e = list.items[0];
      EXPECT_EQ(e.type, c.type) << c.what;
      EXPECT_EQ(static_cast<void*>(e.data), c.data) << c.what;
      EXPECT_EQ(e.length, c.length) << c.what;
      EXPECT_EQ(e.ind_type, c.ind_type) << c.what;
      EXPECT_EQ(static_cast<void*>(e.ind_data), c.ind_data) << c.what;
      EXPECT_EQ(e.ind_length, c.ind_length) << c.what;
      EXPECT_EQ(e.ext_name, nullptr) << c.what;
      EXPECT_EQ(e.source_id, 0) << c.what;
      EXPECT_EQ(st->st_ecoflag, 0) << c.what;
    }
    // Sizing through the entries: two items, a third bind changes nothing.
    ECO_IC(&two);
    int32_t a = 1, b = 2, c = 3;
    ECO_BIC(&t242, &a, &l4);
    ECO_BIC(&t242, &b, &l4);
    // Cleared first, so that the -428 checked below can only come from the third bind.
    st->st_binderr = 0;
    ECO_BIC(&t242, &c, &l4);
    EXPECT_EQ(st->st_binderr, -428);
    EXPECT_EQ(static_cast<void*>(st->st_inbind.items[1].data), &b);
    // Out of range: no array.
    int32_t big = 40000, neg = -5;
    ECO_OC(&big);
    EXPECT_EQ(st->st_outbind.items, nullptr);
    // The input list still has the two items bound above, so this also shows that a refused count
    // drops the old list instead of keeping it.
    ECO_IC(&neg);
    EXPECT_EQ(st->st_inbind.items, nullptr);
    EXPECT_EQ(st->st_inbind.count, 0);
  }).join();
}

// --- Against the stand-in server ----------------------------------------------------------

// A packed S9(5)V99 field as text ("123.45", "-0.50").
std::string packed_text(const unsigned char* p) {
  // Four bytes hold seven digits and, in the last low nibble, the sign. Bytes 00 12 34 5C give
  // "0012345", then "00123.45", then "123.45".
  std::string d;
  for (int i = 0; i < 4; ++i) {
    d += static_cast<char>('0' + (p[i] >> 4));
    if (i < 3) d += static_cast<char>('0' + (p[i] & 0xF));
  }
  // Only a D nibble counts as negative; any other sign nibble reads as positive.
  const bool neg = (p[3] & 0xF) == 0xD;
  // The point goes before the last two digits. The loop below stops at four characters, so one
  // zero stays in front of it: "00000.50" becomes "0.50", not ".50".
  d.insert(d.size() - 2, ".");
  while (d.size() > 4 && d[0] == '0') d.erase(0, 1);
  return (neg ? "-" : "") + d;
}

// The reverse of packed_text. For -50 the digits are "0000050" and the bytes 00 00 05 0D; a
// positive amount ends in C.
void packed_of(int32_t cents, unsigned char* p) {
  const bool neg = cents < 0;
  uint32_t v = static_cast<uint32_t>(neg ? -cents : cents);
  char digits[16];
  // The modulo keeps the text at exactly seven digits, which the indexing below relies on; an
  // amount of 10000000 cents or more loses its leading digits.
  std::snprintf(digits, sizeof digits, "%07u", v % 10000000u);
  for (int i = 0; i < 4; ++i) {
    const int hi = digits[2 * i] - '0';
    const int lo = i < 3 ? digits[2 * i + 1] - '0' : (neg ? 0xD : 0xC);
    p[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
}

// Gives each test a started server, a connection to stores and an empty table ec. The tests write
// and read through the ECO entries, then compare with what Python reads directly from the database
// file, so an error in the entries cannot hide in both sides.
class EcoCursor : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
    int32_t zero = 0, el = L("stores@ol_peer");
    ECO_CONN(&zero, "stores@ol_peer", "", "", "", &zero, &el, &zero, &zero, &zero);
    ASSERT_EQ(code(), 0);
    int32_t sl = 6;
    ECO_DB("stores", &zero, &sl);
    ASSERT_EQ(code(), 0);
    // decimal(7,2) has the same range as the four-byte packed field: five digits before the point
    // and two after.
    stm("create table ec (n integer, name char(10), price decimal(7,2))");
    ASSERT_EQ(code(), 0);
  }
  std::string sqlite(const std::string& q) {
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
  // The rows as the test formats its fetched fields.
  std::string sqlite_rows(const std::string& where) {
    // Gives a Python list such as [(2, 'two', '-0.50'), (3, 'three', None)], the same text that
    // fetch_all builds. The condition ends up inside a single-quoted Python string within a
    // double-quoted shell argument, so it must contain no quotes.
    return run("python3 -c \"import sqlite3; print([(n, s.strip(), None if p is None else '%.2f' % p) for n, s, p in "
               "sqlite3.connect('" + dir + "/stores.db').execute('select n, name, price from ec " + where +
               " order by n')])\"");
  }
  void stm(const std::string& text, int32_t nin = 0) {
    int32_t l = static_cast<int32_t>(text.size());
    ECO_STM(text.data(), &nin, &l);
  }
  // Inserts (n, name, price in cents or null) through ECO_PRE / ECO_XE.
  void insert_rows(const std::vector<std::tuple<int32_t, std::string, int32_t, bool>>& rows) {
    // Prepares once and executes once per row. Names must be at most ten characters, since they
    // are copied into a ten-byte field padded with blanks. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE because an ASSERT in here ends only this function.
    const char pn[] = "ins";
    int32_t pl = 3, zero = 0, three = 3;
    std::string t = "insert into ec values (?, ?, ?)";
    int32_t tl = static_cast<int32_t>(t.size());
    ECO_PRE(pn, t.data(), &pl, &tl);
    ASSERT_EQ(code(), 0);
    for (auto& [n, name, cents, null] : rows) {
      int32_t nv = n, t242 = 242, l4 = 4, t233 = 233, l10 = 10, t207 = 207, l402 = 0x0402, l2 = 2;
      char field[10];
      std::memset(field, ' ', sizeof field);
      std::memcpy(field, name.data(), name.size());
      unsigned char price[4];
      packed_of(cents, price);
      // A negative indicator makes the price null whatever the packed field holds.
      int16_t ind = null ? -1 : 0;
      ECO_IC(&three);
      ECO_BIC(&t242, &nv, &l4);
      ECO_BIC(&t233, field, &l10);
      ECO_IBC(&t207, price, &l402, &t242, &ind, &l2);
      ECO_XE(pn, &three, "", &zero, "", &pl, &zero, &zero, &zero);
      ASSERT_EQ(code(), 0) << n;
    }
  }
  // Fetches every row of cursor `cur` (a field of `clen`) into n, name and
  // price with an indicator of the binding's own 2-byte binary type, bound
  // as the cursor's outputs. (`binding`: the binding's types for the three
  // values: binary, fixed text, packed.)
  struct Out {
    // Selects the host types. It must be set before bind_outputs, which binds by it, and stay
    // unchanged until fetch_all has read the fields by it. The bound addresses point into this
    // object, so it must outlive the fetches.
    bool binding = false;
    int32_t n = 0;
    char name[11];
    double price = 0;
    unsigned char packed[4];
    int16_t ind = 0;
  };
  std::string fetch_all(const char* cur, int32_t clen, Out& o, const char* desc = "", int32_t dlen = 0) {
    std::string rows = "[";
    int32_t zero = 0, next = 1;
    // The bound ends the loop even if code 100 never comes; a result cut off at 50 rows then fails
    // the comparison.
    for (int guard = 0; guard < 50; ++guard) {
      ECO_NF(cur, &zero, &zero, &next, &zero, &zero, desc, &clen, &dlen);
      if (code() == 100) break;
      // Returned as the result, so the caller's comparison fails and shows the code.
      if (code() != 0) return "fetch failed: " + std::to_string(code());
      if (rows.size() > 1) rows += ", ";
      // The fixed text type has no terminator, so all ten characters are taken; the other type
      // ends at its NUL. Trailing blanks then go, to match strip() in sqlite_rows.
      std::string nm(o.name, o.binding ? 10 : strnlen(o.name, sizeof o.name));
      while (!nm.empty() && nm.back() == ' ') nm.pop_back();
      char pr[32];
      std::snprintf(pr, sizeof pr, "%.2f", o.price);
      const std::string price = o.binding ? packed_text(o.packed) : pr;
      // A negative indicator prints None and the price is ignored, as the field is not meaningful
      // for a null.
      rows += "(" + std::to_string(o.n) + ", '" + nm + "', " + (o.ind < 0 ? "None" : "'" + price + "'") + ")";
    }
    return rows + "]";
  }
  void bind_outputs(Out& o) {
    // The binds follow the column order n, name, price. Only price gets an indicator, as it is the
    // only column the tests fill with nulls. The eleven bytes for type 100 leave room for a
    // terminator after ten characters.
    int32_t three = 3, t242 = 242, l4 = 4, t233 = 233, l10 = 10, t207 = 207, l402 = 0x0402, l2 = 2;
    int32_t t102 = 102, t100 = 100, l11 = 11, t105 = 105, l8 = 8;
    ECO_OC(&three);
    if (o.binding) {
      ECO_BOC(&t242, &o.n, &l4);
      ECO_BOC(&t233, o.name, &l10);
      ECO_OBC(&t207, o.packed, &l402, &t242, &o.ind, &l2);
    } else {
      ECO_BOC(&t102, &o.n, &l4);
      ECO_BOC(&t100, o.name, &l11);
      ECO_OBC(&t105, &o.price, &l8, &t242, &o.ind, &l2);
    }
  }
  int32_t code() { return *fnsqlcode(); }
};

TEST_F(EcoCursor, DeclaredOnATextOpenFetchCloseFree) {
  ASSERT_NO_FATAL_FAILURE(insert_rows(
      {{1, "one", 150, false}, {2, "two", -50, false}, {3, "three", 0, true}, {4, "four", 12345, false},
       {5, "five", 99999, false}}));
  // A cursor name field of 30 characters holding two.
  const std::string cur = "c1" + std::string(28, ' ');
  const int32_t clen = 30;
  std::string q = "select n, name, price from ec where n > ? order by n";
  int32_t ql = static_cast<int32_t>(q.size()), one = 1, three = 3, zero = 0, lo = 1, t242 = 242, l4 = 4;
  Out o;
  ECO_IC(&one);
  ECO_BIC(&t242, &lo, &l4);
  bind_outputs(o);
  int32_t cl = clen;
  ECO_DCL(q.data(), cur.data(), &one, &three, &zero, &ql, &cl);
  ASSERT_EQ(code(), 0);
  // The lists go to other work; the cursor keeps its copies.
  ECO_IC(&zero);
  ECO_OC(&zero);
  // Starts with a NUL but is passed with length 3. The open and the fetches must treat it as no
  // descriptor and still fill o.
  const char nul_desc[] = {0, 'x', 'y'};
  int32_t dl3 = 3;
  // An input count of zero makes the open use the list copied at the declaration, so lo = 1
  // selects rows 2 to 5.
  ECO_COPN(cur.data(), &zero, nul_desc, &zero, &cl, &dl3, &zero);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(fetch_all(cur.data(), clen, o, nul_desc, dl3), sqlite_rows("where n > 1"));
  ECO_CLS(cur.data(), &cl);
  EXPECT_EQ(code(), 0);
  // Open again with the input list of that call.
  int32_t lo2 = 3;
  ECO_IC(&one);
  ECO_BIC(&t242, &lo2, &l4);
  // With a count of one the current list takes the place of the declared input: lo2 = 3 leaves
  // rows 4 and 5. The outputs are still those of the declaration.
  ECO_COPN(cur.data(), &one, "", &zero, &cl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(fetch_all(cur.data(), clen, o), sqlite_rows("where n > 3"));
  ECO_CLS(cur.data(), &cl);
  // Read just before the free, so the drop of two is due to ECO_FRE alone: the cursor was declared
  // with one input and one output list.
  const int32_t copies = sq_bindcopy_count();
  ECO_FRE(cur.data(), &cl);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies - 2);
  // A 19-character cursor name: -484 and nothing sent.
  ASSERT_TRUE(wait_exchanges(exchanges()));
  const size_t before = exchanges();
  int32_t l19 = 19;
  // The 30-character field above was accepted because its tail is blank, while here all 19
  // characters belong to the name.
  ECO_DCL(q.data(), "abcdefghijklmnopqrs", &zero, &zero, &zero, &ql, &l19);
  EXPECT_EQ(code(), -484);
  ECO_COPN("abcdefghijklmnopqrs", &zero, "", &zero, &l19, &zero, &zero);
  EXPECT_EQ(code(), -484);
  EXPECT_EQ(exchanges(), before);
}

TEST_F(EcoCursor, DeclaredOnAPreparedStatementAndAnInsertCursor) {
  int32_t zero = 0;
  // Rows go in through an insert cursor and PUT.
  std::string ins = "insert into ec values (?, ?, ?)";
  int32_t il = static_cast<int32_t>(ins.size()), cl = 2;
  // Declared and opened without any inputs; each ECO_ISP below passes its three from the list
  // current at that call.
  ECO_DCL(ins.data(), "ic", &zero, &zero, &zero, &il, &cl);
  ASSERT_EQ(code(), 0);
  ECO_COPN("ic", &zero, "", &zero, &cl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  for (int i = 1; i <= 4; ++i) {
    int32_t n = 10 * i, three = 3, t242 = 242, l4 = 4, t233 = 233, l10 = 10, t207 = 207, l402 = 0x0402;
    char name[10];
    std::memset(name, ' ', sizeof name);
    name[0] = static_cast<char>('a' + i);
    unsigned char price[4];
    // For i = 1 this gives n = 10, name "b" and 111 cents, the first row expected below.
    packed_of(i * 111, price);
    ECO_IC(&three);
    ECO_BIC(&t242, &n, &l4);
    ECO_BIC(&t233, name, &l10);
    ECO_BIC(&t207, price, &l402);
    const char nul_desc[] = {0};
    int32_t one = 1;
    ECO_ISP("ic", &three, nul_desc, &cl, &one);
    ASSERT_EQ(code(), 0) << i;
  }
  ECO_FLS("ic", &cl);
  EXPECT_EQ(code(), 0);
  ECO_CLS("ic", &cl);
  EXPECT_EQ(code(), 0);
  ECO_FRE("ic", &cl);
  // Compared with a literal, which also checks the text sqlite_rows produces. The rows are read
  // only after flush, close and free, so this does not show which of them delivered the rows.
  EXPECT_EQ(sqlite_rows(""), "[(10, 'b', '1.11'), (20, 'c', '2.22'), (30, 'd', '3.33'), (40, 'e', '4.44')]");
  // A cursor on a prepared statement.
  std::string sel = "select n, name, price from ec where n >= 20 order by n";
  int32_t sl = static_cast<int32_t>(sel.size()), snl = 4, cnl = 3;
  ECO_PRE("psel", sel.data(), &snl, &sl);
  ASSERT_EQ(code(), 0);
  ECO_DYN("dyc", "psel", &zero, &cnl, &snl);
  ASSERT_EQ(code(), 0);
  ECO_COPN("dyc", &zero, "", &zero, &cnl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  // FETCH into the output list current at the call.
  Out o;
  bind_outputs(o);
  std::string rows = "[";
  int32_t three = 3, next = 1;
  for (int guard = 0; guard < 20; ++guard) {
    // The output count of three selects the current list, as the cursor was declared without one;
    // fetch_all passes zero to use the declared outputs.
    ECO_NF("dyc", &three, &zero, &next, &zero, &zero, "", &cnl, &zero);
    if (code() != 0) break;
    if (rows.size() > 1) rows += ", ";
    char pr[32];
    std::snprintf(pr, sizeof pr, "%.2f", o.price);
    rows += "(" + std::to_string(o.n) + ", '" + std::string(o.name, 1) + "', '" + pr + "')";
  }
  // Tells the end of the rows from a failed fetch or a loop stopped by its bound.
  EXPECT_EQ(code(), 100);
  EXPECT_EQ(rows + "]", sqlite_rows("where n >= 20"));
  ECO_CLS("dyc", &cnl);
  ECO_FRE("dyc", &cnl);
  // ECO_FRE takes a statement name as well as a cursor name; the cursor on the statement goes
  // first.
  ECO_FRE("psel", &snl);
  EXPECT_EQ(code(), 0);
}

// FETCH straight into the binding's own types (binary, fixed text, packed).
TEST_F(EcoCursor, FetchIntoTheBindingsOwnTypes) {
  ASSERT_NO_FATAL_FAILURE(insert_rows({{1, "one", 150, false}, {2, "two", -50, false}, {3, "three", 0, true}}));
  std::string q = "select n, name, price from ec order by n";
  int32_t ql = static_cast<int32_t>(q.size()), three = 3, zero = 0, cl = 2;
  Out o;
  o.binding = true;
  bind_outputs(o);
  ECO_DCL(q.data(), "cb", &zero, &three, &zero, &ql, &cl);
  ASSERT_EQ(code(), 0);
  ECO_COPN("cb", &zero, "", &zero, &cl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  const std::string rows = fetch_all("cb", cl, o);
  ECO_CLS("cb", &cl);
  ECO_FRE("cb", &cl);
  EXPECT_EQ(rows, sqlite_rows(""));
}

// An output of the binding's types takes its column's form in the host
// type announcement; one beyond the columns has no form: -415, and the
// cursor still closes and frees.
TEST_F(EcoCursor, BindingOutputBeyondTheColumnsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(insert_rows({{1, "one", 150, false}}));
  std::string q = "select n from ec";
  int32_t ql = static_cast<int32_t>(q.size()), two = 2, zero = 0, cl = 2, t242 = 242, l4 = 4, next = 1;
  int32_t a = 0, b = 0;
  ECO_OC(&two);
  ECO_BOC(&t242, &a, &l4);
  ECO_BOC(&t242, &b, &l4);
  ECO_DCL(q.data(), "cp", &zero, &two, &zero, &ql, &cl);
  ASSERT_EQ(code(), 0);
  ECO_COPN("cp", &zero, "", &zero, &cl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  // Declare and open accept the surplus output; the refusal comes only with the first fetch.
  ECO_NF("cp", &zero, &zero, &next, &zero, &zero, "", &cl, &zero);
  EXPECT_EQ(code(), -415);
  ECO_CLS("cp", &cl);
  EXPECT_EQ(code(), 0);
  ECO_FRE("cp", &cl);
  EXPECT_EQ(code(), 0);
}

// A system descriptor: DESCRIBE into it, its COUNT and an item's TYPE
// through the pending list, FETCH USING it and its DATA into a binding
// field.
TEST_F(EcoCursor, SystemDescriptorAndFetchThroughIt) {
  ASSERT_NO_FATAL_FAILURE(insert_rows({{7, "seven", 700, false}, {8, "eight", 800, false}}));
  int32_t five = 5, dl = 2, zero = 0, one = 1, two = 2, minus1 = -1;
  ECO_ALC("io", &five, &dl);
  ASSERT_EQ(code(), 0);
  std::string sel = "select n, price from ec order by n";
  int32_t sl = static_cast<int32_t>(sel.size()), snl = 3;
  ECO_PRE("sel", sel.data(), &snl, &sl);
  ASSERT_EQ(code(), 0);
  ECO_DSC("sel", "io", &snl, &dl);
  ASSERT_EQ(code(), 0);
  int32_t count = 0, type = 0, c0 = 0, c1 = 1, t242 = 242, l4 = 4, q = 0;
  // Each read of the descriptor takes three calls in this order: ECO_CDS sizes the pending list,
  // ECO_BDS adds what to read and where to put it, and ECO_GDS carries it out.
  ECO_CDS(&one);
  ECO_BDS(&c0, &t242, &q, &count, &l4);
  // Item -1 addresses the descriptor itself rather than a column. The count is the two selected
  // columns, not the five items allocated.
  ECO_GDS("io", &minus1, &zero, &dl);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(count, 2);
  ECO_CDS(&one);
  ECO_BDS(&c1, &t242, &q, &type, &l4);
  ECO_GDS("io", &two, &zero, &dl);
  EXPECT_EQ(type, 5);  // DECIMAL
  int32_t cnl = 2;
  ECO_DYN("dc", "sel", &zero, &cnl, &snl);
  ASSERT_EQ(code(), 0);
  ECO_COPN("dc", &zero, "", &zero, &cnl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  std::vector<std::string> got;
  int32_t c6 = 6, t207 = 207, l402 = 0x0402, next = 1;
  for (int guard = 0; guard < 10; ++guard) {
    // Naming the descriptor sends the row into it, so no output list is bound, and n and price can
    // be declared after the fetch.
    ECO_NF("dc", &zero, &zero, &next, &zero, &zero, "io", &cnl, &dl);
    if (code() != 0) break;
    int32_t n = 0;
    unsigned char price[4] = {};
    ECO_CDS(&one);
    ECO_BDS(&c6, &t242, &q, &n, &l4);
    ECO_GDS("io", &one, &zero, &dl);
    ECO_CDS(&one);
    // Reads the decimal straight into a packed field: 700 cents arrive as 00 00 70 0C and print as
    // "7.00".
    ECO_BDS(&c6, &t207, &q, price, &l402);
    ECO_GDS("io", &two, &zero, &dl);
    ASSERT_EQ(code(), 0);
    got.push_back(std::to_string(n) + ":" + packed_text(price));
  }
  EXPECT_EQ(code(), 100);
  EXPECT_EQ(got, (std::vector<std::string>{"7:7.00", "8:8.00"}));
  ECO_CLS("dc", &cnl);
  ECO_FRE("dc", &cnl);
  ECO_DLC("io", &dl);
  EXPECT_EQ(code(), 0);
}

// --- A GnuCOBOL program ----------------------------------------------------------------

TEST_F(EcoCursor, CobolProgramRunsStatementsCursorsAndDescriptors) {
  if (system("command -v cobc >/dev/null 2>&1") != 0) GTEST_SKIP() << "cobc (gnucobol3) is not installed";
  std::ifstream in(std::string(SQLRT_CORE_TOOLS) + "/ecocursor.cob");
  ASSERT_TRUE(in.good()) << "the COBOL program's source";
  std::stringstream src;
  src << in.rdbuf();
  std::string out;
  ASSERT_TRUE(cobol_run(dir, "ecocur", src.str(), &out)) << out;
  // Each step's status, then the rows the program fetched.
  std::istringstream lines(out);
  std::string l, rows, drows;
  int steps = 0;
  while (std::getline(lines, l)) {
    // rfind with position 0 matches only at the start of the line, so a "drow " line is not taken
    // for a "row " line.
    if (l.rfind("step ", 0) == 0) {
      ++steps;
      // The code is printed right-aligned in ten characters, so the blanks matter: 100 or -100
      // cannot match.
      EXPECT_NE(l.find("code=         0"), std::string::npos) << l << "\n" << out;
    } else if (l.rfind("row ", 0) == 0) {
      rows += l.substr(4) + "\n";
    } else if (l.rfind("drow ", 0) == 0) {
      drows += l.substr(5) + "\n";
    }
  }
  // Without a minimum, a program that stopped early with no failed step would pass.
  EXPECT_GE(steps, 20) << out;
  EXPECT_NE(out.find("end code=       100"), std::string::npos) << out;
  // The rows the program fetched, as Python's sqlite3 gives them.
  const std::string want = run(
      "python3 -c \"import sqlite3\nfor n, s, p in sqlite3.connect('" + dir +
      "/stores.db').execute('select n, name, price from cobt where n > 1 and n < 5 order by n'):\n"
      "  print('%09d|%-10s|%+09.2f' % (n, s.strip(), p))\"");
  // Each collected row ends in a newline, while run returns its output without the last one.
  EXPECT_EQ(rows, want + "\n") << out;
  const std::string dwant = run(
      "python3 -c \"import sqlite3\nfor n, p in sqlite3.connect('" + dir +
      "/stores.db').execute('select n, price from cobt order by n'):\n"
      "  print('%09d|%+09.2f' % (n, p))\"");
  EXPECT_EQ(drows, dwant + "\n") << out;
}

}  // namespace
