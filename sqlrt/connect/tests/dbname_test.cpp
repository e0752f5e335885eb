// Database specifications and the connect environment lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sqlrt/connect.h"
#include "sqlrt/dbname.h"
#include "sqlrt/envtab.h"

namespace {

// Each row is one specification with the results expected from it. Both name@server and
// //server/name are covered. In the second form the database keeps its leading slash, and is_path
// turns 1 only when another slash follows: //srv/stores gives "/stores" with 0, //srv/a/b gives
// "/a/b" with 1.
TEST(DbSpec, Splits) {
  struct Case {
    const char* spec;
    int32_t rc;
    const char* server;
    const char* database;
    // server_form is 1 for a spec that begins with two slashes, even when the call returns -1, as
    // for ///stores.
    int32_t is_path, server_form;
  } cases[] = {
      {"stores", 0, "", "stores", 0, 0},
      {"stores@srv", 0, "srv", "stores", 0, 0},
      {"@srv", 0, "srv", "", 0, 0},
      {"stores@", -1, "", "", 0, 0},
      {"//srv/stores", 0, "srv", "/stores", 0, 1},
      {"//srv/a/b", 0, "srv", "/a/b", 1, 1},
      {"//srv", 0, "srv", "", 0, 1},
      {"///stores", -1, "", "", 0, 1},
      {"/usr/data/stores", 0, "", "/usr/data/stores", 1, 0},
      {"/usr/data/stores@srv", 0, "srv", "/usr/data/stores", 1, 0},
      {"", -1, "", "", 0, 0},
      {"db@0123456789abcdefghij", -1, "", "", 0, 0},     // server of 20 in 19 + 1
      {"db@0123456789abcdefghi", 0, "0123456789abcdefghi", "db", 0, 0},
      {"//0123456789abcdefghijk/x", -1, "", "", 0, 1},
  };
  for (const Case& c : cases) {
    // The buffers start as "junk" and the flags as 7, values no row expects, so an output the call
    // leaves unwritten fails the checks. Rows with rc -1 therefore also prove that both strings
    // are emptied.
    char server[20] = "junk", database[32] = "junk";
    int32_t is_path = 7, form = 7;
    EXPECT_EQ(_gpdbenv(c.spec, server, sizeof server, database, sizeof database, &is_path, &form),
              c.rc)
        << c.spec;
    EXPECT_STREQ(server, c.server) << c.spec;
    EXPECT_STREQ(database, c.database) << c.spec;
    EXPECT_EQ(is_path, c.is_path) << c.spec;
    EXPECT_EQ(form, c.server_form) << c.spec;
  }
  // The sizes passed count the terminator, so four bytes hold at most three characters.
  char s[4], d[4];
  int32_t p, f;
  EXPECT_EQ(_gpdbenv("abcd", s, sizeof s, d, sizeof d, &p, &f), -1);  // 4 in 3 + 1
  EXPECT_EQ(_gpdbenv(nullptr, s, sizeof s, d, sizeof d, &p, &f), -1);
}

class EnvLists : public ::testing::Test {
 public:
  // Names set through env(), kept so that TearDown can unset them and the next case does not
  // inherit them.
  std::vector<std::string> set;
  // The client locale's load sets DB_LOCALE when it finds none: it happens
  // before the variables of a case are set.
  void SetUp() override { loc_ensure_init(); }
  void TearDown() override {
    for (const std::string& n : set) unsetenv(n.c_str());
  }
  void env(const char* n, const char* v) {
    setenv(n, v, 1);
    set.push_back(n);
  }
  // Flattens the parallel names and values arrays into name=value strings, so one comparison
  // checks content, order and count.
  static std::vector<std::string> entries(const dlx_envlist_t& l) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < l.count; ++i) out.push_back(std::string(l.names[i]) + "=" + l.values[i]);
    return out;
  }
};

TEST_F(EnvLists, ConnectListInTableOrder) {
  env("CLIENT_LOCALE", "C");
  env("SKSHOW", "1");
  env("DBDATE", "Y4MD-");
  env("DALTRIXSTACKSIZE", "64");
  // DB_LOCALE: the locale load set it (explicitly) when the process had
  // none, so a later value is set the same way.
  static char db_locale[] = "DB_LOCALE=en_US.819";
  ASSERT_EQ(dlx_putenv(db_locale), 0);
  env("LC_TIME", "de_DE.819");
  dlx_envlist_t l{DLX_CONNECT_LIST_CAP, nullptr, nullptr};
  ASSERT_EQ(_oscpevlist(&l, "/db/path"), 0);
  // The order is not that of the calls above: SKSHOW was set before DBDATE but comes after it.
  // LC_TIME is set too, yet is left out here.
  EXPECT_EQ(entries(l), (std::vector<std::string>{"DBPATH=/db/path", "DBDATE=Y4MD-",
                                                  "CLIENT_LOCALE=C", "DALTRIXSTACKSIZE=64", "SKSHOW=1",
                                                  "DB_LOCALE=en_US.819"}));
  _osfreevlist(&l);
  EXPECT_EQ(l.count, 0);
  // DBNLS 1: every locale variable that is set, DBNLS itself among them.
  env("DBNLS", "1");
  // The freed list is passed again without new initialisation, with its count at 0. An empty path
  // still yields a DBPATH entry.
  ASSERT_EQ(_oscpevlist(&l, ""), 0);
  EXPECT_EQ(entries(l), (std::vector<std::string>{"DBPATH=", "DBDATE=Y4MD-", "CLIENT_LOCALE=C",
                                                  "DALTRIXSTACKSIZE=64",
                                                  "SKSHOW=1", "DB_LOCALE=en_US.819", "DBNLS=1",
                                                  "LC_TIME=de_DE.819"}));
  _osfreevlist(&l);
}

TEST_F(EnvLists, SessionList) {
  dlx_envlist_t l{DLX_SESSION_LIST_CAP, nullptr, nullptr};
  unsetenv("TZ");
  env("OPT_GOAL", "-1");
  env("TZ", "UTC");
  env("DBTIME", "%H");
  ASSERT_EQ(_oscsevlist(&l), 0);
  // Set as OPT_GOAL, TZ, DBTIME, but listed in the reverse order.
  EXPECT_EQ(entries(l), (std::vector<std::string>{"DBTIME=%H", "TZ=UTC", "OPT_GOAL=-1"}));
  _osfreevlist(&l);
  unsetenv("OPT_GOAL");
  unsetenv("TZ");
  unsetenv("DBTIME");
  ASSERT_EQ(_oscsevlist(&l), 0);
  // With none of the three set, the call still succeeds and the list is empty.
  EXPECT_EQ(l.count, 0);
  _osfreevlist(&l);
  EXPECT_EQ(_osfreevlist(nullptr), nullptr);
}

}  // namespace
