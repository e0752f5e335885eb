// The WHENEVER STOP dump against a Python rendering of its format list,
// the saved first error of a statement, the input check of statements on
// collection variables, the fixed-length-text host types' SQL type and the
// replacement of an output type list.
#include "sql_fixture.h"

#include <fcntl.h>

#include "../sysdesc_internal.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/sysdesc.h"

namespace {

// What sqli_stop_whenever writes to standard error.
std::string stop_dump(const std::string& dir) {
  std::string path = dir + "/stderr.txt";
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 2);
  close(fd);
  sqli_stop_whenever();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class StopDump : public Sql {};

// The dump equals the format list rendered by Python's % with the same
// values; sqlerrm and sqlerrp without terminators stop at their widths.
TEST_F(StopDump, EqualsThePythonRenderingOfItsFormats) {
  struct {
    std::string errm, errp;
  } cases[] = {{std::string(72, 'm'), "ABCDEFGH"}, {"short text", "sqlrt"}, {"", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.errm);
    sqlca_t* ca = fnsqlca();
    ca->sqlcode = -201;
    std::memset(ca->sqlerrm, 0, sizeof ca->sqlerrm);
    std::memcpy(ca->sqlerrm, c.errm.data(), c.errm.size());
    std::memset(ca->sqlerrp, 0, sizeof ca->sqlerrp);
    std::memcpy(ca->sqlerrp, c.errp.data(), c.errp.size());
    const int32_t errd[6] = {1, -2, 3, 40000, 5, -600000};
    std::memcpy(ca->sqlerrd, errd, sizeof errd);
    std::memcpy(&ca->sqlwarn, "W WW  W ", 8);
    std::string got = stop_dump(dir);
    std::ofstream(dir + "/render.py")
        << "import sys\n"
           "fmts = ['\\n', 'Program stopped by WHENEVER STOP\\n', 'sqlca:\\n', ' sqlcode:%d\\n',\n"
           "        \" sqlerrm: '%s'\\n\", \" sqlerrp: '%s'\\n\", ' sqlerrd:\\n', ' sqlerrd(1)=%d\\n']\n"
           "fmts += ['        (%d)=%%d\\n' % i for i in range(2, 7)]\n"
           "fmts += [' sqlwarn.sqlwarn0:%c\\n'] + ['        .sqlwarn%d:%%c\\n' % i for i in range(1, 8)] + ['\\n']\n"
           "vals = [None, None, None, -201, sys.argv[1], sys.argv[2], None, 1, -2, 3, 40000, 5, -600000]\n"
           "vals += list('W WW  W ') + [None]\n"
           "sys.stdout.write(''.join(f % v if v is not None else f for f, v in zip(fmts, vals)))\n";
    std::string want = run("python3 " + dir + "/render.py '" + c.errm + "' '" + c.errp + "'");
    // run() drops the last newlines: compare without them.
    while (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, want);
    EXPECT_NE(got.find(" sqlerrm: '" + c.errm + "'\n sqlerrp: '" + c.errp + "'\n"), std::string::npos);
  }
}

class SavedStatus : public Sql {};

// The first error of a statement is saved whole with its SQLSTATE in the
// newest diagnostics item; a second error does not replace it; the
// restore gives it back; a new statement starts without one.
TEST_F(SavedStatus, FirstErrorOfAStatementIsKept) {
  ASSERT_EQ(_sqclrca(st), 0);
  EXPECT_EQ(st->st_errsaved, 0);
  st->st_sqlca->sqlerrd[4] = 17;
  _iqseterr(-201);
  sqlca_t first = *st->st_sqlca;
  EXPECT_EQ(st->st_errsaved, 1);
  EXPECT_EQ(std::memcmp(&st->st_savedca, &first, sizeof first), 0);
  EXPECT_STREQ(st->st_sqlstate, "42000");
  ASSERT_GT(st->st_diag->da_count, 0);
  EXPECT_STREQ(st->st_diag->da_items[st->st_diag->da_count - 1].di_state, "42000");

  _iqseterr(-206);
  EXPECT_EQ(*st->st_sqlcode, -206);
  EXPECT_EQ(st->st_savedca.sqlcode, -201);
  EXPECT_EQ(st->st_savedca.sqlerrd[4], 17);
  sq_status_restore(st);
  EXPECT_EQ(*st->st_sqlcode, -201);
  EXPECT_EQ(st->st_sqlca->sqlcode, -201);
  EXPECT_STREQ(st->st_sqlstate, "42000");
  EXPECT_EQ(st->st_errsaved, 0);

  _iqseterr(-239);
  EXPECT_EQ(st->st_errsaved, 1);
  ASSERT_EQ(_sqclrca(st), 0);
  EXPECT_EQ(st->st_errsaved, 0);
}

// Only collection and row types pass the check, taken from the given
// input of a cursor on a prepared statement, else from the record's own.
TEST(StmtCheck, CollectionInputTypes) {
  ASSERT_NE(CheckGlobInit(), nullptr);
  struct {
    bool prepared;
    int32_t count;  // items of the input (-1: none given)
    int32_t type;
    int32_t want;
  } cases[] = {
      {true, 1, 20, 1},       {true, 1, 19, 1},       {true, 1, 23, 1},       {true, 1, 22, 1},
      {true, 1, 123, 1},      {true, 1, 118 | 0x8000, 1}, {true, 1, 118, -1}, {true, 1, 2, -1},
      {true, 1, 0x100 | 21, 1}, {true, 1, 24, -1},   {true, 0, 20, -1},      {true, -1, 20, -1},
      {false, 1, 21, 1},      {false, 1, 2, -1},      {false, 0, 21, -1},     {false, 1, 0x80 | 123, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.prepared) + " " + std::to_string(c.count) + " " + std::to_string(c.type));
    sqlda_entry item{};
    item.type = static_cast<int16_t>(c.type);
    sqlda in{};
    in.count = static_cast<int16_t>(c.count < 0 ? 0 : c.count);
    in.items = &item;
    sqlcurs_t rec{};
    if (c.prepared) {
      rec.cs_flags = SQ_CS_PREPARED;
    } else {
      rec.cs_nin = static_cast<int16_t>(c.count);
      rec.cs_invals = c.count > 0 ? &item : nullptr;
    }
    _sqclrca(CheckGlobInit());
    EXPECT_EQ(sq_curs_colltype_check(&rec, c.prepared && c.count >= 0 ? &in : nullptr), c.want);
    EXPECT_EQ(*fnsqlcode(), c.want == 1 ? 0 : -1825);
  }
}

TEST(StmtCheck, FixedTextHostTypesHaveNoSqlType) {
  for (int32_t t = 200; t <= 242; ++t) EXPECT_EQ(sq_ecotype_sqltype(t), -1);
}

// The old list goes with its items' texts (the leak checker sees any
// left); the new one is zeroed.
TEST(StmtCheck, OutputTypeListReplaced) {
  auto* old = static_cast<sqlda_entry*>(calloc(2, sizeof(sqlda_entry)));
  old[0].ext_name = strdup("udt");
  old[1].ext_owner = strdup("owner");
  sqlda_entry* list = sq_outtypes_alloc(old, 2, 3);
  ASSERT_NE(list, nullptr);
  const sqlda_entry zero{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&list[i], &zero, sizeof zero), 0);
  EXPECT_EQ(sq_outtypes_alloc(list, 3, 0), nullptr);
  EXPECT_EQ(sq_outtypes_alloc(nullptr, 0, 0), nullptr);
}

}  // namespace
