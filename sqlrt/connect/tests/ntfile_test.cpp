// Path helpers and their status word, temporary names (one cycle, then
// refused; created exclusively), and the file calls with the run time's
// flags, error numbers and printed failure lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/core.h"
#include "sqlrt/ntfile.h"

namespace {

// The helper's text (freed), or "(null)".
std::string take(char* p) {
  // A null result becomes text so the tables can state it as an expected string; building a
  // std::string from null would be undefined.
  if (!p) return "(null)";
  std::string s(p);
  // The helpers hand over ownership of their result, so the text is copied into s first and the
  // original released here.
  cexp_free(p);
  return s;
}

// Scratch directory tied to a test's scope. The destructor also runs when an ASSERT leaves the
// test early, so files made so far are still removed.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp rewrites the six X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char t[] = "/tmp/sqlrt_ntfile.XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() {
    // If mkdtemp failed, path stayed empty and there is nothing to delete.
    if (!path.empty()) (void)std::system(("rm -rf '" + path + "'").c_str());
  }
};

// The rows pin how missing parts differ by helper: nt_path_join3 drops the separator with the
// directory ("n.x"), while gcatfpath keeps it ("/f", "/d/"). nt_basename cuts the suffix only at
// the very end, so "stores.dbs.old" stays whole.
TEST(PathHelpers, BuildAndSplit) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, which lets calls with
    // different arguments share one table.
    char* (*fn)();
    const char* want;
    int32_t status;
  } cases[] = {
      {"join3", [] { return nt_path_join3("/d", "n", ".x"); }, "/d/n.x", 0},
      {"join3 no dir", [] { return nt_path_join3(nullptr, "n", ".x"); }, "n.x", 0},
      {"join3 nothing", [] { return nt_path_join3("", nullptr, ""); }, "(null)", OS_E_NOTHING},
      {"cat", [] { return gcatfpath("/d", "f"); }, "/d/f", 0},
      {"cat no dir", [] { return gcatfpath(nullptr, "f"); }, "/f", 0},
      {"cat no file", [] { return gcatfpath("/d", nullptr); }, "/d/", 0},
      {"colon", [] { return nt_path_join_colon("a", "b"); }, "a:b", 0},
      {"colon missing", [] { return nt_path_join_colon("a", nullptr); }, "(null)", OS_E_NOARG},
      {"colon empty", [] { return nt_path_join_colon("", "b"); }, "(null)", OS_E_EMPTYARG},
      {"base", [] { return nt_basename("/a/b/stores.dbs", ".dbs"); }, "stores", 0},
      {"base suffix kept", [] { return nt_basename("/a/stores.dbs.old", ".dbs"); }, "stores.dbs.old", 0},
      {"base backslash", [] { return nt_basename("c:\\a\\f", nullptr); }, "f", 0},
      {"base no sep", [] { return nt_basename("f", nullptr); }, "f", 0},
      {"base empty part", [] { return nt_basename("/a/", nullptr); }, "(null)", OS_E_EMPTYPART},
      {"base only suffix", [] { return nt_basename("/a/.dbs", ".dbs"); }, "(null)", OS_E_EMPTYPART},
      {"base missing", [] { return nt_basename(nullptr, nullptr); }, "(null)", OS_E_NOARG},
      {"dir", [] { return gpathname("c:\\data\\db\\f"); }, "c:\\data\\db", 0},
      {"dir slash", [] { return gpathname("/usr/data/f"); }, "/usr/data", 0},
      {"dir root", [] { return gpathname("/f"); }, "/", 0},
      {"dir none", [] { return gpathname("f"); }, "(null)", OS_E_EMPTYPART},
      {"dir empty", [] { return gpathname(""); }, "(null)", OS_E_EMPTYARG},
  };
  for (const Case& c : cases) {
    // 99 is a marker: a row expecting status 0 passes only if the helper itself resets os_lasterr
    // on success.
    os_lasterr = 99;
    EXPECT_EQ(take(c.fn()), c.want) << c.what;
    EXPECT_EQ(os_lasterr, c.status) << c.what;
  }
}

TEST(PathHelpers, ListWalk) {
  const char* list = "a;;b;c";
  // nt_path_next advances this cursor through its address, so the order of the calls below
  // matters.
  const char* cur = list;
  EXPECT_EQ(take(nt_path_next(&cur)), "a");
  // The gap in ";;" yields an allocated empty string, not null, so a caller must end its loop on
  // null and not on empty text.
  EXPECT_EQ(take(nt_path_next(&cur)), "");
  EXPECT_EQ(take(nt_path_next(&cur)), "b");
  EXPECT_EQ(take(nt_path_next(&cur)), "c");
  EXPECT_EQ(take(nt_path_next(&cur)), "(null)");
  EXPECT_EQ(os_lasterr, OS_E_EMPTYARG);
  EXPECT_EQ(take(nt_path_next(nullptr)), "(null)");
  EXPECT_EQ(os_lasterr, OS_E_NOARG);
}

TEST(TempNames, SequenceAndOneCycle) {
  TempDir d;
  std::string pid = std::to_string(getpid() % 100000);
  // Pads to the five digits that fill XXXXX: process 42 gives "00042", and 1234567 was already cut
  // to "34567" by the remainder.
  pid.insert(0, 5 - pid.size(), '0');
  std::string t1 = d.path + "/tNNNXXXXX.tmp", t2 = t1;
  ASSERT_NE(nt_mktemp(t1.data()), nullptr);
  ASSERT_NE(nt_mktemp(t2.data()), nullptr);
  // The last nine characters are the five digits plus the four of ".tmp"; the template is filled
  // in place, so its length does not change.
  EXPECT_EQ(t1.substr(t1.size() - 9), pid + ".tmp");
  EXPECT_NE(t1, t2);  // the letters moved on
  char none[] = "no template";
  EXPECT_EQ(nt_mktemp(none), nullptr);
  EXPECT_EQ(os_lasterr, OS_E_NOTHING);
  EXPECT_EQ(nt_mktemp(nullptr), nullptr);
  EXPECT_EQ(os_lasterr, OS_E_NOARG);
  // Every name taken: one cycle of the 17576 sequences, then null.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      for (char c = 'a'; c <= 'z'; ++c) {
        // Spells the names that the template uNNNXXXXX can produce: three letters for NNN, then
        // the padded process number, 26 * 26 * 26 in total.
        std::string n = d.path + "/u" + a + b + c + pid;
        int fd = ::open(n.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
  std::string full = d.path + "/uNNNXXXXX";
  EXPECT_EQ(nt_mktemp(full.data()), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(nt_mktemp_open(full.data(), NT_O_WRONLY), -1);
  // One name freed: the exclusive create finds it.
  std::string freed = d.path + "/uqrs" + pid;
  // With a single name free, the result is known exactly wherever the letter sequence happens to
  // stand.
  ASSERT_EQ(::unlink(freed.c_str()), 0);
  std::string again = d.path + "/uNNNXXXXX";
  int fd = nt_mktemp_open(again.data(), NT_O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(again, freed);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
}

TEST(FileCalls, OpenReadWriteSeekStat) {
  TempDir d;
  std::string f = d.path + "/f";
  int h = nt_creat(f.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(nt_write(h, "hello world", 11), 11);
  EXPECT_EQ(nt_lseek(h, 6, 0), 6);
  EXPECT_EQ(nt_lseek(h, 0, 2), 11);
  // Cleared so that the EINVAL below must come from the seek with the bad origin 3.
  errno = 0;
  EXPECT_EQ(nt_lseek(h, 0, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nt_close(h), 0);
  // Exclusive create of an existing file fails.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nt_open(f.c_str(), NT_O_WRONLY | NT_O_CREAT | NT_O_EXCL), -1);
  std::fflush(stdout);
  // The printed code and errno are separate numbers: 80 in the line, EEXIST in errno. The source
  // position is part of the expected text too.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateFile(): w32ec=80 at L:\\oslib\\nt_filio:314\n");
  EXPECT_EQ(errno, EEXIST);
  // A missing file fails quietly with error number 2.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nt_open((d.path + "/none").c_str(), 0), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(errno, ENOENT);
  // Append goes to the end; "*" opens without the cache where it can.
  h = nt_open(("*" + f).c_str(), NT_O_APPEND);
  ASSERT_GE(h, 0);
  // Seeking 0 from the current position only reports it: 11, the file's length, before anything is
  // written.
  EXPECT_EQ(nt_lseek(h, 0, 1), 11);
  nt_close(h);
  h = nt_open(f.c_str(), 0);
  // Zero filling terminates the 11 bytes read, which the string comparison below relies on.
  char buf[32] = {};
  // Asking for 32 bytes of an 11-byte file is a short read, not an error.
  EXPECT_EQ(nt_read(h, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "hello world");
  struct stat st;
  // The 0x5A fill shows that nt_fstat really stores its fields: a link count left untouched would
  // not read as 0.
  std::memset(&st, 0x5A, sizeof st);
  ASSERT_EQ(nt_fstat(h, &st), 0);
  // The whole mode is compared, so it holds just the regular file bit and no permissions; a
  // directory gives 0x4000 below.
  EXPECT_EQ(st.st_mode, 0x8000u);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_nlink, 0u);
  nt_close(h);
  ASSERT_EQ(nt_stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);
  ASSERT_EQ(nt_stat(d.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0x4000u);
  // Overlapped calls at the record's position.
  h = nt_open(f.c_str(), NT_O_RDWR);
  nt_overlapped ov{};
  // Offset 6 skips "hello ", so five bytes give "world".
  ov.offset = 6;
  uint32_t done = 0;
  EXPECT_EQ(nt_read_ov(h, buf, 5, &done, &ov), 0);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  ov.offset = 0;
  EXPECT_EQ(nt_write_ov(h, "HELLO", 5, &done, &ov), 0);
  // Offset 100 lies past the 11 bytes, and the overlapped read reports that as a failure with a
  // printed line.
  ov.offset = 100;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nt_read_ov(h, buf, 5, &done, &ov), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ReadFile(): w32ec=38 at L:\\oslib\\nt_filio:723\n");
  EXPECT_EQ(errno, 6);
  nt_close(h);
  // Closing a handle that is not open: error number 9, nothing printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nt_close(987654), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(errno, EBADF);
  // Access, remove, rename, unlink.
  EXPECT_EQ(NT_access(d.path.c_str(), 0), 0);
  EXPECT_EQ(NT_access(f.c_str(), 6), 0);
  // Mode 3 is refused on the same file that just passed mode 6.
  EXPECT_EQ(NT_access(f.c_str(), 3), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(nt_readable(f.c_str()), 1);
  EXPECT_EQ(nt_readable((d.path + "/none").c_str()), 0);
  std::string g = d.path + "/g";
  EXPECT_EQ(nt_rename(f.c_str(), g.c_str()), 0);
  EXPECT_EQ(os_lasterr, 0);
  // The first rename moved f away, so repeating it finds no source. os_lasterr then carries the
  // system error number, whereas a bad argument gives an OS_E_ code.
  EXPECT_EQ(nt_rename(f.c_str(), g.c_str()), -1);
  EXPECT_EQ(os_lasterr, ENOENT);
  EXPECT_EQ(nt_rename("", g.c_str()), -1);
  EXPECT_EQ(os_lasterr, OS_E_EMPTYARG);
  // nt_unlink returns 1 for success and 0 for failure, unlike nt_rename, where 0 is success and -1
  // failure.
  EXPECT_EQ(nt_unlink(g.c_str()), 1);
  EXPECT_EQ(nt_unlink(g.c_str()), 0);
  EXPECT_EQ(nt_remove(nullptr), -1);
  EXPECT_EQ(os_lasterr, OS_E_NOARG);
}

// Both slash styles and either letter case count as a device. A drive counts only with the device
// prefix and nothing after the colon: "\\.\c:" gives 1, "\\.\c:\x" and "c:" give 0.
TEST(FileCalls, DeviceNames) {
  struct Case {
    const char* path;
    int32_t device;
  } cases[] = {{"\\\\.\\PhysicalDrive0", 1}, {"//./physicaldrive1", 1}, {"\\\\.\\c:", 1},
               {"\\\\.\\c:\\x", 0},           {"/dev/null", 0},          {"c:", 0}};
  for (const Case& c : cases) EXPECT_EQ(nt_is_device(c.path), c.device) << c.path;
}

}  // namespace
