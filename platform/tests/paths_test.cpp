/*
 * Checks the path, file and string helpers of hostbase and ntshim against a real directory tree.
 * The Paths fixture builds a small tree with mixed-case names and makes it the current directory,
 * so its tests can pass relative names in the wrong case and expect the spelling on disk back. The
 * StringHelpers and Mkstemp tests do without that fixture. The Mkstemp test forks, because the
 * names it expects depend on a counter shared by the whole process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace {

namespace fs = std::filesystem;

class Paths : public testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because results are compared with d_ as text: a symlink in the temporary path
    // would make equal directories differ.
    d_ = fs::canonical(root_.dir()).string() + "/Top";
    fs::create_directories(d_ + "/Sub");
    std::ofstream(d_ + "/file.txt") << "x";
    std::ofstream(d_ + "/Sub/Inner.C") << "y";
    old_ = fs::current_path();
    fs::current_path(d_);
  }
  // Runs before root_ is destroyed, so the process has already left the tree by then.
  void TearDown() override { fs::current_path(old_); }
  ntshim::TempRoot root_;
  std::string d_;
  fs::path old_;
};

TEST_F(Paths, FullpathForms) {
  EXPECT_STREQ(fullpath("/"), "/");
  // Only the prefix is upper-cased; the lower-case x after it stays as given.
  EXPECT_STREQ(fullpath("registry:\\HKLM\\x"), "REGISTRY:\\HKLM\\x");
  EXPECT_STREQ(fullpath("RepairDisk:\\"), "REPAIRDISK:\\");
  char out[HB_PATH_MAX];
  EXPECT_STREQ(fullpath2("registry:\\x", out, sizeof out, HB_FULLPATH_DIR), "REGISTRY:\\x:\\");

  EXPECT_EQ(std::string(fullpath("sub/../FILE.TXT")), d_ + "/file.txt");
  EXPECT_EQ(std::string(fullpath("SUB/inner.c")), d_ + "/Sub/Inner.C");
  EXPECT_EQ(std::string(fullpath("./sub//./")), d_ + "/Sub");
  // Both a missing directory and a missing last component give null: the whole path has to exist.
  EXPECT_EQ(fullpath("nodir/file.txt"), nullptr);
  EXPECT_EQ(fullpath("missing.txt"), nullptr);
  EXPECT_EQ(std::string(fullpath((d_ + "/SUB").c_str())), d_ + "/Sub");
  // Directory form.
  EXPECT_EQ(std::string(fullpath2("sub", out, sizeof out, HB_FULLPATH_DIR)), d_ + "/Sub/");
  // The flag adds a slash to directories only; a regular file keeps its plain path.
  EXPECT_EQ(std::string(fullpath2("file.txt", out, sizeof out, HB_FULLPATH_DIR)), d_ + "/file.txt");
  // Too little room.
  EXPECT_EQ(fullpath2("file.txt", out, 4, 0), nullptr);
  // The current directory is never changed.
  EXPECT_EQ(fs::current_path().string(), d_);
}

TEST_F(Paths, DriveNamesGoThroughTheDriveTable) {
  ASSERT_TRUE(ntshim::files::set_drive('d', d_));
  EXPECT_EQ(std::string(fullpath("D:\\SUB\\inner.c")), d_ + "/Sub/Inner.C");
  EXPECT_EQ(std::string(fullpath("d:sub")), d_ + "/Sub");
  struct stat st;
  EXPECT_EQ(vdstat("D:", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Q has no drive set, so it falls back to drive_q under the test root. This is a mapping of text
  // only: x/y does not exist.
  EXPECT_EQ(ntshim::files::map_path("Q:\\x\\y"), root_.dir() + "/files/drive_q/x/y");
  EXPECT_EQ(ntshim::files::map_path("rel\\name"), "rel/name");
  EXPECT_EQ(ntshim::files::drive_root('1'), "");
}

TEST_F(Paths, ResolveCaseAndRealName) {
  char out[HB_PATH_MAX];
  EXPECT_EQ(resolveCase((d_ + "/sub/INNER.c").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), d_ + "/Sub/Inner.C");
  // A trailing slash survives the case correction.
  EXPECT_EQ(resolveCase((d_ + "/sub/").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), d_ + "/Sub/");
  EXPECT_EQ(resolveCase((d_ + "/nope/x").c_str(), out, sizeof out), 0);
  EXPECT_EQ(resolveCase("relative", out, sizeof out), 0);
  EXPECT_EQ(resolveCase((d_ + "/Sub").c_str(), out, 5), 0);
  char name[256];
  EXPECT_EQ(real_name("SUB", name), 1);
  EXPECT_STREQ(name, "Sub");
  // "." yields the directory's own name, here Top, which SetUp made current.
  EXPECT_EQ(real_name(".", name), 1);
  EXPECT_STREQ(name, "Top");
  EXPECT_EQ(real_name("none", name), 0);
}

TEST_F(Paths, StatAndStatfs) {
  struct stat st;
  EXPECT_EQ(vdstat("Sub/", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(vdstat("file.txt/", &st), 0);  // one trailing separator is dropped
  EXPECT_EQ(vdstat("none", &st), -1);
  EXPECT_EQ(errno, ENOENT);

  hb_statfs_rec r;
  static_assert(sizeof(hb_statfs_rec) == 28, "seven 32-bit fields");
  ASSERT_EQ(hb_statfs("REGISTRY:\\", &r), 0);
  EXPECT_EQ(r.f_type, 0);
  EXPECT_EQ(r.f_bsize, 2147483647);
  EXPECT_EQ(r.f_bavail, 2147483647);
  EXPECT_EQ(r.f_blocks, 0);
  EXPECT_EQ(r.f_bfree, 0);
  ASSERT_EQ(hb_statfs(nullptr, &r), 0);
  EXPECT_GT(r.f_bsize, 0);
  EXPECT_GT(r.f_blocks, 0);
  EXPECT_LE(r.f_bavail, r.f_blocks);
  hb_statfs_rec f;
  int fd = open("file.txt", O_RDONLY);
  ASSERT_EQ(hb_fstatfs(fd, &f), 0);
  close(fd);
  // r still holds the answer for the null path. Total bytes are compared, widened to 64 bits first
  // because blocks times block size can exceed a 32-bit field.
  EXPECT_EQ(static_cast<int64_t>(f.f_blocks) * f.f_bsize, static_cast<int64_t>(r.f_blocks) * r.f_bsize);
  EXPECT_EQ(hb_fstatfs(-1, &f), -1);
  // Cleared so that the value checked below must come from this call and not from an earlier
  // failure.
  errno = 0;
  EXPECT_EQ(hb_statfs((d_ + "/none/x").c_str(), &r), -1);
  EXPECT_EQ(errno, 6);
}

TEST_F(Paths, OpenDefaults) {
  // A mode of 0 still creates a usable file: the check below expects 0600. Close-on-exec is set
  // although the flags do not ask for it.
  int fd = vdopen("made", O_RDWR | O_CREAT | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat("made", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vdopen("made", O_RDWR | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  // Fixes the mask so the result does not depend on the caller's: 0644 with 022 masked out stays
  // 0644, while an inherited 077 would leave 0600.
  umask(022);
  fd = vdopen("made644", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(fd);
  ASSERT_EQ(stat("made644", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  errno = 0;
  EXPECT_EQ(vdfopen("nodir/x", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vdfopen("file.txt", "bad-mode"), nullptr);
  EXPECT_EQ(errno, 2);  // 22 from the C library becomes 2
  FILE* f = vdfopen("file.txt", "r");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(hb_getdtablesize(), 256);
}

TEST(StringHelpers, EndCopies) {
  char b[16];
  char* e = endstrcpy(b, "abc");
  EXPECT_EQ(e, b + 3);
  EXPECT_STREQ(b, "abc");
  // The filler makes an untouched byte visible: after copying 3 characters, b[3] must still be
  // '#'.
  std::memset(b, '#', sizeof b);
  e = endstrncpy(b, "abcdef", 3);
  EXPECT_EQ(e, b + 3);
  EXPECT_EQ(b[3], '#');  // left unterminated
  // With a source shorter than the limit the copy is terminated, and the result points at that
  // terminator.
  e = endstrncpy(b, "ab", 8);
  EXPECT_EQ(e, b + 2);
  EXPECT_STREQ(b, "ab");
}

TEST(StringHelpers, SyserrorAndTime) {
  EXPECT_STREQ(nt_syserror(2), std::strerror(2));
  EXPECT_STREQ(nt_syserror(99999), "unknown error 99999 (0x1869f)");
  // Starts from nonzero fields, so the zero in tv_usec shows that the call wrote it.
  hb_timeval tv{1, 1};
  EXPECT_EQ(hb_gettimeofday(&tv), 0);
  EXPECT_EQ(tv.tv_usec, 0);
  EXPECT_LE(std::abs(static_cast<long>(tv.tv_sec) - static_cast<long>(time(nullptr))), 2);
  static_assert(sizeof(hb_timeval) == 8, "two 32-bit fields");
}

TEST(Mkstemp, OwnerOnlyExclusiveAndCounted) {
  ntshim::TempRoot root;
  // The counter is process-wide: look at the first names in a fresh child.
  pid_t p = fork();
  // The child leaves through _exit, so it neither runs root's destructor nor returns into the test
  // runner. Exit codes: 1 for a wrong first name, 2 for wrong permissions, 3 for a taken name not
  // skipped.
  if (p == 0) {
    std::string t = root.dir() + "/aXXXX";
    int fd = hb_mkstemp(t.data());
    if (fd < 0 || t != root.dir() + "/a0001") _exit(1);
    struct stat st;
    fstat(fd, &st);
    if ((st.st_mode & 0777) != 0600) _exit(2);
    // Taken names are skipped.
    std::ofstream(root.dir() + "/b0002") << "";
    std::string u = root.dir() + "/bXXXX";
    int fd2 = hb_mkstemp(u.data());
    // The first call used 1, so the next candidate is b0002; that file exists, which moves the
    // result on to b0003.
    if (fd2 < 0 || u != root.dir() + "/b0003") _exit(3);
    _exit(0);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);

  // Every name of the template taken: -1 with errno 17.
  for (int i = 0; i < 256; ++i) {
    // Two hex digits give 256 names, c00 to cff, which exhausts the template cXX used below.
    char n[8];
    std::snprintf(n, sizeof n, "c%02x", i);
    std::ofstream(root.dir() + "/" + n) << "";
  }
  std::string t = root.dir() + "/cXX";
  errno = 0;
  EXPECT_EQ(hb_mkstemp(t.data()), -1);
  EXPECT_EQ(errno, 17);
  char empty[] = "";
  EXPECT_EQ(hb_mkstemp(empty), -1);
  EXPECT_EQ(errno, 17);
  // A link planted at a name is never followed.
  std::string target = root.dir() + "/target";
  // Without any X the name itself is the only candidate. The link dangles, so an open that
  // followed it would create target, which the last check rules out.
  std::string l = root.dir() + "/plain";
  ASSERT_EQ(symlink(target.c_str(), l.c_str()), 0);
  EXPECT_EQ(hb_mkstemp(l.data()), -1);
  EXPECT_FALSE(fs::exists(target));
}

TEST(Mkstemp, TempName) {
  char* n = mk_tempname("/var/tmp", "cbx");
  std::string s = n;
  free(n);
  // The last six characters vary between calls, so only the length, the fixed prefix and the kind
  // of characters can be checked.
  ASSERT_EQ(s.size(), std::string("/var/tmp/cbx.XXXXXX").size());
  EXPECT_EQ(s.rfind("/var/tmp/cbx.", 0), 0u);
  // The cast is needed because isalnum is undefined for negative char values.
  for (char ch : s.substr(s.size() - 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << s;
  char* m = mk_tempname("/var/tmp", "cbx");
  EXPECT_NE(s, m);
  free(m);
}

}  // namespace
