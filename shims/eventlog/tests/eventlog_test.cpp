#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <cstring>
#include <set>
#include <thread>

#include "ntshim/eventlog.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace el = ntshim::eventlog;

namespace {

std::vector<std::byte> bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

struct EventLogTest : ::testing::Test {
  ntshim::TempRoot root;
  void SetUp() override { setenv("NTSHIM_SYSLOG", "0", 1); }
  void TearDown() override {
    unsetenv("NTSHIM_SYSLOG");
    unsetenv("NTSHIM_EVENTLOG_FAIL_REPORT");
    unsetenv("NTSHIM_EVENTLOG_FAIL_REGISTER");
  }
};

}  // namespace

TEST(EventRecord, LineLayoutIsExact) {
  el::Event e;
  e.record = 12;
  e.time = 1798130249;  // 2026-12-24T16:37:29Z
  e.source = "Vantor";
  e.type = el::Type::audit_failure;
  e.category = 0;
  e.event_id = 0x40020002;
  e.uid = 1000;
  e.pid = 4711;
  e.strings = {"refused", "say \"no\"\\", "a\r\nb\x01"};
  e.data = bytes("raw");
  EXPECT_EQ(el::format_record(e),
            "#12 2026-12-24T16:37:29Z source=\"Vantor\" type=audit_failure category=0 id=0x40020002 "
            "uid=1000 pid=4711 str=\"refused\" str=\"say \\\"no\\\"\\\\\" str=\"a\\r\\nb\\x01\" data=726177");
  auto back = el::parse_record(el::format_record(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->record, 12u);
  EXPECT_EQ(back->time, e.time);
  EXPECT_EQ(back->strings, e.strings);
  EXPECT_EQ(back->data, e.data);
  EXPECT_EQ(back->uid, e.uid);
  EXPECT_EQ(back->type, e.type);
  EXPECT_EQ(back->event_id, e.event_id);
  e.uid.reset();
  e.strings.clear();
  e.data.clear();
  e.type = el::Type::information;
  EXPECT_EQ(el::format_record(e),
            "#12 2026-12-24T16:37:29Z source=\"Vantor\" type=information category=0 id=0x40020002 uid=- pid=4711");
}

// The time stamp is the C library's gmtime_r and strftime form, across
// month and leap-year edges, for every time a line can carry.
TEST(EventRecord, TimeStampMatchesTheCLibrary) {
  auto stamp_of = [](int64_t t) {
    el::Event e;
    e.time = t;
    std::string line = el::format_record(e);
    return line.substr(line.find(' ') + 1, line.find(" source=") - line.find(' ') - 1);
  };
  auto libc = [](int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv {};
    gmtime_r(&tt, &tmv);
    char b[64];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return std::string(b);
  };
  const struct {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {68255999, "1972-02-29T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {1798130249, "2026-12-24T16:37:29Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_of(c.t), c.want) << c.t;
    EXPECT_EQ(libc(c.t), c.want) << c.t;
  }
  // Every day's first and last second from 1970 into 2400 (each third day
  // after 2100), and the times
  // outside the arithmetic's range.
  for (int64_t t = 0; t < 13569465600; t += t < 4102444800 ? 86400 : 3 * 86400) {
    ASSERT_EQ(stamp_of(t), libc(t)) << t;
    ASSERT_EQ(stamp_of(t + 86399), libc(t + 86399)) << t + 86399;
  }
  for (int64_t t : {int64_t{-1}, int64_t{-86401}, int64_t{253402300800}})
    EXPECT_EQ(stamp_of(t), libc(t)) << t;
}

TEST(EventRecord, MalformedLinesAreRefused) {
  const char* bad[] = {
      "",
      "12 2026-12-24T16:37:29Z source=\"a\" type=error category=0 id=0x1 uid=- pid=1",
      "#x 2026-12-24T16:37:29Z source=\"a\" type=error category=0 id=0x1 uid=- pid=1",
      "#1 yesterday source=\"a\" type=error category=0 id=0x1 uid=- pid=1",
      "#1 2026-12-24T16:37:29Z source=\"a type=error category=0 id=0x1 uid=- pid=1",
      "#1 2026-12-24T16:37:29Z source=\"a\" type=loud category=0 id=0x1 uid=- pid=1",
      "#1 2026-12-24T16:37:29Z source=\"a\" type=error category=70000 id=0x1 uid=- pid=1",
      "#1 2026-12-24T16:37:29Z source=\"a\" type=error category=0 id=1 uid=- pid=1",
      "#1 2026-12-24T16:37:29Z source=\"a\" type=error category=0 id=0x1 uid=- pid=1 data=abc",
      "#1 2026-12-24T16:37:29Z source=\"a\" type=error category=0 id=0x1 uid=- pid=1 str=\"\\q\"",
      "#1 2026-12-24T16:37:29Z source=\"a\" type=error category=0 id=0x1 uid=- pid=1 what=1",
      "#1 2026-12-24T16:37:29Z type=error category=0 id=0x1 uid=- pid=1",
  };
  for (const char* l : bad) EXPECT_FALSE(el::parse_record(l)) << l;
}

TEST_F(EventLogTest, ReportedEventsReadBackInOrder) {
  uint32_t err = 1;
  el::Handle h = el::register_source("Vantor", &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err, el::kOk);
  el::Handle other = el::register_source("Other", &err);
  ASSERT_NE(other, nullptr);
  std::string_view s4[] = {"granted", "d", "u", "<None>"};
  EXPECT_EQ(el::report(h, el::Type::audit_success, 0, 0x40020001, 0, s4), el::kOk);
  auto raw = bytes("raw");
  std::string_view s1[] = {"x"};
  EXPECT_EQ(el::report(other, el::Type::error, 3, 7, std::nullopt, s1, raw), el::kOk);
  std::string_view s2[] = {"srv1 : disk  full"};
  EXPECT_EQ(el::report(h, el::Type::warning, 0, 0x40020003, 1000, s2), el::kOk);

  auto all = el::read_events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].record, 1u);
  EXPECT_EQ(all[2].record, 3u);
  EXPECT_EQ(all[1].source, "Other");
  EXPECT_EQ(all[1].data, raw);
  EXPECT_EQ(all[1].category, 3);
  EXPECT_FALSE(all[1].uid);
  auto mine = el::read_events(el::kApplicationLog, 0, "Vantor");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].strings, (std::vector<std::string>{"granted", "d", "u", "<None>"}));
  EXPECT_EQ(mine[0].type, el::Type::audit_success);
  EXPECT_EQ(mine[1].uid, 1000u);
  EXPECT_EQ(mine[1].pid, getpid());
  EXPECT_EQ(el::read_events(el::kApplicationLog, 2).size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(el::log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(el::deregister_source(h), el::kOk);
  EXPECT_EQ(el::deregister_source(other), el::kOk);
  EXPECT_EQ(el::deregister_source(nullptr), el::kErrInvalidHandle);
  EXPECT_EQ(el::report(nullptr, el::Type::error, 0, 1, std::nullopt, s1), el::kErrInvalidHandle);
}

// The line report stores is the layout's, byte for byte, escapes, data
// and all (report formats straight from the caller's strings).
TEST_F(EventLogTest, StoredLineOfAReportIsExact) {
  el::Handle h = el::register_source("Vantor");
  ASSERT_NE(h, nullptr);
  std::string_view strs[] = {"refused", "say \"no\"\\", "a\r\nb\x01\x7f\t\xc3\xa9", ""};
  auto raw = bytes(std::string_view("r\0w\xff", 4));
  time_t t0 = time(nullptr);
  ASSERT_EQ(el::report(h, el::Type::audit_failure, 7, 0x4002000A, 1000, strs, raw), el::kOk);
  std::string_view one[] = {"x"};
  ASSERT_EQ(el::report(h, el::Type::information, 65535, 0xFFFFFFFF, std::nullopt, one), el::kOk);
  time_t t1 = time(nullptr);
  el::deregister_source(h);
  std::ifstream in(el::log_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stamp = [](time_t t) {
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return std::string(b);
  };
  std::string pid = std::to_string(getpid());
  bool found = false;
  for (time_t a = t0; a <= t1 && !found; ++a)
    for (time_t b = a; b <= t1 && !found; ++b)
      found = text == "#1 " + stamp(a) +
                          " source=\"Vantor\" type=audit_failure category=7 id=0x4002000A uid=1000 pid=" + pid +
                          " str=\"refused\" str=\"say \\\"no\\\"\\\\\" str=\"a\\r\\nb\\x01\\x7f\\t\xc3\xa9\" str=\"\""
                          " data=7200" "77ff\n"
                          "#2 " + stamp(b) +
                          " source=\"Vantor\" type=information category=65535 id=0xFFFFFFFF uid=- pid=" + pid +
                          " str=\"x\"\n";
  EXPECT_TRUE(found) << text;
}

TEST_F(EventLogTest, BadArgumentsAndTestSwitches) {
  uint32_t err = 0;
  EXPECT_EQ(el::register_source("", &err), nullptr);
  EXPECT_EQ(err, el::kErrInvalidParameter);
  EXPECT_EQ(el::register_source("a\nb", &err), nullptr);
  EXPECT_EQ(el::register_source("Vantor", &err, "otherhost"), nullptr);
  EXPECT_EQ(err, el::kErrInvalidParameter);
  EXPECT_EQ(el::register_source("Vantor", &err, {}, "../x"), nullptr);
  setenv("NTSHIM_EVENTLOG_FAIL_REGISTER", "1", 1);
  EXPECT_EQ(el::register_source("Vantor", &err), nullptr);
  EXPECT_EQ(err, el::kErrAccessDenied);
  unsetenv("NTSHIM_EVENTLOG_FAIL_REGISTER");
  el::Handle h = el::register_source("Vantor", &err);
  ASSERT_NE(h, nullptr);
  setenv("NTSHIM_EVENTLOG_FAIL_REPORT", "1502", 1);
  std::string_view s[] = {"x"};
  EXPECT_EQ(el::report(h, el::Type::error, 0, 1, std::nullopt, s), 1502u);
  unsetenv("NTSHIM_EVENTLOG_FAIL_REPORT");
  EXPECT_TRUE(el::read_events().empty());
  el::deregister_source(h);
}

TEST_F(EventLogTest, RecordNumbersNeverRepeatAcrossThreadsAndProcesses) {
  constexpr int kThreads = 4, kEach = 50, kChildren = 2;
  auto writer = [](int n) {
    el::Handle h = el::register_source("Writer");
    std::string_view s[] = {"e"};
    for (int i = 0; i < n; ++i) el::report(h, el::Type::information, 0, 1, std::nullopt, s);
    el::deregister_source(h);
  };
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      writer(kEach);
      _exit(0);
    }
    kids.push_back(pid);
  }
  el::Handle shared = el::register_source("Shared");
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      std::string_view s[] = {"t"};
      for (int i = 0; i < kEach; ++i) el::report(shared, el::Type::information, 0, 1, std::nullopt, s);
    });
  for (auto& t : ts) t.join();
  for (pid_t k : kids) EXPECT_EQ(ntshim::test::child_exit_code(k, "writer process"), 0);
  el::deregister_source(shared);
  auto all = el::read_events();
  ASSERT_EQ(all.size(), size_t(kThreads * kEach + kChildren * kEach));
  std::set<uint64_t> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(seen.insert(all[i].record).second);
    if (i) {
      EXPECT_GT(all[i].record, all[i - 1].record);
    }
  }
}

// Each event carries the process that wrote it, also in a child forked
// after the parent's events (the process id is not asked of the kernel on
// every event).
TEST_F(EventLogTest, AForkedChildsEventsCarryItsOwnProcessId) {
  el::Handle h = el::register_source("Forks");
  ASSERT_NE(h, nullptr);
  std::string_view s[] = {"before"};
  ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, s), el::kOk);
  pid_t kid = fork();
  if (kid == 0) {
    std::string_view c[] = {"child"};
    _exit(el::report(h, el::Type::information, 0, 1, std::nullopt, c) == el::kOk ? 0 : 1);
  }
  ASSERT_GT(kid, 0);
  ASSERT_EQ(ntshim::test::child_exit_code(kid, "forked writer"), 0);
  std::string_view a[] = {"after"};
  ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, a), el::kOk);
  el::deregister_source(h);
  auto all = el::read_events(el::kApplicationLog, 0, "Forks");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].pid, getpid());
  EXPECT_EQ(all[1].strings.at(0), "child");
  EXPECT_EQ(all[1].pid, kid);
  EXPECT_EQ(all[2].pid, getpid());
}

// Many threads of one process on one handle (the batches they share): every
// event is answered, stored once, and each thread's events keep its order.
// The threads run in a child so that a lost wake-up fails by the deadline,
// all on one processor so that waits outlast the callers' yielding and they
// sleep too.
TEST_F(EventLogTest, EveryCallerOfASharedHandleIsAnsweredOnceInItsOrder) {
  constexpr int kThreads = 16, kEach = 300;
  pid_t kid = fork();
  if (kid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof one, &one) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &one)) {
          CPU_ZERO(&one);
          CPU_SET(c, &one);
          sched_setaffinity(0, sizeof one, &one);
          break;
        }
    }
    el::Handle h = el::register_source("Crowd");
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string text = std::to_string(t) + ":" + std::to_string(i);
          std::string_view s[] = {text};
          if (el::report(h, el::Type::information, 0, 1, std::nullopt, s) != el::kOk) ++failed;
        }
      });
    for (auto& th : ts) th.join();
    el::deregister_source(h);
    _exit(failed.load() == 0 ? 0 : 1);
  }
  ASSERT_GT(kid, 0);
  ASSERT_EQ(ntshim::test::child_exit_code(kid, "threads writing events"), 0);
  auto all = el::read_events(el::kApplicationLog, 0, "Crowd");
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].record, i + 1);
    const std::string& text = all[i].strings.at(0);
    size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    int t = std::stoi(text.substr(0, colon)), n = std::stoi(text.substr(colon + 1));
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    ASSERT_EQ(n, next[t]) << "thread " << t << "'s events out of order or repeated";
    ++next[t];
  }
}

// A write cut short (here by a file-size limit, as by a full disk) fails
// the report and leaves no partial line: the next event reads back whole.
TEST_F(EventLogTest, CutWriteLeavesNoPartialLine) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    el::Handle h = el::register_source("Cut");
    std::string_view a[] = {"before"};
    int bad = el::report(h, el::Type::information, 0, 1, std::nullopt, a) != el::kOk;
    struct stat st;
    stat(el::log_path().c_str(), &st);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    rlimit cut = lim;
    cut.rlim_cur = static_cast<rlim_t>(st.st_size + 10);
    setrlimit(RLIMIT_FSIZE, &cut);
    std::string big(200, 'x');
    std::string_view b[] = {big};
    bad += el::report(h, el::Type::information, 0, 2, std::nullopt, b) == el::kOk;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string_view c[] = {"after"};
    bad += el::report(h, el::Type::information, 0, 3, std::nullopt, c) != el::kOk;
    el::deregister_source(h);
    _exit(bad);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(pid), 0);
  auto all = el::read_events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].strings, std::vector<std::string>{"before"});
  EXPECT_EQ(all[1].strings, std::vector<std::string>{"after"});
  EXPECT_EQ(all[1].record, 3u) << "the failed event's number is not reused";
  // Once a whole line is written the writers are back on the plain path: a
  // further event needs no repair.
  el::Handle h = el::register_source("Cut");
  std::string_view d[] = {"later"};
  EXPECT_EQ(el::report(h, el::Type::information, 0, 4, std::nullopt, d), el::kOk);
  el::deregister_source(h);
  EXPECT_EQ(el::read_events().size(), 3u);
}

// An event answered 0 reads back whatever the log's last line was left
// like: a line without its newline (a writer killed in mid-line, a copy cut
// short, an edit by hand) is ended first, not run on from.
TEST_F(EventLogTest, ALastLineWithoutItsNewlineIsEndedFirst) {
  el::Handle h = el::register_source("Tail");
  ASSERT_NE(h, nullptr);
  std::string_view one[] = {"one"};
  ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, one), el::kOk);
  {
    int fd = open(el::log_path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string partial = "#2 2026-12-21T16:37:29Z source=\"Tail\" type=infor";
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    close(fd);
  }
  std::string_view two[] = {"two"};
  ASSERT_EQ(el::report(h, el::Type::information, 0, 2, std::nullopt, two), el::kOk);
  el::deregister_source(h);
  auto all = el::read_events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].strings, std::vector<std::string>{"one"});
  EXPECT_EQ(all[1].strings, std::vector<std::string>{"two"});
  EXPECT_EQ(all[1].record, 3u) << "the cut line's number is not given again";
}

// The counter file emptied, filled with other bytes, removed, or put back
// from an older copy: record numbers go on from the log, never from 1.
TEST_F(EventLogTest, ADamagedCounterFileDoesNotRestartRecordNumbers) {
  const struct {
    const char* what;
    std::string content;  // "-": the file is removed
    bool while_open;      // damaged while the source is open
  } cases[] = {
      {"emptied", "", false},
      {"emptied while open", "", true},
      {"other bytes", std::string(4096, '\x5a'), false},
      {"other bytes while open", std::string(100, '\x01'), true},
      {"removed", "-", false},
      {"removed while open", "-", true},
      {"an older copy", "restore", false},
  };
  std::string seq = el::log_path() + ".seq";
  std::string old_copy;
  uint64_t expect = 0;
  std::string_view t[] = {"x"};
  for (const auto& c : cases) {
    el::Handle h = el::register_source("Seq");
    ASSERT_NE(h, nullptr) << c.what;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, t), el::kOk);
    expect += 3;
    if (old_copy.empty()) {
      std::ifstream in(seq, std::ios::binary);
      old_copy.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!c.while_open) el::deregister_source(h);
    if (c.content == "-") {
      ASSERT_EQ(unlink(seq.c_str()), 0);
    } else {
      std::string bytes = c.content == "restore" ? old_copy : c.content;
      // In place, as a damaged disk or an editor leaves it (the open
      // source keeps using the same file).
      int fd = open(seq.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    if (!c.while_open) h = el::register_source("Seq");
    ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, t), el::kOk) << c.what;
    ++expect;
    el::deregister_source(h);
    auto all = el::read_events();
    ASSERT_EQ(all.size(), expect) << c.what;
    EXPECT_EQ(all.back().record, expect) << c.what;
    std::set<uint64_t> seen;
    for (const auto& e : all) EXPECT_TRUE(seen.insert(e.record).second) << c.what << ": #" << e.record << " twice";
  }
}

namespace {

// Runs body in a child in its own user and mount namespace with a /dev of
// its own (so /dev/log is the test's, or missing); body ends the child with
// say(text, code). The text and the code come back; code 77: no such
// namespace here.
std::pair<std::string, int> in_own_dev(const std::function<void(const std::function<void(const std::string&, int)>&)>& body) {
  int out[2];
  if (pipe(out) != 0) return {"pipe", 1};
  pid_t pid = fork();
  if (pid < 0) return {"fork", 1};
  if (pid == 0) {
    close(out[0]);
    auto say = [&](const std::string& t, int code) {
      (void)!write(out[1], t.data(), t.size());
      _exit(code);
    };
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say(std::string("unshare: ") + strerror(errno), 77);
    // Keep our own ids inside, so the store's files are ours as before.
    auto put = [](const char* file, const std::string& text) {
      int f = open(file, O_WRONLY);
      bool ok = f >= 0 && write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (f >= 0) close(f);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      say(std::string("id maps: ") + strerror(errno), 77);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      say(std::string("mount: ") + strerror(errno), 77);
    body(say);
    say("the body ended without a word", 1);
  }
  close(out[1]);
  // The child's words, within 30 s.
  std::string msg;
  char b[512];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      kill(pid, SIGKILL);
      msg += " (the child did not end within 30 s)";
      break;
    }
    ssize_t n = read(out[0], b, sizeof b);
    if (n <= 0) break;
    msg.append(b, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return {msg + " (the child did not exit)", 1};
  return {msg, WEXITSTATUS(st)};
}

// A socket of the test's own at /dev/log.
int bind_dev_log() {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/dev/log");
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

}  // namespace

// The mirror goes through syslog(3), which always writes to /dev/log: a child
// in its own user and mount namespace puts a socket of its own there.
TEST_F(EventLogTest, MirroredToSyslogWithSourceAsIdent) {
  pid_t child = 0;
  auto [msg, code] = in_own_dev([&](const auto& say) {
    int fd = bind_dev_log();
    if (fd < 0) say("bind /dev/log failed", 1);
    unsetenv("NTSHIM_SYSLOG");
    el::Handle h = el::register_source("Vantor");
    std::string_view s[] = {"srv1 : disk\nfull"};
    if (el::report(h, el::Type::warning, 0, 0x40020003, 0, s) != el::kOk) say("report failed", 1);
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) say("nothing reached /dev/log", 1);
    el::deregister_source(h);
    // Switched off, nothing more arrives.
    setenv("NTSHIM_SYSLOG", "0", 1);
    h = el::register_source("Vantor");
    el::report(h, el::Type::warning, 0, 0x40020003, 0, s);
    if (recv(fd, buf + n, sizeof buf - static_cast<size_t>(n), MSG_DONTWAIT) > 0) say("mirrored while off", 1);
    el::deregister_source(h);
    say(std::to_string(getpid()) + "\n" + std::string(buf, static_cast<size_t>(n)), 0);
  });
  if (code == 77) GTEST_SKIP() << "no user and mount namespace here: " << msg;
  ASSERT_EQ(code, 0) << msg;
  size_t nl = msg.find('\n');
  ASSERT_NE(nl, std::string::npos) << msg;
  child = static_cast<pid_t>(std::stoi(msg.substr(0, nl)));
  msg = msg.substr(nl + 1);
  EXPECT_EQ(msg.substr(0, 4), "<12>");
  EXPECT_NE(msg.find(" Vantor[" + std::to_string(child) + "]: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("0x40020003"), std::string::npos) << msg;
  EXPECT_NE(msg.find("srv1 : disk full"), std::string::npos) << msg;
}

// With no log socket, the mirror is off: every event is stored, the log
// says once that the mirror is off, and the socket is not looked for again
// before the back-off has passed (a socket that appears meanwhile gets
// nothing); after the back-off it is found and gets the events again.
TEST_F(EventLogTest, MissingLogSocketIsTriedAgainAfterTheBackOffAndSaidOnce) {
  auto [msg, code] = in_own_dev([&](const auto& say) {
    unsetenv("NTSHIM_SYSLOG");
    setenv("NTSHIM_SYSLOG_RETRY_MS", "60000", 1);
    el::Handle h = el::register_source("Vantor");
    std::string_view s[] = {"srv1 : checkpoint"};
    for (int i = 0; i < 50; ++i)
      if (el::report(h, el::Type::information, 0, 0x40020003, 0, s) != el::kOk) say("report failed", 1);
    int fd = bind_dev_log();
    if (fd < 0) say("bind /dev/log failed", 1);
    // (Fewer than the socket's queue holds: a full queue would block syslog.)
    for (int i = 0; i < 5; ++i) el::report(h, el::Type::information, 0, 0x40020003, 0, s);
    char buf[512];
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) say("the socket was looked for again within the back-off", 1);
    std::vector<el::Event> all = el::read_events();
    size_t notes = 0, events = 0;
    for (const auto& e : all) {
      if (e.event_id == 0x40020003) ++events;
      else if (e.type == el::Type::warning && !e.strings.empty() &&
               e.strings[0].find("cannot be reached") != std::string::npos)
        ++notes;
    }
    if (events != 55) say("stored " + std::to_string(events) + " of 55 events", 1);
    if (notes != 1) say(std::to_string(notes) + " notes that the mirror is off", 1);
    el::deregister_source(h);
    say("ok", 0);
  });
  if (code == 77) GTEST_SKIP() << "no user and mount namespace here: " << msg;
  EXPECT_EQ(code, 0) << msg;
  auto [msg2, code2] = in_own_dev([&](const auto& say) {
    unsetenv("NTSHIM_SYSLOG");
    setenv("NTSHIM_SYSLOG_RETRY_MS", "20", 1);
    el::Handle h = el::register_source("Vantor");
    std::string_view s[] = {"srv1 : checkpoint"};
    el::report(h, el::Type::information, 0, 0x40020003, 0, s);
    int fd = bind_dev_log();
    if (fd < 0) say("bind /dev/log failed", 1);
    char buf[512];
    // Events go on; one of them, once the back-off has passed, is mirrored.
    for (int i = 0; i < 500; ++i) {
      el::report(h, el::Type::information, 0, 0x40020003, 0, s);
      if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) say("ok", 0);
      usleep(10000);
    }
    say("the log socket was not found again within 5 s", 1);
  });
  EXPECT_EQ(code2, 0) << msg2;
}

namespace {

// Threads of this process other than the caller that are asleep (in the
// file lock or waiting for their batch).
int sleeping_threads() {
  int n = 0;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/task")) {
    if (d.path().filename() == std::to_string(self)) continue;
    std::ifstream in(d.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    size_t close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'S') ++n;
  }
  return n;
}

// Holds the log's file lock through a descriptor of its own, as another
// process's writer would.
struct LockedLog {
  int fd;
  LockedLog() : fd(open(el::log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600)) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
  }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~LockedLog() { release(); }
};

// Starts one reporting thread per tag while the log is locked, waits until
// every one is asleep (the first in the lock, the others queued behind it,
// to be written as one batch), then lets the lock go. The results, by tag.
std::vector<uint32_t> report_together(el::Handle h, LockedLog& lock, int n) {
  std::vector<uint32_t> rc(static_cast<size_t>(n), ~0u);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      std::string tag = "t" + std::to_string(i);
      std::string_view s[] = {tag};
      rc[static_cast<size_t>(i)] = el::report(h, el::Type::information, 0, 1, std::nullopt, s);
    });
  ntshim::test::wait_until([&] { return sleeping_threads() >= n; }, "the reporting threads to queue");
  lock.release();
  for (auto& t : ts) t.join();
  return rc;
}

}  // namespace

// A batch written after a line left without its newline: every event of it
// is answered 0 and reads back whole, none run on from the cut line, and
// the cut line's number is not given again.
TEST_F(EventLogTest, ABatchAfterAPartialLineReadsBackWhole) {
  el::Handle h = el::register_source("Batch");
  ASSERT_NE(h, nullptr);
  std::string_view one[] = {"one"};
  ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, one), el::kOk);
  constexpr int kThreads = 12;
  std::vector<uint32_t> rc;
  {
    LockedLog lock;
    std::string partial = "#2 2026-12-21T16:37:29Z source=\"Batch\" type=infor";
    ASSERT_EQ(write(lock.fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    rc = report_together(h, lock, kThreads);
  }
  el::deregister_source(h);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(rc[static_cast<size_t>(i)], el::kOk) << "t" << i;
  auto all = el::read_events();
  ASSERT_EQ(all.size(), size_t(kThreads + 1));
  std::set<std::string> tags;
  std::set<uint64_t> numbers;
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(all[i].strings.size(), 1u);
    tags.insert(all[i].strings[0]);
    EXPECT_GT(all[i].record, 2u) << "the cut line's number is not given again";
    EXPECT_TRUE(numbers.insert(all[i].record).second);
  }
  EXPECT_EQ(tags.size(), size_t(kThreads));
}

// A batch cut short by a full disk (here a file-size limit): the events
// whose lines were written whole are answered 0 and read back, the others
// fail and are not in the log, nothing is left of a line, and the numbers
// given stay taken.
TEST_F(EventLogTest, ABatchCutByAFullDiskAnswersByWhatWasWritten) {
  constexpr int kThreads = 10;
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(results[0]);
    signal(SIGXFSZ, SIG_IGN);
    el::Handle h = el::register_source("Cut");
    std::string_view a[] = {"before"};
    if (el::report(h, el::Type::information, 0, 1, std::nullopt, a) != el::kOk) _exit(2);
    struct stat st;
    stat(el::log_path().c_str(), &st);
    // Room for the first batch (one event) and a little over two lines of
    // the second.
    rlimit cut{};
    getrlimit(RLIMIT_FSIZE, &cut);
    cut.rlim_cur = static_cast<rlim_t>(st.st_size) + 3 * 105;
    if (setrlimit(RLIMIT_FSIZE, &cut) != 0) _exit(3);
    std::vector<uint32_t> rc;
    {
      LockedLog lock;
      rc = report_together(h, lock, kThreads);
    }
    std::string out;
    for (uint32_t r : rc) out += std::to_string(r) + "\n";
    (void)!write(results[1], out.data(), out.size());
    el::deregister_source(h);
    _exit(0);
  }
  close(results[1]);
  std::string out = ntshim::test::read_to_end(results[0], "the writer process");
  close(results[0]);
  ASSERT_EQ(ntshim::test::child_exit_code(pid, "the writer process"), 0);
  std::vector<uint32_t> rc;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    rc.push_back(static_cast<uint32_t>(std::stoul(out.substr(at, nl - at))));
  ASSERT_EQ(rc.size(), size_t(kThreads));
  auto all = el::read_events();
  std::set<std::string> stored;
  for (const auto& e : all) stored.insert(e.strings.at(0));
  int ok = 0, failed = 0;
  for (int i = 0; i < kThreads; ++i) {
    std::string tag = "t" + std::to_string(i);
    if (rc[static_cast<size_t>(i)] == el::kOk) {
      ++ok;
      EXPECT_TRUE(stored.count(tag)) << tag << " was answered 0 but is not in the log";
    } else {
      ++failed;
      EXPECT_NE(rc[static_cast<size_t>(i)], ~0u) << tag;
      EXPECT_FALSE(stored.count(tag)) << tag << " failed but is in the log";
    }
  }
  EXPECT_GE(ok, 2) << "the first batch and the second's first line fit";
  EXPECT_GE(failed, 1);
  std::ifstream in(el::log_path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n') << "a part of a line was left";
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(all.size()));
  // The next event takes a number above every one given to the batch.
  el::Handle h = el::register_source("Cut");
  std::string_view d[] = {"after"};
  EXPECT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, d), el::kOk);
  el::deregister_source(h);
  auto again = el::read_events();
  ASSERT_EQ(again.size(), all.size() + 1);
  EXPECT_EQ(again.back().record, uint64_t(1 + kThreads + 1));
}

// A writer process killed at any moment: every event it answered 0 (and
// told about) is in the log, no number is given twice, and the next writer
// gets its event read back whole after whatever the killed one left.
TEST_F(EventLogTest, EveryEventAnsweredBeforeAKillIsInTheLog) {
  constexpr int kThreads = 8;
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(told[0]);
    el::Handle h = el::register_source("Killed");
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0;; ++i) {
          std::string tag = std::to_string(t) + "." + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
          std::string_view s[] = {tag};
          if (el::report(h, el::Type::information, 0, 1, std::nullopt, s) != el::kOk) _exit(2);
          std::string line = tag.substr(0, tag.find('x')) + "\n";
          (void)!write(told[1], line.data(), line.size());
        }
      });
    for (auto& t : ts) t.join();
    _exit(0);
  }
  close(told[1]);
  std::string got;
  while (std::count(got.begin(), got.end(), '\n') < 400) {
    char buf[4096];
    ssize_t n = ntshim::test::read_within(told[0], buf, sizeof buf, "the writer process");
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);
  ntshim::test::wait_child(pid, "the killed writer");
  got += ntshim::test::read_to_end(told[0], "the killed writer's pipe");
  close(told[0]);
  el::Handle h = el::register_source("After");
  std::string_view d[] = {"after"};
  ASSERT_EQ(el::report(h, el::Type::information, 0, 1, std::nullopt, d), el::kOk);
  el::deregister_source(h);
  auto all = el::read_events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().strings, std::vector<std::string>{"after"});
  std::set<std::string> stored;
  std::set<uint64_t> numbers;
  for (const auto& e : all) {
    EXPECT_TRUE(numbers.insert(e.record).second) << "#" << e.record << " twice";
    const std::string& s = e.strings.at(0);
    stored.insert(s.substr(0, s.find('x')));
  }
  size_t told_count = 0;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1, ++told_count)
    EXPECT_TRUE(stored.count(got.substr(at, nl - at))) << got.substr(at, nl - at) << " was answered 0 but is lost";
  EXPECT_GE(told_count, 400u);
}

