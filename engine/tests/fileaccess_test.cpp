// The file access layer: status by path kind, drive-relative paths, the
// trailing-dot and letter-case rules, the last component of a path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "xfer/xfer.h"

namespace {

class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.dir() + "/c";
    mkdir(dir_.c_str(), 0755);
    ASSERT_TRUE(ntshim::files::set_drive('C', dir_));
    std::ofstream(dir_ + "/foo") << "x";
    mkdir((dir_ + "/Dir").c_str(), 0755);
  }
  ntshim::TempRoot root_;
  std::string dir_;
};

TEST_F(FileAccess, StatusByPathKind) {
  asm_stat st;
  for (const char* root : {"C:", "C:\\", "C:\\.\\"}) {
    ASSERT_EQ(getstats(root, &st), 0) << root;
    EXPECT_EQ(st.attributes, 0x10000000u) << root;
    EXPECT_STREQ(st.name, root[2] == '\\' && root[3] == '.' ? "C:\\" : root) << root;
  }
  EXPECT_EQ(getstats("Q:\\", &st), -1);  // no such drive directory
  ASSERT_EQ(getstats("/", &st), 0);
  EXPECT_EQ(st.attributes, 0x90000000u);
  ASSERT_EQ(getstats("C:foo", &st), 0);  // C:\foo, not the drive's current directory
  EXPECT_STREQ(st.name, "foo");
  EXPECT_EQ(getstats("C:\\foo.", &st), 0);  // a trailing dot is cut
  EXPECT_EQ(getstats("C:\\FOO", &st), -1);  // the entry's letter case differs
  EXPECT_EQ(getstats("C:\\f*", &st), -1);   // a wildcard does not stat
  EXPECT_EQ(getstats("C:\\missing", &st), -1);
  ASSERT_EQ(getstats("C:\\Dir\\", &st), 0);
  EXPECT_TRUE(st.attributes & 0x10u);
  EXPECT_EQ(getstats("REGISTRY:\\x", &st), -1);
  EXPECT_EQ(getstats("REPAIRDISK:\\x", &st), -1);
}

TEST_F(FileAccess, StatusFunctionTable) {
  EXPECT_EQ(find_getstatfunc("/"), root_getstats);
  EXPECT_EQ(find_getstatfunc("C:\\"), drive_getstats);
  EXPECT_EQ(find_getstatfunc("C:\\x"), dos_getstats);
  EXPECT_EQ(find_getstatfunc("REGISTRY:\\HKLM"), reg_getstats);
  EXPECT_EQ(find_getstatfunc("REPAIRDISK:\\"), repairdisk_getstats);
  EXPECT_EQ(find_getstatfunc("\\\\host\\share"), dos_getstats);
}

TEST_F(FileAccess, LastComponent) {
  struct Case {
    const char* path;
    const char* child;
    int32_t len;
  } cases[] = {{"C:\\dir\\", "dir", 4}, {"C:\\", "", 0}, {"C:name", "name", 5}, {"C:\\a\\b", "b", 2}, {"plain", "", 0}};
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(DOSGetPathChild(c.path, out), c.len) << c.path;
    EXPECT_STREQ(out, c.child) << c.path;
  }
}

}  // namespace
