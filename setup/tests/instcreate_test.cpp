// A silent create of an instance by the program itself, in a child: what it
// writes is read back by an independent Python reader; and the same pages
// run on a terminal with typed answers, refused and corrected.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "instapp.h"
#include "instpages.h"
#include "ntshim/accounts.h"
#include "regkey.h"
#include "ntshim/security.h"
#include "ntshim/services.h"
#include "services.h"
#include "testapp.h"
#include "ntest/command.h"
#include "ntest/pty.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

constexpr const char* kTemplate =
    "# Kept comment\n"
    "ROOTNAME\trootdbs\n"
    "ROOTPATH\tC:\\old\\path\n"
    "ROOTSIZE\t1\n"
    "MIRROR\t\t1\n"
    "MIRRORPATH\tC:\\old\\mirror\n"
    "MSGPATH\t\told.log\n"
    "CONSOLE\t\told.con\n"
    "DBSERVERNAME\told\n"
    "SERVERNUM\t0\n"
    "LOCKS\t\t2000\n"
    "BAR_ACT_LOG\told\n"
    "BAR_DEBUG_LOG\told\n"
    "\n";

struct Create : ::testing::Test {
  ntshim::TempRoot root;
  ntshim::ui::SilentBackend backend;
  std::string dir, inst, services;
  void SetUp() override {
    char tmpl[] = "/tmp/dbsetup-create.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // An installation folder whose name needs quoting in a shell.
    inst = dir + "/inst d'ir";
    services = dir + "/services";
    setenv("DBSETUP_SERVICES_FILE", services.c_str(), 1);
    ntshim::ui::set_backend(&backend);
    const std::string msg = inst + "/msg/en_us/04e4";
    ASSERT_EQ(system(("mkdir -p \"" + inst + "/bin\" \"" + inst + "/etc\" \"" + msg + "\" && cp '" +
                      EnglishResourceFile() + "' \"" + msg + "/\" && cp '" DBSETUP_PROGRAM "' \"" + inst +
                      "/bin/dbsetup\"")
                         .c_str()),
              0);
    ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
    // The instance's service account "WS1\daltrix" is the user running the tests.
    WriteFile(root.dir() + "/security/network",
              "computer=WS1\nbrowse=CORP:DB7\naccount=daltrix:" + ntshim::security::current_user_name() + "\n");
    // The database server's service program: the stand-in.
    ASSERT_EQ(system(("cp '" SERVER_PEER "' \"" + inst + "/bin/vtscpah\"").c_str()), 0);
    record = dir + "/vtscpah.rec";
    setenv("VTSCPAH_RECORD", record.c_str(), 1);
    WriteFile(inst + "/etc/vtconfig.std", kTemplate);
    // The last line without its line feed; the mode is kept.
    WriteFile(services, "echo\t7/tcp\nsqlexec\t1500/tcp");
    ASSERT_EQ(chmod(services.c_str(), 0640), 0);
  }
  void TearDown() override {
    StopServices();
    ntshim::ui::set_backend(nullptr);
    unsetenv("DBSETUP_SERVICES_FILE");
    unsetenv("VTSCPAH_RECORD");
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  std::string Env() const { return "TMPDIR='" + dir + "' NTSHIM_ROOT='" + root.dir() + "' "; }
  // Stops every service of the root that still runs, each within 10 s.
  void StopServices() {
    namespace svc = ntshim::services;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(root.dir() + "/services", ec)) {
      if (!d.is_directory()) continue;
      svc::ServiceConfig c;
      if (svc::query_config(d.path().filename().string(), c)) continue;
      svc::ServiceStatus st;
      svc::control_service(c.name, svc::kControlStop, st);
      for (int i = 0; i < 1000; ++i) {
        if (svc::query_status(c.name, st) || st.current_state == svc::kStopped) break;
        usleep(10000);
      }
      EXPECT_EQ(st.current_state, svc::kStopped) << c.name << " did not stop";
    }
  }
  // Stops the services and removes the shims' services, registry and files
  // and the log; 0 when they are gone. A stopped service's launcher may
  // still write its last status while the folders go: the removal is
  // tried again for a bounded time.
  int StopAndClear() {
    StopServices();
    const std::string rm = "rm -rf '" + root.dir() + "/services' '" + root.dir() + "/registry' '" + root.dir() +
                           "/files' \"" + dir + "/dbsetup.log\" 2>/dev/null";
    int removed = -1;
    for (int i = 0; i < 100 && removed != 0; ++i) {
      if (i) usleep(20000);
      removed = system(rm.c_str());
    }
    return removed;
  }
  std::string record;
};

}  // namespace

TEST_F(Create, SilentRunWritesTheConfigurationThatPythonReadsBack) {
  WriteFile(dir + "/s.ini",
            "[server instance]\n"
            "ServerName=ol_e2e\n"
            "ServerNumber=3\n"
            "Connection1=vtsoctcp ol_e2e_tcp 1601\n"
            "ServicePassword=pw-e2e\n"
            "PrimaryDataLocation=Q:\n");
  const int rc = system((Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null").c_str());
  const std::string log = Slurp(dir + "/dbsetup.log");
  EXPECT_EQ(WEXITSTATUS(rc), 0) << log;
  EXPECT_NE(log.find("The primary data location parameter 'Q:' specified in the silent install script file is invalid."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pw-e2e"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(services.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string cmd = "python3 '" DBSETUP_TEST_DIR "/check_instance.py' \"" + inst + "\" '" + root.dir() +
                          "' '" + services + "' ol_e2e 2>&1";
  ntest::Result r = ntest::run(cmd);
  EXPECT_EQ(r.status, 0) << r.out << log;
  EXPECT_EQ(r.out, "ok\n") << log;
  // The instance's item in the common group "Database Server".
  std::string groups;
  for (const auto& d : std::filesystem::directory_iterator(root.dir() + "/progman/common")) groups += Slurp(d.path());
  EXPECT_NE(groups.find("Database Server"), std::string::npos) << groups;
  EXPECT_NE(groups.find("ol_e2e\t" + inst + "/bin/vtshell ol_e2e"), std::string::npos) << groups;
  // A second run over the same services file adds no second line.
  const std::string before = Slurp(services);
  ASSERT_EQ(system(("rm -f \"" + dir + "/dbsetup.log\"").c_str()), 0);
  WriteFile(dir + "/s2.ini", "[server instance]\nServerName=ol_two\nConnection1=vnsoctcp ol_e2e_tcp 1777\n"
                             "ServicePassword=x\n");
  system((Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s2.ini' </dev/null >/dev/null 2>&1").c_str());
  EXPECT_EQ(Slurp(services), before);
}

// The bring-up of that run, read back by Python: the service record, what
// the stand-in server was started with and the space request it got.
TEST_F(Create, SilentRunBringsUpTheServerAndSendsTheSpaceRequest) {
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_up\nConnection1=vtsoctcp ol_up_tcp 1603\n"
                            "ServicePassword=pw-e2e\n");
  ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1");
  const std::string log = Slurp(dir + "/dbsetup.log");
  EXPECT_EQ(r.status, 0) << r.out << log;
  const std::string line = "\"" + inst + "/bin/vtspaces\" -c -d ol_up -p C:\\DTRXDATA\\ol_up\\ol_up_dat.000 -o 0 -s 51200";
  WriteFile(dir + "/line", line);
  ntest::Result py = ntest::run("python3 '" DBSETUP_TEST_DIR "/check_bringup.py' \"" + inst + "\" '" + root.dir() +
                                "' ol_up '" + record + "' \"$(cat '" + dir + "/line')\" 2>&1");
  EXPECT_EQ(py.out, "ok\n") << log;
  EXPECT_EQ(log.find("pw-e2e"), std::string::npos);
  // The chunk files are where the drive table puts drive C.
  EXPECT_TRUE(std::filesystem::exists(root.dir() + "/files/drive_c/DTRXDATA/ol_up/rootdbs_dat.000"));
  EXPECT_TRUE(std::filesystem::exists(root.dir() + "/files/drive_c/DTRXDATA/ol_up/ol_up_dat.000"));
}

// Every failure of the bring-up ends the run with its message and result
// 1, within its bound: a switch of the service manager or of the stand-in
// server makes each.
TEST_F(Create, BringUpFailuresEndWithTheirMessages) {
  namespace svc = ntshim::services;
  struct Case {
    const char* what;
    const char* network;      // extra lines of the network file
    svc::FailingCall call;
    uint32_t error;           // 0: no switch
    const char* env;          // stand-in knobs
    std::vector<std::string> texts;
    uint32_t hits;
  };
  const std::vector<Case> cases = {
      {"1057 on a backup domain controller: Retry three times, then Cancel",
       "domain=CORP\nuser_domain=CORP\nrole=2\ndc=DC1\n", svc::FailingCall::create, 1057, "",
       {"is not known yet on this backup domain controller", "Setup was cancelled before the server's service was created."},
       4},
      {"1057 elsewhere: no retry", "", svc::FailingCall::create, 1057, "", {"Setup cannot create the server's service."}, 1},
      {"1069 in a silent run", "", svc::FailingCall::start, 1069, "",
       {"The server's service cannot log on with the password of its account.",
        "Enter the password of the service account again.", "The server could not be initialised."},
       1},
      {"the server answers 5", "", svc::FailingCall::start, 0, "VTSCPAH_REPLY_CODE=5 ",
       {"The server cannot create the data space ol_f."}, 0},
      {"the server never answers", "", svc::FailingCall::start, 0, "VTSCPAH_NO_REPLY=1 DBSETUP_SPACE_TIMEOUT_MS=300 ",
       {"The server cannot create the data space ol_f."}, 0},
      {"no service pipe", "", svc::FailingCall::start, 0, "VTSCPAH_NO_PIPE=1 ",
       {"The server cannot create the data space ol_f."}, 0},
  };
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_f\nConnection1=vtsoctcp ol_f_tcp 1604\nServicePassword=x\n");
  const std::string network = Slurp(root.dir() + "/security/network");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(StopAndClear(), 0);
    WriteFile(root.dir() + "/security/network", network + c.network);
    if (c.error) {
      ASSERT_EQ(svc::set_failure_switch(c.call, c.error, 100), 0u);
    }
    const auto t0 = std::chrono::steady_clock::now();
    ntest::Result r = ntest::run(Env() + c.env + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const std::string log = Slurp(dir + "/dbsetup.log");
    EXPECT_EQ(r.status, 1) << r.out << log;
    for (const auto& t : c.texts) EXPECT_NE(log.find(t), std::string::npos) << t << "\n" << log;
    if (c.error) {
      EXPECT_EQ(svc::failure_switch_hits(c.call), c.hits);
      ASSERT_EQ(svc::set_failure_switch(c.call, 0, 0), 0u);
    }
    const std::string result = Slurp(inst + "/bin/result.-0-");
    EXPECT_TRUE(result.find("result=") != std::string::npos && result.find("result=0") == std::string::npos) << result;
  }
}

// Delete after a silent create: the instance's service, files, keys and
// lines go, with the chunk files its server's record names (three chunks
// and a mirror, made before set-up knew them) and the backup-tool files;
// what was there before set-up stays, and so do a user's own file and the
// objects set-up found ("Old").
TEST_F(Create, DeleteLeavesTheMachineAsItWasBefore) {
  WriteFile(inst + "/ol_del.log", "found, not made\n");  // the message log exists: recorded "Old"
  const std::string services_before = Slurp(services);
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_del\nServerNumber=5\nConnection1=vtsoctcp ol_del_tcp 1606\n"
                            "ServicePassword=x\n");
  ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1");
  ASSERT_EQ(r.status, 0) << r.out << Slurp(dir + "/dbsetup.log");
  // The server's record of its spaces and its own files.
  const std::string chunks = root.dir() + "/files/drive_c/DTRXDATA/ol_del";
  for (const char* f : {"/c1", "/c2", "/c3", "/m1"}) WriteFile(chunks + f, "chunk");
  WriteFile(inst + "/etc/vtcfg_ol_del.5",
            "Chunk rootdbs 1 C:\\DTRXDATA\\ol_del\\c1\nChunk dat1 2 C:\\DTRXDATA\\ol_del\\c2\r\n"
            "Chunk dat2 3 C:\\DTRXDATA\\ol_del\\c3\nMchunk rootdbs 1 C:\\DTRXDATA\\ol_del\\m1");
  WriteFile(inst + "/etc/qxyvl.5.1", "b");
  WriteFile(inst + "/etc/qxyvl.5.22", "b");
  WriteFile(inst + "/etc/mine.txt", "a user's own file");
  r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -d ol_del </dev/null 2>&1");
  const std::string log = Slurp(dir + "/dbsetup.log");
  EXPECT_EQ(r.status, 0) << r.out << log;
  ntest::Result find = ntest::run("cd \"" + inst + "\" && find . | LC_ALL=C sort");
  ntest::Result want = ntest::run("printf '%s\\n' " + std::string("'.' './bin' './bin/dbsetup' './bin/result.-0-' "
                                  "'./bin/vtscpah' './etc' './etc/mine.txt' './etc/vtconfig.std' './msg' './msg/en_us' "
                                  "'./msg/en_us/04e4' './msg/en_us/04e4/instncrc.dat' './ol_del.log'") + " | LC_ALL=C sort");
  EXPECT_EQ(find.out, want.out) << log;
  EXPECT_FALSE(std::filesystem::exists(chunks)) << log;
  // The line set-up added is gone; the old last line keeps the end set-up gave it.
  EXPECT_EQ(Slurp(services), services_before + "\n");
  namespace svc = ntshim::services;
  EXPECT_EQ(svc::open_service("ol_del"), svc::kErrServiceDoesNotExist);
  CsfwRegKey key;
  EXPECT_NE(key.Open("Software^DALTRIX^Vantor^ol_del", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
}

// Update of a stopped instance: configured again and started without
// arguments (no initialisation, no space request).
TEST_F(Create, UpdateRestartsTheServerWithoutArguments) {
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_upd\nConnection1=vtsoctcp ol_upd_tcp 1610\nServicePassword=x\n");
  ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1");
  ASSERT_EQ(r.status, 0) << r.out << Slurp(dir + "/dbsetup.log");
  StopServices();
  ASSERT_EQ(unlink(record.c_str()), 0);
  r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -uall -apw x </dev/null 2>&1");
  const std::string log = Slurp(dir + "/dbsetup.log");
  EXPECT_EQ(r.status, 0) << r.out << log;
  const std::string rec = Slurp(record);
  EXPECT_NE(rec.find(std::string("service\0ol_upd\0\n", 16)), std::string::npos) << rec;
  EXPECT_EQ(rec.find("-iy"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("request"), std::string::npos) << rec;
  EXPECT_NE(log.find("Starting "), std::string::npos) << log;
}

// A server that does not stop within 30 s keeps its files: the delete
// fails, and the chunk files and configuration stay (the wait runs on a
// clock that moves only when set-up waits).
TEST_F(Create, DeleteKeepsTheFilesOfAServerThatDoesNotStop) {
  namespace svc = ntshim::services;
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_hold\nConnection1=vtsoctcp ol_hold_tcp 1609\nServicePassword=x\n");
  ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1");
  ASSERT_EQ(r.status, 0) << r.out << Slurp(dir + "/dbsetup.log");
  svc::ServiceStatus st;
  ASSERT_EQ(svc::query_status("ol_hold", st), 0u);
  const pid_t server = st.process_id;
  svc::TestSwitches sw;
  sw.ignore_stop = true;
  ASSERT_EQ(svc::set_test_switches("ol_hold", sw), 0u);
  FakeClock clock;
  ntshim::ui::set_clock(&clock);
  bool deleted = true;
  {
    CInstApp app;
    app.m_programDir = inst + "/bin";
    app.m_logPath = dir + "/delete.log";
    app.SetCommandLine({"-d", "ol_hold"});
    ASSERT_TRUE(app.InitInstance());
    deleted = app.Run() == 0;
  }
  ntshim::ui::set_clock(nullptr);
  // The server may go now.
  svc::set_test_switches("ol_hold", svc::TestSwitches{});
  if (svc::open_service("ol_hold") != 0 && server > 0) kill(server, SIGTERM);
  EXPECT_FALSE(deleted);
  const std::string log = Slurp(dir + "/delete.log");
  EXPECT_NE(log.find("The service ol_hold did not stop: the instance's files are kept."), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(root.dir() + "/files/drive_c/DTRXDATA/ol_hold/rootdbs_dat.000")) << log;
  EXPECT_TRUE(std::filesystem::exists(inst + "/etc/vtconfig.ol_hold"));
}

// Revert: to another version only the two Version values change; to
// 7.2x (as uid 0 in a user namespace, which holds the backup and restore
// privileges) the instance's key is saved to <name>_reg (a previous one to
// .sav), the old key comes back from the Python-written Vantor.rg, the old
// service "Vantor" is made and the command file goes. Without Vantor.rg:
// 1512 and nothing else changed; revert-all of two instances to 7.2x: 1510.
TEST_F(Create, RevertWorksBothWays) {
  for (const char* name : {"ol_rv", "ol_rw"}) {
    WriteFile(dir + "/s.ini", std::string("[server instance]\nServerName=") + name + "\nConnection1=vtsoctcp " + name +
                                  "_tcp " + (name[4] == 'v' ? "1607" : "1608") + "\nServicePassword=x\n");
    ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1");
    ASSERT_EQ(r.status, 0) << r.out << Slurp(dir + "/dbsetup.log");
  }
  StopServices();
  auto version_of = [](const std::string& path) {
    CsfwRegKey k;
    std::string v;
    if (k.Open(path, CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) || k.GetString("Version", v)) return std::string("-");
    return v;
  };
  const std::string env = Env() + "DBSETUP_INITIAL_PASSWORD=init-pw ";
  // Another version: the two values only.
  ntest::Result r = ntest::run(env + "\"" + inst + "/bin/dbsetup\" -r -v 7.31.TC1 ol_rw </dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(version_of("Software^DALTRIX^Vantor^ol_rw"), "7.31.TC1");
  EXPECT_EQ(version_of("Software^DALTRIX^Vantor^ol_rw^Setup"), "7.31.TC1");
  // No version, no such instance.
  r = ntest::run(env + "\"" + inst + "/bin/dbsetup\" -r ol_rw </dev/null 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Give the version to revert to"), std::string::npos) << r.out;
  r = ntest::run(env + "\"" + inst + "/bin/dbsetup\" -r -v 7.2x ol_none </dev/null 2>&1");
  EXPECT_NE(r.out.find("There is no server instance named 'ol_none'."), std::string::npos) << r.out;
  // Revert-all of two to 7.2x: refused before anything changes.
  r = ntest::run(env + "\"" + inst + "/bin/dbsetup\" -rall -v 7.2x </dev/null 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Only one server instance can be reverted to version 7.2x"), std::string::npos) << r.out;
  EXPECT_EQ(version_of("Software^DALTRIX^Vantor^ol_rv"), "7.30.TC1");
  // 7.2x without Vantor.rg: 1512, the instance stays.
  const std::string unshare = "unshare -r ";
  r = ntest::run(env + unshare + "\"" + inst + "/bin/dbsetup\" -r -v 7.2x ol_rv </dev/null 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Setup cannot restore the key Software\\Daltrix\\Vantor\\CurrentVersion from the file " + inst +
                       "/etc/Vantor.rg."),
            std::string::npos) << r.out;
  EXPECT_EQ(version_of("Software^DALTRIX^Vantor^ol_rv"), "7.30.TC1");
  EXPECT_EQ(version_of("Software^Daltrix^Vantor^CurrentVersion"), "-");
  EXPECT_TRUE(std::filesystem::exists(inst + "/ol_rv.cmd"));
  EXPECT_TRUE(std::filesystem::exists(inst + "/etc/ol_rv_reg"));
  // With the file: the old installation comes back.
  ASSERT_EQ(ntest::run("python3 '" DBSETUP_TEST_DIR "/write_hive.py' \"" + inst + "/etc/Vantor.rg\" 7.20.UC3").status, 0);
  r = ntest::run(env + unshare + "\"" + inst + "/bin/dbsetup\" -r -v 7.2x ol_rv </dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << r.out << Slurp(dir + "/dbsetup.log");
  EXPECT_EQ(version_of("Software^Daltrix^Vantor^CurrentVersion"), "7.20.UC3");
  EXPECT_EQ(version_of("Software^Daltrix^Vantor^CurrentVersion^Setup"), "-");
  {
    CsfwRegKey k;
    std::string v;
    ASSERT_EQ(k.Open("Software^Daltrix^Vantor^CurrentVersion^Setup", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
    EXPECT_EQ(k.GetString("Installed", v), 0);
    EXPECT_EQ(v, "Old Install");
  }
  EXPECT_EQ(version_of("Software^DALTRIX^Vantor^ol_rv"), "-");
  EXPECT_TRUE(std::filesystem::exists(inst + "/etc/ol_rv_reg"));
  EXPECT_TRUE(std::filesystem::exists(inst + "/etc/ol_rv_reg.sav"));
  EXPECT_FALSE(std::filesystem::exists(inst + "/ol_rv.cmd"));
  EXPECT_NE(Slurp(inst + "/etc/ol_rv_reg").find("ntshim-registry 1\nK \\\n"), std::string::npos);
  namespace svc = ntshim::services;
  svc::ServiceConfig c;
  ASSERT_EQ(svc::query_config("Vantor", c), 0u);
  EXPECT_EQ(c.binary_path, "\"" + inst + "/bin/vantor\"");
  EXPECT_EQ(c.start_type, svc::kDemandStart);
  EXPECT_EQ(c.account, "WS1\\daltrix");
  EXPECT_EQ(svc::open_service("ol_rv"), svc::kErrServiceDoesNotExist);
  EXPECT_EQ(Slurp(dir + "/dbsetup.log").find("init-pw"), std::string::npos);
}

// A clock on which every look takes ten seconds: the 12600 seconds of the
// wait for the server's event pass at once.
struct RacingClock : ntshim::ui::Clock {
  uint32_t now = 1000;
  uint32_t tick_ms() override { return now += 10000; }
  void sleep_ms(uint32_t ms) override { now += ms; }
};

// The server's event never signalled, or removed before it is: the wait
// ends at its budget (or at once) with message 804, in this process with
// the racing clock.
TEST_F(Create, AnEventThatNeverComesEndsTheWaitWithItsMessage) {
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_ev\nConnection1=vtsoctcp ol_ev_tcp 1605\nServicePassword=x\n");
  for (const char* how : {"never", "gone"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(StopAndClear(), 0);
    setenv("VTSCPAH_EVENT", how, 1);
    setenv("VTSCPAH_EVENT_DELAY_MS", "100", 1);
    RacingClock clock;
    ntshim::ui::set_clock(&clock);
    const auto t0 = std::chrono::steady_clock::now();
    int rc = -1;
    {
      CInstApp app;
      app.m_programDir = inst + "/bin";
      app.m_logPath = dir + "/dbsetup.log";
      app.SetCommandLine({"-c", "-s", dir + "/s.ini"});
      if (app.InitInstance()) rc = app.Run();
    }
    ntshim::ui::set_clock(nullptr);
    unsetenv("VTSCPAH_EVENT");
    unsetenv("VTSCPAH_EVENT_DELAY_MS");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(rc, 1);
    const std::string log = Slurp(dir + "/dbsetup.log");
    EXPECT_NE(log.find("The server could not be initialised. Its message log " + inst + "/ol_ev.log tells why."),
              std::string::npos) << log;
    // No space request was sent.
    EXPECT_EQ(Slurp(record).find("request"), std::string::npos);
  }
}

TEST_F(Create, TerminalRunRefusesAndTakesCorrectedAnswers) {
  // Prompts and the answers typed to them, in order: a server number that
  // is too large, then a good one; a name that begins with a digit, then a
  // good one; a port below 1025, then a good one; on the last page the
  // browse button, then Finish.
  const std::vector<std::pair<std::string, std::string>> script = {
      {"Server number (0-255): [", "256\n"},   {"(Enter: Next >)? ", "\n"},
      {"The server number must be", "\n"},     {"Server number (0-255): [", "4\n"},
      {"(Enter: Next >)? ", "\n"},             {"Server name: [", "9lives\n"},
      {"(Enter: Next >)? ", "\n"},             {"The server name must have", "\n"},
      {"Server name: [", "ol_term\n"},         {"(Enter: Next >)? ", "\n"},
      {"Service name: [", "ol_term_tcp\n"},    {"Port: [", "1024\n"},
      {"(Enter: Next >)? ", "\n"},             {"The port must be", "\n"},
      {"Service name: [", "\n"},               {"Port: [", "1602\n"},
      {"(Enter: Next >)? ", "\n"},             {"Computer: [", "\n"},
      {"(Enter: Finish)? ", "browse\n"},       {"Computer: [", "\n"},
      {"(Enter: Finish)? ", "\n"},
      // Not initialised, and that choice kept: the service stays created
      // but not started, and set-up goes on.
      {"Initialise the new database server now?", "No\n"}, {"Keep this choice?", "\n"},
  };
  ntest::PtyRun r = ntest::run_on_pty(
      [&] {
        // The program's application in this child, on the terminal, with a
        // clock that only moves when the program waits (status windows hold).
        setenv("TMPDIR", dir.c_str(), 1);
        FakeClock clock;
        ntshim::ui::set_clock(&clock);
        ntshim::ui::TerminalBackend term(0, 1);
        ntshim::ui::set_backend(&term);
        int rc = 2;
        {
          CInstApp app;
          app.m_programDir = inst + "/bin";
          app.m_logPath = dir + "/dbsetup.log";
          app.SetCommandLine({"-c", "-apw", "pw-term"});
          if (app.InitInstance()) rc = app.Run();
        }
        return rc;
      },
      script, 60000);
  const std::string& screen = r.screen;
  if (r.timed_out) ADD_FAILURE() << "the program still waited for input:\n" << screen;
  EXPECT_EQ(r.answered, script.size()) << screen;
  EXPECT_EQ(r.status, 0) << screen;
  EXPECT_EQ(screen.find("pw-term"), std::string::npos);
  // Each page's title (control 1056) is in its semi-bold font.
  EXPECT_NE(screen.find("*Server number* | Server number (0-255):"), std::string::npos) << screen;
  // The browse button listed the network's computers on the last page.
  EXPECT_NE(screen.find("This computer (WS1), Local Network, CORP, \\\\DB7"), std::string::npos) << screen;
  // The corrected answers are what was written.
  const std::string services_text = Slurp(services);
  EXPECT_NE(services_text.find("\nol_term_tcp\t1602/tcp\t\t#ol_term\n"), std::string::npos) << services_text;
  const std::string config = Slurp(inst + "/etc/vtconfig.ol_term");
  EXPECT_NE(config.find("SERVERNUM\t4\n"), std::string::npos) << config;
  EXPECT_NE(config.find("DBSERVERNAME\tol_term\n"), std::string::npos) << config;
}

namespace {

std::string ListTree(const std::string& top) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out += it->path().string() + "\n";
  return out;
}

}  // namespace

// Without a script and without a terminal a create has no one to answer
// it: it refuses on standard error and changes nothing.
TEST_F(Create, WithoutScriptOrTerminalACreateRefusesAndChangesNothing) {
  const std::string before_root = ListTree(root.dir()), before_inst = ListTree(inst), services_before = Slurp(services);
  ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -apw pw </dev/null 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("dbsetup: -c needs a script (-s script) or a terminal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_EQ(Slurp(services), services_before);
  EXPECT_EQ(ListTree(root.dir()), before_root);
  EXPECT_EQ(ListTree(inst), before_inst);
  EXPECT_FALSE(std::filesystem::exists(dir + "/dbsetup.log"));
}

// The services file lies outside the shim root: the line set-up adds is
// named on standard error and in the log; a services file that is a
// symbolic link is written through (the link stays, its file gets the line);
// the installed standard configuration file gives the instance's file.
TEST_F(Create, ServicesFileChangeIsNamedAndALinkIsWrittenThrough) {
  const std::string real = dir + "/real-services";
  ASSERT_EQ(rename(services.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), services.c_str()), 0);
  ASSERT_EQ(system(("cp '" DBSETUP_TEST_DIR "/../etc/vtconfig.std' \"" + inst + "/etc/vtconfig.std\"").c_str()), 0);
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=ol_link\nConnection1=vnsoctcp ol_link_tcp 1611\n"
                            "ServicePassword=x\n");
  ntest::Result r = ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/s.ini' </dev/null 2>&1 >/dev/null");
  const std::string log = Slurp(dir + "/dbsetup.log");
  const std::string said = "Setup added the line \"ol_link_tcp\t1611/tcp\t\t#ol_link\" to the services file " + real + ".";
  EXPECT_NE(r.out.find("dbsetup: " + said), std::string::npos) << r.out;
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(r.status, 0) << r.out << log;
  struct stat st;
  ASSERT_EQ(lstat(services.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(Slurp(real).find("\nol_link_tcp\t1611/tcp\t\t#ol_link\n"), std::string::npos) << Slurp(real);
  EXPECT_EQ(log.find("cannot read the template"), std::string::npos) << log;
  const std::string config = Slurp(inst + "/etc/vtconfig.ol_link");
  EXPECT_NE(config.find("DBSERVERNAME\tol_link\n"), std::string::npos) << config;
  EXPECT_NE(config.find("BAR_BSALIB_PATH"), std::string::npos) << config;

  // The removal of the instance's install objects takes the line out of the
  // file again (through the link), and says so on standard error and in its
  // log; the file's other lines stay.
  std::string err;
  {
    CInstApp app;
    app.m_programDir = inst + "/bin";
    app.m_logPath = dir + "/remove.log";
    ASSERT_TRUE(app.LoadResourceLibrary());
    ASSERT_TRUE(app.OpenSetupKeysFor("ol_link", false));
    ASSERT_TRUE(app.m_installLog);
    const std::string err_file = dir + "/remove.err";
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(err_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
    CsfwServicesFileLines lines(app.m_installLog.get());
    const int removed = lines.RemoveAll();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(removed, 1);
    err = Slurp(err_file);
  }
  const std::string taken = "Setup took the line \"ol_link_tcp\t1611/tcp\t\t#ol_link\" out of the services file " + real + ".";
  EXPECT_NE(err.find("dbsetup: " + taken), std::string::npos) << err;
  EXPECT_NE(Slurp(dir + "/remove.log").find(taken), std::string::npos) << Slurp(dir + "/remove.log");
  ASSERT_EQ(lstat(services.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Slurp(real), "echo\t7/tcp\nsqlexec\t1500/tcp\n");
}

// Bad input of a silent run is refused with the page's message, not
// repaired: nothing is written (no services line, no configuration file).
TEST_F(Create, BadScriptInputIsRefusedNotRepaired) {
  static constexpr char kBinary[] = "\x7f" "ELF\x02\x01\x01\0\0\0[server instance]\nServerName=x\n";
  const std::string pw = "ServicePassword=x\n";
  struct Case {
    const char* what;
    std::string script;
    std::string message;
  } cases[] = {
      {"a server name of 19 characters", "[server instance]\nServerName=abcdefghijklmnopqrs\n" + pw,
       "The server name must have 1 to 18 characters"},
      {"a service name of 19 characters",
       "[server instance]\nServerName=ol_bad\nConnection1=vnsoctcp abcdefghijklmnopqrs 1612\n" + pw,
       "Enter a service name: one word of at most 18 characters"},
      {"a port that is not a decimal number", "[server instance]\nServerName=ol_bad\nConnection1=vnsoctcp svc_bad 0x5000\n" + pw,
       "The port must be a whole number from 1025 to 65535."},
      {"a connection without a port", "[server instance]\nServerName=ol_bad\nConnection1=vnsoctcp svc_bad\n" + pw,
       "The port must be a whole number from 1025 to 65535."},
      {"a file of binary bytes", std::string(kBinary, sizeof kBinary - 1),
       "is not a set-up script"},
      {"text without the section", "just some words\nServerName=ol_bad\n", "is not a set-up script"},
  };
  const std::string services_before = Slurp(services);
  for (const Case& c : cases) {
    WriteFile(dir + "/bad.ini", c.script);
    ntest::Result r =
        ntest::run(Env() + "\"" + inst + "/bin/dbsetup\" -c -s '" + dir + "/bad.ini' </dev/null 2>&1 >/dev/null");
    const std::string log = Slurp(dir + "/dbsetup.log");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(Slurp(services), services_before) << c.what;
    for (const auto& d : std::filesystem::directory_iterator(inst + "/etc"))
      EXPECT_EQ(d.path().filename().string().rfind("vtconfig.", 0) == 0 &&
                    d.path().filename() != "vtconfig.std",
                false)
          << c.what << ": " << d.path();
    std::filesystem::remove(dir + "/dbsetup.log");
  }
}
