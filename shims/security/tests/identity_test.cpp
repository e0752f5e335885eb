// Identity of the process: groups, the administrators group setting,
// "is administrator" and privileges, also after dropping to an ordinary
// user in a child process.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ntshim/identity.h"
#include "ntshim/security.h"

namespace sec = ntshim::security;

namespace {

// Runs fn in a forked child, so changes of user or environment end with it. True becomes exit
// status 0, false 1, and a child killed by a signal gives -1, so a crash never looks like success.
// The child leaves through _exit, which skips the exit handlers and stream buffers inherited from
// the test runner.
template <class F>
int in_child(F fn) {
  pid_t p = fork();
  if (p == 0) _exit(fn() ? 0 : 1);
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Order matters: once setuid has given up uid 0, the process may no longer change its groups. It
// cannot be undone, so call it inside in_child. A process that is not root stays as it is and
// counts as dropped.
bool drop_to_nobody() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

TEST(SecurityProcessIdentity, ProcessGroupsStartWithTheEffectiveGroup) {
  auto g = sec::process_groups();
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g[0], getegid());
  // Sorting a copy puts equal ids next to each other, which adjacent_find needs, and keeps the
  // original order.
  auto sorted = g;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // no repeats
}

TEST(SecurityProcessIdentity, AdministratorsGroupIsASettingDefaultingToGidZero) {
  unsetenv("NTSHIM_ADMIN_GROUP");
  // Empty when gid 0 has no entry in the group database; the default name is then "root".
  std::string zero = sec::group_name(0);
  EXPECT_EQ(sec::administrators_group_name(), zero.empty() ? std::string("root") : zero);
  // The name is handed back as configured even though no such group exists; only the id lookup
  // notices.
  setenv("NTSHIM_ADMIN_GROUP", "wheel-of-test", 1);
  EXPECT_EQ(sec::administrators_group_name(), "wheel-of-test");
  EXPECT_FALSE(sec::administrators_group_id().has_value());
  setenv("NTSHIM_ADMIN_GROUP", "0", 1);  // a number names that group
  EXPECT_EQ(sec::administrators_group_name(), zero);
  unsetenv("NTSHIM_ADMIN_GROUP");
}

TEST(SecurityProcessIdentity, AdministratorByEuidOrMembership) {
  if (geteuid() == 0) {
    EXPECT_TRUE(sec::is_administrator());
  }
  EXPECT_EQ(in_child([] {
              if (!drop_to_nobody()) return false;
              // With uid 0 gone and a group that does not resolve, neither way of being
              // administrator is left.
              setenv("NTSHIM_ADMIN_GROUP", "no-such-group-here", 1);
              return !sec::is_administrator();
            }),
            0);
  EXPECT_EQ(in_child([] {
              if (!drop_to_nobody()) return false;
              // Naming the child's own effective group makes membership the deciding reason.
              setenv("NTSHIM_ADMIN_GROUP", sec::group_name(getegid()).c_str(), 1);
              return sec::is_administrator();
            }),
            0);
}

TEST(SecurityProcessIdentity, PrivilegesFollowEuidZeroOrCapabilities) {
  EXPECT_FALSE(sec::has_privilege("SeNoSuchPrivilege"));
  EXPECT_FALSE(sec::enable_privilege("SeNoSuchPrivilege"));
  if (geteuid() == 0) {
    // The lower-case spelling checks that privilege names are matched without regard to case.
    for (const char* p : {"SeBackupPrivilege", "SeRestorePrivilege", "sebackupprivilege"}) {
      EXPECT_TRUE(sec::has_privilege(p)) << p;
      EXPECT_TRUE(sec::enable_privilege(p)) << p;
    }
  }
  // An ordinary user without capabilities holds none.
  EXPECT_EQ(in_child([] {
              // On Linux, going from uid 0 to another uid for all user ids clears the permitted
              // and effective capabilities, so nothing is left to grant the privileges.
              if (!drop_to_nobody()) return false;
              return !sec::has_privilege("SeBackupPrivilege") && !sec::enable_privilege("SeRestorePrivilege");
            }),
            0);
}

}  // namespace
