// The runtime's built-in class table, comparisons with trailing blanks
// under the client locale's collation, and the database-name helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../values/tests/child_process.h"
#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/locglue.h"
#include "sqlrt/ntfile.h"

namespace {

TEST(ClassTable, BuiltInContents) {
  // The test process runs without DBNLS: the built-in table.
  struct Case {
    int byte;
    unsigned bits;
  } cases[] = {
      {'A', SQ_CT_UPPER | SQ_CT_HEXLETTER}, {'G', SQ_CT_UPPER}, {'f', SQ_CT_LOWER | SQ_CT_HEXLETTER},
      {'z', SQ_CT_LOWER},                   {'5', SQ_CT_DIGIT}, {' ', SQ_CT_SPACE | SQ_CT_PRINT},
      {'\t', SQ_CT_SPACE | SQ_CT_CNTRL},    {'\r', SQ_CT_SPACE | SQ_CT_CNTRL},
      {1, SQ_CT_CNTRL},                     {127, SQ_CT_CNTRL}, {'!', SQ_CT_PUNCT},
      {'~', SQ_CT_PUNCT},                   {128, SQ_CT_LOWER}, {150, SQ_CT_LOWER},
      {173, SQ_CT_LOWER},                   {174, SQ_CT_PUNCT}, {200, SQ_CT_PUNCT},
      {255, SQ_CT_PUNCT},
  };
  ASSERT_EQ(dbnls_mode(), 0);
  EXPECT_EQ(sq_ctype[0], 0);  // end of file
  for (const Case& c : cases) EXPECT_EQ(sq_ctype[c.byte + 1], c.bits) << c.byte;
  EXPECT_EQ(sq_lowertab['Q'], 'q');
  EXPECT_EQ(sq_uppertab['q'], 'Q');
  EXPECT_EQ(sq_lowertab[0xC9], 0xC9);  // only A-Z and a-z map
  EXPECT_EQ(rldctype(), 0);
}

TEST(Collation, TrailingBlanksAndEmptyTexts) {
  // In the byte-order C locale and in a locale with collation rules (in a
  // child: glibc keeps what it read for a locale under LOCPATH).
  childtest::in_child({}, [] {
    for (const char* loc : {"C", "en_US.UTF-8"}) {
      locale_handle* h = nc_locale_open(loc);
      if (!h) {
        ADD_FAILURE() << "no locale " << loc;
        continue;
      }
      SCOPED_TRACE(loc);
      int32_t err = 7;
      EXPECT_EQ(loc_collate_cmp(h, "abc", 3, "abc   ", 6, &err), 0);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(loc_collate_cmp(h, "", 0, "   ", 3, &err), 0);
      EXPECT_LT(loc_collate_cmp(h, "", 0, "a", 1, &err), 0);
      EXPECT_GT(loc_collate_cmp(h, "b", 1, "a ", 2, &err), 0);
      // A tab is not a blank: it counts.
      EXPECT_NE(loc_collate_cmp(h, "abc", 3, "abc\t", 4, &err), 0);
      nc_locale_close(h);
    }
  });
}

TEST(Collation, LocaleOrderAndWideBlanks) {
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "load");
    int32_t err = 0;
    // Case is secondary in the en_US order: "b" sorts after "A", before "C".
    k.expect(loc_collate_cmp(ncx_env, "b", 1, "A", 1, &err) > 0, "b after A");
    k.expect(loc_collate_cmp(ncx_env, "b", 1, "C", 1, &err) < 0, "b before C");
    // A trailing ideographic space is a blank of this locale.
    k.eq(loc_collate_cmp(ncx_env, "x\xe3\x80\x80", 4, "x", 1, &err), 0, "wide blank");
    k.eq(err, 0, "status");
    k.eq(loc_collate_cmp(ncx_env, "\xff", 1, "x", 1, &err), 0, "invalid gives 0");
    k.eq(err, LOC_E_NOCONV, "-202");
    k.eq(loc_wc_in_range('b', 'a', 'c'), 1, "in range");
    k.eq(loc_wc_in_range('B', 'a', 'c'), 1, "B between a and c by collation");
    k.eq(loc_wc_in_range('d', 'a', 'c'), 0, "out of range");
    const char* names[] = {"zeta", "Beta", "alpha", "beta"};
    std::qsort(names, 4, sizeof names[0], loc_dbname_cmp);
    k.eq(std::string(names[0]), std::string("alpha"), "first");
    k.eq(std::string(names[3]), std::string("zeta"), "last");
  });
}

TEST(DbNames, UniqAndDownshift) {
  char a1[] = "a", a2[] = "a", b[] = "b";
  char* names[] = {a1, a2, b};
  EXPECT_EQ(loc_dbname_uniq(names, 3), 2);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "b");
  const char* sorted[] = {"x", "y", "z"};
  std::qsort(sorted, 3, sizeof sorted[0], loc_dbname_cmp);
  EXPECT_STREQ(sorted[0], "x");
  os_lasterr = 0;
  EXPECT_EQ(loc_downshift(nullptr), -1);
  EXPECT_EQ(os_lasterr, OS_E_NOARG);
  char id[] = "MyTable";
  EXPECT_EQ(loc_downshift(id), 0);
  EXPECT_EQ(os_lasterr, 0);
  EXPECT_STREQ(id, "mytable");
}

}  // namespace
