// An operator at a terminal: the application's box shown through the
// terminal backend on a pseudo-terminal, the typed answer taken and logged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include "ntest/command.h"
#include "ntest/pty.h"
#include "ntshim/names.h"
#include "regkey.h"
#include "testapp.h"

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

// The program itself, started without a mode switch on a terminal, answered
// by a Python script through a pty: the installation type is a numbered
// choice of the radio group, the instance one of the list box's entries;
// an instance of another version is refused with 1505, the question 1506
// defaults to Cancel and keeps the dialog (the choices stay as made), and
// Cancel ends the program without a result file.
TEST_F(AppFixture, TheProgramsStartUpChoiceOnATerminal) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "/bin' '" + dir + "/msg/en_us/04e4' && cp '" DBSETUP_PROGRAM "' '" + dir +
                    "/bin/dbsetup' && cp '" + EnglishResourceFile() + "' '" + dir + "/msg/en_us/04e4/'")
                       .c_str()),
            0);
  ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/security"));
  WriteFile(root.dir() + "/security/network", "computer=WS1\n");
  for (const char* name : {"ol_old", "ol_same"}) {
    for (const std::string& key : {std::string("Software^DALTRIX^Vantor^") + name,
                                  std::string("Software^DALTRIX^Vantor^") + name + "^Environment"}) {
      CsfwRegKey k;
      ASSERT_EQ(k.Open(key, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
      if (key.find("Environment") == std::string::npos)
        ASSERT_EQ(k.SetString("VERSION", name[3] == 's' ? "7.30.TC9" : "7.20.UC1"), 0);
      else
        ASSERT_EQ(k.SetString("DALTRIXDIR", dir.c_str()), 0);
    }
  }
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"  1) Typical installation  <\r\n  2) Compact installation\r\n  3) Custom installation\r\n", ""},
      {"Choose 1-3 [1]: ", "3"},
      {"Installed server instances:\r\n  1) ol_old\r\n  2) ol_same\r\n", ""},
      {"Choose 1-2 [none]: ", "ol_old"},
      {"1) Create  2) Remove  3) Cancel  (Enter: Remove)? ", ""},
      {"cannot be removed here.\r\n[OK] (Enter: OK)? ", ""},
      {"  3) Custom installation  <\r\n", ""},
      {"Choose 1-3 [3]: ", ""},
      {"  1) ol_old  <\r\n", ""},
      {"Choose 1-2 [1]: ", "2"},
      {"(Enter: Remove)? ", ""},
      {"with all its files?\r\n[OK/Cancel] (Enter: Cancel)? ", ""},
      {"Choose 1-3 [3]: ", ""},
      {"Choose 1-2 [2]: ", ""},
      {"(Enter: Remove)? ", "3"},
  };
  std::string file;
  for (const auto& [prompt, answer] : steps) {
    if (prompt.back() == '\n') continue;  // shown texts are checked on the screen below
    const size_t nl = prompt.rfind('\n');  // a prompt's last line
    file += (nl == std::string::npos ? prompt : prompt.substr(nl + 1)) + "\t" + answer + "\n";
  }
  WriteFile(dir + "/steps", file);
  const std::string env = "TMPDIR='" + dir + "' NTSHIM_ROOT='" + root.dir() + "' ";
  const ntest::Result r =
      ntest::run(env + "python3 '" DBSETUP_TEST_DIR "/answer_on_pty.py' '" + dir + "/steps' '" + dir + "/bin/dbsetup'", 60);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nanswered 11\nexit 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  // The shown texts, in order, as the program wrote them (CR LF read as LF).
  size_t at = 0;
  for (const auto& [prompt, answer] : steps) {
    std::string shown = prompt;
    for (size_t p; (p = shown.find("\r\n")) != std::string::npos;) shown.erase(p, 1);
    const size_t found = r.out.find(shown, at);
    ASSERT_NE(found, std::string::npos) << shown << "\n" << r.out;
    at = found + shown.size();
  }
  EXPECT_NE(access((dir + "/bin/result.-0-").c_str(), F_OK), 0) << "no result file after Cancel";
  const std::string log = Slurp(dir + "/dbsetup.log");
  const size_t refused = log.find("cannot be removed here.\nAnswer: OK\n");
  const size_t asked = log.find("with all its files?\nAnswer: Cancel\n");
  EXPECT_NE(refused, std::string::npos) << log;
  EXPECT_NE(asked, std::string::npos) << log;
  EXPECT_LT(refused, asked) << log;
}
