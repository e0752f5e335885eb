/*
 * Exercises the two backends, the default answers they fall back on, and the ownership rules of
 * windows. Dialog tests hand templates over through a global template source, install a backend on
 * the stack and read the result from DoModal, while box tests call message_box directly. Where a
 * terminal is needed, the body runs in a child on a pseudo-terminal with scripted answers, and the
 * parent sees just its exit code and screen text. End-of-input cases use pipes instead. Template
 * source and backend are global state, so the fixture puts both back after each of its tests.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <memory>

#include "ntshim/ui/afx.h"
#include "ntshim/ui/backend.h"
#include "ntest/pty.h"

using namespace ntshim::ui;

// The low four bits choose the button set and the 0xF00 bits the position in it. MB_YESNOCANCEL |
// MB_DEFBUTTON2 is 0x103: set 3, second button, so IDNO. A position the set does not have (MB_OK
// with button 2) and an unknown set (0x6) both give IDOK, and icon bits change nothing.
TEST(DefaultAnswer, FollowsTheDefaultButtonOfEachType) {
  struct Case {
    uint32_t type;
    int answer;
  } cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_DEFBUTTON2, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_ABORTRETRYIGNORE, IDABORT},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
      {MB_YESNOCANCEL | MB_ICONQUESTION, IDYES},
      {MB_YESNOCANCEL | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_YESNO | MB_ICONEXCLAMATION, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_RETRYCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {0x6, IDOK},
  };
  for (const auto& c : cases) EXPECT_EQ(default_answer(c.type), c.answer) << std::hex << c.type;
}

namespace {

// The default control has id 4, which is not the first control and not IDOK, so a backend that
// simply took the first control or answered 1 would be noticed.
DialogTemplate retry_template() {
  DialogTemplate t;
  t.id = 7;
  t.caption = "Retry";
  t.controls = {{1001, "text", "File busy", {}},
                {4, "defbutton", "Retry", {}},
                {1009, "button", "Skip", {}},
                {1010, "button", "Skip all", {}}};
  return t;
}

struct Templates : ::testing::Test {
  DialogTemplate t = retry_template();
  void SetUp() override {
    // The source hands out a pointer to the fixture's own template, so it may be used only while
    // the fixture lives. Any id but 7 gives null, which stands for a template that does not exist.
    set_template_source([this](int id) { return id == 7 ? &t : nullptr; });
  }
  void TearDown() override {
    set_template_source(nullptr);
    // The backend is not owned and the tests keep theirs on the stack, so a pointer left set here
    // would dangle in the next test.
    set_backend(nullptr);
  }
};

struct ButtonDlg : CDialog {
  ButtonDlg() : CDialog(7) {}
  // Ends the dialog with the id of the chosen control, so DoModal's result shows directly which
  // control the backend took.
  void OnCommand(int id) override { EndDialog(id); }
};

}  // namespace

TEST_F(Templates, SilentBackendTakesTheDefaultControl) {
  SilentBackend silent;
  set_backend(&silent);
  ButtonDlg d;
  EXPECT_EQ(d.DoModal(), 4);
  EXPECT_FALSE(d.IsWindow());
  EXPECT_EQ(silent.message_box(nullptr, "Go on?", "Setup", MB_YESNO | MB_DEFBUTTON2), IDNO);
  // The dialog run and the direct box call add one line each, so the box is at index 1.
  ASSERT_EQ(silent.transcript().size(), 2u);
  EXPECT_EQ(silent.transcript()[1], "Setup: Go on? -> No");
  CDialog missing(99);
  // No template has id 99, so DoModal must fail with -1 instead of asking the backend.
  EXPECT_EQ(missing.DoModal(), -1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SilentBackend logged(fds[1]);
  EXPECT_EQ(logged.message_box(nullptr, "Bad\x1b]0;x", "Cap", MB_RETRYCANCEL), IDRETRY);
  // With the write end closed, a missing log line makes the read return 0 and the test fail;
  // otherwise it would block.
  close(fds[1]);
  char buf[64] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "Cap: Bad?]0;x -> Retry\n");
  close(fds[0]);
}

namespace {

// Runs body in a child on a pseudo-terminal and types one answer after
// each prompt ("? "); returns the child's exit code and what it printed.
int run_on_pty(const std::function<int()>& body, std::vector<std::string> answers,
               std::string& screen) {
  std::vector<std::pair<std::string, std::string>> script;
  // Each answer waits for the next "? ", so the number of answers must match the number of prompts
  // the body shows.
  for (const auto& a : answers) script.emplace_back("? ", a + "\n");
  ntest::PtyRun r = ntest::run_on_pty(body, script, 30000);
  screen = r.screen;
  return r.status;
}

}  // namespace

TEST(TerminalBackend, ShowsABoxAndTakesTheTypedAnswer) {
  struct Case {
    std::vector<std::string> typed;
    int answer;
  } cases[] = {
      {{"y"}, IDYES},
      {{"No"}, IDNO},
      {{""}, IDNO},  // Enter takes the default button
      {{"maybe", "YES"}, IDYES},
  };
  for (const auto& c : cases) {
    std::string screen;
    int rc = run_on_pty(
        [] {
          // Descriptors 0 and 1 are the pseudo-terminal here, because the body runs in the child.
          // The returned answer becomes the exit code, which works as IDOK to IDNO are small.
          TerminalBackend t(0, 1);
          return t.message_box(nullptr, "Disk full\x1b[2J\nContinue?", "Set-up",
                               MB_YESNO | MB_DEFBUTTON2);
        },
        c.typed, screen);
    EXPECT_EQ(rc, c.answer) << screen;
    EXPECT_NE(screen.find("== Set-up =="), std::string::npos);
    EXPECT_NE(screen.find("Disk full?[2J"), std::string::npos) << "escape shown raw";
    EXPECT_NE(screen.find("[Yes/No] (Enter: No)? "), std::string::npos);
  }
}

TEST_F(Templates, OwnedDialogsGoWithTheirOwner) {
  CWnd owner;
  ASSERT_TRUE(owner.CreateWindow("Wizard", nullptr, {}));
  CDialog status(7), other(7);
  ASSERT_TRUE(status.Create(&owner));
  ASSERT_TRUE(other.Create(nullptr));
  EXPECT_TRUE(owner.DestroyWindow());
  EXPECT_FALSE(status.IsWindow());  // destroyed with its owner
  EXPECT_TRUE(other.IsWindow());    // not owned: stays
  EXPECT_EQ(status.ParentWindow(), &owner);
  {
    auto gone = std::make_unique<CWnd>();
    ASSERT_TRUE(gone->CreateWindow("Page", nullptr, {}));
    ASSERT_TRUE(status.Create(gone.get()));
  }
  EXPECT_FALSE(status.IsWindow());  // its owner was deleted
  EXPECT_EQ(status.ParentWindow(), nullptr);
  // Dialogs owning each other are destroyed once each.
  CDialog a(7), b(7);
  ASSERT_TRUE(a.Create(&b));
  ASSERT_TRUE(b.Create(&a));
  // a and b own each other, so destroying a reaches b, whose owned window is a again; the walk
  // must end there and not recurse for ever.
  EXPECT_TRUE(a.DestroyWindow());
  EXPECT_FALSE(a.IsWindow());
  EXPECT_FALSE(b.IsWindow());
}

TEST(TerminalBackend, PumpTakesTypedKeysAndNotesTheEndOfInput) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const int out = open("/dev/null", O_WRONLY);
  TerminalBackend term(in[0], out);
  EXPECT_FALSE(term.input_pending());
  // Two full lines are written, and a single pump must take both, or input would still be pending
  // afterwards.
  ASSERT_EQ(write(in[1], "ab\ncd\n", 6), 6);
  EXPECT_TRUE(term.input_pending());
  term.pump();
  EXPECT_FALSE(term.input_pending());  // taken away: not pending for ever
  close(in[1]);
  EXPECT_TRUE(term.input_pending());  // the end shows as something to read ...
  term.pump();
  EXPECT_FALSE(term.input_pending());  // ... once
  // The end of input was noted by the earlier pump, so the box gets no answer and takes its second
  // button, No.
  EXPECT_EQ(term.message_box(nullptr, "t", "c", MB_YESNO | MB_DEFBUTTON2), IDNO);
  close(in[0]);
  close(out);
}

TEST_F(Templates, TerminalBackendRunsADialogAndShowsStatusLines) {
  std::string screen;
  int rc = run_on_pty(
      [this] {
        TerminalBackend term(0, 1);
        set_backend(&term);
        DialogTemplate status{8, "Status", {}, {{1001, "text", "", {}}, {1002, "text", "", {}}}};
        // Replaces the fixture's source inside the child, since this test needs the status
        // template 8 beside the dialog template 7.
        set_template_source([&](int id) { return id == 7 ? &t : id == 8 ? &status : nullptr; });
        CDialog st(8);
        st.Create(nullptr);
        st.SetDlgItemText(1001, "Copying files");
        st.UpdateWindow();
        ButtonDlg d;
        // 1010 would be cut to 242 as an exit code, so the comparison is made in the child and
        // only success or failure is returned.
        return d.DoModal() == 1010 ? 0 : 1;  // exit codes hold 8 bits
      },
      {"3"}, screen);
  EXPECT_EQ(rc, 0) << screen;
  EXPECT_NE(screen.find("... Copying files"), std::string::npos) << screen;
  // The text control gets no number, so the typed 3 means the third button, Skip all, with id
  // 1010.
  EXPECT_NE(screen.find("1) Retry  2) Skip  3) Skip all  (Enter: Retry)? "), std::string::npos)
      << screen;
}

TEST(TerminalBackend, EndOfInputTakesTheDefault) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the only write end at once makes the first read report the end of input.
  close(fds[1]);
  int out = open("/dev/null", O_WRONLY);
  TerminalBackend t(fds[0], out);
  EXPECT_EQ(t.message_box(nullptr, "x", "c", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
  close(fds[0]);
  close(out);
}

TEST(Windows, ActiveWindowTopLevelsAndControls) {
  CWnd a, b;
  a.CreateWindow("Vantor Setup", nullptr, {0, 0, 100, 50});
  b.CreateWindow("Other", &a, {});
  auto tops = CWnd::TopLevelWindows();
  // b has a as its owner and therefore does not count as a top-level window.
  ASSERT_EQ(tops.size(), 1u);
  EXPECT_EQ(tops[0], &a);
  EXPECT_EQ(a.GetClientRect(), (Rect{0, 0, 100, 50}));
  a.AddControl({1002, "text", "x", {}});
  a.SetDlgItemText(1002, "detail");
  EXPECT_EQ(a.GetDlgItemText(1002), "detail");
  EXPECT_EQ(a.GetDlgItemText(5), "");
  CWnd::SetActiveWindow(&a);
  a.DestroyWindow();
  // Destroying the active window must clear the active pointer, or it would go on naming a window
  // that is gone.
  EXPECT_EQ(CWnd::GetActiveWindow(), nullptr);
  EXPECT_TRUE(CWnd::TopLevelWindows().empty());
}
