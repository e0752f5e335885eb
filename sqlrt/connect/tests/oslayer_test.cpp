// Operating-system layer: the per-thread block, thread functions, recursive
// mutexes and conditions, the Win32 error map and path helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <cstdio>
#include <unistd.h>

#include "sqlrt/connect.h"
#include "sqlrt/oslayer.h"

namespace {

// Exercises the operating-system layer on Linux, from the per-thread block up to temporary file
// names. Handles run through create, use and destroy within one test, and failures are read from
// return values, with errno cleared first where it is compared. The thread function table, the
// pause hook and the main thread's block outlive a test, so tests that change them put them back
// at the end. Second threads are used where a result depends on which thread asks.
TEST(OsBlock, InitialValuesAndPerThread) {
  OSTCB* b = CheckOsInit();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, CheckOsInit());
  EXPECT_EQ(b->os_recverr, 0);
  EXPECT_EQ(b->os_res1, -1);
  EXPECT_EQ(b->os_res2, -1);
  EXPECT_EQ(b->os_res4, -1);
  EXPECT_EQ(b->os_res6, -1);
  EXPECT_EQ(b->os_res5, 0);
  EXPECT_EQ(b->os_initstat, 0);
  EXPECT_EQ(os_init_status(), 0);
  EXPECT_EQ(std::memcmp(b->os_ctype, sq_ctype, sizeof sq_ctype), 0);
  EXPECT_EQ(b->os_lower['A'], 'a');
  EXPECT_EQ(b->os_upper['a'], 'A');

  EXPECT_EQ(os_set_forkflag(7), 0);
  EXPECT_EQ(os_get_forkflag(), 7);
  EXPECT_EQ(fnforkflag(), 7);
  // The flag is already 7 here, so a 0 read by the new thread shows that it got a fresh block and
  // not a copy of this one.
  auto other = std::async(std::launch::async, [] {
    OSTCB* o = CheckOsInit();
    return std::make_pair(static_cast<void*>(o), fnforkflag());
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [ob, flag] = other.get();
  // Only the addresses are compared; the other block is not read, since its thread may have ended.
  EXPECT_NE(ob, b);
  EXPECT_EQ(flag, 0);
  os_set_forkflag(0);
}

int32_t g_locks = 0;
// Returns the running count, so the value 1 shows both that this function was the one called and
// that it was called once.
int32_t count_lock(void*) { return ++g_locks; }

TEST(ThreadFunctions, SlotsAndDefaults) {
  EXPECT_EQ(os_init_thrfuncs(), 0);
  EXPECT_TRUE(os_thrfuncs_installed());
  auto f = reinterpret_cast<os_thrfunc_t>(&count_lock);
  os_thrfunc_t before = os_thrfunc(6);
  for (int32_t bad : {17, -1, 100}) EXPECT_EQ(dlxOS_set_thrfunc(bad, f), -1) << bad;
  EXPECT_EQ(os_thrfunc(6), before);
  EXPECT_EQ(os_thrfunc(17), nullptr);

  // Defaults do nothing and succeed; slot 15 reads a key as absent.
  void* v = &v;
  // v starts as its own address, so a null afterwards must have been written by the call.
  EXPECT_EQ(reinterpret_cast<int32_t (*)(void*, void**)>(os_thrfunc(15))(nullptr, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_GE(reinterpret_cast<int32_t (*)(void*)>(os_thrfunc(6))(nullptr), 0);

  ASSERT_EQ(dlxOS_set_thrfunc(6, f), 0);
  EXPECT_EQ(reinterpret_cast<int32_t (*)(void*)>(os_thrfunc(6))(nullptr), 1);
  ASSERT_EQ(dlxOS_set_thrfunc(6, nullptr), 0);  // the default again
  EXPECT_EQ(reinterpret_cast<int32_t (*)(void*)>(os_thrfunc(6))(nullptr), 0);
  // The table serves the whole process, so the defaults go back in before other tests use mutexes.
  os_init_thrfuncs();
}

TEST(Mutex, RecursiveAndExclusive) {
  os_mutex_t m = nullptr;
  ASSERT_EQ(os_mutex_create(&m, "asf_assoc", 0), 0);
  ASSERT_NE(m, nullptr);
  // Lock depth goes 1 here, 2 at the next lock, 1 after os_mutex_unlock and 0 after service15; the
  // second thread can enter only at 0.
  EXPECT_EQ(service16(m), 0);
  EXPECT_EQ(os_mutex_lock(m), 0);  // re-entered by the same thread
  auto other = std::async(std::launch::async, [m] {
    if (os_mutex_lock(m) != 0) return -1;
    return os_mutex_unlock(m);
  });
  // A timeout is the passing result: the second thread is still held out while the depth is 2.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(os_mutex_unlock(m), 0);
  EXPECT_EQ(service15(m), 0);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(os_mutex_destroy(m), 0);
  EXPECT_EQ(os_mutex_create(nullptr, "x", 0), -1);
  EXPECT_EQ(os_mutex_lock(nullptr), -1);
  EXPECT_EQ(os_mutex_unlock(nullptr), -1);
  EXPECT_EQ(os_mutex_destroy(nullptr), -1);
}

TEST(Condition, WaitEndsOnSignal) {
  os_mutex_t m = nullptr;
  os_cond_t c = nullptr;
  ASSERT_EQ(os_mutex_create(&m, "m", 0), 0);
  ASSERT_EQ(os_cond_create(&c, "c"), 0);
  bool ready = false;
  std::thread t([&] {
    // Setting the flag and signalling under the mutex keeps the signal from falling between the
    // waiter's test of ready and its wait.
    os_mutex_lock(m);
    ready = true;
    os_cond_signal(&c);
    os_mutex_unlock(m);
  });
  os_mutex_lock(m);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready && std::chrono::steady_clock::now() < until) EXPECT_EQ(os_cond_wait(&c, m), 0);
  os_mutex_unlock(m);
  // The join comes before the destroy calls, so the thread has left both objects.
  t.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(os_cond_destroy(&c), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(os_mutex_destroy(m), 0);
}

TEST(Win32Errno, Table) {
  struct { uint32_t code; int32_t err; } cases[] = {
      {2, 2}, {3, 2}, {20, 2}, {55, 2}, {161, 2}, {267, 2}, {5, 13}, {32, 13}, {33, 13},
      {65, 13}, {6, 9}, {8, 12}, {14, 12}, {1453, 12}, {1454, 12}, {38, 6}, {54, 16},
      {148, 16}, {110, 5}, {995, 5}, {996, 5}, {1117, 5}, {111, 38}, {183, 17}, {997, 36},
      {1455, 7}, {1784, 14}, {0, 0}, {87, 0}, {4, 0}, {0xFFFFFFFFu, 0}};
  // Codes without a mapping, such as 87 or 4, give 0, the same result as code 0.
  for (auto& c : cases) EXPECT_EQ(os_w32_errno(c.code), c.err) << c.code;
}

TEST(Helpers, BasenameMemoryHostname) {
  struct { const char* in; const char* out; } cases[] = {
      {"C:foo", "foo"}, {"a/b\\c", "c"}, {"plain", "plain"}, {"dir/", ""}, {"", ""},
      {"C:\\x\\y.txt", "y.txt"}};
  // The cut is after the last '/', '\' or ':', so "a/b\c" gives "c" and "dir/" gives an empty
  // string.
  for (auto& c : cases) EXPECT_STREQ(os_basename(c.in), c.out) << c.in;
  EXPECT_EQ(os_basename(nullptr), nullptr);

  auto* p = static_cast<unsigned char*>(os_mem_alloc(nullptr, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(os_mem_free(nullptr, p), 0);
  EXPECT_EQ(os_mem_free(nullptr, nullptr), -1);

  char host[255];
  ASSERT_EQ(os_hostname(host, sizeof host), 0);
  EXPECT_GT(std::strlen(host), 0u);
  // One byte holds the terminator and no name, which forces the failure.
  char tiny[1];
  errno = 0;
  EXPECT_EQ(os_hostname(tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, 14);
}

int32_t g_paused = -1;
TEST(Helpers, PauseHook) {
  os_pause_fn prev = os_set_pause([](int32_t s) { g_paused = s; });
  os_alarm(3);
  EXPECT_EQ(g_paused, 3);
  os_set_pause(prev);
}

}  // namespace

namespace {

TEST(PosixEmulation, IdsPasswordEntryAndTempNames) {
  EXPECT_EQ(nt_getuid(), 1234u);
  EXPECT_EQ(nt_getgid(), 0u);
  EXPECT_EQ(nt_ruserok("h", 0, "a", "b"), -1);
  EXPECT_EQ(nt_getpwuid(0), nullptr);
  os_passwd* pw = nt_getpwuid(1234);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 1234);
  EXPECT_STREQ(pw->pw_gecos, "Daltrix User");
  ASSERT_NE(_sqgetuser(), nullptr);
  // The upper-cased name must find the same entry, so the lookup ignores case.
  std::string upper = _sqgetuser();
  for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(nt_getpwnam(upper.c_str()), pw);
  EXPECT_EQ(nt_getpwnam("no such user name"), nullptr);

  // Names are checked in a private directory.
  char dir[] = "/tmp/rmktempXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string base = std::string(dir) + "/tmpNNXXXXXXXXXX";
  char pid[16];
  // NN becomes a letter pair and the ten X the zero-padded process id: 4321 gives
  // "tmpaa0000004321".
  std::snprintf(pid, sizeof pid, "%010d", static_cast<int>(getpid()));
  std::string t1 = base;
  ASSERT_NE(rmktemp(t1.data()), nullptr);
  EXPECT_EQ(t1, std::string(dir) + "/tmpaa" + pid);
  // Creating the first file takes its name, so the second call must move on from "aa" to "ab".
  FILE* f = std::fopen(t1.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::string t2 = base;
  ASSERT_NE(rmktemp(t2.data()), nullptr);
  EXPECT_EQ(t2, std::string(dir) + "/tmpab" + pid);
  std::string none = std::string(dir) + "/plainXXX";
  EXPECT_EQ(rmktemp(none.data()), nullptr);
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(t1.c_str());
  rmdir(dir);
}

}  // namespace
