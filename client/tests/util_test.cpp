// Client utilities and installation paths.
#include <cbx/mmclnt.h>
#include <cbx/paths.h>
#include <cbx/util.h>
#include <hostbase/killevent.h>
#include <ntshim/testroot.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cbx_test_util.h"

namespace {

// Checks the client utilities against fixed tables and small files: amounts, paths, tokens, log
// files and prompts. Cases that may end the process or replace its standard input run in a child,
// whose exit status carries the result. Sleeping goes through a delay hook that only adds up the
// time asked for. The log and directory tests work in a temporary root of their own.
TEST(Amounts, TextsOfKilobytesAndBytes) {
  struct Case {
    uint32_t kb;
    const char* text;
  } cases[] = {{0, "0 KB"},        {999, "999 KB"},         {1000, "1.0 MB"},   {1950, "2.0 MB"},
               {9949, "9.9 MB"},   {9950, "10 MB"},         {9999000, "9999 MB"}, {9999001, "10 GB"},
               {4294967295u, "4295 GB"}};
  char buf[32];
  for (const auto& c : cases) EXPECT_STREQ(cbx_amount(c.kb, buf), c.text) << c.kb;
  EXPECT_STREQ(cbx_amount_bytes(1, buf), "1  B");
  EXPECT_STREQ(cbx_amount_bytes(999, buf), "999  B");
  EXPECT_STREQ(cbx_amount_bytes(0, buf), "0 KB");
  EXPECT_STREQ(cbx_amount_bytes(1000, buf), "1 KB");
  // Bytes turn into KB of 1024, rounded up: 1000 gives 1 and 1025 gives 2.
  EXPECT_STREQ(cbx_amount_bytes(1025, buf), "2 KB");
}

TEST(Amounts, ParsingNeedsAUnit) {
  // Units go up by 1000, so 4T is 4000000000 KB and fits in 32 bits, while 5T does not. Four
  // decimals are accepted and five refused. 0.0005M is half a KB and rounds up to 1.
  struct Case {
    const char* text;
    int32_t ok;
    uint32_t kb;
  } cases[] = {{"1.5M", 1, 1500},   {"1.5 MB", 1, 1500}, {"10k", 1, 10},       {"4T", 1, 4000000000u},
               {"5T", 0, 0},        {"1234", 0, 0},      {"1234b", 0, 0},      {" ", 1, 0},
               {"", 1, 0},          {"b", 1, 0},         {"2.5g", 1, 2500000}, {"1.2345K", 1, 1},
               {"1.23456K", 0, 0},  {"1.K", 0, 0},       {"K", 0, 0},          {"12x", 0, 0},
               {"0.0005M", 1, 1},   {"  7 kB", 1, 7}};
  for (const auto& c : cases) {
    uint32_t kb = 77;
    EXPECT_EQ(cbx_parse_amount(c.text, &kb), c.ok) << c.text;
    EXPECT_EQ(kb, c.ok ? c.kb : 77u) << c.text;  // untouched on failure
  }
}

TEST(Paths, CanonicalForms) {
  // A ".." at the root stays there, and after a bare drive it removes the drive too. canon writes
  // backslashes and an upper-case drive; br_canon writes slashes and leaves the case alone.
  struct Case {
    const char* in;
    const char* win;
    const char* slash;
  } cases[] = {{"c:/a//b/./c/../d/", "C:\\a\\b\\d", "c:/a/b/d"},
               {"c:\\..", "\\", "/"},
               {"/a/b/../../..", "\\", "/"},
               {"a/./b", "a\\b", "a/b"},
               {"", "\\", "/"},
               {"x:", "X:", "x:"}};
  char buf[256];
  for (const auto& c : cases) {
    EXPECT_STREQ(canon(c.in, buf), c.win) << c.in;
    EXPECT_STREQ(br_canon(c.in, buf), c.slash) << c.in;
  }
  // In place.
  strcpy(buf, "d:/x/../y");
  // Input and output may be the same buffer.
  EXPECT_STREQ(canon(buf, buf), "D:\\y");
  char drive[] = "e:\\";
  EXPECT_STREQ(convertDriveToUpper(drive), "E:\\");
}

TEST(Tokens, QuotesParenthesesAndSeparators) {
  char line[] = "a \"b c\" (d e)\n";
  int32_t n = 0;
  char** v = nullptr;
  ASSERT_EQ(tokenize(line, &n, &v, nullptr), nullptr);
  ASSERT_EQ(n, 4);
  // Quotes keep the blank inside a token, parentheses only separate, and the newline yields no
  // token.
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "b c");
  EXPECT_STREQ(v[2], "d");
  EXPECT_STREQ(v[3], "e");
  EXPECT_EQ(v[4], nullptr);
  // Freeing the vector is enough; the tokens are not freed one by one.
  free(v);
  char line2[] = "x,y 'q\\'t' \"unended";
  // Blanks still separate when "," is given as well. A backslash keeps a quote inside a token, and
  // a quote left open runs to the end of the line.
  ASSERT_EQ(tokenize(line2, &n, &v, ","), nullptr);
  ASSERT_EQ(n, 4);
  EXPECT_STREQ(v[0], "x");
  EXPECT_STREQ(v[1], "y");
  EXPECT_STREQ(v[2], "q't");
  EXPECT_STREQ(v[3], "unended");
  free(v);
  // More than the first vector's 100 tokens.
  std::string many;
  // 250 tokens force the vector to grow, and the last one shows that nothing was lost on the way.
  for (int i = 0; i < 250; ++i) many += "t" + std::to_string(i) + " ";
  ASSERT_EQ(tokenize(many.data(), &n, &v, nullptr), nullptr);
  EXPECT_EQ(n, 250);
  EXPECT_STREQ(v[249], "t249");
  free(v);
}

TEST(Paths, InstallationPlacesAreBuiltOnce) {
  std::string dir = find_cbxdir();
  EXPECT_EQ(std::string(find_cbxlogfile()), dir + "/logs/daemon.log");
  EXPECT_EQ(std::string(find_cbxsecuredir()), dir + "/tmp/sec");
  EXPECT_EQ(std::string(find_cbxdebugdir()), dir + "/debug");
  EXPECT_EQ(std::string(find_cbximcheck()), dir + "/mm/cbxim.prv");
  EXPECT_EQ(std::string(find_cbxresfile()), dir + "/res/cbx.res");
  EXPECT_EQ(std::string(find_jbconfigfile()), dir + "/jbconfig");
  // These compare pointers, not texts: repeated calls return the same string, so callers must not
  // free it.
  EXPECT_EQ(find_cbxlogfile(), find_cbxlogfile());
  EXPECT_EQ(find_cbxmmvoltmp(), find_cbxmmvoltmp());
}

TEST(Paths, OriginOfTheRunningProgram) {
  const char* o = find_origin("prog");
  ASSERT_NE(o, nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The origin is the program's directory with its closing slash.
  EXPECT_EQ(std::string(o), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_EQ(find_origin("prog"), o);
  // execpath finds this program next to itself, and gives other names back.
  std::string name = exe.substr(exe.rfind('/') + 1);
  char buf[4096];
  EXPECT_EQ(std::string(execpath(name.c_str(), buf, sizeof buf)), exe);
  const char* none = "no-such-program";
  // The very pointer passed in comes back, so a caller can use the result either way without a
  // null check.
  EXPECT_EQ(execpath(none, buf, sizeof buf), none);
  char small[8];
  // A path too long for the buffer also gives the name back, never a cut path.
  EXPECT_EQ(execpath(name.c_str(), small, sizeof small), name.c_str());
}

TEST(PathsChild, PrintOrigin) {
  // In a normal run this is skipped, since it would end the whole test program.
  if (!cbxtest::is_child()) GTEST_SKIP() << "run by Paths.PrintOriginEndsTheProcess";
  find_origin("prog");
  _exit(3);  // not reached with a value beginning with q
}

TEST(Paths, PrintOriginEndsTheProcess) {
  // Status 0 means find_origin ended the process itself; 3 means it returned and the child reached
  // its own _exit.
  EXPECT_EQ(cbxtest::rerun_self("PathsChild.*", {"CBX_PRINT_ORIGIN=quit"}), 0);
  EXPECT_EQ(cbxtest::rerun_self("PathsChild.*", {"CBX_PRINT_ORIGIN=yes"}), 3);
}

uint64_t slept_ms;
uint32_t fake_delay(uint32_t ms) {
  // Adds up, so a sleep split into several delays gives the same total.
  slept_ms += ms;
  return 0;
}

TEST(Files, RolloutRenamesGenerations) {
  ntshim::TempRoot root;
  std::string d = root.dir();
  auto write = [](const std::string& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); };
  // The sizes 2 MB, 1 and 2 bytes tell the files apart after renaming: each moves up one number,
  // and the log becomes 001.
  write(d + "/daemon.log", 2 << 20);
  write(d + "/daemon.001", 1);
  write(d + "/daemon.002", 2);
  EXPECT_EQ(rollout((d + "/daemon.log").c_str(), 1 << 20, 3), 1);
  EXPECT_FALSE(std::filesystem::exists(d + "/daemon.log"));
  EXPECT_EQ(std::filesystem::file_size(d + "/daemon.001"), 2u << 20);
  EXPECT_EQ(std::filesystem::file_size(d + "/daemon.002"), 1u);
  EXPECT_EQ(std::filesystem::file_size(d + "/daemon.003"), 2u);
  // No lock file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(d + "/daemon.lck"));
  // Small enough, or missing: nothing to do. Bad counts: EINVAL.
  write(d + "/small.log", 10);
  EXPECT_EQ(rollout((d + "/small.log").c_str(), 100, 3), 1);
  EXPECT_TRUE(std::filesystem::exists(d + "/small.log"));
  EXPECT_EQ(rollout((d + "/small.log").c_str(), 1, 1000), 0);
  EXPECT_EQ(errno, EINVAL);
  // With zero generations to keep, an oversized log is removed rather than renamed.
  EXPECT_EQ(rollout((d + "/small.log").c_str(), 1, 0), 1);
  EXPECT_FALSE(std::filesystem::exists(d + "/small.log"));
}

TEST(Files, MessageLogAndDirectories) {
  ntshim::TempRoot root;
  std::string d = root.dir();
  std::string log = d + "/msgs";
  char a0[] = "cbxlog", a1[] = "-f";
  std::string a2 = log;
  char* argv[] = {a0, a1, a2.data(), nullptr};
  // Each line of the text becomes a log line of its own. With no arguments given, %s must come out
  // as it stands.
  EXPECT_EQ(cbxlog(3, argv, nullptr, nullptr, "first\nsecond %s\r\n"), 0);
  std::ifstream f(log);
  std::string l1, l2, l3;
  std::getline(f, l1);
  std::getline(f, l2);
  // The closing line end must not produce a third, empty entry.
  EXPECT_FALSE(std::getline(f, l3));
  EXPECT_NE(l1.find(": first"), std::string::npos) << l1;
  EXPECT_NE(l2.find(": second %s"), std::string::npos) << l2;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // owner-only

  EXPECT_EQ(mkdirpath((d + "/a/b/c").c_str(), 0700), 1);
  EXPECT_TRUE(std::filesystem::is_directory(d + "/a/b/c"));
  // A directory that already exists counts as success, as does the empty path below. A plain file
  // in the way is an error.
  EXPECT_EQ(mkdirpath((d + "/a/b").c_str(), 0700), 1);
  std::ofstream(d + "/file") << "x";
  EXPECT_EQ(mkdirpath((d + "/file").c_str(), 0700), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(mkdirpath((d + "/file/below").c_str(), 0700), 0);
  EXPECT_EQ(mkdirpath("", 0700), 1);
}

TEST(Time, SnoozeAndTimeTexts) {
  hb_set_delay_func(fake_delay);
  slept_ms = 0;
  snooze(3);
  EXPECT_EQ(slept_ms, 3000u);
  hb_set_delay_func(nullptr);
  // 366 days after the epoch is January 2, 1971 in UTC. The spare day keeps the year at 1971 in
  // zones behind UTC too.
  char* t = ascii_timestr("%Y", 86400 * 366);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "1971");
  // An empty result is reported as null.
  EXPECT_EQ(ascii_timestr("", 0), nullptr);
}

TEST(EventLog, LongTextsAndMissingOnes) {
  ntshim::TempRoot root;
  // A missing text returns 1, while an empty or very long one returns 0.
  EXPECT_EQ(eventlog(nullptr, nullptr, "cbxd", 1, nullptr), 1);
  EXPECT_EQ(eventlog(nullptr, nullptr, "cbxd", 1, ""), 0);
  EXPECT_EQ(eventlog(nullptr, nullptr, "cbxd", 7, std::string(4500, 'e').c_str()), 0);
}

TEST(Prompt, ConfirmReadsYesOrNo) {
  struct Case {
    const char* input;
    int result;
  } cases[] = {{"yes\n", 1}, {"N\n", 0}, {"maybe\nY\n", 1}, {"", 0}};
  for (const auto& c : cases) {
    // Runs in a child, because it replaces standard input and closes stdout.
    int st = cbxtest::in_child([&] {
      int p[2];
      if (pipe(p) != 0) return false;
      (void)!write(p[1], c.input, strlen(c.input));
      // With the write end closed, reading past the input meets end of file, which counts as no.
      // That is the empty case; "maybe" is followed by another try.
      close(p[1]);
      dup2(p[0], 0);
      fclose(stdout);  // the prompt's complaint goes nowhere
      return confirm() == c.result;
    });
    EXPECT_EQ(st, 0) << c.input;
  }
}

}  // namespace
