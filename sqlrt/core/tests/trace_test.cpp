// Protocol trace: SQLIDEBUG's forms, the binary records and the text dump,
// connection events, safe opening of the trace file, and the file of a
// forked process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ntest/child.h"
#include "sqlrt/core.h"
#include "sqlrt/stream.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/trace.h"

namespace {

// Binary mode keeps the NUL and carriage return bytes that the comparisons below depend on. A file
// that can't be opened gives an empty string, so a missing trace shows up as a mismatch.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test its own directory, so trace names can't collide between tests. The expected
// names end in `_` and `pid`, which is read when the fixture is built and so stays the parent's
// number across a fork.
class Trace : public ::testing::Test {
 protected:
  std::string dir;
  std::string pid = std::to_string(getpid());
  void SetUp() override {
    char tmpl[] = "/tmp/sqtrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The trace is ended before its directory is removed. Many tests have ended it already, so a
    // repeated sqtrace_end must do no harm.
    sqtrace_end();
    unsetenv("SQLIDEBUG");
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Starts the trace with `value` and returns what went to standard error.
  std::string init(const std::string& value) {
    // Ending the previous trace first lets one test call this several times. The variable has to
    // be set before sqtrace_init, and the capture covers only that call.
    sqtrace_end();
    setenv("SQLIDEBUG", value.c_str(), 1);
    testing::internal::CaptureStderr();
    sqtrace_init();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Trace, SqlidebugForms) {
  const std::string syntax = "Invalid syntax for SQLIDEBUG environment variable.\n";
  struct Case {
    std::string value;
    int32_t mode;
    std::string err;
    std::string file;  // expected trace file, empty for none
  } cases[] = {
      {"1:" + dir + "/trace", SQTRACE_TEXT, "", dir + "/trace_" + pid},
      {"1" + dir + "/t", SQTRACE_TEXT, "", dir + "/t_" + pid},
      {"2", SQTRACE_OFF, syntax, ""},
      {"2:", SQTRACE_OFF, syntax, ""},
      {"2" + dir + "/x", SQTRACE_OFF, syntax, ""},
      {"2:" + dir + "/x", SQTRACE_BINARY, "", dir + "/x_" + pid},
      {"3", SQTRACE_OFF, "", ""},
  };
  // The cases share one directory and run in order, each init closing the file of the case before.
  // The mode must come out right for refused values too, so a failed case can't leave the previous
  // mode standing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(init(c.value), c.err);
    EXPECT_EQ(sqtrace_mode(), c.mode);
    if (!c.file.empty()) {
      struct stat st;
      ASSERT_EQ(stat(c.file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  sqtrace_end();
  // Nothing was sent, so the file holds only its 8-byte header. The explicit length is needed
  // because the literal contains NULs and would otherwise be cut to "SQLI".
  EXPECT_EQ(slurp(dir + "/x_" + pid), std::string("SQLI\0\0\0\1", 8));
}

TEST_F(Trace, EmptyNameTracesToUnderscorePid) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // With no name given the file is created relative to the working directory, so the test moves
  // into its own directory and goes back before TearDown removes it.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  init("1");
  EXPECT_EQ(sqtrace_mode(), SQTRACE_TEXT);
  sqtrace_end();
  EXPECT_EQ(access(("_" + pid).c_str(), F_OK), 0);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Trace, OverlongNamesLinksAndFilesNotOursAreRefused) {
  std::string longname = "2:" + dir + "/" + std::string(60, 'n');
  EXPECT_NE(init(longname).find("SQLIDEBUG: Can't open file "), std::string::npos);
  EXPECT_EQ(sqtrace_mode(), SQTRACE_OFF);

  std::string target = dir + "/target";
  // The link dangles on purpose: an open that followed it would create the target, which the
  // access check below would then find.
  ASSERT_EQ(symlink(target.c_str(), (dir + "/l_" + pid).c_str()), 0);
  EXPECT_NE(init("2:" + dir + "/l").find("Can't open file"), std::string::npos);
  EXPECT_EQ(access(target.c_str(), F_OK), -1);  // nothing written through the link

  // A file already there: one of ours is emptied and made owner-only; one
  // with a second name, or of another user, is not used.
  std::string mine = dir + "/o_" + pid;
  // The temporary stream closes at the end of the statement, so the old contents are on disk
  // before init opens the file.
  std::ofstream(mine) << "old contents";
  ASSERT_EQ(chmod(mine.c_str(), 0644), 0);
  EXPECT_EQ(init("2:" + dir + "/o"), "");
  EXPECT_EQ(sqtrace_mode(), SQTRACE_BINARY);
  sqtrace_end();
  EXPECT_EQ(slurp(mine), std::string("SQLI\0\0\0\1", 8));
  struct stat st;
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string linked = dir + "/h_" + pid;
  std::ofstream(linked) << "kept";
  // Both names lead to the same data, so reading `second` afterwards shows whether the refused
  // open had already emptied the file.
  ASSERT_EQ(link(linked.c_str(), (dir + "/second").c_str()), 0);
  EXPECT_NE(init("2:" + dir + "/h").find("Can't open file"), std::string::npos);
  EXPECT_EQ(slurp(dir + "/second"), "kept");

  std::string theirs = dir + "/u_" + pid;
  std::ofstream(theirs) << "kept";
  if (chown(theirs.c_str(), 12345, 12345) == 0) {  // only a privileged test run can
    EXPECT_NE(init("2:" + dir + "/u").find("Can't open file"), std::string::npos);
    EXPECT_EQ(slurp(theirs), "kept");
  }
}

// Reads a big-endian 32-bit number. Unsigned bytes prevent sign extension, and widening before the
// shift keeps a high first byte from overflowing int. The caller must make sure that four bytes
// are there.
int32_t be32(const std::string& s, size_t at) {
  auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<int32_t>(uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3]);
}

TEST_F(Trace, BinaryRecords) {
  init("2:" + dir + "/b");
  ASSERT_EQ(sqtrace_mode(), SQTRACE_BINARY);
  void* os = CheckOsInit();
  sqlstream_t s{};
  sqtrace_send("abc", 3, os, &s);
  sqtrace_recv(2, "xy", os, &s);
  sqtrace_conn(0, "db", std::string(100, 'c').c_str(), 1);
  int32_t other[16] = {};
  sqtrace_send("z", 1, other, &s);  // another thread's block: a thread mark first
  sqtrace_end();

  std::string f = slurp(dir + "/b_" + pid);
  size_t at = 0;
  ASSERT_EQ(f.substr(0, 8), std::string("SQLI\0\0\0\1", 8));
  at = 8;
  // Checks one record and moves `at` past it: a 2-byte tag, a 4-byte big-endian length, an 8-byte
  // double in host byte order, then the data. "abc" takes 14 + 3 = 17 bytes, moving `at` from 8 to
  // 25.
  auto data_record = [&](const char* tag, const std::string& bytes) {
    ASSERT_GE(f.size(), at + 14 + bytes.size());
    EXPECT_EQ(f.substr(at, 2), tag);
    EXPECT_EQ(be32(f, at + 2), static_cast<int32_t>(bytes.size()));
    double t;
    std::memcpy(&t, f.data() + at + 6, 8);
    EXPECT_GT(t, 1.6e9);
    EXPECT_EQ(f.substr(at + 14, bytes.size()), bytes);
    at += 14 + bytes.size();
  };
  data_record("CS", "abc");
  data_record("SC", "xy");
  // The first argument is added to 0x70, then come the last argument and two strings, each after a
  // 16-bit length. The 100 characters are cut to 80 (0x50). The literal is split because `d` and
  // `b` would otherwise be read as more digits of `\x02`.
  std::string conn = std::string("\0\x70\0\x01\0\x02" "db\0\x50", 10) + std::string(80, 'c');
  data_record("CS", conn);
  ASSERT_GE(f.size(), at + 10);
  EXPECT_EQ(f.substr(at, 2), "MT");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other)));
  std::string mt(hex);
  // The mark holds the low 32 bits of the block's address as hex text, padded with NULs to 8
  // bytes; 0x1a2b would be "1a2b" and four NULs.
  mt.resize(8, '\0');
  EXPECT_EQ(f.substr(at + 2, 8), mt);
  at += 10;
  data_record("CS", "z");
  EXPECT_EQ(at, f.size());
}

TEST_F(Trace, TextDump) {
  init("1:" + dir + "/t");
  void* os = CheckOsInit();
  sqlstream_t s{};
  s.ss_ctx.ascid = reinterpret_cast<void*>(0x2a);
  char bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<char>(i);
  sqtrace_recv(17, bytes, os, &s);
  sqtrace_send("\xff", 1, os, &s);
  sqtrace_send("", 0, os, &s);  // nothing for an empty send
  sqtrace_conn(2, "", "ab", 3);
  sqtrace_end();
  // Lengths are printed in decimal and bytes in hex, sixteen to a line, so the 17th byte starts a
  // new line as `10`. Received data has two spaces before the length, sent data one.
  std::string want = "\r\n S->C (0x2a)  17\r\n";
  for (int i = 0; i < 16; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "  %2x", i);
    want += b;
  }
  want += "\r\n  10";
  want += "\r\n C->S (0x2a) 1\r\n  ff";
  // A connection event has no stream and shows 0 as its id. Event 2 gives 0x72, and the empty
  // first string leaves just its zero length.
  want += "\r\n C->S (0) 10\r\n   0  72   0   3   0   0   0   2  61  62";
  EXPECT_EQ(slurp(dir + "/t_" + pid), want);
}

// The independent reader's lines for a trace file.
std::string reader(const std::string& file) {
  std::string tool = std::string(SQLRT_TEST_TOOLS) + "/../../../core/tests/tools/sqli_trace.py";
  std::string out;
  FILE* p = popen(("python3 " + tool + " " + file).c_str(), "r");
  if (!p) return "popen failed";
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The added text makes the caller's comparison fail even if the output before the error was
  // right.
  if (pclose(p) != 0) out += "(reader failed)";
  return out;
}


TEST_F(Trace, ForkedProcessGetsItsOwnFileStartingWithTheVersion) {
  // The flag decides the tag of the record that the parent's file gets about the child: CF for 0,
  // SF for 1.
  for (int forkflag : {0, 1}) {
    SCOPED_TRACE(forkflag);
    init("2:" + dir + "/f");
    sqtrace_set_version(301);
    sqlstream_t s{};
    sqtrace_send("p", 1, CheckOsInit(), &s);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      os_set_forkflag(forkflag);
      sqtrace_send("qr", 2, CheckOsInit(), &s);
      // Leaves at once, so the child doesn't run on into the parent's checks or remove the
      // directory in TearDown.
      std::_Exit(0);
    }
    int status = 0;
    // Both files are read only after the child has ended, when its records are complete.
    ASSERT_TRUE(ntest::wait_with_deadline(child, &status, 10000)) << "the child did not end within 10 s";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sqtrace_end();
    std::string base = dir + "/f_" + pid;
    EXPECT_EQ(reader(base), "CS 70\n" + std::string(forkflag ? "SF " : "CF ") +
                                std::to_string(child) + "\n");
    // 301 = 0x012d, after 0x00 0x6e.
    EXPECT_EQ(reader(base + "_" + std::to_string(child)), "CS 006e012d\nCS 7172\n");
    std::remove(base.c_str());
  }
  sqtrace_set_version(0);
}

TEST_F(Trace, TextTraceWithoutAFileGoesToStandardError) {
  sqlstream_t s{};
  for (const std::string& name : {dir + "/missing/t", dir + "/" + std::string(60, 'n')}) {
    SCOPED_TRACE(name);
    // Unlike binary mode, which refuses an overlong name with a message, text mode stays on and
    // says nothing.
    EXPECT_EQ(init("1:" + name), "");
    EXPECT_EQ(sqtrace_mode(), SQTRACE_TEXT);
    testing::internal::CaptureStderr();
    sqtrace_send("a", 1, CheckOsInit(), &s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r\n C->S (0) 1\r\n  61");
    sqtrace_end();
  }
}

// Threads tracing at once: every record whole, each thread's data after a
// mark with its own block's address.
TEST_F(Trace, ThreadsTraceWholeRecordsAfterTheirMarks) {
  init("2:" + dir + "/m");
  ASSERT_EQ(sqtrace_mode(), SQTRACE_BINARY);
  constexpr int kThreads = 4, kSends = 50;
  std::vector<std::future<std::string>> done;
  for (int t = 0; t < kThreads; ++t)
    done.push_back(std::async(std::launch::async, [t] {
      sqlstream_t s{};
      // Called inside the thread, so that it returns this thread's own block, whose address the
      // marks must carry.
      void* os = CheckOsInit();
      for (int i = 0; i < kSends; ++i) {
        // The two bytes identify the send: thread 2's sixth one reads back as "CS 0205".
        char b[2] = {static_cast<char>(t), static_cast<char>(i)};
        sqtrace_send(b, 2, os, &s);
      }
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(os)));
      return std::string(hex);
    }));
  std::vector<std::string> marks;
  // Futures are taken in the order the threads were started, so `marks` is indexed by the thread
  // number in the data.
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a thread hangs";
    marks.push_back(f.get());
  }
  sqtrace_end();
  std::istringstream lines(reader(dir + "/m_" + pid));
  std::string line, mark;
  int seen[kThreads][kSends] = {};
  int records = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("MT ", 0) == 0) {
      // A mark holds for all the data lines up to the next mark.
      mark = line.substr(3);
      continue;
    }
    ASSERT_EQ(line.size(), 7u) << line;  // "CS" and two bytes in hex
    int t = std::stoi(line.substr(3, 2), nullptr, 16), i = std::stoi(line.substr(5, 2), nullptr, 16);
    // Guards the index into `seen` against a garbled record.
    ASSERT_TRUE(t < kThreads && i < kSends) << line;
    EXPECT_EQ(mark, marks[static_cast<size_t>(t)]) << "data of thread " << t << " under another's mark";
    ++seen[t][i];
    ++records;
  }
  EXPECT_EQ(records, kThreads * kSends);
  // The total alone could hide one lost record and one written twice.
  for (auto& t : seen)
    for (int n : t) EXPECT_EQ(n, 1);
}

}  // namespace
