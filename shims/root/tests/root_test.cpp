/*
 * Checks how the shim root is found, how paths below it are built and refused, and what failures
 * report. Each test builds a TempRoot, which points $NTSHIM_ROOT at a fresh directory and puts the
 * old value back at the end of its scope. The environment and the working directory belong to the
 * whole process, so a test that changes directory must also go back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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
  // The TempRoot above has just restored whatever value the runner had, so the variable must be
  // removed here for the default to show.
  unsetenv("NTSHIM_ROOT");
  EXPECT_EQ(ntshim::root(), std::string(ntshim::kDefaultRoot));
}

TEST(ShimRoot, RefusesEscapingPaths) {
  ntshim::TempRoot r;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", ".."})
    EXPECT_EQ(ntshim::path(bad), "") << bad;
  // Only a component that is exactly ".." is refused; "..b" is an ordinary name.
  EXPECT_NE(ntshim::path("a/..b/c"), "");
}

// A relative root is taken against the working directory where it is first
// seen, and stays so when the process changes directory.
TEST(ShimRoot, RelativeRootIsMadeAbsoluteOnce) {
  ntshim::TempRoot r;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(r.dir().c_str()), 0);
  setenv("NTSHIM_ROOT", "./sub/../shim/", 1);
  EXPECT_EQ(ntshim::root(), r.dir() + "/shim");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(ntshim::root(), r.dir() + "/shim");
  EXPECT_EQ(ntshim::path("eventlog/x.log"), r.dir() + "/shim/eventlog/x.log");
  ASSERT_EQ(chdir(old), 0);
}

// What blocks a directory is named with its path and the cause.
TEST(ShimRoot, FailuresNameThePathAndTheCause) {
  ntshim::TempRoot r;
  std::string file = r.dir() + "/file";
  std::ofstream(file) << "x";
  std::string why;
  EXPECT_FALSE(ntshim::make_dirs(file + "/a/b", 0700, &why));
  EXPECT_EQ(why, file + " is not a directory");
  EXPECT_FALSE(ntshim::make_dirs(file, 0700, &why));
  EXPECT_EQ(why, file + " is not a directory");
  // The parent to create is now file/eventlog: mkdir meets the file itself, and the message must
  // name that component, not the deeper one.
  setenv("NTSHIM_ROOT", file.c_str(), 1);
  EXPECT_EQ(ntshim::path("eventlog/x.log", &why), "");
  EXPECT_EQ(why, file + " is not a directory");
  EXPECT_EQ(ntshim::path("../x", &why), "");
  EXPECT_NE(why.find("leaves the shim root"), std::string::npos) << why;
  // Root is not bound by permission bits, so the mkdir would succeed there.
  if (geteuid() != 0) {
    std::string ro = r.dir() + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    EXPECT_FALSE(ntshim::make_dirs(ro + "/x", 0700, &why));
    EXPECT_EQ(why, ro + "/x: Permission denied");
  }
}
