// postora -f started where it cannot serve: every failure names the path
// and the cause. The program runs as a child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

namespace {

struct PostoraRun {
  pid_t pid = -1;
  int err = -1;  // the program's standard error
  ~PostoraRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      ntshim::test::wait_child(pid, "postora");
    }
    if (err >= 0) close(err);
  }
  // The exit code once it ended (its output read to the end first).
  int finish(std::string* out) {
    *out = ntshim::test::read_to_end(err, "postora's standard error");
    int code = ntshim::test::child_exit_code(pid, "postora");
    pid = -1;
    return code;
  }
  // Reads standard error until `text` shows; false after the deadline.
  bool wait_for(const std::string& text, std::string* seen) {
    while (seen->find(text) == std::string::npos) {
      char buf[512];
      ssize_t n = ntshim::test::read_within(err, buf, sizeof buf, "postora's standard error");
      if (n <= 0) return false;
      seen->append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// Starts postora -f with the shim root `root` in the directory `cwd`, as
// user nobody when `as_nobody`.
void start(PostoraRun& r, const std::string& root, const std::string& cwd = "/", bool as_nobody = false) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  r.pid = fork();
  if (r.pid == 0) {
    dup2(p[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    setenv("NTSHIM_ROOT", root.c_str(), 1);
    setenv("NTSHIM_SYSLOG", "0", 1);
    execl(POSTORA_PROGRAM, POSTORA_PROGRAM, "-f", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  r.err = p[0];
}

std::string socket_of(const std::string& root) { return root + "/run/pipes/vantorpostora"; }

}  // namespace

TEST(PostoraStartup, RootThatIsAFile) {
  ntshim::TempRoot tmp;
  std::string file = tmp.dir() + "/plain";
  std::ofstream(file) << "x";
  PostoraRun r;
  start(r, file);
  std::string out;
  EXPECT_EQ(r.finish(&out), 1);
  EXPECT_NE(out.find(file + " is not a directory"), std::string::npos) << out;
}

TEST(PostoraStartup, RootThatIsNotWritable) {
  ntshim::TempRoot tmp;
  std::string dir = tmp.dir() + "/ro";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Root may write anywhere: then the program runs as another user.
  bool as_nobody = geteuid() == 0;
  if (as_nobody) ASSERT_EQ(chmod(tmp.dir().c_str(), 0755), 0);
  else ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  PostoraRun r;
  start(r, dir, "/", as_nobody);
  std::string out;
  EXPECT_EQ(r.finish(&out), 1);
  EXPECT_NE(out.find(dir + "/eventlog: Permission denied"), std::string::npos) << out;
  chmod(dir.c_str(), 0755);
}

TEST(PostoraStartup, SecondInstance) {
  ntshim::TempRoot tmp;
  PostoraRun first;
  start(first, tmp.dir());
  std::string seen;
  ASSERT_TRUE(first.wait_for("serving", &seen)) << seen;
  PostoraRun second;
  start(second, tmp.dir());
  std::string out;
  EXPECT_EQ(second.finish(&out), 1);
  EXPECT_NE(out.find("another server already serves the pipe at " + socket_of(tmp.dir())), std::string::npos)
      << out;
  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.finish(&out), 0);
}

// A relative root is taken from the directory the program started in.
TEST(PostoraStartup, RelativeRootIsMadeAbsolute) {
  ntshim::TempRoot tmp;
  PostoraRun r;
  start(r, "rel/root", tmp.dir());
  std::string seen;
  ASSERT_TRUE(r.wait_for("serving", &seen)) << seen;
  std::string sock = socket_of(tmp.dir() + "/rel/root");
  EXPECT_NE(seen.find(" at " + sock), std::string::npos) << seen;
  struct stat st;
  EXPECT_EQ(stat(sock.c_str(), &st), 0) << sock;
  kill(r.pid, SIGTERM);
  std::string out;
  EXPECT_EQ(r.finish(&out), 0);
}
