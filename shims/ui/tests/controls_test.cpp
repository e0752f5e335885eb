// Radio buttons and list boxes: their messages, groups and notifications,
// and how the silent and terminal backends answer them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ntshim/ui/afx.h"
#include "ntshim/ui/backend.h"
#include "ntest/pty.h"

using namespace ntshim::ui;

namespace {

// Controls of the test dialog (template 40): a group of three radio buttons,
// a group of one, a second group whose first member is a text, a list box.
DialogTemplate choice_template() {
  // WS_GROUP marks where a group starts: 10, 11-13, 20, 30-32 and 40 to the end. OK and Cancel
  // carry no such style and so fall into the list box's group. Tests below rely on these ids and
  // on this order.
  DialogTemplate t;
  t.id = 40;
  t.caption = "Choice";
  t.controls = {{10, "text", "Kind:", {}},
                {11, "radio", "Typical", {}, WS_GROUP},
                {12, "radio", "Compact", {}},
                {13, "radio", "Custom", {}},
                {20, "radio", "Alone", {}, WS_GROUP},
                {30, "text", "Colour:", {}, WS_GROUP},
                {31, "radio", "Red", {}},
                {32, "radio", "Blue", {}},
                {40, "text", "Instances:", {}, WS_GROUP},
                {41, "listbox", "", {}},
                {1, "defbutton", "OK", {}},
                {2, "button", "Cancel", {}}};
  return t;
}

// Keeps every notification a control sends.
class Recorder : public CDialog {
 public:
  Recorder() : CDialog(40) {}
  // Records the pair and does not pass it on to the base class, so the tests see exactly what
  // arrived, in order.
  void OnControlCommand(int id, int code) override { seen.emplace_back(id, code); }
  std::vector<std::pair<int, int>> seen;
};

// Each test gets a fresh modeless dialog made from its own template. The template is declared
// before the dialog and thus outlives it.
struct Controls : ::testing::Test {
  DialogTemplate t = choice_template();
  Recorder dlg;
  void SetUp() override {
    set_template_source([this](int id) { return id == 40 ? &t : nullptr; });
    // The source has to be set first, as Create looks up template 40 through it. The assertion
    // stops the test before it uses controls that were not made.
    ASSERT_TRUE(dlg.Create(nullptr));
  }
  void TearDown() override {
    set_template_source(nullptr);
    // A test's backend is a local that is already gone by now, and the pointer to it is not owned,
    // so it must not stay set.
    set_backend(nullptr);
  }
  // The cast is unchecked and holds only while control 41 is a list box; the first test below
  // verifies that with dynamic_cast.
  CListBox& list() { return *static_cast<CListBox*>(dlg.GetDlgItem(41)); }
  // Ids of the checked radio buttons, in template order.
  std::vector<int> checked() {
    std::vector<int> out;
    for (const auto& c : dlg.Controls())
      if (c->GetKind() == "radio" && c->SendMessage(BM_GETCHECK) == BST_CHECKED)
        out.push_back(c->GetDlgCtrlID());
    return out;
  }
};

// Messages carry text as a pointer in lParam. A null pointer becomes 0, which the steps use for
// "no text".
intptr_t text_arg(const char* s) { return reinterpret_cast<intptr_t>(s); }

}  // namespace

TEST_F(Controls, TemplateKindsMakeRadioButtonsAndListBoxes) {
  EXPECT_NE(dynamic_cast<CButton*>(dlg.GetDlgItem(11)), nullptr);
  EXPECT_NE(dynamic_cast<CListBox*>(dlg.GetDlgItem(41)), nullptr);
  EXPECT_EQ(dynamic_cast<CButton*>(dlg.GetDlgItem(10)), nullptr);
  EXPECT_EQ(dlg.GetDlgItem(11)->GetStyle() & WS_GROUP, WS_GROUP);
  // The template checks nothing by itself; a group may stand without a checked button until the
  // program or the user picks one.
  EXPECT_TRUE(checked().empty());
  EXPECT_EQ(list().SendMessage(LB_GETCOUNT), 0);
}

// Each step is a message to the list box, its answer, and the count and
// selection after it. The steps run in order on one list box.
TEST_F(Controls, ListBoxMessages) {
  // The selection follows its item, not its index. With item 2 selected, an insert at 0 moves it
  // to 3, a delete at 5 leaves it at 3, a delete at 0 brings it back to 2, and deleting 2 itself
  // leaves none (-1). A refused index changes neither count nor selection. Since each row builds
  // on the state left by the one before, a row cannot be moved or dropped alone.
  struct Step {
    const char* what;
    uint32_t msg;
    intptr_t w;
    const char* text;
    intptr_t answer;
    int count, sel;
  } steps[] = {
      {"empty: count", LB_GETCOUNT, 0, nullptr, 0, 0, -1},
      {"empty: no selection", LB_GETCURSEL, 0, nullptr, LB_ERR, 0, -1},
      {"empty: select 0", LB_SETCURSEL, 0, nullptr, LB_ERR, 0, -1},
      {"empty: text length", LB_GETTEXTLEN, 0, nullptr, LB_ERR, 0, -1},
      {"empty: delete 0", LB_DELETESTRING, 0, nullptr, LB_ERR, 0, -1},
      {"empty: insert at 1", LB_INSERTSTRING, 1, "x", LB_ERR, 0, -1},
      {"add without text", LB_ADDSTRING, 0, nullptr, LB_ERR, 0, -1},
      {"add ol_a", LB_ADDSTRING, 0, "ol_a", 0, 1, -1},
      {"add ol_b", LB_ADDSTRING, 0, "ol_b", 1, 2, -1},
      {"add ol_c", LB_ADDSTRING, 0, "ol_c", 2, 3, -1},
      {"select the last", LB_SETCURSEL, 2, nullptr, 2, 3, 2},
      {"select past the end: kept", LB_SETCURSEL, 3, nullptr, LB_ERR, 3, 2},
      {"select -2: kept", LB_SETCURSEL, -2, nullptr, LB_ERR, 3, 2},
      {"current", LB_GETCURSEL, 0, nullptr, 2, 3, 2},
      {"insert before the selection", LB_INSERTSTRING, 0, "ol_0", 0, 4, 3},
      {"insert at the end (count)", LB_INSERTSTRING, 4, "ol_d", 4, 5, 3},
      {"insert past the end", LB_INSERTSTRING, 6, "ol_z", LB_ERR, 5, 3},
      {"insert at -1 appends", LB_INSERTSTRING, -1, "ol_e", 5, 6, 3},
      {"insert below -1", LB_INSERTSTRING, -2, "ol_y", LB_ERR, 6, 3},
      {"delete after the selection", LB_DELETESTRING, 5, nullptr, 5, 5, 3},
      {"delete before the selection", LB_DELETESTRING, 0, nullptr, 4, 4, 2},
      {"delete the selected item", LB_DELETESTRING, 2, nullptr, 3, 3, -1},
      {"no selection after it", LB_GETCURSEL, 0, nullptr, LB_ERR, 3, -1},
      {"delete past the end", LB_DELETESTRING, 3, nullptr, LB_ERR, 3, -1},
      {"delete -1", LB_DELETESTRING, -1, nullptr, LB_ERR, 3, -1},
      {"select the first", LB_SETCURSEL, 0, nullptr, 0, 3, 0},
      {"clear the selection", LB_SETCURSEL, -1, nullptr, LB_ERR, 3, -1},
      {"text length", LB_GETTEXTLEN, 2, nullptr, 4, 3, -1},
      {"text length past the end", LB_GETTEXTLEN, 3, nullptr, LB_ERR, 3, -1},
      {"select again", LB_SETCURSEL, 1, nullptr, 1, 3, 1},
      {"reset", LB_RESETCONTENT, 0, nullptr, 0, 0, -1},
      {"count after the reset", LB_GETCOUNT, 0, nullptr, 0, 0, -1},
  };
  for (const auto& s : steps) {
    // The index is signed in the table but wParam is unsigned, so -1 and -2 travel as huge values
    // and the list box has to read them back as signed. Clearing the selection with -1 answers
    // LB_ERR although it succeeds.
    EXPECT_EQ(list().SendMessage(s.msg, static_cast<uintptr_t>(s.w), text_arg(s.text)), s.answer) << s.what;
    EXPECT_EQ(list().GetCount(), s.count) << s.what;
    EXPECT_EQ(list().GetCurSel(), s.sel) << s.what;
  }
  EXPECT_TRUE(dlg.seen.empty()) << "a program's own calls notify nothing";
}

TEST_F(Controls, ListBoxTextsByMessage) {
  // The empty string is a valid item: its length 0 must be told apart from LB_ERR, which is -1.
  for (const char* s : {"ol_one", "", "a name with blanks"}) list().AddString(s);
  struct Case {
    int index;
    intptr_t answer;
    const char* text;
  } cases[] = {{0, 6, "ol_one"}, {1, 0, ""}, {2, 18, "a name with blanks"}, {3, LB_ERR, nullptr}, {-1, LB_ERR, nullptr}};
  for (const auto& c : cases) {
    char buf[32];
    // The fill makes each byte written visible: for "ol_one" the NUL lands at index 6 and index 7
    // must still be 'X'.
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(list().SendMessage(LB_GETTEXTLEN, static_cast<uintptr_t>(c.index)), c.answer) << c.index;
    EXPECT_EQ(list().SendMessage(LB_GETTEXT, static_cast<uintptr_t>(c.index), text_arg(buf)), c.answer) << c.index;
    // A bad index has no text to compare, and the buffer holds no terminated string, so the string
    // checks below must be skipped.
    if (!c.text) {
      EXPECT_EQ(buf[0], 'X') << "buffer untouched for a bad index";
      continue;
    }
    EXPECT_EQ(std::string(buf), c.text);           // ended by NUL
    EXPECT_EQ(buf[std::strlen(c.text) + 1], 'X');  // nothing written past it
    std::string out;
    EXPECT_EQ(list().GetText(c.index, out), c.answer);
    EXPECT_EQ(out, c.text);
  }
  // Index 0 is valid here, so the error can come only from the null buffer.
  EXPECT_EQ(list().SendMessage(LB_GETTEXT, 0, 0), LB_ERR) << "no buffer";
}

// Clicks (what a user does) keep one radio button of a group checked and
// tell the dialog; the program's own calls change only what they name.
TEST_F(Controls, RadioGroups) {
  // The steps share one dialog, and each expected list holds the checked buttons of all groups,
  // which shows that a click leaves the other groups alone. BM_SETCHECK does not clear neighbours:
  // after it 11 and 13 are both checked in one group, a state that clicks do not produce.
  struct Step {
    const char* what;
    std::function<void(Recorder&)> act;
    std::vector<int> checked;
    std::vector<std::pair<int, int>> notified;
  } steps[] = {
      {"click Compact", [](Recorder& d) { d.GetDlgItem(12)->SendMessage(BM_CLICK); }, {12}, {{12, BN_CLICKED}}},
      {"click Custom: Compact goes",
       [](Recorder& d) { d.GetDlgItem(13)->SendMessage(BM_CLICK); }, {13}, {{13, BN_CLICKED}}},
      {"the group of one", [](Recorder& d) { d.GetDlgItem(20)->SendMessage(BM_CLICK); }, {13, 20}, {{20, BN_CLICKED}}},
      {"clicked again: stays", [](Recorder& d) { d.GetDlgItem(20)->SendMessage(BM_CLICK); }, {13, 20}, {{20, BN_CLICKED}}},
      {"a group led by a text",
       [](Recorder& d) { static_cast<CButton*>(d.GetDlgItem(31))->Click(); }, {13, 20, 31}, {{31, BN_CLICKED}}},
      {"Blue: only Red goes", [](Recorder& d) { d.GetDlgItem(32)->SendMessage(BM_CLICK); }, {13, 20, 32}, {{32, BN_CLICKED}}},
      {"BM_SETCHECK sets only its button",
       [](Recorder& d) { d.GetDlgItem(11)->SendMessage(BM_SETCHECK, BST_CHECKED); }, {11, 13, 20, 32}, {}},
      {"BM_SETCHECK clears",
       [](Recorder& d) { d.GetDlgItem(13)->SendMessage(BM_SETCHECK, BST_UNCHECKED); }, {11, 20, 32}, {}},
      {"CheckRadioButton over the first group",
       [](Recorder& d) { d.CheckRadioButton(11, 13, 12); }, {12, 20, 32}, {}},
      {"CheckRadioButton with an id outside clears the range",
       [](Recorder& d) { d.CheckRadioButton(11, 13, 99); }, {20, 32}, {}},
      {"CheckDlgButton", [](Recorder& d) { d.CheckDlgButton(13, BST_CHECKED); }, {13, 20, 32}, {}},
      {"a disabled button is not clicked",
       [](Recorder& d) {
         // The button is enabled again within the step, so the only trace a disabled click could
         // leave is a changed check or a notification.
         d.GetDlgItem(11)->EnableWindow(false);
         d.GetDlgItem(11)->SendMessage(BM_CLICK);
         d.GetDlgItem(11)->EnableWindow(true);
       },
       {13, 20, 32}, {}},
      {"BM_CLICK on a text does nothing", [](Recorder& d) { d.GetDlgItem(10)->SendMessage(BM_CLICK); }, {13, 20, 32}, {}},
  };
  for (auto& s : steps) {
    // Cleared before each step so that the comparison covers that step's notifications alone.
    dlg.seen.clear();
    s.act(dlg);
    EXPECT_EQ(checked(), s.checked) << s.what;
    EXPECT_EQ(dlg.seen, s.notified) << s.what;
  }
  EXPECT_EQ(dlg.GetCheckedRadioButton(11, 13), 13);
  // Button 13 is the checked one and lies outside 11-12, so the answer is 0 for none.
  EXPECT_EQ(dlg.GetCheckedRadioButton(11, 12), 0);
  // The range spans two groups with 20 and 32 both checked; the first in order is returned.
  EXPECT_EQ(dlg.GetCheckedRadioButton(20, 32), 20);
  EXPECT_EQ(dlg.IsDlgButtonChecked(13), BST_CHECKED);
  EXPECT_EQ(dlg.IsDlgButtonChecked(12), BST_UNCHECKED);
  // An id without a control counts as unchecked instead of failing.
  EXPECT_EQ(dlg.IsDlgButtonChecked(999), BST_UNCHECKED);
}

TEST_F(Controls, GroupsFollowTheGroupStyle) {
  // Collects the ids of the group around a control. The control asked about may stand anywhere in
  // it: from 12 the search goes back to 11 and forward to 13, stopping before 20, which starts the
  // next group.
  auto ids = [&](int id) {
    std::vector<int> out;
    for (CWnd* w : dlg.GroupOf(dlg.GetDlgItem(id))) out.push_back(w->GetDlgCtrlID());
    return out;
  };
  // The first control starts a group even without the style.
  EXPECT_EQ(ids(10), (std::vector<int>{10}));
  EXPECT_EQ(ids(12), (std::vector<int>{11, 12, 13}));
  EXPECT_EQ(ids(20), (std::vector<int>{20}));
  EXPECT_EQ(ids(32), (std::vector<int>{30, 31, 32}));
  // Cancel belongs to the group started by the text 40, because no later control has WS_GROUP;
  // such a group runs to the end of the dialog.
  EXPECT_EQ(ids(2), (std::vector<int>{40, 41, 1, 2}));
  EXPECT_TRUE(dlg.GroupOf(nullptr).empty());
  // A window that is not a control of this dialog has no group in it, so the result is empty, as
  // for null.
  CWnd stranger;
  EXPECT_TRUE(dlg.GroupOf(&stranger).empty());
}

// A user's choice in a list box tells the dialog once per change; the
// program's own selection does not.
TEST_F(Controls, ListBoxSelectionChangeNotifies) {
  for (const char* s : {"a", "b"}) list().AddString(s);
  // Choose acts as the user and SetCurSel as the program. Choosing b a second time changes nothing
  // and so sends nothing, but after the program has moved the selection to a, choosing b counts as
  // a change again.
  struct Step {
    const char* what;
    std::function<void()> act;
    int sel;
    size_t notified;
  } steps[] = {
      {"choose b", [&] { list().Choose(1); }, 1, 1},
      {"choose b again", [&] { list().Choose(1); }, 1, 0},
      {"choose past the end", [&] { list().Choose(2); }, 1, 0},
      {"program selects a", [&] { list().SetCurSel(0); }, 0, 0},
      {"choose b while disabled",
       [&] {
         list().EnableWindow(false);
         list().Choose(1);
         list().EnableWindow(true);
       },
       0, 0},
      {"choose b", [&] { list().Choose(1); }, 1, 1},
  };
  for (auto& s : steps) {
    dlg.seen.clear();
    s.act();
    EXPECT_EQ(list().GetCurSel(), s.sel) << s.what;
    // This has to be an ASSERT: the next check reads the first element, which would be out of
    // bounds if no notification had come.
    ASSERT_EQ(dlg.seen.size(), s.notified) << s.what;
    if (s.notified) {
      EXPECT_EQ(dlg.seen[0], std::make_pair(41, static_cast<int>(LBN_SELCHANGE))) << s.what;
    }
  }
}

// The silent backend answers with the default control and leaves the
// choices as the program set them.
TEST_F(Controls, SilentBackendKeepsTheProgramsChoices) {
  SilentBackend silent;
  set_backend(&silent);
  // Sets its choices up in OnInitDialog, before the backend is asked for a turn, and reads them
  // back in OnOK. Type 12 and name "ol_b" therefore show that nothing was altered in between.
  struct Modal : Recorder {
    intptr_t run() { return DoModal(); }
    bool OnInitDialog() override {
      CheckRadioButton(11, 13, 12);
      auto* l = static_cast<CListBox*>(GetDlgItem(41));
      l->AddString("ol_a");
      l->AddString("ol_b");
      l->SetCurSel(1);
      return true;
    }
    void OnOK() override {
      type = GetCheckedRadioButton(11, 13);
      // Read before EndDialog, because the controls go with the window and could not be asked
      // after DoModal returns.
      static_cast<CListBox*>(GetDlgItem(41))->GetText(static_cast<CListBox*>(GetDlgItem(41))->GetCurSel(), name);
      EndDialog(IDOK);
    }
    int type = 0;
    std::string name;
  } modal;
  EXPECT_EQ(modal.run(), IDOK);
  EXPECT_EQ(modal.type, 12);
  EXPECT_EQ(modal.name, "ol_b");
  // Neither the program's own set-up calls nor the default OK may appear as a control
  // notification.
  EXPECT_TRUE(modal.seen.empty());
  ASSERT_EQ(silent.transcript().size(), 1u);
  EXPECT_EQ(silent.transcript()[0], "dialog 40 -> 1");
}

namespace {

// The dialog of the terminal cases: Compact checked, Alone disabled, a list
// of the given items. The child prints what was chosen: "chosen <checked
// id of the first group> <of the colours> <list selection> <notifications>",
// or "cancelled".
int run_terminal_dialog(const DialogTemplate& t, std::vector<std::string> items) {
  // Runs in the child, so the source, the backend and the dialog set here do not reach the
  // parent's fixture. The template is passed by reference and must outlive the dialog run.
  set_template_source([&](int id) { return id == 40 ? &t : nullptr; });
  TerminalBackend term(0, 1);
  set_backend(&term);
  struct Modal : Recorder {
    std::vector<std::string> items;
    std::string chosen;
    intptr_t run() { return DoModal(); }
    bool OnInitDialog() override {
      CheckRadioButton(11, 13, 12);
      // A group whose only button is disabled offers no choice, so no prompt may appear for it;
      // the first case checks that "Alone" is missing from the screen.
      GetDlgItem(20)->EnableWindow(false);
      for (const auto& i : items) static_cast<CListBox*>(GetDlgItem(41))->AddString(i);
      return true;
    }
    void OnOK() override {  // the controls go with the window: read them here
      chosen = std::to_string(GetCheckedRadioButton(11, 13)) + " " + std::to_string(GetCheckedRadioButton(31, 32)) +
               " " + std::to_string(static_cast<CListBox*>(GetDlgItem(41))->GetCurSel());
      EndDialog(IDOK);
    }
  } modal;
  // The items must be in place before run, since OnInitDialog copies them into the list box while
  // the dialog starts.
  modal.items = std::move(items);
  if (modal.run() != IDOK) {
    printf("cancelled\n");
    // Flushed explicitly so that the line reaches the terminal however the child ends.
    fflush(stdout);
    return 0;
  }
  std::string notes;
  // The notifications are kept in the dialog object and not in its controls, so they can still be
  // read after the window is gone. Each prints as id:code, so 41:1 means the list box sent
  // LBN_SELCHANGE, not that item 1 was chosen.
  for (auto [id, code] : modal.seen) notes += " " + std::to_string(id) + ":" + std::to_string(code);
  printf("chosen %s%s\n", modal.chosen.c_str(), notes.c_str());
  fflush(stdout);
  return 0;
}

}  // namespace

// An operator answers each radio group and the list box with a number or
// a name; Enter keeps the current choice; a wrong answer asks again; an
// empty list and a disabled button are not offered; end of input cancels.
// Each changed choice notifies the dialog as a click does.
TEST_F(Controls, TerminalBackendAsksEachGroupAndTheList) {
  // A script pairs the prompt to wait for with the text to type. In the names case "typical" picks
  // 11 despite its case, 9 is outside 1-2 and brings the prompt back, "Blue" picks 32 and "OL_B"
  // the item at index 1, which gives "chosen 11 32 1 11:0 32:0 41:1". A \x04 typed at the start of
  // a line is the terminal's end of input.
  struct Case {
    const char* what;
    std::vector<std::string> items;
    std::vector<std::pair<std::string, std::string>> script;
    std::string result;
    std::vector<std::string> shown;  // texts the screen holds
    std::vector<std::string> absent;
  } cases[] = {
      {"numbers",
       {"ol_a", "ol_b"},
       {{"Choose 1-3 [2]: ", "3\n"}, {"Choose 1-2 [none]: ", "2\n"}, {"Choose 1-2 [none]: ", "1\n"}, {"? ", "\n"}},
       "chosen 13 32 0 13:0 32:0 41:1",
       {"Kind:\r\n  1) Typical\r\n  2) Compact  <\r\n  3) Custom\r\n", "Colour:\r\n  1) Red\r\n  2) Blue\r\n",
        "Instances:\r\n  1) ol_a\r\n  2) ol_b\r\n", "1) OK  2) Cancel  (Enter: OK)? "},
       {"Alone"}},
      {"Enter keeps",
       {"ol_a"},
       {{"Choose 1-3 [2]: ", "\n"}, {"Choose 1-2 [none]: ", "\n"}, {"Choose 1-1 [none]: ", "\n"}, {"? ", "1\n"}},
       "chosen 12 0 -1",
       {},
       {}},
      {"the current one again notifies nothing",
       {"ol_a"},
       {{"Choose 1-3 [2]: ", "2\n"}, {"Choose 1-2 [none]: ", "\n"}, {"Choose 1-1 [none]: ", "1\n"},
        {"? ", "\n"}},
       "chosen 12 0 0 41:1",
       {},
       {}},
      {"names and a wrong answer",
       {"ol_a", "ol_b"},
       {{"Choose 1-3 [2]: ", "typical\n"}, {"Choose 1-2 [none]: ", "9\n"},
        {"Please choose one of the numbers.\r\nChoose 1-2 [none]: ", "Blue\n"},
        {"Choose 1-2 [none]: ", "OL_B\n"}, {"? ", "\n"}},
       "chosen 11 32 1 11:0 32:0 41:1",
       {},
       {}},
      {"an empty list is not asked",
       {},
       {{"Choose 1-3 [2]: ", "1\n"}, {"Choose 1-2 [none]: ", "1\n"}, {"? ", "\n"}},
       "chosen 11 31 -1 11:0 31:0",
       {},
       {"Instances:\r\n  ", "Choose 1-0"}},
      {"end of input cancels", {"ol_a"}, {{"Choose 1-3 [2]: ", "1\n"}, {"Choose 1-2 [none]: ", "\x04"}}, "cancelled",
       {}, {}},
  };
  for (const auto& c : cases) {
    ntest::PtyRun r = ntest::run_on_pty([&] { return run_terminal_dialog(t, c.items); }, c.script, 20000);
    EXPECT_FALSE(r.timed_out) << c.what << "\n" << r.screen;
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.screen;
    // All prompts must have been met and answered; a group that was silently skipped would leave
    // part of the script unused.
    EXPECT_EQ(r.answered, c.script.size()) << c.what << "\n" << r.screen;
    // The terminal turns \n into \r\n. Including it in the search pins the end of the line, so
    // "chosen 12 0 -1" does not match when unexpected notifications follow.
    EXPECT_NE(r.screen.find(c.result + "\r\n"), std::string::npos) << c.what << "\n" << r.screen;
    for (const auto& s : c.shown) EXPECT_NE(r.screen.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.screen;
    for (const auto& s : c.absent) EXPECT_EQ(r.screen.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.screen;
  }
}
