/*
 * Drives the framework's application object through its message boxes, log, status window, help
 * keys, wizard and command line, and then the text log by itself. AppFixture supplies the app, a
 * backend that records the boxes shown and a clock that records the sleeps, and Log() reads back
 * what was written. In silent mode boxes skip the backend and are answered and logged. Cases that
 * end the program, or work once per process, run in a child through EXPECT_EXIT.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "testapp.h"
#include "winhelpers.h"

using namespace dbsetup;
using namespace dbsetup::test;

TEST_F(AppFixture, SilentBoxIsLoggedWithItsDefaultAnswer) {
  app->SetSilent(true);
  EXPECT_EQ(app->MessageById(80, MB_ICONSTOP, "C:\\a.ini"), IDOK);
  EXPECT_EQ(app->MessageText("Keep %s?", MB_YESNO | MB_DEFBUTTON2, "it"), IDNO);
  EXPECT_TRUE(backend.transcript().empty());  // nothing shown
  EXPECT_EQ(Log(),
            "Database Server Setup log\n"
            "Message: The script file C:\\a.ini does not exist.\n"
            "Answer: OK\n"
            "Message: Keep it?\n"
            "Answer: No\n");
  EXPECT_EQ(app->m_logPath, dir + "/setup.log");
}

TEST_F(AppFixture, InteractiveBoxGoesToTheBackendWithTheStandardCaption) {
  EXPECT_EQ(app->MessageById(18, MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
  app->m_wording = 0;
  // Caption id 0xFFFF asks for the standard caption, which is just Setup while m_wording is 0; a
  // real id such as 1303 supplies its own.
  EXPECT_EQ(app->MessageWithCaption(nullptr, 0xFFFF, 81, MB_OK), IDOK);
  EXPECT_EQ(app->MessageWithCaption(nullptr, 1303, 1304, MB_YESNO), IDYES);
  ASSERT_EQ(backend.transcript().size(), 3u);
  EXPECT_EQ(backend.transcript()[0], "Database Server Setup: Do you want to continue? -> Cancel");
  EXPECT_TRUE(backend.transcript()[1].starts_with("Setup: Usage: dbsetup"));
  EXPECT_TRUE(backend.transcript()[2].starts_with("Cancel Setup: Do you want to stop"));
}

TEST_F(AppFixture, ResourceTextThatDoesNotFitItsArgumentsFallsBack) {
  auto lib = std::make_unique<ResourceFile>();
  // Text 80 wants a number and two strings but gets one string, so the built-in wording is used.
  // Text 12 fits its argument and is taken from the library. For 83 nothing fits and the
  // unformatted text is logged.
  ASSERT_TRUE(lib->Parse("instncrc 1\nstring 47 \"Cap\"\nstring 80 \"%d of %s %s\"\n"
                         "string 83 \"%s %s\"\nstring 12 \"Busy: %s\"\n"));
  app->SetResourceLibrary(std::move(lib));
  app->SetSilent(true);
  app->MessageById(80, MB_OK, "x.ini");
  app->MessageById(12, MB_OK, "C:\\dir");
  app->MessageById(83, MB_OK, 42);  // neither text takes a number
  const std::string log = Log();
  EXPECT_NE(log.find("The script file x.ini does not exist."), std::string::npos) << log;
  EXPECT_NE(log.find("Busy: C:\\dir"), std::string::npos) << log;
  EXPECT_NE(log.find("%s %s\n"), std::string::npos) << log;
}

TEST_F(AppFixture, SilentContinueQuestionsGoOnAndCancelIsRefused) {
  app->SetSilent(true);
  // The question is appended to the message and answered Yes, so a silent run goes on; the cancel
  // question is answered No to the same end.
  app->AskContinue(50, "C:\\data");
  app->AskContinueText("Disk %s is full.", "D:");
  EXPECT_FALSE(app->QueryCancel(nullptr));
  const std::string log = Log();
  EXPECT_NE(log.find("Message: The directory C:\\data could not be removed.\n\nDo you want to continue?\n"
                     "Answer: Yes\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Message: Disk D: is full.\n\nDo you want to continue?\nAnswer: Yes\n"),
            std::string::npos);
  EXPECT_NE(log.find("Message: Do you really want to cancel Setup?\nAnswer: No\n"), std::string::npos);
}

TEST_F(AppFixture, PercentSignsOfShownTextsAndArgumentsSurvive) {
  app->SetSilent(true);
  // The argument must not be treated as a format once it is in the message: "% d" would be read as
  // a conversion and "%%" would shrink to "%".
  app->AskContinue(50, "C:\\100% done");      // an argument holding a percent sign
  app->AskContinue(50, "C:\\a%%b");           // ... and a doubled one
  app->MessageText("Disk 100% full", MB_OK);  // no arguments: the text as it stands
  const std::string log = Log();
  EXPECT_NE(log.find("Message: The directory C:\\100% done could not be removed.\n\n"
                     "Do you want to continue?\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Message: The directory C:\\a%%b could not be removed.\n\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Message: Disk 100% full\nAnswer: OK\n"), std::string::npos) << log;
}

TEST_F(AppFixture, ContinueAnsweredNoEndsSetup) {
  struct NoBackend : SilentBackend {
    int message_box(const CWnd*, std::string_view, std::string_view, uint32_t) override { return IDNO; }
  } no;
  set_backend(&no);
  EXPECT_EXIT(app->AskContinue(18), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(Log().find("Answer: No\nSetup did not complete.\n"), std::string::npos) << Log();
}

TEST_F(AppFixture, ExitAndOutOfMemoryLogTheirEndLine) {
  // The exit code is 1 even for a completed set-up, so only the last log line tells success from
  // failure.
  EXPECT_EXIT(app->ExitSetup(true), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(Log().ends_with("Setup completed.\n")) << Log();
  app->SetSilent(true);
  EXPECT_EXIT(app->OutOfMemory(), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(Log().ends_with("Message: Setup has run out of memory and cannot continue.\n"
                              "Answer: OK\nSetup did not complete.\n"))
      << Log();
}

TEST_F(AppFixture, AllocationThatFailsWhileMemoryRunsOutEndsTheProgram) {
  // Memory exhausted: the message about it cannot be had either. The
  // allocator's handler must end the program rather than call itself again.
  struct Starved : TestApp {
    int SetupMessageBox(CWnd*, std::string_view, std::string_view, uint32_t) override {
      std::get_new_handler()();  // the next allocation fails as well
      return IDOK;
    }
  };
  // The fixture's app is destroyed in the child alone, leaving Starved the only application object
  // there. A handler without a guard would recurse until the stack ran out, and the child would
  // die of a signal instead of exiting with 1.
  EXPECT_EXIT(
      {
        app.reset();
        Starved s;
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(AppFixture, StatusTextsStayVisibleForOneAndAHalfSeconds) {
  app->ShowStatus(14);
  CsfwStatusDlg& st = StatusWindow();
  ASSERT_TRUE(st.IsWindow());
  EXPECT_TRUE(st.IsCentred());
  EXPECT_EQ(st.GetDlgItemText(1001), "Please wait...");
  clock.now += 400;
  app->ShowStatus(80, "x");  // too soon: waits out the rest of the first text's time
  ASSERT_EQ(clock.sleeps.size(), 1u);
  // 1500 - 400 = 1100 ms are left of the first text's time.
  EXPECT_EQ(clock.sleeps[0], 1100u);
  EXPECT_EQ(st.GetDlgItemText(1001), "The script file x does not exist.");
  SetStatusText("copying");
  EXPECT_EQ(st.GetDlgItemText(1002), "copying");
  EXPECT_TRUE(app->ShowStatusCancel(false));
  EXPECT_FALSE(st.GetDlgItem(IDCANCEL)->IsWindowVisible());
  app->CloseStatus();  // right after a new text: waits too
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[1], 1500u);
  EXPECT_FALSE(st.IsWindow());
  EXPECT_FALSE(app->ShowStatusCancel(true));
  clock.now += 5000;
  app->ShowStatus(14);
  app->CloseStatus();
  // The window was closed, so the new text had nothing to wait for; the third sleep comes from
  // closing it at once.
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_NE(Log().find("Status: Please wait...\nStatus: The script file x does not exist.\n"),
            std::string::npos);
}

TEST_F(AppFixture, StatusHoldSurvivesTheTickCounterWrapping) {
  clock.now = 0xFFFFFF00u;
  app->ShowStatus(14);
  // In 32 bits the counter is now 0x100, and 0x100 - 0xFFFFFF00 gives 0x200, which is 512; 1500 -
  // 512 leaves 988. Comparing the two times instead of taking their unsigned difference would fail
  // here.
  clock.now += 0x200;  // wrapped: 512 ms have passed
  app->CloseStatus();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 988u);
}

TEST_F(AppFixture, StatusWindowThatCannotBeMadeShowsAndLogsNothing) {
  // The layout of the status dialog comes from the resource library. Without a window no text is
  // logged, and the log lacks even its heading, which is written with the first line.
  app->SetResourceLibrary(nullptr);
  app->ShowStatus(14);
  EXPECT_FALSE(StatusWindow().IsWindow());
  EXPECT_EQ(Log(), "");
}

TEST_F(AppFixture, SilentStatusIsOnlyLogged) {
  app->SetSilent(true);
  app->ShowStatus(14);
  EXPECT_FALSE(StatusWindow().IsWindow());
  app->CloseStatus();
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(Log(), "Database Server Setup log\nStatus: Please wait...\n");
}

TEST_F(AppFixture, BoxWithAnotherOwnerClosesTheStatusWindow) {
  CWnd owner;
  owner.CreateWindow("Owner", nullptr, {});
  // The status window takes the active window as its owner and disables it while shown. The box
  // closes the status window first, which enables the owner again.
  CWnd::SetActiveWindow(&owner);
  app->ShowStatus(14);
  EXPECT_FALSE(owner.IsWindowEnabled());
  app->MessageById(18, MB_YESNO);
  EXPECT_FALSE(StatusWindow().IsWindow());
  EXPECT_TRUE(owner.IsWindowEnabled());
  CWnd::SetActiveWindow(nullptr);
}

TEST_F(AppFixture, HelpKeys) {
  struct Target : CWnd {
    intptr_t WindowProc(uint32_t msg, uintptr_t w, intptr_t l) override {
      if (msg == WM_SYSCOMMAND) got_w = w, got_l = l;
      return 0;
    }
    uintptr_t got_w = 0;
    intptr_t got_l = 0;
  } active;
  CWnd::SetActiveWindow(&active);
  MSG f1{nullptr, WM_KEYDOWN, VK_F1, 0, {7, 9}};
  EXPECT_FALSE(app->ProcessMessageFilter(0, &f1));  // plain F1: left for WM_HELP
  EXPECT_EQ(app->BaseFilterCalls(), 0);
  set_key_down(VK_SHIFT, true);
  EXPECT_TRUE(app->ProcessMessageFilter(0, &f1));
  EXPECT_TRUE(app->m_bHelpMode);
  EXPECT_EQ(active.got_w, SC_CONTEXTHELP);
  // The message's point is packed with y in the high word and x in the low: 9 * 65536 + 7 =
  // 589831.
  EXPECT_EQ(active.got_l, (9 << 16) | 7);
  set_key_down(VK_SHIFT, false);
  // Bit 30 of a key message says the key was already down, so a held F1 does not start help again.
  MSG repeat{nullptr, WM_KEYDOWN, VK_F1, 1 << 30, {}};
  EXPECT_FALSE(app->ProcessMessageFilter(0, &repeat));
  set_key_down(VK_CONTROL, true);
  EXPECT_FALSE(app->ProcessMessageFilter(0, &f1));
  set_key_down(VK_CONTROL, false);
  EXPECT_EQ(app->BaseFilterCalls(), 2);
  CWnd::SetActiveWindow(nullptr);
}

TEST_F(AppFixture, RunWizardEmptiesItsPageList) {
  EXPECT_TRUE(app->RunWizard());  // no pages: no wizard
  app->pages_to_add = 2;
  app->SetSilent(true);
  EXPECT_TRUE(app->RunWizard());
  EXPECT_EQ(app->PageCount(), 0u);
  app->pages_ok = false;
  EXPECT_FALSE(app->RunWizard());
}

TEST_F(AppFixture, StatusWindowOfAWizardPageGoesWithTheWizard) {
  // A page shows a status text and the wizard ends before it is closed:
  // the status window, owned by the wizard, goes with it.
  struct StatusPage : CWizardPage {
    StatusPage() : CWizardPage(8) {}
    bool OnSetActive() override {
      SfwApp()->ShowStatus(14);
      return CWizardPage::OnSetActive();
    }
  };
  struct PageApp : TestApp {
    bool GetPages(std::vector<std::unique_ptr<CWizardPage>>& pages) override {
      pages.push_back(std::make_unique<StatusPage>());
      return true;
    }
  };
  app.reset();
  auto pa = std::make_unique<PageApp>();
  auto lib = std::make_unique<ResourceFile>();
  ASSERT_TRUE(lib->Load(EnglishResourceFile()));
  pa->SetResourceLibrary(std::move(lib));
  EXPECT_TRUE(pa->RunWizard());
  EXPECT_FALSE(StatusWindow().IsWindow());
  // The status window object outlives the wizard and must not keep a pointer to its destroyed
  // window.
  EXPECT_EQ(StatusWindow().ParentWindow(), nullptr);
  pa->CloseStatus();  // nothing left to close
  CWnd main;
  ASSERT_TRUE(main.CreateWindow("Main", nullptr, {}));
  pa->m_pMainWnd = &main;
  // The wizard's window had been disabled for its status window; an owner
  // that someone else disabled stays so.
  main.EnableWindow(false);
  pa->ShowStatus(14);
  pa->CloseStatus();
  EXPECT_FALSE(main.IsWindowEnabled());
  main.EnableWindow(true);
  pa->ShowStatus(14);  // an enabled owner is disabled while the status shows
  EXPECT_FALSE(main.IsWindowEnabled());
  pa->CloseStatus();
  EXPECT_TRUE(main.IsWindowEnabled());
  // main is destroyed before pa, as locals go in reverse order, so the pointer has to be cleared
  // here.
  pa->m_pMainWnd = nullptr;
}

TEST_F(AppFixture, LogThatCannotBeOpenedSwitchesLoggingOff) {
  app->m_logPath = dir + "/missing/dir/setup.log";
  // The folder does not exist and is not created. The first failure sets m_logging to 0, and boxes
  // still get their default answers.
  EXPECT_FALSE(app->LogLine("x"));
  EXPECT_EQ(app->m_logging, 0);
  app->SetSilent(true);
  EXPECT_EQ(app->MessageById(18, MB_YESNO), IDYES);
}

namespace {

// The framework reads its command line once per process: each case in a child.
void ExpectCommandLine(TestApp& app, std::vector<std::string> args, bool allowed, bool ok,
                       bool silent, const std::string& script, const std::string& logged) {
  // The second read must return true even after a first that failed. The child exits with 0 when
  // all values match and 3 otherwise, so a failure does not say which one differed. An empty
  // logged text is found in any log and checks nothing.
  EXPECT_EXIT(
      {
        app.SetCommandLine(args);
        app.AllowSilent(allowed);
        bool r = app.ReadCommandLine();
        bool second = app.ReadCommandLine();
        std::string log = Slurp(app.m_logPath);
        bool good = r == ok && second && app.IsSilent() == silent && app.GetScriptFile() == script &&
                    log.find(logged) != std::string::npos;
        std::exit(good ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST_F(AppFixture, FrameworkCommandLine) {
  const std::string script = dir + "/s.ini";
  WriteFile(script, "[server instance]\n");
  // An unknown option is skipped, and -S means the same as -s.
  ExpectCommandLine(*app, {"-x", "-S", script}, true, true, true, script, "");
  ExpectCommandLine(*app, {"-s", script}, false, true, false, "", "");
  ExpectCommandLine(*app, {"-s"}, true, false, true, "", "Message: Usage: dbsetup");
  ExpectCommandLine(*app, {"-s", dir + "/none.ini"}, true, false, true, "",
                    "Message: The script file " + dir + "/none.ini does not exist.\nAnswer: OK\n");
}

TEST(TextLog, DefaultPathAndSafeOpening) {
  char tmpl[] = "/tmp/dbsetup-log.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  setenv("TMPDIR", d.c_str(), 1);
  EXPECT_EQ(CsfwTextLog::DefaultPath(), d + "/setup_sfwapp.log");
  {
    CsfwTextLog log;
    // Write opens the log at the default path if Open was not called; its second argument says
    // whether a newline follows.
    ASSERT_TRUE(log.Write("one", 1));
    EXPECT_EQ(log.GetPath(), d + "/setup_sfwapp.log");
    struct stat st;
    ASSERT_EQ(stat(log.GetPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  CsfwTextLog again;
  ASSERT_TRUE(again.Open());
  again.Write("two", 0);
  again.Close();
  EXPECT_EQ(Slurp(d + "/setup_sfwapp.log"), "one\ntwo");
  unsetenv("TMPDIR");

  // The target does not exist, and an ordinary open with creation would make it through the link.
  ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link.log").c_str()), 0);
  CsfwTextLog l1;
  EXPECT_FALSE(l1.Open((d + "/link.log").c_str()));  // never through a link
  WriteFile(d + "/other.log", "x");
  ASSERT_EQ(link((d + "/other.log").c_str(), (d + "/hard.log").c_str()), 0);
  CsfwTextLog l2;
  EXPECT_FALSE(l2.Open((d + "/hard.log").c_str()));  // a second name of some file
  // Only root can give a file to another owner, so other accounts skip this case.
  if (geteuid() == 0) {
    WriteFile(d + "/foreign.log", "");
    ASSERT_EQ(chown((d + "/foreign.log").c_str(), 12345, 12345), 0);
    CsfwTextLog l3;
    EXPECT_FALSE(l3.Open((d + "/foreign.log").c_str()));
  }
  WriteFile(d + "/wide.log", "");
  chmod((d + "/wide.log").c_str(), 0666);
  CsfwTextLog l4;
  // A log of one's own with wider rights is accepted and narrowed to 0600, not refused.
  ASSERT_TRUE(l4.Open((d + "/wide.log").c_str()));
  struct stat st;
  ASSERT_EQ(stat((d + "/wide.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A pipe put where the log goes is refused at once; opening it must not
  // wait for a reader (the alarm only ends a child that would hang).
  const std::string fifo = d + "/fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Exit code 0 stands for a refused open. A child ended by the alarm dies of a signal and fails
  // the test.
  EXPECT_EXIT(
      {
        alarm(20);
        CsfwTextLog l5;
        _exit(l5.Open(fifo.c_str()) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(system(("rm -rf '" + d + "'").c_str()), 0);
}
