// An operator at a terminal: the application's box shown through the
// terminal backend on a pseudo-terminal, the typed answer taken and logged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "testapp.h"
#include "ntest/pty.h"

using namespace dbsetup;
using namespace dbsetup::test;

TEST_F(AppFixture, BoxOnATerminalTakesTheTypedAnswer) {
  ntest::PtyRun r = ntest::run_on_pty(
      [&] {
        TerminalBackend term(0, 1);
        set_backend(&term);
        int a = app->MessageById(80, MB_YESNO | MB_ICONQUESTION, "D:\\s.ini");
        app->ShowStatus(14);
        app->CloseStatus();
        return a == IDNO ? 0 : 1;
      },
      {{"? ", "n\n"}}, 30000);
  const std::string& screen = r.screen;
  EXPECT_EQ(r.answered, 1u) << screen;
  EXPECT_EQ(r.status, 0) << screen;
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
