// Display texts of attribute names and values without a catalog: the
// English texts of the tables; other texts go to the resource layer.
#include <cbx/i18n.h>
#include <qev/i18n.h>

#include "cbx_test_util.h"

namespace {

TEST(I18n, TablesAndPassOn) {
  struct {
    const char* (*fn)(const char*);
    const char* in;
    const char* want;
  } cases[] = {
      {i18n_cbxval, "HpOS", "HP-UX"},
      {i18n_cbxval, "Windows NT Server on Alpha", "Windows NT Server for Alpha"},
      {i18n_cbxval, "Solaris", "Solaris"},
      {i18n_cbxval, "Yes", "Yes"},
      {i18n_cbxval, "No", "No"},
      {i18n_cbxval, "Label", "Label"},
      {i18n_cbxattr, "CPUs", "CPUs"},
      {i18n_cbxattr, "zip/postal code", "zip/postal code"},
  };
  for (auto& c : cases) EXPECT_STREQ(c.fn(c.in), c.want) << c.in;
  // Not in the tables (the comparison is exact): the resource layer's.
  EXPECT_STREQ(i18n_cbxval("hpos"), i18n_qevval("hpos"));
  EXPECT_STREQ(i18n_cbxattr("name"), i18n_qevattr("name"));
}

}  // namespace
