/*
 * Checks how messages are prefixed, tagged and routed, how streams are classed as user or UTF-8
 * streams, and how standard output and the console are opened. Much of what is tested is
 * process-wide state: the program name, Debug, the time stamp switch, the output function and
 * Mast_flag. Tests therefore set what they depend on and put switches back before they end.
 * Printed text is read back through Capture, while redirection of the real descriptors is tried in
 * forked children.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace {

using hbtest::Capture;

TEST(Myname, Forms) {
  struct Case {
    const char* in;
    const char* expect;
  };
  // The directory goes at either kind of slash and the rest is cut at the first dot. Names wholly
  // in capitals become lower case, mixed case stays, and the result ends after 29 characters.
  const Case cases[] = {
      {"C:\\prog\\SAVEGRP.EXE", "savegrp"},
      {"MyTool.exe", "MyTool"},
      {"/usr/local/bin/savefs", "savefs"},
      {"UPPER", "upper"},
      {"tool.EXE.bak", "tool"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012"},
  };
  for (const auto& c : cases) {
    setMyname(c.in);
    EXPECT_STREQ(getMyname(), c.expect) << c.in;
  }
  setMyname("");
  EXPECT_EQ(std::string(getMyname()), "(pid " + std::to_string(getpid()) + ")");
  setMyname(nullptr);
  EXPECT_EQ(std::string(getMyname()), "(pid " + std::to_string(getpid()) + ")");
}

TEST(Printing, PrefixAndSuffixes) {
  setMyname("prog");
  {
    Capture cap;
    // The bracketed tag sits in the middle of the format. printerr moves it to the end of the
    // line, ahead of the newline, while printinfo drops it; both close the gap it leaves.
    printerr("open failed [I08T] for %s\n", "a");
    EXPECT_EQ(Capture::err(), "prog: open failed for a [I08T]\n");
  }
  {
    Capture cap;
    printinfo("open failed [I08T] for %s\n", "a");
    EXPECT_EQ(Capture::out(), "prog: open failed for a\n");
    EXPECT_EQ(Capture::err(), "");
  }
}

TEST(Printing, Diagnostics) {
  setMyname("prog");
  Capture cap;
  Debug = 0;
  // A level above Debug prints nothing and returns 0; a level equal to Debug is printed.
  EXPECT_EQ(hb_dprintf(1, "x\n"), 0);
  EXPECT_EQ(Capture::err(), "");
  hb_dprintf(0, "x\n");
  EXPECT_EQ(Capture::err(), "prog: Diagnostic: x\n");
  Capture::err().clear();
  Debug = 2;
  hb_dprintf(2, "level %d [I08T] y\n", 2);
  Debug = 0;
  EXPECT_EQ(Capture::err(), "prog: level 2 y [I08T]\n");
}

TEST(Printing, TimeStamps) {
  setMyname("prog");
  Capture cap;
  EXPECT_EQ(print_timestamps(1), 1);
  printinfo("hello\n");
  // Switched off before the checks, because a failing ASSERT leaves the test at once and later
  // tests would print time stamps.
  print_timestamps(0);
  const std::string& o = Capture::out();
  // "<date> <time> prog: hello\n"
  ASSERT_GT(o.size(), 20u);
  // The expected tail is 13 characters long. The size check above keeps the subtraction from
  // wrapping below zero.
  EXPECT_EQ(o.substr(o.size() - 13), " prog: hello\n") << o;
  EXPECT_EQ(o[2], '/') << o;
}

int fake_f(FILE*, const char*, va_list) { return 1; }
int fake_g(FILE*, const char*, va_list) { return 2; }

// A thread's error messages held in a sink: their text without the prefix,
// nothing on standard error; other threads and the thread once the sink is
// cleared print as before.
TEST(Printing, ThreadSinkHoldsThatThreadsErrors) {
  Capture cap;
  setMyname("prog");
  std::vector<std::string> held;
  hb_set_thread_sink([](void* ctx, const char* text) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text); },
                     &held);
  printerr("bad %s %d\n", "section", 7);
  // This thread runs and is joined while the sink is still set, which shows that the sink belongs
  // to the thread that set it and not to the process.
  std::thread other([] { printerr("other\n"); });
  other.join();
  hb_set_thread_sink(nullptr, nullptr);
  printerr("after\n");
  EXPECT_EQ(held, (std::vector<std::string>{"bad section 7\n"}));
  EXPECT_EQ(Capture::err(), "prog: other\nprog: after\n");
}

TEST(Printing, ReplaceableOutputFunction) {
  // set_vfprintf returns the function it replaces, so each check below reads the effect of the
  // step before it. The original is kept to be put back at the end.
  vfprintf_fn orig = set_vfprintf(fake_f);
  EXPECT_EQ(set_vfprintf(fake_g), fake_f);
  EXPECT_EQ(vdfprintf(stdout, "abc"), 2);
  unset_vfprintf();
  EXPECT_EQ(set_vfprintf(fake_g), static_cast<vfprintf_fn>(vfprintf));
  // Installing vfprintf itself clears the function.
  EXPECT_EQ(set_vfprintf(static_cast<vfprintf_fn>(vfprintf)), fake_g);
  EXPECT_EQ(set_vfprintf(orig), static_cast<vfprintf_fn>(vfprintf));
  set_vfprintf(orig);
}

TEST(Printing, UserVfprintfCutsAtBuffer) {
  Capture cap;
  std::string big(20000, 'y');
  auto call = [](FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = user_vfprintf(fp, fmt, ap, 0);
    va_end(ap);
    return r;
  };
  call(stdout, "%s [I08T]", big.c_str());
  // The formatted text is 20007 characters long, so the cut falls inside the run of y's and the
  // tag is lost with the rest.
  EXPECT_EQ(Capture::out().size(), 12287u);
  Capture::out().clear();
  call(stdout, "a [I08T] b\n");
  EXPECT_EQ(Capture::out(), "a b\n");
}

TEST(Streams, DescriptorList) {
  // Mast_flag is 0: every descriptor is a user stream unless listed.
  ASSERT_EQ(Mast_flag, 0);
  EXPECT_EQ(is_user_fd(1), 1);
  utf8_fd(1);
  EXPECT_EQ(is_user_fd(1), 0);
  // Takes descriptor 1 off the list again. Otherwise the loop below would find only nine free
  // places and 109 would not be recorded.
  user_fd(1);
  EXPECT_EQ(is_user_fd(1), 1);
  for (int fd = 100; fd < 110; ++fd) utf8_fd(fd);
  utf8_fd(110);  // the eleventh is not recorded
  EXPECT_EQ(is_user_fd(109), 0);
  EXPECT_EQ(is_user_fd(110), 1);
  for (int fd = 100; fd < 110; ++fd) user_fd(fd);
  EXPECT_EQ(is_user_fd(105), 1);
  // With Mast_flag set the meaning is reversed.
  Mast_flag = 1;
  EXPECT_EQ(is_user_fd(5), 0);
  // Now the list names the user streams, so user_fd adds an entry and utf8_fd removes it, which
  // leaves the list empty for later tests.
  user_fd(5);
  EXPECT_EQ(is_user_fd(5), 1);
  utf8_fd(5);
  EXPECT_EQ(is_user_fd(5), 0);
  Mast_flag = 0;
}

TEST(Streams, LinesAndPuts) {
  ntshim::TempRoot root;
  std::string f = root.dir() + "/lines";
  std::ofstream(f) << "first line\nsecond \xC3\xA9\n";
  FILE* fp = std::fopen(f.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[64];
  EXPECT_STREQ(vdfgets(buf, sizeof buf, fp), "first line\n");
  // buf has only 64 bytes, so this relies on the call being refused before anything is stored. The
  // next read still gets the second line, so the refusal consumes no input.
  EXPECT_EQ(vdfgets(buf, 20000, fp), nullptr);  // a user stream refuses such a size
  EXPECT_STREQ(vdfgets(buf, sizeof buf, fp), "second \xC3\xA9\n");
  EXPECT_EQ(vdfgets(buf, sizeof buf, fp), nullptr);
  std::fclose(fp);

  FILE* out = std::fopen((root.dir() + "/puts").c_str(), "w");
  vdfputs("text [I08T] end", out);
  utf8_fp(out);
  vdfputs(" raw [I08T]", out);
  // The mark is undone while the stream is still open, since the pointer may not be used after
  // fclose.
  user_fp(out);
  std::fclose(out);
  std::ifstream in(root.dir() + "/puts");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "text end raw [I08T]");
}

TEST(Streams, SetupStdfdsAppendsOwnerOnly) {
  ntshim::TempRoot root;
  std::string f = root.dir() + "/log";
  std::ofstream(f) << "old\n";
  // setup_stdfds redirects the standard output and error of the whole process, so it runs in a
  // child and the test's own output stays where it was.
  pid_t pid = fork();
  if (pid == 0) {
    if (setup_stdfds(f.c_str()) != 0) _exit(1);
    std::printf("out\n");
    // _exit does not flush stdio buffers, and without the flush "out" would be lost, as standard
    // error is written directly.
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    _exit(0);
  }
  EXPECT_EQ(ntshim::test::child_exit_code(pid), 0);
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "old\nout\nerr\n");
  EXPECT_EQ(setup_stdfds((root.dir() + "/no/such/dir/log").c_str()), -1);
  std::string n = root.dir() + "/new";
  pid = fork();
  if (pid == 0) _exit(setup_stdfds(n.c_str()) == 0 ? 0 : 1);
  EXPECT_EQ(ntshim::test::child_exit_code(pid), 0);
  struct stat sb;
  ASSERT_EQ(stat(n.c_str(), &sb), 0);
  // The file did not exist before, so these are the permissions it was created with; the mask
  // removes the file type bits.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(Console, IsTheTerminal) {
  FILE *in = nullptr, *out = nullptr;
  int r = open_console(&in, &out);
  // Opening /dev/tty directly tells whether this run has a controlling terminal, and so which
  // result open_console should have given.
  int fd = open("/dev/tty", O_RDWR);
  if (fd < 0) {
    EXPECT_EQ(r, -1);  // no controlling terminal here
  } else {
    close(fd);
    EXPECT_EQ(r, 0);
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
  }
  close_console();
}

}  // namespace
