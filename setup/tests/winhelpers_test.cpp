#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "ntshim/registry.h"
#include "ntshim/sync.h"
#include "testapp.h"
#include "winhelpers.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

struct Answering : CsfwStatusDlg {
  Answering(int t, intptr_t a) : CsfwStatusDlg(t, nullptr), answer(a) {}
  intptr_t WindowProc(uint32_t msg, uintptr_t w, intptr_t l) override {
    return msg == WM_USER ? answer : CsfwStatusDlg::WindowProc(msg, w, l);
  }
  intptr_t answer;
};

}  // namespace

TEST_F(AppFixture, SilentDialogsEndThemselves) {
  app->SetSilent(true);
  CsfwStatusDlg retry(7, nullptr);  // has a control 1009
  EXPECT_EQ(retry.DoModal(), 1009);
  EXPECT_TRUE(backend.transcript().empty());  // never shown
  struct Case {
    intptr_t answer;
    int end;
  } cases[] = {{0x534B0004, 4}, {0x534B0000, 0}, {0x534A0004, IDCANCEL}, {0, IDCANCEL}};
  for (const auto& c : cases) {
    Answering d(8, c.answer);
    EXPECT_EQ(d.DoModal(), c.end) << std::hex << c.answer;
  }
}

TEST_F(AppFixture, InteractiveDialogButtonsAndCancel) {
  CsfwStatusDlg retry(7, nullptr);
  EXPECT_EQ(retry.DoModal(), 4);  // the silent backend presses the default button
  CWnd parent;
  parent.CreateWindow("P", nullptr, {});
  struct Cancelling : SilentBackend {
    int dialog_turn(CDialog&) override { return IDCANCEL; }
  } cancel;
  set_backend(&cancel);
  CsfwStatusDlg st(8, &parent);
  st.m_text1 = "first";
  const int before = parent.UpdateCount();
  // Cancel asks QueryCancel (No by default here), so the dialog runs on
  // until the backend has no answer; then it ends with IDCANCEL.
  struct Once : SilentBackend {
    int n = 0;
    int dialog_turn(CDialog& d) override {
      EXPECT_EQ(d.GetDlgItemText(1001), "first");
      return n++ ? -1 : IDCANCEL;
    }
    int message_box(const CWnd*, std::string_view, std::string_view, uint32_t type) override {
      return default_answer(type);
    }
  } once;
  set_backend(&once);
  EXPECT_EQ(st.DoModal(), IDCANCEL);
  EXPECT_EQ(once.n, 2);
  EXPECT_GT(parent.UpdateCount(), before);  // repainted when the dialog went
  EXPECT_NE(Log().find("Message: Do you really want to cancel Setup?\nAnswer: No\n"), std::string::npos);
}

TEST(Splitting, ParenthesesAndMachinePaths) {
  std::string g = "Vantor Tools(Common)";
  EXPECT_EQ(SplitParenthesis(g), "Common");
  EXPECT_EQ(g, "Vantor Tools");
  std::string plain = "No parentheses";
  EXPECT_EQ(SplitParenthesis(plain), std::nullopt);
  EXPECT_EQ(plain, "No parentheses");
  std::string odd = "a)b(c";
  EXPECT_EQ(SplitParenthesis(odd), std::nullopt);

  struct Case {
    const char* path;
    int result;
    const char* machine;
    const char* rest;
  } cases[] = {
      {"\\\\HOST\\HKEY_LOCAL_MACHINE\\Software", 1, "\\\\HOST", "HKEY_LOCAL_MACHINE\\Software"},
      {"\\\\HOST", 0, "", "\\\\HOST"},
      {"\\\\HOST\\", 1, "\\\\HOST", ""},
      {"C:\\dir", 0, "", "C:\\dir"},
  };
  for (const auto& c : cases) {
    std::string p = c.path, m;
    EXPECT_EQ(SplitMachinePath(p, m), c.result) << c.path;
    EXPECT_EQ(m, c.machine) << c.path;
    EXPECT_EQ(p, c.rest) << c.path;
  }
  std::string r = "a/b/c";
  ReplaceChar(r, '/', '\\');
  EXPECT_EQ(r, "a\\b\\c");
}

TEST(Conversion, Windows1252AndSlots) {
  const wchar_t* w = ToWide("Caf\xe9 \x80", 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"Caf\u00e9 \u20ac");
  const wchar_t* w1 = ToWide("other", 1);
  EXPECT_EQ(std::wstring(w), L"Caf\u00e9 \u20ac");  // slot 0 untouched
  EXPECT_EQ(std::wstring(w1), L"other");
  EXPECT_STREQ(ToNarrow(L"\u20ac\u0160 \u4e2d", 2), "\x80\x8a ?");
  EXPECT_EQ(ToNarrow(nullptr, 0), nullptr);
  EXPECT_EQ(ToWide("x", 5), nullptr);
  std::string big(1500, 'a');
  EXPECT_EQ(std::wstring(ToWide(big.c_str(), 3)).size(), 1000u);
}

TEST(Drives, FreeBytesAndFileSystems) {
  EXPECT_EQ(ClampFreeBytes(1000, 8, 512), 4096000u);
  EXPECT_EQ(ClampFreeBytes(2u << 20, 8, 512), 4294967295u);  // 8 GB
  EXPECT_EQ(ClampFreeBytes(1u << 20, 8, 512), 4294967295u);  // exactly 4 GB
  EXPECT_GT(GetFreeBytes("/tmp"), 0u);
  EXPECT_EQ(IsNtfsDrive("C:\\vantor"), IsNtfsDrive("/"));
  EXPECT_EQ(FileSystemName("/tmp/does/not/exist"), FileSystemName("/tmp"));
  EXPECT_EQ(FileSystemName("/proc"), std::to_string(0x9fa0));  // procfs: neither kind
}

TEST_F(AppFixture, ProbeWorkstationShowsOneMessagePerFailure) {
  app->SetSilent(true);
  namespace reg = ntshim::reg;
  EXPECT_EQ(ProbeWorkstation(reg::local_machine_name()), 0);
  EXPECT_EQ(ProbeWorkstation("\\\\NOWHERE"), reg::kBadNetPath);
  ASSERT_EQ(reg::set_machine_state("down", reg::MachineState::Unreachable), 0);
  EXPECT_EQ(ProbeWorkstation("down"), reg::kServerUnavailable);
  ASSERT_EQ(reg::set_machine_state("shut", reg::MachineState::Refused), 0);
  EXPECT_EQ(ProbeWorkstation("shut"), reg::kAccessDenied);
  const std::string log = Log();
  EXPECT_NE(log.find("The network path of the computer \\\\NOWHERE was not found."), std::string::npos) << log;
  EXPECT_NE(log.find("The computer down does not answer."), std::string::npos);
  EXPECT_NE(log.find("Setup cannot get information about the computer shut."), std::string::npos);
}

TEST(Windows, FindByTitle) {
  CWnd a, b;
  a.CreateWindow("Vantor Server Setup", nullptr, {});
  b.CreateWindow("vantor", nullptr, {});
  EXPECT_EQ(FindWindowByTitle("VANTOR", true), &b);
  EXPECT_EQ(FindWindowByTitle("vantor", false), &a);
  EXPECT_EQ(FindWindowByTitle("Server", false), nullptr);
}

namespace {

// Scripted event: opens after `opens_after` failed tries, and answers the
// waits from a list (Timeout once the list is used up).
struct FakeWaiter : ServerStartWaiter {
  int opens_after = 0, tries = 0, reopen_fail_at = -1, pumps = 0;
  std::deque<Result> answers;
  std::vector<uint32_t> waits, sleeps;
  std::string name;
  bool Open(const std::string& n) override {
    name = n;
    ++tries;
    if (reopen_fail_at >= 0 && tries == reopen_fail_at) return false;
    return tries > opens_after;
  }
  void Close() override {}
  Result Wait(uint32_t ms) override {
    waits.push_back(ms);
    if (answers.empty()) return Result::Timeout;
    Result r = answers.front();
    answers.pop_front();
    return r;
  }
  void Sleep(uint32_t ms) override { sleeps.push_back(ms); }
  void Pump() override { ++pumps; }
};

}  // namespace

TEST(ServerStart, EventNamesAndPeriods) {
  EXPECT_EQ(ServerStartEventName("ol_one"), "DLTX_VTINIT_COMPLETE_ol_one");
  EXPECT_EQ(ServerStartEventName(nullptr), "VTINIT_COMPLETE");
  {
    FakeWaiter w;  // 15 seconds, opens at once: one 10-second period
    EXPECT_EQ(WaitForServerStart("ol_one", 15, w), 1);
    EXPECT_EQ(w.waits, (std::vector<uint32_t>{10000}));
    EXPECT_EQ(w.name, "DLTX_VTINIT_COMPLETE_ol_one");
  }
  {
    FakeWaiter w;  // never there: ten tries, about 100 seconds
    w.opens_after = 100;
    EXPECT_EQ(WaitForServerStart(nullptr, -1, w), -1);
    EXPECT_EQ(w.tries, 10);
    EXPECT_EQ(w.sleeps.size(), 10u);
    EXPECT_EQ(w.pumps, 10);
  }
  {
    FakeWaiter w;  // opens at the third try: 20 of 40 seconds are spent
    w.opens_after = 2;
    EXPECT_EQ(WaitForServerStart("s", 40, w), 1);
    EXPECT_EQ(w.waits.size(), 2u);
  }
  {
    FakeWaiter w;  // no limit: waits until signalled; input is pumped within a period
    w.answers = {ServerStartWaiter::Result::Timeout, ServerStartWaiter::Result::Input,
                 ServerStartWaiter::Result::Timeout, ServerStartWaiter::Result::Signaled};
    EXPECT_EQ(WaitForServerStart("s", -1, w), 0);
    EXPECT_EQ(w.waits.size(), 4u);
    EXPECT_EQ(w.pumps, 1);
  }
  for (int seconds : {9, 19}) {
    // The tries to open use up the limit: the time has run out; it never
    // becomes "no limit" on the way.
    FakeWaiter w;
    w.opens_after = (seconds + 1) / 10;
    w.answers.assign(50, ServerStartWaiter::Result::Timeout);
    w.answers.push_back(ServerStartWaiter::Result::Signaled);
    EXPECT_EQ(WaitForServerStart("s", seconds, w), 1) << seconds;
    EXPECT_TRUE(w.waits.empty()) << seconds;
  }
  {
    FakeWaiter w;
    w.answers = {ServerStartWaiter::Result::Abandoned};
    EXPECT_EQ(WaitForServerStart("s", 60, w), -1);
  }
  {
    FakeWaiter w;  // the event goes away between periods, without a limit
    w.reopen_fail_at = 3;
    EXPECT_EQ(WaitForServerStart("s", -1, w), -1);
  }
}

TEST(ServerStart, KeysTypedAtTheTerminalDoNotHoldTheWait) {
  // Typed input is taken away by pumping; the wait then sees the event.
  // (The alarm only ends a child that would wait for ever.)
  ntshim::TempRoot root;
  auto ev = ntshim::sync::Event::create("DLTX_VTINIT_COMPLETE_ol_keys", true, true);
  ASSERT_TRUE(ev.valid());
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(write(in[1], "x\n", 2), 2);
  auto wait_ends = [&] {
    EXPECT_EXIT(
        {
          alarm(20);
          TerminalBackend term(in[0], open("/dev/null", O_WRONLY));
          set_backend(&term);
          _exit(WaitForServerStart("ol_keys", 30));
        },
        ::testing::ExitedWithCode(0), "");
  };
  wait_ends();
  close(in[1]);  // and at the end of input
  wait_ends();
  close(in[0]);
}

TEST(ServerStart, RealEventThatIsSet) {
  ntshim::TempRoot root;
  auto ev = ntshim::sync::Event::create("DLTX_VTINIT_COMPLETE_ol_real", true, true);
  ASSERT_TRUE(ev.valid());
  EXPECT_EQ(WaitForServerStart("ol_real", 30), 0);
}
