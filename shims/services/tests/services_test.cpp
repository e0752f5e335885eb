/*
 * Checks the service manager shim through its calls, its stored records and the ntsc command line.
 * Many tests write a record in a temporary root, start a sample program through the manager, send
 * it controls and compare the status read back. The ServicesTest fixture holds the shared steps:
 * install() makes the record, wait_state() polls until a state is reached, and TearDown() kills
 * what still has a process id. A start may return before the program reports running, so tests
 * wait for that state before they send controls.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ntshim/services.h"
#include "../detail.h"
#include "ntshim/testroot.h"
#include "ntest/command.h"

namespace svc = ntshim::services;

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct ServicesTest : ::testing::Test {
  ntshim::TempRoot root;

  // A failed test may leave its service programs running: end them.
  void TearDown() override {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(root.dir() + "/services", ec)) {
      std::ifstream f(d.path() / "status");
      std::string line;
      // The status file holds one key=value per line. A pid of 0 must be skipped, because kill(0,
      // SIGKILL) would hit the whole process group of the test itself.
      while (std::getline(f, line))
        if (line.rfind("pid=", 0) == 0 && std::stoi(line.substr(4)) > 0) kill(std::stoi(line.substr(4)), SIGKILL);
    }
  }

  void install(const std::string& name, const std::string& cmd = SAMPLE_SERVICE,
               uint32_t start = svc::kDemandStart) {
    svc::ServiceConfig c;
    c.name = name;
    c.binary_path = cmd;
    c.start_type = start;
    ASSERT_EQ(svc::create_service(c), svc::kOk);
  }

  // Waits until the service reaches the state; the bound is only there to
  // end a hung test, far beyond what a loaded machine needs.
  svc::ServiceStatus wait_state(const std::string& name, uint32_t state) {
    svc::ServiceStatus s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polling can miss a state that lasts less than the 2 ms pause, so callers ask for states
      // the service stays in. The status is returned even after the time-out, when the check below
      // has recorded the failure.
      EXPECT_EQ(svc::query_status(name, s), svc::kOk);
      if (s.current_state == state) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(s.current_state, state);
    return s;
  }
};

}  // namespace

// Names are matched without regard to case, but the spelling given at creation is what
// query_config returns.
TEST_F(ServicesTest, RecordsCreateOpenQueryDelete) {
  EXPECT_EQ(svc::open_manager(), svc::kOk);
  EXPECT_EQ(svc::open_manager("."), svc::kOk);
  EXPECT_EQ(svc::open_manager("\\\\far-away-host-zz"), svc::kErrServerUnavailable);
  svc::ServiceConfig c;
  c.name = "DbServer";
  c.binary_path = "\"/opt/db server/bin/oninit\" -w";
  c.start_type = svc::kAutoStart;
  c.account = ".\\LocalSystem";
  c.dependencies = {"LanmanServer"};
  ASSERT_EQ(svc::create_service(c), svc::kOk);
  EXPECT_EQ(svc::create_service(c), svc::kErrServiceExists);
  c.name = "DBSERVER";
  EXPECT_EQ(svc::create_service(c), svc::kErrServiceExists);
  EXPECT_EQ(svc::open_service("dbserver"), svc::kOk);
  EXPECT_EQ(svc::open_service("other"), svc::kErrServiceDoesNotExist);
  svc::ServiceConfig back;
  ASSERT_EQ(svc::query_config("dbSERVER", back), svc::kOk);
  EXPECT_EQ(back.name, "DbServer");
  EXPECT_EQ(back.display_name, "DbServer");
  EXPECT_EQ(back.binary_path, "\"/opt/db server/bin/oninit\" -w");
  EXPECT_EQ(back.start_type, svc::kAutoStart);
  EXPECT_EQ(back.account, ".\\LocalSystem");
  EXPECT_EQ(back.dependencies, std::vector<std::string>{"LanmanServer"});
  svc::ServiceStatus s;
  ASSERT_EQ(svc::query_status("DbServer", s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kStopped);
  EXPECT_EQ(svc::control_service("DbServer", svc::kControlStop, s), svc::kErrServiceNotActive);
  // The service has never run, so the delete takes effect at once and a second one finds no
  // record, not one marked for deletion.
  EXPECT_EQ(svc::delete_service("DbServer"), svc::kOk);
  EXPECT_EQ(svc::delete_service("DbServer"), svc::kErrServiceDoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(root.dir() + "/services/dbserver"));
}

TEST_F(ServicesTest, BadNamesAndConfigs) {
  // Each row has one faulty field beside otherwise good ones, so the error can come only from that
  // field. The name of 257 characters puts the longest allowed name at 256 or less. The name "ok"
  // can serve three rows because a refused create must leave no record.
  struct Case {
    std::string name, path;
    uint32_t start;
    uint32_t err;
  } cases[] = {
      {"", "/bin/true", svc::kDemandStart, svc::kErrInvalidName},
      {"a/b", "/bin/true", svc::kDemandStart, svc::kErrInvalidName},
      {"a\\b", "/bin/true", svc::kDemandStart, svc::kErrInvalidName},
      {std::string(257, 'x'), "/bin/true", svc::kDemandStart, svc::kErrInvalidName},
      {"ok", "", svc::kDemandStart, svc::kErrInvalidParameter},
      {"ok", "/bin/true\n-x", svc::kDemandStart, svc::kErrInvalidParameter},
      {"ok", "/bin/true", 9, svc::kErrInvalidParameter},
  };
  for (const auto& k : cases) {
    svc::ServiceConfig c;
    c.name = k.name;
    c.binary_path = k.path;
    c.start_type = k.start;
    EXPECT_EQ(svc::create_service(c), k.err) << k.name << " " << k.path;
  }
}

TEST_F(ServicesTest, StartControlsAndStop) {
  install("Sample");
  std::vector<std::string> args = {"-x", "two words"};
  ASSERT_EQ(svc::start_service("Sample", args), svc::kOk);
  svc::ServiceStatus s = wait_state("Sample", svc::kRunning);
  EXPECT_GT(s.process_id, 0);
  EXPECT_EQ(s.controls_accepted, svc::kAcceptStop | svc::kAcceptPauseContinue);
  // The sample program writes its arguments one per line, with the service name first. "two words"
  // on a single line shows that the argument was not split at its space.
  EXPECT_EQ(slurp(root.dir() + "/args.out"), "Sample\n-x\ntwo words\n");
  EXPECT_EQ(svc::start_service("sample"), svc::kErrServiceAlreadyRunning);

  // control_service hands back the status that results from the control, so the new state is
  // checked without polling.
  ASSERT_EQ(svc::control_service("Sample", svc::kControlPause, s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kPaused);
  ASSERT_EQ(svc::control_service("Sample", svc::kControlContinue, s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kRunning);
  ASSERT_EQ(svc::control_service("Sample", svc::kControlInterrogate, s), svc::kOk);
  // Shutdown is a valid control that this service does not accept, as its mask has only stop and
  // pause/continue. 77 is no valid control at all, hence the other error: user-defined codes run
  // from 128 to 255.
  EXPECT_EQ(svc::control_service("Sample", svc::kControlShutdown, s), svc::kErrInvalidServiceControl);
  EXPECT_EQ(svc::control_service("Sample", 77, s), svc::kErrInvalidParameter);
  ASSERT_EQ(svc::control_service("Sample", svc::kControlStop, s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kStopped);
  s = wait_state("Sample", svc::kStopped);
  EXPECT_EQ(s.win32_exit_code, 0u);
  EXPECT_EQ(s.process_id, 0);
  // It can be started again.
  ASSERT_EQ(svc::start_service("Sample"), svc::kOk);
  wait_state("Sample", svc::kRunning);
  ASSERT_EQ(svc::control_service("Sample", svc::kControlStop, s), svc::kOk);
  wait_state("Sample", svc::kStopped);
}

// The control socket's path is longer than an AF_UNIX address can hold.
TEST_F(ServicesTest, ControlsReachAServiceUnderALongRoot) {
  // sun_path has 108 bytes on Linux, so one folder name of 120 characters is already too long for
  // it, while still within the 255 bytes a file name may have.
  std::string deep = root.dir() + "/" + std::string(120, 'r');
  ASSERT_TRUE(ntshim::make_dirs(deep));
  setenv("NTSHIM_ROOT", deep.c_str(), 1);
  install("Deep");
  ASSERT_EQ(svc::start_service("Deep"), svc::kOk);
  svc::ServiceStatus s = wait_state("Deep", svc::kRunning);
  ASSERT_EQ(svc::control_service("Deep", svc::kControlPause, s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kPaused);
  ASSERT_EQ(svc::control_service("Deep", svc::kControlStop, s), svc::kOk);
  s = wait_state("Deep", svc::kStopped);
  EXPECT_EQ(s.win32_exit_code, 0u);
  setenv("NTSHIM_ROOT", root.dir().c_str(), 1);
}

TEST_F(ServicesTest, ProgramThatEndsWithoutReportIsAborted) {
  install("Crash");
  ASSERT_EQ(svc::start_service("Crash"), svc::kOk);
  svc::ServiceStatus s = wait_state("Crash", svc::kRunning);
  // 200 lies in the user-defined range, and the sample program ends on it without reporting a
  // stop. The result is not checked, since the program may be gone before it answers.
  svc::control_service("Crash", 200, s);
  s = wait_state("Crash", svc::kStopped);
  EXPECT_EQ(s.win32_exit_code, svc::kErrProcessAborted);
}

TEST_F(ServicesTest, StartFailures) {
  install("Missing", "/nonexistent/program");
  EXPECT_EQ(svc::start_service("Missing"), svc::kErrFileNotFound);
  install("Off", SAMPLE_SERVICE, svc::kDisabled);
  EXPECT_EQ(svc::start_service("Off"), svc::kErrServiceDisabled);
  install("Early", std::string(SAMPLE_SERVICE) + " early");
  // Sets the start time-out to 5 seconds for this one start, whose program ends before it reports
  // to the manager.
  setenv("NTSHIM_SVC_START_TIMEOUT_MS", "5000", 1);
  EXPECT_EQ(svc::start_service("Early"), svc::kErrServiceRequestTimeout);
  unsetenv("NTSHIM_SVC_START_TIMEOUT_MS");
  svc::ServiceStatus s = wait_state("Early", svc::kStopped);
  EXPECT_EQ(s.win32_exit_code, svc::kErrProcessAborted);
  svc::ServiceConfig c;
  c.name = "Nobody";
  c.binary_path = SAMPLE_SERVICE;
  // The account is not looked up when the record is made, so the failure shows only at the start.
  c.account = "no-such-user-zz";
  ASSERT_EQ(svc::create_service(c), svc::kOk);
  EXPECT_EQ(svc::start_service("Nobody"), svc::kErrServiceLogonFailed);
  EXPECT_EQ(svc::start_service("absent"), svc::kErrServiceDoesNotExist);
}

// One service goes through three rounds: a delayed start with an ignored stop, failing status
// reports, and failing queries. Each round starts from a fresh TestSwitches value, so no switch of
// the round before carries over.
TEST_F(ServicesTest, TestSwitches) {
  install("Sw");
  svc::TestSwitches t;
  t.start_pending_queries = 2;
  t.ignore_stop = true;
  ASSERT_EQ(svc::set_test_switches("Sw", t), svc::kOk);
  ASSERT_EQ(svc::start_service("Sw"), svc::kOk);
  // Let the program report running, then the first two queries still say pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  svc::ServiceStatus s;
  // Queries are made directly here, because wait_state() would use up the pending answers. With
  // start_pending_queries at 2, the first query gives check point 1, the second gives 2, and the
  // third may report running.
  for (uint32_t cp = 1; cp <= 2; ++cp) {
    ASSERT_EQ(svc::query_status("Sw", s), svc::kOk);
    EXPECT_EQ(s.current_state, svc::kStartPending);
    EXPECT_EQ(s.check_point, cp);
  }
  s = wait_state("Sw", svc::kRunning);
  ASSERT_EQ(svc::control_service("Sw", svc::kControlStop, s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kRunning);  // the stop was ignored
  ASSERT_EQ(svc::set_test_switches("Sw", {}), svc::kOk);
  ASSERT_EQ(svc::control_service("Sw", svc::kControlStop, s), svc::kOk);
  wait_state("Sw", svc::kStopped);

  t = {};
  t.status_report_fails = svc::kErrInvalidData;
  ASSERT_EQ(svc::set_test_switches("Sw", t), svc::kOk);
  ASSERT_EQ(svc::start_service("Sw"), svc::kOk);
  s = wait_state("Sw", svc::kStopped);
  EXPECT_EQ(s.win32_exit_code, svc::kErrProcessAborted);
  EXPECT_EQ(slurp(root.dir() + "/report-error.out"), "13\n");

  // A failing status query: the error is answered, the record stays as it was.
  t = {};
  t.query_status_fails = svc::kErrInvalidHandle;
  ASSERT_EQ(svc::set_test_switches("Sw", t), svc::kOk);
  s = {};
  EXPECT_EQ(svc::query_status("Sw", s), svc::kErrInvalidHandle);
  // The switch belongs to "Sw" alone: an unknown name still gets its own error.
  EXPECT_EQ(svc::query_status("absent", s), svc::kErrServiceDoesNotExist);
  ASSERT_EQ(svc::set_test_switches("Sw", {}), svc::kOk);
  ASSERT_EQ(svc::query_status("Sw", s), svc::kOk);
  EXPECT_EQ(s.current_state, svc::kStopped);
}

TEST_F(ServicesTest, DeleteWhileRunningWaitsForTheStop) {
  install("Del");
  ASSERT_EQ(svc::start_service("Del"), svc::kOk);
  svc::ServiceStatus s = wait_state("Del", svc::kRunning);
  ASSERT_EQ(svc::delete_service("Del"), svc::kOk);
  EXPECT_EQ(svc::delete_service("Del"), svc::kErrServiceMarkedForDelete);
  EXPECT_EQ(svc::start_service("Del"), svc::kErrServiceMarkedForDelete);
  ASSERT_EQ(svc::control_service("Del", svc::kControlStop, s), svc::kOk);
  // wait_state() is no use here: it expects every query to succeed, and the record is about to
  // disappear.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && svc::open_service("Del") == svc::kOk)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(svc::open_service("Del"), svc::kErrServiceDoesNotExist);
}

TEST_F(ServicesTest, DispatcherRefusesAProcessNotStartedByTheManager) {
  EXPECT_FALSE(svc::run_by_service_manager());
  // A marker inherited from a parent names another process.
  setenv("NTSHIM_SERVICE_NAME", "Sample", 1);
  // The recorded pid is the parent's and so differs from this process's own, as when a service's
  // child inherits the variables.
  setenv("NTSHIM_SERVICE_PID", std::to_string(getppid()).c_str(), 1);
  EXPECT_FALSE(svc::run_by_service_manager());
  EXPECT_EQ(svc::marked_service_name(), "");
  svc::DispatchEntry e{"Sample", [](std::vector<std::string>) {}};
  EXPECT_EQ(svc::start_dispatcher(std::span(&e, 1)), svc::kErrFailedServiceControllerConnect);
  uint32_t err = 0;
  EXPECT_EQ(svc::register_control_handler("Sample", [](uint32_t) {}, &err), 0u);
  EXPECT_EQ(err, svc::kErrFailedServiceControllerConnect);
  EXPECT_EQ(svc::set_status(1, {}), svc::kErrInvalidHandle);
  unsetenv("NTSHIM_SERVICE_NAME");
  unsetenv("NTSHIM_SERVICE_PID");
}

TEST_F(ServicesTest, OperatorCommandLine) {
  // ntsc prints its errors to stderr, so the searches for error text need both streams in r.out.
  auto run = [](const std::string& args, int* status) {
    ntest::Result r = ntest::run(std::string(NTSC_PROGRAM) + " " + args, 30, true);
    *status = r.status;
    return r.out;
  };
  int st = 0;
  EXPECT_NE(run(std::string("create Tool ") + SAMPLE_SERVICE + " start=auto display=Tool_service", &st)
                .find("CreateService SUCCESS"),
            std::string::npos);
  EXPECT_EQ(st, 0);
  EXPECT_NE(run("qc Tool", &st).find("DISPLAY_NAME: Tool_service"), std::string::npos);
  EXPECT_NE(run("start Tool a b", &st).find("SERVICE_NAME: Tool"), std::string::npos);
  EXPECT_EQ(st, 0);
  wait_state("Tool", svc::kRunning);
  EXPECT_NE(run("query Tool", &st).find("STATE: 4 RUNNING"), std::string::npos);
  EXPECT_NE(run("stop Tool", &st).find("STOPPED"), std::string::npos);
  // The service is already stopped, so the second stop fails; 1062 is the Win32 code for a service
  // that is not active.
  EXPECT_NE(run("stop Tool", &st).find("error 1062"), std::string::npos);
  EXPECT_NE(st, 0);
  wait_state("Tool", svc::kStopped);
  EXPECT_NE(run("delete Tool", &st).find("DeleteService SUCCESS"), std::string::npos);
  // A lone unknown word gives argc 2, which ntsc answers with its usage text and exit status 2.
  run("bogus", &st);
  EXPECT_NE(st, 0);
}

// Between a stopped report and the end of its launcher, the launcher still
// owns the record: a delete then only marks it, and the launcher removes it.
TEST_F(ServicesTest, DeleteAfterStoppedReportWaitsForTheLauncher) {
  namespace dt = ntshim::services::detail;
  install("Late");
  std::string dir = svc::record_dir("Late");
  // Writes the in-between state by hand, with this test process in the launcher's part, so the
  // test depends on no timing.
  dt::StoredStatus st;
  st.status.current_state = svc::kStopped;
  st.launcher = dt::proc_id(getpid());  // a launcher that is still alive
  ASSERT_TRUE(st.launcher);
  ASSERT_TRUE(dt::save_status(dir, st));
  ASSERT_EQ(svc::delete_service("Late"), svc::kOk);
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_EQ(svc::delete_service("Late"), svc::kErrServiceMarkedForDelete);
  // Now no launcher owns the record. The mark has to be cleared as well, or the next delete would
  // again answer that the service is marked, instead of removing the folder.
  st.launcher.reset();
  ASSERT_TRUE(dt::save_status(dir, st));
  dt::Record r;
  ASSERT_TRUE(dt::load_config(dir, r));
  r.delete_pending = false;
  ASSERT_TRUE(dt::save_config(dir, r));
  EXPECT_EQ(svc::delete_service("Late"), svc::kOk);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The installed layout (bin/ntsc, bin/ntsvc-launch, lib/ntstack/ with the
// library), run from another folder that holds a planted ./ntsvc-launch:
// start finds the launcher beside the program and never runs the planted one.
TEST_F(ServicesTest, StartFindsTheLauncherBesideTheProgramNotInTheCurrentFolder) {
  namespace fs = std::filesystem;
  fs::path top = fs::path(root.dir()) / "inst";
  fs::create_directories(top / "bin");
  fs::create_directories(top / "lib/ntstack");
  fs::create_directories(top / "work");
  fs::path tool = NTSC_PROGRAM;
  fs::copy_file(tool, top / "bin/ntsc");
  fs::copy_file(tool.parent_path() / "ntsvc-launch", top / "bin/ntsvc-launch");
  Dl_info info{};
  // dladdr gives the path of the library that holds start_service, so the copy is the same library
  // this test runs with. It returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&svc::start_service), &info), 0);
  fs::copy_file(info.dli_fname, top / "lib/ntstack" / fs::path(info.dli_fname).filename());
  fs::path marker = top / "planted-ran";
  {
    // The inner block closes the stream, so the script is fully written before anything could run
    // it. If it does run, it leaves the marker file.
    std::ofstream p(top / "work/ntsvc-launch");
    p << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  }
  // Without execute permission the planted script could not run at all, and the marker check would
  // prove nothing.
  fs::permissions(top / "work/ntsvc-launch", fs::perms::owner_all);
  install("Beside");
  // With the variable unset, the start has to find the launcher by its own search.
  unsetenv("NTSHIM_SVC_LAUNCHER");
  std::string env = "cd '" + (top / "work").string() + "' && LD_LIBRARY_PATH='" + (top / "lib/ntstack").string() + "' ";
  ntest::Result r = ntest::run(env + "'" + (top / "bin/ntsc").string() + "' start Beside", 30, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(marker)) << "the planted ./ntsvc-launch ran";
  wait_state("Beside", svc::kRunning);
  EXPECT_EQ(ntest::run(env + "'" + (top / "bin/ntsc").string() + "' stop Beside", 30, true).status, 0);
  wait_state("Beside", svc::kStopped);
  // Without a launcher beside the program or the library the start fails
  // with error 2, and the planted one still does not run.
  fs::remove(top / "bin/ntsvc-launch");
  r = ntest::run(env + "'" + (top / "bin/ntsc").string() + "' start Beside", 30, true);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("error 2"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(marker)) << "the planted ./ntsvc-launch ran";
}

// The machine-wide failure switches: the next N creates (or starts) fail
// with the error, each counted; 0 lifts the switch.
TEST(ServicesSwitches, CreateAndStartFailuresAreCounted) {
  namespace svc = ntshim::services;
  ntshim::TempRoot root;
  svc::ServiceConfig c;
  c.name = "sw_one";
  c.binary_path = "/bin/true";
  ASSERT_EQ(svc::set_failure_switch(svc::FailingCall::create, 1057, 2), 0u);
  // With a count of 2 the first two creates answer 1057 and the third succeeds. That success also
  // shows that the failed ones left no record, or it would report an existing service.
  EXPECT_EQ(svc::create_service(c), 1057u);
  EXPECT_EQ(svc::create_service(c), 1057u);
  EXPECT_EQ(svc::failure_switch_hits(svc::FailingCall::create), 2u);
  EXPECT_EQ(svc::create_service(c), 0u);
  ASSERT_EQ(svc::set_failure_switch(svc::FailingCall::start, 1069, 1), 0u);
  EXPECT_EQ(svc::start_service("sw_one"), 1069u);
  EXPECT_EQ(svc::failure_switch_hits(svc::FailingCall::start), 1u);
  // Lifting the switch also sets its hit count back, from 1 to 0.
  ASSERT_EQ(svc::set_failure_switch(svc::FailingCall::start, 0, 0), 0u);
  EXPECT_EQ(svc::failure_switch_hits(svc::FailingCall::start), 0u);
  EXPECT_EQ(svc::delete_service("sw_one"), 0u);
}
