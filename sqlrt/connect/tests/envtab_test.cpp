// The environment table: explicit values, the process environment and the
// registry environment, by kind; the value block's layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>

#include "env_fixture.h"
#include "ntshim/hivecfg.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/envtab.h"

namespace reg = ntshim::reg;

namespace {

class EnvTable : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  envtest::ClearedSettings settings;
  void TearDown() override {
    env_set_registry_only(0);
    for (const char* n : {"DBDATE", "DELIMIDENT", "DBTEMP", "NTSTACK_ENV_OTHER", "DBPATH"})
      unsetenv(n);
  }
  static void user_value(const char* name, const char* value) { envtest::registry_value(name, value); }
  static std::string get(const char* name) {
    const char* v = dlx_getenv(name);
    return v ? v : "<null>";
  }
};

TEST_F(EnvTable, RowsPointIntoTheExplicitBlock) {
  auto* b = reinterpret_cast<unsigned char*>(env_explicit_block());
  struct Row {
    int i;
    const char* name;
    int32_t kind, maximum, offset;
  } rows[] = {{0, "DALTRIXDIR", 0, 255, 355}, {1, "DALTRIXSERVER", 0, 19, 0},
              {9, "WIN32PASS", 3, 19, 1162},  {15, "DBANSIWARN", 4, 1, 354},
              {16, "DELIMIDENT", 1, 4, 1120}, {17, "DBPATH", 0, 129, 19},
              {52, "NODEFDAC", 0, 4, 1871}};
  for (const Row& r : rows) {
    EXPECT_STREQ(env_table[r.i].name, r.name);
    EXPECT_EQ(env_table[r.i].kind, r.kind) << r.name;
    EXPECT_EQ(env_table[r.i].maximum, r.maximum) << r.name;
    EXPECT_EQ(static_cast<unsigned char*>(env_table[r.i].value) - b, r.offset) << r.name;
  }
  // Programs write the login record directly: a value at DBPATH's offset is
  // what the lookup gives.
  std::memcpy(b + 19, "//srv", 6);
  EXPECT_EQ(get("DBPATH"), "//srv");
}

TEST_F(EnvTable, PutAndLookUpByKind) {
  struct Case {
    const char* put;
    int32_t rc;
    const char* name;
    const char* value;  // null: unset
  } cases[] = {
      {"DBDATE=Y4MD-", 0, "dbdate", "Y4MD-"},       // names ignore case
      {"DBDATE=Y4MD-x", -1, "DBDATE", "Y4MD-"},     // 6 characters: refused, kept
      {"DBDATE=", 0, "DBDATE", nullptr},            // empty clears
      {"DELIMIDENT=yes", 0, "DELIMIDENT", "y"},
      {"DELIMIDENT=maybe", -1, "DELIMIDENT", "y"},
      {"DELIMIDENT", 0, "DELIMIDENT", nullptr},     // no "=": empty, counts as n
      {"DBANSIWARN=Y", 0, "DBANSIWARN", "y"},
      {"DBANSIWARN=n", 0, "DBANSIWARN", nullptr},
      {"WIN32HOST=h1", 0, "WIN32HOST", "h1"},
      {"WIN32HOST=0123456789012345678", -1, "WIN32HOST", "h1"},
      {"", -1, "DBDATE", nullptr},
  };
  for (const Case& c : cases) {
    std::string text = c.put;
    EXPECT_EQ(dlx_putenv(text.empty() ? nullptr : text.data()), c.rc) << c.put;
    const char* v = dlx_getenv(c.name);
    if (c.value) {
      ASSERT_NE(v, nullptr) << c.put;
      EXPECT_STREQ(v, c.value) << c.put;
    } else {
      EXPECT_EQ(v, nullptr) << c.put << " gave " << v;
    }
  }
  // The byte of a Y/N character has no terminator after it: DALTRIXDIR
  // begins at the next byte.
  std::string dir = "DALTRIXDIR=/opt/dx";
  ASSERT_EQ(dlx_putenv(dir.data()), 0);
  std::string yes = "DBANSIWARN=Y";
  ASSERT_EQ(dlx_putenv(yes.data()), 0);
  EXPECT_EQ(get("DALTRIXDIR"), "/opt/dx");
  EXPECT_EQ(get("_dltx_unknown_name_"), "<null>");
}

TEST_F(EnvTable, PointerKindKeepsTheCallersText) {
  static char text[] = "CLIENT_LOCALE=en_US.8859-1";
  ASSERT_EQ(dlx_putenv(text), 0);
  const char* v = dlx_getenv("CLIENT_LOCALE");
  EXPECT_EQ(v, text + 14);  // not a copy
  user_value("CLIENT_LOCALE", "de_DE.8859-1");
  EXPECT_EQ(dlx_getenv("CLIENT_LOCALE"), text + 14);
  static char empty[] = "CLIENT_LOCALE=";
  ASSERT_EQ(dlx_putenv(empty), 0);
  env_set_registry_only(1);
  EXPECT_EQ(get("CLIENT_LOCALE"), "de_DE.8859-1");  // the registry shows again
}

TEST_F(EnvTable, Win32OptionsRowAndProcessWideBuffer) {
  std::string t = "WIN32OPTIONS=x";
  ASSERT_EQ(dlx_putenv(t.data()), 0);
  EXPECT_EQ(get("WIN32OPTIONS"), "x");
  int32_t known = 1;
  EXPECT_STREQ(env_table_lookup("WIN32OPTIONS", &known), "x");
  EXPECT_EQ(known, 0);
  std::memcpy(env_explicit_block()->bytes + 1221, "row", 4);  // the login record
  EXPECT_EQ(get("WIN32OPTIONS"), "row");
  std::string longer = "WIN32OPTIONS=01234567890123456789";
  EXPECT_EQ(dlx_putenv(longer.data()), -1);
}

TEST_F(EnvTable, SourcesInOrder) {
  // Registry only: the process environment is not read for table
  // variables; names outside the table always read it.
  user_value("DBDATE", "DMY4/");
  user_value("DELIMIDENT", "Y");
  setenv("DBDATE", "MDY4-", 1);
  setenv("DBTEMP", "/tmp/p", 1);
  setenv("NTSTACK_ENV_OTHER", "other", 1);
  env_set_registry_only(1);
  EXPECT_EQ(get("DBDATE"), "DMY4/");
  EXPECT_EQ(get("DBTEMP"), "<null>");  // set only in the process environment
  EXPECT_EQ(get("NTSTACK_ENV_OTHER"), "other");
  EXPECT_EQ(get("DELIMIDENT"), "y");
  // With the process environment: it comes before the registry.
  env_set_registry_only(0);
  EXPECT_EQ(get("DBDATE"), "MDY4-");
  EXPECT_EQ(get("DBTEMP"), "/tmp/p");
  setenv("DELIMIDENT", "n", 1);
  EXPECT_EQ(get("DELIMIDENT"), "<null>");  // an explicit no hides the registry
  // A process value is taken as it is, also when longer than the row.
  setenv("DBDATE", "MDY4-long", 1);
  EXPECT_EQ(get("DBDATE"), "MDY4-long");
  // The program's explicit value comes first of all; its N hides the rest.
  std::string d = "DBDATE=Y2MD.";
  ASSERT_EQ(dlx_putenv(d.data()), 0);
  EXPECT_EQ(get("DBDATE"), "Y2MD.");
  unsetenv("DELIMIDENT");
  std::string n = "DELIMIDENT=N";
  ASSERT_EQ(dlx_putenv(n.data()), 0);
  EXPECT_EQ(get("DELIMIDENT"), "<null>");
  // Server settings come from explicit values only.
  user_value("WIN32PASS", "secret");
  setenv("WIN32PASS", "secret", 1);
  EXPECT_EQ(get("WIN32PASS"), "<null>");
  unsetenv("WIN32PASS");
}

TEST_F(EnvTable, SetPairAndOtherNames) {
  EXPECT_EQ(env_set_pair("DBMONEY", "$."), 0);
  EXPECT_EQ(get("DBMONEY"), "$.");
  EXPECT_EQ(env_set_pair("DBMONEY", "01234567890123456789"), -2);
  EXPECT_EQ(get("DBMONEY"), "$.");
  EXPECT_EQ(env_set_pair("NTSTACK_ENV_OTHER", "viaput"), 0);
  EXPECT_STREQ(std::getenv("NTSTACK_ENV_OTHER"), "viaput");
  unsetenv("NTSTACK_ENV_OTHER");
}

}  // namespace

namespace {

// DALTRIXDIR from the program's own directory: a copy of this test program
// placed in .../bin/, .../LIB/ or elsewhere, run with an empty registry.
TEST(EnvTableProgram, DirectoryOfTheProgram) {
  if (const char* out = std::getenv("NTSTACK_ENV_PRINT")) {
    const char* v = dlx_getenv("DALTRIXDIR");
    FILE* f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(v ? v : "<null>", f);
    std::fclose(f);
    return;
  }
  ntshim::TempRoot root;
  char t[] = "/tmp/sqlrt_envprog.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string base = t;
  struct Case {
    const char* where;
    std::string want;
  } cases[] = {{"prog/bin/", base + "/prog"}, {"prog/LIB/", base + "/prog"},
               {"prog/", "<null>"}, {"prog/bin/x/", "<null>"}};
  // The process environment's DALTRIXDIR is kept.
  {
    std::string dir = base + "/prog/bin/";
    std::string out = base + "/out.txt";
    std::string cmd = "mkdir -p '" + dir + "' && cp /proc/" + std::to_string(getpid()) +
                      "/exe '" + dir + "t' && DALTRIXDIR=/mine NTSTACK_ENV_PRINT='" + out + "' '" +
                      dir + "t' --gtest_filter=EnvTableProgram.* >/dev/null && rm -f '" + dir + "t'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "/mine");
  }
  for (const Case& c : cases) {
    std::string dir = base + "/" + c.where;
    std::string out = base + "/out.txt";
    std::string cmd = "mkdir -p '" + dir + "' && cp /proc/" + std::to_string(getpid()) +
                      "/exe '" + dir + "t' && env -u DALTRIXDIR NTSTACK_ENV_PRINT='" + out +
                      "' '" + dir + "t' --gtest_filter=EnvTableProgram.* >/dev/null && rm -f '" +
                      dir + "t'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.where;
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.want) << c.where;
  }
  ASSERT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
}

}  // namespace
