// The wizard framework: buttons by page position and override, the silent
// run's order (jumps, a Finish-only page, refusals), cancel, and F1 help
// through the pages' tables.
#include <gtest/gtest.h>

#include <functional>

#include "testapp.h"
#include "wizard.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

// A page over the status template that records what happens to it.
struct Page : CsfwPage {
  explicit Page(std::vector<std::string>* trace, std::string name, int tmpl = 8)
      : CsfwPage(tmpl), trace_(trace), name_(name) {}
  bool OnSetActive() override {
    trace_->push_back(name_ + ":active");
    const bool r = CsfwPage::OnSetActive();
    if (on_active) {
      auto f = std::move(on_active);  // once
      on_active = nullptr;
      f();
    }
    return r;
  }
  bool HasOwnHelp() override { return own_help; }
  void ShowOwnHelp() override { trace_->push_back(name_ + ":own-help"); }
  std::function<void()> on_active;
  bool own_help = false;
  bool OnWizardNext() override {
    trace_->push_back(name_ + ":next");
    if (jump >= 0) Wizard()->SetCurrentIndex(jump);
    return next_ok;
  }
  std::vector<std::string>* trace_;
  std::string name_;
  bool next_ok = true;
  int jump = -1;
};

struct Wiz : AppFixture {
  std::vector<std::string> trace;
  std::vector<std::unique_ptr<Page>> pages;
  CWizard wizard{nullptr};
  Page& Add(const char* name, int tmpl = 8) {
    pages.push_back(std::make_unique<Page>(&trace, name, tmpl));
    wizard.AddPage(pages.back().get());
    return *pages.back();
  }
};

}  // namespace

TEST_F(Wiz, ButtonsByPositionAndOverride) {
  Page& one = Add("a");
  EXPECT_EQ(one.Index(), 0);
  one.OnSetActive();
  EXPECT_EQ(wizard.Buttons(), PSWIZB_FINISH);
  Add("b");
  Add("c");
  const uint32_t want[] = {PSWIZB_NEXT, PSWIZB_BACK | PSWIZB_NEXT, PSWIZB_BACK | PSWIZB_FINISH};
  for (int i = 0; i < 3; ++i) {
    wizard.EnableCancel(false);
    pages[static_cast<size_t>(i)]->OnSetActive();
    EXPECT_EQ(wizard.Buttons(), want[i]) << i;
    EXPECT_TRUE(wizard.CancelEnabled());  // activation enables Cancel again
  }
  pages[1]->SetButtonOverride(PSWIZB_FINISH);
  pages[1]->OnSetActive();
  EXPECT_EQ(wizard.Buttons(), PSWIZB_FINISH);
}

TEST_F(Wiz, SilentRunOrder) {
  app->SetSilent(true);
  Add("a");
  Page& b = Add("b");
  Add("c");
  Add("d");
  // b jumps to d; d ends the run.
  b.jump = 3;
  EXPECT_TRUE(wizard.RunSilently());
  EXPECT_EQ(trace, (std::vector<std::string>{"a:active", "a:next", "b:active", "b:next", "d:active", "d:next"}));
  // A page that shows Finish alone is the last one processed.
  trace.clear();
  b.jump = -1;
  b.SetButtonOverride(PSWIZB_FINISH);
  wizard.SetCurrentIndex(0);
  EXPECT_TRUE(wizard.RunSilently());
  EXPECT_EQ(trace, (std::vector<std::string>{"a:active", "a:next", "b:active", "b:next"}));
  // A refusal without a move ends the run with false, also on a Finish-only page.
  trace.clear();
  b.next_ok = false;
  wizard.SetCurrentIndex(0);
  EXPECT_FALSE(wizard.RunSilently());
  EXPECT_EQ(trace.back(), "b:next");
  // A refusal that moved on is no failure.
  trace.clear();
  b.SetButtonOverride(-1);
  b.jump = 3;
  wizard.SetCurrentIndex(0);
  EXPECT_TRUE(wizard.RunSilently());
  EXPECT_EQ(trace.back(), "d:next");
}

TEST_F(Wiz, CancelNeedsTheQuestionAnsweredYes) {
  Page& a = Add("a");
  // The silent backend answers the cancel question with its default (No).
  EXPECT_EQ(a.Notify(PSN_QUERYCANCEL), 1);
  EXPECT_FALSE(a.CancelConfirmed());
  // The window run: Next then Finish answer themselves; the run ends finished.
  Add("b");
  EXPECT_EQ(wizard.DoModal(), 1);
  // Finish runs the page's Next checks.
  EXPECT_EQ(trace, (std::vector<std::string>{"a:active", "a:next", "b:active", "b:next"}));
}

TEST_F(Wiz, WindowRunThatCannotGoOnEndsAsCancelled) {
  // A page that refuses Next to a backend that always answers Next: the
  // sheet closes as cancelled instead of asking for ever.
  Page& a = Add("a");
  Add("b");
  a.next_ok = false;
  EXPECT_EQ(wizard.DoModal(), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"a:active", "a:next"}));
}

TEST_F(Wiz, HelpFromThePageTable) {
  const CsfwDialog::HelpRow rows[] = {{2, 0x90005}, {ID_WIZNEXT, 0x90003}, {1007, 0x9001F}, {0, 0}};
  Page& a = Add("a");
  HelpRequests().clear();
  const int beeps = BeepCount();
  // No table: F1 beeps.
  EXPECT_FALSE(wizard.OnHelp(1007));
  EXPECT_EQ(BeepCount(), beeps + 1);
  a.SetHelp(rows, "/x/install.hlp");
  EXPECT_EQ(a.HelpTable().size(), 4u);
  EXPECT_TRUE(a.HasHelp());
  EXPECT_TRUE(wizard.OnHelp(ID_WIZNEXT));
  ASSERT_EQ(HelpRequests().size(), 1u);
  EXPECT_EQ(HelpRequests()[0].context, 0x90003);
  EXPECT_EQ(HelpRequests()[0].file, "/x/install.hlp");
  EXPECT_FALSE(wizard.OnHelp(1234));  // not in the table: no help
  EXPECT_EQ(HelpRequests().size(), 1u);
  // The dialog itself without a help topic of its own: not handled.
  EXPECT_FALSE(a.OnHelp(0));
  // An empty help file: no help.
  CsfwDialog d(8);
  d.SetHelp(rows, "");
  EXPECT_FALSE(d.HasHelp());
}

// The centre of a control of a window, as a WM_CONTEXTMENU point.
uint32_t PointOf(const ntshim::ui::CWnd& w, int id) {
  const ntshim::ui::Rect r = id ? w.GetDlgItem(id)->GetWindowRect() : ntshim::ui::Rect{300, 180, 301, 181};
  const ntshim::ui::Rect o = w.GetWindowRect();
  const uint32_t x = static_cast<uint32_t>(o.left + (r.left + r.right) / 2);
  const uint32_t y = static_cast<uint32_t>(o.top + (r.top + r.bottom) / 2);
  return (y << 16) | x;
}

TEST_F(Wiz, SheetRecordsTitlesAndTheFrameHelpButton) {
  Page& a = Add("a", 1005);
  Page& b = Add("b");
  b.own_help = true;
  // One record per page, made once: the title from string 3000 with string
  // 3002 (the title file of string 3001 does not exist here).
  const PropSheetPage* ha = a.GetPageHandle();
  EXPECT_EQ(ha, a.GetPageHandle());
  EXPECT_EQ(ha->size, 40u);
  EXPECT_EQ(ha->flags, PSP_USETITLE);
  EXPECT_EQ(ha->template_id, 1005);
  EXPECT_EQ(ha->title, "Database Server Setup");
  EXPECT_EQ(ha->param, &a);
  EXPECT_EQ(b.GetPageHandle()->flags, PSP_USETITLE | PSP_HASHELP);
  // The first page without help takes the frame's help button away.
  wizard.ModifyStyle(0, WS_EX_CONTEXTHELP);
  a.on_active = [&] {
    EXPECT_EQ(a.GetWindowText(), "Database Server Setup");
    EXPECT_EQ(wizard.GetStyle() & WS_EX_CONTEXTHELP, 0u);
  };
  EXPECT_EQ(wizard.DoModal(), 1);
  ASSERT_EQ(wizard.SheetPages().size(), 2u);
  EXPECT_EQ(wizard.SheetPages()[0], ha);
  EXPECT_EQ(wizard.SheetPages()[1], b.GetPageHandle());
  EXPECT_FALSE(a.HandleAddedLive());
  // A first page with help gives the frame its help button.
  const CsfwDialog::HelpRow rows[] = {{1007, 0x9001F}, {0, 0}};
  a.SetHelp(rows, "/x/install.hlp");
  wizard.SetCurrentIndex(0);
  a.on_active = [&] { EXPECT_NE(wizard.GetStyle() & WS_EX_CONTEXTHELP, 0u); };
  EXPECT_EQ(wizard.DoModal(), 1);
}

TEST_F(Wiz, PageAddedWhileTheSheetShows) {
  Page& a = Add("a");
  Page extra(&trace, "extra");
  // The only page shows Finish; adding one while it shows makes it Next,
  // and the run goes on to the added page.
  a.on_active = [&] {
    EXPECT_EQ(wizard.Buttons(), PSWIZB_FINISH);
    EXPECT_TRUE(wizard.AddPage(&extra));
    EXPECT_EQ(wizard.Buttons(), PSWIZB_NEXT);
  };
  EXPECT_EQ(wizard.DoModal(), 1);
  EXPECT_TRUE(extra.HandleAddedLive());
  EXPECT_FALSE(a.HandleAddedLive());
  EXPECT_EQ(extra.Index(), 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"a:active", "a:active", "a:next", "extra:active", "extra:next"}));
}

TEST_F(Wiz, ContextMenuAndWhatsThis) {
  const CsfwDialog::HelpRow rows[] = {{2, 0x90005}, {ID_WIZNEXT, 0x90003}, {1007, 0x9001F}, {0, 0}};
  CsfwDialog d(1005);
  ASSERT_TRUE(d.Create(nullptr));
  d.MoveWindow({100, 50, 420, 250});  // on the screen away from the origin
  HelpRequests().clear();
  // Without help there is no menu.
  EXPECT_FALSE(d.OnContextMenu(PointOf(d, 1007)));
  d.SetHelp(rows, "/x/install.hlp");
  LastPopupMenu() = {};
  ASSERT_TRUE(d.OnContextMenu(PointOf(d, 1007)));
  EXPECT_EQ(d.ContextTarget(), d.GetDlgItem(1007));
  const PopupMenu& m = LastPopupMenu();
  EXPECT_EQ(m.x, 100 + 220);
  EXPECT_EQ(m.y, 50 + 47);
  EXPECT_EQ(m.items, (std::vector<std::pair<int, std::string>>{{ID_WHATS_THIS, "What's This?"},
                                                               {ID_HELP_INDEX, "Help Index"}}));
  d.OnCommand(ID_WHATS_THIS);
  ASSERT_EQ(HelpRequests().size(), 1u);
  EXPECT_EQ(HelpRequests()[0].context, 0x9001F);
  d.OnCommand(ID_HELP_INDEX);  // no action
  EXPECT_EQ(HelpRequests().size(), 1u);
  // A control without a row: the menu shows, What's This shows nothing.
  ASSERT_TRUE(d.OnContextMenu(PointOf(d, 1057)));
  d.OnCommand(ID_WHATS_THIS);
  EXPECT_EQ(HelpRequests().size(), 1u);
  // The dialog itself without a topic of its own, and a point outside it.
  EXPECT_FALSE(d.OnContextMenu(PointOf(d, 0)));
  EXPECT_FALSE(d.OnContextMenu((10u << 16) | 10u));
  // The class library's F1 command help never runs on these dialogs.
  EXPECT_TRUE(d.OnCommandHelp());
}

TEST_F(Wiz, FrameHelpGoesToTheActivePage) {
  const CsfwDialog::HelpRow rows[] = {{2, 0x90005}, {ID_WIZNEXT, 0x90003}, {1007, 0x9001F}, {0, 0}};
  Page& a = Add("a", 1005);
  a.SetHelp(rows, "/x/install.hlp");
  Add("b");
  HelpRequests().clear();
  a.on_active = [&] {
    // The menu on the sheet's Next button and on a page control.
    ASSERT_TRUE(wizard.OnContextMenu(PointOf(a, ID_WIZNEXT)));
    EXPECT_EQ(wizard.ContextTarget(), a.GetDlgItem(ID_WIZNEXT));
    wizard.OnWhatsThis();
    ASSERT_TRUE(wizard.OnContextMenu(PointOf(a, 1007)));
    wizard.OnWhatsThis();
    // The frame itself: only with a topic of the page's own.
    EXPECT_FALSE(wizard.OnContextMenu(PointOf(a, 0)));
    EXPECT_FALSE(wizard.OnHelp(0));
    a.own_help = true;
    ASSERT_TRUE(wizard.OnContextMenu(PointOf(a, 0)));
    EXPECT_EQ(wizard.ContextTarget(), &wizard);
    wizard.OnWhatsThis();
    EXPECT_TRUE(wizard.OnHelp(0));
    // Shift+F1 set the help mode: the request only ends it.
    app->m_bHelpMode = true;
    EXPECT_TRUE(wizard.OnHelp(1007, true));
    EXPECT_FALSE(app->m_bHelpMode);
  };
  EXPECT_EQ(wizard.DoModal(), 1);
  ASSERT_EQ(HelpRequests().size(), 2u);
  EXPECT_EQ(HelpRequests()[0].context, 0x90003);
  EXPECT_EQ(HelpRequests()[1].context, 0x9001F);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "a:own-help"), 2);
}

namespace {

// Answers the folder dialog with a typed folder, or cancels it; the other
// dialogs with a list of controls.
struct Scripted : ntshim::ui::SilentBackend {
  std::string folder;
  bool cancel = false;
  std::vector<std::function<int(ntshim::ui::CDialog&)>> turns;
  int dialog_turn(ntshim::ui::CDialog& d) override {
    if (d.TemplateId() == 3) {
      if (cancel) return ntshim::ui::IDCANCEL;
      if (!folder.empty()) d.SetDlgItemText(1153, folder);
      return ntshim::ui::IDOK;
    }
    if (turns.empty()) return -1;
    auto f = turns.front();
    turns.erase(turns.begin());
    return f(d);
  }
};

}  // namespace

TEST_F(Wiz, FolderPageAndListPage) {
  Scripted s;
  ntshim::ui::set_backend(&s);
  std::string buf = "/srv/data";
  // Confirmed as offered: the folder it started in.
  EXPECT_TRUE(ChooseDirectory(nullptr, buf));
  EXPECT_EQ(buf, "/srv/data");
  s.folder = "/opt/vantor/";
  EXPECT_TRUE(ChooseDirectory(nullptr, buf));
  EXPECT_EQ(buf, "/opt/vantor");  // without its trailing separator
  s.folder = "/";
  EXPECT_TRUE(ChooseDirectory(nullptr, buf));
  EXPECT_EQ(buf, "/");
  s.cancel = true;
  EXPECT_FALSE(ChooseDirectory(nullptr, buf));
  EXPECT_EQ(buf, "/");
  // The folder page's browse button writes the choice into edit 1001.
  s.cancel = false;
  s.folder = "/var/lib/dtrx";
  CsfwDirPage dir(1041);
  ASSERT_TRUE(dir.Create(nullptr));
  dir.SetDlgItemText(1001, "/tmp");
  dir.OnCommand(1012);
  EXPECT_EQ(dir.GetDlgItemText(1001), "/var/lib/dtrx");
  // The list page: a double click on 1001 presses Next (no turn is asked for it).
  struct List : CsfwListPage {
    explicit List(std::vector<std::string>* t) : CsfwListPage(8), trace(t) {}
    bool OnWizardNext() override {
      trace->push_back("list:next");
      return true;
    }
    std::vector<std::string>* trace;
  } list(&trace);
  wizard.AddPage(&list);
  Add("b");
  int turns = 0;
  s.turns.push_back([&](ntshim::ui::CDialog& d) {
    ++turns;
    EXPECT_EQ(&d, &list);
    list.OnControlNotify(1001, 1);  // a single click does nothing
    list.OnControlNotify(1001, NM_DBLCLK_CODE);
    return 9999;  // a control of no meaning to the sheet
  });
  s.turns.push_back([&](ntshim::ui::CDialog&) {
    ++turns;
    return ID_WIZFINISH;
  });
  EXPECT_EQ(wizard.DoModal(), 1);
  EXPECT_EQ(turns, 2);
  EXPECT_EQ(trace, (std::vector<std::string>{"list:next", "b:active", "b:next"}));
}
