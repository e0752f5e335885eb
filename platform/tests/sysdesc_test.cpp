// System description, identities, privileges and operating-system facts.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hostbase/files.h"
#include "hostbase/hostbase.h"
#include "hostbase/osfacts.h"
#include "hostbase/sockets.h"
#include "hostbase/sysdesc.h"
#include "ntshim/identity.h"
#include "ntshim/registry.h"
#include "ntshim/security.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"
#include "private_net.h"

namespace fs = std::filesystem;

namespace {

// Runs one of the Child.* cases below in a fresh process of this program
// (values read once per process start over there); its exit status.
int in_child(const char* which, const char* var = nullptr, const char* value = nullptr) {
  // Forking alone would copy values that this process has already read and kept, so the child also
  // executes the program again and starts with none of them.
  pid_t p = fork();
  if (p == 0) {
    // Set after the fork, so the parent's environment stays as it was. The filter below selects
    // the test and this variable lets it run; without it the case would skip itself.
    setenv("HB_CHILD_CASE", which, 1);
    // A null var leaves the environment alone, while a var with a null value is removed from it.
    if (var) {
      if (value) setenv(var, value, 1);
      else unsetenv(var);
    }
    std::string filter = std::string("--gtest_filter=HbChild.") + which;
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails. No caller expects 127, so such a failure cannot pass for a
    // result.
    _exit(127);
  }
  return ntshim::test::child_exit_code(p, std::string("test case ") + which + " in a child");
}

// In an ordinary run of the whole program the variable is not set, so the HbChild cases skip
// themselves instead of ending the process with _exit.
bool child_case(const char* which) {
  const char* c = std::getenv("HB_CHILD_CASE");
  return c && std::strcmp(c, which) == 0;
}

TEST(HbChild, OsKind) {
  if (!child_case("OsKind")) GTEST_SKIP();
  // The exit status carries the kind back to in_child, and leaving by _exit keeps the test
  // framework from replacing it with its own status.
  _exit(Win32OSVersion());
}

TEST(HbChild, ServerDescription) {
  if (!child_case("ServerDescription")) GTEST_SKIP();
  sysdesc_t* d = sysdesc();
  _exit(std::strcmp(d->machtype, "server") == 0 && std::strcmp(d->osdesc, "Windows NT Server on Intel") == 0 ? 0 : 1);
}

TEST(HbChild, AdminIsMyGroup) {
  if (!child_case("AdminIsMyGroup")) GTEST_SKIP();
  std::string g = ntshim::security::group_name(getegid());
  // With the process's own group named as the administrators' group, the caller counts as an
  // administrator and so gets user id 0.
  _exit(std::string(getadminname()) == g && IsAdmin() == 1 && hb_getuid() == 0 ? 0 : 1);
}

TEST(HbChild, AdminIsGroupZero) {
  if (!child_case("AdminIsGroupZero")) GTEST_SKIP();
  // With the setting removed, the name of group 0 is the default.
  _exit(std::string(getadminname()) == ntshim::security::group_name(0) ? 0 : 1);
}

// Runs as an unprivileged user (as root: drops to uid and gid 65534).
bool drop_to_nobody() {
  // A process that is not root is already unprivileged and stays as it is.
  if (geteuid() != 0) return true;
  // The order matters: supplementary groups and gid go first, because once setuid has given up
  // root the other two calls would be refused.
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

TEST(HbChild, AdminIsNobody) {
  if (!child_case("AdminIsNobody")) GTEST_SKIP();
  // Status 2 tells a failed drop of privileges from a failed check, which gives 1.
  if (!drop_to_nobody()) _exit(2);
  _exit(IsAdmin() == 0 && hb_getuid() == 1 && SetPrivileges() == 0 ? 0 : 1);
}

TEST(HbChild, AdminByGroupMembership) {
  if (!child_case("AdminByGroupMembership")) GTEST_SKIP();
  if (!drop_to_nobody()) _exit(2);
  // Set here and not through in_child, because the group is known only after the drop. It has to
  // come before IsAdmin, since the setting is read once per process.
  setenv("NTSHIM_ADMIN_GROUP", ntshim::security::group_name(getegid()).c_str(), 1);
  _exit(IsAdmin() == 1 && hb_getuid() == 0 ? 0 : 1);
}

// A whole of zero gives the largest 32-bit value instead of a division by zero. 4000000000 of
// 4000000000 would overflow 32 bits if multiplied by 100 first, yet must give 100; 21474836 times
// 100 is 2147483600, just inside the signed range.
TEST(HbSafePercent, Cases) {
  struct Case {
    uint32_t part, whole, want;
  } cases[] = {
      {50, 200, 25},
      {1, 0, 4294967295u},
      {4000000000u, 4000000000u, 100},
      {30000000u, 1000u, 3000000u},
      {21474836u, 21474836u, 100},
      {0, 7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_percent(c.part, c.whole), c.want) << c.part << "/" << c.whole;
}

TEST(HbSysdesc, ServerOsNames) {
  EXPECT_EQ(is_server_OS("SunOS"), 1);
  EXPECT_EQ(is_server_OS("Windows NT Server on Intel"), 1);
  EXPECT_EQ(is_server_OS("Windows NT Workstation on Intel"), 0);
  EXPECT_EQ(is_server_OS(nullptr), 0);
}

TEST(HbSysdesc, StableDescriptionAndLocalHost) {
  ntshim::TempRoot root;
  sysdesc_t* d = sysdesc();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->arch, "Windows NT");
  EXPECT_EQ(d->karch, nullptr);
  EXPECT_STREQ(d->cputype, "INTEL_PENTIUM");
  EXPECT_STREQ(d->machtype, "desktop");  // no server product type recorded
  hb_utsname u{};
  ASSERT_EQ(hb_uname(&u), 0);
  // The text is built from both uname fields, joined by a point.
  EXPECT_EQ(std::string(d->os), std::string("Windows NT ") + u.release + "." + u.version);
  EXPECT_EQ(d->ndisks, -1);
  EXPECT_EQ(d->nprocs, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_STREQ(d->osdesc, "Windows NT Workstation on Intel");
  // Copied before the second call, because that call returns the same record and a changed text
  // would otherwise go unseen.
  std::string os = d->os;
  sysdesc_t* again = sysdesc();
  EXPECT_EQ(again, d);
  EXPECT_EQ(os, again->os);

  std::string h = getlocalhost();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(h, getlocalhost());
  EXPECT_EQ(getlocalhost(), getlocalhost());  // the same cached text
  for (char c : h) EXPECT_FALSE(c >= 'A' && c <= 'Z');
}

TEST(HbSysdesc, ServerProductTypeMakesAServer) {
  ntshim::TempRoot root;
  namespace reg = ntshim::reg;
  reg::Key k;
  ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                            reg::kAllAccess, "", k),
            reg::kOk);
  // Both server types give kind 2, the workstation type gives 3, and an unknown text falls back to
  // 1.
  struct Case {
    const char* type;
    int kind;
  } cases[] = {{"LanmanNT", 2}, {"SERVERNT", 2}, {"WinNT", 3}, {"Other", 1}};
  for (const auto& c : cases) {
    ASSERT_EQ(reg::set_string(k, "ProductType", c.type), reg::kOk);
    // Read once per process: each kind in a process of its own.
    EXPECT_EQ(in_child("OsKind"), c.kind) << c.type;
  }
  // The same type as "LanmanNT" in other letter case still makes a server, this time checked
  // through the description texts.
  ASSERT_EQ(reg::set_string(k, "ProductType", "LANMANNT"), reg::kOk);
  EXPECT_EQ(in_child("ServerDescription"), 0);
}

TEST(HbSysdesc, MegabytesUsedOfTheLocalFileSystems) {
  ntshim::TempRoot root;
  std::string mounts = root.dir() + "/mounts";
  // The list holds one disk file system, mounted at the test's own directory, and one tmpfs. The
  // expected figure counts the first alone, so a tmpfs that was added in would show.
  std::ofstream(mounts) << "/dev/fake " << root.dir() << " ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n";
  setenv("CBX_MOUNTS_FILE", mounts.c_str(), 1);
  // Called after each change of CBX_MOUNTS_FILE, here and at the end of the test.
  donefstab();
  auto expected = [&] {
    hb_statfs_rec st{};
    EXPECT_EQ(hb_statfs(root.dir().c_str(), &st), 0);
    int64_t used = static_cast<int64_t>(st.f_blocks) - st.f_bfree;
    // The unit is 1024000 bytes, rounded to the nearest. With 4096-byte blocks b is 250, so 400
    // used blocks give (400 + 125) / 250 = 2.
    int64_t b = 1024000 / st.f_bsize;
    return used > 0 ? static_cast<uint32_t>((used + b / 2) / b) : 0u;
  };
  // Other processes write to the same file system: a result counts when
  // the usage read before and after it is the same.
  uint32_t before = 0, got = 0, after = 1;
  // The two readings start out unequal so that the loop runs at least once, and it ends at the
  // first undisturbed pair. This relies on mbused being measured again by each sysdesc call,
  // although the record itself is reused.
  for (int i = 0; i < 200 && before != after; ++i) {
    before = expected();
    got = sysdesc()->mbused;
    after = expected();
  }
  if (before == after) {
    EXPECT_EQ(got, before);
  } else {
    // When the disk never came to rest, the result may lie one unit outside the two readings. The
    // 64-bit casts keep the subtraction from wrapping when the smaller reading is zero.
    EXPECT_GE(int64_t{got}, int64_t{std::min(before, after)} - 1);
    EXPECT_LE(int64_t{got}, int64_t{std::max(before, after)} + 1);
  }
  unsetenv("CBX_MOUNTS_FILE");
  donefstab();
}

TEST(HbIdentity, UserNamesAndIds) {
  char buf[64];
  EXPECT_EQ(std::string(getusername(buf, sizeof buf)), ntshim::security::current_user_name());
  char small[3];
  getusername(small, 3);
  // The size includes the terminator, so 3 bytes hold at most 2 characters and a longer name is
  // cut.
  EXPECT_EQ(std::strlen(small), std::min<size_t>(2, ntshim::security::current_user_name().size()));
  EXPECT_EQ(hb_getgid(), -2);
  EXPECT_EQ(hb_getegid(), -2);
  EXPECT_EQ(hb_getgroups(0, nullptr), -1);
  EXPECT_EQ(hb_getuid(), IsAdmin() ? 0 : 1);
  EXPECT_EQ(hb_geteuid(), hb_getuid());
  const char* const* oem = GetOemStringArray();
  for (int i = 0; i < 8; ++i) EXPECT_NE(oem[i], nullptr);
  // The array ends with a pointer of all one bits after its eight texts, not with a null, so a
  // loop that looks for null would run past the end.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(oem[8]), ~static_cast<uintptr_t>(0));
}

TEST(HbIdentity, AdministratorsGroupIsASetting) {
  // Read once per process: each case in a child.
  gid_t mine = getegid();
  std::string my_group = ntshim::security::group_name(mine);
  ASSERT_FALSE(my_group.empty());
  EXPECT_EQ(in_child("AdminIsMyGroup", "NTSHIM_ADMIN_GROUP", my_group.c_str()), 0);
  EXPECT_EQ(in_child("AdminIsGroupZero", "NTSHIM_ADMIN_GROUP", nullptr), 0);
  EXPECT_EQ(in_child("AdminIsNobody", "NTSHIM_ADMIN_GROUP", "no-such-group-anywhere"), 0);
  // No variable is passed here, because the child sets it for itself after changing its group.
  EXPECT_EQ(in_child("AdminByGroupMembership"), 0);
}

TEST(HbPrivileges, BackupAndRestoreFollowTheCapabilities) {
  // Both privileges are needed; holding just one counts as none.
  bool held = ntshim::security::has_privilege("SeBackupPrivilege") && ntshim::security::has_privilege("SeRestorePrivilege");
  EXPECT_EQ(SetPrivileges(), held ? 1 : 0);
  EXPECT_EQ(RunningAsAdministrator(), SetPrivileges());
  EXPECT_FALSE(ntshim::security::has_privilege("SeNoSuchPrivilege"));
  if (geteuid() == 0) {
    EXPECT_EQ(SetPrivileges(), 1);
  }
}

TEST(HbOsFacts, QuitNow) {
  // Quit is shared by the whole process, so its value is saved and put back for the tests that
  // follow.
  int32_t saved = Quit;
  Quit = 0;
  EXPECT_EQ(quit_now(), 0);
  Quit = 2;
  EXPECT_EQ(quit_now(), 1);
  // A request of 2 is not only reported as 1 but also stored as 1.
  EXPECT_EQ(Quit, 1);
  Quit = saved;
}

TEST(HbOsFacts, RenameReplacesAndGivesUpAfterTwentyOneTries) {
  ntshim::TempRoot root;
  std::string a = root.dir() + "/a", b = root.dir() + "/b";
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  EXPECT_EQ(vrdn_rename(a.c_str(), b.c_str()), 0);
  std::ifstream in(b);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  EXPECT_EQ(vrdn_rename(b.c_str(), (root.dir() + "/c").c_str()), 0);  // a new name

  static int delays = 0;
  // The static counter outlives the test body, so it is reset in case the test runs again in the
  // same process.
  delays = 0;
  // Replaces the real waiting, which would take 20 times 50 ms, and counts the waits. The earlier
  // function is returned and must be put back at the end.
  hb_delay_fn prev = hb_set_delay_func([](uint32_t ms) -> uint32_t {
    EXPECT_EQ(ms, 50u);
    return static_cast<uint32_t>(++delays);
  });
  errno = 0;
  EXPECT_EQ(vrdn_rename((root.dir() + "/missing").c_str(), b.c_str()), -1);
  // The source does not exist, yet after the last try the error is 13 and not the usual 2.
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(delays, 20);  // 21 tries, 50 ms apart
  hb_set_delay_func(prev);
}

// On Linux a nice value belongs to a thread, so the thread id is passed where other systems expect
// a process.
int thread_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(HbOsFacts, NiceMovesTheThreadBetweenPriorities) {
  struct Case {
    int increment, want;
  } cases[] = {{5, 0}, {10, 10}, {19, 19}, {9, 0}};
  for (const auto& c : cases) {
    int got = 99, r = 99;
    // Each case gets a new thread, because an unprivileged thread that has raised its nice value
    // cannot lower it again for the next case.
    std::thread t([&] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 0);
      if (thread_nice() != 0) return;  // the process itself runs niced
      r = hb_nice(c.increment);
      got = thread_nice();
    });
    t.join();
    // The value 99 is left only when the thread returned before calling hb_nice.
    if (r == 99) GTEST_SKIP() << "process runs at a nice value other than 0";
    EXPECT_EQ(r, 0) << c.increment;
    EXPECT_EQ(got, c.want) << c.increment;
  }
}

TEST(HbOsFacts, PipeAndUname) {
  int fds[2];
  ASSERT_EQ(hb_pipe(fds), 0);
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);
  hb_utsname u{};
  EXPECT_EQ(hb_uname(&u), 0);
  EXPECT_STREQ(u.sysname, "Windows NT");
  char host[65] = {};
  vdgethostname(host, 64);
  EXPECT_STREQ(u.nodename, host);
  // The release field is the major version number written as text.
  EXPECT_EQ(std::to_string(Win32OSMajorVersionNumber()), u.release);
}

}  // namespace
