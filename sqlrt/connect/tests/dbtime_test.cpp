// DBTIME as the datetime conversions see it: each thread keeps the format
// it translated from DBTIME's value and looks the value up again only when
// one of its sources may have changed. Every source changed between two
// calls must give the new result, for writing and for reading.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env_fixture.h"
#include "ntshim/testroot.h"
#include "sqlrt/core.h"
#include "sqlrt/datetime.h"
#include "sqlrt/envtab.h"

namespace {

constexpr int kYS = TU_DTENCODE(TU_YEAR, TU_SECOND);
constexpr int kDbtimeOffset = 173;  // DBTIME's text in the login record
constexpr char kValue[] = "1998-12-25 13:45:07";
constexpr char kPlain[] = "%Y-%m-%d %H:%M:%S";

char* login_dbtime() { return reinterpret_cast<char*>(fninetlogin()->bytes + kDbtimeOffset); }

dtime_t christmas() {
  dtime_t d{static_cast<int16_t>(kYS), {}};
  EXPECT_EQ(dtcvfmtasc(kValue, kPlain, &d), 0);
  return d;
}

// What DBTIME gives now, both ways: the value written without a format,
// and that text read back without one (as plain text again, or the error).
std::string write_now(dtime_t d) {
  char buf[80];
  const int rc = dttofmtasc(&d, buf, 70, nullptr);
  return rc == 0 ? std::string(buf) : "error " + std::to_string(rc);
}
std::string read_now(const std::string& text) {
  dtime_t d{static_cast<int16_t>(kYS), {}};
  const int rc = dtcvfmtasc(text.c_str(), nullptr, &d);
  if (rc != 0) return "error " + std::to_string(rc);
  char buf[80];
  if (dttofmtasc(&d, buf, 70, kPlain) != 0) return "unwritable";
  return buf;
}

class Dbtime : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  envtest::ClearedSettings settings;
  void SetUp() override {
    for (const char* n : {"DBTIME", "NC_DATETIME", "DBCENTURY"}) unsetenv(n);
  }
  void TearDown() override {
    env_set_registry_only(0);
    for (const char* n : {"DBTIME", "NTSTACK_DBTIME_BEFORE", "NTSTACK_DBTIME_AFTER"}) unsetenv(n);
  }
};

// One change of a source, and what DBTIME is after it (none: unset; then
// the locale's format writes and the value's own text cannot be read).
struct Step {
  const char* what;
  std::function<void()> change;
  const char* written;  // by dttofmtasc without a format
};

// Each source in turn, in the order of their precedence: the program's
// value (dlx_putenv, or written straight into the login record) over the
// process environment (setenv, putenv, a putenv text changed in place,
// unsetenv) over the registry table. Each step reads and writes once
// before the change and checks both after it, so a kept format that missed
// the change shows as the old text.
TEST_F(Dbtime, EachSourceChangedBetweenTwoCallsGivesTheNewFormat) {
  // The environment keeps putenv's text: it lives as long as the process,
  // and starts the same in every run.
  static char own[32];
  std::strcpy(own, "DBTIME=%H-%M-%S %d-%m-%Y");
  static char put[] = "DBTIME=%Y%m%d";
  static char before[] = "NTSTACK_DBTIME_BEFORE=1";
  const Step steps[] = {
      {"unset everywhere", [] {}, "Fri Dec 25 13:45:07 1998"},
      {"registry table", [] { envtest::registry_value("DBTIME", "%Y.%m.%d %H.%M.%S"); }, "1998.12.25 13.45.07"},
      {"setenv over the registry", [] { setenv("DBTIME", "%d/%m/%Y %H:%M:%S", 1); }, "25/12/1998 13:45:07"},
      {"setenv again, the same length", [] { setenv("DBTIME", "%m/%d/%Y %H:%M:%S", 1); },
       "12/25/1998 13:45:07"},
      {"an unrelated variable added", [] { setenv("NTSTACK_DBTIME_AFTER", "1", 1); }, "12/25/1998 13:45:07"},
      {"putenv of the program's own text", [] { putenv(own); }, "13-45-07 25-12-1998"},
      {"that text changed in place", [] { std::memcpy(own + 7, "%S-%M-%H", 8); }, "07-45-13 25-12-1998"},
      {"dlx_putenv over the process environment",
       [] { static char t[] = "DBTIME=%Y|%m|%d %H|%M|%S"; ASSERT_EQ(dlx_putenv(t), 0); }, "1998|12|25 13|45|07"},
      {"the login record written directly", [] { std::memcpy(login_dbtime(), "%d.%m.%Y %H:%M:%S", 18); },
       "25.12.1998 13:45:07"},
      {"one byte of the login record", [] { login_dbtime()[2] = '_'; }, "25_12.1998 13:45:07"},
      {"the login record cleared", [] { login_dbtime()[0] = 0; }, "07-45-13 25-12-1998"},
      {"the login record written over the process value",
       [] { std::memcpy(login_dbtime(), "%Y/%m/%d %H.%M.%S", 18); }, "1998/12/25 13.45.07"},
      {"and cleared again", [] { login_dbtime()[0] = 0; }, "07-45-13 25-12-1998"},
      {"dlx_putenv of a value, then the empty value",
       [] {
         ASSERT_EQ(dlx_putenv(put), 0);
         static char empty[] = "DBTIME=";
         ASSERT_EQ(dlx_putenv(empty), 0);
       },
       "07-45-13 25-12-1998"},
      {"a variable before it removed", [] {
         putenv(before);
         setenv("DBTIME", "%Y %m %d %H %M %S", 1);
         unsetenv("NTSTACK_DBTIME_BEFORE");
       }, "1998 12 25 13 45 07"},
      {"unsetenv: the registry again", [] { unsetenv("DBTIME"); }, "1998.12.25 13.45.07"},
      {"the empty process value: the registry", [] { setenv("DBTIME", "", 1); }, "1998.12.25 13.45.07"},
      {"the registry value changed", [] { envtest::registry_value("DBTIME", "%S.%M.%H %d.%m.%Y"); }, "07.45.13 25.12.1998"},
      {"the process value again", [] { setenv("DBTIME", "%d/%m/%Y %H:%M:%S", 1); }, "25/12/1998 13:45:07"},
      {"registry only", [] { env_set_registry_only(1); }, "07.45.13 25.12.1998"},
      {"the process environment again", [] { env_set_registry_only(0); }, "25/12/1998 13:45:07"},
      {"removed from both", [] {
         unsetenv("DBTIME");
         envtest::registry_value("DBTIME", nullptr);
       }, "Fri Dec 25 13:45:07 1998"},
  };
  const dtime_t d = christmas();
  std::string last = write_now(d);
  for (const Step& s : steps) {
    // Both kept formats in use before the change.
    EXPECT_EQ(write_now(d), last) << s.what;
    read_now(last);
    s.change();
    const std::string got = write_now(d);
    EXPECT_EQ(got, s.written) << s.what;
    if (std::strncmp(s.written, "Fri", 3) != 0) {
      EXPECT_EQ(read_now(got), kValue) << s.what;
    }
    last = got;
  }
}

// A host program's own getenv in the run-time table: the process
// environment is then whatever it answers, on every call.
char g_host_dbtime[40];
char* host_getenv(const char* name) {
  return std::strcmp(name, "DBTIME") == 0 ? g_host_dbtime : std::getenv(name);
}

TEST_F(Dbtime, AGetenvOfTheHostsOwnIsAskedOnEveryCall) {
  std::strcpy(g_host_dbtime, "%d.%m.%Y %H:%M:%S");
  setenv("DBTIME", "%d/%m/%Y %H:%M:%S", 1);
  const dtime_t d = christmas();
  EXPECT_EQ(write_now(d), "25/12/1998 13:45:07");
  EXPECT_EQ(read_now("25/12/1998 13:45:07"), kValue);
  const cexp_fn was = cexp_table.slot[CEXP_GETENV];
  _dltxcexp(CEXP_GETENV, reinterpret_cast<cexp_fn>(host_getenv), 0);
  EXPECT_EQ(write_now(d), "25.12.1998 13:45:07");
  EXPECT_EQ(read_now("25.12.1998 13:45:07"), kValue);
  std::memcpy(g_host_dbtime, "%H:%M:%S %Y-%m-%d", 18);
  EXPECT_EQ(write_now(d), "13:45:07 1998-12-25");
  EXPECT_EQ(read_now("13:45:07 1998-12-25"), kValue);
  _dltxcexp(CEXP_GETENV, was, 0);
  EXPECT_EQ(write_now(d), "25/12/1998 13:45:07");
}

// Phases of the threads, each begun by the test thread after it changed
// DBTIME, with a deadline for every wait.
class Phases {
 public:
  explicit Phases(int threads) : threads_(threads) {}
  // The test thread: starts phase p and waits until every thread ended it.
  bool run(int p) {
    std::unique_lock<std::mutex> l(m_);
    phase_ = p;
    done_ = 0;
    cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return done_ == threads_; });
  }
  // A thread: waits for the phase after `seen`; -1 at a timeout.
  int next(int seen) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return phase_ != seen; })) return -1;
    return phase_;
  }
  void finished() {
    std::lock_guard<std::mutex> l(m_);
    ++done_;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int threads_, phase_ = 0, done_ = 0;
};

// Threads that keep their formats across changes: between phases DBTIME
// changes through one source after another, and in each phase every thread
// must write and read under the new value (and write what it read under a
// format of its own, so that a kept format of the caller's sits beside).
TEST_F(Dbtime, ThreadsSeeEveryChangeMadeBetweenTheirCalls) {
  static char own[32];
  std::strcpy(own, "DBTIME=%H:%M:%S %d.%m.%Y");
  struct Change {
    std::function<void()> change;
    const char* written;
  };
  const Change changes[] = {
      {[] { envtest::registry_value("DBTIME", "%Y.%m.%d %H.%M.%S"); }, "1998.12.25 13.45.07"},
      {[] { setenv("DBTIME", "%d/%m/%Y %H:%M:%S", 1); }, "25/12/1998 13:45:07"},
      {[] { putenv(own); }, "13:45:07 25.12.1998"},
      {[] { std::memcpy(own + 7, "%S:%M:%H", 8); }, "07:45:13 25.12.1998"},
      {[] { std::memcpy(login_dbtime(), "%m-%d-%Y %H:%M:%S", 18); }, "12-25-1998 13:45:07"},
      {[] { login_dbtime()[0] = 0; }, "07:45:13 25.12.1998"},
      {[] { static char t[] = "DBTIME=%Y|%m|%d %H|%M|%S"; dlx_putenv(t); }, "1998|12|25 13|45|07"},
      {[] { static char t[] = "DBTIME="; dlx_putenv(t); unsetenv("DBTIME"); }, "1998.12.25 13.45.07"},
  };
  constexpr int kThreads = 4, kCalls = 200;
  const int phases = static_cast<int>(std::size(changes));
  const dtime_t d = christmas();
  Phases gate(kThreads);
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      char buf[80] = "";
      for (int seen = 0; seen < phases;) {
        const int p = gate.next(seen);
        if (p < 0) {
          wrong[i] = "no phase after " + std::to_string(seen);
          return;
        }
        const std::string want = changes[p - 1].written;
        for (int n = 0; n < kCalls && wrong[i].empty(); ++n) {
          dtime_t v = d;
          if (dttofmtasc(&v, buf, 70, nullptr) != 0 || want != buf) {
            wrong[i] = "phase " + std::to_string(p) + " wrote " + buf;
            break;
          }
          dtime_t r{static_cast<int16_t>(kYS), {}};
          if (dtcvfmtasc(want.c_str(), nullptr, &r) != 0 || dttofmtasc(&r, buf, 70, kPlain) != 0 ||
              std::strcmp(buf, kValue) != 0)
            wrong[i] = "phase " + std::to_string(p) + " read " + buf;
        }
        seen = p;
        gate.finished();
      }
    });
  bool ok = true;
  for (int p = 1; p <= phases && ok; ++p) {
    changes[p - 1].change();
    ok = gate.run(p);
    EXPECT_TRUE(ok) << "phase " << p << " did not end within 20 s";
  }
  if (!ok) std::_Exit(1);  // threads still waiting cannot be joined
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(wrong[i], "") << "thread " << i;
}

}  // namespace
