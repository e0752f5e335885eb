// The account that runs set-up, and the descriptors built from accounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "curuser.h"
#include "ntshim/accounts.h"
#include "ntshim/security.h"
#include "secdesc.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;
namespace sec = ntshim::security;

namespace {

struct Accounts : ::testing::Test {
  ntshim::TempRoot root;
  std::string me = sec::current_user_name();
  void Network(const std::string& text) {
    ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
    WriteFile(root.dir() + "/security/network", "computer=WS1\n" + text);
    CsfwCurrentUser::ForgetGroupNames();
  }
  void SetUp() override { Network(""); }
  void TearDown() override {
    CsfwCurrentUser::ForgetGroupNames();
    unsetenv("NTSHIM_ADMIN_GROUP");
  }
};

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : b) o += {d[c >> 4], d[c & 15]};
  return o;
}

}  // namespace

TEST_F(Accounts, LocalAccountOnAWorkstation) {
  CsfwCurrentUser u(0);
  EXPECT_EQ(u.UserName(), me);
  EXPECT_EQ(u.UserDomain(), "WS1");
  EXPECT_EQ(u.GetLocalComputerName(), "WS1");
  EXPECT_EQ(u.IsDomainAccount(), 0);
  EXPECT_EQ(u.IsLocalAccount(), 1);
  EXPECT_EQ(u.TargetDomain(), "WS1");
  EXPECT_FALSE(u.GetDomainController());
  // Root is in the group of gid 0, the administrators group by default.
  EXPECT_EQ(u.IsAdministrator(1), 1);
  EXPECT_EQ(u.IsAdministrator(0), 0);  // a local account asked domain-wide
  EXPECT_EQ(u.TargetDomain(), "WS1");
  EXPECT_EQ(u.IsPrimaryDomainController(), 0);
  EXPECT_EQ(u.IsBackupControllerDomainUser(), 0);
  // Administrators through a group of no members: not one.
  setenv("NTSHIM_ADMIN_GROUP", "nogroup", 1);
  EXPECT_EQ(u.IsAdministrator(1), 0);
}

TEST_F(Accounts, DomainUserOnControllersAndMembers) {
  Network("domain=CORP\ndc=DC1\nuser_domain=CORP\nrole=2\ndc_admins=nobody, " + me + "\n");
  CsfwCurrentUser u(0);
  EXPECT_EQ(u.UserDomain(), "CORP");
  EXPECT_EQ(u.IsDomainAccount(), 1);
  EXPECT_EQ(u.IsLocalAccount(), 0);
  EXPECT_EQ(u.TargetDomain(), "CORP");
  EXPECT_EQ(u.GetDomainController().value_or("none"), "\\\\DC1");
  EXPECT_EQ(u.IsAdministrator(0), 1);  // a direct member on the controller
  EXPECT_EQ(u.IsBackupControllerDomainUser(), 1);
  EXPECT_EQ(u.PrimaryDomainController(), "\\\\DC1");
  // The same target in other letters keeps the controller found.
  u.SetTargetDomain("corp");
  EXPECT_EQ(u.TargetDomain(), "CORP");

  // Not a member on the controller: 0, and the target falls back (mode 0).
  Network("domain=CORP\ndc=DC1\nuser_domain=CORP\nrole=1\ndc_admins=nobody\n");
  CsfwCurrentUser v(0);
  EXPECT_EQ(v.IsAdministrator(0), 0);
  EXPECT_EQ(v.TargetDomain(), "WS1");
  EXPECT_EQ(v.IsBackupControllerDomainUser(), 0);  // a member server

  // This machine is the primary controller.
  Network("domain=CORP\ndc=WS1\nuser_domain=CORP\nrole=3\n");
  CsfwCurrentUser p(0);
  EXPECT_EQ(p.IsPrimaryDomainController(), 1);
  EXPECT_EQ(p.IsBackupControllerDomainUser(), 0);

  // No controller answers for the target: 0, the target falls back.
  Network("domain=CORP\nuser_domain=CORP\n");
  CsfwCurrentUser q(0);
  EXPECT_EQ(q.IsAdministrator(0), 0);
  EXPECT_EQ(q.TargetDomain(), "WS1");
}

TEST_F(Accounts, TokenThatCannotBeReadMakesALocalAccount) {
  Network("domain=CORP\ndc=DC1\nuser_domain=CORP\ntoken=0\n");
  CsfwCurrentUser u(0);
  EXPECT_EQ(u.UserName(), me);
  EXPECT_EQ(u.UserDomain(), "WS1");
  EXPECT_EQ(u.IsDomainAccount(), 0);
  CsfwCurrentUser forced(1);
  EXPECT_EQ(forced.IsLocalAccount(), 1);
}

TEST_F(Accounts, TranslatedGroupNames) {
  Network("administrators=Administratoren\neveryone=Jeder\n");
  std::string domain;
  EXPECT_STREQ(CsfwCurrentUser::GetAdministratorsName(&domain), "Administratoren");
  EXPECT_EQ(domain, "BUILTIN");
  EXPECT_STREQ(CsfwCurrentUser::GetEveryoneName(&domain), "Jeder");
  EXPECT_EQ(domain, "");
  // Filled once per process.
  Network("administrators=Other\n");
  std::string n, d;
  EXPECT_EQ(CsfwCurrentUser::LookupWellKnownAccount(5, 2, 32, 544, n, d), 1);
  EXPECT_EQ(n, "Other");
  EXPECT_EQ(CsfwCurrentUser::LookupWellKnownAccount(5, 2, 32, 545, n, d), 0);
}

TEST_F(Accounts, DescriptorBytesAndEntryOrder) {
  CsfwSecurityDescriptor sd;
  EXPECT_EQ(sd.GetDescriptor(), nullptr);  // before Init
  sd.SetMachine("\\\\WS1");
  EXPECT_EQ(sd.GetMachine(), "\\\\WS1");
  sd.SetMachine("WS1");
  EXPECT_EQ(sd.GetMachine(), "\\\\WS1");
  ASSERT_EQ(sd.Init(), 0);
  ASSERT_EQ(sd.AddAccount("Administrators", GENERIC_ALL, 0, 3), 0);
  ASSERT_EQ(sd.AddAccount("Everyone", GENERIC_READ | GENERIC_EXECUTE, 0, 3), 0);
  ASSERT_EQ(sd.AddAccount("root", GENERIC_ALL, 0, 3), 0);  // stands for the DBSA group here
  EXPECT_EQ(sd.AddAccount("no-such-account", GENERIC_ALL, 0, 3), 1332);
  const SecurityBlob* b = sd.GetDescriptor();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->size(), 20u + 1024u);
  // Header: revision 1, control 0x8004, no owner, group or system list, the list at 20.
  EXPECT_EQ(hex(b->substr(0, 20)), "0100048000000000000000000000000014000000");
  // The list: revision 2, size 1024, three entries; the one added last first.
  const std::string root_user = "0102000000000016" "01000000" "00000000";   // S-1-22-1-0 (user root)
  const std::string everyone = "010100000000000100000000";                   // S-1-1-0
  const std::string admins = "01020000000000052000000020020000";             // S-1-5-32-544
  const std::string expected = "02000004" "0300" "0000" +
                               std::string("00031800") + "00000010" + root_user +
                               "00031400" + "000000a0" + everyone +
                               "00031800" + "00000010" + admins;
  EXPECT_EQ(hex(b->substr(20, expected.size() / 2)), expected);
  EXPECT_EQ(b->find_first_not_of('\0', 20 + expected.size() / 2), std::string::npos);
  auto entries = ReadDescriptor(*b);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].mask, GENERIC_READ | GENERIC_EXECUTE);
  // An unknown machine does not answer.
  CsfwSecurityDescriptor far;
  far.SetMachine("FARAWAY");
  far.Init();
  EXPECT_EQ(far.AddAccount("Everyone", GENERIC_ALL, 0, 3), 1722);
}

TEST_F(Accounts, DescriptorOverflowsItsList) {
  CsfwSecurityDescriptor sd;
  sd.Init();
  int32_t e = 0;
  int added = 0;
  while ((e = sd.AddAccount("Administrators", GENERIC_ALL, 0, 3)) == 0) ++added;
  EXPECT_EQ(e, 1344);
  EXPECT_EQ(added, (1024 - 8) / 24);
}

TEST_F(Accounts, DescriptorOnAFolderAndAFile) {
  char tmpl[] = "/tmp/dbsetup-sd.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Administrators: the group "nogroup" here, so the mode shows it apart from the owner.
  setenv("NTSHIM_ADMIN_GROUP", "nogroup", 1);
  const gid_t admin_gid = *sec::group_id("nogroup");
  CsfwSecurityDescriptor sd;
  sd.Init();
  sd.AddAccount("Administrators", GENERIC_ALL, 0, 3);
  sd.AddAccount("Everyone", GENERIC_READ | GENERIC_EXECUTE, 0, 3);
  ASSERT_EQ(sd.AddAccount("staff", GENERIC_READ, 0, 3), 0);  // a named group (no user of that name)
  const SecurityBlob blob = *sd.GetDescriptor();
  const std::string folder = dir + "/inst", file = dir + "/inst.cfg";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  WriteFile(file, "x");
  ASSERT_EQ(ApplyDescriptor(folder, blob, true), 0);
  ASSERT_EQ(ApplyDescriptor(file, blob, false), 0);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  EXPECT_EQ(st.st_gid, admin_gid);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  // The descriptor is kept as it is, beside the modes and the access list.
  char back[2048];
  ssize_t n = getxattr(file.c_str(), kDescriptorAttribute, back, sizeof back);
  ASSERT_EQ(n, static_cast<ssize_t>(blob.size()));
  EXPECT_EQ(std::string(back, static_cast<size_t>(n)), blob);
  n = getxattr(folder.c_str(), "system.posix_acl_access", back, sizeof back);
  if (n >= 0) {
    // owner rwx, group rwx, staff r--, mask rwx, other r-x
    const gid_t staff = *sec::group_id("staff");
    std::string expect = std::string("\x02\0\0\0", 4) + std::string("\x01\0\x07\0\xff\xff\xff\xff", 8) +
                         std::string("\x04\0\x07\0\xff\xff\xff\xff", 8);
    expect += std::string("\x08\0\x04\0", 4) + std::string(reinterpret_cast<const char*>(&staff), 4);
    expect += std::string("\x10\0\x07\0\xff\xff\xff\xff", 8) + std::string("\x20\0\x05\0\xff\xff\xff\xff", 8);
    EXPECT_EQ(hex(std::string(back, static_cast<size_t>(n))), hex(expect));
    EXPECT_GT(getxattr(folder.c_str(), "system.posix_acl_default", back, sizeof back), 0);
  }
  // A link in the object's place is refused; damaged bytes are refused.
  ASSERT_EQ(symlink(file.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(ApplyDescriptor(dir + "/link", blob, false), 5);
  EXPECT_EQ(ApplyDescriptor(file, blob.substr(0, 30), false), 87);
  EXPECT_EQ(ApplyDescriptor(dir + "/none", blob, false), 2);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
