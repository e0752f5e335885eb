// Services as install objects, over the service manager of the shim, with
// the sample service program of the services shim's tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "installlog.h"
#include "instapp.h"
#include "ntshim/services.h"
#include "regkey.h"
#include "services.h"
#include "testapp.h"
#include "ntest/command.h"

using namespace dbsetup;
using namespace dbsetup::test;
namespace svc = ntshim::services;

namespace {

struct SvcFixture : AppFixture {
  CsfwRegKey objects, refs;
  std::unique_ptr<CsfwInstallLog> log;
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_svc^Setup", 0, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
    log = std::make_unique<CsfwInstallLog>(&objects, &refs);
    // The replacement of a running service waits in real time (briefly).
    ntshim::ui::set_clock(nullptr);
  }
  // A failed test may leave service programs running: end them.
  void TearDown() override {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(root.dir() + "/services", ec)) {
      std::ifstream f(d.path() / "status");
      std::string line;
      while (std::getline(f, line))
        if (line.rfind("pid=", 0) == 0 && std::stoi(line.substr(4)) > 0) kill(std::stoi(line.substr(4)), SIGKILL);
    }
    AppFixture::TearDown();
  }
  // The bound only ends a hung test.
  uint32_t WaitState(CsfwServices& s, const std::string& name, uint32_t state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint32_t now = 0;
    while ((now = s.QueryNtServiceState(name)) != state && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return now;
  }
  std::string Ntsc(const std::string& args) {
    const std::string cmd = "NTSHIM_ROOT='" + root.dir() + "' '" NTSC_PROGRAM "' " + args + " 2>&1";
    return ntest::run(cmd).out;
  }
};

}  // namespace

TEST_F(SvcFixture, CreateStartStopDeleteAndTheirQuietCases) {
  CsfwServices s(log.get());
  EXPECT_EQ(s.GetKind(), "Services");
  EXPECT_EQ(s.policy, 0);
  const char deps[] = "LanmanServer\0Tcpip\0";
  ASSERT_EQ(s.CreateNtService("ol_svc", SAMPLE_SERVICE, SERVICE_DEMAND_START, "Vantor Database Server",
                              ".\\LocalSystem", "secret", deps),
            0);
  EXPECT_EQ(s.NtServiceExists("OL_SVC"), 1);
  const std::string qc = Ntsc("qc ol_svc");
  EXPECT_NE(qc.find("DISPLAY_NAME: Vantor Database Server"), std::string::npos) << qc;
  EXPECT_NE(qc.find("START_TYPE: 3"), std::string::npos);
  EXPECT_NE(qc.find("DEPENDENCY: LanmanServer\n  DEPENDENCY: Tcpip"), std::string::npos);
  EXPECT_EQ(qc.find("secret"), std::string::npos);
  std::string t;
  ASSERT_EQ(log->ReadEntry("ol_svc", t, "Services"), 1);
  EXPECT_EQ(t, "New");
  std::string display;
  EXPECT_EQ(s.GetNtServiceDisplayName("ol_svc", display), 0);
  EXPECT_EQ(display, "Vantor Database Server");
  EXPECT_EQ(s.GetNtServiceDisplayName("ol_svc", display, 5), 122);
  EXPECT_EQ(s.GetNtServiceDisplayName("none", display), 1060);

  EXPECT_EQ(s.QueryNtServiceState("ol_svc"), SERVICE_STOPPED);
  int stopped = 7;
  EXPECT_EQ(s.StopNtService("ol_svc", &stopped), 0);  // 1062: not active
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(s.StopNtService("none", &stopped), 0);    // 1060
  const char* args[] = {"-v"};
  ASSERT_EQ(s.StartNtService("ol_svc", 1, args), 0);
  EXPECT_EQ(WaitState(s, "ol_svc", SERVICE_RUNNING), SERVICE_RUNNING);
  EXPECT_EQ(s.StartNtService("ol_svc"), 0);            // 1056: already running
  EXPECT_NE(Ntsc("query ol_svc").find("RUNNING"), std::string::npos);
  EXPECT_EQ(s.StartNtService("none"), 1060);
  EXPECT_EQ(s.QueryNtServiceState("none"), SERVICE_STOPPED);
  EXPECT_EQ(s.StopNtService("ol_svc", &stopped), 0);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(WaitState(s, "ol_svc", SERVICE_STOPPED), SERVICE_STOPPED);

  EXPECT_EQ(s.DeleteNtService("none"), 0);              // 1060 counts as deleted
  EXPECT_EQ(s.DeleteNtService("ol_svc"), 0);
  // The launcher may still be finishing the record; it goes with it.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       s.NtServiceExists("ol_svc") && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.NtServiceExists("ol_svc"), 0);
  // Another machine's manager that does not answer.
  CsfwServices far(log.get());
  far.SetMachine("FARAWAY-HOST-ZZ");
  EXPECT_EQ(far.NtServiceExists("ol_svc"), 0);
  EXPECT_EQ(far.GetNtServiceDisplayName("ol_svc", display), 1);
  EXPECT_EQ(far.StartNtService("ol_svc"), 1722);
}

TEST_F(SvcFixture, ExistingRunningServiceIsStoppedAndMadeAnew) {
  CsfwServices s(log.get());
  ASSERT_EQ(s.CreateNtService("ol_again", SAMPLE_SERVICE, SERVICE_AUTO_START), 0);
  ASSERT_EQ(s.StartNtService("ol_again"), 0);
  ASSERT_EQ(WaitState(s, "ol_again", SERVICE_RUNNING), SERVICE_RUNNING);
  ASSERT_EQ(s.CreateNtService("ol_again", SAMPLE_SERVICE, SERVICE_DEMAND_START, "Again"), 0);
  // The old one was stopped and deleted; the new one waits for its start.
  EXPECT_EQ(WaitState(s, "ol_again", SERVICE_STOPPED), SERVICE_STOPPED);
  svc::ServiceConfig c;
  ASSERT_EQ(svc::query_config("ol_again", c), 0u);
  EXPECT_EQ(c.start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(c.display_name, "Again");
  std::string t;
  ASSERT_EQ(log->ReadEntry("ol_again", t, "Services"), 1);
  EXPECT_EQ(t, "New");
  // Policy 2 keeps it and records it as found.
  s.policy = 2;
  CsfwRegKey other_objects;
  ASSERT_EQ(other_objects.Open("Software^Daltrix^Vantor^ol_other^Setup", 0, HKEY_LOCAL_MACHINE), 0);
  CsfwInstallLog other(&other_objects, &refs);
  CsfwServices keep(&other);
  keep.policy = 2;
  EXPECT_EQ(keep.CreateNtService("ol_again", "/bin/false", SERVICE_AUTO_START), 0);
  ASSERT_EQ(svc::query_config("ol_again", c), 0u);
  EXPECT_EQ(c.binary_path, SAMPLE_SERVICE);
  ASSERT_EQ(other.ReadEntry("ol_again", t, "Services"), 1);
  EXPECT_EQ(t, "Old");
}

TEST_F(SvcFixture, ServiceThatIgnoresStopIsMarkedForDeletion) {
  CsfwServices s(log.get());
  ASSERT_EQ(s.CreateNtService("ol_deaf", SAMPLE_SERVICE, SERVICE_DEMAND_START, "Deaf Server"), 0);
  svc::TestSwitches sw;
  sw.ignore_stop = true;
  ASSERT_EQ(svc::set_test_switches("ol_deaf", sw), 0u);
  ASSERT_EQ(s.StartNtService("ol_deaf"), 0);
  ASSERT_EQ(WaitState(s, "ol_deaf", SERVICE_RUNNING), SERVICE_RUNNING);
  // The stop is sent and not waited for; the deletion is then pending.
  EXPECT_EQ(s.DeleteNtService("ol_deaf"), 0);
  EXPECT_EQ(s.QueryNtServiceState("ol_deaf"), SERVICE_RUNNING);
  // A second deletion is refused (1072): RemoveAll reports it with the
  // display name and goes on.
  EXPECT_EQ(s.RemoveAll(), 0);
  EXPECT_NE(Log().find("The service Deaf Server could not be removed.\n"), std::string::npos) << Log();
  EXPECT_EQ(log->EntryKeyExists("Services"), 0);
}

TEST_F(SvcFixture, RemoveAllHonoursCountsAndTheNameBuffer) {
  CsfwServices s(log.get());
  ASSERT_EQ(s.CreateNtService("ol_shared", SAMPLE_SERVICE, SERVICE_DEMAND_START), 0);
  ASSERT_EQ(s.CreateNtService("ol_mine", SAMPLE_SERVICE, SERVICE_DEMAND_START), 0);
  log->IncrementRef("ol_shared", "Services");  // another installation uses it too
  EXPECT_EQ(s.RemoveAll(), 1);
  EXPECT_EQ(s.NtServiceExists("ol_shared"), 1);
  EXPECT_EQ(log->GetRef("ol_shared", "Services"), 1);
  EXPECT_EQ(s.NtServiceExists("ol_mine"), 0);
  EXPECT_EQ(log->EntryKeyExists("Services"), 0);

  // A recorded name of 20 characters or more ends the walk at that entry;
  // the kind key then stays with what was not walked.
  ASSERT_EQ(s.CreateNtService("ol_twenty_chars_long", SAMPLE_SERVICE, SERVICE_DEMAND_START), 0);
  ASSERT_EQ(s.CreateNtService("ol_after", SAMPLE_SERVICE, SERVICE_DEMAND_START), 0);
  EXPECT_EQ(s.RemoveAll(), 1);
  EXPECT_EQ(s.NtServiceExists("ol_twenty_chars_long"), 1);
  EXPECT_EQ(s.NtServiceExists("ol_after"), 1);
  std::string t;
  EXPECT_EQ(log->ReadEntry("ol_twenty_chars_long", t, "Services"), 1);
  // Without a log: 0.
  CsfwServices none;
  EXPECT_EQ(none.RemoveAll(), 0);
}

namespace {
// Each second of a wait takes 10 ms.
struct QuickClock : ntshim::ui::Clock {
  int sleeps = 0;
  void sleep_ms(uint32_t) override {
    ++sleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};
}  // namespace

TEST_F(SvcFixture, StopServiceAndWait) {
  QuickClock quick;
  ntshim::ui::set_clock(&quick);
  CInstApp inst;
  auto lib = std::make_unique<ResourceFile>();
  ASSERT_TRUE(lib->Load(EnglishResourceFile()));
  inst.SetResourceLibrary(std::move(lib));
  inst.m_logging = 1;
  inst.m_logPath = dir + "/inst.log";
  CsfwServices s(log.get());
  // Absent, and not running: nothing to wait for.
  EXPECT_TRUE(inst.StopServiceAndWait("ol_none", 30));
  ASSERT_EQ(s.CreateNtService("ol_stop", SAMPLE_SERVICE, SERVICE_DEMAND_START, "Stopping Server"), 0);
  EXPECT_TRUE(inst.StopServiceAndWait("ol_stop", 30));
  EXPECT_EQ(quick.sleeps, 0);
  // Running: stopped within the wait.
  ASSERT_EQ(s.StartNtService("ol_stop"), 0);
  ASSERT_EQ(WaitState(s, "ol_stop", SERVICE_RUNNING), SERVICE_RUNNING);
  EXPECT_TRUE(inst.StopServiceAndWait("ol_stop", 3000));
  EXPECT_EQ(s.QueryNtServiceState("ol_stop"), SERVICE_STOPPED);
  // One that ignores the stop: question 431 with its display name after the last second.
  svc::TestSwitches sw;
  sw.ignore_stop = true;
  ASSERT_EQ(svc::set_test_switches("ol_stop", sw), 0u);
  ASSERT_EQ(s.StartNtService("ol_stop"), 0);
  ASSERT_EQ(WaitState(s, "ol_stop", SERVICE_RUNNING), SERVICE_RUNNING);
  quick.sleeps = 0;
  EXPECT_FALSE(inst.StopServiceAndWait("ol_stop", 3));
  EXPECT_EQ(quick.sleeps, 3);
  EXPECT_NE(Slurp(dir + "/inst.log").find("The service Stopping Server could not be stopped."), std::string::npos)
      << Slurp(dir + "/inst.log");
  sw.ignore_stop = false;
  ASSERT_EQ(svc::set_test_switches("ol_stop", sw), 0u);
  s.StopNtService("ol_stop");
  WaitState(s, "ol_stop", SERVICE_STOPPED);
  ntshim::ui::set_clock(nullptr);
}
