// The file access layer: status by path kind, drive-relative paths, the
// trailing-dot and letter-case rules, the last component of a path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "hostbase/osfacts.h"
#include "internal.h"
#include "xfer/xfer.h"
#include "cbx/cbxstate.h"
#include "cbx/session.h"

namespace {

// Fixture for the tests below: the drive C: stands for a scratch directory holding a one-byte file
// "foo" and a subdirectory "Dir". The object is built anew per test, so files left by one test do
// not reach the next.
class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.dir() + "/c";
    mkdir(dir_.c_str(), 0755);
    ASSERT_TRUE(ntshim::files::set_drive('C', dir_));
    // The temporary stream closes at the end of this statement, so the byte is written before a
    // test reads the file.
    std::ofstream(dir_ + "/foo") << "x";
    mkdir((dir_ + "/Dir").c_str(), 0755);
    // The version selects how paths are looked up, so tests of another system set it again in
    // their body.
    xfer::set_os_version(HB_OS_NT_WORKSTATION);
  }
  // The version is kept outside the fixture object and would otherwise carry over into the next
  // test.
  void TearDown() override { xfer::set_os_version(0); }
  ntshim::TempRoot root_;
  std::string dir_;
};

TEST_F(FileAccess, StatusByPathKind) {
  asm_stat st;
  for (const char* root : {"C:", "C:\\", "C:\\.\\"}) {
    ASSERT_EQ(getstats(root, &st), 0) << root;
    EXPECT_EQ(st.attributes, 0x10000000u) << root;
    // "C:" stops at root[2], so root[3] is not read past the terminator. "C:\" has the terminator
    // at root[3] and keeps its spelling, while "C:\.\" is expected back as "C:\".
    EXPECT_STREQ(st.name, root[2] == '\\' && root[3] == '.' ? "C:\\" : root) << root;
  }
  EXPECT_EQ(getstats("Q:\\", &st), -1);  // no such drive directory
  ASSERT_EQ(getstats("/", &st), 0);
  // This is the value of a drive root, 0x10000000, with the top bit set as well.
  EXPECT_EQ(st.attributes, 0x90000000u);
  ASSERT_EQ(getstats("C:foo", &st), 0);  // C:\foo, not the drive's current directory
  EXPECT_STREQ(st.name, "foo");
  EXPECT_EQ(getstats("C:\\foo.", &st), 0);  // a trailing dot is cut
  EXPECT_EQ(getstats("C:\\FOO", &st), -1);  // the entry's letter case differs
  EXPECT_EQ(getstats("C:\\f*", &st), -1);   // a wildcard does not stat
  EXPECT_EQ(getstats("C:\\missing", &st), -1);
  ASSERT_EQ(getstats("C:\\Dir\\", &st), 0);
  // Masked with the Win32 directory bit because other attribute bits may be set too.
  EXPECT_TRUE(st.attributes & 0x10u);
  EXPECT_EQ(getstats("REGISTRY:\\x", &st), -1);
  EXPECT_EQ(getstats("REPAIRDISK:\\x", &st), 0);  // any name below the root, no attributes
  EXPECT_EQ(st.attributes, 0u);
}

// The choice depends on the path's form alone: these names need not exist. A bare drive root and a
// path below it go to different functions, and a share path goes the same way as a path on a
// drive.
TEST_F(FileAccess, StatusFunctionTable) {
  EXPECT_EQ(find_getstatfunc("/"), root_getstats);
  EXPECT_EQ(find_getstatfunc("C:\\"), drive_getstats);
  EXPECT_EQ(find_getstatfunc("C:\\x"), dos_getstats);
  EXPECT_EQ(find_getstatfunc("REGISTRY:\\HKLM"), reg_getstats);
  EXPECT_EQ(find_getstatfunc("REPAIRDISK:\\"), repairdisk_getstats);
  EXPECT_EQ(find_getstatfunc("\\\\host\\share"), dos_getstats);
}

// The engine's answer follows the storage client's session: no session (or
// a direct one) is not the indirect road.
TEST_F(FileAccess, Magic1FollowsTheStorageSession) {
  EXPECT_EQ(is_magic1(), 0);
  EXPECT_EQ(xfer_is_magic1(), is_magic1());
  // The session object is shared, so the flag is put back to 0 below before the test ends.
  cbx_get_t()->indirect = 1;
  EXPECT_EQ(xfer_is_magic1(), 1);
  cbx_get_t()->indirect = 0;
  EXPECT_EQ(xfer_is_magic1(), 0);
}

TEST_F(FileAccess, LastComponent) {
  struct Case {
    const char* path;
    const char* child;
    // The returned length is one more than strlen(child) when there is a child: "dir" gives 4, "b"
    // gives 2. With no child, or no drive or separator in the path, it is 0 and the output is an
    // empty string.
    int32_t len;
  } cases[] = {{"C:\\dir\\", "dir", 4}, {"C:\\", "", 0}, {"C:name", "name", 5}, {"C:\\a\\b", "b", 2}, {"plain", "", 0}};
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(DOSGetPathChild(c.path, out), c.len) << c.path;
    EXPECT_STREQ(out, c.child) << c.path;
  }
}

}  // namespace

#include <sys/xattr.h>

#include <filesystem>
#include <vector>

#include "cbx/paths.h"
#include "hostbase/output.h"
#include "ntshim/win32files.h"
#include "qev/values.h"

namespace {

std::string wide_text(const hb_wchar* w) { return ntshim::files::from_wide(reinterpret_cast<const uint16_t*>(w)); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Takes over the list: the texts are copied out first, then the whole list is freed, so the caller
// must not touch it afterwards.
std::vector<std::string> names(val* list) {
  std::vector<std::string> out;
  for (val* v = list; v; v = v->next) out.push_back(v->text);
  vallist_free(list);
  return out;
}

// Opens an existing file by its native path and leaves it open, to play the other program. The
// share argument decides which later opens can succeed; the caller checks for -1 and closes the
// handle.
intptr_t hold(const std::string& native, uint32_t share, uint32_t access = NT_GENERIC_READ | NT_GENERIC_WRITE) {
  std::u16string w = ntshim::files::to_wide(native);
  return CreateFileW(reinterpret_cast<const uint16_t*>(w.c_str()), access, share, nullptr, NT_OPEN_EXISTING, 0, 0);
}

// Tries a real write, since support depends on the file system under the scratch directory. The
// probe attribute is removed again so the file is left as it was.
bool xattrs_work(const std::string& p) {
  if (setxattr(p.c_str(), "user.probe", "1", 1, 0) != 0) return false;
  removexattr(p.c_str(), "user.probe");
  return true;
}

}  // namespace

TEST_F(FileAccess, OtherSystemsStatThroughTheFind) {
  xfer::set_os_version(HB_OS_OTHER);
  asm_stat st;
  EXPECT_EQ(getstats("C:\\FOO", &st), 0);  // the find ignores letter case
  EXPECT_EQ(getstats("C:\\missing", &st), -1);
}

TEST_F(FileAccess, WidePaths) {
  // Gives the relative case "a\b" a known directory to be joined to. It is emptied again at the
  // end because this state is shared between tests.
  std::strcpy(asm_state()->home, "C:\\h\\");
  struct Case {
    const char* path;
    uint32_t flags;
    // In the last case 0xFF can never occur in UTF-8, so the conversion must fail. The same kind
    // of high byte is accepted when the flags do not claim UTF-8.
    int32_t ok;
    const char* wide;
  } cases[] = {
      {"C:\\x\\y", ASM_ATTR_UTF8, 1, "\\\\?\\C:\\x\\y"},
      {"\\\\?\\C:\\x", ASM_ATTR_UTF8, 1, "\\\\?\\C:\\x"},
      {"a\\b", ASM_ATTR_UTF8, 1, "\\\\?\\C:\\h\\a\\b"},  // joined to the home directory
      {"C:\\caf\xe9", 0, 1, "\\\\?\\C:\\caf\xc3\xa9"},    // 8-bit text made UTF-8
      {"/opt/cbx/tmp/f", ASM_ATTR_UTF8, 1, "/opt/cbx/tmp/f"},
      {"C:\\bad\xff", ASM_ATTR_UTF8, 0, ""},
  };
  for (const Case& c : cases) {
    hb_wchar w[HB_WNAME_MAX + 1] = {};
    EXPECT_EQ(win32_filepathw(c.path, w, c.flags), c.ok) << c.path;
    // After a failure the buffer's content is not part of the contract, so it is compared on
    // success alone.
    if (c.ok) {
      EXPECT_EQ(wide_text(w), c.wide) << c.path;
    }
  }
  EXPECT_EQ(win32_access("C:\\foo"), 0);
  EXPECT_EQ(win32_access("C:\\missing"), -1);
  asm_state()->home[0] = '\0';
}

TEST_F(FileAccess, RecoverOpens) {
  // The substitute for a locked file is created in this directory, so it has to exist before the
  // last part of the test.
  std::filesystem::create_directories(find_cbxtmpdir());
  // The count runs on across tests, so the check below is made against this starting value.
  int32_t warnings = *getNwarnings();
  // A plain create truncates; a read-only file is replaced.
  std::ofstream(dir_ + "/r") << "old contents";
  // Bit 0x1 is the Win32 read-only attribute, which the open below has to get past.
  ASSERT_EQ(dos_setfileattr("C:\\r", 0x1u), 0);
  char p1[] = "C:\\r";
  intptr_t h = open_for_recover(p1, ASM_ATTR_UTF8);
  ASSERT_NE(h, -1);
  save_handle sh{};
  sh.fd = static_cast<int32_t>(h);
  EXPECT_EQ(handle_write(&sh, "new", 3), 3);
  EXPECT_EQ(handle_seek(&sh, 1, 0), 1);
  EXPECT_EQ(handle_write(&sh, "EW", 2), 2);
  EXPECT_EQ(handle_seek(&sh, 0, 2), 0);
  CloseHandle(h);
  // "EW" written at offset 1 over "new" gives "nEW". Without the truncation the tail would survive
  // as "nEW contents".
  EXPECT_EQ(slurp(dir_ + "/r"), "nEW");
  // A writer that shares writing: the recover opens with write sharing.
  intptr_t holder = hold(dir_ + "/r", NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE, NT_GENERIC_WRITE);
  ASSERT_NE(holder, -1);
  testing::internal::CaptureStderr();
  h = open_for_recover(p1, ASM_ATTR_UTF8);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(h, -1);
  EXPECT_NE(err.find("C:\\r: using unlocked recover access"), std::string::npos) << err;
  CloseHandle(h);
  CloseHandle(holder);
  // A holder that shares nothing: a temporary file replaces it later.
  std::ofstream(dir_ + "/locked") << "in use";
  // Share mode 0 refuses any second open, so write sharing does not help here as it did above.
  holder = hold(dir_ + "/locked", 0);
  ASSERT_NE(holder, -1);
  char p2[] = "C:\\locked";
  testing::internal::CaptureStderr();
  h = open_for_recover(p2, ASM_ATTR_UTF8);
  err = testing::internal::GetCapturedStderr();
  ASSERT_NE(h, -1) << err;
  EXPECT_NE(err.find("C:\\locked: you must reboot to restore this file!"), std::string::npos) << err;
  // Counted from the start of the test, so the unlocked open above printed its message without
  // adding to the count.
  EXPECT_EQ(*getNwarnings(), warnings + 1);
  sh.fd = static_cast<int32_t>(h);
  EXPECT_EQ(handle_write(&sh, "restored", 8), 8);
  CloseHandle(h);
  // The eight bytes went to the substitute; the held file keeps its content until the move is
  // applied.
  EXPECT_EQ(slurp(dir_ + "/locked"), "in use");
  auto moves = ntshim::files::pending_moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].to, dir_ + "/locked");
  // rfind with position 0 is a prefix test. The rest of the name after "locked." is left open.
  EXPECT_EQ(moves[0].from.rfind(std::string(find_cbxtmpdir()) + "/locked.", 0), 0u) << moves[0].from;
  // The holder lets go before the moves are applied, as it would over a restart.
  CloseHandle(holder);
  EXPECT_EQ(ntshim::files::apply_pending_moves(), 1);
  EXPECT_EQ(slurp(dir_ + "/locked"), "restored");
  EXPECT_EQ(ntshim::files::pending_moves().size(), 0u);
}

TEST_F(FileAccess, RecoverOnTheEightBitRoad) {
  xfer::set_os_version(HB_OS_WIN95);
  // A name the file system refuses is recovered under its 8.3 form.
  std::string longname = std::string(300, 'n') + ".text.old";
  std::string asked = "C:\\" + longname;
  // The name is rewritten in place when it is shortened, so the call gets a writable, terminated
  // buffer with room to spare, not a string constant.
  std::vector<char> buf(asked.begin(), asked.end());
  buf.push_back('\0');
  buf.resize(1100);
  testing::internal::CaptureStderr();
  intptr_t h = open_for_recover(buf.data(), 0x20u);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(h, -1) << err;
  CloseHandle(h);
  // The base keeps its first eight letters, and the extension is taken after the first dot:
  // ".text.old" becomes ".tex", not ".old".
  EXPECT_STREQ(buf.data(), "C:\\nnnnnnnn.tex");
  EXPECT_NE(err.find(": truncating to C:\\nnnnnnnn.tex"), std::string::npos) << err;
  // A file held by another program: '_' first, replaced at the next start.
  std::ofstream(dir_ + "/held.document") << "x";
  intptr_t holder = hold(dir_ + "/held.document", 0);
  ASSERT_NE(holder, -1);
  char p[64] = "C:\\held.document";
  testing::internal::CaptureStderr();
  h = open_for_recover(p, 0);
  err = testing::internal::GetCapturedStderr();
  ASSERT_NE(h, -1) << err;
  CloseHandle(h);
  CloseHandle(holder);
  // "held.document" becomes "_eld.doc": the first letter gives way to '_' and the extension is cut
  // to three.
  EXPECT_STREQ(p, "C:\\_eld.doc");
  EXPECT_NE(err.find("C:\\held.document: you must reboot"), std::string::npos) << err;
  auto moves = ntshim::files::pending_moves();
  ASSERT_EQ(moves.size(), 1u);
  // Unlike the NT case, the substitute lies beside the original, and the pending move brings back
  // the full long name.
  EXPECT_EQ(moves[0].from, dir_ + "/_eld.doc");
  EXPECT_EQ(moves[0].to, dir_ + "/held.document");
}

TEST_F(FileAccess, SmallFileOperations) {
  // The attribute checks below depend on user extended attributes, so their absence skips the test
  // instead of failing it.
  if (!xattrs_work(dir_ + "/foo")) GTEST_SKIP() << "the scratch file system takes no user xattrs";
  EXPECT_EQ(dos_setfileattr("C:\\foo", 0x2u | 0x20u), 0);
  std::u16string w = ntshim::files::to_wide(dir_ + "/foo");
  EXPECT_EQ(GetFileAttributesW(reinterpret_cast<const uint16_t*>(w.c_str())), 0x22u);
  asm_stat st;
  ASSERT_EQ(getstats("C:\\foo", &st), 0);
  EXPECT_EQ(st.attributes, 0x22u);  // the find reads the same attributes
  EXPECT_EQ(dos_setfileattr("C:\\foo", 0), 0);
  // Win32 reports 0x80, the "normal" attribute, for a file with no other attribute set, so 0 does
  // not read back as 0.
  EXPECT_EQ(GetFileAttributesW(reinterpret_cast<const uint16_t*>(w.c_str())), 0x80u);
  EXPECT_NE(dos_setfileattr("C:\\missing", 0x20u), 0);
  ASSERT_EQ(dos_setfileattr("C:\\foo", 0x1u), 0);
  // The file was made read-only just above, and the delete must succeed all the same.
  EXPECT_EQ(dos_unlink("C:\\foo"), 0);
  EXPECT_EQ(access((dir_ + "/foo").c_str(), F_OK), -1);
  EXPECT_EQ(dos_unlink("C:\\foo"), -1);
}

TEST_F(FileAccess, VolumesAndDriveKinds) {
  std::vector<std::string> all = names(get_all_volumes());
  // 24 letters from C: to Z: and two named volumes make 26. The assertion stops the test before
  // the fixed indexes below could run past the end.
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(all.front(), "C:");
  EXPECT_EQ(all[23], "Z:");
  EXPECT_EQ(all[24], "REGISTRY:");
  EXPECT_EQ(all[25], "REPAIRDISK:");
  // D: a fixed drive; E: a substituted drive inside C:.
  std::string d = root_.dir() + "/d";
  mkdir(d.c_str(), 0755);
  ASSERT_TRUE(ntshim::files::set_drive('D', d));
  // E: points inside the directory of C:, which is what makes it count as substituted: it gets
  // type 3 and is left out of the default list.
  ASSERT_TRUE(ntshim::files::set_drive('E', dir_ + "/Dir"));
  EXPECT_EQ(GetDriveTypeEx("C:\\"), 2);
  EXPECT_EQ(GetDriveTypeEx("E:\\"), 3);
  EXPECT_EQ(DriveTypeCanBeBackedUp("C:\\foo"), 1);
  EXPECT_EQ(DriveTypeCanBeBackedUp("E:"), 0);
  EXPECT_EQ(DriveTypeCanBeBackedUp("REGISTRY:"), 1);
  std::vector<std::string> def = names(get_default_volumes());
  EXPECT_EQ(def, (std::vector<std::string>{"C:", "D:", "REGISTRY:", "REPAIRDISK:"}));
  // Enumerating "/": the first volume that answers, then the default list.
  asm_stat st{};
  ASSERT_EQ(dos_findfirstfile("/", 22, &st), 0);
  EXPECT_STREQ(st.name, "C:");
  EXPECT_EQ(st.attributes, 0x10000000u);
  // The result convention differs from the first call: there 0 means success, here 1 means an
  // entry was delivered and 0 means the end.
  ASSERT_EQ(dos_findnextfile(0, &st), 1);
  EXPECT_STREQ(st.name, "D:");
  ASSERT_EQ(dos_findnextfile(0, &st), 1);
  EXPECT_STREQ(st.name, "REGISTRY:");
  ASSERT_EQ(dos_findnextfile(0, &st), 1);
  EXPECT_STREQ(st.name, "REPAIRDISK:");
  EXPECT_EQ(dos_findnextfile(0, &st), 0);
  xfer::set_os_version(HB_OS_WIN95);
  // REGISTRY: and REPAIRDISK: drop out on this system, leaving the 24 letters.
  EXPECT_EQ(names(get_all_volumes()).size(), 24u);
  EXPECT_EQ(names(get_default_volumes()), (std::vector<std::string>{"C:", "D:"}));
}
