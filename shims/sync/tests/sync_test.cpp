#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ntshim/sync.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace {

using ntshim::sync::Event;
using ntshim::sync::Semaphore;
using ntshim::sync::Wait;

TEST(NamedEvent, ManualResetStaysSet) {
  ntshim::TempRoot root;
  bool existed = true;
  Event e = Event::create("Global\\server started", true, false, &existed);
  ASSERT_TRUE(e.valid());
  EXPECT_FALSE(existed);
  EXPECT_EQ(e.wait(0), Wait::timeout);
  EXPECT_EQ(e.wait(5), Wait::timeout);
  EXPECT_TRUE(e.set());
  EXPECT_EQ(e.wait(0), Wait::signaled);
  EXPECT_EQ(e.wait(0), Wait::signaled);
  EXPECT_TRUE(e.reset());
  EXPECT_EQ(e.wait(0), Wait::timeout);
  // A second create opens the same event, keeping its state.
  e.set();
  Event again = Event::create("Global\\server started", false, false, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(again.wait(0), Wait::signaled);
  // The file is private to the user.
  struct stat st;
  bool found = false;
  for (auto& f : std::filesystem::directory_iterator(root.dir() + "/sync")) {
    ASSERT_EQ(stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    found = true;
  }
  EXPECT_TRUE(found);
  struct stat ds;
  ASSERT_EQ(stat((root.dir() + "/sync").c_str(), &ds), 0);
  EXPECT_EQ(ds.st_mode & 0777, 0700u);
}

TEST(NamedEvent, AutoResetReleasesOneWait) {
  ntshim::TempRoot root;
  Event e = Event::create("auto", false, true);
  ASSERT_TRUE(e.valid());
  EXPECT_EQ(e.wait(0), Wait::signaled);
  EXPECT_EQ(e.wait(0), Wait::timeout);
  e.set();
  e.set();
  EXPECT_EQ(e.wait(0), Wait::signaled);
  EXPECT_EQ(e.wait(0), Wait::timeout);
}

TEST(NamedEvent, OpenRemoveAndBadNames) {
  ntshim::TempRoot root;
  errno = 0;
  EXPECT_FALSE(Event::open("missing").valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Event::create("", true, false).valid());
  Event e = Event::create("../escape/x", true, false);
  ASSERT_TRUE(e.valid());  // the name is escaped, never a path
  EXPECT_FALSE(std::filesystem::exists(root.dir() + "/escape"));
  EXPECT_TRUE(Event::open("../escape/x").valid());
  // A semaphore of that name is not an event.
  Semaphore s = Semaphore::create("sem", 0, 1);
  ASSERT_TRUE(s.valid());
  EXPECT_FALSE(Event::open("sem").valid());
  EXPECT_TRUE(Event::remove("../escape/x"));
  EXPECT_FALSE(Event::open("../escape/x").valid());
  EXPECT_EQ(e.wait(0), Wait::timeout);  // a handle outlives the name
  Event none;
  EXPECT_FALSE(none.set());
  EXPECT_EQ(none.wait(0), Wait::failed);
}

TEST(NamedEvent, WakesWaiterInAnotherProcess) {
  ntshim::TempRoot root;
  Event e = Event::create("startup", true, false);
  ASSERT_TRUE(e.valid());
  pid_t p = fork();
  if (p == 0) {
    Event mine = Event::open("startup");
    _exit(mine.valid() && mine.wait(10000) == Wait::signaled ? 0 : 1);
  }
  EXPECT_TRUE(e.set());
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
}

TEST(NamedEvent, PulseReleasesPresentWaitersOnly) {
  ntshim::TempRoot root;
  Event e = Event::create("pulse", true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      Event mine = Event::open("pulse");
      if (mine.wait(10000) == Wait::signaled) ++released;
    });
  // Pulse until the three waiters are through (they may not all wait yet).
  for (int i = 0; i < 2000 && released < 3; ++i) {
    e.pulse();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(released, 3);
  EXPECT_EQ(e.wait(0), Wait::timeout);  // left clear

  Event a = Event::create("pulse-auto", false, false);
  EXPECT_TRUE(a.pulse());  // nobody waits: nothing happens
  EXPECT_EQ(a.wait(0), Wait::timeout);
}

TEST(NamedEvent, OtherUsersCannotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ntshim::TempRoot root;
  Event e = Event::create("private", true, false);
  ASSERT_TRUE(e.valid());
  pid_t p = fork();
  if (p == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(Event::open("private").valid() ? 1 : 0);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
}

TEST(NamedSemaphore, CountsAndLimit) {
  ntshim::TempRoot root;
  EXPECT_FALSE(Semaphore::create("bad", 2, 1).valid());
  EXPECT_FALSE(Semaphore::create("bad", 0, 0).valid());
  Semaphore s = Semaphore::create("slots", 1, 3);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.wait(0), Wait::signaled);
  EXPECT_EQ(s.wait(1), Wait::timeout);
  int32_t prev = -1;
  EXPECT_TRUE(s.release(3, &prev));
  EXPECT_EQ(prev, 0);
  errno = 0;
  EXPECT_FALSE(s.release(1, &prev));
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(prev, 3);
  Semaphore other = Semaphore::open("slots");
  ASSERT_TRUE(other.valid());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other.wait(0), Wait::signaled);
  EXPECT_EQ(s.wait(0), Wait::timeout);
  EXPECT_FALSE(s.release(0));
  EXPECT_TRUE(Semaphore::remove("slots"));
}

TEST(NamedSemaphore, WaiterInAnotherProcess) {
  ntshim::TempRoot root;
  Semaphore s = Semaphore::create("x", 0, 1);
  pid_t p = fork();
  if (p == 0) {
    Semaphore mine = Semaphore::open("x");
    _exit(mine.wait(10000) == Wait::signaled ? 0 : 1);
  }
  EXPECT_TRUE(s.release());
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
}

TEST(KillChannel, ShutdownWakesWait) {
  ntshim::sync::KillChannel ch;
  // The process may already own its channel (a library listening); then a
  // second one cannot be made.
  if (!ch.listen()) GTEST_SKIP() << "channel in use";
  std::atomic<int> result{-1};
  std::thread t([&] { result = ch.wait() ? 1 : 0; });
  ch.shutdown();
  t.join();
  EXPECT_EQ(result, 0);
}

// A process ending while its channel's thread is not waiting (not started
// yet, or stuck in a forked child) must not wait for that thread: the stop
// is queued and a later wait() still sees it.
TEST(KillChannel, ShutdownDoesNotWaitForTheChannelsThread) {
  pid_t pid = fork();
  if (pid == 0) {
    ntshim::sync::KillChannel ch;
    if (!ch.listen()) _exit(10);
    ch.shutdown();  // nobody waits on the channel
    _exit(ch.wait() ? 11 : errno == ECANCELED ? 0 : 12);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(pid, "child shutting down an unwatched channel", 10000), 0);
}

// A process out of descriptors keeps its channel: the caller waits until a
// descriptor is free again, then the event is set.
int wait_through_exhaustion() {
  ntshim::sync::KillChannel ch;
  if (!ch.listen()) return 10;
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 11;
  std::vector<int> fillers;
  for (int f; (f = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(f);
  if (errno != EMFILE) return 12;
  // A plain thread: the sanitizers' checks of a std::thread start read
  // files, which a full table refuses.
  struct Waiter {
    ntshim::sync::KillChannel* ch;
    std::atomic<int> result{-1};
  } w{&ch};
  pthread_t t;
  if (pthread_create(&t, nullptr, [](void* a) -> void* {
        auto* w = static_cast<Waiter*>(a);
        w->result = w->ch->wait() ? 1 : 0;
        return nullptr;
      }, &w) != 0)
    return 13;
  pid_t me = getpid();
  pid_t setter = fork();
  if (setter == 0) {
    alarm(20);  // a channel that gave up never answers
    for (int i = 0; i < 4; ++i) close(fillers[i]);
    _exit(ntshim::sync::set_kill_event(me) ? 0 : 1);
  }
  usleep(300000);  // the waiter meets the full table meanwhile
  int bad = w.result.load() != -1;
  for (int f : fillers) close(f);
  pthread_join(t, nullptr);
  bad += w.result.load() != 1;
  int st = 0;
  waitpid(setter, &st, 0);  // bounded by the setter's alarm
  bad += !WIFEXITED(st) || WEXITSTATUS(st) != 0;
  return bad;
}

TEST(KillChannel, WaitOutlastsRunningOutOfDescriptors) {
  pid_t p = fork();
  if (p == 0) _exit(wait_through_exhaustion());
  EXPECT_EQ(ntshim::test::child_exit_code(p), 0);
}

// A socket that another process put under a process's kill-channel name is
// not that process's channel: setting the event through it fails, whatever
// the socket answers.
TEST(KillChannel, SetterChecksTheListenerIsTheProcess) {
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t target = fork();
  if (target == 0) {
    close(hold[1]);
    char c;
    ssize_t r = read(hold[0], &c, 1);  // lives until the test ends
    _exit(r < 0 ? 1 : 0);
  }
  close(hold[0]);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string n = "ntshim.kill." + ntshim::sync::kill_event_name(target);
  std::memcpy(a.sun_path + 1, n.data(), n.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  ASSERT_EQ(listen(fd, 4), 0);
  std::thread squatter([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char msg[8];
    ssize_t r = recv(c, msg, sizeof msg, 0);
    (void)r;
    send(c, "OK", 3, MSG_NOSIGNAL);
    close(c);
  });
  EXPECT_FALSE(ntshim::sync::set_kill_event(target));
  shutdown(fd, SHUT_RDWR);  // ends a squatter never connected to
  squatter.join();
  close(fd);
  close(hold[1]);
  EXPECT_EQ(ntshim::test::child_exit_code(target, "target process"), 0);
}

}  // namespace
