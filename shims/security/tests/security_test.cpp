/*
 * Checks name and id lookups and group membership against the system's user and group databases,
 * so the expected names are read at run time.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "ntshim/security.h"

namespace sec = ntshim::security;

TEST(SecurityIdentity, NamesAndIdsAgreeWithTheUserDatabase) {
  EXPECT_EQ(sec::local_system_name(), getpwuid(0)->pw_name);
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(sec::current_user_name(), me->pw_name);
  EXPECT_EQ(sec::user_id(me->pw_name), me->pw_uid);
  // Text made of digits is taken as the id itself; "12x" below is neither a number nor a known
  // name.
  EXPECT_EQ(sec::user_id("4242"), 4242u);
  EXPECT_FALSE(sec::user_id("no-such-user-zz"));
  EXPECT_FALSE(sec::user_id(""));
  EXPECT_EQ(sec::user_name(3999999), "");
  EXPECT_EQ(sec::group_id(getgrgid(0)->gr_name), 0u);
  EXPECT_EQ(sec::group_id("77"), 77u);
  EXPECT_FALSE(sec::group_id("no-such-group-zz"));
  EXPECT_FALSE(sec::group_id("12x"));
}

TEST(SecurityIdentity, MembershipByPrimaryGroup) {
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(sec::is_member_of_group(me->pw_uid, me->pw_gid));
  // 3999999 stands for an id that no account or group uses.
  EXPECT_FALSE(sec::is_member_of_group(me->pw_uid, 3999999));
  EXPECT_FALSE(sec::is_member_of_group(3999999, me->pw_gid));
}
