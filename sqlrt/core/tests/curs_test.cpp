// Statement records and names: finding and making records by name on the
// current connection (through the exported sqli_curs_locate, against the
// stand-in server), the rules for names, the reserved-word check, the
// release of a record's statement and buffers, and named descriptors.
#include "sql_fixture.h"

#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

sqlcurs_node_t* head(sqlthread_t* st) { return static_cast<sqlcurs_node_t*>(st->st_curconn->cn_stmts); }

std::vector<std::string> names(sqlthread_t* st) {
  std::vector<std::string> v;
  for (sqlcurs_node_t* n = head(st); n; n = n->cn_next) v.push_back(n->cn_curs.cs_name);
  return v;
}

class Curs : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
  }
  void open(bool delimident) {
    if (delimident) setenv("DELIMIDENT", "y", 1);
    else unsetenv("DELIMIDENT");
    env_table_reset();
    connect("stores@ol_peer", "c1");
    ASSERT_EQ(code(), 0);
    ASSERT_NE(st->st_curconn, nullptr);
  }
};

TEST(CursNames, IdentifierRulesAndReservedWords) {
  struct {
    const char* name;
    int32_t delim;
    int32_t rc;
    const char* out;
  } cases[] = {
      {"cur1", 0, 0, "cur1"},
      {"Cur1  ", 0, 0, "Cur1"},                  // trailing blanks cut
      {"abcdefghijklmnopqr", 0, 0, "abcdefghijklmnopqr"},  // 18 bytes
      {"abcdefghijklmnopqrs", 0, -1, nullptr},   // 19 bytes
      {"", 0, -1, nullptr},
      {"1cur", 0, -1, nullptr},                  // digit first
      {"1cur", 1, 0, "1cur"},
      {"_x", 0, 0, "_x"},
      {"a-b", 0, -1, nullptr},                   // punctuation without DELIMIDENT
      {"a-b c", 1, 0, "a-b c"},
      {"a\x01", 1, -1, nullptr},                 // control character
  };
  for (const auto& c : cases) {
    char out[64] = "unset";
    EXPECT_EQ(sq_ident_check(c.name, c.delim, out), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.out) << c.name;
    }
  }
  struct {
    const char* name;
    int32_t rc;
  } words[] = {{"SELECT", 0}, {"select", 0}, {"SELECTED", -1}, {"all", 0},  {"work", 0},
               {"authorization", 0}, {"zzz", -1}, {"", -1}, {"aaa", -1},
               {"a-name-of-forty-bytes-is-not-a-word-xyz!", -1}, {"x", -1}};
  for (const auto& w : words) EXPECT_EQ(a_kwcheck(w.name), w.rc) << w.name;
  EXPECT_EQ(a_kwcheck(nullptr), -1);
  // A name far longer than any word is never copied into the check's buffer.
  std::string longname(5000, 'a');
  EXPECT_EQ(a_kwcheck(longname.c_str()), -1);
}

TEST(CursNames, CompareWithoutCaseAndHighBits) {
  struct {
    const char* a;
    const char* b;
    int32_t n;
    int32_t rc;
  } cases[] = {{"Cur1", "cUR1", 10, 0}, {"abc", "abd", 10, -1}, {"abd", "abc", 10, 1},
               {"ab", "abc", 10, -1},   {"abc", "ab", 10, 1},    {"abc", "abd", 2, 0},
               {"a_", "a-", 10, 1},     {"", "", 5, 0}};
  for (const auto& c : cases) EXPECT_EQ(sq_name_cmp(c.a, c.b, c.n), c.rc) << c.a << " " << c.b;
  EXPECT_EQ(sq_has_8bit("plain"), 0);
  EXPECT_EQ(sq_has_8bit("caf\xe9"), 1);
  char* pieces[] = {const_cast<char*>("insert into t values (?, '?')"),
                    const_cast<char*>(" -- ?\n, ?"), nullptr};
  EXPECT_EQ(sq_text_paramcount(pieces), 2);
}

TEST_F(Curs, LocateByNameAndKindMostRecentFirst) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  sqlcurs_t* c = sqli_curs_locate(0, "Cur1", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cs_id, -1);
  EXPECT_EQ(c->cs_type, 0);
  EXPECT_STREQ(c->cs_name, "cur1");
  // Case and trailing blanks name the same record.
  EXPECT_EQ(sqli_curs_locate(0, "cur1   ", 0), c);
  EXPECT_EQ(sqli_curs_locate(0, "CUR1", 0), c);
  // A statement of the same name is another record.
  sqlcurs_t* s = sqli_curs_locate(0, "cur1", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s, c);
  EXPECT_EQ(sqli_curs_locate(0, "cur1", 2), s);  // the last one used
  EXPECT_EQ(sqli_curs_locate(0, "cur1", 0), c);
  EXPECT_EQ(sqli_curs_locate(0, "cur1", 2), c);
  sqlcurs_t* t = sqli_curs_locate(0, "other", 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(names(st), (std::vector<std::string>{"other", "cur1", "cur1"}));
  EXPECT_EQ(head(st)->cn_kind, 1);
  sqli_curs_locate(0, "cur1", 1);
  EXPECT_EQ(&head(st)->cn_curs, s);
  // Either kind only looks up.
  EXPECT_EQ(sqli_curs_locate(0, "nobody", 2), nullptr);
  EXPECT_EQ(names(st).size(), 3u);
  // Invalid names: null, SQLCODE left alone.
  for (const char* bad : {"1cur", "abcdefghijklmnopqrs", "", "a b"}) {
    EXPECT_EQ(sqli_curs_locate(0, bad, 0), nullptr) << bad;
    EXPECT_EQ(code(), 0) << bad;
  }
  EXPECT_NE(sqli_curs_locate(0, "abcdefghijklmnopqr", 0), nullptr);
  // As-is names keep their case and characters; overlong ones are refused.
  sqlcurs_t* a = sqli_curs_locate(0, "Mixed Name", 101);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->cs_name, "mixed name");  // lower-cased without DELIMIDENT
  std::string n35(35, 'q'), n36(36, 'q');
  EXPECT_NE(sqli_curs_locate(0, n35.c_str(), 100), nullptr);
  EXPECT_EQ(sqli_curs_locate(0, n36.c_str(), 100), nullptr);
  // _sqsetup acts once, on a record never set up.
  _sqsetup(c);
  EXPECT_EQ(c->cs_type, -1);
  EXPECT_STREQ(c->cs_name, "cur1");
  c->cs_flags = SQ_CS_CURSOR;
  _sqsetup(c);
  EXPECT_EQ(c->cs_flags, static_cast<uint32_t>(SQ_CS_CURSOR));
  sqlexit();
}

TEST_F(Curs, DelimidentKeepsCaseAndAllowsDigitsFirst) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  sqlcurs_t* a = sqli_curs_locate(0, "Cur1", 0);
  sqlcurs_t* b = sqli_curs_locate(0, "cur1", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a->cs_name, "Cur1");
  EXPECT_NE(sqli_curs_locate(0, "1st stmt", 1), nullptr);
  sqlexit();
  unsetenv("DELIMIDENT");
}

TEST_F(Curs, NoConnectionIsTheConnectionCheck) {
  setenv("DALTRIXSERVER", "ol_nowhere", 1);
  env_table_reset();
  EXPECT_EQ(sqli_curs_locate(0, "cur1", 0), nullptr);
  EXPECT_LT(code(), 0);
}

TEST_F(Curs, ReleaseFreeAndRemove) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  ASSERT_EQ(database("stores"), 0);
  ASSERT_EQ(statement("create table t (a integer)"), 0);
  sqlcurs_t* s = sqli_curs_locate(0, "s1", 1);
  ASSERT_NE(s, nullptr);
  _sqsetup(s);
  // A record with a statement id and buffers: release sends 4 and 11.
  s->cs_id = 7;
  s->cs_type = 2;
  s->cs_flags = SQ_CS_PREPARED | SQ_CS_2000;
  s->cs_buf = static_cast<char*>(cexp_malloc(64));
  s->cs_names = static_cast<char*>(cexp_malloc(8));
  s->cs_ncols = 1;
  ASSERT_EQ(sq_coldesc_alloc(s, 1), 0);
  s->cs_text = static_cast<char**>(cexp_calloc(2, sizeof(char*)));
  s->cs_text[0] = sq_strdup("select a from t");
  sq_rowwarn_t* w = sq_curs_rowwarn(s, st);
  ASSERT_NE(w, nullptr);
  w->rw_bits = static_cast<unsigned char*>(cexp_calloc(4, 1));
  size_t before = exchanges();
  sq_stmt_release(s, st);
  ASSERT_TRUE(wait_exchanges(before + 1));
  EXPECT_EQ(field(log_lines().back(), "req"), "[4, 11, 12]");
  EXPECT_EQ(s->cs_id, -1);
  EXPECT_EQ(s->cs_flags, 0u);
  EXPECT_EQ(s->cs_buf, nullptr);
  EXPECT_EQ(s->cs_cols, nullptr);
  EXPECT_EQ(s->cs_text, nullptr);
  EXPECT_EQ(w->rw_bits, nullptr);
  // Without a statement id nothing is sent.
  before = exchanges();
  sq_stmt_release(s, st);
  EXPECT_EQ(exchanges(), before);
  // A cursor declared on a statement shares its description; freeing the
  // cursor's buffers only cuts the pair.
  sqlcurs_t* c = sqli_curs_locate(0, "c1", 0);
  ASSERT_NE(c, nullptr);
  s->cs_buf = static_cast<char*>(cexp_malloc(32));
  s->cs_type = 2;
  s->cs_id = 3;
  c->cs_linked = s;
  s->cs_linked = c;
  s->cs_flags |= SQ_CS_LINKED;
  sq_curs_copydesc(c, s);
  EXPECT_EQ(c->cs_buf, s->cs_buf);
  sq_curs_freebufs(c, st);
  EXPECT_EQ(c->cs_buf, nullptr);
  EXPECT_NE(s->cs_buf, nullptr);
  EXPECT_EQ(s->cs_linked, nullptr);
  EXPECT_EQ(s->cs_flags & SQ_CS_LINKED, 0u);
  // Remove takes the node off the list.
  sq_curs_remove(c, st);
  EXPECT_EQ(names(st), (std::vector<std::string>{"s1"}));
  // Drop removes a record and its partner; freeall the rest.
  sqlcurs_t* c2 = sqli_curs_locate(0, "c2", 0);
  c2->cs_linked = s;
  s->cs_linked = c2;
  sq_curs_copydesc(c2, s);
  sqli_curs_locate(0, "s2", 1);
  sq_curs_drop(st, c2);
  EXPECT_EQ(names(st), (std::vector<std::string>{"s2"}));
  sqli_curs_locate(0, "c3", 0);
  sq_curs_freeall(st->st_curconn);
  EXPECT_EQ(head(st), nullptr);
  // Records left at disconnect are freed with the connection (the leak
  // checker watches).
  sqli_curs_locate(0, "c4", 0)->cs_buf = static_cast<char*>(cexp_malloc(16));
  sqlexit();
}

TEST(CursDesc, RegisterFindUnregister) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  int a = 0;
  // d2 stays registered and goes with the thread's block: a block of its own.
  void* b = calloc(1, sizeof(sqlda));
  EXPECT_EQ(sq_desc_find("d1", st), nullptr);
  EXPECT_EQ(sq_desc_register("d1xx", 2, &a, st), 1);  // the name is cut at the length
  EXPECT_EQ(sq_desc_register("d2", 2, b, st), 1);
  EXPECT_EQ(sq_desc_find("d1", st), &a);
  EXPECT_EQ(sq_desc_find("d2", st), b);
  EXPECT_EQ(sq_desc_find("d1xx", st), nullptr);
  EXPECT_EQ(sq_desc_unregister("d1", st), &a);
  EXPECT_EQ(sq_desc_find("d1", st), nullptr);
  EXPECT_EQ(sq_desc_unregister("d1", st), nullptr);
  // d2 stays registered: freed with the thread's block.
}

}  // namespace
