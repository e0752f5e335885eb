// The wizard framework: buttons by page position and override, the silent
// run's order (jumps, a Finish-only page, refusals), cancel, and F1 help
// through the pages' tables.
#include <gtest/gtest.h>

#include "testapp.h"
#include "wizard.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

// A page over the status template that records what happens to it.
struct Page : CsfwPage {
  explicit Page(std::vector<std::string>* trace, std::string name) : CsfwPage(8), trace_(trace), name_(name) {}
  bool OnSetActive() override {
    trace_->push_back(name_ + ":active");
    return CsfwPage::OnSetActive();
  }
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
  Page& Add(const char* name) {
    pages.push_back(std::make_unique<Page>(&trace, name));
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
