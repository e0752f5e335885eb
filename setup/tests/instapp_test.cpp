// The set-up application: command line, start-up, mode dispatch, the
// create road's stages, the console hand-over, the abort and the result
// file (read back with Python's configparser).
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "instapp.h"
#include "ntshim/accounts.h"
#include "ntshim/cluster.h"
#include "ntshim/pipes.h"
#include "instpages.h"
#include "modedlg.h"
#include "ntest/pty.h"
#include "billboard.h"
#include "regkey.h"
#include "testapp.h"
#include "ntest/command.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

// The roads of later parts replaced: each notes its call and answers as told.
struct RoadApp : CInstApp {
  std::vector<std::string> calls;
  bool road_ok = true, configure_ok = true, start_ok = true;
  bool record_failure = false;
  int mode_dialog = IDCANCEL;
  int abort_in = 0;  // 3: in the configuration, 4: in the bring-up
  bool Road(const char* name) {
    calls.push_back(name);
    if (!road_ok && record_failure) m_exitStatus = 1;
    return road_ok;
  }
  bool UpdateInstance(bool) override { return Road("update"); }
  bool DeleteInstance() override { return Road("delete"); }
  bool RevertInstance() override { return Road("revert"); }
  bool ForAllInstances() override { return Road("all"); }
  bool ConfigureInstance() override {
    calls.push_back("configure");
    m_consolePending = 1;
    if (abort_in == 3) ExitSetup(false);
    return configure_ok;
  }
  bool StartInstance() override {
    calls.push_back("start");
    if (abort_in == 4) ExitSetup(false);
    if (!start_ok) m_exitStatus = 1;
    return start_ok;
  }
  int RunModeDialog() override {
    calls.push_back("mode dialog");
    if (mode_dialog == IDOK) m_mode = kCreate;
    return mode_dialog;
  }
};

struct AppTest : ::testing::Test {
  ntshim::TempRoot root;
  ntshim::ui::SilentBackend backend;
  FakeClock clock;
  std::string dir;
  std::unique_ptr<RoadApp> app;
  void SetUp() override {
    char tmpl[] = "/tmp/dbsetup-app.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("DBSETUP_SERVICES_FILE", (dir + "/services").c_str(), 1);
    ntshim::ui::set_backend(&backend);
    ntshim::ui::set_clock(&clock);
    const std::string msg = dir + "/msg/en_us/04e4";
    ASSERT_EQ(system(("mkdir -p '" + dir + "/bin' '" + msg + "' && cp '" + EnglishResourceFile() + "' '" +
                      msg + "/'").c_str()),
              0);
    ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
    WriteFile(root.dir() + "/security/network", "computer=WS1\n");
    CsfwCurrentUser::ForgetGroupNames();
    NewApp();
  }
  void TearDown() override {
    app.reset();
    unsetenv(kPasswordVariable);
    unsetenv("CONSOLE_PEER_LOG");
    unsetenv("NTSHIM_ADMIN_GROUP");
    CsfwCurrentUser::ForgetGroupNames();
    ntshim::ui::set_backend(nullptr);
    ntshim::ui::set_clock(nullptr);
    ntshim::ui::set_template_source(nullptr);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  void NewApp() {
    app.reset();
    app = std::make_unique<RoadApp>();
    app->m_programDir = dir + "/bin";
    app->m_logPath = dir + "/setup.log";
  }
  bool Start(std::vector<std::string> args) {
    app->SetCommandLine(std::move(args));
    return app->InitInstance();
  }
  std::string Log() const { return Slurp(dir + "/setup.log"); }
  // [instmgr] result as Python's configparser reads it; "none" without a file.
  std::string Result() const {
    const std::string file = dir + "/bin/result.-0-";
    if (access(file.c_str(), F_OK) != 0) return "none";
    const std::string cmd =
        "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.read(sys.argv[1]); "
        "print(c['instmgr']['result'])\" '" + file + "'";
    std::string out = ntest::run(cmd).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Key(const std::string& path, std::initializer_list<std::pair<const char*, const char*>> texts) {
    CsfwRegKey k;
    ASSERT_EQ(k.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
    for (auto [n, v] : texts) ASSERT_EQ(k.SetString(n, v), 0);
  }
};

}  // namespace

TEST_F(AppTest, CommandLines) {
  const std::string script = dir + "/s.ini";
  WriteFile(script, "[server instance]\n");
  const struct {
    std::vector<std::string> args;
    bool accepted;
    int mode;
    const char* server;
    const char* version;
    bool password;
    bool silent;
    bool usage_shown;
  } cases[] = {
      {{"-c", "-d", "-n", "ol_a"}, true, 3, "ol_a", "", false, false, false},
      {{"-d", "-c"}, true, 1, "", "", false, false, false},
      {{"/r", "-n", "x"}, true, 4, "x", "", false, false, false},
      {{"-uall"}, true, 5, "", "", false, false, false},
      {{"-dall"}, true, 6, "", "", false, false, false},
      {{"-rall", "-l", "-zz"}, true, 7, "", "", false, false, false},
      {{"-C"}, true, 0, "", "", false, false, false},  // no switch of that name
      {{"-c", "-n"}, true, 1, "", "", false, false, false},
      // A name over 18 characters is refused, never cut to another name.
      {{"-c", "-n", "abcdefghijklmnopqrs"}, false, 1, "", "", false, false, false},
      {{"-c", "-n", "abcdefghijklmnopqr"}, true, 1, "abcdefghijklmnopqr", "", false, false, false},
      {{"-c", "abcdefghijklmnopqrstu"}, false, 1, "", "", false, false, false},
      {{"-c", "-v", "7.30.TC1-with-a-long-tail"}, true, 1, "", "7.30.TC1-with-a-lon", false, false, false},
      {{"-c", "-apw", std::string(60, 'p')}, true, 1, "", "", true, false, false},
      {{"lonely"}, true, 0, "lonely", "", false, false, false},
      {{"lonely", "-c"}, true, 1, "", "", false, false, false},
      {{"-d"}, false, 3, "", "", false, false, false},
      {{"-c", "-s"}, false, 1, "", "", false, true, true},
      {{"-c", "-s", dir + "/none.ini"}, false, 1, "", "", false, false, false},
      {{"-c", "-f", dir + "/none.ini"}, false, 1, "", "", false, false, true},
      {{"-c", "-f"}, true, 1, "", "", false, false, false},
      {{"-c", "-s", script}, true, 1, "", "", false, true, false},
      {{"-c", "-f", script}, true, 1, "", "", false, false, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    NewApp();
    unlink((dir + "/setup.log").c_str());
    ASSERT_TRUE(app->LoadResourceLibrary());
    app->SetCommandLine(c.args);
    EXPECT_EQ(app->ReadCommandLine(), c.accepted);
    EXPECT_EQ(app->ReadCommandLine(), true);  // read once
    EXPECT_EQ(app->m_mode, c.mode);
    EXPECT_EQ(app->m_serverName, c.server);
    EXPECT_EQ(app->m_cmdVersion, c.version);
    EXPECT_EQ(app->m_passwordGiven, c.password);
    if (c.password) {
      EXPECT_EQ(app->m_password, std::string(49, 'p'));
    }
    EXPECT_EQ(app->IsSilent(), c.silent);
    EXPECT_EQ(Log().find("Message: Usage: dbsetup") != std::string::npos, c.usage_shown) << Log();
  }
  // The refusal of a long name says why.
  NewApp();
  unlink((dir + "/setup.log").c_str());
  ASSERT_TRUE(app->LoadResourceLibrary());
  app->SetCommandLine({"-c", "-n", std::string(19, 'a')});
  EXPECT_FALSE(app->ReadCommandLine());
  EXPECT_NE(Log().find("1 to 18 characters"), std::string::npos) << Log();
  NewApp();
  app->SetCommandLine({"-c", "-s", script});
  ASSERT_TRUE(app->ReadCommandLine());
  EXPECT_EQ(app->GetScriptFile(), script);
  EXPECT_EQ(app->m_scriptGiven, 1);
}

TEST_F(AppTest, PasswordFromTheSettingOrStandardInputNeverLogged) {
  setenv(kPasswordVariable, "from-env", 1);
  app->SetCommandLine({"-c"});
  ASSERT_TRUE(app->ReadCommandLine());
  EXPECT_TRUE(app->m_passwordGiven);
  EXPECT_EQ(app->m_password, "from-env");
  // -apw wins over the setting.
  NewApp();
  app->SetCommandLine({"-c", "-apw", "given"});
  ASSERT_TRUE(app->ReadCommandLine());
  EXPECT_EQ(app->m_password, "given");
  unsetenv(kPasswordVariable);
  // "-apw -" reads one line from standard input (a child, with its own input).
  ASSERT_EQ(system(("cp '" DBSETUP_PROGRAM "' '" + dir + "/bin/dbsetup'").c_str()), 0);
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_pw\n");
  const std::string env = "TMPDIR='" + dir + "' NTSHIM_ROOT='" + root.dir() + "' ";
  const int rc = system(("printf 'stdin-secret\\n' | " + env + "'" + dir + "/bin/dbsetup' -c -s '" + dir +
                         "/s.ini' -apw - 2>'" + dir + "/err'").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);  // no server program here: the start fails
  const std::string log = Slurp(dir + "/dbsetup.log");
  EXPECT_NE(log.find("The server could not be initialised."), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(Slurp(dir + "/err").find("secret"), std::string::npos);
}

TEST_F(AppTest, StartUpNeedsAnAdministratorAndAMode) {
  // Not in the Administrators group: start-up ends without a word or a result.
  setenv("NTSHIM_ADMIN_GROUP", "nogroup", 1);
  EXPECT_FALSE(Start({"-c"}));
  EXPECT_EQ(Result(), "none");
  EXPECT_EQ(Log(), "Database Server Setup log\n");
  unsetenv("NTSHIM_ADMIN_GROUP");
  // Without a mode the start-up choice is asked; cancelled, start-up ends.
  NewApp();
  EXPECT_FALSE(Start({"ol_x"}));
  EXPECT_EQ(app->calls, (std::vector<std::string>{"mode dialog"}));
  NewApp();
  app->mode_dialog = IDOK;
  EXPECT_TRUE(Start({}));
  EXPECT_EQ(app->m_mode, 1);
  // Start-up fills what the other parts read.
  EXPECT_EQ(app->m_version, "7.30.TC1");
  EXPECT_EQ(app->m_computerName, "WS1");
  EXPECT_EQ(app->m_registryMachine, "\\\\WS1");
  EXPECT_EQ(app->m_installDir, dir);
  EXPECT_EQ(app->m_everyoneName, "Everyone");
  EXPECT_EQ(app->m_administratorsName, "Administrators");
  EXPECT_NE(app->GetProperty(1103), nullptr);
  EXPECT_EQ(app->m_helpFile, dir + "/bin/install.hlp");
}

TEST_F(AppTest, InstalledProductOfThisDirectory) {
  Key("Software^DALTRIX^DBMS^7.30", {{"Install_Dir", dir.c_str()}, {"Version", "7.30.TC2"},
                                     {"Install_Dir1", dir.c_str()}, {"Version1", "7.30.TC1"},
                                     {"InstallType1", "Workgroup cluster"},
                                     {"Install_Dir2", dir.c_str()}, {"Version2", "7.30.TC3"},
                                     {"Install_Dir3", "/elsewhere"}, {"Version3", "7.30.TC1"}});
  {
    CsfwRegKey setup;
    ASSERT_EQ(setup.Open("Software^DALTRIX^DBMS^7.30^Setup1", CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(setup.SetDword("Installation Type", 0), 0);
  }
  Key("SOFTWARE^XBSA^Daltrix Storage Manager^2.10", {{"BSALIB_PATH", "/opt/sm/2.10/bin/libbackapi.so"}});
  ASSERT_TRUE(Start({"-c"}));
  // The one whose version is the program's own, though others follow it.
  EXPECT_EQ(app->m_productNumber, 1);
  EXPECT_EQ(app->m_productKind, 0);       // InstallType holds string 845
  EXPECT_EQ(app->m_appName, "Database Workgroup Server Setup");
  EXPECT_EQ(app->m_cluster, 0);           // a cluster product, but no cluster opens here
  EXPECT_EQ(app->m_installType, 0);
  EXPECT_EQ(app->m_domainName, "WS1");
  EXPECT_EQ(app->m_storageManagerDir, "/opt/sm/2.10");
  // Without a version match the last one of this directory.
  NewApp();
  Key("Software^DALTRIX^DBMS^7.30", {{"Version1", "7.30.UC9"}});
  ASSERT_TRUE(Start({"-c"}));
  EXPECT_EQ(app->m_productNumber, 2);
  EXPECT_EQ(app->m_productKind, 1);
  EXPECT_EQ(app->m_installType, 1);
}

TEST_F(AppTest, EveryModeDispatchesToItsRoadAndWritesItsResult) {
  const struct {
    std::vector<std::string> args;
    const char* road;
  } modes[] = {
      {{"-d", "-n", "ol_a"}, "delete"}, {{"-r", "ol_a"}, "revert"},
      {{"-uall"}, "all"},               {{"-dall"}, "all"},
      {{"-rall"}, "all"},
  };
  const struct {
    bool ok, failure;
    const char* result;
    int exit;
  } outcomes[] = {{true, false, "0", 0}, {false, true, "1", 1}, {false, false, "2", 1}};
  for (const auto& m : modes)
    for (const auto& o : outcomes) {
      SCOPED_TRACE(std::string(m.road) + " " + o.result);
      NewApp();
      unlink((dir + "/bin/result.-0-").c_str());
      app->road_ok = o.ok;
      app->record_failure = o.failure;
      ASSERT_TRUE(Start(m.args));
      EXPECT_EQ(app->Run(), o.exit);
      EXPECT_EQ(app->calls, (std::vector<std::string>{m.road}));
      EXPECT_EQ(Result(), o.result);
    }
  // A delete of an instance that does not exist fails without a message.
  app.reset();
  CInstApp plain;
  plain.m_programDir = dir + "/bin";
  plain.m_logPath = dir + "/plain.log";
  plain.SetCommandLine({"-d", "ol_a"});
  ASSERT_TRUE(plain.InitInstance());
  EXPECT_EQ(plain.Run(), 1);
  EXPECT_EQ(Result(), "2");
  // Mode 2 comes only from the roads over all instances; an unknown mode
  // shows the usage and fails.
  plain.m_mode = 9;
  plain.m_exitStatus = 255;
  EXPECT_EQ(plain.Run(), 1);
  EXPECT_EQ(Result(), "2");
  EXPECT_NE(Slurp(dir + "/plain.log").find("Message: Usage: dbsetup"), std::string::npos);
}

TEST_F(AppTest, CreateRoadStagesPagesAndTheConsole) {
  Key("Software^Daltrix^VRPA^AdmAgent", {{"InstanceDLL", CONSOLE_PEER}});
  setenv("CONSOLE_PEER_LOG", (dir + "/console.log").c_str(), 1);
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_new\nServicePassword=pw123\n");
  ASSERT_TRUE(Start({"-c", "-s", dir + "/s.ini"}));
  std::vector<std::unique_ptr<CWizardPage>> pages;
  ASSERT_TRUE(app->GetPages(pages));
  std::vector<int> ids;
  for (auto& p : pages) ids.push_back(p->TemplateId());
  EXPECT_EQ(ids, (std::vector<int>{1211, 1005, 1220, 1013, 1014, 1006, 1041}));
  EXPECT_EQ(app->m_stage, 2);
  EXPECT_EQ(app->Run(), 0);
  EXPECT_EQ(app->calls, (std::vector<std::string>{"configure", "start"}));
  EXPECT_EQ(app->m_stage, 5);
  EXPECT_EQ(Result(), "0");
  EXPECT_EQ(Slurp(dir + "/console.log"), "CreateInstance ol_new 5\n");
  // The instance's Setup key and the framework's key were opened.
  CsfwRegKey setup;
  EXPECT_EQ(setup.Open("Software^Daltrix^Vantor^ol_new^Setup", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);

  // A bring-up that fails still hands the instance over, once.
  NewApp();
  unlink((dir + "/console.log").c_str());
  app->start_ok = false;
  ASSERT_TRUE(Start({"-c", "-s", dir + "/s.ini", "-apw", "another"}));
  EXPECT_EQ(app->Run(), 1);
  EXPECT_EQ(Result(), "1");
  EXPECT_EQ(app->m_stage, 4);
  EXPECT_EQ(Slurp(dir + "/console.log"), "CreateInstance ol_new 7\n");  // -apw wins over the script

  // Pages: with -apw no password page; the update roads have none then.
  pages.clear();
  ASSERT_TRUE(app->GetPages(pages));
  EXPECT_EQ(pages.size(), 6u);
  app->m_mode = CInstApp::kUpdate;
  pages.clear();
  ASSERT_TRUE(app->GetPages(pages));
  EXPECT_TRUE(pages.empty());
  app->m_passwordGiven = false;
  pages.clear();
  ASSERT_TRUE(app->GetPages(pages));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->TemplateId(), 1006);
  app->m_mode = CInstApp::kDelete;
  pages.clear();
  ASSERT_TRUE(app->GetPages(pages));
  EXPECT_TRUE(pages.empty());
}

TEST_F(AppTest, AbortWritesItsResultAndLeavesTheRoad) {
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_ab\nServicePassword=pw\n");
  // In the configuration: result 1.
  app->abort_in = 3;
  ASSERT_TRUE(Start({"-c", "-s", dir + "/s.ini"}));
  EXPECT_EQ(app->Run(), 1);
  EXPECT_EQ(Result(), "1");
  EXPECT_EQ(app->m_exitStatus, 1);
  EXPECT_NE(Log().find("Setup did not complete.\n"), std::string::npos);
  // In the bring-up: the configured instance counts, result 0.
  NewApp();
  app->abort_in = 4;
  ASSERT_TRUE(Start({"-c", "-s", dir + "/s.ini"}));
  EXPECT_EQ(app->Run(), 1);
  EXPECT_EQ(Result(), "0");
  // The cancel question answers No in a silent run.
  EXPECT_FALSE(app->QueryCancel(nullptr));
  EXPECT_NE(Log().find("Do you want to stop setting up the server instance?\nAnswer: No\n"), std::string::npos);
}

TEST_F(AppTest, ResultFileKeepsOtherSectionsAndReplacesItsKey) {
  WriteFile(dir + "/bin/result.-0-", "[other]\r\nkey=v\r\n[INSTMGR]\r\nresult=7\r\nnote=x\r\n");
  app->WriteResult(2);
  EXPECT_EQ(Slurp(dir + "/bin/result.-0-"), "[other]\r\nkey=v\r\n[INSTMGR]\r\nresult=2\r\nnote=x\r\n");
  unlink((dir + "/bin/result.-0-").c_str());
  app->WriteResult(0);
  EXPECT_EQ(Slurp(dir + "/bin/result.-0-"), "[instmgr]\r\nresult=0\r\n");
  EXPECT_EQ(Result(), "0");
}

// A cluster product on a member of a cluster: the cluster opens at start-up
// (type 2, page 1240 first) and the script's virtual server passes page
// 1240 in a silent run, giving the default server name; a cluster that does
// not open (or "Cluster", which is no cluster mark) shows no page.
TEST_F(AppTest, ClusterProductOpensTheLocalCluster) {
  WriteFile(dir + "/s.ini", "[server instance]\nVirtualServer=VSRV1\nServicePassword=pw\n");
  struct Case {
    const char* install_type;
    uint32_t fail;
    bool cluster;
  };
  for (const Case& c : {Case{"Database cluster", 0, true}, Case{"Database cluster", 1722, false},
                        Case{"Database Cluster", 0, false}}) {
    SCOPED_TRACE(std::string(c.install_type) + " " + std::to_string(c.fail));
    NewApp();
    ASSERT_TRUE(ntshim::cluster::set_cluster_name("DBCL"));
    ASSERT_TRUE(ntshim::cluster::set_open_failure(c.fail));
    Key("Software^DALTRIX^DBMS^7.30", {{"Install_Dir", dir.c_str()}, {"Version", "7.30.TC1"},
                                       {"InstallType", c.install_type}});
    ASSERT_TRUE(Start({"-c", "-s", dir + "/s.ini"}));
    EXPECT_EQ(app->m_cluster, c.cluster ? 1 : 0);
    EXPECT_EQ(app->m_clusterObject != nullptr, c.cluster);
    EXPECT_EQ(ntshim::cluster::open_handles(), c.cluster ? 1 : 0);
    std::vector<std::unique_ptr<CWizardPage>> pages;
    ASSERT_TRUE(app->GetPages(pages));
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages[0]->TemplateId() == 1240, c.cluster);
    if (c.cluster) {
      EXPECT_EQ(app->m_installType, 2);
      EXPECT_EQ(app->Run(), 0) << Log();
      EXPECT_EQ(app->m_virtualServer, "VSRV1");
      EXPECT_EQ(app->m_serverName, "vn_vsrv1");
    }
  }
  app.reset();
  EXPECT_EQ(ntshim::cluster::open_handles(), 0);  // the application closes its cluster
}

// The title of a page gets the dialog's font, semi-bold, height 24; a
// control without a font of its own and without a parent's has none.
TEST(PageLook, SetControlFontMakesTheTitleSemiBold) {
  CWnd parent, lone;
  parent.CreateWindow("page", nullptr, Rect{});
  parent.SendMessage(WM_SETFONT, DialogFont(), 0);
  CWnd* title = parent.AddControl(ControlTemplate{1056, "text", "Title", Rect{}});
  ASSERT_TRUE(SetControlFont(title, true, 24));
  LOGFONT lf;
  ASSERT_TRUE(GetFontObject(static_cast<HFONT>(title->SendMessage(WM_GETFONT)), lf));
  EXPECT_EQ(lf.lfWeight, FW_SEMIBOLD);
  EXPECT_EQ(lf.lfHeight, 24);
  EXPECT_EQ(lf.lfFaceName, "MS Sans Serif");
  // The parent's font is unchanged.
  ASSERT_TRUE(GetFontObject(static_cast<HFONT>(parent.SendMessage(WM_GETFONT)), lf));
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);
  lone.CreateWindow("lone", nullptr, Rect{});
  EXPECT_FALSE(SetControlFont(&lone, true, 24));
  EXPECT_FALSE(SetControlFont(nullptr, true, 24));
}

// The start-up choice without a mode switch. Silent: one answer that
// changes nothing, then cancelled (no instance: Remove is disabled; with
// instances: none is selected). On the terminal: an instance of another
// version is refused with 1505, the question 1506 defaults to Cancel and
// keeps the dialog, OK ends it with mode 3; Create takes the chosen type.
TEST_F(AppTest, StartUpChoiceDialog) {
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_x\n");
  auto turns = [&] {
    int n = 0;
    for (const auto& l : backend.transcript()) n += l.find("dialog 1225 -> 1227") != std::string::npos;
    return n;
  };
  app.reset();
  auto plain_start = [&] {
    CInstApp a;  // the application's own dialog
    a.m_programDir = dir + "/bin";
    a.m_logPath = dir + "/setup.log";
    a.SetCommandLine({"-s", dir + "/s.ini"});
    const bool started = a.InitInstance();
    return std::make_pair(started, a.m_mode);
  };
  // A mode-less silent start: one answer, then cancelled.
  EXPECT_EQ(plain_start(), std::make_pair(false, 0));
  EXPECT_EQ(turns(), 1);
  for (const char* name : {"ol_same", "ol_old"}) {
    Key(std::string("Software^DALTRIX^Vantor^") + name, {{"VERSION", name[3] == 's' ? "7.30.TC9" : "7.20.UC1"}});
    Key(std::string("Software^DALTRIX^Vantor^") + name + "^Environment", {{"DALTRIXDIR", dir.c_str()}});
  }
  EXPECT_EQ(plain_start(), std::make_pair(false, 0));
  EXPECT_EQ(turns(), 2);

  // The type is a numbered choice of the radio group, the instance one of
  // the list box's entries (by number or by name).
  const std::vector<std::pair<std::string, std::string>> remove = {
      {"  1) Typical installation  <\r\n  2) Compact installation\r\n  3) Custom installation\r\n", ""},
      {"Choose 1-3 [1]: ", "\n"}, {"Installed server instances:\r\n  1) ol_old\r\n  2) ol_same\r\n", ""},
      {"Choose 1-2 [none]: ", "1\n"},
      {"(Enter: Remove)? ", "\n"}, {"cannot be removed here", "\n"},
      {"Choose 1-3 [1]: ", "\n"}, {"  1) ol_old  <", ""}, {"Choose 1-2 [1]: ", "ol_same\n"},
      {"(Enter: Remove)? ", "\n"}, {"(Enter: Cancel)? ", "\n"},
      {"Choose 1-3 [1]: ", "\n"}, {"Choose 1-2 [2]: ", "\n"},
      {"(Enter: Remove)? ", "\n"}, {"(Enter: Cancel)? ", "OK\n"},
  };
  const std::vector<std::pair<std::string, std::string>> create = {
      {"Choose 1-3 [1]: ", "3\n"}, {"Choose 1-2 [none]: ", "\n"},
      {"(Enter: Remove)? ", "Create\n"},
  };
  for (const auto* script : {&remove, &create}) {
    ntest::PtyRun r = ntest::run_on_pty(
        [&] {
          ntshim::ui::TerminalBackend term(0, 1);
          ntshim::ui::set_backend(&term);
          CInstApp a;
          a.m_programDir = dir + "/bin";
          a.m_logPath = dir + "/pty.log";
          a.SetCommandLine({});
          if (!a.InitInstance()) return 9;
          return a.m_mode * 10 + a.m_installType + (a.m_serverName == "ol_same" ? 100 : 0);
        },
        *script, 20000);
    EXPECT_FALSE(r.timed_out) << r.screen;
    EXPECT_EQ(r.answered, script->size()) << r.screen;
    EXPECT_EQ(r.status, script == &remove ? 131 : 12) << r.screen;
  }
}

// What a silent run's one turn of the start-up choice finds: the radio
// button of the type checked alone, the instances in list order with none
// selected, Repair hidden, Remove and Repair disabled without instances.
TEST_F(AppTest, StartUpChoiceControlsInASilentRun) {
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_x\n");
  struct Seen : ntshim::ui::SilentBackend {
    std::vector<std::string> entries;
    int sel = -2, checked = 0;
    bool remove_enabled = true, repair_visible = true;
    int dialog_turn(CDialog& dlg) override {
      if (auto* m = dynamic_cast<CModeDlg*>(&dlg)) {
        entries = m->Entries();
        sel = m->Selection();
        checked = dlg.GetCheckedRadioButton(1030, 1032);
        int n = 0;
        for (int id : {1030, 1031, 1032}) n += dlg.IsDlgButtonChecked(id) == BST_CHECKED;
        if (n != 1) checked = -n;
        remove_enabled = dlg.GetDlgItem(1227)->IsWindowEnabled();
        repair_visible = dlg.GetDlgItem(1228)->IsWindowVisible();
      }
      return SilentBackend::dialog_turn(dlg);
    }
  };
  app.reset();
  auto plain_start = [&](Seen& seen) {
    ntshim::ui::set_backend(&seen);
    CInstApp a;
    a.m_programDir = dir + "/bin";
    a.m_logPath = dir + "/setup.log";
    a.SetCommandLine({"-s", dir + "/s.ini"});
    const bool started = a.InitInstance();
    ntshim::ui::set_backend(&backend);
    return started;
  };
  Seen none;
  EXPECT_FALSE(plain_start(none));
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.sel, -1);
  EXPECT_EQ(none.checked, 1030);  // typical, the type of a start without one
  EXPECT_FALSE(none.remove_enabled);
  EXPECT_FALSE(none.repair_visible);
  for (const char* name : {"ol_b", "ol_a", "ol_c"}) {
    Key(std::string("Software^DALTRIX^Vantor^") + name, {{"VERSION", "7.30.TC9"}});
    Key(std::string("Software^DALTRIX^Vantor^") + name + "^Environment", {{"DALTRIXDIR", dir.c_str()}});
  }
  Seen three;
  EXPECT_FALSE(plain_start(three));
  EXPECT_EQ(three.entries, (std::vector<std::string>{"ol_a", "ol_b", "ol_c"}));  // the instance list's order
  EXPECT_EQ(three.sel, -1);
  EXPECT_EQ(three.checked, 1030);
  EXPECT_TRUE(three.remove_enabled);
  EXPECT_FALSE(three.repair_visible);
}

// The billboard shows its items one after the other over its parent, each
// at its place, and answers false after the last.
TEST(Billboard, ShowNextWalksTheItems) {
  CWnd parent;
  parent.CreateWindow("main", nullptr, Rect{0, 0, 640, 480});
  CsfwBillboard board(&parent, 42);
  EXPECT_FALSE(CsfwBillboard(&parent, 0).ShowNext());
  board.Add(std::make_unique<CsfwBillboardItem>(5, 10, 20));
  board.Add(std::make_unique<CsfwBillboardItem>(8, 30, 40));
  ASSERT_TRUE(board.ShowNext());
  EXPECT_TRUE(board.Items()[0]->IsWindowVisible());
  EXPECT_EQ(board.Items()[0]->GetWindowRect().left, 10);
  EXPECT_EQ(board.Items()[0]->owner, &board);
  ASSERT_TRUE(board.ShowNext());
  EXPECT_FALSE(board.Items()[0]->IsWindowVisible());
  EXPECT_TRUE(board.Items()[1]->IsWindowVisible());
  EXPECT_EQ(board.Items()[1]->GetParent(), &parent);
  EXPECT_FALSE(board.ShowNext());
  EXPECT_FALSE(board.Items()[1]->IsWindowVisible());
  EXPECT_FALSE(board.ShowNext());
  EXPECT_EQ(board.Parameter(), 42);
}

// The space command line: the documented form, the mirror's tail, paths
// with blanks quoted; a double quote or a line over 1023 bytes is refused.
TEST(SpaceCommand, BuildSpaceCommandForms) {
  struct Case {
    const char* dir;
    const char* path;
    const char* mirror;
    int mb;
    bool ok;
    const char* line;
  };
  const std::string long_path = "C:\\" + std::string(1000, 'x');
  const Case cases[] = {
      {"C:\\srv", "C:\\chunks\\dat1", "", 10, true, "C:\\srv/bin/vtspaces -c -d dat1 -p C:\\chunks\\dat1 -o 0 -s 10240"},
      {"C:\\srv", "C:\\chunks\\dat1", "D:\\m\\dat1", 10, true,
       "C:\\srv/bin/vtspaces -c -d dat1 -p C:\\chunks\\dat1 -o 0 -s 10240 -m D:\\m\\dat1 0"},
      {"/opt/my srv", "/data/a b", "", 1, true, "\"/opt/my srv/bin/vtspaces\" -c -d dat1 -p \"/data/a b\" -o 0 -s 1024"},
      {"/opt/srv", "/data/a\"b", "", 1, false, ""},
      {"/opt/srv", long_path.c_str(), "", 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CInstApp app;
    app.m_installDir = c.dir;
    app.m_dbspaceName = "dat1";
    app.m_dbspacePath = c.path;
    app.m_dbspaceMirror = c.mirror;
    app.m_dbspaceSize = c.mb;
    std::string line;
    EXPECT_EQ(app.BuildSpaceCommand(line), c.ok);
    if (c.ok) {
      EXPECT_EQ(line, c.line);
    }
  }
}

// The space request against a peer of Python's socket module: exactly the
// byte 1 and the command line, the 32-bit little-endian reply as the
// result; a peer that never answers ends the call at its deadline.
TEST(SpaceCommand, RequestAndReplyOnThePipeByteForByte) {
  ntshim::TempRoot root;
  const std::string sock = ntshim::pipes::socket_path("\\\\.\\pipe\\VantorService_ol_py");
  ASSERT_FALSE(sock.empty());
  const std::string line = "/srv/bin/vtspaces -c -d dat1 -p C:\\chunks\\dat1 -o 0 -s 10240 -m D:\\m 0";
  for (const char* reply : {"7", "none"}) {
    SCOPED_TRACE(reply);
    const std::string req = root.dir() + "/req", ready = root.dir() + "/ready";
    unlink(ready.c_str());
    FILE* peer = popen(("python3 '" DBSETUP_TEST_DIR "/space_peer.py' '" + sock + "' '" + req + "' " + reply + " '" +
                        ready + "'").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the Python peer did not start";
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t r = CInstApp::SendSpaceCommand("ol_py", line, 300);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, std::string(reply) == "7" ? 7u : 121u);
    EXPECT_LT(took, std::chrono::seconds(3));
    pclose(peer);
    EXPECT_EQ(Slurp(req), std::string(1, '\x01') + line);
  }
}
