// Collection values in insert-cursor rows (crafted records, no server):
// the row's size counts each value's whole counted form (a 4-byte length,
// the type header, 84 bytes an entry of its type description and the
// data), the value is packed whole in place, and the row ends behind it;
// small and large collections (the large one beyond any scratch area).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../cursor_internal.h"
#include "../../values/tests/coll_testutil.h"
#include "host_item.h"
#include "thread_fixture.h"
#include "sqlrt/core.h"

namespace {

using colltest::Ti;
using colltest::ent;

class PutColl : public ThreadTest {};

TEST_F(PutColl, RowsHoldEachCollectionWhole) {
  for (int n : {3, 200}) {
    SCOPED_TRACE(n);
    // SET(INTEGER NOT NULL) of n elements.
    Ti ti({ent(1, 0, 0, 19, 0), ent(2, 1, 1, 2 | 0x100, 4)});
    ti.get()->type_id = 3;
    ti.get()->type_code = 19;
    std::memcpy(ti.get()->type_name, "set", 3);
    alignas(8) static char area[4 * 256];
    for (int i = 0; i < n; ++i) {
      auto b = colltest::be(i * 3 + 1);
      std::memcpy(area + 4 * i, b.data(), 4);
    }
    collvar_t coll;
    ASSERT_EQ(dlx_coll_init(&coll, ti.get(), 0, area, 4 * n), 0);
    std::vector<char> form(static_cast<size_t>(coll_wire_size(&coll)));
    ASSERT_EQ(coll_typeinfo_pack(&coll, form.data()), static_cast<int>(form.size()));

    // An insert cursor of (INTEGER, SET) rows, rows varying in size.
    std::vector<char> buf(256, '\x5A');
    sq_coldesc_t d[2]{};
    d[0].cd_type = 2;
    d[0].cd_len = 4;
    d[1].cd_type = 19;
    d[1].cd_len = 40;
    d[1].cd_valoff = 4;
    sqlcurs_t c{};
    c.cs_id = 1;
    c.cs_type = 6;
    c.cs_cols = d;
    c.cs_ncols = 2;
    c.cs_rowsize = 44;
    c.cs_varcount = 1;
    c.cs_buf = static_cast<char*>(cexp_malloc(buf.size()));
    std::memcpy(c.cs_buf, buf.data(), buf.size());
    c.cs_bufpos = c.cs_buf;
    c.cs_bufsize = static_cast<int32_t>(buf.size());
    int32_t k = 77;
    sqlda_entry in[2] = {item(102, 4, &k), item(118, sizeof coll, &coll)};

    int32_t size = 0;
    ASSERT_EQ(sq_put_varsize(&c, 2, in, st, &size), 0);
    EXPECT_GE(size, 4 + static_cast<int32_t>(form.size()));  // room for the whole form
    _sqclrca(st);
    ASSERT_EQ(sq_put_pack(&c, 2, in, 0, st), 0);
    ASSERT_NE(c.cs_rowlens, nullptr);
    ASSERT_EQ(c.cs_rowlens->rl_index, 0);
    // The row: the integer, then the collection's whole form.
    EXPECT_EQ(c.cs_rowlens->rl_lens[0], 4 + static_cast<int32_t>(form.size()));
    EXPECT_EQ(std::vector<char>(c.cs_buf, c.cs_buf + 4), colltest::be(77));
    EXPECT_EQ(std::vector<char>(c.cs_buf + 4, c.cs_buf + 4 + form.size()), form);
    EXPECT_EQ(c.cs_bufpos, c.cs_buf + 4 + form.size());
    EXPECT_LE(c.cs_bufpos, c.cs_buf + c.cs_bufsize);
    cexp_free(c.cs_rowlens->rl_lens);
    cexp_free(c.cs_rowlens);
    cexp_free(c.cs_buf);
  }
}

}  // namespace

namespace {

// Checking mode (the types kept at the first PUT): a value for a column of
// a type the server checks by type and texts must have the kept type and
// texts, else -1820 and nothing is packed.
TEST_F(PutColl, ExtendedColumnsKeepTheFirstPutsType) {
  Ti ti({ent(1, 0, 0, 19, 0), ent(2, 1, 1, 2 | 0x100, 4)});
  ti.get()->type_id = 3;
  ti.get()->type_code = 19;
  std::memcpy(ti.get()->type_name, "set", 3);
  alignas(8) static char area[12] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  collvar_t coll;
  ASSERT_EQ(dlx_coll_init(&coll, ti.get(), 0, area, 12), 0);
  int32_t k = 5;
  char t = 1;
  char other[] = "other";
  struct Case {
    const char* what;
    int16_t col;
    sqlda_entry first, value;  // the first PUT's value, which is kept, and the next
    char* kept_name;           // a type name set on the kept entry
    int32_t code;
  } cases[] = {
      {"a collection as kept", 19, item(118, sizeof coll, &coll), item(118, sizeof coll, &coll), nullptr, 0},
      {"an integer for the collection", 19, item(118, sizeof coll, &coll), item(102, 4, &k), nullptr, -1820},
      {"a collection whose kept type name differs", 19, item(118, sizeof coll, &coll), item(118, sizeof coll, &coll),
       other, -1820},
      {"an integer for a boolean column", 45, item(122, 1, &t), item(102, 4, &k), nullptr, -1820},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    sq_coldesc_t d{};
    d.cd_type = cs.col;
    d.cd_len = cs.col == 45 ? 1 : 40;
    sqlcurs_t c{};
    c.cs_id = 1;
    c.cs_type = 6;
    c.cs_cols = &d;
    c.cs_ncols = 1;
    c.cs_rowsize = d.cd_len;
    c.cs_varcount = 1;
    c.cs_bufsize = 1024;
    c.cs_buf = static_cast<char*>(cexp_malloc(1024));
    c.cs_bufpos = c.cs_buf;
    // The list kept from the first PUT's value (kept, not announced).
    _sqclrca(st);
    ASSERT_EQ(sq_outtypes_build(&c, st, 1, &cs.first, 26), 0);
    ASSERT_NE(c.cs_typelist, nullptr);
    if (cs.kept_name) {
      c.cs_typelist[0].ext_name = cs.kept_name;
      c.cs_typelist[0].ext_name_len = static_cast<int16_t>(std::strlen(cs.kept_name));
    }
    _sqclrca(st);
    sqlda_entry in = cs.value;
    EXPECT_EQ(sq_put_pack(&c, 1, &in, 1, st), cs.code);
    if (cs.code != 0) {
      EXPECT_EQ(c.cs_bufpos, c.cs_buf);  // nothing taken
    }
    sq_outtypes_build(&c, st, 0, nullptr, 26);
    if (c.cs_rowlens) cexp_free(c.cs_rowlens->rl_lens);
    cexp_free(c.cs_rowlens);
    cexp_free(c.cs_buf);
  }
}

}  // namespace
