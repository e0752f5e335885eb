// The wizard framework: dialogs with context help, wizard pages with
// their activation rules, the framework's standard page (side picture,
// cancel question, button override) and the wizard that runs the pages in
// a window or silently.
//
// The class library of this platform has no property sheet: the wizard's
// own run shows each page as a dialog with the sheet's buttons (Back,
// Next, Finish, Cancel) added to it, through the interface backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dibwnd.h"
#include "ntshim/ui/afx.h"

namespace dbsetup {

// Wizard buttons and sheet controls.
inline constexpr uint32_t PSWIZB_BACK = 1, PSWIZB_NEXT = 2, PSWIZB_FINISH = 4;
inline constexpr int PSBTN_NEXT = 1;
inline constexpr int ID_WIZBACK = 0x3023, ID_WIZNEXT = 0x3024, ID_WIZFINISH = 0x3025;
inline constexpr uint32_t WS_EX_CONTEXTHELP = 0x00000400;
// The style of an edit that shows its characters as asterisks.
inline constexpr uint32_t ES_PASSWORD = 0x0020;
// Property sheet notifications.
enum PageNotify { PSN_SETACTIVE, PSN_KILLACTIVE, PSN_WIZNEXT, PSN_WIZBACK, PSN_WIZFINISH,
                  PSN_QUERYCANCEL, PSN_RESET, PSN_HELP };

class CWizard;

// One request for help: the help file and the context id (the help viewer
// is outside the system; requests are kept for whoever shows them).
struct HelpRequest {
  std::string file;
  int32_t control = 0, context = 0;
};
std::vector<HelpRequest>& HelpRequests();
// MessageBeep(-1): counted.
void MessageBeep();
int BeepCount();

class CsfwDialog : public ntshim::ui::CDialog {
 public:
  struct HelpRow {
    int32_t control, context;
  };
  explicit CsfwDialog(int template_id, CWnd* parent = nullptr);

  // Copies the table up to and including its 0 row (none clears it);
  // a help file text that is not none replaces the old one.
  void SetHelp(const HelpRow* table, const char* help_file);
  bool ShowHelpFor(CWnd* window);

  virtual bool ShowControlHelp(int control_id);
  virtual void ShowOwnHelp() { MessageBeep(); }
  virtual bool HasOwnHelp() { return false; }
  virtual bool HasHelp() const { return !help_.empty() && !help_file_.empty(); }

  bool OnInitDialog() override;
  // WM_HELP on a control (or on the dialog itself: id 0): true when handled.
  bool OnHelp(int control_id, bool help_mode = false);

  const std::vector<HelpRow>& HelpTable() const { return help_; }
  const std::string& HelpFile() const { return help_file_; }

 private:
  std::vector<HelpRow> help_;
  std::string help_file_;
};

class CWizPage : public CsfwDialog {
 public:
  explicit CWizPage(int template_id);

  virtual bool OnSetActive();
  virtual bool OnKillActive() { return true; }
  virtual bool OnWizardNext() { return true; }
  virtual bool OnWizardBack() { return true; }
  virtual bool OnWizardFinish() { return OnWizardNext(); }

  bool OnInitDialog() override { return true; }
  void OnCancel() override { cancel_confirmed_ = true; }
  // The sheet's notification: its answer (0 go on, 1 refuse, -1 stay).
  intptr_t Notify(PageNotify code);

  void SetWizButtons(uint32_t flags);
  void PressButton(int button);
  // The page's title: string 3000 with the first line of the file named by
  // string 3001, or string 3002 when that file cannot be read.
  std::string PageTitle() const;

  int Index() const { return index_; }
  CWizard* Wizard() const { return wizard_; }
  bool CancelConfirmed() const { return cancel_confirmed_; }

 protected:
  bool cancel_confirmed_ = false;

 private:
  friend class CWizard;
  int index_ = -1;
  CWizard* wizard_ = nullptr;
};

class CsfwPage : public CWizPage {
 public:
  explicit CsfwPage(int template_id) : CWizPage(template_id) {}
  bool OnInitDialog() override;
  void OnCancel() override;
  bool OnSetActive() override;
  void SetButtonOverride(int32_t flags) { override_ = flags; }
  int32_t ButtonOverride() const { return override_; }
  void ApplyButtons(uint32_t flags);
  // A bitmap block shown instead of the one control 2111 names.
  void SetBitmap(std::string block) { bitmap_ = std::move(block); }
  CsfwDibWnd& Picture() { return picture_; }

 private:
  CsfwDibWnd picture_;
  int32_t override_ = -1;
  std::string bitmap_;
};

class CWizard : public ntshim::ui::CWnd {
 public:
  explicit CWizard(CWnd* parent) : parent_(parent) {}
  bool AddPage(CWizPage* page);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CWizPage* GetActivePage() const {
    return current_ >= 0 && current_ < GetPageCount() ? pages_[static_cast<size_t>(current_)] : nullptr;
  }
  CWizPage* GetPage(int i) const {
    return i >= 0 && i < GetPageCount() ? pages_[static_cast<size_t>(i)] : nullptr;
  }
  int CurrentIndex() const { return current_; }
  void SetCurrentIndex(int i) { current_ = i; }
  // The pages in a window, from the current one: 1 when Finish ended the
  // run, 0 when it was cancelled (or no answer could be had).
  int DoModal();
  bool RunSilently();
  // The sheet's buttons as the last activation set them.
  uint32_t Buttons() const { return buttons_; }
  void SetButtons(uint32_t flags);
  bool CancelEnabled() const { return cancel_enabled_; }
  void EnableCancel(bool on) { cancel_enabled_ = on; }
  // F1 on one of the sheet's buttons or a page control: the active page's help.
  bool OnHelp(int control_id);
  // PressButton(PSBTN_NEXT) of a page: the next turn presses Next.
  void QueuePress(int button) { pressed_ = button; }
  bool IsSilentRun() const { return silent_; }

 private:
  void AddSheetButtons(CWizPage& page);
  CWnd* parent_;
  std::vector<CWizPage*> pages_;
  int current_ = 0;
  uint32_t buttons_ = 0;
  bool cancel_enabled_ = true;
  bool silent_ = false;
  int pressed_ = 0;
};

// The framework's name for the page type the applications build.
using CWizardPage = CWizPage;

}  // namespace dbsetup
