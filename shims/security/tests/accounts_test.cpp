/*
 * Checks the account calls against identifiers with known bytes and against small network files
 * written into a temporary root. Since the calls read the file afresh, a test can rewrite it
 * halfway and see the new settings at once. Expected user names come from the account running the
 * tests, so no fixed user has to exist.
 */
#include "ntshim/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ntshim/security.h"
#include "ntshim/testroot.h"

namespace sec = ntshim::security;

namespace {

// Replaces the whole file on each call. The temporary stream closes at the end of its statement,
// so the text is on disk before the next call reads it.
void network(const ntshim::TempRoot& root, const std::string& text) {
  ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
  std::ofstream(root.dir() + "/security/network") << text;
}

}  // namespace

// The byte strings carry explicit lengths because they contain null bytes. Sub-authorities are
// little-endian: 1000 is 0x3e8 and is stored as e8 03 00 00, 544 is 0x220 and is stored as 20 02
// 00 00.
TEST(Accounts, IdentifiersInTextAndStoredForm) {
  const struct {
    sec::Sid sid;
    const char* text;
    std::string bytes;
  } cases[] = {
      {sec::everyone_sid(), "S-1-1-0", std::string("\x01\x01\0\0\0\0\0\x01\0\0\0\0", 12)},
      {sec::administrators_sid(), "S-1-5-32-544",
       std::string("\x01\x02\0\0\0\0\0\x05\x20\0\0\0\x20\x02\0\0", 16)},
      {sec::user_sid(1000), "S-1-22-1-1000", std::string("\x01\x02\0\0\0\0\0\x16\x01\0\0\0\xe8\x03\0\0", 16)},
      {sec::group_sid(50), "S-1-22-2-50", std::string("\x01\x02\0\0\0\0\0\x16\x02\0\0\0\x32\0\0\0", 16)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sec::sid_text(c.sid), c.text);
    EXPECT_EQ(sec::sid_bytes(c.sid), c.bytes) << c.text;
    sec::Sid back;
    // The extra "tail" shows that reading stops at the identifier's own end: 8 bytes plus 4 for
    // each sub-authority, so 12 or 16.
    EXPECT_EQ(sec::sid_from_bytes(c.bytes + "tail", back), c.bytes.size());
    EXPECT_EQ(back, c.sid);
  }
  sec::Sid s;
  EXPECT_EQ(sec::sid_from_bytes(std::string("\x02\x01\0\0\0\0\0\x01\0\0\0\0", 12), s), 0u);  // revision
  EXPECT_EQ(sec::sid_from_bytes(std::string("\x01\x10\0\0\0\0\0\x01", 8), s), 0u);           // 16 parts
  EXPECT_EQ(sec::sid_from_bytes(std::string("\x01\x02\0\0\0\0\0\x05\x20\0\0", 11), s), 0u);  // cut short
}

TEST(Accounts, NetworkFileAndLookups) {
  ntshim::TempRoot root;
  // The controller is written with its leading backslashes here and is expected back without them.
  network(root, "computer=WS1\ndomain=CORP\nrole=9\ndc=\\\\DC1\nuser_domain=CORP\n"
                "administrators=Admins\nnonsense line\n");
  const sec::Network n = sec::network();
  EXPECT_EQ(n.computer, "WS1");
  EXPECT_EQ(n.role, 0);  // out of range: the default
  EXPECT_EQ(n.dc, "DC1");
  EXPECT_EQ(n.administrators, "Admins");
  EXPECT_EQ(n.everyone, "Everyone");
  sec::Sid sid;
  // The group is found under its configured local name, with the domain in front.
  EXPECT_EQ(sec::lookup_account_name("", "CORP\\Admins", sid), 0u);
  EXPECT_EQ(sid, sec::administrators_sid());
  // Lower case on purpose: the controller's name matches in any case.
  EXPECT_EQ(sec::lookup_account_name("\\\\dc1", "Everyone", sid), 0u);
  EXPECT_EQ(sec::lookup_account_name("\\\\OTHER", "Everyone", sid), sec::kErrRpcServerUnavailable);
  EXPECT_EQ(sec::lookup_account_name(".", "no-such-name-zz", sid), sec::kErrNoneMapped);
  std::string name, domain;
  ASSERT_EQ(sec::process_user_sid(sid), 0u);
  ASSERT_EQ(sec::lookup_account_sid("", sid, name, domain), 0u);
  EXPECT_EQ(name, sec::current_user_name());
  // The process user takes its domain from user_domain, not from the computer name WS1.
  EXPECT_EQ(domain, "CORP");
  std::string dc;
  EXPECT_EQ(sec::get_dc_name("corp", dc), 0u);
  EXPECT_EQ(dc, "\\\\DC1");
  EXPECT_EQ(sec::get_dc_name("OTHER", dc), sec::kErrDcNotFound);
  std::vector<sec::Sid> members;
  EXPECT_EQ(sec::local_group_members("", "Users", members), sec::kErrNoneMapped);
  // An oversized file reads as absent.
  network(root, std::string(70000, 'x'));
  // 70000 bytes exceed the 64 KB limit, so the default name returns in place of "Admins".
  EXPECT_EQ(sec::network().administrators, "Administrators");
}

TEST(Accounts, BrowseListOfTheNetwork) {
  ntshim::TempRoot root;
  std::vector<std::string> names;
  // No browse line: a network without domains.
  network(root, "computer=WS1\n");
  EXPECT_EQ(sec::enum_network("", names), 0u);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(sec::enum_network("CORP", names), ntshim::kErrBadNetPath);
  // Covers a server with a space and backslashes before it, a domain without servers, a repeated
  // domain in other case that adds DB3 to CORP, and a line with no domain name, which is dropped.
  network(root, "browse=CORP:DB1, \\\\DB2\nbrowse=LAB\nbrowse=corp:DB3\nbrowse=:LOST\n");
  EXPECT_EQ(sec::enum_network("", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"CORP", "LAB"}));
  EXPECT_EQ(sec::enum_network("Corp", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"\\\\DB1", "\\\\DB2", "\\\\DB3"}));
  EXPECT_EQ(sec::enum_network("LAB", names), 0u);
  // names still held three servers from the call before, so this also shows that the list is
  // emptied.
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(sec::enum_network("OTHER", names), ntshim::kErrBadNetPath);
}

// The Linux user behind an account of a logon: alone, behind ".\", this
// computer, its domain or the user domain; mapped by account= lines; an
// account of another domain or of no user is none.
TEST(Accounts, AccountUserOfALogon) {
  ntshim::TempRoot root;
  const std::string me = sec::current_user_name();
  // The account line without a name must not make the empty account valid, which the second loop
  // checks with "".
  network(root, "computer=WS1\ndomain=CORP\nuser_domain=USERS\naccount=daltrix:" + me + "\naccount=:bad\n");
  std::string user;
  for (const std::string& a : std::vector<std::string>{"daltrix", ".\\daltrix", "WS1\\daltrix", "ws1\\DALTRIX",
                                                    "CORP\\daltrix", "USERS\\daltrix", me, "WS1\\" + me}) {
    SCOPED_TRACE(a);
    // Cleared so that a result left from the previous round cannot pass for this one.
    user.clear();
    EXPECT_EQ(sec::account_user(a, user), 0u);
    EXPECT_EQ(user, me);
  }
  // In turn: a foreign domain, an accepted prefix with no name after it, no text at all, and a
  // name that is neither mapped nor a Linux user.
  for (const std::string& a : std::vector<std::string>{"OTHER\\daltrix", "WS1\\", "", "WS1\\no_such_user_here_x"}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(sec::account_user(a, user), sec::kErrNoneMapped);
  }
}
