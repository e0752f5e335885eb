// postora installed and run through the service manager shim.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ntshim/eventlog.h"
#include "ntshim/pipes.h"
#include "ntshim/services.h"
#include "ntshim/testroot.h"
#include "raw_client.h"

namespace svc = ntshim::services;
namespace el = ntshim::eventlog;

namespace {

svc::ServiceStatus wait_state(uint32_t state) {
  svc::ServiceStatus s;
  // The bound only ends a hung test: far beyond what a loaded machine needs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(svc::query_status("Postora", s), svc::kOk);
    if (s.current_state == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(s.current_state, state);
  return s;
}

// A Unix socket bound at `path` that listens (/proc/net/unix flags
// 00010000: it accepts connections).
bool listening(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, ref, proto, flags, type, st, inode, name;
    if (!(f >> num >> ref >> proto >> flags >> type >> st >> inode >> name)) continue;
    if (name == path && flags == "00010000") return true;
  }
  return false;
}

}  // namespace

TEST(PostoraInstalled, StartsServesAndStopsAsAService) {
  ntshim::TempRoot root;
  setenv("NTSHIM_SYSLOG", "0", 1);
  svc::ServiceConfig c;
  c.name = "Postora";
  c.display_name = "Vantor message server";
  c.binary_path = POSTORA_PROGRAM;
  c.start_type = svc::kAutoStart;
  ASSERT_EQ(svc::create_service(c), svc::kOk);
  ASSERT_EQ(svc::start_service("Postora"), svc::kOk);
  svc::ServiceStatus s = wait_state(svc::kRunning);
  // Should the test fail below, the service program does not outlive it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      svc::ServiceStatus now;
      if (pid > 0 && svc::query_status("Postora", now) == svc::kOk && now.current_state != svc::kStopped)
        kill(pid, SIGKILL);
    }
  } reaper{s.process_id};
  EXPECT_EQ(s.controls_accepted, svc::kAcceptStop);
  EXPECT_GT(s.process_id, 0);

  std::string path = ntshim::pipes::socket_path(R"(\\.\pipe\VantorPostora)");
  // The service reports running before its first listener creates the
  // pipe, and the pipe's socket exists (bound) a moment before it listens:
  // wait until the kernel lists it as listening.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !listening(path))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    RawClient a(path);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.ask("srv1"), "SUC");
    EXPECT_EQ(a.ask("S|W|disk\r\nfull"), "SUC");
    RawClient busy(path);
    EXPECT_EQ(busy.ask("srv2"), "SUC");
    EXPECT_EQ(svc::control_service("Postora", svc::kControlPause, s), svc::kErrInvalidServiceControl);
    ASSERT_EQ(svc::control_service("Postora", svc::kControlStop, s), svc::kOk);
    EXPECT_EQ(a.reply(), "<closed>");
    EXPECT_EQ(busy.reply(), "<closed>");
  }
  s = wait_state(svc::kStopped);
  EXPECT_EQ(s.win32_exit_code, 0u);
  auto ev = el::read_events(el::kApplicationLog, 0, "Vantor");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].strings, std::vector<std::string>{"srv1 : disk  full"});
  EXPECT_EQ(ev[0].event_id, 0x40020003u);
  EXPECT_EQ(svc::delete_service("Postora"), svc::kOk);
  unsetenv("NTSHIM_SYSLOG");
}
