#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ntshim/root.h"
#include "ntshim/testroot.h"

TEST(ShimRoot, DefaultWhenUnsetAndPathsUnderRoot) {
  {
    ntshim::TempRoot r;
    EXPECT_EQ(ntshim::root(), r.dir());
    std::string p = ntshim::path("registry/hklm/key");
    EXPECT_EQ(p, r.dir() + "/registry/hklm/key");
    struct stat st;
    ASSERT_EQ(stat((r.dir() + "/registry/hklm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  unsetenv("NTSHIM_ROOT");
  EXPECT_EQ(ntshim::root(), std::string(ntshim::kDefaultRoot));
}

TEST(ShimRoot, RefusesEscapingPaths) {
  ntshim::TempRoot r;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", ".."})
    EXPECT_EQ(ntshim::path(bad), "") << bad;
  EXPECT_NE(ntshim::path("a/..b/c"), "");
}
