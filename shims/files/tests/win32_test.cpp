// The Win32 wide file calls: share modes within and across processes,
// attributes in xattrs, DELETE_ON_CLOSE, drives and delayed moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>
#include <map>
#include <string>

#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "ntshim/win32files.h"

using namespace ntshim::files;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own root_, drive Q
// mapped to dir_, and a file f holding "data". What one test does to f or to the drive table does
// not reach the next.
class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.dir() + "/q";
    mkdir(dir_.c_str(), 0755);
    ASSERT_TRUE(set_drive('Q', dir_));
    std::ofstream(dir_ + "/f") << "data";
  }
  std::u16string w(const std::string& s) { return to_wide(s); }
  // The UTF-16 name must stay in a local while CreateFileW reads it through the pointer. The cast
  // is needed because char16_t and uint16_t are distinct types, though of the same width here.
  intptr_t open_q(const std::string& name, uint32_t access, uint32_t share, uint32_t disp = NT_OPEN_EXISTING,
                  uint32_t flags = 0) {
    std::u16string n = w("Q:\\" + name);
    return CreateFileW(reinterpret_cast<const uint16_t*>(n.c_str()), access, share, nullptr, disp, flags, 0);
  }
  ntshim::TempRoot root_;
  std::string dir_;
};

// The second open succeeds only if each side's access is allowed by the other side's share mode.
// In the second case the newcomer wants to write while the holder shares only reading, so it
// fails. In the fourth the holder allows reading, but it has write access itself and the newcomer
// shares only reading, so that fails too.
TEST_F(Win32Files, ShareModesWithinTheProcess) {
  const uint32_t R = NT_GENERIC_READ, W = NT_GENERIC_WRITE, SR = NT_FILE_SHARE_READ, SW = NT_FILE_SHARE_WRITE;
  struct Case {
    uint32_t a1, s1, a2, s2;
    bool second_opens;
  } cases[] = {
      {R, SR, R, SR, true},        {R, SR, W, SR | SW, false}, {R, SR | SW, W, SR | SW, true},
      {W, SR, R, SR, false},       {W, SR | SW, R, SR | SW, true}, {R, 0, R, SR | SW, false},
      {R, SR, R, 0, false},
  };
  for (const Case& c : cases) {
    intptr_t h1 = open_q("f", c.a1, c.s1);
    ASSERT_NE(h1, NT_INVALID_HANDLE);
    intptr_t h2 = open_q("f", c.a2, c.s2);
    EXPECT_EQ(h2 != NT_INVALID_HANDLE, c.second_opens) << c.a1 << " " << c.s1 << " " << c.a2 << " " << c.s2;
    // The error is read straight after the failed open, before CloseHandle makes another call that
    // could change it.
    if (h2 == NT_INVALID_HANDLE) EXPECT_EQ(GetLastError(), NT_ERROR_SHARING_VIOLATION);
    else CloseHandle(h2);
    // A handle left open would carry its share mode into the next case and change its result.
    CloseHandle(h1);
  }
}

TEST_F(Win32Files, ExclusiveOpenHoldsAcrossProcesses) {
  intptr_t h = open_q("f", NT_GENERIC_READ, 0);
  ASSERT_NE(h, NT_INVALID_HANDLE);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    intptr_t c = open_q("f", NT_GENERIC_READ, NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE);
    // The child reports through its exit status, since a failed expectation in it would not reach
    // the parent's results. _exit skips destructors and exit handlers, so the child does not tear
    // down objects the parent still uses.
    _exit(c == NT_INVALID_HANDLE && GetLastError() == NT_ERROR_SHARING_VIOLATION ? 0 : 1);
  }
  int st = 0;
  // The parent keeps h open until the child has ended; closing it earlier would let the child's
  // open succeed.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  CloseHandle(h);
}

TEST_F(Win32Files, AttributesLiveInXattr) {
  std::u16string n = w("Q:\\f");
  auto* p = reinterpret_cast<const uint16_t*>(n.c_str());
  // Some file systems refuse user xattrs; the probe tells that apart from a failure of the calls
  // under test, and skips.
  if (setxattr((dir_ + "/f").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << dir_ << ") takes no user xattrs";
  // A file with no attributes recorded yet reports 0x20.
  EXPECT_EQ(GetFileAttributesW(p), 0x20u);
  ASSERT_EQ(SetFileAttributesW(p, 0x1u | 0x2u | 0x4u), 1);  // read-only, hidden, system
  EXPECT_EQ(GetFileAttributesW(p), 0x7u);
  struct stat sb;
  ASSERT_EQ(stat((dir_ + "/f").c_str(), &sb), 0);
  // Read-only is also carried into the file mode: no write bit is left for owner, group or others.
  EXPECT_EQ(sb.st_mode & 0222, 0u);
  // Setting replaces the earlier value instead of adding to it: after 0x7, the result is exactly
  // 0x80.
  ASSERT_EQ(SetFileAttributesW(p, 0x80u), 1);
  EXPECT_EQ(GetFileAttributesW(p), 0x80u);
  std::u16string missing = w("Q:\\none");
  EXPECT_EQ(GetFileAttributesW(reinterpret_cast<const uint16_t*>(missing.c_str())), NT_INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), NT_ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Files, DeleteOnCloseAndDispositions) {
  intptr_t h = open_q("t", NT_GENERIC_WRITE, 0, NT_CREATE_NEW, NT_FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, NT_INVALID_HANDLE);
  // The first handle shares nothing, yet the expected error is "file exists" and not a sharing
  // violation: for CREATE_NEW the existing name decides first.
  EXPECT_EQ(open_q("t", NT_GENERIC_WRITE, 0, NT_CREATE_NEW), NT_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), NT_ERROR_FILE_EXISTS);
  CloseHandle(h);
  // The delete happens at CloseHandle, so the name was still there for the second open above and
  // is gone here.
  EXPECT_NE(access((dir_ + "/t").c_str(), F_OK), 0);
  EXPECT_EQ(open_q("t", NT_GENERIC_READ, 0), NT_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), NT_ERROR_FILE_NOT_FOUND);
  // A directory opens only with backup semantics.
  mkdir((dir_ + "/d").c_str(), 0755);
  EXPECT_EQ(open_q("d", NT_GENERIC_READ, NT_FILE_SHARE_READ), NT_INVALID_HANDLE);
  intptr_t d = open_q("d", NT_GENERIC_READ, NT_FILE_SHARE_READ, NT_OPEN_EXISTING, NT_FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(d, NT_INVALID_HANDLE);
  CloseHandle(d);
}

TEST_F(Win32Files, DrivesAndFreeSpace) {
  // Drive A is bit 0, so Q is bit 16, mask 0x10000.
  EXPECT_TRUE(GetLogicalDrives() & (1u << ('Q' - 'A')));
  std::u16string r = w("Q:\\");
  auto* p = reinterpret_cast<const uint16_t*>(r.c_str());
  uint32_t t = GetDriveTypeW(p);
  // Fixed (3) or RAM disk (6) depends on where the scratch root lies.
  EXPECT_TRUE(t == 3 || t == 6) << t;
  uint32_t spc = 0, bps = 0, fc = 0, tc = 0;
  ASSERT_EQ(GetDiskFreeSpaceW(p, &spc, &bps, &fc, &tc), 1);
  EXPECT_EQ(bps, 512u);
  EXPECT_GT(tc, 0u);
  std::u16string z = w("Z:\\");
  // set_drive does not check that the directory exists, so Z gets its line, and the missing
  // directory shows only as drive type 1, no root.
  set_drive('Z', root_.dir() + "/no_such_dir");
  EXPECT_EQ(GetDriveTypeW(reinterpret_cast<const uint16_t*>(z.c_str())), 1u);
}

TEST_F(Win32Files, DelayedMoveIsAppliedLater) {
  std::ofstream(dir_ + "/new") << "replacement";
  std::u16string from = w("Q:\\new"), to = w("Q:\\f");
  ASSERT_EQ(MoveFileExW(reinterpret_cast<const uint16_t*>(from.c_str()), reinterpret_cast<const uint16_t*>(to.c_str()),
                        NT_MOVEFILE_DELAY_UNTIL_REBOOT | NT_MOVEFILE_REPLACE_EXISTING),
            1);
  struct stat sb;
  ASSERT_EQ(stat((root_.dir() + "/files/pending_moves").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string before;
  // Each read opens the file anew through a temporary stream, so the later one sees the replaced
  // file and not an old descriptor. Here f must still hold its first content, because the move is
  // only recorded.
  std::getline(std::ifstream(dir_ + "/f"), before);
  EXPECT_EQ(before, "data");
  EXPECT_EQ(apply_pending_moves(), 1);
  std::string after;
  std::getline(std::ifstream(dir_ + "/f"), after);
  EXPECT_EQ(after, "replacement");
  // Once the moves are carried out, the list file itself is gone, not just empty.
  EXPECT_NE(stat((root_.dir() + "/files/pending_moves").c_str(), &sb), 0);
}

}  // namespace

namespace {

// The pattern must match Alpha.TXT in spite of its letter case, and leave out gamma.doc and the
// fixture's f.
TEST_F(Win32Files, FindOverReaddirWithCreationTime) {
  std::ofstream(dir_ + "/Alpha.TXT") << "1";
  std::ofstream(dir_ + "/beta.txt") << "22";
  std::ofstream(dir_ + "/gamma.doc") << "333";
  if (!set_creation_time(dir_ + "/beta.txt", 0x01D0000012345678ull))
    GTEST_SKIP() << "the scratch file system (" << dir_ << ") takes no user xattrs";
  std::u16string pat = w("Q:\\*.txt");
  nt_find_dataw fd;
  intptr_t h = FindFirstFileW(reinterpret_cast<const uint16_t*>(pat.c_str()), &fd);
  ASSERT_NE(h, NT_INVALID_HANDLE);
  // readdir gives no fixed order, so the results are collected by name before they are compared.
  std::map<std::string, nt_find_dataw> seen;
  // FindFirstFileW already delivers the first match, so it is stored before FindNextFileW is asked
  // for another.
  do {
    seen[from_wide(fd.name)] = fd;
  } while (FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), 18u);
  FindClose(h);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen.count("Alpha.TXT") && seen.count("beta.txt"));
  EXPECT_EQ(seen["beta.txt"].size_low, 2u);
  // The 64-bit time 0x01D0000012345678 comes back in two halves, high 0x01D00000 and low
  // 0x12345678.
  EXPECT_EQ(seen["beta.txt"].creation_hi, 0x01D00000u);
  EXPECT_EQ(seen["beta.txt"].creation_lo, 0x12345678u);
  std::u16string none = w("Q:\\*.none");
  EXPECT_EQ(FindFirstFileW(reinterpret_cast<const uint16_t*>(none.c_str()), &fd), NT_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), NT_ERROR_FILE_NOT_FOUND);
  uint16_t fs[16];
  uint32_t maxc = 0;
  std::u16string r = w("Q:\\");
  ASSERT_EQ(GetVolumeInformationW(reinterpret_cast<const uint16_t*>(r.c_str()), nullptr, 0, nullptr, &maxc, nullptr, fs, 16), 1);
  EXPECT_EQ(maxc, 255u);
}

}  // namespace

namespace {

// A refused open leaves the holder's data alone, even with CREATE_ALWAYS.
TEST_F(Win32Files, RefusedCreateDoesNotTruncate) {
  intptr_t h = open_q("f", NT_GENERIC_READ | NT_GENERIC_WRITE, 0);
  ASSERT_NE(h, NT_INVALID_HANDLE);
  // CREATE_ALWAYS empties an existing file, so the sharing check has to come before the
  // truncation; the other way round, f would be empty although the open was refused.
  EXPECT_EQ(open_q("f", NT_GENERIC_WRITE, NT_FILE_SHARE_WRITE, NT_CREATE_ALWAYS), NT_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), NT_ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  std::string text;
  std::getline(std::ifstream(dir_ + "/f"), text);
  EXPECT_EQ(text, "data");
}

// S lies inside Q's directory, so its name leads through Q, with the rest of the path in
// backslashes. Q lies in no other drive of the table and gets the "\Device\" form with its
// directory unchanged.
TEST_F(Win32Files, SubstitutedDriveNamesItsTarget) {
  mkdir((dir_ + "/inner").c_str(), 0755);
  ASSERT_TRUE(set_drive('S', dir_ + "/inner"));
  uint16_t out[512];
  std::u16string s = w("S:"), q = w("Q:");
  ASSERT_GT(QueryDosDeviceW(reinterpret_cast<const uint16_t*>(s.c_str()), out, 512), 0u);
  EXPECT_EQ(from_wide(out), "\\DosDevices\\Q:\\inner");
  ASSERT_GT(QueryDosDeviceW(reinterpret_cast<const uint16_t*>(q.c_str()), out, 512), 0u);
  EXPECT_EQ(from_wide(out), "\\Device\\" + dir_);
}

// The operator's tool lists the pending moves and carries them out.
TEST_F(Win32Files, PendingMovesTool) {
  std::ofstream(dir_ + "/new") << "replacement";
  std::u16string from = w("Q:\\new"), to = w("Q:\\f");
  ASSERT_EQ(MoveFileExW(reinterpret_cast<const uint16_t*>(from.c_str()), reinterpret_cast<const uint16_t*>(to.c_str()),
                        NT_MOVEFILE_DELAY_UNTIL_REBOOT | NT_MOVEFILE_REPLACE_EXISTING),
            1);
  auto moves = pending_moves();
  // An assertion, not an expectation, because moves[0] below needs an element.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, dir_ + "/new");
  EXPECT_EQ(moves[0].to, dir_ + "/f");
  // Returns pclose's wait status, which is 0 only for a normal exit with code 0, and the output
  // with stderr merged in. The timeout keeps a hanging tool from blocking the test.
  auto run = [](const std::string& args) {
    std::string cmd = "timeout 10 " NTMOVES_TOOL " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char b[512];
    while (p && std::fgets(b, sizeof b, p)) out += b;
    int rc = p ? pclose(p) : -1;
    return std::make_pair(rc, out);
  };
  auto [rc, out] = run("-l");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, dir_ + "/new -> " + dir_ + "/f\n");
  std::tie(rc, out) = run("-a");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "1 of 1 pending moves done\n");
  std::string text;
  std::getline(std::ifstream(dir_ + "/f"), text);
  EXPECT_EQ(text, "replacement");
  EXPECT_TRUE(pending_moves().empty());
  // Without an option the tool prints its usage and returns 2, so the status is not 0.
  EXPECT_NE(run("").first, 0);
}

}  // namespace
