// Child processes and threads: spawn, spawnthread, waitchild, cbx_kill,
// command_string, cbx_popen and cbx_pclose, through the exported entries.
#include <cbx/children.h>
#include <hostbase/output.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbx_test_util.h"

namespace {

using namespace std::chrono_literals;

// Everything readable on fd until its end, or fails after 20 s.
std::string read_all(int fd) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew each round, so the 20 s cover the whole read and not each
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "child output not ended within 20 s";
      return out;
    }
    // A timeout or an interrupted poll goes round again, where the deadline check decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    // The end comes only once every copy of the write end is closed, so callers must close their
    // own first.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Kills a process after a while unless cancelled, so that a wrong wait
// fails instead of hanging.
struct Watchdog {
  explicit Watchdog(pid_t pid, std::chrono::seconds after = 20s) : t([=, this] {
      auto until = std::chrono::steady_clock::now() + after;
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      // The loop also ends on cancellation, so done is tested again before the kill.
      if (!done) {
        fired = true;
        ::kill(pid, SIGKILL);
      }
    }) {}
  ~Watchdog() {
    // Set before the join; otherwise the destructor would sit out the whole delay and the process
    // would be killed.
    done = true;
    t.join();
  }
  // Declared ahead of the thread because members are initialised in this order and the thread
  // reads both flags at once.
  std::atomic<bool> done{false}, fired{false};
  std::thread t;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    close(fd[i]);
    // Marks the end as closed so that the destructor does not close the number again, which may by
    // then belong to another file.
    fd[i] = -1;
  }
  int fd[2];
};

// Runs argv with its output on a pipe; the output and the wait status.
std::pair<std::string, int32_t> run(int32_t flags, std::vector<std::string> args, const int32_t* keep = nullptr,
                                    char** env = nullptr) {
  // The pointers lead into the strings of args, which is taken by value and so stays alive and
  // writable during the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Pipe out;
  int32_t fds[3] = {-1, out.fd[1], -1};
  int32_t pid = spawn(flags, argv.data(), keep, fds, env);
  EXPECT_GT(pid, 0) << args[0];
  // With the parent's copy of the write end still open, read_all would never see the end of the
  // output.
  out.close_end(1);
  if (pid <= 0) return {"", -1};
  // Reading comes before waiting, since a child that fills the pipe would block and never exit.
  std::string text = read_all(out.fd[0]);
  int32_t st = -1;
  Watchdog w(pid);
  EXPECT_EQ(waitchild(pid, &st, 0), pid);
  return {text, st};
}

// The interpreter itself, not a wrapper script that would rebuild the
// environment and open descriptors of its own.
std::string python() {
  // The interpreter is asked for its path once per process; if that yields nothing, the configured
  // command is used instead.
  static std::string exe = [] {
    std::string cmd = std::string(CBX_PYTHON3) + " -c 'import sys; print(sys.executable)'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096] = "";
    if (p) {
      if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
      pclose(p);
    }
    std::string s = buf;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.empty() ? std::string(CBX_PYTHON3) : s;
  }();
  return exe;
}

// Reads /proc/self/environ and not os.environ because the test checks the order of the entries as
// passed at exec.
const char* kReport =
    "import sys, os, json\n"
    "env = open('/proc/self/environ').read().split(chr(0))\n"
    "print(json.dumps({'argv': sys.argv[1:], 'env0': env[0], 'env1': env[1],"
    " 'fds': sorted(int(f) for f in os.listdir('/proc/self/fd'))}))\n";

// Blanks and single quotes bring on quoting in either mode, a double quote only with escape set.
// Inside quotes a final backslash is doubled so that it cannot escape the closing quote; inner
// ones are doubled only with escape set. An unquoted word keeps its backslash as it is.
TEST(CommandString, QuotingTable) {
  struct Case {
    std::vector<std::string> argv;
    int32_t escape;
    const char* want;
  } cases[] = {
      {{"prog", "a\"b"}, 1, "prog \"a\\\"b\""},
      {{"prog", "a\"b"}, 0, "prog a\"b"},
      {{"prog", "a b\\"}, 0, "prog \"a b\\\\\""},
      {{"prog", "a b\\"}, 1, "prog \"a b\\\\\""},
      {{"prog", "a\\b c"}, 0, "prog \"a\\b c\""},
      {{"prog", "a\\b c"}, 1, "prog \"a\\\\b c\""},
      {{"plain", "words", "only"}, 0, "plain words only"},
      {{"it's"}, 0, "\"it's\""},
      {{"tab\there", "nl\nx", "cr\rx"}, 1, "\"tab\there\" \"nl\nx\" \"cr\rx\""},
      {{"a\\"}, 1, "a\\"},
  };
  for (auto& c : cases) {
    std::vector<char*> v;
    for (auto& a : c.argv) v.push_back(a.data());
    v.push_back(nullptr);
    char* s = command_string(v.data(), c.escape, nullptr, 0);
    ASSERT_NE(s, nullptr) << c.want;
    EXPECT_STREQ(s, c.want);
    free(s);
  }
  char* empty[] = {nullptr};
  EXPECT_EQ(command_string(empty, 0, nullptr, 0), nullptr);
}

TEST(CommandString, AllocatedSizeHoldsMoreQuotedThanPlainWords) {
  // Every word quoted with every character escaped: twice its length, two
  // quotes and the separators.
  std::string q = "\"\"\"\"";
  // Each word of 4 characters grows to 8 escaped plus 2 quotes, so the result takes 3 * 10 + 2 =
  // 32 characters and a terminator, against 14 for the plain words.
  std::vector<char*> v = {q.data(), q.data(), q.data(), nullptr};
  char* s = command_string(v.data(), 1, nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "\"\\\"\\\"\\\"\\\"\" \"\\\"\\\"\\\"\\\"\" \"\\\"\\\"\\\"\\\"\"");
  free(s);
  std::string b = "a b";
  std::vector<char*> w = {b.data(), b.data(), nullptr};
  s = command_string(w.data(), 0, nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "\"a b\" \"a b\"");
  free(s);
}

TEST(CommandString, CallerBufferTooSmallGivesNull) {
  std::string a = "abc", b = "d e";
  std::vector<char*> v = {a.data(), b.data(), nullptr};
  char buf[16];
  // The result has 3 + 1 + 5 = 9 characters, so with its terminator 10 bytes are just enough and 9
  // are not.
  EXPECT_STREQ(command_string(v.data(), 0, buf, 10), "abc \"d e\"");
  EXPECT_EQ(command_string(v.data(), 0, buf, 9), nullptr);
  EXPECT_EQ(command_string(v.data(), 0, buf, 4), nullptr);
}

TEST(Spawn, ChildSeesArgvEnvironmentAndOnlyItsDescriptors) {
  setMyname("childtest");
  // Opened close-on-exec, yet it must reach the child because the keep list names it.
  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int dropped = open("/dev/null", O_RDONLY);  // inheritable, yet not kept
  ASSERT_GE(kept, 3);
  // The first element is the number of descriptors that follow.
  int32_t keep[2] = {1, kept};
  std::string extra = "CBXTEST_EXTRA=1";
  char* env[] = {extra.data(), nullptr};
  auto [out, st] = run(0, {python(), "-c", kReport, "x", "a b"}, keep, env);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("\"argv\": [\"x\", \"a b\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"env0\": \"CBX_MAST=childtest\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"env1\": \"CBXTEST_EXTRA=1\""), std::string::npos) << out;
  // Python lists its own directory descriptor too: one more than these.
  auto fds_at = out.find("\"fds\": [");
  ASSERT_NE(fds_at, std::string::npos);
  std::vector<int> fds;
  std::istringstream in(out.substr(fds_at + 8));
  int f;
  char sep;
  // Takes a number and then its separator; the closing bracket is no comma and ends the list.
  while (in >> f) {
    fds.push_back(f);
    if (!(in >> sep) || sep != ',') break;
  }
  std::vector<int> want = {0, 1, 2, kept};
  for (int w : want) EXPECT_NE(std::find(fds.begin(), fds.end(), w), fds.end()) << w << " in " << out;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), dropped), fds.end()) << out;
  EXPECT_EQ(fds.size(), want.size() + 1) << out;
  close(kept);
  close(dropped);
}

// The words hold substitutions, quotes, blanks and a wildcard; getting them back unchanged shows
// that the shell expanded and split none of them.
TEST(Spawn, ShellFlagPassesEveryElementUnchanged) {
  auto [out, st] =
      run(CBX_SPAWN_SHELL, {python(), "-c", "import sys, json; print(json.dumps(sys.argv[1:]))", "$(echo hi)",
                            "it's", "\"q\"", " two  blanks ", "`id`", "*", "a\\b"});
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "[\"$(echo hi)\", \"it's\", \"\\\"q\\\"\", \" two  blanks \", \"`id`\", \"*\", \"a\\\\b\"]\n");
}

TEST(Spawn, ExitStatusesAndTheWaitFlag) {
  // Statuses are in wait form: exit code 3 arrives as 3 * 256 = 768, a signal as its bare number.
  EXPECT_EQ(run(0, {"sh", "-c", "exit 3"}).second, 768);
  // Here exit is a shell builtin, so this command works only through the shell.
  EXPECT_EQ(run(CBX_SPAWN_SHELL, {"exit", "3"}).second, 768);
  EXPECT_EQ(run(0, {"sh", "-c", "kill -TERM $$"}).second, SIGTERM);
  char sh[] = "sh", c[] = "-c", e3[] = "exit 3", e0[] = "exit 0", k[] = "kill -KILL $$";
  char* fail[] = {sh, c, e3, nullptr};
  char* ok[] = {sh, c, e0, nullptr};
  char* killed[] = {sh, c, k, nullptr};
  // With the wait flag a nonzero status turns the result into -1, while success still returns the
  // pid.
  EXPECT_EQ(spawn(CBX_SPAWN_WAIT, fail, nullptr, nullptr, nullptr), -1);
  EXPECT_GT(spawn(CBX_SPAWN_WAIT, ok, nullptr, nullptr, nullptr), 0);
  // A killed child's status has only the low byte set: it still fails.
  EXPECT_EQ(spawn(CBX_SPAWN_WAIT, killed, nullptr, nullptr, nullptr), -1);
  // Flags the callers pass without meaning here change nothing.
  for (int32_t f : {0x02, 0x14, 0x82}) EXPECT_GT(spawn(f | CBX_SPAWN_WAIT, ok, nullptr, nullptr, nullptr), 0) << f;
  int32_t st;
  // The waiting spawns have already collected their children, so nothing is left to wait for.
  EXPECT_EQ(waitchild(-1, &st, 1), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, MissingProgramFails) {
  char p[] = "/nonexistent/cbx-no-such-program";
  char* argv[] = {p, nullptr};
  // The failed start is reported by spawn itself, and the next check shows that it leaves no child
  // behind.
  EXPECT_EQ(spawn(0, argv, nullptr, nullptr, nullptr), -1);
  int32_t st;
  EXPECT_EQ(waitchild(-1, &st, 1), -1);
}

TEST(Waitchild, PollThenFirstToEndNotNewest) {
  // The ends are close-on-exec, so the second child does not hold the first one's write end open;
  // otherwise closing it here would not end the first child.
  Pipe a_in, b_in;
  // Each child blocks in read until its input pipe closes, which lets the test choose the order in
  // which they end.
  auto start = [](Pipe& in, const char* code) {
    char sh[] = "sh", c[] = "-c";
    std::string cmd = code;
    char* argv[] = {sh, c, cmd.data(), nullptr};
    int32_t fds[3] = {in.fd[0], -1, -1};
    int32_t pid = spawn(0, argv, nullptr, fds, nullptr);
    in.close_end(0);
    return pid;
  };
  int32_t a = start(a_in, "read x; exit 3");
  int32_t b = start(b_in, "read x; exit 4");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int32_t st = 0;
  // Polling gives 0 while children still run, but -1 with ECHILD for an id that is no child.
  EXPECT_EQ(waitchild(-1, &st, 1), 0);
  EXPECT_EQ(waitchild(a, &st, 1), 0);
  EXPECT_EQ(waitchild(12345678, &st, 1), -1);
  EXPECT_EQ(errno, ECHILD);
  a_in.close_end(1);  // the older child ends; the newer one waits
  {
    // Guards the newer child: a wait stuck on it would end only when the watchdog kills it, which
    // sets fired.
    Watchdog w(b);
    EXPECT_EQ(waitchild(-1, &st, 0), a);
    EXPECT_FALSE(w.fired) << "the blocking wait chose the newest child";
    EXPECT_EQ(st, 768);
  }
  b_in.close_end(1);
  Watchdog w(b);
  EXPECT_EQ(waitchild(-1, &st, 0), b);
  EXPECT_EQ(st, 1024);
}

std::atomic<int> release_thread{0};
uint32_t wait_released(void*) {
  while (!release_thread) std::this_thread::sleep_for(1ms);
  return 7;
}

TEST(Kill, ZeroNineEndsChildProcessesNotThreads) {
  release_thread = 0;
  // Threads get ids that waitchild accepts just as it does pids.
  int32_t tid = spawnthread(wait_released, nullptr, nullptr, nullptr);
  ASSERT_GT(tid, 0);
  // With exec the sleep replaces the shell, so the kill hits it directly and leaves no orphan.
  char sh[] = "sh", c[] = "-c", s[] = "exec sleep 60";
  char* argv[] = {sh, c, s, nullptr};
  int32_t p1 = spawn(0, argv, nullptr, nullptr, nullptr);
  int32_t p2 = spawn(0, argv, nullptr, nullptr, nullptr);
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_EQ(cbx_kill(0, 9), 0);
  int32_t st = 0;
  for (int i = 0; i < 2; ++i) {
    Watchdog w1(p1), w2(p2);
    int32_t got = waitchild(-1, &st, 0);
    EXPECT_TRUE(got == p1 || got == p2) << got;
    EXPECT_EQ(st, SIGKILL);
    EXPECT_FALSE(w1.fired || w2.fired);
  }
  EXPECT_EQ(waitchild(tid, &st, 1), 0) << "the thread was stopped";
  // Must come before the blocking wait, as the thread loops until it sees the flag.
  release_thread = 1;
  EXPECT_EQ(waitchild(tid, &st, 0), tid);
  // A thread's return value is reported like an exit code, 7 * 256.
  EXPECT_EQ(st, 7 * 256);
  EXPECT_EQ(cbx_kill(0, 9), 0);  // no children: 0
  EXPECT_EQ(cbx_kill(123, 18), 0);
}

TEST(Kill, SetsTheKillEventOfAPlatformLibraryChild) {
  Pipe out;
  char prog[] = HB_TESTPROG, what[] = "kill";
  char* argv[] = {prog, what, nullptr};
  int32_t fds[3] = {-1, out.fd[1], -1};
  int32_t pid = spawn(0, argv, nullptr, fds, nullptr);
  ASSERT_GT(pid, 0);
  out.close_end(1);
  // Wait for "ready <pid>" (the channel listens by then).
  std::string line;
  char ch;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out.fd[0], POLLIN, 0};
    // Reads one byte at a time so that nothing beyond the newline is taken; the 100 ms poll lets
    // the loop notice its deadline.
    if (poll(&p, 1, 100) > 0 && read(out.fd[0], &ch, 1) == 1) line += ch;
  }
  ASSERT_EQ(line, "ready " + std::to_string(pid) + "\n");
  EXPECT_EQ(cbx_kill(pid, 2), 0);
  int32_t st = 0;
  Watchdog w(pid);
  EXPECT_EQ(waitchild(pid, &st, 0), pid);
  EXPECT_FALSE(w.fired) << "the kill event did not end the child";
  // An exit code of 9, and not a bare signal number, shows that the child ended by itself on the
  // event.
  EXPECT_EQ(st, 9 * 256);
  // No such process: no kill channel.
  EXPECT_EQ(cbx_kill(pid, 2), -1);
}

TEST(Popen, ReadWriteStatusAndForeignStreams) {
  FILE* r = cbx_popen("printf 'one\\ntwo\\n'; exit 5", "r");
  ASSERT_NE(r, nullptr);
  char buf[64];
  std::string got;
  while (fgets(buf, sizeof buf, r)) got += buf;
  EXPECT_EQ(got, "one\ntwo\n");
  // Closing returns the command's wait status, here exit code 5.
  EXPECT_EQ(cbx_pclose(r), 5 * 256);

  auto dir = ::testing::TempDir();
  std::string file = dir + "/cbx_popen_w.txt";
  std::string cmd = "cat > '" + file + "'";
  FILE* w = cbx_popen(cmd.c_str(), "w");
  ASSERT_NE(w, nullptr);
  fputs("written through the pipe\n", w);
  // Closing ends the input of cat and waits for it, so the file is complete before it is read.
  EXPECT_EQ(cbx_pclose(w), 0);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "written through the pipe");

  EXPECT_EQ(cbx_popen("true", "x"), nullptr);
  FILE* other = fopen("/dev/null", "r");
  // A stream that cbx_popen did not open is refused and stays open, so the test closes it itself.
  EXPECT_EQ(cbx_pclose(other), -1);
  fclose(other);
}

}  // namespace
