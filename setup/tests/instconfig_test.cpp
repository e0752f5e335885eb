// Defaults of an instance's properties, the connections, the default
// server name, the role settings and the Security key, and the writers of
// the instance's configuration, each against hand-made expectations.
#include <gtest/gtest.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browse.h"
#include "instapp.h"
#include "instpages.h"
#include "ntshim/accounts.h"
#include "ntshim/registry.h"
#include "regkey.h"
#include "secdesc.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;
namespace reg = ntshim::reg;

namespace {

struct ConfigApp : CInstApp {
  std::string stamp = "122526_174401";
  std::string NowStamp() override { return stamp; }
  std::string host;  // empty: the machine's own
  std::string TcpHostName() override { return host.empty() ? CInstApp::TcpHostName() : host; }
};

struct Config : ::testing::Test {
  ntshim::TempRoot root;
  ntshim::ui::SilentBackend backend;
  FakeClock clock;
  std::string dir;
  std::unique_ptr<ConfigApp> app;
  void SetUp() override {
    char tmpl[] = "/tmp/dbsetup-config.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("DBSETUP_SERVICES_FILE", (dir + "/services").c_str(), 1);
    ntshim::ui::set_backend(&backend);
    ntshim::ui::set_clock(&clock);
    const std::string msg = dir + "/msg/en_us/04e4";
    ASSERT_EQ(system(("mkdir -p '" + dir + "/bin' '" + dir + "/etc' '" + msg + "' && cp '" +
                      EnglishResourceFile() + "' '" + msg + "/'")
                         .c_str()),
              0);
    ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
    Network("computer=DBHOST\n");
  }
  void TearDown() override {
    app.reset();
    unsetenv("DBSETUP_INITIAL_PASSWORD");
    unsetenv(kPasswordVariable);
    ntshim::ui::set_backend(nullptr);
    ntshim::ui::set_clock(nullptr);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  void Network(const std::string& text) {
    WriteFile(root.dir() + "/security/network", text);
    CsfwCurrentUser::ForgetGroupNames();
  }
  // A started application (mode create), with the script when given.
  void Start(std::vector<std::string> args = {"-c"}) {
    app = std::make_unique<ConfigApp>();
    app->m_programDir = dir + "/bin";
    app->m_logPath = dir + "/setup.log";
    app->SetCommandLine(std::move(args));
    ASSERT_TRUE(app->InitInstance());
  }
  void Script(const std::string& body) { WriteFile(dir + "/s.ini", "[server instance]\n" + body); }
  void Key(const std::string& path, std::initializer_list<std::pair<const char*, const char*>> texts) {
    CsfwRegKey k;
    ASSERT_EQ(k.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
    for (auto [n, v] : texts) ASSERT_EQ(k.SetString(n, v), 0);
  }
  std::string Log() const { return Slurp(dir + "/setup.log"); }
};

// A group of this machine whose name is no user's: an account the
// descriptors can name.
struct group* PlainGroup() {
  static struct group found;
  static std::string name;
  setgrent();
  while (struct group* g = getgrent()) {
    if (getpwnam(g->gr_name)) continue;
    name = g->gr_name;
    found.gr_name = name.data();
    found.gr_gid = g->gr_gid;
    endgrent();
    return &found;
  }
  endgrent();
  return nullptr;
}

}  // namespace

TEST_F(Config, SetDefaultsRanksAndPasswords) {
  const struct {
    const char* script;
    std::vector<std::string> extra_args;
    const char* initial;  // the initial-password setting
    int number;
    const char* password;
    int password_source;
  } cases[] = {
      {"ServerNumber=5\nServicePassword=fromscript\n", {}, nullptr, 5, "fromscript", 2},
      {"", {}, nullptr, 0, "", 1000},                 // no password is built in
      {"", {}, "initial1", 0, "initial1", 3},          // the setting gives the initial one
      {"ServicePassword=fromscript\n", {}, "initial1", 0, "fromscript", 2},
      {"ServicePassword=fromscript\n", {"-apw", "given"}, "initial1", 0, "given", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (c.initial) setenv("DBSETUP_INITIAL_PASSWORD", c.initial, 1);
    else unsetenv("DBSETUP_INITIAL_PASSWORD");
    Script(c.script);
    std::vector<std::string> args = {"-c", "-s", dir + "/s.ini"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Start(args);
    ASSERT_TRUE(app->SetDefaults());
    EXPECT_EQ(app->GetInt(1104), c.number);
    EXPECT_EQ(app->GetString(1181), c.password);
    EXPECT_EQ(app->GetProperty(1181)->GetSource(), c.password_source);
    EXPECT_EQ(app->GetString(1180), "daltrix");
    EXPECT_EQ(app->GetProperty(1180)->GetSource(), 0);
    EXPECT_EQ(app->GetString(1106), "\\\\DBHOST");
    EXPECT_EQ(app->GetString(1120), "vnsoctcp");
    EXPECT_EQ(app->GetBool(1118), 1);
    EXPECT_EQ(app->GetBool(1119), 0);
  }
  // A host given without its backslashes gets them, keeping its rank.
  Script("HostName=other\n");
  Start({"-c", "-s", dir + "/s.ini"});
  ASSERT_TRUE(app->SetDefaults());
  EXPECT_EQ(app->GetString(1106), "\\\\other");
  EXPECT_EQ(app->GetProperty(1106)->GetSource(), 2);
  // The first free number when instances exist.
  Key("Software^Daltrix^Vantor^ol_a^Setup", {});
  Key("Software^Daltrix^Vantor^ol_a", {{"ServerNumber", "0"}});
  Script("");
  Start({"-c", "-s", dir + "/s.ini"});
  ASSERT_TRUE(app->SetDefaults());
  EXPECT_EQ(app->GetInt(1104), app->m_instances->NextServerNumber());
  EXPECT_EQ(Log().find("initial1"), std::string::npos);
}

TEST_F(Config, DefaultsFromAnExistingInstance) {
  Start();
  app->m_mode = CInstApp::kUpdate;
  app->m_serverName = "ol_up";
  app->m_serverNumber = 4;
  app->m_rootPath = "d:\\DTRXDATA\\ol_up\\rootdbs_dat.000";
  app->m_rootMirror = "";
  ASSERT_TRUE(app->SetDefaults());
  EXPECT_EQ(app->GetString(1103), "ol_up");
  EXPECT_EQ(app->GetInt(1104), 4);
  EXPECT_EQ(app->GetString(1109), "D:");
  EXPECT_TRUE(app->GetProperty(1110)->IsNull());
}

TEST_F(Config, ConnectionsParsedAndFormatted) {
  Start();
  const struct {
    const char *first, *second;
    int primary_kind;
    const char* service;
    int port;
    const char *out1, *out2;  // after FormatConnections
  } cases[] = {
      {"vtsoctcp ol_tcp 1526", "", 1305, "ol_tcp", 1526, "vnsoctcp ol_tcp 1526", ""},
      {"VNIPCNMP ol_pipe", "", 1306, "ol_pipe", 0, "vnipcnmp ol_pipe 0", ""},
      {"vnipcnmp ol_pipe 99", "vnsoctcp ol_tcp 1600", 1306, "ol_pipe", 0, "vnipcnmp ol_pipe 0",
       "vnsoctcp ol_tcp 1600"},
      // Both of the sockets kind: the second overwrites the primary; 1121 stays as it was.
      {"vnsoctcp one 1601", "vnsoctcp two 1602", 1305, "two", 1602, "vnsoctcp two 1602", "vnsoctcp two 1602"},
      {"vnsoctcp", "", 1305, "", 0, "vnsoctcp  0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    app->GetProperty(1120)->SetFromString(c.first);
    app->GetProperty(1121)->SetFromString(c.second);
    EXPECT_EQ(app->ParseConnections(), 0);
    ASSERT_NE(app->m_primary, nullptr);
    EXPECT_EQ(app->m_primary->kind, c.primary_kind);
    EXPECT_EQ(app->m_primary->service, c.service);
    EXPECT_EQ(app->m_primary->port, c.port);
    EXPECT_EQ(app->FormatConnections(), 0);
    EXPECT_EQ(app->GetString(1120), c.out1);
    EXPECT_EQ(app->GetString(1121), c.out2);
  }
  // No known kind: no primary, nothing written.
  app->GetProperty(1120)->SetFromString("olsoctcp x 1");
  app->GetProperty(1121)->SetFromString("");
  app->ParseConnections();
  EXPECT_EQ(app->m_primary, nullptr);
  EXPECT_EQ(app->FormatConnections(), 1308);
  EXPECT_EQ(app->GetString(1120), "olsoctcp x 1");
  EXPECT_EQ(CInstApp::ConnectionKind({}), 0);
}

TEST_F(Config, DefaultServerName) {
  Start();
  std::string name;
  const struct {
    int number;
    int cluster;
    const char* virtual_server;
    const char* want;
  } cases[] = {
      {0, 0, "", "vn_dbhost"},
      {2, 0, "", "vn_dbhost2"},
      {0, 1, "CLUSTERVIRTUAL16", "vn_s_122526_174401"},  // 19 characters: not valid
      {0, 1, "VS1", "vn_vs1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    app->m_serverName.clear();
    app->GetProperty(1104)->SetInt(c.number);
    app->m_cluster = c.cluster;
    app->m_virtualServer = c.virtual_server;
    ASSERT_TRUE(app->DefaultServerName(name));
    EXPECT_EQ(name, c.want);
    EXPECT_TRUE(app->m_serverName.empty());
  }
  // A name that is taken gives the date-and-time form; a valid set name stays.
  app->m_cluster = 0;
  app->GetProperty(1104)->SetInt(0);
  Key("Software^Daltrix^Vantor^VN_DBHOST^Environment", {});
  app->m_instances->ReadInstances();
  ASSERT_TRUE(app->DefaultServerName(name));
  EXPECT_EQ(name, "vn_s_122526_174401");
  EXPECT_EQ(name.size(), 18u);
  app->m_serverName = "ol_given";
  ASSERT_TRUE(app->DefaultServerName(name));
  EXPECT_EQ(name, "ol_given");
  // The configuration file's name follows the server name.
  app->GetProperty(1103)->SetFromString("ol_cfg");
  app->SetConfigFileName();
  EXPECT_EQ(app->GetString(1101), "vtconfig.ol_cfg");
  EXPECT_EQ(app->m_dbspaceName, "ol_cfg");
}

TEST_F(Config, RoleSettingsProductKindAndRebuild) {
  Key("Software^DALTRIX^DBMS^7.30", {{"Install_Dir", dir.c_str()}, {"Version", "7.30.TC1"}, {"InstallType", "Cluster"}});
  Key("Software^DALTRIX^DBMS^7.30^Security^QXDBSA Group", {{"Name", "dbsa_grp"}, {"Domain", "CORPDOMAINNAME_LONG"}});
  Key("Software^DALTRIX^DBMS^7.30^Security^QXAAO Group", {{"Name", "aao_grp"}});
  Key("Software^DALTRIX^DBMS^7.30^Setup", {{"AAO User", ""}, {"DBSSO User", "sso"}});
  {
    CsfwRegKey k;
    ASSERT_EQ(k.Open("Software^DALTRIX^DBMS^7.30^Setup", CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(k.SetDword("Role Separation", 1), 0);
  }
  Start();
  ASSERT_NE(app->Product(), nullptr);
  ASSERT_TRUE(app->ReadRoleSettings(app->Product()));
  EXPECT_EQ(app->GetString(1172), "dbsa_grp");
  EXPECT_EQ(app->GetString(1174), "aao_grp");
  EXPECT_EQ(app->m_domainName, "CORPDOMAINNAME_");  // at most 15 characters
  EXPECT_EQ(app->GetInt(1171), 0);                   // an empty AAO user leaves it off
  EXPECT_EQ(app->GetString(1178), "sso");            // read in the same step
  Key("Software^DALTRIX^DBMS^7.30^Setup", {{"AAO User", "auditor"}});
  ASSERT_TRUE(app->ReadRoleSettings(app->Product()));
  EXPECT_EQ(app->GetInt(1171), 1);
  EXPECT_EQ(app->GetString(1176), "auditor");
  EXPECT_EQ(app->GetString(1178), "sso");
  // Kind and cluster flag: case-sensitive searches.
  int kind = -1, cluster = -1;
  ASSERT_TRUE(app->ReadProductKind(app->Product(), kind, cluster));
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(cluster, 0);  // "Cluster" with a capital C
  Key("Software^DALTRIX^DBMS^7.30", {{"InstallType", "Workgroup cluster"}});
  ASSERT_TRUE(app->ReadProductKind(app->Product(), kind, cluster));
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(cluster, 1);
  // A rebuild keeps the role settings (as program defaults) and nothing else.
  app->GetProperty(1103)->SetFromString("ol_x");
  ASSERT_TRUE(app->ResetProperties(0));
  EXPECT_TRUE(app->GetProperty(1103)->IsNull());
  EXPECT_EQ(app->GetString(1176), "auditor");
  EXPECT_EQ(app->GetProperty(1176)->GetSource(), 3);
  EXPECT_EQ(app->GetInt(1171), 1);
}

TEST_F(Config, SecurityKeyLayoutAndProtection) {
  struct group* plain = PlainGroup();
  if (!plain) GTEST_SKIP() << "no group here whose name is no user's";
  const std::string own = plain->gr_name;
  Start();
  app->m_serverName = "ol_sec";
  app->GetProperty(1172)->SetFromString(own.c_str());
  app->GetProperty(1173)->SetFromString("no_such_group_x");
  app->BuildInstanceDescriptor();
  // An existing seed stays.
  {
    CsfwRegKey users;
    ASSERT_EQ(users.Open("SOFTWARE^Daltrix^Vantor^ol_sec^Security^Users", CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(users.SetDword("UIDSeed", 77), 0);
  }
  ASSERT_TRUE(app->WriteSecurityKey());
  auto entries_of = [](const std::string& path) {
    reg::Key k;
    EXPECT_EQ(reg::open_key(reg::local_root(reg::Root::LocalMachine), CsfwRegKey::TranslatePath(path), reg::kRead, k), 0)
        << path;
    std::string blob;
    reg::get_security(k, blob);
    std::vector<std::pair<std::string, uint32_t>> out;
    if (auto e = ReadDescriptor(blob))
      for (const auto& a : *e) {
        ntshim::security::Sid sid;
        ntshim::security::sid_from_bytes(a.sid, sid);
        out.emplace_back(ntshim::security::sid_text(sid), a.mask);
      }
    return out;
  };
  const std::string base = "SOFTWARE^Daltrix^Vantor^ol_sec^Security";
  const std::string everyone = ntshim::security::sid_text(ntshim::security::everyone_sid());
  const std::string admins = ntshim::security::sid_text(ntshim::security::administrators_sid());
  const std::string group = ntshim::security::sid_text(ntshim::security::group_sid(plain->gr_gid));
  // Without role separation every group key has the instance descriptor.
  const auto inst = entries_of(base + "^QXDBSA Group");
  for (const char* g : {"^QXDBSSO Group", "^QXAAO Group", "^QXUSERS Group"}) EXPECT_EQ(entries_of(base + g), inst) << g;
  EXPECT_NE(std::find(inst.begin(), inst.end(), std::pair{everyone, GENERIC_READ | GENERIC_EXECUTE}), inst.end());
  // Users, Usernames and the key itself: nobody but Administrators and the
  // instance's groups (the unknown group is left out), never Everyone.
  for (const char* k : {"^Users", "^Users^Usernames", ""}) {
    const auto e = entries_of(base + k);
    SCOPED_TRACE(k);
    EXPECT_EQ(e.size(), 2u);
    for (const auto& [sid, mask] : e) {
      EXPECT_NE(sid, everyone);
      EXPECT_TRUE(sid == admins || sid == group) << sid;
      EXPECT_EQ(mask, sid == group && !*k ? KEY_CREATE_SUB_KEY : GENERIC_ALL);
    }
  }
  CsfwRegKey users, dbsa;
  ASSERT_EQ(users.Open(base + "^Users", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  uint32_t seed = 0;
  ASSERT_EQ(users.GetDword("UIDSeed", seed), 0);
  EXPECT_EQ(seed, 77u);
  ASSERT_EQ(dbsa.Open(base + "^QXDBSA Group", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  std::string name, domain;
  EXPECT_EQ(dbsa.GetString("Name", name), 0);
  EXPECT_EQ(name, own);
  EXPECT_EQ(dbsa.GetString("Domain", domain), 0);
  EXPECT_EQ(domain, app->m_domainName);
  // A missing seed is written as 5.
  app->m_serverName = "ol_sec2";
  ASSERT_TRUE(app->WriteSecurityKey());
  CsfwRegKey users2;
  ASSERT_EQ(users2.Open("SOFTWARE^Daltrix^Vantor^ol_sec2^Security^Users", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  ASSERT_EQ(users2.GetDword("UIDSeed", seed), 0);
  EXPECT_EQ(seed, 5u);
}

TEST_F(Config, ServicesFileLine) {
  Start();
  app->m_serverName = "srv1";
  app->m_sockets.present = 1;
  app->m_sockets.service = "zento";
  app->m_sockets.port = 1526;
  const std::string path = dir + "/services";
  const struct {
    const char *before, *after;
  } cases[] = {
      {"", "zento\t1526/tcp\t\t#srv1\n"},
      {"echo 7/tcp", "echo 7/tcp\nzento\t1526/tcp\t\t#srv1\n"},
      {"echo 7/tcp\n", "echo 7/tcp\nzento\t1526/tcp\t\t#srv1\n"},
      // A line of that service stays as it is, whatever its port.
      {"zento 9999/tcp # mine\n", "zento 9999/tcp # mine\n"},
      {"\tzento\t1/udp", "\tzento\t1/udp"},
      // Only the first word counts, exactly.
      {"Zento 1/tcp\nx zento\n", "Zento 1/tcp\nx zento\nzento\t1526/tcp\t\t#srv1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(path, c.before);
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    EXPECT_EQ(app->AddServicesEntry(), 1);
    EXPECT_EQ(Slurp(path), c.after);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(system(("test -z \"$(ls '" + dir + "' | grep '^cfg')\"").c_str()), 0);
  // Without a sockets connection nothing happens.
  app->m_sockets.present = 0;
  WriteFile(path, "x");
  app->AddServicesEntry();
  EXPECT_EQ(Slurp(path), "x");
  // A folder that cannot take the temporary file: the question with the sample lines.
  app->m_sockets.present = 1;
  setenv("DBSETUP_SERVICES_FILE", (dir + "/missing/services").c_str(), 1);
  EXPECT_EQ(app->AddServicesEntry(), 1);
  EXPECT_NE(Log().find("zento\t\t1526/tcp\t\t# \nsrv_agent\t\t1530/tcp\t\t# "), std::string::npos) << Log();
}

TEST_F(Config, ServerConfigurationRewrittenAndReadBack) {
  Start();
  app->m_serverName = "ol_cf";
  app->GetProperty(1101)->SetFromString("vtconfig.ol_cf");
  app->GetProperty(1104)->SetInt(9);
  app->m_rootPath = "C:\\DTRXDATA\\ol_cf\\rootdbs_dat.000";
  app->m_rootSize = 30;
  app->m_msgLog = "/m.log";
  app->m_consoleLog = "/c.log";
  app->m_barActLog = "/a.log";
  app->m_barDebugLog = "/d.log";
  const std::string tmpl = "# comment ROOTPATH\nROOTPATH x\nMIRROR\t1\nMIRRORPATH x\nROOTSIZE 1\n"
                           "DBSERVERNAME old\nSERVERNUM 0\nrootpath lower\nLOCKS 9\n\n";
  WriteFile(dir + "/etc/vtconfig.std", tmpl);
  // A first install: the template, no backup library line, no storage manager.
  EXPECT_EQ(app->WriteServerConfig(), 1);
  const std::string target = dir + "/etc/vtconfig.ol_cf";
  EXPECT_EQ(Slurp(target),
            "# comment ROOTPATH\n"
            "ROOTPATH\tC:\\DTRXDATA\\ol_cf\\rootdbs_dat.000\n"
            "MIRROR\t\t0\t\t# Mirroring flag (Yes = 1, No = 0)\n"
            "MIRRORPATH\t\n"
            "ROOTSIZE\t30720\n"
            "DBSERVERNAME\tol_cf\n"
            "SERVERNUM\t9\n"
            "rootpath lower\n"
            "LOCKS 9\n"
            "\n"
            "BAR_BSALIB_PATH\tlibbackapi.so\n");
  EXPECT_EQ(access((target + ".sav").c_str(), F_OK), -1);
  // Again over the file that exists now: a .sav copy; the library line
  // stays without a storage manager and changes with one.
  const std::string first = Slurp(target);
  // The file's mode stays, and a new .sav copy is no more open than it.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  EXPECT_EQ(app->WriteServerConfig(), 1);
  EXPECT_EQ(Slurp(target + ".sav"), first);
  EXPECT_EQ(Slurp(target), first);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((target + ".sav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  app->m_storageManagerDir = "/opt/sm";
  app->m_rootMirror = "D:\\m";
  EXPECT_EQ(app->WriteServerConfig(), 1);
  const std::string third = Slurp(target);
  EXPECT_NE(third.find("MIRROR\t\t1\t\t#"), std::string::npos);
  EXPECT_NE(third.find("\nBAR_BSALIB_PATH\t/opt/sm/bin/libbackapi.so\n"), std::string::npos) << third;
  EXPECT_EQ(third.find("BAR_BSALIB_PATH\tlibbackapi.so"), std::string::npos);
  // Without a root path the MIRROR line stays.
  app->m_rootPath.clear();
  WriteFile(target, "MIRROR 1\n");
  app->WriteServerConfig();
  EXPECT_EQ(Slurp(target), "MIRROR 1\nBAR_BSALIB_PATH\t/opt/sm/bin/libbackapi.so\n");
  // No template and no file: question 357, nothing written.
  unlink(target.c_str());
  unlink((dir + "/etc/vtconfig.std").c_str());
  app->WriteServerConfig();
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
  EXPECT_NE(Log().find("Setup cannot read the template"), std::string::npos);
}

TEST_F(Config, EnvironmentKeyKeepsValuesAndInstanceSettingsReadBack) {
  Start();
  app->m_serverName = "ol_env";
  app->GetProperty(1103)->SetFromString("ol_env");
  app->GetProperty(1101)->SetFromString("vtconfig.ol_env");
  app->GetProperty(1106)->SetFromString("\\\\DBHOST");
  app->BuildInstanceDescriptor();
  Key("SOFTWARE^Daltrix^Vantor^ol_env^Environment", {{"DBDATE", "Y4MD-"}, {"DALTRIXTERM", "old"}});
  EXPECT_EQ(app->WriteEnvironmentKey(), 1);
  CsfwRegKey env;
  ASSERT_EQ(env.Open("SOFTWARE^Daltrix^Vantor^ol_env^Environment", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  std::string v;
  EXPECT_EQ(env.GetString("DBDATE", v), 0);
  EXPECT_EQ(v, "Y4MD-");  // present before: kept
  EXPECT_NE(env.GetString("DALTRIXTERM", v), 0);  // deleted
  EXPECT_EQ(env.GetString("DALTRIXDIR", v), 0);
  EXPECT_EQ(v, dir);
  EXPECT_EQ(env.GetString("DALTRIXREGMACHINE", v), 0);
  EXPECT_EQ(v, app->m_registryMachine);
  // The reader: settings from the key and the configuration file.
  app->m_instances->ReadInstances();
  WriteFile(dir + "/etc/vtconfig.ol_env",
            "ROOTPATH C:\\r\nMIRRORPATH D:\\m\nMIRROR 0\nMSGPATH /m.log\nCONSOLE #comment\nROOTSIZE 40960\n"
            "SERVERNUM 12\nBAR_BSALIB_PATH /x/lib.so\nDBSERVERNAME ol_env\nBAR_ACT_LOG\n");
  app->m_msgLog.clear();
  app->m_consoleLog = "kept";
  ASSERT_TRUE(app->ReadInstanceSettings());
  EXPECT_EQ(app->m_rootPath, "C:\\r");
  EXPECT_EQ(app->m_rootMirror, "");  // MIRROR other than 1 empties it
  EXPECT_EQ(app->m_msgLog, "/m.log");
  EXPECT_EQ(app->m_consoleLog, "kept");  // a value beginning with '#' is skipped
  EXPECT_EQ(app->m_rootSize, 40);
  EXPECT_EQ(app->m_serverNumber, 12);
  EXPECT_EQ(app->m_backupLib, "/x/lib.so");
  EXPECT_EQ(app->GetString(1106), "\\\\DBHOST");
  app->m_serverName = "ol_none";
  EXPECT_FALSE(app->ReadInstanceSettings());
}

TEST_F(Config, ServerEntryLocalAndRemote) {
  Start();
  app->GetProperty(1103)->SetFromString("ol_se");
  app->GetProperty(1106)->SetFromString("\\\\dbhost");  // this computer, another case
  app->m_pipes.present = 1;
  app->m_pipes.service = "ol_pipe";
  app->m_primary = &app->m_pipes;
  app->BuildInstanceDescriptor();
  EXPECT_EQ(app->WriteServerEntry("SQLHOSTS", "SQLHOSTS", false), 1);
  CsfwRegKey e;
  ASSERT_EQ(e.Open("SOFTWARE^DALTRIX^SQLHOSTS^OL_SE", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  std::string v;
  for (auto [name, want] : {std::pair{"HOST", "DBHOST"}, {"SERVICE", "ol_pipe"}, {"PROTOCOL", "vnipcnmp"},
                            {"OPTIONS", "x=ol_se"}}) {
    EXPECT_EQ(e.GetString(name, v), 0) << name;
    EXPECT_EQ(v, want) << name;
  }
  // A sockets entry names the TCP host; one longer than the 18 characters
  // the resolution reads is written as its first label, or as the computer
  // name when that is too long too.
  app->m_primary = &app->m_sockets;
  app->m_sockets.present = 1;
  app->m_sockets.service = "ol_tcp";
  const struct {
    const char *tcp, *want;
  } hosts[] = {{"db-host-18-chars-x", "db-host-18-chars-x"},
               {"dbserver7.lab.example.org", "dbserver7"},
               {"a-host-name-of-19-c.lab", "DBHOST"},
               {"a-host-name-of-19-c", "DBHOST"}};
  for (const auto& h : hosts) {
    app->host = h.tcp;
    EXPECT_EQ(app->WriteServerEntry("SQLHOSTS", "SQLHOSTS", false), 1);
    CsfwRegKey k;
    ASSERT_EQ(k.Open("SOFTWARE^Daltrix^SQLHOSTS^ol_se", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
    EXPECT_EQ(k.GetString("HOST", v), 0);
    EXPECT_EQ(v, h.want) << h.tcp;
  }
  app->host.clear();
  // A remote machine: entries written there, copied here after one question.
  ASSERT_EQ(reg::add_machine("REMOTE1"), 0);
  app->GetProperty(1106)->SetFromString("\\\\REMOTE1");
  app->GetProperty(1103)->SetFromString("ol_far");
  EXPECT_EQ(app->WriteServerEntry("SQLHOSTS", "SQLHOSTS", false), 1);
  EXPECT_NE(Log().find("Do you want to replace them"), std::string::npos);  // the local key held ol_se
  CsfwRegKey local;
  ASSERT_EQ(local.Open("SOFTWARE^Daltrix^SQLHOSTS^ol_far", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(local.GetString("OPTIONS", v), 0);
  EXPECT_EQ(v, "x=ol_far");
  // The silent answer (Yes) replaced the local entries by the remote ones.
  CsfwRegKey gone;
  EXPECT_NE(gone.Open("SOFTWARE^Daltrix^SQLHOSTS^ol_se", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  // An unreachable machine: message 82, 0.
  ASSERT_EQ(reg::set_machine_state("REMOTE1", reg::MachineState::Unreachable), 0);
  EXPECT_EQ(app->WriteServerEntry("SQLHOSTS", "SQLHOSTS", true), 0);
  EXPECT_NE(Log().find("The computer \\\\REMOTE1 does not answer."), std::string::npos) << Log();
}

// --- the pages ------------------------------------------------------------------------------

#include "instpages.h"

namespace {

// Drives of a made-up machine.
struct DriveApp : ConfigApp {
  std::map<char, DriveInfo> drives;
  DriveInfo QueryDrive(char c) override {
    auto it = drives.find(c);
    return it == drives.end() ? DriveInfo{} : it->second;
  }
};

constexpr uint32_t MB = 1u << 20;

}  // namespace

TEST(ServerNames, Rules) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"abcdefghijklmnopqr", true}, {"abcdefghijklmnopqrs", false}, {"9lives", false}, {"ol-x", false},
      {"", false},                  {"a_1", true},                  {"A", true},       {"\xE9t\xE9", true},
      {"a b", false},               {"_a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidServerName(c.name, 18), c.ok) << c.name;
}

TEST_F(Config, PageValidationTables) {
  Start();
  CWizard wizard(nullptr);
  auto run = [&](CInstPage& page, std::initializer_list<std::pair<int, const char*>> fields) {
    if (!page.IsWindow()) {
      EXPECT_TRUE(page.Create(&wizard));
    }
    for (auto [id, text] : fields) page.SetDlgItemText(id, text);
    return page.OnWizardNext();
  };
  CServerNumberPage number;
  wizard.AddPage(&number);
  const struct {
    const char* text;
    bool ok;
    int value;
  } numbers[] = {{"0", true, 0}, {"255", true, 255}, {"256", false, 0}, {"-1", false, 0},
                 {"", false, 0}, {"12abc", true, 12}, {"x", false, 0}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run(number, {{1219, c.text}}), c.ok);
    if (c.ok) {
      EXPECT_EQ(app->GetInt(1104), c.value);
    }
  }
  EXPECT_NE(Log().find("The server number must be a whole number from 0 to 255."), std::string::npos);
  // The sockets page: the proposal with server number 0, the port limits.
  app->GetProperty(1104)->SetInt(0);
  app->GetProperty(1120)->SetFromString("vnsoctcp");
  CServicePage service(1305, true, true);
  wizard.AddPage(&service);
  ASSERT_TRUE(service.Create(&wizard));
  EXPECT_EQ(service.GetDlgItemText(1232), "zento");
  EXPECT_EQ(service.GetDlgItemText(1234), "1526");
  const struct {
    const char *name, *port;
    bool ok;
  } ports[] = {{"zento", "1024", false}, {"zento", "65536", false}, {"zento", "1025", true},
               {"zento", "65535", true}, {"zento", "", false},      {"zento", "1600 1", false},
               {"", "1600", false},      {"a b", "1600", false},    {"a\tb", "1600", false}};
  for (const auto& c : ports) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.port);
    EXPECT_EQ(run(service, {{1232, c.name}, {1234, c.port}}), c.ok);
  }
  EXPECT_EQ(app->GetString(1120), "vnsoctcp zento 65535");
  // The named-pipes page has no port.
  CServicePage pipe(1306, true, true);
  wizard.AddPage(&pipe);
  app->GetProperty(1120)->SetFromString("vnipcnmp ol_p");
  ASSERT_TRUE(pipe.Create(&wizard));
  EXPECT_FALSE(pipe.GetDlgItem(1234)->IsWindowVisible());
  EXPECT_TRUE(run(pipe, {}));
  EXPECT_EQ(app->GetString(1120), "vnipcnmp ol_p 0");
  // The server name: trailing blanks dropped, an existing name refused in any case.
  Key("Software^Daltrix^Vantor^OL_TAKEN^Environment", {});
  app->m_instances->ReadInstances();
  app->m_installType = 2;
  CServerNamePage name;
  wizard.AddPage(&name);
  EXPECT_FALSE(run(name, {{1007, "ol_taken"}}));
  EXPECT_NE(Log().find("A server instance of that name exists already."), std::string::npos);
  EXPECT_FALSE(run(name, {{1007, "1abc"}}));
  EXPECT_TRUE(run(name, {{1007, "ol_new  "}}));
  EXPECT_EQ(app->GetString(1103), "ol_new");
  EXPECT_EQ(app->GetProperty(1103)->GetSource(), 1);
  EXPECT_EQ(app->GetString(1101), "vtconfig.ol_new");
  // The connection machine: backslashes put in front, two alone refused.
  CSqlhostsPage hosts;
  wizard.AddPage(&hosts);
  for (auto [typed, want] : {std::pair{"DBHOST", "\\\\DBHOST"}, {"\\DBHOST", "\\\\DBHOST"}, {"\\\\dbhost", "\\\\dbhost"}}) {
    EXPECT_TRUE(run(hosts, {{1001, typed}})) << typed;
    EXPECT_EQ(app->GetString(1106), want);
  }
  EXPECT_FALSE(run(hosts, {{1001, "\\\\"}}));
  EXPECT_NE(Log().find("Enter the name of the computer that holds the connection entries."), std::string::npos);
  EXPECT_EQ(hosts.ButtonOverride(), static_cast<int32_t>(PSWIZB_FINISH));
}

TEST_F(Config, DataLocationsAndSizeLimits) {
  auto drive_app = std::make_unique<DriveApp>();
  drive_app->m_programDir = dir + "/bin";
  drive_app->m_logPath = dir + "/setup.log";
  drive_app->SetCommandLine({"-c"});
  ASSERT_TRUE(drive_app->InitInstance());
  DriveApp& a = *drive_app;
  a.m_serverName = "ol_d";
  a.m_dbspaceName = "ol_d";
  a.drives['C'] = {true, DRIVE_FIXED, true, 100 * MB};
  a.drives['D'] = {true, DRIVE_FIXED, true, 0xFFFFFFFFu};  // 4 GB or more
  a.drives['E'] = {true, DRIVE_FIXED, false, 900 * MB};    // not NTFS: not listed
  // The defaults: data on the install drive, the mirror on the first other.
  a.m_installType = 1;
  ASSERT_TRUE(a.ComputeDefaultDataLocations());
  EXPECT_EQ(a.m_rootPath, "C:\\DTRXDATA\\ol_d\\rootdbs_dat.000");
  EXPECT_EQ(a.m_dbspacePath, "C:\\DTRXDATA\\ol_d\\ol_d_dat.000");
  EXPECT_EQ(a.m_rootMirror, "D:\\DTRXDATA\\ol_d\\rootdbs_mirr.000");
  EXPECT_EQ(a.m_dbspaceMirror, "D:\\DTRXDATA\\ol_d\\ol_d_mirr.000");
  EXPECT_EQ(a.m_dbspaceSize, 35);  // (100 - 30) / 2
  CWizard wizard(nullptr);
  CDataLocationPage page;
  wizard.AddPage(&page);
  ASSERT_TRUE(page.Create(&wizard));
  EXPECT_EQ(page.Entries(1016).size(), 2u);
  EXPECT_EQ(page.Entries(1017).size(), 3u);  // and the no-mirror entry
  // Data on D without a mirror: more than 2078 MB free gives 2047.
  page.Select(1017, 0);
  page.Select(1016, 1);
  EXPECT_EQ(page.GetDlgItemText(1018), "2047");
  EXPECT_EQ(page.GetDlgItemText(1012), "50");
  // The mirror on the data drive halves what is free.
  page.Select(1016, 0);
  page.Select(1017, 1);
  EXPECT_EQ(page.GetDlgItemText(1018), "20");  // 100 / 2 - 30
  // Sizes: 5 up to the maximum.
  for (auto [size, ok] : {std::pair{"4", false}, {"5", true}, {"20", true}, {"21", false}, {"", false}}) {
    page.SetDlgItemText(1014, size);
    page.Select(1017, 0);  // no mirror: no question
    page.Select(1017, 1);
    page.SetDlgItemText(1014, size);
    EXPECT_EQ(page.OnWizardNext(), ok) << size;  // the mirror question answers Yes
  }
  // Letters typed into the size are dropped with a beep.
  page.SetDlgItemText(1014, "1x2");
  page.OnSizeChange();
  EXPECT_EQ(page.GetDlgItemText(1014), "12");
  // Less than 5 MB even without a mirror: 552 once, the maximum stands and Next refuses it (421).
  a.drives['C'].free_bytes = 36 * MB;
  page.Select(1017, 1);
  page.Select(1016, 0);
  EXPECT_EQ(page.Selected(1017), 0);
  EXPECT_EQ(page.GetDlgItemText(1018), "6");
  a.drives['C'].free_bytes = 20 * MB;
  page.Select(1016, 0);
  EXPECT_EQ(page.GetDlgItemText(1018), "0");
  EXPECT_FALSE(page.OnWizardNext());
  EXPECT_NE(Log().find("The chosen drives leave less than 5 MB"), std::string::npos);
  EXPECT_NE(Log().find("The size must be a whole number from 5 MB"), std::string::npos);
  // No drive with room: the defaults find none.
  a.drives.clear();
  a.m_dbspacePath = "x";
  EXPECT_FALSE(a.ComputeDefaultDataLocations());
  EXPECT_TRUE(a.m_dbspacePath.empty());
  page.DestroyWindow();
}

TEST_F(Config, LogonPasswordDialog) {
  Start();
  CLogonPasswordDlg dlg(11007, nullptr);
  EXPECT_EQ(dlg.m_password, "90762915");
  // The silent backend confirms with OK: the placeholder comes back.
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.m_password, "90762915");
  EXPECT_EQ(dlg.m_text1, "The server's service cannot log on with the password of its account.");
  EXPECT_EQ(dlg.icon, IDI_ERROR);
  setenv("DBSETUP_LOGON_PLACEHOLDER", "00000000", 1);
  CLogonPasswordDlg other(11007, nullptr);
  EXPECT_EQ(other.m_password, "00000000");
  unsetenv("DBSETUP_LOGON_PLACEHOLDER");
}

TEST_F(Config, BrowseTreeOfTheLastPage) {
  Network("computer=DBHOST\nbrowse=CORP:db9,DB1\nbrowse=Archive:OLD\n");
  Start();
  CWizard wizard(nullptr);
  CSqlhostsPage page;
  wizard.AddPage(&page);
  ASSERT_TRUE(page.Create(&wizard));
  CNetBrowseTree& tree = page.Tree();
  // This computer and the provider (no provider key: string 456), its
  // domains not read yet; the image list has the four pictures of bitmap 102.
  EXPECT_EQ(tree.ImageCount(), 4);
  EXPECT_EQ(tree.ProviderName(), "Local Network");
  ASSERT_EQ(tree.Roots().size(), 2u);
  EXPECT_EQ(tree.Roots()[0]->text, "This computer (DBHOST)");
  EXPECT_EQ(tree.Roots()[0]->image, CNetBrowseTree::kThisComputer);
  CNetBrowseTree::Item* provider = tree.Roots()[1].get();
  ASSERT_EQ(provider->children.size(), 1u);
  EXPECT_EQ(provider->children[0]->text, CNetBrowseTree::kDomainsPlaceholder);
  EXPECT_EQ(page.GetDlgItemText(1000), "This computer (DBHOST), Local Network");
  // Opening the provider reads its domains, sorted, each with its servers unread.
  tree.OnNotify(TVN_ITEMEXPANDING, provider);
  ASSERT_EQ(provider->children.size(), 2u);
  EXPECT_EQ(provider->children[0]->text, "Archive");
  CNetBrowseTree::Item* corp = provider->children[1].get();
  EXPECT_EQ(corp->text, "CORP");
  EXPECT_EQ(corp->children[0]->text, CNetBrowseTree::kServersPlaceholder);
  // Opening it again reads nothing again.
  tree.OnNotify(TVN_ITEMEXPANDING, provider);
  EXPECT_EQ(provider->children.size(), 2u);
  tree.OnNotify(TVN_ITEMEXPANDING, corp);
  ASSERT_EQ(corp->children.size(), 2u);
  EXPECT_EQ(corp->children[0]->text, "DB1");
  EXPECT_EQ(corp->children[1]->text, "db9");
  EXPECT_EQ(corp->children[1]->image, CNetBrowseTree::kServer);
  // Choosing: a server and this computer write the field; a domain or the provider do not.
  tree.OnNotify(TVN_SELCHANGED, corp->children[1].get());
  EXPECT_EQ(page.GetDlgItemText(1001), "\\\\db9");
  tree.OnNotify(TVN_SELCHANGED, corp);
  tree.OnNotify(TVN_SELCHANGED, provider);
  EXPECT_EQ(page.GetDlgItemText(1001), "\\\\db9");
  tree.OnNotify(TVN_SELCHANGED, tree.Roots()[0].get());
  EXPECT_EQ(page.GetDlgItemText(1001), "\\\\DBHOST");
  page.SetDlgItemText(1001, "typed");
  tree.OnNotify(NM_SETFOCUS, nullptr);  // the selection shown again on focus
  EXPECT_EQ(page.GetDlgItemText(1001), "\\\\DBHOST");
  // The browse button opens what is left; a domain that cannot be read stays empty.
  Network("computer=DBHOST\nbrowse=CORP:db9,DB1\n");
  page.OnCommand(1002);
  EXPECT_TRUE(provider->children[0]->children.empty());
  EXPECT_EQ(page.GetDlgItemText(1000), "This computer (DBHOST), Local Network, Archive, CORP, \\\\DB1, \\\\db9");
  // The provider's name from its registry key.
  Key("System^CurrentControlSet^Services^LanmanWorkstation^NetworkProvider", {{"Name", "Office Net"}});
  tree.Fill();
  EXPECT_EQ(tree.ProviderName(), "Office Net");
}

TEST(NetworkEnumeration, OneBufferOfEntries) {
  ntshim::TempRoot root;
  ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
  // 300 servers of 20-character names: 32 + 23 + 6 bytes each with the
  // provider "Local", so 134 fit into 8192 bytes.
  // (A line holds at most 1024 bytes: the domain is named again every 40.)
  std::string text;
  for (int i = 0; i < 300; ++i) {
    char n[48];
    snprintf(n, sizeof n, "%sSRV%017d", i % 40 ? "," : i ? "\nbrowse=BIG:" : "browse=BIG:", i);
    text += n;
  }
  WriteFile(root.dir() + "/security/network", text + "\n");
  NetResource res;
  res.display_type = RESOURCEDISPLAYTYPE_DOMAIN;
  res.remote_name = "BIG";
  res.provider = "Local";
  std::vector<NetResource> e;
  ASSERT_TRUE(EnumContainers(res, e));
  ASSERT_EQ(e.size(), 134u);
  EXPECT_EQ(NetResourceBytes(e[0]), 61u);
  EXPECT_EQ(e[0].remote_name, "\\\\SRV00000000000000000");
  EXPECT_EQ(e[0].display_type, RESOURCEDISPLAYTYPE_SERVER);
  res.remote_name = "NONE";
  EXPECT_FALSE(EnumContainers(res, e));
  NetResource domains;
  domains.provider = "Local";
  ASSERT_TRUE(EnumContainers(domains, e));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].remote_name, "BIG");
}

TEST_F(Config, PageHelpTablesAndTheClusterPage) {
  Start();
  CWizard wizard(nullptr);
  CClusterPage cluster;
  CServerNumberPage number;
  CServerNamePage name;
  CServicePage service(1305, true, true);
  CDbspacePage dbspace;
  CPasswordPage password;
  CSqlhostsPage sqlhosts;
  const struct {
    CInstPage* page;
    int next_context;  // 0: no help table
    int control, context;
  } pages[] = {
      {&cluster, 0x90003, 0, 0},         {&number, 0, 0, 0},           {&name, 0x90003, 1007, 0x9001F},
      {&service, 0, 0, 0},               {&dbspace, 0x90003, 1015, 0x90020}, {&password, 0x90003, 1009, 0x90025},
      {&sqlhosts, 0x90004, 1000, 0x90026},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.page->TemplateId());
    wizard.AddPage(c.page);
    ASSERT_TRUE(c.page->Create(&wizard));
    EXPECT_EQ(c.page->HasHelp(), c.next_context != 0);
    if (!c.next_context) continue;
    EXPECT_EQ(c.page->HelpFile(), app->m_helpFile);
    HelpRequests().clear();
    EXPECT_TRUE(c.page->ShowControlHelp(ID_WIZNEXT));
    if (c.control) {
      EXPECT_TRUE(c.page->ShowControlHelp(c.control));
    }
    ASSERT_EQ(HelpRequests().size(), c.control ? 2u : 1u);
    EXPECT_EQ(HelpRequests()[0].context, c.next_context);
    if (c.control) {
      EXPECT_EQ(HelpRequests()[1].context, c.context);
    }
    EXPECT_TRUE(c.page->ShowControlHelp(2));  // Cancel
    EXPECT_EQ(HelpRequests().back().context, 0x90005);
  }
  // The cluster page wants the virtual server's name.
  cluster.SetDlgItemText(1007, "");
  EXPECT_FALSE(cluster.OnWizardNext());
  EXPECT_NE(Log().find("Enter the name of the cluster's virtual server."), std::string::npos) << Log();
  cluster.SetDlgItemText(1007, "vs_cluster1");
  EXPECT_TRUE(cluster.OnWizardNext());
  EXPECT_EQ(app->m_virtualServer, "vs_cluster1");
}

namespace {

// The wizard background: one window for every page, its bitmap loaded by
// the first page with a picture (control 2111) only; each page's picture
// is centred on it (flags 1, colour 0) in a sunken frame and, on a display
// of 8 bits or more, shows the "256" form of the bitmap its template names.
TEST_F(Config, PagesShareOneBackgroundLoadedOnce) {
  Start();
  std::string text = Slurp(EnglishResourceFile());
  // Two page bitmaps made of the shipped backgrounds, and a page template
  // with a title and a picture.
  auto block = [&](const std::string& name) {
    size_t at = text.find("bitmap " + name + "\n");
    size_t end = text.find("end\n", at);
    return text.substr(at + 8 + name.size(), end + 4 - (at + 8 + name.size()));
  };
  text += "\nbitmap PAGE16\n" + block("WIZBK_16") + "bitmap PAGE256\n" + block("WIZBK_256");
  text += "\ndialog 3901 0 0 320 200 \"Look\"\ncontrol 1056 text 90 10 200 24 \"Title\"\n"
          "control 2111 picture 0 0 80 200 \"PAGE16\"\nend\n";
  struct Depth {
    int bits;
    const char* background;
    const char* picture;
  } depths[] = {{8, "WIZBK_256", "PAGE256"}, {4, "WIZBK_16", "PAGE16"}};
  for (const Depth& d : depths) {
    SCOPED_TRACE(d.bits);
    auto lib = std::make_unique<ResourceFile>();
    std::string error;
    ASSERT_TRUE(lib->Parse(text, &error)) << error;
    const ResourceFile* res = lib.get();
    app->SetResourceLibrary(std::move(lib));
    SetDisplayBitsPerPixel(d.bits);
    EXPECT_EQ(SharedBackground(), nullptr);
    CWizard wizard(nullptr);
    CInstPage first(3901), second(3901);
    wizard.AddPage(&first);
    wizard.AddPage(&second);
    ASSERT_TRUE(first.Create(&wizard));
    CsfwDibWnd* shared = SharedBackground();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(SharedBackgroundName(), d.background);
    EXPECT_EQ(shared->Dib(), *res->Bitmap(d.background));
    const char* loaded = shared->Dib().data();
    ASSERT_TRUE(second.Create(&wizard));
    EXPECT_EQ(SharedBackground(), shared);
    EXPECT_EQ(shared->Dib().data(), loaded) << "the background was loaded again";
    for (CInstPage* p : {&first, &second}) {
      EXPECT_EQ(p->Picture().Backdrop(), shared);
      EXPECT_EQ(p->Picture().Flags(), 1);
      EXPECT_EQ(p->GetDlgItemText(2111), d.picture);
      EXPECT_EQ(p->Picture().Dib(), *res->Bitmap(d.picture));
      EXPECT_TRUE(p->GetDlgItem(2111)->GetStyle() & 0x1000);
    }
  }
  SetDisplayBitsPerPixel(8);
}

}  // namespace
