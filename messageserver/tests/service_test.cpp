/*
 * Drives PostoraService through start, control and stop, and checks the status reports it sends
 * out. Each test hands the service a reporter that appends to a locked list, then compares that
 * list with the expected sequence of states. A temporary root and environment switches let a test
 * provoke a failed event source or an unusable pipe directory. The reporter points into Reports,
 * so Reports is declared before the service and outlives it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "ntshim/eventlog.h"
#include "ntshim/testroot.h"
#include "raw_client.h"
#include "service.h"

using namespace postora;
namespace svc = ntshim::services;

namespace {

struct Reports {
  std::mutex mu;
  std::vector<svc::ServiceStatus> list;
  PostoraService::Reporter reporter() {
    return [this](const svc::ServiceStatus& s) {
      std::lock_guard<std::mutex> g(mu);
      list.push_back(s);
    };
  }
  // Checks the fields that must be alike in every report and returns the varying ones as state,
  // exit code, check point and wait hint.
  std::vector<std::array<uint32_t, 4>> states() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::array<uint32_t, 4>> out;
    for (const auto& s : list) {
      EXPECT_EQ(s.controls_accepted, svc::kAcceptStop);
      EXPECT_EQ(s.service_type, svc::kOwnProcess);
      EXPECT_EQ(s.service_specific_exit_code, 0u);
      out.push_back({s.current_state, s.win32_exit_code, s.check_point, s.wait_hint});
    }
    return out;
  }
};

struct ServiceTest : ::testing::Test {
  ntshim::TempRoot root;
  void SetUp() override { setenv("NTSHIM_SYSLOG", "0", 1); }
  void TearDown() override {
    unsetenv("NTSHIM_SYSLOG");
    unsetenv("NTSHIM_EVENTLOG_FAIL_REGISTER");
  }
};

using S = std::array<uint32_t, 4>;

}  // namespace

TEST_F(ServiceTest, StartAndStopReportTheStates) {
  Reports r;
  Config c = default_config();
  PostoraService service(c, r.reporter());
  ASSERT_EQ(service.start(), 0u);
  EXPECT_EQ(service.pipe_error(), 0u);
  RawClient a(ntshim::pipes::socket_path(kPipeName));
  EXPECT_EQ(a.ask("srv1"), "SUC");
  // Interrogation makes the service report its current state again, hence the second kRunning
  // entry below.
  service.control(svc::kControlInterrogate);
  service.control(svc::kControlStop);
  EXPECT_TRUE(service.stopped());
  // The client connected before the stop, so this shows that stopping also closes open
  // connections.
  EXPECT_EQ(a.reply(), "<closed>");
  service.control(svc::kControlStop);  // a second stop changes nothing
  EXPECT_EQ(r.states(), (std::vector<S>{{svc::kStartPending, 0, 1, 3000},
                                        {svc::kRunning, 0, 0, 0},
                                        {svc::kRunning, 0, 0, 0},
                                        {svc::kStopPending, 0, 0, 4000},
                                        {svc::kStopped, 0, 0, 0}}));
}

TEST_F(ServiceTest, EventSourceFailureReportsStopped) {
  setenv("NTSHIM_EVENTLOG_FAIL_REGISTER", "1", 1);
  Reports r;
  PostoraService service(default_config(), r.reporter());
  EXPECT_NE(service.start(), 0u);
  EXPECT_TRUE(service.stopped());
  EXPECT_EQ(r.states(), (std::vector<S>{{svc::kStartPending, 0, 1, 3000}, {svc::kStopped, 0, 0, 0}}));
  struct stat st;
  // The failed start must leave no pipe socket behind.
  EXPECT_NE(stat(ntshim::pipes::socket_path(kPipeName).c_str(), &st), 0);
}

TEST_F(ServiceTest, WithoutAPipeTheServiceStaysRunning) {
  // Something that is not a directory where the pipes live.
  ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/run"));
  // A plain file at this path keeps the pipe directory from being made.
  FILE* f = std::fopen((root.dir() + "/run/pipes").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  Reports r;
  PostoraService service(default_config(), r.reporter());
  ASSERT_EQ(service.start(), 0u);
  EXPECT_NE(service.pipe_error(), 0u);
  EXPECT_FALSE(service.stopped());
  service.control(svc::kControlStop);
  EXPECT_TRUE(service.stopped());
  EXPECT_EQ(r.states().back(), (S{svc::kStopped, 0, 0, 0}));
}
