// The server-connection table over the registry shim and the owner-only
// credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ntshim/hivecfg.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"

namespace reg = ntshim::reg;

namespace {

void entry(const reg::Key& hklm, const std::string& server, const char* nettype, const char* host,
           const char* service, const char* options) {
  reg::Key k;
  ASSERT_EQ(reg::create_key(hklm, "SOFTWARE\\Daltrix\\SQLHOSTS\\" + server, reg::kAllAccess, "", k),
            reg::kOk);
  ASSERT_EQ(reg::set_string(k, "HOST", host), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "SERVICE", service), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "PROTOCOL", nettype), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "OPTIONS", options), reg::kOk);
}

hivecfg_srvrec lookup(const char* source, const char* server, int32_t* rc) {
  hivecfg_srvrec r{};
  std::snprintf(r.server, sizeof r.server, "%s", server);
  *rc = DltxRegSqlHostsEx(source, 1, HIVECFG_SQLHOSTS_HIVE, 1, &r);
  return r;
}

TEST(SqlHostsTable, EntriesGroupsAndMachines) {
  ntshim::TempRoot root;
  int32_t rc = 0;
  lookup("", "ol_a", &rc);
  EXPECT_EQ(rc, 2);  // nothing written yet
  reg::Key hklm = reg::local_root(reg::Root::LocalMachine);
  entry(hklm, "ol_a", "vnsoctcp", "hosta", "svc_a", "k=0");
  entry(hklm, "grp", "group", "-", "-", "c=1");
  entry(hklm, "m2", "vnsoctcp", "h2", "s2", "g=grp");
  entry(hklm, "m1", "vnipcnmp", "h1", "s1", "b=1,g=GRP");
  entry(hklm, "notm", "vnsoctcp", "h3", "s3", "x=g=grp #g=grp");
  entry(hklm, "longopt", "vnsoctcp", "h4", "s4", "g=grp,b=8192,k=0,s=3");

  hivecfg_srvrec r = lookup("", "OL_A", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(r.server, "OL_A");
  EXPECT_STREQ(r.host, "hosta");
  EXPECT_STREQ(r.service, "svc_a");
  EXPECT_STREQ(r.nettype, "vnsoctcp");
  EXPECT_STREQ(r.options, "k=0");
  lookup("", "nosuch", &rc);
  EXPECT_EQ(rc, 2);
  lookup("", "a\\b", &rc);
  EXPECT_EQ(rc, 2);
  hivecfg_memrec m{};
  std::snprintf(m.server, sizeof m.server, "ol_a");
  EXPECT_EQ(DltxRegSqlHosts("", 1, 40, 1, &m), 0);
  EXPECT_STREQ(m.host, "hosta");

  int32_t size = 0, count = 0;
  ASSERT_EQ(DltxRegSqlHostsEnum("", 40, nullptr, &size, &count), 0);
  EXPECT_EQ(count, 6);
  std::vector<char> names(static_cast<size_t>(size));
  ASSERT_EQ(DltxRegSqlHostsEnum("", 40, names.data(), &size, &count), 0);
  EXPECT_EQ(std::string(names.data()), "grp");  // key order, upper-case
  int32_t small = 3;
  EXPECT_EQ(DltxRegSqlHostsEnum("", 40, names.data(), &small, &count), 234);
  EXPECT_EQ(DltxRegNoGroups("", &count), 0);
  EXPECT_EQ(count, 1);
  char groups[20];
  ASSERT_EQ(DltxRegGroupsEnum("", groups, sizeof groups, &count), 0);
  EXPECT_STREQ(groups, "grp");

  DLTXHKEY key = nullptr, sub = nullptr;
  ASSERT_EQ(OpenSqlHosts("", &key), 0);
  EXPECT_EQ(DltxOpenRegSubHive(key, 41, 1, &sub), reg::kInvalidParameter);
  ASSERT_EQ(DltxOpenRegSubHive(key, 40, 1, &sub), 0);
  // Members: g=grp items, not text that only contains it; in key order.
  int32_t n = DltxRegGetNoGroupMembers(sub, "grp");
  EXPECT_EQ(n, 3);
  hivecfg_memrec recs[3];
  n = 2;
  EXPECT_EQ(DltxRegGetGroupMembers(sub, "grp", recs, &n), 234);  // no room
  n = 3;
  EXPECT_EQ(DltxRegGetGroupMembers(sub, "grp", recs, &n), 234);  // longopt's options do not fit 20
  n = 3;
  reg::Key lk;
  ASSERT_EQ(reg::open_key(hklm, "SOFTWARE\\Daltrix\\SQLHOSTS\\longopt", reg::kAllAccess, lk), 0);
  ASSERT_EQ(reg::set_string(lk, "OPTIONS", "g=grp,b=8192"), 0);
  ASSERT_EQ(DltxRegGetGroupMembers(sub, "grp", recs, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(recs[0].server, "longopt");
  EXPECT_STREQ(recs[1].server, "m1");
  EXPECT_STREQ(recs[1].nettype, "vnipcnmp");
  EXPECT_STREQ(recs[2].server, "m2");
  EXPECT_EQ(DltxRegGetNoGroupMembers(sub, "nogroup"), 0);
  EXPECT_EQ(DltxRegCloseKey(sub), 0);
  EXPECT_EQ(DltxRegCloseKey(key), 0);

  // Another machine's table, named by the source.
  ASSERT_EQ(reg::add_machine("DBHOST2"), 0);
  reg::Key remote;
  ASSERT_EQ(reg::connect("DBHOST2", reg::Root::LocalMachine, remote), 0);
  entry(remote, "ol_far", "vnsoctcp", "far", "svc", "");
  lookup("\\\\DBHOST2", "ol_far", &rc);
  EXPECT_EQ(rc, 0);
  lookup("", "ol_far", &rc);
  EXPECT_EQ(rc, 2);
  lookup("NOMACHINE", "ol_far", &rc);
  EXPECT_EQ(rc, 53);
  ASSERT_EQ(reg::set_machine_state("DBHOST2", reg::MachineState::Unreachable), 0);
  lookup("DBHOST2", "ol_far", &rc);
  EXPECT_EQ(rc, 1722);
}

std::string cred_file(const ntshim::TempRoot& root) {
  return root.dir() + "/hivecfg/credentials." + std::to_string(geteuid());
}

hivecfg_netrc rec(const char* host, const char* login = "", const char* pw = "", const char* ask = "") {
  hivecfg_netrc r{};
  std::snprintf(r.host, sizeof r.host, "%s", host);
  std::snprintf(r.login, sizeof r.login, "%s", login);
  std::snprintf(r.password, sizeof r.password, "%s", pw);
  std::snprintf(r.askpass, sizeof r.askpass, "%s", ask);
  return r;
}

TEST(CredentialStore, OwnerOnlyAndReplacedWhole) {
  ntshim::TempRoot root;
  hivecfg_netrc r = rec("hosta");
  EXPECT_EQ(DltxRegNetrc(1, &r), 2);  // no file
  hivecfg_netrc w = rec("hosta", "ann", "p w%:x", "n");
  ASSERT_EQ(DltxRegSetNetrc(&w), 0);
  w = rec("hostb", "bob", "pb");
  ASSERT_EQ(DltxRegSetNetrc(&w), 0);
  struct stat st;
  ASSERT_EQ(stat(cred_file(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = rec("HOSTA");
  ASSERT_EQ(DltxRegNetrc(1, &r), 0);
  EXPECT_STREQ(r.login, "ann");
  EXPECT_STREQ(r.password, "p w%:x");
  EXPECT_STREQ(r.askpass, "n");
  // The stored form escapes blanks, '%' and ':'.
  std::ifstream f(cred_file(root));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("C :hosta :ann :p%20w%25%3Ax :n\n"), std::string::npos) << all;
  // Replacing and removing an entry.
  w = rec("HostA", "ann2", "q");
  ASSERT_EQ(DltxRegSetNetrc(&w), 0);
  r = rec("hosta");
  ASSERT_EQ(DltxRegNetrc(1, &r), 0);
  EXPECT_STREQ(r.login, "ann2");
  w = rec("hosta");
  ASSERT_EQ(DltxRegSetNetrc(&w), 0);
  r = rec("hosta");
  EXPECT_EQ(DltxRegNetrc(1, &r), 2);
  r = rec("hostb");
  EXPECT_EQ(DltxRegNetrc(1, &r), 0);
  // Readable or writable by others: refused for reading and writing.
  for (mode_t m : {0640, 0604, 0620, 0602}) {
    ASSERT_EQ(chmod(cred_file(root).c_str(), m), 0);
    r = rec("hostb");
    EXPECT_EQ(DltxRegNetrc(1, &r), 5) << m;
    EXPECT_STREQ(r.password, "");
    w = rec("hostc", "c", "c");
    EXPECT_EQ(DltxRegSetNetrc(&w), 5) << m;
  }
  ASSERT_EQ(chmod(cred_file(root).c_str(), 0600), 0);
  // A damaged store answers 13 and is replaced by the next write.
  {
    std::ofstream g(cred_file(root), std::ios::trunc);
    g << "ntshim-credentials 1\nC :hostb :bob\n";
  }
  r = rec("hostb");
  EXPECT_EQ(DltxRegNetrc(1, &r), 13);
  w = rec("hostc", "c", "c");
  ASSERT_EQ(DltxRegSetNetrc(&w), 0);
  r = rec("hostc");
  EXPECT_EQ(DltxRegNetrc(1, &r), 0);
  // A link in the file's place is not followed.
  std::string target = root.dir() + "/elsewhere";
  ASSERT_EQ(rename(cred_file(root).c_str(), target.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), cred_file(root).c_str()), 0);
  r = rec("hostc");
  EXPECT_EQ(DltxRegNetrc(1, &r), 5);
}

}  // namespace
