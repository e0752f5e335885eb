#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/sync.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace {

// A fake clock for delay: sleeps are recorded and advance the ticks.
std::vector<uint32_t> sleeps;
uint32_t now_ms = 1000;
void fake_sleep(uint32_t ms) {
  sleeps.push_back(ms);
  now_ms += ms ? ms : 1;
}
uint32_t fake_ticks() { return now_ms; }

class Delay : public testing::Test {
 protected:
  void SetUp() override {
    sleeps.clear();
    hb_set_delay_clock(fake_sleep, fake_ticks);
  }
  void TearDown() override {
    hb_set_delay_clock(nullptr, nullptr);
    Set_Delay_PeekFunc(nullptr);
    Set_Delay_Type(0);
  }
};

TEST_F(Delay, StepsBySize) {
  struct Case {
    uint32_t ms;
    std::vector<uint32_t> steps;
  };
  const Case cases[] = {
      {0, {0}},
      {5, {0, 0, 0, 0, 0}},
      {10, {10}},
      {25, {10, 10, 10}},
      {250, {100, 100, 100}},
      {500, {500}},
      {1200, {500, 500, 500}},
  };
  for (const auto& c : cases) {
    sleeps.clear();
    uint32_t r = delay(c.ms);
    EXPECT_EQ(sleeps, c.steps) << c.ms;
    EXPECT_EQ(r, now_ms) << c.ms;
  }
}

int peek_calls = 0;
int peek_stop() {
  ++peek_calls;
  return 1;
}
int peek_go() {
  ++peek_calls;
  return 0;
}

TEST_F(Delay, PeekFunctionAndType) {
  Set_Delay_PeekFunc(peek_stop);
  EXPECT_EQ(delay(60000), 1u);
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{500}));
  sleeps.clear();
  peek_calls = 0;
  Set_Delay_PeekFunc(peek_go);
  delay(1000);
  EXPECT_EQ(peek_calls, 2);
  // Delay type 1 yields after each step and does not peek.
  sleeps.clear();
  peek_calls = 0;
  Set_Delay_PeekFunc(peek_stop);
  Set_Delay_Type(1);
  delay(1000);
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{500, 0, 500, 0}));
  EXPECT_EQ(peek_calls, 0);
}

uint32_t replaced_ms = 0;
uint32_t replacement(uint32_t ms) {
  replaced_ms = ms;
  return 77;
}

TEST_F(Delay, Replaceable) {
  EXPECT_EQ(hb_set_delay_func(replacement), nullptr);
  EXPECT_EQ(delay(123456), 77u);
  EXPECT_EQ(replaced_ms, 123456u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(hb_set_delay_func(nullptr), replacement);
}

TEST(DebugCheck, SwitchesOffReturnAtOnce) {
  setenv("CBX_DEBUGPROCS", "prog,other", 1);
  hb_set_delay_func(replacement);
  replaced_ms = 0;
  debug_check("prog");
  debug_check(nullptr);
  EXPECT_EQ(replaced_ms, 0u);
  hb_set_delay_func(nullptr);
  unsetenv("CBX_DEBUGPROCS");
}

int console_pipe_fd = -1;
std::atomic<int> console_calls{0};
void console_handler(int32_t code) {
  char c = static_cast<char>('0' + code);
  (void)!write(console_pipe_fd, &c, 1);
  ++console_calls;
}

// In a child: waits (at most 30 s) until the handler has run n times.
bool handler_ran(int n) {
  for (int i = 0; i < 30000 && console_calls.load() < n; ++i) usleep(1000);
  return console_calls.load() == n;
}

TEST(Regevent, ConsoleEventsReachTheHandler) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    console_pipe_fd = p[1];
    intptr_t rec[1] = {reinterpret_cast<intptr_t>(&console_handler)};
    regevent(1, rec);
    raise(SIGINT);   // Ctrl+C: code 0
    raise(SIGQUIT);  // Ctrl+Break: code 1
    // The handler runs on a thread of its own.
    _exit(handler_ran(2) ? 0 : 1);
  }
  close(p[1]);
  std::string got = ntshim::test::read_to_end(p[0], "the console handler's child");
  close(p[0]);
  EXPECT_EQ(got, "01");
  EXPECT_EQ(ntshim::test::child_exit_code(pid, "child with a console handler"), 0);
  // Handler 0 makes Ctrl+C ignored.
  pid = fork();
  if (pid == 0) {
    intptr_t rec[1] = {0};
    regevent(1, rec);
    raise(SIGINT);
    _exit(5);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(pid, "child ignoring Ctrl+C"), 5);
}

// Console events that come while the handler has not finished with the
// earlier ones neither block the interrupted code (the channel to the
// handler's thread is full) nor change its errno.
TEST(Regevent, ConsoleSignalKeepsErrnoAndNeverBlocks) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    static int hold[2];
    if (pipe(hold) != 0) _exit(10);
    intptr_t rec[1] = {reinterpret_cast<intptr_t>(+[](int32_t) {
      char c;
      (void)!read(hold[0], &c, 1);  // busy with the first event for good
    })};
    regevent(1, rec);
    // Far more events than the channel holds (a pipe holds 64 KiB).
    for (int i = 0; i < 100000; ++i) {
      errno = 4711;
      raise(SIGINT);
      if (errno != 4711) _exit(11);
    }
    (void)!write(p[1], "done", 4);
    _exit(0);
  }
  close(p[1]);
  std::string got = ntshim::test::read_to_end(p[0], "child raising console events", 15000);
  close(p[0]);
  EXPECT_EQ(got, "done") << "the signal handler blocked on its full channel";
  EXPECT_EQ(ntshim::test::child_exit_code(pid, "child raising console events", 5000), 0)
      << "exit 11: errno changed by the signal handler";
}

// Writes the id of the process whose handler runs.
int pid_pipe_fd = -1;
void pid_handler(int32_t) {
  int32_t me = static_cast<int32_t>(getpid());
  (void)!write(pid_pipe_fd, &me, sizeof me);
  ++console_calls;
}

// A console event of a forked child reaches the child's handler, never the
// parent's: the child does not share its parent's console channel.
TEST(Regevent, ForkedChildsConsoleEventsStayInTheChild) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t parent = fork();
  if (parent == 0) {
    close(p[0]);
    pid_pipe_fd = p[1];
    intptr_t rec[1] = {reinterpret_cast<intptr_t>(&pid_handler)};
    regevent(1, rec);
    pid_t child = fork();
    if (child == 0) {
      err_set(2, 5);  // first data-area use of the child
      raise(SIGINT);
      _exit(handler_ran(1) ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);  // bounded by the child's own wait
    // Time for the parent's handler to run if the event (wrongly) went there.
    for (int i = 0; i < 100; ++i) usleep(1000);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 2);
  }
  close(p[1]);
  std::string got = ntshim::test::read_to_end(p[0], "forked children with console handlers");
  close(p[0]);
  EXPECT_EQ(ntshim::test::child_exit_code(parent, "forked child with a console handler"), 0);
  ASSERT_EQ(got.size(), sizeof(int32_t));
  int32_t who;
  std::memcpy(&who, got.data(), sizeof who);
  EXPECT_NE(who, parent);
}

TEST(Regevent, KindThirteenIgnored) {
  intptr_t rec[1] = {12345};
  EXPECT_EQ(regevent(13, rec), 0);
  intptr_t keep[1] = {1};
  EXPECT_EQ(regevent(0, keep), 0);
  EXPECT_EQ(regevent(0, nullptr), 0);
}

// The test program started with a pipe on its output; its first line says
// it is ready. Every read and the wait have a deadline.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string first;
  std::string buf;
  explicit Child(const std::vector<std::string>& args) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::vector<char*> v;
      for (auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    close(p[1]);
    fd = p[0];
    while (buf.find('\n') == std::string::npos) {
      char tmp[256];
      ssize_t n = ntshim::test::read_within(fd, tmp, sizeof tmp, "the test program's first line");
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t nl = buf.find('\n');
    first = buf.substr(0, nl == std::string::npos ? buf.size() : nl + 1);
    buf.erase(0, first.size());
  }
  ~Child() {
    if (fd >= 0) close(fd);
  }
  std::string rest() { return buf + ntshim::test::read_to_end(fd, "the test program"); }
  int wait() {
    std::optional<int> st = ntshim::test::wait_child(pid, "the test program");
    if (!st) return -1;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  }
};

TEST(KillChannel, DefaultHandlerEndsWithNine) {
  Child c({HB_TESTPROG, "kill"});
  ASSERT_EQ(c.first, "ready " + std::to_string(c.pid) + "\n");
  EXPECT_TRUE(ntshim::sync::set_kill_event(c.pid)) << std::strerror(errno);
  EXPECT_EQ(c.wait(), 9);
}

TEST(KillChannel, RegisteredHandlerGetsNine) {
  Child c({HB_TESTPROG, "kill", "handler"});
  ASSERT_EQ(c.first.rfind("ready ", 0), 0u);
  // Opened by its name, as another process does.
  auto ev = ntshim::sync::Event::open(std::to_string(c.pid) + "KILLEVENT");
  ASSERT_TRUE(ev.valid());
  EXPECT_TRUE(ev.set());
  EXPECT_EQ(c.rest(), "handler 9\n");
  EXPECT_EQ(c.wait(), 49);
}

TEST(KillChannel, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  Child c({HB_TESTPROG, "kill"});
  ASSERT_EQ(c.first.rfind("ready ", 0), 0u);
  pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    bool ok = ntshim::sync::set_kill_event(c.pid);
    _exit(ok ? 1 : (errno == EPERM ? 0 : 2));
  }
  EXPECT_EQ(ntshim::test::child_exit_code(other, "setter under another uid"), 0);
  // Still running: only its own user can stop it.
  EXPECT_EQ(kill(c.pid, 0), 0);
  EXPECT_TRUE(ntshim::sync::set_kill_event(c.pid));
  EXPECT_EQ(c.wait(), 9);
}

TEST(KillChannel, NoSuchProcess) {
  pid_t p = fork();
  if (p == 0) _exit(0);
  ntshim::test::wait_child(p);
  errno = 0;
  EXPECT_FALSE(ntshim::sync::set_kill_event(p));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(ntshim::sync::kill_event_name(1234), "1234KILLEVENT");
}

// The descriptors of this process listening under the kill-channel name
// of process `owner`.
int channels_of(pid_t owner) {
  std::string want = "ntshim.kill." + ntshim::sync::kill_event_name(owner);
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_un a{};
    socklen_t l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0 || a.sun_family != AF_UNIX) continue;
    size_t len = l - offsetof(sockaddr_un, sun_path);
    if (len == want.size() + 1 && a.sun_path[0] == '\0' && want.compare(0, want.size(), a.sun_path + 1, len - 1) == 0)
      ++n;
  }
  return n;
}

// A forked child makes a channel of its own and keeps none of its parent's:
// a copy of the parent's listening socket would keep the parent's name
// bound after the parent ended, where nobody answers.
TEST(KillChannel, ForkedChildKeepsNoParentChannel) {
  err_set(2, 5);
  pid_t parent = getpid();
  ASSERT_EQ(channels_of(parent), 1);
  pid_t p = fork();
  if (p == 0) {
    err_set(2, 5);  // first data-area use of the child
    _exit(channels_of(parent) == 0 && channels_of(getpid()) == 1 ? 0 : 1);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
}

TEST(KillChannel, ThisProcessHasOne) {
  // The library started the channel of this process at load: a peer
  // trying to set another name gets refused, ours answers. Setting it would
  // end the test, so check the channel with a forked copy instead.
  pid_t p = fork();
  if (p == 0) {
    // A forked child starts its own channel on its first data-area use.
    err_set(2, 5);
    for (int i = 0; i < 30000; ++i) usleep(1000);  // until the event ends it
    _exit(0);
  }
  // The child's channel appears once the child runs.
  EXPECT_TRUE(ntshim::test::wait_until([&] { return ntshim::sync::set_kill_event(p); },
                                       "setting the forked child's kill event"));
  EXPECT_EQ(ntshim::test::child_exit_code(p, "forked child with a kill channel"), 9);
}

}  // namespace
