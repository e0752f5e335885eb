// The service framework with the sample service program under the
// service-manager shim: install and remove, start and stop from another
// process, the start and stop events, exit codes, the start time-out that
// spares paused services, pause and continue of the main thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostbase/hostbase.h"
#include "hostbase/ntservice.h"
#include "ntshim/eventlog.h"
#include "ntshim/services.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace svc = ntshim::services;
namespace ev = ntshim::eventlog;

extern char** environ;

namespace {

const std::string kSample = std::string(HB_LIBDIR) + "/../testpeers/platform_service/platform_service";
constexpr const char* kName = "platform_service";

// Waits of this process (services polled every 5 s) last 1/100 of their
// time.
uint32_t short_delay(uint32_t ms) {
  uint32_t d = ms / 100;
  timespec ts{static_cast<time_t>(d / 1000), static_cast<long>(d % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
  return 0;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Runs the sample program with one argument; its exit status and output.
int run_sample(const char* arg, std::string* out = nullptr) {
  std::string file = std::string(std::getenv("NTSHIM_ROOT")) + "/sample.out";
  pid_t p = fork();
  if (p == 0) {
    std::freopen(file.c_str(), "w", stdout);
    dup2(fileno(stdout), 2);
    execl(kSample.c_str(), kSample.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  int code = ntshim::test::child_exit_code(p, std::string("the sample service program ") + arg);
  if (out) {
    std::ifstream in(file);
    out->assign(std::istreambuf_iterator<char>(in), {});
  }
  return code;
}

class HbService : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NTSHIM_SYSLOG", "0", 1);
    setenv("PLATFORM_SERVICE_DELAY_DIVISOR", "100", 1);
    for (const char* v : {"PLATFORM_SERVICE_NO_START", "PLATFORM_SERVICE_STOP_CODE", "PLATFORM_SERVICE_START_TWICE",
                          "CBX_SVC_WAIT_MS", "CBX_SVC_START_TIMEOUT_MS", "PLATFORM_SERVICE_NAME"})
      unsetenv(v);
    out_ = root_.dir() + "/rounds";
    setenv("PLATFORM_SERVICE_OUT", out_.c_str(), 1);
    prev_ = hb_set_delay_func(short_delay);
  }
  void TearDown() override {
    // A service a failed test left behind is stopped, or killed.
    svc::ServiceStatus st;
    if (svc::query_status(kName, st) == svc::kOk && st.current_state != svc::kStopped) {
      StopThisService(kName, 0);
      if (svc::query_status(kName, st) == svc::kOk && st.current_state != svc::kStopped && st.process_id > 0)
        kill(st.process_id, SIGKILL);
    }
    hb_set_delay_func(prev_);
  }
  void install() { ASSERT_EQ(run_sample("-ADD"), 0); }
  uint32_t state() {
    svc::ServiceStatus st;
    EXPECT_EQ(svc::query_status(kName, st), svc::kOk);
    return st.current_state;
  }
  svc::ServiceStatus wait_state(uint32_t want) {
    svc::ServiceStatus st;
    for (int i = 0; i < 3000; ++i) {
      if (svc::query_status(kName, st) == svc::kOk && st.current_state == want) break;
      sleep_ms(10);
    }
    return st;
  }
  long rounds() {
    std::ifstream in(out_);
    long n = 0;
    in >> n;
    return n;
  }
  std::vector<ev::Event> events() { return ev::read_events(ev::kApplicationLog, 0, "Corbelin"); }

  ntshim::TempRoot root_;
  std::string out_;
  hb_delay_fn prev_ = nullptr;
};

TEST_F(HbService, AddRegistersTheAbsoluteQuotedPathAndRemRemoves) {
  ASSERT_EQ(run_sample("-add"), 0);  // the option without case
  svc::ServiceConfig c;
  ASSERT_EQ(svc::query_config(kName, c), svc::kOk);
  char real[4096];
  ASSERT_NE(realpath(kSample.c_str(), real), nullptr);
  EXPECT_EQ(c.binary_path, "\"" + std::string(real) + "\"");
  EXPECT_EQ(c.display_name, "Platform sample service");
  EXPECT_EQ(c.start_type, svc::kAutoStart);
  EXPECT_EQ(c.service_type, svc::kOwnProcess);
  EXPECT_EQ(c.error_control, svc::kErrorNormal);
  EXPECT_EQ(c.account, "LocalSystem");
  std::string text;
  EXPECT_EQ(run_sample("-ADD", &text), 0);  // exists: the error is printed
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(run_sample("-REM"), 0);
  EXPECT_EQ(svc::open_service(kName), svc::kErrServiceDoesNotExist);
  EXPECT_EQ(run_sample("-REM", &text), 0);
  EXPECT_FALSE(text.empty());
  // Any other option is the program's own.
  char prog[] = "x", opt[] = "-NOPE";
  char* argv[] = {prog, opt, nullptr};
  EXPECT_EQ(SvcInstalling(argv, kName, "d"), 0);
  char* none[] = {prog, nullptr};
  EXPECT_EQ(SvcInstalling(none, kName, "d"), 0);
}

TEST_F(HbService, StartAndStopFromAnotherProcessWithTheirEvents) {
  install();
  setenv("PLATFORM_SERVICE_START_TWICE", "1", 1);
  ASSERT_EQ(StartThisService(kName), 0);
  EXPECT_EQ(state(), svc::kRunning);
  EXPECT_EQ(StartThisService("PLATFORM_SERVICE"), 0);  // already running
  ASSERT_EQ(StopThisService(kName, 0), 0);
  svc::ServiceStatus st = wait_state(svc::kStopped);
  EXPECT_EQ(st.current_state, svc::kStopped);
  EXPECT_EQ(st.win32_exit_code, 0u);
  EXPECT_EQ(StopThisService(kName, 0), 0);  // already stopped

  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].type, ev::Type::information);
  EXPECT_EQ(e[0].category, 1);
  EXPECT_EQ(e[0].strings.at(0), "Platform sample service has started");
  EXPECT_EQ(e[1].type, ev::Type::information);
  EXPECT_EQ(e[1].category, 1);
  EXPECT_EQ(e[1].strings.at(0), "Platform sample service has stopped");
  // A second StartThisService of the running service gave its state, 2.
  std::ifstream twice(out_ + ".twice");
  int r = 0;
  twice >> r;
  EXPECT_EQ(r, 2);
}

TEST_F(HbService, AnExitCodeGoesToTheStoppedReportAndAnErrorEvent) {
  install();
  setenv("PLATFORM_SERVICE_STOP_CODE", "5", 1);
  StartThisService(kName);
  svc::ServiceStatus st = wait_state(svc::kStopped);
  EXPECT_EQ(st.current_state, svc::kStopped);
  EXPECT_EQ(st.win32_exit_code, 5u);
  auto e = events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().type, ev::Type::error);
  EXPECT_EQ(e.back().category, 1);
  EXPECT_EQ(e.back().strings.at(0), "Platform sample service error: 5");
}

TEST_F(HbService, AServiceThatNeverRunsIsStoppedAfterTheStartLimit) {
  install();
  setenv("PLATFORM_SERVICE_NO_START", "1", 1);
  setenv("CBX_SVC_WAIT_MS", "20", 1);
  setenv("CBX_SVC_START_TIMEOUT_MS", "200", 1);
  EXPECT_EQ(StartThisService(kName), -1);
  svc::ServiceStatus st = wait_state(svc::kStopped);
  EXPECT_EQ(st.current_state, svc::kStopped);
  EXPECT_EQ(st.win32_exit_code, 1053u);
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].strings.at(0), "Platform sample service error: 1053");
}

// A status report that fails stops the service with that error: the stop
// it asks for during the report is acted on at once, not after the next
// wait of the state machine ends by time-out.
TEST_F(HbService, AFailingStatusReportStopsTheServiceAtOnce) {
  install();
  svc::TestSwitches sw;
  sw.status_report_fails = 5;
  ASSERT_EQ(svc::set_test_switches(kName, sw), svc::kOk);
  setenv("CBX_SVC_WAIT_MS", "600000", 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StartThisService(kName), -1);
  EXPECT_EQ(wait_state(svc::kStopped).current_state, svc::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(HbService, PauseSuspendsTheMainThreadAndOutlastsTheStartLimit) {
  install();
  setenv("CBX_SVC_WAIT_MS", "20", 1);
  setenv("CBX_SVC_START_TIMEOUT_MS", "200", 1);
  ASSERT_EQ(StartThisService(kName), 0);
  svc::ServiceStatus st;
  ASSERT_EQ(svc::control_service(kName, svc::kControlPause, st), svc::kOk);
  EXPECT_EQ(wait_state(svc::kPaused).current_state, svc::kPaused);
  sleep_ms(50);
  long a = rounds();
  sleep_ms(400);  // past the start limit
  EXPECT_EQ(rounds(), a);
  EXPECT_EQ(state(), svc::kPaused);
  ASSERT_EQ(svc::control_service(kName, svc::kControlContinue, st), svc::kOk);
  EXPECT_EQ(wait_state(svc::kRunning).current_state, svc::kRunning);
  for (int i = 0; i < 300 && rounds() <= a; ++i) sleep_ms(10);
  EXPECT_GT(rounds(), a);
  ASSERT_EQ(StopThisService(kName, 0), 0);
  EXPECT_EQ(wait_state(svc::kStopped).win32_exit_code, 0u);
}

TEST_F(HbService, AStopWhilePausedEndsTheService) {
  install();
  ASSERT_EQ(StartThisService(kName), 0);
  svc::ServiceStatus st;
  ASSERT_EQ(svc::control_service(kName, svc::kControlPause, st), svc::kOk);
  ASSERT_EQ(wait_state(svc::kPaused).current_state, svc::kPaused);
  EXPECT_EQ(StopThisService(kName, 0), 0);
  EXPECT_EQ(state(), svc::kStopped);
}

// Run as a service program by the test below: reports running, then ends
// the process from its main thread without being asked to stop.
TEST(HbServiceChild, ExitsWhileRunning) {
  const char* name = std::getenv("HB_SVC_CHILD_EXIT");
  if (!name) GTEST_SKIP();
  vdinit();
  RegisterThisService(name);
  StartThisService(nullptr);
  // Once running is reported, the state machine goes back to waiting.
  svc::ServiceStatus st;
  for (int i = 0; i < 3000 && (svc::query_status(name, st) != svc::kOk || st.current_state != svc::kRunning); ++i)
    sleep_ms(10);
  sleep_ms(50);
  std::exit(0);
}

// A program that ends on its own while its service runs reports stopped
// and its process ends: the state machine, waiting for the next change,
// does not hold the exit up.
TEST_F(HbService, AProgramThatExitsWhileRunningEnds) {
  constexpr const char* kChild = "hb_exit_svc";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  svc::ServiceConfig c;
  c.name = kChild;
  c.binary_path = "\"" + std::string(self) + "\" --gtest_filter=HbServiceChild.ExitsWhileRunning";
  ASSERT_EQ(svc::create_service(c), svc::kOk);
  setenv("HB_SVC_CHILD_EXIT", kChild, 1);
  uint32_t started = svc::start_service(kChild);
  unsetenv("HB_SVC_CHILD_EXIT");
  ASSERT_EQ(started, svc::kOk);
  svc::ServiceStatus st;
  pid_t pid = 0;
  for (int i = 0; i < 3000; ++i) {
    if (svc::query_status(kChild, st) == svc::kOk) {
      if (st.process_id > 0) pid = static_cast<pid_t>(st.process_id);
      if (st.current_state == svc::kStopped) break;
    }
    sleep_ms(10);
  }
  EXPECT_EQ(st.current_state, svc::kStopped);
  EXPECT_EQ(st.win32_exit_code, 0u);
  ASSERT_GT(pid, 0);
  // The launcher reaps the program as soon as it has ended.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) sleep_ms(10);
  }
  EXPECT_TRUE(gone) << "the service program did not end";
  if (!gone) kill(pid, SIGKILL);
  auto e = events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().category, 1);
  EXPECT_EQ(e.back().strings.at(0), std::string(kChild) + " has stopped");
}

TEST_F(HbService, UnknownServicesFail) {
  EXPECT_EQ(StartThisService("no_such_service"), -1);
  EXPECT_EQ(StopThisService("no_such_service", 0), -1);
}

TEST(HbServiceConsole, NotRunByTheServiceManager) {
  EXPECT_EQ(RunByService(), 0);
  EXPECT_EQ(StartThisService(nullptr), 0);
  EXPECT_EQ(StopThisService(nullptr, 3), 0);
  // From a console RegisterThisService returns at once and Ctrl-C ends the
  // program with status 0.
  pid_t p = fork();
  if (p == 0) {
    vdinit();
    RegisterThisService("console");
    kill(getpid(), SIGINT);
    for (int i = 0; i < 500; ++i) sleep_ms(10);
    _exit(7);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
}

}  // namespace
