// An operator at a terminal: the application's box shown through the
// terminal backend on a pseudo-terminal, the typed answer taken and logged.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;

TEST_F(AppFixture, BoxOnATerminalTakesTheTypedAnswer) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(0, TCSANOW, &t);
    }
    TerminalBackend term(0, 1);
    set_backend(&term);
    int a = app->MessageById(80, MB_YESNO | MB_ICONQUESTION, "D:\\s.ini");
    app->ShowStatus(14);
    app->CloseStatus();
    _exit(a == IDNO ? 0 : 1);
  }
  std::string screen;
  bool answered = false;
  while (true) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
    if (!answered && screen.find("? ") != std::string::npos) {
      ASSERT_EQ(write(master, "n\n", 2), 2);
      answered = true;
    }
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
  EXPECT_NE(screen.find("== Database Server Setup ==\r\nThe script file D:\\s.ini does not exist.\r\n"
                        "[Yes/No] (Enter: Yes)? "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("... Please wait..."), std::string::npos) << screen;
  EXPECT_EQ(Log(),
            "Database Server Setup log\n"
            "Message: The script file D:\\s.ini does not exist.\n"
            "Answer: No\n"
            "Status: Please wait...\n");
}
