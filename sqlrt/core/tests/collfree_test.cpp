// The release of a collection variable whose value has a copy on the
// server: dlx_cl_dealloc sends request 105 with the copy's id (bytes from
// the stand-in server's log) and reads the replies; a variable without a
// server copy sends nothing.
#include "sql_fixture.h"

#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/stmt.h"

namespace {

using CollFree = SqlConnected;

TEST_F(CollFree, ServerCopyIsReleasedWithRequest105) {
  colltypeentry_t es[3] = {};
  es[0].seqno = 1;
  es[0].type = 19;  // SET
  es[1].seqno = 2;
  es[1].level_no = 1;
  es[1].type = 2;  // INTEGER
  es[1].length = 4;
  collvar_t* v = nullptr;
  ASSERT_EQ(dlx_cl_alloc(&v, es), 0);
  size_t n = exchanges();
  ASSERT_EQ(dlx_cl_dealloc(&v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(exchanges(), n);  // no server copy: nothing sent
  ASSERT_EQ(dlx_cl_alloc(&v, es), 0);
  v->cl_handle = 0x01020304;
  ASSERT_EQ(dlx_cl_dealloc(&v), 0);
  EXPECT_EQ(v, nullptr);
  ASSERT_TRUE(wait_exchanges(n + 1));
  const std::string last = log_lines().back();
  EXPECT_EQ(field(last, "req"), "[105, 12]");
  EXPECT_EQ(field(last, "hex"), "00690102030400" "0c");
}

// Prepare and declare by name on the connection's name table: the record
// carries the collection marker, a copy of the text, the items and the
// insert position; a deferred prepare only keeps the text; a freed cursor
// leaves the table. Nothing reaches the server.
TEST_F(CollFree, PrepareAndDeclareByName) {
  size_t n = exchanges();
  int32_t v = 5;
  collitem_t items[] = {{reinterpret_cast<char*>(&v), 2, 4, 0, 0}, {nullptr, 0, 0, 0, 0}};
  sqlcurs_t* s = sqli_prep_coll("ins1", "insert into table(:c) values (?)", items, nullptr, 6, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cs_collstmt, 1);
  EXPECT_EQ(s->cs_type, 6);
  EXPECT_EQ(s->cs_id, 0);
  EXPECT_EQ(s->cs_flags & 0x20008u, 0x20008u);
  EXPECT_STREQ(s->cs_text[0], "insert into table(:c) values (?)");
  collstmt_t* b = sqli_curs_collblock(s, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cs_inspos, 3);
  EXPECT_EQ(b->cs_items[0].ci_value, reinterpret_cast<char*>(&v));
  EXPECT_EQ(sqli_curs_locate(0, "ins1", 1), s);
  // Prepared again: the same record, the old statement released.
  ASSERT_EQ(sqli_prep_coll("ins1", "insert into table(:c) values (1)", nullptr, nullptr, 6, 0), s);
  EXPECT_STREQ(s->cs_text[0], "insert into table(:c) values (1)");
  // Deferred prepare keeps the text and the pending flag.
  st->st_stmtflags |= ST_DEFER_PREPARE;
  sqlcurs_t* d = sqli_prep_coll("sel1", "select * from table(:c)", nullptr, nullptr, 2, 0);
  st->st_stmtflags &= ~ST_DEFER_PREPARE;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->cs_flags & SQ_CS_DEFERRED, static_cast<uint32_t>(SQ_CS_DEFERRED));
  EXPECT_EQ(d->cs_collstmt, 0);
  EXPECT_EQ(d->cs_type, 2);
  // A cursor declared by name on a collection, freed off the name table.
  collvar_t* c = nullptr;
  colltypeentry_t es[3] = {};
  es[0].seqno = 1;
  es[0].type = 21;
  es[1].seqno = 2;
  es[1].level_no = 1;
  es[1].type = 2;
  es[1].length = 4;
  ASSERT_EQ(dlx_cl_alloc(&c, es), 0);
  sqlda_entry in{};
  in.type = host_collection;
  in.data = reinterpret_cast<char*>(c);
  in.ind_type = -1;
  sqlda ins{1, &in, {}, 0, {}};
  ASSERT_EQ(sqli_curs_decl_coll(nullptr, "cc1", nullptr, &ins, nullptr, nullptr, nullptr, 2, 0), 0);
  sqlcurs_t* cc = sqli_curs_locate(0, "cc1", 0);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->cs_coll, c);
  ASSERT_EQ(sqli_curs_open_coll(cc, nullptr, nullptr), 0);
  EXPECT_EQ(sqli_curs_fetch_coll(cc, nullptr, nullptr), 100);  // empty
  ASSERT_EQ(sqli_curs_free_coll(cc), 0);
  EXPECT_EQ(sqli_curs_locate(0, "cc1", 2), nullptr);
  EXPECT_EQ(c->cl_curs, nullptr);
  ASSERT_EQ(dlx_cl_dealloc(&c), 0);
  ASSERT_EQ(sqli_curs_free_coll(s), 0);
  ASSERT_EQ(sqli_curs_free_coll(d), 0);
  EXPECT_EQ(sqli_curs_locate(0, "ins1", 2), nullptr);
  EXPECT_EQ(exchanges(), n);
}

}  // namespace
