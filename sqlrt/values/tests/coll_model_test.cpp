// Collection statements against sqlite3 as the model: random runs of
// named-field INSERT (unnamed fields null), INSERT at a position, UPDATE of
// every element and at a cursor, DELETE at a cursor and of all, singleton
// SELECT and cursor walks on a LIST, SET and MULTISET of ROW(a INTEGER,
// b CHAR(8)); each run's statements go to Python's sqlite3 as the same SQL,
// and the packed collection, decoded by coll_wire.py, must equal the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coll_model_run.h"
#include "coll_testutil.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/stmt.h"
#include "../../core/conn_internal.h"

using namespace colltest;

namespace {

// Applies random statements to a packed collection and writes the equivalent SQL into a text
// script, then lets an sqlite model judge whether both ended up the same. ModelRun owns the
// collection, the random generator and the script; its step methods run a collection statement
// first and add the SQL once it succeeded. Results of selects and cursor walks go into the script
// too, as tokens for the model to compare. final_check appends the packed collection in hex, and
// run_coll_model must then answer "OK". The seeds are fixed, so a failing run repeats exactly.
struct Value {
  bool anull = false, bnull = false;
  int32_t a = 0;
  std::string b;
};

// The texts come from the fixed list in random_value and hold no quote, so they need no escaping.
std::string sqlv(const Value& v, bool which_a) {
  if (which_a) return v.anull ? "NULL" : std::to_string(v.a);
  return v.bnull ? "NULL" : "'" + v.b + "'";
}
// "N" cannot be mistaken for a value, since the generated texts are lower case.
std::string tokv(bool null, const std::string& s) { return null ? "N" : s; }

// One run on one kind of collection. A step has to change c and the script alike, or the final
// comparison fails.
struct ModelRun {
  int kind;
  std::mt19937 rng;
  Ti ti;
  collvar_t c;
  std::string script;
  int32_t card_model = 0;  // LIST positions
  explicit ModelRun(int k, unsigned seed)
      : kind(k), rng(seed),
        ti({ent(1, 0, 0, k, 0), ent(2, 1, 1, SQLT_ROW, 0), ent(3, 2, 2, SQLT_INTEGER, 4, "a"),
            ent(4, 2, 2, SQLT_CHAR, 8, "b")}) {
    // The descriptor is a tree: the collection at level 0, its row at level 1, and the fields a
    // and b at level 2 with the row, entry 2, as parent.
    EXPECT_EQ(dlx_coll_init(&c, ti.get(), 1, nullptr, 0), 0);
    script = std::string("kind ") + (k == SQLT_LIST ? "LIST" : k == SQLT_SET ? "SET" : "MULTISET") + "\n";
  }
  ~ModelRun() {
    c.cl_curs = nullptr;
    dlx_coll_free(&c);
  }
  // Gives 0 to n-1, and n must not be 0. Taking the remainder of the raw generator output keeps a
  // seed's sequence the same with every standard library, which the standard distributions do not
  // promise.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  // The range is small on purpose: null or 0 to 3 for a, null or one of three texts for b, which
  // makes 20 different rows. Duplicates therefore turn up often, as SET and MULTISET need.
  Value random_value() {
    static const char* bs[] = {"x", "yy", "zzz"};
    Value v;
    v.anull = pick(5) == 0;
    v.a = pick(4);
    v.bnull = pick(5) == 0;
    v.b = bs[pick(3)];
    return v;
  }
  // A SET drops an inserted duplicate, and an update that makes two elements equal leaves one of
  // them; the OR clauses say the same in SQL.
  std::string insert_verb() const { return kind == SQLT_SET ? "INSERT OR IGNORE" : "INSERT"; }
  std::string update_verb() const { return kind == SQLT_SET ? "UPDATE OR REPLACE" : "UPDATE"; }
  void sql(const std::string& s) { script += "sql " + s + "\n"; }

  // Items of one value for a field: a host value or a null marker.
  static void field_items(std::vector<collitem_t>& it, Value& v, bool a) {
    // The items point at v.a and v.b, so v has to stay alive and its text unchanged until the
    // statement has run.
    if (a) it.push_back(v.anull ? collitem_t{nullptr, CI_NULL, 0, 0, 0}
                                : collitem_t{reinterpret_cast<char*>(&v.a), SQLT_INTEGER, 4, 0, 0});
    else it.push_back(v.bnull ? collitem_t{nullptr, CI_NULL, 0, 0, 0}
                              : collitem_t{v.b.data(), SQLT_CHAR, static_cast<int16_t>(v.b.size()), 0, 0});
  }
  static std::vector<char> names(const std::vector<bool>& order) {
    // One zero-filled slot per named field, in the order of the items, and an empty slot at the
    // end. For {false, true} the slots read "b", "a", "".
    std::vector<char> n((order.size() + 1) * COLL_NAME_SLOT, 0);
    for (size_t k = 0; k < order.size(); ++k) n[k * COLL_NAME_SLOT] = order[k] ? 'a' : 'b';
    return n;
  }
  // The collection as the statements' first input.
  sqlda_entry hostvar() {
    return item(host_collection, 0, &c);
  }

  void named_insert() {
    Value v = random_value();
    std::vector<bool> order;
    switch (pick(4)) {
      case 0: order = {true, false}; break;
      case 1: order = {false, true}; break;
      case 2: order = {true}; break;
      default: order = {false}; break;
    }
    std::vector<collitem_t> it;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k) it.push_back({nullptr, CI_SEPARATOR, 0, 0, 0});
      field_items(it, v, order[k]);
    }
    it.push_back({});
    bool has_a = false, has_b = false;
    for (bool o : order) (o ? has_a : has_b) = true;
    // A field the statement did not name is stored as null, so the model's row has to say null
    // too.
    if (!has_a) v.anull = true;
    if (!has_b) v.bnull = true;
    auto n = names(order);
    sqlda_entry in = hostvar();
    ASSERT_EQ(sqli_stmt_coll(1, &in, it.data(), n.data(), nullptr, CS_T_INSERT, 0), 0);
    sql(insert_verb() + " INTO t(pos, a, b) VALUES ((SELECT count(*) + 1 FROM t), " + sqlv(v, true) +
        ", " + sqlv(v, false) + ")");
  }
  void insert_at() {
    Value v = random_value();
    const int32_t card = c.cl_cardinality;
    // Gives 1 to card + 2, so positions past the end are tried as well. With three elements, 4 and
    // 5 both append at position 4.
    const int32_t where = 1 + pick(card + 2);
    std::vector<collitem_t> it = {{nullptr, SQLT_ROW, 0, 0, 1}};
    field_items(it, v, true);
    it.push_back({nullptr, CI_SEPARATOR, 0, 0, 0});
    field_items(it, v, false);
    it.push_back({nullptr, CI_CLOSE, 0, 0, 0});
    it.push_back({});
    sqlda_entry in = hostvar();
    ASSERT_EQ(sqli_stmt_coll(1, &in, it.data(), nullptr, nullptr, CS_T_INSERT, where), 0);
    if (where <= card) {
      // The rows from this position on move up before the new one takes its place.
      sql("UPDATE t SET pos = pos + 1 WHERE pos >= " + std::to_string(where));
      sql("INSERT INTO t(pos, a, b) VALUES (" + std::to_string(where) + ", " + sqlv(v, true) + ", " +
          sqlv(v, false) + ")");
    } else {
      sql("INSERT INTO t(pos, a, b) VALUES (" + std::to_string(card + 1) + ", " + sqlv(v, true) +
          ", " + sqlv(v, false) + ")");
    }
  }
  // Items and SQL of a SET clause on one or both fields.
  std::string set_clause(std::vector<collitem_t>& it, std::vector<bool>& order, Value& v) {
    v = random_value();
    // Half of the time one field is set, chosen at random, otherwise both.
    order = pick(2) ? std::vector<bool>{pick(2) == 0} : std::vector<bool>{true, false};
    std::string s;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k) {
        it.push_back({nullptr, CI_SEPARATOR, 0, 0, 0});
        s += ", ";
      }
      field_items(it, v, order[k]);
      s += std::string(order[k] ? "a = " : "b = ") + sqlv(v, order[k]);
    }
    it.push_back({});
    return s;
  }
  // An UPDATE of the collection by a random SET clause (of the current
  // element of cursor r when given), and the same on the table with `where`.
  void update_set(sqlcurs_t* r, const std::string& where) {
    std::vector<collitem_t> it;
    std::vector<bool> order;
    Value v;
    const std::string s = set_clause(it, order, v);
    auto n = names(order);
    sqlda_entry in = hostvar();
    // Without a cursor record the update covers all elements, with one only the element it stands
    // on.
    ASSERT_EQ(sqli_stmt_coll(1, &in, it.data(), n.data(), r, r ? CS_T_UPDATE_CURRENT : CS_T_UPDATE_ALL, 0), 0);
    sql(update_verb() + " t SET " + s + where);
  }
  void update_all() { update_set(nullptr, ""); }
  // Opens a cursor and fetches k rows; the row fetched last.
  sqlda_entry out_[2];
  // The fetch buffers are members because walk goes on fetching into them after cursor_to has
  // returned.
  int32_t oa_ = 0;
  // Eight characters of the column and a terminator.
  char ob_[9] = {};
  int16_t oia_ = 0, oib_ = 0;
  Value current() const {
    Value v;
    v.anull = oia_ < 0;
    v.a = oa_;
    v.bnull = oib_ < 0;
    v.b = ob_;
    // CHAR values come back padded with blanks. For a text of blanks alone find_last_not_of gives
    // npos, and npos + 1 wraps to 0, which empties the string.
    v.b.erase(v.b.find_last_not_of(' ') + 1);
    return v;
  }
  // Returns false, with *got unchanged, when the collection ends before row k.
  bool cursor_to(sqlcurs_t* r, int32_t k, Value* got) {
    sqlda_entry in = hostvar();
    out_[0] = item(host_long, 4, &oa_, &oia_);
    out_[1] = item(host_char, 9, ob_, &oib_);
    sqlda ins{1, &in, {}, 0, {}};
    sqlda outs{2, out_, {}, 0, {}};
    char t[] = "select * from table(:c)";
    char* texts[] = {t, nullptr};
    EXPECT_EQ(sqli_curs_decl_coll(r, nullptr, texts, &ins, &outs, nullptr, nullptr, CS_T_SELECT, 0), 0);
    EXPECT_EQ(sqli_curs_open_coll(r, nullptr, nullptr), 0);
    for (int32_t i = 0; i < k; ++i)
      if (sqli_curs_fetch_coll(r, nullptr, nullptr) != 0) return false;
    *got = current();
    return true;
  }
  std::string where_row(int32_t k, const Value& g) {
    // Only a LIST has positions. Elsewhere the row is found by value, with IS so that nulls match,
    // and LIMIT 1 because equal rows are interchangeable.
    if (kind == SQLT_LIST) return "pos = " + std::to_string(k);
    return "rowid = (SELECT rowid FROM t WHERE a IS " + sqlv(g, true) + " AND b IS " + sqlv(g, false) +
           " LIMIT 1)";
  }
  // A cursor record (*r, the caller frees it) on a random element *k of a
  // collection that has one, that element into *g.
  void cursor_at(sqlcurs_t** r, int32_t* k, Value* g) {
    *k = 1 + pick(c.cl_cardinality);
    *r = static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)));
    _sqsetup(*r);
    ASSERT_TRUE(cursor_to(*r, *k, g));
  }
  void update_current() {
    // An empty collection has no element to stand on, and cursor_at would call pick(0).
    if (c.cl_cardinality == 0) return;
    sqlcurs_t* r = nullptr;
    int32_t k = 0;
    Value g;
    ASSERT_NO_FATAL_FAILURE(cursor_at(&r, &k, &g));
    // The cursor must still be open here, as the update works on its current element; it is freed
    // afterwards.
    ASSERT_NO_FATAL_FAILURE(update_set(r, " WHERE " + where_row(k, g)));
    EXPECT_EQ(sqli_curs_free_coll(r), 0);
    std::free(r);
  }
  void delete_current() {
    if (c.cl_cardinality == 0) return;
    sqlcurs_t* r = nullptr;
    int32_t k = 0;
    Value g;
    ASSERT_NO_FATAL_FAILURE(cursor_at(&r, &k, &g));
    sqlda_entry in = hostvar();
    ASSERT_EQ(sqli_stmt_coll(1, &in, nullptr, nullptr, r, CS_T_DELETE_CURRENT, 0), 0);
    sql("DELETE FROM t WHERE " + where_row(k, g));
    // Closes the gap: with positions 1, 2, 3 and k = 2, the row at 3 moves to 2.
    if (kind == SQLT_LIST) sql("UPDATE t SET pos = pos - 1 WHERE pos > " + std::to_string(k));
    EXPECT_EQ(sqli_curs_free_coll(r), 0);
    std::free(r);
  }
  void delete_all() {
    sqlda_entry in = hostvar();
    ASSERT_EQ(sqli_stmt_coll(1, &in, nullptr, nullptr, nullptr, CS_T_DELETE_ALL, 0), 0);
    sql("DELETE FROM t");
  }
  void select_one() {
    sqlda_entry in = hostvar();
    int32_t a = 0;
    char b[9] = {};
    int16_t ia = 0, ib = 0;
    sqlda_entry out[2] = {};
    out[0] = {host_long, 4, reinterpret_cast<char*>(&a), &ia, nullptr, nullptr, -1, 0, nullptr, 0,
              nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0};
    out[1] = {host_char, 9, b, &ib, nullptr, nullptr, -1, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0};
    const int32_t rc = sqli_slct_coll(&in, 2, out, nullptr);
    std::string bs = b;
    bs.erase(bs.find_last_not_of(' ') + 1);
    // The return code is recorded instead of asserted, because the number of elements at this step
    // is random.
    script += "select " + std::to_string(rc) + " " + tokv(ia < 0, std::to_string(a)) + " " +
              tokv(ib < 0, bs) + "\n";
  }
  void walk() {
    auto* r = static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)));
    _sqsetup(r);
    Value g;
    std::string line = "walk";
    if (cursor_to(r, 1, &g)) {
      for (;;) {
        // The row is written down before the next fetch overwrites the buffers. An empty
        // collection leaves the bare word "walk".
        line += " " + tokv(g.anull, std::to_string(g.a)) + " " + tokv(g.bnull, g.b);
        if (sqli_curs_fetch_coll(r, nullptr, nullptr) != 0) break;
        g = current();
      }
    }
    script += line + "\n";
    EXPECT_EQ(sqli_curs_free_coll(r), 0);
    std::free(r);
  }
  void final_check() {
    ASSERT_EQ(dlx_coll_tuple(&c), 0);
    std::vector<char> w(static_cast<size_t>(coll_wire_size(&c)) + 16);
    const int n = coll_typeinfo_pack(&c, w.data());
    ASSERT_GT(n, 0);
    static const char hex[] = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < n; ++i) {
      // The cast to unsigned char keeps bytes from 0x80 up from giving a negative index: 0xe9
      // becomes "e9".
      h += hex[static_cast<unsigned char>(w[static_cast<size_t>(i)]) >> 4];
      h += hex[static_cast<unsigned char>(w[static_cast<size_t>(i)]) & 15];
    }
    script += "final " + h + "\n";
  }
};

}  // namespace

TEST(CollModel, RandomRunsAgainstSqlite) {
  int runs = 0;
  for (int kind : {SQLT_LIST, SQLT_SET, SQLT_MULTISET}) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      // The kind is added to the seed so that the three kinds do not replay the same sequence.
      ModelRun r(kind, seed * 7919u + static_cast<unsigned>(kind));
      // A failed ASSERT inside a step only leaves that step, so the loop has to look for it
      // itself.
      for (int step = 0; step < 40 && !HasFatalFailure(); ++step) {
        // The ninth choice, insert_at, exists for LIST alone. Inserts hold three of the choices,
        // so collections tend to fill between deletions.
        switch (r.pick(kind == SQLT_LIST ? 9 : 8)) {
          case 0: case 1: case 2: r.named_insert(); break;
          case 3: r.update_all(); break;
          case 4: r.update_current(); break;
          case 5: r.delete_current(); break;
          case 6: r.pick(4) == 0 ? r.delete_all() : r.select_one(); break;
          case 7: r.walk(); break;
          default: r.insert_at(); break;
        }
        // Steps that open a cursor also free it, so no position may remain on the collection here.
        ASSERT_EQ(r.c.cl_curs, nullptr) << "a position stays open after step " << step << "\n" << r.script;
      }
      if (HasFatalFailure()) return;
      r.final_check();
      EXPECT_EQ(run_coll_model(r.script), "OK") << r.script;
      ++runs;
    }
  }
  // Three kinds with twelve seeds each make 36.
  EXPECT_EQ(runs, 36);
}
