// Server-connection entries read from the registry as the set-up program
// writes them, their options, groups, the per-server settings, and the
// server lists that specifications resolve to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../values/tests/child_process.h"
#include "env_fixture.h"
#include "ntshim/hivecfg.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/asf.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/srvlist.h"
#include "sqlrt/trust.h"

namespace reg = ntshim::reg;

namespace {

// Follows a server specification from registry entry to finished server list. The first tests work
// on entry records built in memory: the network type split, the entry check and the option parser.
// The Srv fixture then writes entries to a temporary registry and looks them up, with their groups
// and settings, and Resolve adds a standing table of servers and runs whole specifications through
// asf_get_srvlist. Results depend on process environment variables, the library's own environment
// table and the random source, so the fixtures reset variables and random source around a test.
// Lists handed out are freed by the test that asked for them.
std::string self_host() {
  char h[256];
  EXPECT_EQ(rhostname(h, sizeof h), 0);
  return h;
}

// Fixture for tests that need registry entries. The variables that choose a default server or a
// search path are cleared before and after a test, so neither the caller's shell nor an earlier
// test can decide what a lookup finds.
class Srv : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  envtest::ClearedSettings settings;
  void SetUp() override {
    for (const char* n : {"DALTRIXSERVER", "DBPATH", "DALTRIXSQLHOSTS", "DALTRIXDIR"}) unsetenv(n);
    // Resolution asks this library about the entries; with the variable unset it fails even for a
    // good entry, which a later test uses on purpose.
    setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
    // Null selects the built-in random source again, in case a test left its fixed one in place.
    srv_set_random(nullptr);
  }
  void TearDown() override {
    for (const char* n : {"DALTRIXSERVER", "DBPATH", "DALTRIXSQLHOSTS", "SQLAUTHLIB", "DALTRIXDIR"})
      unsetenv(n);
    srv_set_random(nullptr);
  }
  // One entry as the set-up program writes it: HKLM\SOFTWARE\Daltrix\SQLHOSTS\<server>.
  static void entry(const std::string& server, const std::string& nettype, const std::string& host,
                    const std::string& service, const std::string& options = "",
                    const char* company = "Daltrix") {
    // A failed ASSERT in here leaves only this helper, not the calling test, which then goes on
    // without the entry.
    reg::Key k;
    ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine),
                              std::string("SOFTWARE\\") + company + "\\SQLHOSTS\\" + server,
                              reg::kAllAccess, "", k),
              reg::kOk);
    ASSERT_EQ(reg::set_string(k, "HOST", host), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "SERVICE", service), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "PROTOCOL", nettype), reg::kOk);
    // OPTIONS is written even when empty, so an entry without options has the value present with
    // an empty text.
    ASSERT_EQ(reg::set_string(k, "OPTIONS", options), reg::kOk);
  }
  // Sets a value in the library's own environment table, which is separate from the process
  // environment that setenv changes. The settings test depends on that difference.
  static void put(const char* text) {
    std::string t = text;
    static std::vector<std::string> keep;
    keep.push_back(t);
    ASSERT_EQ(dlx_putenv(keep.back().data()), 0) << text;
  }
};

// Builds a record without the registry. Host and service stay empty, while engine and protocol are
// derived from the network type: "vnsoctcp" gives "vn" and "soctcp".
sqlhosts_t with(const char* nettype, const char* options = "") {
  sqlhosts_t e{};
  std::snprintf(e.server, sizeof e.server, "s");
  std::snprintf(e.nettype, sizeof e.nettype, "%s", nettype);
  std::snprintf(e.options, sizeof e.options, "%s", options);
  sqlhosts_split_nettype(&e);
  return e;
}

// The last six characters are the protocol and up to eight characters before them the engine.
// "abcdefghijsoctcp" leaves ten characters in front, of which the last eight, "cdefghij", are
// kept. A type of six characters or fewer, such as "soctcp" or "group", leaves both parts empty.
TEST(SqlHosts, NetworkTypeSplits) {
  struct Case {
    const char* nettype;
    const char* engine;
    const char* proto;
  } cases[] = {
      {"vnsoctcp", "vn", "soctcp"},        {"kbipcpip", "kb", "ipcpip"},
      {"soctcp", "", ""},                  {"group", "", ""},
      {"rawsoctcp", "raw", "soctcp"},      {"abcdefghijsoctcp", "cdefghij", "soctcp"},
      {"abcdefghsoctcp", "abcdefgh", "soctcp"},
  };
  for (const Case& c : cases) {
    sqlhosts_t e = with(c.nettype);
    EXPECT_STREQ(e.engine, c.engine) << c.nettype;
    EXPECT_STREQ(e.proto, c.proto) << c.nettype;
  }
}

// A group passes when either host or service is filled; other entries need both, and also an
// engine and a protocol that the check accepts. "xxsoctcp" fails on its engine, "vnapplu6" on its
// protocol, and "soctcp" because it has no engine at all.
TEST(SqlHosts, EntryCheck) {
  struct Case {
    const char* nettype;
    const char* host;
    const char* service;
    int32_t rc;
  } cases[] = {
      {"group", "-", "-", 0},          {"group", "", "-", 0},  // "-" service passes
      {"group", "", "", -1},           {"vnsoctcp", "h", "s", 0},
      {"vnsoctcp", "", "s", -1},       {"vnsoctcp", "h", "", -1},
      {"vnapplu6", "h", "s", -1},      {"kbipcpip", "h", "s", 0},
      {"rdsoctcp", "h", "s", 0},       {"d2soctcp", "h", "s", 0},
      {"xxsoctcp", "h", "s", -1},      {"soctcp", "h", "s", -1},
  };
  for (const Case& c : cases) {
    sqlhosts_t e = with(c.nettype);
    std::snprintf(e.host, sizeof e.host, "%s", c.host);
    std::snprintf(e.service, sizeof e.service, "%s", c.service);
    EXPECT_EQ(sqlhosts_check(&e), c.rc) << c.nettype << " " << c.host << " " << c.service;
  }
  sqlhosts_t e = with("vnsoctcp");
  e.server[0] = 0;
  EXPECT_EQ(sqlhosts_check(&e), -1);
  // The two masks differ in the bit of value 2: 13 is binary 1101 and 15 is 1111.
  EXPECT_EQ(sockopt_mask(0), 13);
  EXPECT_EQ(sockopt_mask(1), 15);
}

// An empty text shows the defaults: bufsize 0, security 3, k and r 1, c 0, no csm. Other rows
// change one or more of them. A buffer size of 100 comes back as 140, while 8192 and 32768 stay as
// given; 0 and 40000 are refused. With "vnipcnmp" the size is accepted but stays 0.
TEST(SqlHosts, Options) {
  struct Case {
    const char* nettype;
    const char* text;
    int32_t rc;
    int32_t bufsize;
    int32_t security;
    int32_t k;
    int32_t r;
    int32_t c;
    const char* csm;
    // Defaulted so that rows which do not touch m can leave the column out.
    int32_t mux = 0;
  } cases[] = {
      {"vnsoctcp", "", 0, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "b=100", 0, 140, 3, 1, 1, 0, nullptr},
      {"vnipcnmp", "b=100", 0, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "b=40000", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "b=32768", 0, 32768, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "b=0", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "s=1", 0, 0, 1, 1, 1, 0, nullptr},
      {"vnsoctcp", "s=2", 0, 0, 2, 1, 1, 0, nullptr},
      {"vnsoctcp", "s=0", 0, 0, 0, 1, 1, 0, nullptr},
      {"vnsoctcp", "s=4", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "k=0,r=0", 0, 0, 3, 0, 0, 0, nullptr},
      {"vnsoctcp", "k=2", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "m=x", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "m=7", 0, 0, 3, 1, 1, 0, nullptr, 1},
      {"vnsoctcp", "m=1", 0, 0, 3, 1, 1, 0, nullptr, 1},
      {"vnsoctcp", "m=1 m=0", 0, 0, 3, 1, 1, 0, nullptr, 0},
      {"vnsoctcp", "m=1 csm=(one)", 0, 0, 3, 1, 1, 0, "one", 0},  // a chain never shares
      {"vnsoctcp", "c=1", 0, 0, 3, 1, 1, 1, nullptr},
      {"vnsoctcp", "b=", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "b", SRV_E_OPTIONS, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "#b=1 s=0", 0, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "x=ol_se", 0, 0, 3, 1, 1, 0, nullptr},  // what the set-up program writes
      {"vnsoctcp", "zz=1 q=1", 0, 0, 3, 1, 1, 0, nullptr},
      {"vnsoctcp", "csm=(one) csm=(two)", 0, 0, 3, 1, 1, 0, "one"},
      {"vnsoctcp", "csm=(a(b), c) ,b=8192 s=0 # rest", 0, 8192, 0, 1, 1, 0, "a(b), c"},
  };
  for (const Case& c : cases) {
    sqlhosts_t e = with(c.nettype, c.text);
    sqlhosts_opts_t o;
    ASSERT_EQ(sqlhosts_parse_options(&e, &o), c.rc) << c.text;
    // A refused text is judged by its return code alone, so the default numbers in those rows are
    // just fillers.
    if (c.rc != 0) continue;
    EXPECT_EQ(o.bufsize, c.bufsize) << c.text;
    EXPECT_EQ(o.security, c.security) << c.text;
    EXPECT_EQ(o.k, c.k) << c.text;
    EXPECT_EQ(o.rflag, c.r) << c.text;
    EXPECT_EQ(o.cflag, c.c) << c.text;
    EXPECT_EQ(o.mux, c.mux) << c.text;
    // A missing csm is a null pointer, not an empty string, so the two cases need different
    // checks.
    if (c.csm) EXPECT_STREQ(o.csm, c.csm) << c.text;
    else EXPECT_EQ(o.csm, nullptr) << c.text;
    sqlhosts_free_options(&o);
  }
  // An overlong e value is cut and still accepted, unlike an out-of-range b or s, which fails the
  // whole text.
  sqlhosts_t e = with("vnsoctcp", "g=grp_one e=abcdefghijklmnopqrstuvwxyz i=42");
  sqlhosts_opts_t o;
  ASSERT_EQ(sqlhosts_parse_options(&e, &o), 0);
  EXPECT_STREQ(o.group, "grp_one");
  EXPECT_STREQ(o.ename, "abcdefghijklmnopqr");  // 18 characters kept
  EXPECT_EQ(o.ident, 42);
}

TEST(SqlHosts, SplitAndNumbers) {
  // The comma inside the parentheses belongs to the value; the one after them and the blank both
  // separate options. The '#' ends the text, so c=1 is not counted and the result is 3.
  char text[] = "csm=(a, b),b=8192 s=0 #c=1";
  char* n[8];
  char* v[8];
  ASSERT_EQ(opt_split(8, n, v, text), 3);
  EXPECT_STREQ(n[0], "csm");
  EXPECT_STREQ(v[0], "(a, b)");
  EXPECT_STREQ(n[1], "b");
  EXPECT_STREQ(v[1], "8192");
  EXPECT_STREQ(n[2], "s");
  EXPECT_STREQ(v[2], "0");
  // The first argument is the room in the arrays. With room for two, the third option is dropped
  // without an error.
  char two[] = "a=1 b=2 c=3";
  EXPECT_EQ(opt_split(2, n, v, two), 2);
  // A name without '=' fails the whole text, even though a=1 before it was well formed.
  char bad[] = "a=1 b";
  EXPECT_EQ(opt_split(8, n, v, bad), -1);
  // 2147483647 is the largest 32-bit signed value. Since signs are refused, -1 cannot be a parsed
  // number and can stand for failure, whether from overflow, a stray letter or an empty text.
  EXPECT_EQ(opt_number("2147483647"), 2147483647);
  EXPECT_EQ(opt_number("2147483648"), -1);
  EXPECT_EQ(opt_number("99999999999"), -1);
  EXPECT_EQ(opt_number("12a"), -1);
  EXPECT_EQ(opt_number("-1"), -1);
  EXPECT_EQ(opt_number(""), -1);
  EXPECT_EQ(opt_number("0"), 0);
}

TEST(SqlHosts, SpecificationSplitsByCharactersOfTheClientCodeSet) {
  // In Shift_JIS the second byte of U+3000 is 0x40, the byte of '@'.
  childtest::run({{"CLIENT_LOCALE", "ja_jp.sjis"}}, [](childtest::Checker& c) {
    c.eq(loc_ensure_init(), 0, "Shift_JIS client locale");
    // Room for 18 and 128 characters plus the terminator, the longest server and database names
    // that the resolution tests accept.
    char srv[19], db[129];
    c.eq(srv_split_spec("ab\x81\x40x@ol_a", srv, sizeof srv, db, sizeof db), 0, "split");
    c.eq(std::string(db), std::string("ab\x81\x40x"), "database keeps the character");
    c.eq(std::string(srv), std::string("ol_a"), "server after the real '@'");
    c.eq(srv_split_spec("ab\x81\x40x", srv, sizeof srv, db, sizeof db), 0, "no '@'");
    c.eq(std::string(srv), std::string(""), "no server");
  });
  char srv[19], db[129];
  // The same bytes without the Japanese locale: 0x40 now counts as '@', so the text after it
  // becomes the server. This runs in the parent, which the child's locale setting does not reach.
  ASSERT_EQ(srv_split_spec("ab\x81\x40x", srv, sizeof srv, db, sizeof db), 0);
  EXPECT_STREQ(srv, "x");  // byte by byte in the C locale
}

TEST_F(Srv, LookupReadsWhatTheSetUpProgramWrites) {
  // Company key and server name in another case than the lookup's.
  entry("OL_SE", "vnsoctcp", "dbhost", "ol_svc", "x=ol_se", "DALTRIX");
  sqlhosts_t e{};
  // The key was written as "OL_SE" and is still found, and the record takes the spelling of the
  // lookup and not that of the key.
  ASSERT_EQ(service1(nullptr, "ol_se", &e), 0);
  EXPECT_STREQ(e.server, "ol_se");
  EXPECT_STREQ(e.nettype, "vnsoctcp");
  EXPECT_STREQ(e.engine, "vn");
  EXPECT_STREQ(e.proto, "soctcp");
  EXPECT_STREQ(e.host, "dbhost");
  EXPECT_STREQ(e.service, "ol_svc");
  EXPECT_STREQ(e.options, "x=ol_se");

  // DALTRIXSERVER is unset here, so there is no default server to fall back on. The following
  // calls pass null and take the name from that variable.
  EXPECT_EQ(service1(nullptr, "", &e), SRV_E_NOSERVERENV);
  setenv("DALTRIXSERVER", "abcdefghijklmnopqrs", 1);  // 19
  EXPECT_EQ(service1(nullptr, nullptr, &e), SRV_E_SERVERLEN);
  // A missing entry has two codes: SRV_E_ENVNOTFOUND when the name came from DALTRIXSERVER, and
  // SRV_E_NOTFOUND when the caller gave it, as with "ol_none" below.
  setenv("DALTRIXSERVER", "ol_none", 1);
  EXPECT_EQ(service1(nullptr, nullptr, &e), SRV_E_ENVNOTFOUND);
  setenv("DALTRIXSERVER", "ol_se", 1);
  EXPECT_EQ(service1(nullptr, nullptr, &e), 0);
  EXPECT_STREQ(e.server, "ol_se");
  EXPECT_EQ(service1(nullptr, "ol_none", &e), SRV_E_NOTFOUND);
  // This entry exists but fails the entry check because its host is empty, so the code says
  // unusable and not missing. The two groups after it show the same limit: "-" counts as filled,
  // two empty fields do not.
  entry("ol_bad", "vnsoctcp", "", "svc");
  EXPECT_EQ(service1(nullptr, "ol_bad", &e), SRV_E_UNUSABLE);
  entry("ol_grp", "group", "-", "-");
  EXPECT_EQ(service1(nullptr, "ol_grp", &e), 0);
  entry("ol_grp2", "group", "", "");
  EXPECT_EQ(service1(nullptr, "ol_grp2", &e), SRV_E_UNUSABLE);
  // A host that does not fit the settings record is no entry.
  entry("ol_long", "vnsoctcp", "a-very-long-host-name.example", "svc");
  EXPECT_EQ(service1(nullptr, "ol_long", &e), SRV_E_NOTFOUND);
}

TEST_F(Srv, SettingsFromCredentialsAndEnvironmentTable) {
  entry("ol_a", "vnsoctcp", "hosta", "svc_a", "k=0");
  hivecfg_netrc c{};
  // Upper case on purpose: the entry says "hosta", so finding this login shows that stored hosts
  // are matched without regard to case.
  std::snprintf(c.host, sizeof c.host, "HOSTA");
  std::snprintf(c.login, sizeof c.login, "ann");
  std::snprintf(c.password, sizeof c.password, "s3cret");
  ASSERT_EQ(DltxRegSetNetrc(&c), 0);
  srvsettings_t s{};
  std::snprintf(s.server, sizeof s.server, "ol_a");
  ASSERT_EQ(srv_get_settings(&s), 0);
  EXPECT_STREQ(s.host, "hosta");
  EXPECT_STREQ(s.user, "ann");
  EXPECT_STREQ(s.password, "s3cret");
  EXPECT_STREQ(s.service, "svc_a");
  EXPECT_STREQ(s.protocol, "vnsoctcp");
  EXPECT_STREQ(s.options, "k=0");

  // The per-server values apply only when the table's DALTRIXSERVER names
  // this very server; the process environment's does not count.
  put("WIN32USER=bob");
  put("WIN32PASS=other");
  put("WIN32HOST=hostz");
  setenv("DALTRIXSERVER", "ol_a", 1);
  ASSERT_EQ(srv_get_settings(&s), 0);
  EXPECT_STREQ(s.user, "ann");
  // The table now names a server, but another one, so the stored login still wins.
  put("DALTRIXSERVER=ol_b");
  ASSERT_EQ(srv_get_settings(&s), 0);
  EXPECT_STREQ(s.user, "ann");
  // With the names equal, the three WIN32 values replace the stored user and password and the host
  // of the entry.
  put("DALTRIXSERVER=ol_a");
  ASSERT_EQ(srv_get_settings(&s), 0);
  EXPECT_STREQ(s.user, "bob");
  EXPECT_STREQ(s.password, "other");
  EXPECT_STREQ(s.host, "hostz");
  // Asking for the password at connect time empties the password field, although WIN32PASS is
  // still set in the table.
  put("WIN32ASKPASSATCONNECT=y");
  ASSERT_EQ(srv_get_settings(&s), 0);
  EXPECT_STREQ(s.password, "");
  EXPECT_STREQ(s.askpass, "y");

  std::snprintf(s.server, sizeof s.server, "ol_none");
  EXPECT_NE(srv_get_settings(&s), 0);
}

// Walks the list by its next links and copies the names, so the result stays usable after the list
// is freed.
std::vector<std::string> servers_of(const sqlhosts_list_t& l) {
  std::vector<std::string> v;
  for (sqlhosts_t* p = l.first; p; p = p->next) v.push_back(p->server);
  return v;
}

// The number that the fixed source hands out; a test sets it before a call to choose the rotation.
uint32_t g_next_random = 0;
uint32_t fixed_random() { return g_next_random; }

TEST_F(Srv, GroupMembersInTableOrderAndRotated) {
  entry("grp", "group", "-", "-");
  entry("m1", "vnsoctcp", "h1", "s1", "g=grp");
  // Membership ignores case and does not depend on where g= stands among the options. Names are
  // compared whole, so "other" with g=grp2 is not a member of "grp".
  entry("m2", "vnsoctcp", "h2", "s2", "k=0,g=GRP");
  entry("m3", "vnipcnmp", "h3", "s3", "g=grp b=1");
  entry("other", "vnsoctcp", "h4", "s4", "g=grp2");
  // c=1 on the group entry turns rotation on; "grp" above lacks it and keeps table order.
  entry("grpc", "group", "-", "-", "c=1");
  entry("c1", "vnsoctcp", "h1", "s1", "g=grpc");
  entry("c2", "vnsoctcp", "h2", "s2", "g=grpc");
  entry("c3", "vnsoctcp", "h3", "s3", "g=grpc");
  entry("empty", "group", "-", "-");
  sqlhosts_t g{};
  ASSERT_EQ(service1(nullptr, "grp", &g), 0);
  sqlhosts_list_t l{};
  ASSERT_EQ(sqlhosts_group_members(nullptr, "grp", &g, &l), 0);
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(servers_of(l), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_STREQ(l.first->next->options, "k=0,g=GRP");
  EXPECT_STREQ(l.first->next->next->engine, "vn");
  EXPECT_STREQ(l.first->next->next->proto, "ipcnmp");
  sqlhosts_free_list(l.first);

  ASSERT_EQ(service1(nullptr, "grpc", &g), 0);
  srv_set_random(fixed_random);
  // The starting member is the random number modulo the member count, and the rest follow in a
  // circle. With three members, 1 gives c2, c3, c1, and 3 starts again at c1.
  std::vector<std::vector<std::string>> want = {
      {"c1", "c2", "c3"}, {"c2", "c3", "c1"}, {"c3", "c1", "c2"}, {"c1", "c2", "c3"}};
  for (uint32_t r = 0; r < 4; ++r) {
    g_next_random = r;
    ASSERT_EQ(sqlhosts_group_members(nullptr, "grpc", &g, &l), 0);
    EXPECT_EQ(servers_of(l), want[r]) << r;
    sqlhosts_free_list(l.first);
  }
  // The largest value also shows that the remainder is taken unsigned; as a signed number it would
  // be -1.
  g_next_random = 0xFFFFFFFFu;  // 4294967295 % 3 == 0
  ASSERT_EQ(sqlhosts_group_members(nullptr, "grpc", &g, &l), 0);
  EXPECT_EQ(servers_of(l), want[0]);
  sqlhosts_free_list(l.first);
  srv_set_random(nullptr);
  // With the built-in source the start cannot be foretold, so any of the three rotations passes,
  // but no other order does.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sqlhosts_group_members(nullptr, "grpc", &g, &l), 0);
    std::vector<std::string> got = servers_of(l);
    EXPECT_TRUE(got == want[0] || got == want[1] || got == want[2]);
    sqlhosts_free_list(l.first);
  }

  ASSERT_EQ(service1(nullptr, "empty", &g), 0);
  EXPECT_EQ(sqlhosts_group_members(nullptr, "empty", &g, &l), SRV_E_NOTFOUND);
  EXPECT_EQ(sqlhosts_group_members(nullptr, "", &g, &l), SRV_E_ENVNOTFOUND);
  // l still held the pointer of a freed list before these calls, so a failing call must set it to
  // null.
  EXPECT_EQ(l.first, nullptr);
}

// --- Resolution ------------------------------------------------------------------

struct Want {
  const char* server;
  const char* db;
  const char* addr;  // null: no address
  // 0 for an entry that can be tried. A server named in DBPATH but not found stays in the list
  // with its error code here and without an address.
  int32_t status;
};

// Makes the list readable for failure messages. Null fields are replaced by marks because building
// a std::string from a null pointer is undefined.
std::string show(const asf_srvlist_t* l) {
  std::string s;
  for (int32_t i = 0; i < l->count; ++i) {
    const asf_srventry_t& e = l->entries[i];
    s += std::string(e.server ? e.server : "<null>") + " db=" + (e.dbname ? e.dbname : "<null>") +
         " addr=" + (e.addr ? e.addr : "<none>") + " st=" + std::to_string(e.status) + "\n";
  }
  return s;
}

// Adds a standing table with the engines, pipe services, options and group that the resolution
// tests need, plus a database directory on disk.
class Resolve : public Srv {
 public:
  std::string self;
  std::filesystem::path dbdir;
  void SetUp() override {
    // The base part runs first, as it clears the environment before the entries are written.
    Srv::SetUp();
    self = self_host();
    entry("ol_a", "vnsoctcp", "hosta", "svc_a");
    entry("ol_b", "vnsoctcp", "hostb", "svc_b");
    entry("ol_vt", "vtsoctcp", "hostv", "svc_v");
    // Placed on this very machine so that its database paths can be looked up on the local disk.
    entry("ol_kb", "kbsoctcp", self, "svc_k");
    entry("ol_gw", "rdsoctcp", "hostg", "svc_g");
    entry("ol_pip", "vnipcpip", "hostp", "sqlexec.exe");
    entry("ol_pip2", "vnipcpip", "hostp", "bin/prog");
    entry("ol_pip3", "vnipcpip", "hostp", "/abs/prog");
    entry("ol_csm", "vnsoctcp", "hostc", "svc_c", "csm=(spwd)");
    // 9 is outside the accepted values of s, so the entry is found but its options are refused.
    entry("ol_badopt", "vnsoctcp", "hostc", "svc_c", "s=9");
    entry("authfail", "vnsoctcp", "hostf", "svc_f");
    entry("grp", "group", "-", "-");
    entry("m1", "vnsoctcp", "h1", "s1", "g=grp");
    entry("m2", "vnsoctcp", "h2", "s2", "g=grp");
    entry("m3", "vnsoctcp", "h3", "s3", "g=grp");
    dbdir = std::filesystem::path(root.dir()) / "dbs";
    // A database of this engine is a directory whose name ends in ".dbs".
    std::filesystem::create_directories(dbdir / "stores.dbs");
  }
  // Resolves one specification and returns 0 or the error code left in the context, so tests can
  // compare the precise reason. Without a context it uses its own; the default user argument, kind
  // 0 with no name, stands for the current user.
  int32_t run(int32_t kind, const char* text, int32_t single, asf_srvlist_t** out,
              asfctx_t* ctx = nullptr, asf_userinfo_t user = {0, nullptr, nullptr, 0, 0}) {
    asfctx_t c{};
    asf_srvspec_t spec{kind, text};
    int32_t rc = asf_get_srvlist(ctx ? ctx : &c, single, &user, &spec, out);
    if (rc != 0) return (ctx ? ctx : &c)->asfcode;
    return 0;
  }
};

TEST_F(Resolve, CasesAgainstExpectedServerLists) {
  // The base for program paths. A bare service name goes under lib, a relative path is joined to
  // this directory directly, and an absolute path is left alone.
  setenv("DALTRIXDIR", "/opt/dx", 1);
  struct Case {
    const char* name;
    int32_t kind;
    const char* text;
    // Nonzero limits the result to the default server, so DBPATH is not used.
    int32_t single;
    const char* daltrixserver;
    const char* dbpath;
    int32_t rc;
    std::vector<Want> want;
  };
  // In the row "DBPATH walked" the default server ol_b comes first. "//ol_a" adds that server,
  // "/some/dir" and "/x/" are skipped because ol_b is a vn server, and the empty element adds
  // nothing. "//nosuch" stays as an entry with an error status, and "grp_none", having no leading
  // slash, becomes a path prefix on the default server, giving "grp_none/stores".
  std::vector<Case> cases = {
      {"db@server", 3, "stores@ol_a", 0, nullptr, nullptr, 0,
       {{"ol_a", "stores", "hosta|svc_a|soctcp", 0}}},
      {"server name cut at white space", 3, "stores@ol_a more", 0, nullptr, nullptr, 0,
       {{"ol_a", "stores", "hosta|svc_a|soctcp", 0}}},
      {"text ending in @", 3, "stores@", 0, "ol_b", nullptr, 0,
       {{"ol_b", "stores", "hostb|svc_b|soctcp", 0}, }},
      {"server without database", 3, "@ol_a", 0, nullptr, "//ol_b", 0,
       {{"ol_a", "", "hosta|svc_a|soctcp", 0}}},
      {"//server/db on vn drops the slash", 3, "//ol_a/stores", 0, nullptr, nullptr, 0,
       {{"ol_a", "stores", "hosta|svc_a|soctcp", 0}}},
      {"//server/db on vt drops the slash", 3, "//ol_vt/stores", 0, nullptr, nullptr, 0,
       {{"ol_vt", "stores", "hostv|svc_v|soctcp", 0}}},
      {"//server/db on kb keeps it", 3, "//ol_kb/stores", 0, nullptr, nullptr, 0,
       {{"ol_kb", "/stores", nullptr, 0}}},
      {"//server/dir/db keeps the path", 3, "//ol_a/dir/stores", 0, nullptr, nullptr, 0,
       {{"ol_a", "/dir/stores", "hosta|svc_a|soctcp", 0}}},
      {"19 characters after @", 3, "db@abcdefghijklmnopqrs", 0, nullptr, nullptr, SRV_E_NAME, {}},
      {"19 characters after //", 3, "//abcdefghijklmnopqrs/db", 0, nullptr, nullptr,
       SRV_E_SLASHNAME, {}},
      {"database of 129 characters", 3, nullptr, 0, nullptr, nullptr, SRV_E_NAME, {}},
      {"plain database, empty DBPATH", 3, "stores", 0, "ol_b", nullptr, 0,
       {{"ol_b", "stores", "hostb|svc_b|soctcp", 0}}},
      {"plain database on a group", 3, "stores", 0, "grp", nullptr, 0,
       {{"m1", "stores", "h1|s1|soctcp", 0},
        {"m2", "stores", "h2|s2|soctcp", 0},
        {"m3", "stores", "h3|s3|soctcp", 0}}},
      {"DBPATH walked", 3, "stores", 0, "ol_b", "//ol_a:/some/dir:://nosuch:/x/:grp_none", 0,
       {{"ol_b", "stores", "hostb|svc_b|soctcp", 0},
        {"ol_a", "stores", "hosta|svc_a|soctcp", 0},
        {"nosuch", "stores", nullptr, SRV_E_DBPATHSRV},
        {"ol_b", "grp_none/stores", "hostb|svc_b|soctcp", 0}}},
      {"DBPATH group and //server/path", 3, "stores", 0, "ol_a", "//grp://ol_vt/dir", 0,
       {{"ol_a", "stores", "hosta|svc_a|soctcp", 0},
        {"m1", "stores", "h1|s1|soctcp", 0},
        {"m2", "stores", "h2|s2|soctcp", 0},
        {"m3", "stores", "h3|s3|soctcp", 0}}},
      {"single server never reads DBPATH", 3, "stores", 1, "ol_b", "//ol_a", 0,
       {{"ol_b", "stores", "hostb|svc_b|soctcp", 0}}},
      {"named server never reads DBPATH", 3, "stores@ol_b", 0, nullptr, "//ol_a", 0,
       {{"ol_b", "stores", "hostb|svc_b|soctcp", 0}}},
      {"kind 0: default server, empty database", 0, nullptr, 0, "ol_a", nullptr, 0,
       {{"ol_a", "", "hosta|svc_a|soctcp", 0}}},
      {"kind 7: no database, no DBPATH", 7, nullptr, 0, "grp", "//ol_a", 0,
       {{"m1", "", "h1|s1|soctcp", 0}, {"m2", "", "h2|s2|soctcp", 0}, {"m3", "", "h3|s3|soctcp", 0}}},
      {"kind 1 never resolves", 1, "hosta|svc_a|soctcp", 0, "ol_a", nullptr, SRV_E_INTERNAL, {}},
      {"kind 5", 5, "x", 0, nullptr, nullptr, SRV_E_ARG, {}},
      {"kind 3 without text", 3, "", 0, nullptr, nullptr, SRV_E_ARG, {}},
      {"gateway engine", 3, "db@ol_gw", 0, nullptr, nullptr, 0,
       {{"ol_gw", "db", "||ipcpip&hostg|svc_g|soctcp&kb&rd|/opt/dx/bin/sqlgwrdsoctcp|ipcpip", 0}}},
      {"local pipe, bare service", 3, "db@ol_pip", 0, nullptr, nullptr, 0,
       {{"ol_pip", "db", "hostp|/opt/dx/lib/sqlexec.exe|ipcpip", 0}}},
      {"local pipe, relative service", 3, "db@ol_pip2", 0, nullptr, nullptr, 0,
       {{"ol_pip2", "db", "hostp|/opt/dx/bin/prog|ipcpip", 0}}},
      {"local pipe, absolute service", 3, "db@ol_pip3", 0, nullptr, nullptr, 0,
       {{"ol_pip3", "db", "hostp|/abs/prog|ipcpip", 0}}},
      {"csm= carried with its entry", 3, "db@ol_csm", 0, nullptr, nullptr, 0,
       {{"ol_csm", "db", "hostc|svc_c|soctcp", 0}}},
      {"bad options", 3, "db@ol_badopt", 0, nullptr, nullptr, SRV_E_OPTIONS, {}},
      {"authentication refused", 3, "db@authfail", 0, nullptr, nullptr, SRV_E_INTERNAL, {}},
      {"named server missing", 3, "db@nosuch", 0, nullptr, nullptr, SRV_E_NOTFOUND, {}},
      {"DALTRIXSERVER missing", 3, "db", 0, "nosuch", nullptr, SRV_E_ENVNOTFOUND, {}},
      {"DALTRIXSERVER unset", 3, "db", 0, nullptr, nullptr, SRV_E_NOSERVERENV, {}},
      {"DBPATH element too long", 3, "db", 0, "ol_a", nullptr, SRV_E_DBPATH, {}},
  };
  // One character more than a database name may have.
  std::string db129(129, 'd');
  // 128 characters with the slash, enough to be refused as a DBPATH element.
  std::string long_elem = "/" + std::string(127, 'p');
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These two rows hold null in the table and get their long texts here, found by the row's
    // name, so renaming such a row must be done in both places.
    if (std::string(c.name) == "database of 129 characters") c.text = db129.c_str();
    if (std::string(c.name) == "DBPATH element too long") c.dbpath = long_elem.c_str();
    // Both variables are set or unset for each row, so nothing carries over from the row before.
    if (c.daltrixserver) setenv("DALTRIXSERVER", c.daltrixserver, 1);
    else unsetenv("DALTRIXSERVER");
    if (c.dbpath) setenv("DBPATH", c.dbpath, 1);
    else unsetenv("DBPATH");
    asf_srvlist_t* l = nullptr;
    asfctx_t ctx{};
    int32_t rc = run(c.kind, c.text, c.single, &l, &ctx);
    ASSERT_EQ(rc, c.rc) << ctx.errstr;
    if (rc != 0) {
      EXPECT_EQ(l, nullptr);
      continue;
    }
    ASSERT_NE(l, nullptr);
    std::string got = show(l);
    ASSERT_EQ(l->count, static_cast<int32_t>(c.want.size())) << got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const asf_srventry_t& e = l->entries[i];
      const Want& w = c.want[i];
      EXPECT_STREQ(e.server, w.server) << got;
      EXPECT_STREQ(e.dbname, w.db) << got;
      // The address of ol_kb contains this machine's name, which the table cannot hold as a
      // constant; the small-engine test compares it.
      if (w.addr && std::string(w.server) != "ol_kb") {
        EXPECT_STREQ(e.addr, w.addr) << got;
      }
      if (!w.addr && w.status) {
        EXPECT_EQ(e.addr, nullptr) << got;
      }
      EXPECT_EQ(e.status, w.status) << got;
      if (w.status == 0) {
        // The user passed in had kind 0 and no name; usable entries come back with kind 17 and the
        // current user's name. Entries with an error status carry no user.
        EXPECT_EQ(e.userkind, 17) << got;
        EXPECT_STREQ(e.user, _sqgetuser()) << got;
      } else {
        EXPECT_EQ(e.user, nullptr) << got;
      }
    }
    asf_free_srvlist(l);
  }
}

TEST_F(Resolve, ErrorTextNamesTheServerOnlyWhenNamed) {
  asfctx_t ctx{};
  asf_srvlist_t* l = nullptr;
  EXPECT_EQ(run(3, "db@nosuch", 0, &l, &ctx), SRV_E_NOTFOUND);
  EXPECT_STREQ(ctx.errstr, "nosuch");
  entry("emptygrp", "group", "-", "-");
  // A group without members is reported like a missing server, with the group's name as the text.
  EXPECT_EQ(run(3, "db@emptygrp", 0, &l, &ctx), SRV_E_NOTFOUND);
  EXPECT_STREQ(ctx.errstr, "emptygrp");
  setenv("DALTRIXSERVER", "nosuch", 1);
  EXPECT_EQ(run(3, "db", 0, &l, &ctx), SRV_E_ENVNOTFOUND);
  // The context still held "emptygrp" from the call before, so an empty text shows that it was
  // cleared and not merely left alone.
  EXPECT_STREQ(ctx.errstr, "");
  // An entry with communication support modules resolves with its text.
  ASSERT_EQ(run(3, "db@ol_csm", 0, &l, &ctx), 0);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->count, 1);
  EXPECT_STREQ(l->entries[0].opts.csm, "spwd");
  asf_free_srvlist(l);
  l = nullptr;
  // Without an authentication library every entry fails, with -25540 left
  // as the thread's SQL error.
  unsetenv("SQLAUTHLIB");
  EXPECT_EQ(run(3, "db@ol_a", 0, &l, &ctx), SRV_E_INTERNAL);
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // The context gets the general code, while the particular one is found in the SQL error record
  // of this thread.
  EXPECT_EQ(st->st_sqlca->sqlcode, SRV_E_AUTH);
}

TEST_F(Resolve, DbpathOfManyElementsFillsTheListToItsLimit) {
  setenv("DALTRIXSERVER", "ol_a", 1);
  std::string many;
  // 120 elements, more than are read, joined without a trailing colon.
  for (int i = 0; i < 120; ++i) many += (i ? ":" : "") + std::string("//ol_b");
  setenv("DBPATH", many.c_str(), 1);
  asf_srvlist_t* l = nullptr;
  ASSERT_EQ(run(3, "db", 0, &l), 0);
  EXPECT_EQ(l->count, SRVLIST_MAX);  // DALTRIXSERVER, then 100 elements
  EXPECT_STREQ(l->entries[0].server, "ol_a");
  EXPECT_STREQ(l->entries[100].server, "ol_b");
  asf_free_srvlist(l);
  // Only the first 100 elements count: 99 or 100 directories (which a vn
  // server skips), then one server.
  for (int dirs : {99, 100}) {
    many.clear();
    // Every directory is followed by a colon, so the server comes last. After 99 directories it is
    // element 100 and counts, giving two entries with the default server; after 100 it is element
    // 101 and is ignored, leaving one.
    for (int i = 0; i < dirs; ++i) many += "/d" + std::to_string(i) + ":";
    many += "//ol_b";
    setenv("DBPATH", many.c_str(), 1);
    ASSERT_EQ(run(3, "db", 0, &l), 0);
    EXPECT_EQ(l->count, dirs == 99 ? 2 : 1) << dirs;
    asf_free_srvlist(l);
  }
  // 100 elements of a group of three stop at 101 entries.
  many.clear();
  for (int i = 0; i < 100; ++i) many += (i ? ":" : "") + std::string("//grp");
  setenv("DBPATH", many.c_str(), 1);
  ASSERT_EQ(run(3, "db", 0, &l), 0);
  // The default server and 33 whole groups make 1 + 33 * 3 = 100 entries. The next group adds just
  // its first member before the list is full, so the limit can fall inside a group.
  EXPECT_EQ(l->count, SRVLIST_MAX);
  asf_free_srvlist(l);
}

TEST_F(Resolve, GroupOfMoreThan101MembersIsRefused) {
  entry("big", "group", "-", "-");
  // 102 members are one more than a list can hold. Here the whole request fails, whereas a long
  // DBPATH is cut at the limit.
  for (int i = 0; i < 102; ++i) entry("b" + std::to_string(i), "vnsoctcp", "h", "s", "g=big");
  asf_srvlist_t* l = nullptr;
  EXPECT_EQ(run(3, "db@big", 0, &l), SRV_E_INTERNAL);
  EXPECT_EQ(l, nullptr);
}

TEST_F(Resolve, LocalSmallEngineDatabaseBecomesItsDirectory) {
  setenv("DALTRIXSERVER", "ol_kb", 1);
  asf_srvlist_t* l = nullptr;
  // The last component lower-cased; found: the absolute directory without ".dbs".
  std::string name = (dbdir / "Stores").string();
  ASSERT_EQ(run(3, name.c_str(), 0, &l), 0);
  ASSERT_EQ(l->count, 1);
  // The expected path is made canonical because the temporary root may itself be reached through a
  // symbolic link.
  EXPECT_EQ(std::string(l->entries[0].dbname),
            std::filesystem::canonical(dbdir).string() + "/stores");
  EXPECT_EQ(std::string(l->entries[0].addr), self + "|svc_k|soctcp");
  asf_free_srvlist(l);
  // DBPATH directories: only those holding the database count for kb.
  std::string dbpath = "/nonexistent/dir:" + dbdir.string();
  setenv("DBPATH", dbpath.c_str(), 1);
  ASSERT_EQ(run(3, "stores", 0, &l), 0);
  // The first entry is the default server with the plain name and the second comes from the
  // directory that holds the database; the nonexistent directory adds none.
  ASSERT_EQ(l->count, 2) << show(l);
  EXPECT_EQ(std::string(l->entries[1].dbname),
            std::filesystem::canonical(dbdir).string() + "/stores");
  asf_free_srvlist(l);
}

TEST_F(Resolve, CredentialsOfTheEntries) {
  entry("ol_r0", "vnsoctcp", "hosta", "svc_a", "r=0");
  entry("authuser", "vnsoctcp", "hosta", "svc_a");
  // A login stored for "hosta", the host of ol_a, ol_r0 and authuser. ol_b is on "hostb", so
  // requests for it show what happens without a stored login.
  hivecfg_netrc c{};
  std::snprintf(c.host, sizeof c.host, "hosta");
  std::snprintf(c.login, sizeof c.login, "stored");
  std::snprintf(c.password, sizeof c.password, "storedpw");
  ASSERT_EQ(DltxRegSetNetrc(&c), 0);
  asf_srvlist_t* l = nullptr;
  // The current user without a password, r set: the stored login for the
  // remote host, and its password.
  ASSERT_EQ(run(3, "db@ol_a", 0, &l), 0);
  EXPECT_EQ(l->entries[0].userkind, 17);
  EXPECT_STREQ(l->entries[0].user, "stored");
  EXPECT_STREQ(l->entries[0].password, "storedpw");
  asf_free_srvlist(l);
  // r=0 keeps the caller's user name.
  ASSERT_EQ(run(3, "db@ol_r0", 0, &l), 0);
  EXPECT_STREQ(l->entries[0].user, _sqgetuser());
  asf_free_srvlist(l);
  // A user with a password keeps both unless a stored password exists.
  asf_userinfo_t u{16, "ann", "pw", 7, 9};
  ASSERT_EQ(run(3, "db@ol_b", 0, &l, nullptr, u), 0);
  EXPECT_EQ(l->entries[0].userkind, 16);
  EXPECT_STREQ(l->entries[0].user, "ann");
  EXPECT_STREQ(l->entries[0].password, "pw");
  EXPECT_EQ(l->entries[0].w4, 7);
  EXPECT_EQ(l->entries[0].w5, 9);
  asf_free_srvlist(l);
  // With kind 1 the last field is dropped to 0, while kind 16 above passed both numbers through
  // unchanged.
  u.kind = 1;
  ASSERT_EQ(run(3, "db@ol_b", 0, &l, nullptr, u), 0);
  EXPECT_EQ(l->entries[0].w5, 0);
  asf_free_srvlist(l);
  // The authentication library's user name replaces the chosen one.
  ASSERT_EQ(run(3, "db@authuser", 0, &l, nullptr, u), 0);
  EXPECT_STREQ(l->entries[0].user, "libuser");
  asf_free_srvlist(l);
  // A kind that is not accepted is refused as a bad argument, though the server itself resolves.
  u.kind = 2;
  EXPECT_EQ(run(3, "db@ol_b", 0, &l, nullptr, u), SRV_E_ARG);
}

}  // namespace

namespace {

TEST_F(Srv, TableEnumerationGroupsAndTheShortLookup) {
  entry("grp", "group", "-", "-");
  entry("m1", "vnsoctcp", "h1", "s1", "g=grp");
  // The options text has 21 characters, so it cannot fit the short lookup's 20 bytes, terminator
  // included.
  entry("solo", "vnsoctcp", "h2", "s2", "a_long_options_text=1");
  char* names = nullptr;
  int32_t count = 0;
  ASSERT_EQ(sqlhosts_enum(&names, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(names, "grp");
  // The names lie one after another in a single block, each with its terminator: "grp" takes 4
  // bytes, so "m1" starts at 4 and "solo" at 4 + 3 = 7. One cexp_free releases them all.
  EXPECT_STREQ(names + 4, "m1");
  EXPECT_STREQ(names + 7, "solo");
  cexp_free(names);
  sqlhosts_t e{};
  ASSERT_EQ(sqlhosts_find_in_groups("m1", &e), 0);
  EXPECT_STREQ(e.host, "h1");
  // 1 means that the server is in no group, although its entry exists.
  EXPECT_EQ(sqlhosts_find_in_groups("solo", &e), 1);
  ASSERT_EQ(sqlhosts_lookup_basic("m1", &e), 0);
  EXPECT_STREQ(e.engine, "vn");
  EXPECT_EQ(sqlhosts_lookup_basic("solo", &e), SRV_E_NOTFOUND);  // options do not fit 20 bytes
  EXPECT_EQ(sqlhosts_lookup_basic("nosuch", &e), SRV_E_NOTFOUND);
}

TEST_F(Srv, TextFormOfTheTable) {
  std::string path = root.dir() + "/sqlhosts";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The comment line and the blank line yield no entries. Options are the rest of the line, with
    // leading blanks removed and the blank after the comma kept.
    std::fputs("# server  nettype  host  service  options\n"
               "ol_a vnsoctcp hosta svc_a   k=0, b=8192\n"
               "\n"
               "ol_b vnipcnmp hostb svc_b\n"
               "abcdefghijklmnopqrs vnsoctcp h s\n",
               f);
    std::fclose(f);
  }
  bfile_t* b = bfile_open(path.c_str(), "r");
  ASSERT_NE(b, nullptr);
  sqlhosts_t e{};
  ASSERT_EQ(sqlhosts_read_entry(b, &e), 0);
  EXPECT_STREQ(e.server, "ol_a");
  EXPECT_STREQ(e.engine, "vn");
  EXPECT_STREQ(e.host, "hosta");
  EXPECT_STREQ(e.service, "svc_a");
  EXPECT_STREQ(e.options, "k=0, b=8192");
  ASSERT_EQ(sqlhosts_read_entry(b, &e), 0);
  EXPECT_STREQ(e.server, "ol_b");
  EXPECT_STREQ(e.proto, "ipcnmp");
  // e still held the options of the first line, so an empty text shows that the field is reset for
  // a line without options.
  EXPECT_STREQ(e.options, "");
  // A bad line gives -2 and is consumed, so the next read goes on behind it and reports the end of
  // the file as -1.
  EXPECT_EQ(sqlhosts_read_entry(b, &e), -2);  // a 19-character server name
  EXPECT_EQ(sqlhosts_read_entry(b, &e), -1);
  bfile_close(b);
}

}  // namespace
