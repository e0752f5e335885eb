// Collection and row columns end to end against the stand-in server: a
// table of SET, LIST and ROW columns whose bytes come from coll_wire.py,
// fetched through a cursor into collection and row variables; each value
// the client holds packs back to the server's bytes. A fetched LIST of rows
// is then changed through collection statements and checked against the
// sqlite model loaded from the server's bytes; releasing a fetched value
// with a server copy sends request 105 with the copy's id.
#include "sql_fixture.h"

#include "../../values/tests/coll_model_run.h"
#include "../cursor_internal.h"
#include "coll_packed.h"
#include "hex_of.h"
#include "host_item.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/cursor.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/typeinfo.h"

namespace {

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string packed_hex(collvar_t* v) { return hex_of(packed_as_received(v)); }

class CollFetch : public Sql {
 public:
  // Per row: id, then the hex of s, l and r as the server holds them.
  std::vector<std::vector<std::string>> want;
  collvar_t *s = nullptr, *l = nullptr, *r = nullptr;
  int32_t id = 0;
  int16_t ind[4] = {};
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    const std::string out =
        run(std::string("python3 ") + SQLRT_CORE_TOOLS + "/coll_table.py make " + dir + "/stores.db 6");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) want.push_back(words(line));
    ASSERT_EQ(want.size(), 6u);
    ASSERT_NO_FATAL_FAILURE(start({}));
    connect("stores@ol_peer", "t");
    ASSERT_EQ(code(), 0);
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
    ASSERT_EQ(dlx_cl_alloc(&s, nullptr), 0);
    ASSERT_EQ(dlx_cl_alloc(&l, nullptr), 0);
    ASSERT_EQ(dlx_cl_alloc(&r, nullptr), 0);
  }
  void TearDown() override {
    // The server copies stay with the server the test ends.
    for (collvar_t** v : {&s, &l, &r})
      if (*v) {
        (*v)->cl_handle = 0;
        dlx_cl_dealloc(v);
      }
    Sql::TearDown();
  }
  sqlcurs_t* open_cursor(const char* text = "select id, s, l, r from t order by id") {
    sqlcurs_t* c = sqli_curs_locate(0, "cc", 0);
    EXPECT_NE(c, nullptr);
    char* pieces[] = {const_cast<char*>(text), nullptr};
    EXPECT_EQ(sqli_curs_decl_stat(0, c, "cc", pieces, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
    return c;
  }
  int32_t fetch(sqlcurs_t* c) {
    std::vector<sqlda_entry> it = {item(host_long, 4, &id, &ind[0]), item(host_collection, 0, s, &ind[1]),
                                   item(host_collection, 0, l, &ind[2]), item(host_row, 0, r, &ind[3])};
    sqlda d{};
    d.count = static_cast<int16_t>(it.size());
    d.items = it.data();
    sq_fetchspec_t spec{0, 1, 0};
    return sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec);
  }
};

TEST_F(CollFetch, FetchedColumnsPackBackToTheServersBytes) {
  sqlcurs_t* c = open_cursor();
  for (const auto& w : want) {
    SCOPED_TRACE("row " + w[0]);
    ASSERT_EQ(fetch(c), 0);
    EXPECT_EQ(std::to_string(id), w[0]);
    EXPECT_EQ(ind[1], 0);
    EXPECT_EQ(ind[3], 0);
    EXPECT_EQ(s->cl_handle, 100 + id);
    EXPECT_EQ(l->cl_handle, 200 + id);
    EXPECT_EQ(l->cl_cardinality, id % 4 + 1);
    EXPECT_EQ(r->cl_cardinality, 2);
    EXPECT_EQ(packed_hex(s), w[1]);
    EXPECT_EQ(packed_hex(l), w[2]);
    EXPECT_EQ(packed_hex(r), w[3]);
  }
  EXPECT_EQ(fetch(c), 100);
  EXPECT_EQ(sqli_curs_close(0, c), 0);
}

// The counted wire form the record sends, as hex (the record packed first).
std::string sent_hex(collvar_t* v) {
  if (dlx_coll_tuple(v) != 0) return "not packed";
  std::string b(static_cast<size_t>(coll_wire_size(v)), '\0');
  const int n = coll_typeinfo_pack(v, b.data());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return hex_of(b);
}

// Values fetched, changed through collection statements and inserted back
// as input values (request 5): the server keeps exactly the bytes of their
// wire forms, and fetching the new row gives the same values again.
TEST_F(CollFetch, ChangedValuesInsertedBackComeBackTheSame) {
  sqlcurs_t* c = open_cursor();
  ASSERT_EQ(fetch(c), 0);
  ASSERT_EQ(fetch(c), 0);
  ASSERT_EQ(id, 2);
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  // SET: one more integer; LIST of rows: a row naming b then a; ROW: b.
  sqlda_entry sv = item(static_cast<int16_t>(host_collection | 0x8000), sizeof(collvar_t), s);
  sqlda_entry lv = item(static_cast<int16_t>(host_collection | 0x8000), sizeof(collvar_t), l);
  sqlda_entry rv = item(host_row, sizeof(collvar_t), r);
  int32_t five = 5, a1 = 77;
  char b1[] = "back", b2[] = "bee";
  std::vector<collitem_t> it = {{reinterpret_cast<char*>(&five), SQLT_INTEGER, 4, 0, 0}, {}};
  ASSERT_EQ(sqli_stmt_coll(1, &sv, it.data(), nullptr, nullptr, CS_T_INSERT, 0), 0);
  std::vector<char> names(3 * COLL_NAME_SLOT, 0);
  names[0] = 'b';
  names[COLL_NAME_SLOT] = 'a';
  it = {{b1, SQLT_CHAR, 4, 0, 0}, {nullptr, CI_SEPARATOR, 0, 0, 0},
        {reinterpret_cast<char*>(&a1), SQLT_INTEGER, 4, 0, 0}, {}};
  ASSERT_EQ(sqli_stmt_coll(1, &lv, it.data(), names.data(), nullptr, CS_T_INSERT, 0), 0);
  std::vector<char> bname(2 * COLL_NAME_SLOT, 0);
  bname[0] = 'b';
  it = {{b2, SQLT_CHAR, 3, 0, 0}, {}};
  ASSERT_EQ(sqli_stmt_coll(1, &rv, it.data(), bname.data(), nullptr, CS_T_UPDATE_ALL, 0), 0);
  const std::string ws = sent_hex(s), wl = sent_hex(l), wr = sent_hex(r);
  int32_t key = 99;
  sqlda_entry in[4] = {item(host_long, 4, &key), sv, lv, rv};
  char text[] = "insert into t (id, s, l, r) values (?, ?, ?, ?)";
  char* pieces[] = {text, nullptr};
  int16_t pair[2] = {0, 0};
  ASSERT_EQ(sqli_stmt(nullptr, pair, pieces, 4, in, nullptr, nullptr, 0), 0);
  // The LIST's value in request 5: send/receive (44) with the variable's
  // flag 0x8000, no owner, the type text, indicator and word 0, the wire form.
  char* tt = cl_type_text(l);
  ASSERT_NE(tt, nullptr);
  std::string named = std::string(tt);
  cexp_free(tt);
  EXPECT_EQ(named, "list(row(a integer, b char(8)))");
  std::string value = "\x80\x2c";
  value += std::string("\0\0", 2);
  value += static_cast<char>(named.size() >> 8);
  value += static_cast<char>(named.size());
  value += named + (named.size() % 2 ? std::string(1, '\0') : "");
  value += std::string(4, '\0');
  bool found = false;
  for (const std::string& line : log_lines())
    if (field(line, "hex").find(hex_of(value) + wl) != std::string::npos) found = true;
  EXPECT_TRUE(found) << hex_of(value) + wl;
  // The server's bytes are the wire forms sent.
  const std::string stored = run("python3 -c \"import sqlite3; r = sqlite3.connect('" + dir +
                                 "/stores.db').execute('select s, l, r from t where id = 99').fetchone(); "
                                 "print(' '.join(x.hex() for x in r))\"");
  EXPECT_EQ(stored, ws + " " + wl + " " + wr);
  // The model of the LIST: the server's row 2 and the named insert.
  std::string script = "kind LIST\nload " + want[1][2] + "\n" +
                       "sql INSERT INTO t(pos, a, b) VALUES ((SELECT count(*) + 1 FROM t), 77, 'back')\n" +
                       "final " + wl + "\n";
  EXPECT_EQ(colltest::run_coll_model(script), "OK") << script;
  // Fetched again: the same values.
  collvar_t* ps = s;
  collvar_t* pl = l;
  collvar_t* pr = r;
  ASSERT_EQ(dlx_cl_alloc(&s, nullptr), 0);
  ASSERT_EQ(dlx_cl_alloc(&l, nullptr), 0);
  ASSERT_EQ(dlx_cl_alloc(&r, nullptr), 0);
  c = open_cursor("select id, s, l, r from t where id = 99");
  ASSERT_EQ(fetch(c), 0);
  EXPECT_EQ(id, 99);
  EXPECT_EQ(sent_hex(s), ws);
  EXPECT_EQ(sent_hex(l), wl);
  EXPECT_EQ(sent_hex(r), wr);
  EXPECT_EQ(fetch(c), 100);
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  for (collvar_t* v : {ps, pl, pr}) {
    v->cl_handle = 0;
    dlx_cl_dealloc(&v);
  }
}

// The fetched LIST of rows, walked and changed through collection
// statements, equals the model loaded from the server's bytes; the SET's
// release sends 105 with its copy's id.
TEST_F(CollFetch, FetchedValueChangedThroughStatementsEqualsTheModel) {
  sqlcurs_t* c = open_cursor();
  ASSERT_EQ(fetch(c), 0);
  ASSERT_EQ(fetch(c), 0);
  ASSERT_EQ(fetch(c), 0);
  ASSERT_EQ(id, 3);
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  std::string script = "kind LIST\nload " + want[2][2] + "\n";
  sqlda_entry var = item(host_collection, 0, l);
  // A walk of the fetched value.
  {
    int32_t a = 0;
    char b[9] = {};
    int16_t ia = 0, ib = 0;
    sqlda_entry out[2] = {item(host_long, 4, &a, &ia), item(host_char, 9, b, &ib)};
    sqlda ins{1, &var, {}, 0, {}};
    sqlda outs{2, out, {}, 0, {}};
    auto* k = static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)));
    _sqsetup(k);
    char t[] = "select * from table(:l)";
    char* texts[] = {t, nullptr};
    ASSERT_EQ(sqli_curs_decl_coll(k, nullptr, texts, &ins, &outs, nullptr, nullptr, CS_T_SELECT, 0), 0);
    ASSERT_EQ(sqli_curs_open_coll(k, nullptr, nullptr), 0);
    std::string line = "walk";
    while (sqli_curs_fetch_coll(k, nullptr, nullptr) == 0) {
      std::string bs = b;
      bs.erase(bs.find_last_not_of(' ') + 1);
      line += " " + (ia < 0 ? std::string("N") : std::to_string(a)) + " " + (ib < 0 ? std::string("N") : bs);
    }
    script += line + "\n";
    EXPECT_EQ(sqli_curs_free_coll(k), 0);
    std::free(k);
  }
  // INSERT naming b then a; INSERT of a ROW constructor at position 2;
  // UPDATE of every element's b.
  int32_t a1 = 77, a2 = 5;
  char b1[] = "new", b2[] = "mid", b3[] = "all";
  std::vector<char> names(3 * COLL_NAME_SLOT, 0);
  names[0] = 'b';
  names[COLL_NAME_SLOT] = 'a';
  std::vector<collitem_t> it = {{b1, SQLT_CHAR, 3, 0, 0}, {nullptr, CI_SEPARATOR, 0, 0, 0},
                                {reinterpret_cast<char*>(&a1), SQLT_INTEGER, 4, 0, 0}, {}};
  ASSERT_EQ(sqli_stmt_coll(1, &var, it.data(), names.data(), nullptr, CS_T_INSERT, 0), 0);
  script += "sql INSERT INTO t(pos, a, b) VALUES ((SELECT count(*) + 1 FROM t), 77, 'new')\n";
  it = {{nullptr, SQLT_ROW, 0, 0, 1},  {reinterpret_cast<char*>(&a2), SQLT_INTEGER, 4, 0, 0},
        {nullptr, CI_SEPARATOR, 0, 0, 0}, {b2, SQLT_CHAR, 3, 0, 0},
        {nullptr, CI_CLOSE, 0, 0, 0}, {}};
  ASSERT_EQ(sqli_stmt_coll(1, &var, it.data(), nullptr, nullptr, CS_T_INSERT, 2), 0);
  script += "sql UPDATE t SET pos = pos + 1 WHERE pos >= 2\nsql INSERT INTO t(pos, a, b) VALUES (2, 5, 'mid')\n";
  std::vector<char> bname(2 * COLL_NAME_SLOT, 0);
  bname[0] = 'b';
  it = {{b3, SQLT_CHAR, 3, 0, 0}, {}};
  ASSERT_EQ(sqli_stmt_coll(1, &var, it.data(), bname.data(), nullptr, CS_T_UPDATE_ALL, 0), 0);
  script += "sql UPDATE t SET b = 'all'\n";
  ASSERT_EQ(dlx_coll_tuple(l), 0);
  script += "final " + packed_hex(l) + "\n";
  EXPECT_EQ(colltest::run_coll_model(script), "OK") << script;
  // The SET's copy on the server is released with request 105 and its id.
  const size_t n = exchanges();
  ASSERT_EQ(s->cl_handle, 103);
  ASSERT_EQ(dlx_cl_dealloc(&s), 0);
  EXPECT_EQ(s, nullptr);
  ASSERT_TRUE(wait_exchanges(n + 1));
  const std::string last = log_lines().back();
  EXPECT_EQ(field(last, "req"), "[105, 12]");
  EXPECT_EQ(field(last, "hex"), "00690000006700" "0c");
}

}  // namespace
