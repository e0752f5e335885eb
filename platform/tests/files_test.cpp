// File-name patterns (also against glibc fnmatch), canonical paths and
// prefixes, the file-system table, the directory reader, whole-file locks
// across processes, temporary files and the routine finder.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hostbase/files.h"
#include "hostbase/sysdesc.h"
#include "hostbase/hostbase.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace fs = std::filesystem;

namespace {

TEST(HbFmatch, Cases) {
  struct Case {
    // 1 is a match, 0 is none, and -1 marks a malformed pattern (a class or quote left open) or a
    // null argument. A malformed pattern outranks a mismatch: "x[ab" against "y" gives -1 although
    // the first letters already differ.
    const char* pattern;
    const char* name;
    int want;
  } cases[] = {
      {"*.c", "a.c", 1},
      {"*", ".profile", 0},
      {"*.*", "README", 1},
      {"a?c", "abc", 1},
      {"a?c", "a\\c", 0},
      {"[a-c]x", "bx", 1},
      {"[!a-c]x", "bx", 0},
      {"[!a-c]x", "dx", 1},
      {"[ab", "a", -1},
      {"x[ab", "y", -1},
      {"?'*'", "x*", 1},
      {"?'*'", "xy", 0},
      {"'a'", "a", 0},
      {"?'a", "xa", -1},
      {"[]x", "x", 0},  // an empty class matches nothing
      {"*.c", "dir\\a.c", 0},
      {"dir\\*.c", "dir\\a.c", 1},
      {"dir\\*", "dir\\.hidden", 0},
      {"dir\\?x", "dir\\.x", 0},
      {"*b*d", "abcd", 1},
      {"a*a", "a", 0},
      {"", "", 1},
      {"abc", "ab", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fmatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  // Many stars against a long name that almost matches: answered at once.
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  // The name holds no b, so a matcher that backtracks into every star would try each way of
  // spreading 30 letters over 200 places before giving up. The next check adds one final b, so the
  // same pattern has to match.
  EXPECT_EQ(fmatch((stars + "*b").c_str(), std::string(200, 'a').c_str()), 0);
  EXPECT_EQ(fmatch((stars + "*b").c_str(), (std::string(200, 'a') + "b").c_str()), 1);
  EXPECT_EQ(fmatch(nullptr, "a"), -1);
  EXPECT_EQ(fmatch("a", nullptr), -1);
}

std::string swapped(std::string s) {
  for (char& c : s) {
    // Both directions are exchanged in a single pass. Two replacements in a row would turn the
    // first kind back again.
    if (c == '\\') c = '/';
    else if (c == '/') c = '\\';
  }
  return s;
}

// For the patterns both define (no quotes, no empty classes, no "*.*"
// ending), fmatch agrees with fnmatch(FNM_PATHNAME | FNM_PERIOD |
// FNM_NOESCAPE) with the separators swapped.
TEST(HbFmatch, AgreesWithGlibcFnmatch) {
  // The seed is fixed, so each run tests the same patterns and a failure can be repeated.
  std::mt19937 rng(12345);
  const std::vector<std::string> pat_atoms = {"a", "b", ".", "\\", "*", "?", "[ab]", "[a-b]", "[!a]", "**"};
  const std::string name_chars = "ab.\\";
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p, n;
    // Zero to five pieces each, so empty patterns and empty names are covered too.
    int pl = static_cast<int>(rng() % 6), nl = static_cast<int>(rng() % 6);
    for (int k = 0; k < pl; ++k) p += pat_atoms[rng() % pat_atoms.size()];
    for (int k = 0; k < nl; ++k) n += name_chars[rng() % name_chars.size()];
    // fmatch lets "*.*" match README, while fnmatch insists on a dot, so such endings cannot be
    // compared. Neighbouring pieces can form this ending as well, for example "**", "." and "*".
    if (p.size() >= 3 && p.compare(p.size() - 3, 3, "*.*") == 0) continue;
    // fnmatch returns 0 for a match, so the comparison turns its answer into fmatch's 1 or 0. A
    // result of -1 is not expected, because each generated class is closed.
    int want = fnmatch(swapped(p).c_str(), swapped(n).c_str(), FNM_PATHNAME | FNM_PERIOD | FNM_NOESCAPE) == 0;
    ASSERT_EQ(fmatch(p.c_str(), n.c_str()), want) << "pattern " << p << " name " << n;
    ++compared;
  }
  // Makes sure that the skipped patterns leave enough real comparisons for the test to mean
  // something.
  EXPECT_GT(compared, 15000);
}

TEST(HbPaths, CanonAndPreflen) {
  char out[64];
  // The doubled separator shrinks to one, "." disappears, ".." takes c away, and the trailing
  // separator is dropped.
  EXPECT_STREQ(canon("\\a\\\\b\\.\\c\\..\\", out), "\\a\\b");
  // A ".." at the root stays at the root, which also keeps its single separator.
  EXPECT_STREQ(canon("\\..\\", out), "\\");
  EXPECT_STREQ(canon("", out), "\\");
  EXPECT_STREQ(canon("/x//y/../z/", out), "/x/z");
  // Source and destination may be the same buffer.
  char same[] = "\\p\\.\\q\\..";
  EXPECT_STREQ(canon(same, same), "\\p");
  // The result is the length of the matching prefix, here the 7 characters of "C:\data", and case
  // is ignored. The next check gives 0 because the prefix would end inside the component
  // "database".
  EXPECT_EQ(preflen("C:\\data\\x", "c:\\data"), 7);
  EXPECT_EQ(preflen("C:\\database", "C:\\data"), 0);
  EXPECT_EQ(preflen("C:\\data", "C:\\data"), 7);
  EXPECT_EQ(preflen("\\anything", "\\"), 1);
  // A lone root is no prefix of a path that starts with a drive.
  EXPECT_EQ(preflen("C:\\x", "\\"), 0);
}

class HbFsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CBX_MOUNTS_FILE", (std::string(HB_TESTDATA) + "/mounts").c_str(), 1);
    // getfstab builds its table once, so an earlier table must go before the test's mount file can
    // take effect.
    donefstab();
  }
  void TearDown() override {
    // Dropped again here, so that no later test sees a table made from the test mounts.
    donefstab();
    unsetenv("CBX_MOUNTS_FILE");
  }
};

TEST_F(HbFsTable, LocalMountsThenPseudoEntriesNewestFirst) {
  // Starts as a non-null value, so the check below proves that getfstab wrote to it.
  void* out = reinterpret_cast<void*>(1);
  hb_fstab* t = getfstab(&out);
  EXPECT_EQ(out, nullptr);
  std::vector<std::string> drives, types;
  std::vector<int> local;
  for (hb_fstab* n = t; n; n = n->next) {
    drives.push_back(n->drive);
    types.push_back(n->ent->fs_type);
    local.push_back(is_local_saveset(n));
    EXPECT_STREQ(n->ent->fs_mntops, "");
    EXPECT_EQ(n->ent->fs_freq, 0);
    EXPECT_EQ(n->ent->fs_passno, 0);
    EXPECT_STREQ(n->ent->fs_spec, n->ent->fs_file);
  }
  EXPECT_EQ(drives, (std::vector<std::string>{"REPAIRDISK:", "REGISTRY:", "/media/cd", "/srv/my data", "/"}));
  EXPECT_EQ(types, (std::vector<std::string>{"REPAIRDISK:\\", "REGISTRY:\\", "iso9660", "xfs", "ext4"}));
  // Runs parallel to the drives above: only the iso9660 entry, /media/cd, does not count as local.
  EXPECT_EQ(local, (std::vector<int>{1, 1, 0, 1, 1}));
  EXPECT_EQ(getfstab(nullptr), t);  // built once
}

TEST_F(HbFsTable, ExcludedTypesAndOptions) {
  hb_fsent e{};
  hb_fstab n{nullptr, &e, nullptr};
  char opts[16] = "";
  // The entry points at the local buffer, so each strcpy below changes the options that
  // is_local_saveset sees.
  e.fs_mntops = opts;
  for (const char* t : {"remote", "NFS", "tmpfs", "cdrom", "ramdisk"}) {
    e.fs_type = const_cast<char*>(t);
    EXPECT_EQ(is_local_saveset(&n), 0) << t;
  }
  e.fs_type = const_cast<char*>("NTFS");
  EXPECT_EQ(is_local_saveset(&n), 1);
  std::strcpy(opts, "nobackups");
  EXPECT_EQ(is_local_saveset(&n), 0);
  std::strcpy(opts, "nobackups,rw");  // the whole text counts
  EXPECT_EQ(is_local_saveset(&n), 1);
}

TEST_F(HbFsTable, FileSystemTypeOfAPath) {
  EXPECT_EQ(isfilesystemtype("/srv", "ext4"), 1);
  EXPECT_EQ(isfilesystemtype("/proc", "proc"), 1);
  EXPECT_EQ(isfilesystemtype("/", "xfs"), 0);
  EXPECT_EQ(isfilesystemtype("/", nullptr), 0);
  // A path that does not exist gets 0, not the ext4 that /srv gets.
  EXPECT_EQ(isfilesystemtype("/no/such/dir", "ext4"), 0);
}

TEST(HbDirs, ListingsAreIndependentAndKeepCase) {
  ntshim::TempRoot root;
  fs::path d = fs::path(root.dir()) / "list";
  fs::create_directories(d);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the listing starts.
  for (const char* f : {"Alpha.TXT", "beta", "Gamma"}) std::ofstream(d / f) << "x";
  hb_dir* a = hb_opendir(d.c_str());
  ASSERT_NE(a, nullptr);
  hb_dirent* e = hb_readdir(a);
  ASSERT_NE(e, nullptr);
  // The name is copied at once, and the first listing now stands partway through when the second
  // one opens.
  std::set<std::string> seen{e->d_name};
  // A second listing in the middle of the first.
  hb_dir* b = hb_opendir(d.c_str());
  ASSERT_NE(b, nullptr);
  int nb = 0;
  while (hb_readdir(b)) ++nb;
  EXPECT_EQ(nb, 5);  // ".", ".." and three files
  EXPECT_EQ(hb_closedir(b), 1);
  while ((e = hb_readdir(a))) {
    EXPECT_EQ(e->d_namlen, std::strlen(e->d_name));
    EXPECT_EQ(e->d_ino, 0u);
    seen.insert(e->d_name);
  }
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "Alpha.TXT", "beta", "Gamma"}));
  EXPECT_EQ(hb_readdir(a), nullptr);
  EXPECT_EQ(hb_closedir(a), 1);
  errno = 0;
  EXPECT_EQ(hb_opendir((d / "missing").c_str()), nullptr);
  // 2 is ENOENT. errno was cleared first, so the value comes from this call.
  EXPECT_EQ(errno, 2);
}

// Runs fn in a child process and gives its exit status.
template <class F>
pid_t child(F fn) {
  // The parent gets the process id back and reaps the child later through status_of. _exit keeps
  // the child from running the exit handlers and flushing the buffered output it inherited from
  // the test program.
  pid_t p = fork();
  if (p == 0) _exit(fn());
  return p;
}

int status_of(pid_t p) { return ntshim::test::child_exit_code(p, "locking child"); }

TEST(HbLockex, HeldAcrossProcessesAndOtherDescriptors) {
  ntshim::TempRoot root;
  std::string f = root.dir() + "/locked";
  std::ofstream(f) << "data";
  int fd = open(f.c_str(), O_RDWR);
  ASSERT_EQ(lockex(fd, 1), 0);
  // Closing other descriptors of the file in the holder keeps the lock.
  int other = open(f.c_str(), O_RDONLY);
  close(other);
  close(dup(fd));
  auto try_lock = [&](int wait) {
    return child([&, wait] {
      // The child opens the file anew, because the inherited fd shares the parent's open file
      // description and would not act as a separate contender.
      int c = open(f.c_str(), O_RDWR);
      // The second argument of lockex is 1 to fail at once when the lock is taken and 0 to wait
      // for it.
      int r = lockex(c, wait ? 0 : 1);
      return r == 0 ? 0 : 1;
    });
  };
  EXPECT_EQ(status_of(try_lock(0)), 1);
  pid_t waiter = try_lock(1);
  // Gives the waiter time to reach the lock. WNOHANG then returns 0 as long as it has not exited.
  usleep(100000);
  int st = 0;
  EXPECT_EQ(waitpid(waiter, &st, WNOHANG), 0);  // still waiting
  // Success is nonzero here, whereas lockex reports it as 0.
  EXPECT_NE(unlockex(fd), 0);
  EXPECT_EQ(status_of(waiter), 0);
  close(fd);
}

TEST(HbFiles, TempFileVanishesWhenClosed) {
  ntshim::TempRoot root;
  std::string f = root.dir() + "/scratch";
  std::ofstream(f) << "abc";
  int fd = opentmpfile(f.c_str());
  ASSERT_GE(fd, 0);
  // The name is already gone while the descriptor is open; the data stays readable through it
  // until it is closed.
  EXPECT_FALSE(fs::exists(f));
  char b[4] = {};
  EXPECT_EQ(read(fd, b, 3), 3);
  EXPECT_STREQ(b, "abc");
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  // A missing file is an error and is not created.
  EXPECT_EQ(opentmpfile((root.dir() + "/none").c_str()), -1);
}

TEST(HbFiles, RoutineFinder) {
  std::string lib = std::string(HB_LIBDIR) + "/libhostbase.so";
  void* fn = nullptr;
  ASSERT_EQ(dll_find_routine(lib.c_str(), "safe_percent", &fn), 1);
  // The addresses agree only if the lookup by path reaches the same loaded copy of the library
  // that this test is linked to.
  EXPECT_EQ(fn, reinterpret_cast<void*>(&safe_percent));
  EXPECT_EQ(dll_find_routine(lib.c_str(), "no_such_routine", &fn), 0);
  // A failed lookup clears the pointer that the successful one had left.
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(dll_find_routine("/no/such/library.so", "x", &fn), 0);
}

}  // namespace
