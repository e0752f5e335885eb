// The C program of the statements on collection and row variables (public
// headers and the shared library alone): every statement it runs on a SET,
// a MULTISET and a LIST of INTEGER, a LIST and a SET of rows and a ROW
// variable, with every walk, SELECT and packed area it saw, agrees with the
// sqlite model running the same statements as SQL; none reaches the server.
#include "sql_fixture.h"

#include "../../values/tests/coll_model_run.h"

namespace {

using CollProgram = SqlConnected;

TEST_F(CollProgram, StatementsEqualTheSqliteModel) {
  const size_t before = exchanges();
  const std::string out = run(std::string(SQLRT_COLL_PROGRAM) + " 2>&1");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "ok") << out;
  const std::string verdict = colltest::run_coll_model(out);
  EXPECT_EQ(verdict, "OK") << out;
  // Six kinds, each with its walks and packed areas.
  size_t kinds = 0, walks = 0, areas = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    kinds += line.rfind("kind ", 0) == 0;
    walks += line.rfind("walk", 0) == 0;
    areas += line.rfind("area ", 0) == 0;
  }
  EXPECT_EQ(kinds, 6u);
  EXPECT_EQ(walks, 5u * 4u + 2u);
  EXPECT_EQ(areas, 5u * 2u + 2u);
  // Only the connection reached the server (its own exchanges, none for
  // the statements).
  EXPECT_LE(exchanges() - before, 3u);
}

}  // namespace
