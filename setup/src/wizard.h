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
// Property sheet page flags.
inline constexpr uint32_t PSP_USETITLE = 0x0008, PSP_HASHELP = 0x0020;
// The context menu's commands: What's This? and the help index.
inline constexpr int ID_WHATS_THIS = 32802, ID_HELP_INDEX = 57666;
// A list control's double click.
inline constexpr int NM_DBLCLK_CODE = 2;

class CWizard;

// One request for help: the help file and the context id (the help viewer
// is outside the system; requests are kept for whoever shows them).
struct HelpRequest {
  std::string file;
  int32_t control = 0, context = 0;
};
std::vector<HelpRequest>& HelpRequests();

// The pop-up menu shown last (TrackPopupMenu with TPM_RIGHTBUTTON): where,
// and its items (command, text).
struct PopupMenu {
  int x = 0, y = 0;
  std::vector<std::pair<int, std::string>> items;
};
PopupMenu& LastPopupMenu();

// The child of a window under a point of the screen (after ScreenToClient):
// a child control whose rectangle holds it, else the window itself when its
// own rectangle holds it, else none.
ntshim::ui::CWnd* ChildWindowFromPoint(ntshim::ui::CWnd& window, int screen_x, int screen_y);

// The page record a property sheet is built from (PROPSHEETPAGE).
struct PropSheetPage {
  uint32_t size = 40;
  uint32_t flags = 0;
  int template_id = 0;
  std::string title;
  class CWizPage* param = nullptr;
};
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
  // WM_CONTEXTMENU with the screen point packed as two unsigned 16-bit
  // words (x low, y high): true when the menu was shown.
  bool OnContextMenu(uint32_t point);
  // The What's-This command (32802) and the help index (no action).
  void OnCommand(int id) override;
  // WM_COMMANDHELP: answered, so the class library's F1 command help never runs.
  bool OnCommandHelp() { return true; }
  ntshim::ui::CWnd* ContextTarget() const { return context_target_; }

  const std::vector<HelpRow>& HelpTable() const { return help_; }
  const std::string& HelpFile() const { return help_file_; }

 private:
  std::vector<HelpRow> help_;
  std::string help_file_;
  ntshim::ui::CWnd* context_target_ = nullptr;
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
  // The page's sheet record, made on first use (PSP_USETITLE, PSP_HASHELP
  // when the page has help of its own, the title).
  const PropSheetPage* GetPageHandle();
  bool HandleAddedLive() const { return added_live_; }

  int Index() const { return index_; }
  CWizard* Wizard() const { return wizard_; }
  bool CancelConfirmed() const { return cancel_confirmed_; }

 protected:
  bool cancel_confirmed_ = false;

 private:
  friend class CWizard;
  int index_ = -1;
  CWizard* wizard_ = nullptr;
  std::unique_ptr<PropSheetPage> handle_;
  bool added_live_ = false;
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

// Chooses a folder through the common file dialog (template 3, the file
// name preset to "ghg", the buffer's text as the folder to start in): on
// OK the buffer gets the chosen path up to its last separator, that is
// the folder without its trailing separator; on cancel it is unchanged.
bool ChooseDirectory(ntshim::ui::CWnd* dialog, std::string& buffer);

// A framework page with a folder field: button 1012 browses for the folder
// of edit 1001.
class CsfwDirPage : public CsfwPage {
 public:
  explicit CsfwDirPage(int template_id) : CsfwPage(template_id) {}
  void OnCommand(int id) override;
};

// A framework page with a list: a double click on control 1001 presses Next.
class CsfwListPage : public CsfwPage {
 public:
  explicit CsfwListPage(int template_id) : CsfwPage(template_id) {}
  // A control's notification (WM_NOTIFY code).
  void OnControlNotify(int control_id, int code);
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
  // F1 on one of the sheet's buttons or a page control (0: the frame
  // itself): the active page's help.
  bool OnHelp(int control_id, bool help_mode = false);
  // WM_CONTEXTMENU on the frame: the active page's help menu.
  bool OnContextMenu(uint32_t point);
  void OnWhatsThis();
  ntshim::ui::CWnd* ContextTarget() const { return context_target_; }
  // The sheet records the run was started with (PropertySheet's page array).
  const std::vector<const PropSheetPage*>& SheetPages() const { return sheet_pages_; }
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
  ntshim::ui::CWnd* context_target_ = nullptr;
  std::vector<const PropSheetPage*> sheet_pages_;
};

// The framework's name for the page type the applications build.
using CWizardPage = CWizPage;

}  // namespace dbsetup
