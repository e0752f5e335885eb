/*
 * Runs a setup wizard whose pages are dialogs, in a window or silently, and gives dialogs and
 * pages their context help. DoModal creates the current page, adds the sheet's buttons to it,
 * activates it through Notify and turns answers into notifications that the page may refuse;
 * RunSilently calls the page's handlers directly and asks nobody. Both follow the wizard's current
 * index, which a page may move itself to choose its successor. Help opens no viewer here: a
 * matching table row is added to a shared list of requests, and the context menu is likewise
 * recorded for others to read.
 */
#include "wizard.h"

#include <cstdio>
#include <cstring>

#include "sfwapp.h"
#include "winhelpers.h"

namespace dbsetup {

using namespace ntshim::ui;

namespace {
int g_beeps = 0;
}

std::vector<HelpRequest>& HelpRequests() {
  static std::vector<HelpRequest> v;
  return v;
}
void MessageBeep() { ++g_beeps; }
int BeepCount() { return g_beeps; }

PopupMenu& LastPopupMenu() {
  static PopupMenu m;
  return m;
}

// Child rectangles are relative to the window, so its origin is taken off first: with the window
// at (100, 50), screen point (130, 70) becomes (30, 20). Children are tested before the window's
// own area because the sheet's buttons lie below the page's rectangle. Hidden ones are passed
// over, which matters for Next and Finish, as they share one place. Right and bottom edges count
// as outside, so touching controls do not both match.
CWnd* ChildWindowFromPoint(CWnd& window, int screen_x, int screen_y) {
  const Rect w = window.GetWindowRect();
  const int x = screen_x - w.left, y = screen_y - w.top;  // ScreenToClient
  for (const auto& c : window.Controls()) {
    const Rect r = c->GetWindowRect();
    if (c->IsWindowVisible() && x >= r.left && x < r.right && y >= r.top && y < r.bottom) return c.get();
  }
  return x >= 0 && y >= 0 && x < w.Width() && y < w.Height() ? &window : nullptr;
}

namespace {

// The help menu at the point: What's This? and the help index, their
// texts (at most 79 characters) from the resource library.
void show_help_menu(int x, int y) {
  CsfwApp* app = SfwApp();
  auto text = [&](int id) { return app ? Clip(app->LoadText(id), 80) : std::string(); };
  LastPopupMenu() = {x, y, {{ID_WHATS_THIS, text(53)}, {ID_HELP_INDEX, text(54)}}};
}

}  // namespace

// --- CsfwDialog ------------------------------------------------------------------------------

CsfwDialog::CsfwDialog(int template_id, CWnd* parent) : CDialog(template_id, parent) {}

// The table must end with a row whose control is 0, as nothing else stops the copy. Rows and file
// name are copied, so the caller's need not outlive the call.
void CsfwDialog::SetHelp(const HelpRow* table, const char* help_file) {
  help_.clear();
  if (table) {
    for (const HelpRow* r = table;; ++r) {
      help_.push_back(*r);
      if (r->control == 0) break;
    }
  }
  if (help_file) help_file_ = help_file;
}

// Turns the window into its control id and queues the first row with that id. False means there is
// no window or no fitting row, and then nothing is queued.
bool CsfwDialog::ShowHelpFor(CWnd* window) {
  if (!window) return false;
  const int id = window->GetDlgCtrlID();
  for (const HelpRow& r : help_) {
    if (r.control == 0) break;
    if (r.control == id) {
      HelpRequests().push_back({help_file_, r.control, r.context});
      return true;
    }
  }
  return false;
}

bool CsfwDialog::ShowControlHelp(int control_id) {
  CWnd* w = GetDlgItem(control_id);
  if (!w) {
    // The sheet's buttons are no children of the page: look the row up alone.
    for (const HelpRow& r : help_) {
      if (r.control == 0) break;
      if (r.control == control_id) {
        HelpRequests().push_back({help_file_, r.control, r.context});
        return true;
      }
    }
    return false;
  }
  return ShowHelpFor(w);
}

bool CsfwDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Help has to be set before the dialog is initialised, or the style is not added. Wizard pages
  // override this method without calling it; for them DoModal puts the style on the frame.
  if (HasHelp()) ModifyStyle(0, WS_EX_CONTEXTHELP);
  return true;
}

bool CsfwDialog::OnHelp(int control_id, bool help_mode) {
  // In help mode no help is shown: the mode is switched off and the request counts as handled.
  if (help_mode) {
    if (CWinApp* app = AfxGetApp()) app->m_bHelpMode = false;
    return true;
  }
  if (!HasHelp()) {
    MessageBeep();
    return false;
  }
  if (control_id == 0) {
    if (!HasOwnHelp()) return false;
    ShowOwnHelp();
    return true;
  }
  return ShowControlHelp(control_id);
}

bool CsfwDialog::OnContextMenu(uint32_t point) {
  if (!HasHelp()) return false;
  // 0x00C80064 unpacks to x 100 and y 200. The child found there is remembered, since the menu's
  // command arrives later and carries no point.
  const int x = static_cast<int>(point & 0xFFFF), y = static_cast<int>(point >> 16);
  CWnd* child = ChildWindowFromPoint(*this, x, y);
  if (!child || (child == this && !HasOwnHelp())) return false;
  context_target_ = child;
  show_help_menu(x, y);
  return true;
}

void CsfwDialog::OnCommand(int id) {
  if (id == ID_WHATS_THIS) {
    // The target is the one OnContextMenu stored. Until then it is null, which ShowHelpFor
    // declines.
    if (context_target_ == this) ShowOwnHelp();
    else ShowHelpFor(context_target_);
    return;
  }
  if (id == ID_HELP_INDEX) return;
  CDialog::OnCommand(id);
}

// --- CWizPage --------------------------------------------------------------------------------

CWizPage::CWizPage(int template_id) : CsfwDialog(template_id) {}

bool CWizPage::OnSetActive() {
  if (!wizard_) return true;
  // A single page is first and last at once, so the count is tested before the position. With
  // three pages the flags are Next, then Back and Next, then Back and Finish.
  const int n = wizard_->GetPageCount();
  uint32_t flags;
  if (n <= 1) flags = PSWIZB_FINISH;
  else if (index_ == 0) flags = PSWIZB_NEXT;
  else if (index_ == n - 1) flags = PSWIZB_BACK | PSWIZB_FINISH;
  else flags = PSWIZB_BACK | PSWIZB_NEXT;
  wizard_->SetButtons(flags);
  wizard_->EnableCancel(true);
  return true;
}

intptr_t CWizPage::Notify(PageNotify code) {
  switch (code) {
    case PSN_SETACTIVE:
      // The index is set first, because SetButtons shows and hides the buttons of the active page
      // and OnSetActive may call it.
      if (wizard_) wizard_->SetCurrentIndex(index_);
      return OnSetActive() ? 0 : 1;
    case PSN_KILLACTIVE: return OnKillActive() ? 0 : 1;
    case PSN_WIZNEXT: return OnWizardNext() ? 0 : -1;
    case PSN_WIZBACK: return OnWizardBack() ? 0 : -1;
    case PSN_WIZFINISH: return OnWizardFinish() ? 0 : 1;
    case PSN_QUERYCANCEL:
      // Cleared before asking, so that a yes to an earlier question cannot count again. OnCancel
      // answers through the flag: the plain page sets it at once, CsfwPage after QueryCancel
      // agrees.
      cancel_confirmed_ = false;
      OnCancel();
      return cancel_confirmed_ ? 0 : 1;
    case PSN_RESET: return 0;
    case PSN_HELP: ShowOwnHelp(); return 0;
  }
  return 0;
}

void CWizPage::SetWizButtons(uint32_t flags) {
  if (wizard_) wizard_->SetButtons(flags);
}

void CWizPage::PressButton(int button) {
  // The press is stored and not carried out: DoModal takes it up at its next turn and puts it
  // through the same checks as a user's answer.
  if (wizard_) wizard_->QueuePress(button);
}

std::string CWizPage::PageTitle() const {
  CsfwApp* app = SfwApp();
  if (!app) return {};
  std::string arg;
  // A file that opens but is empty leaves the argument empty; string 3002 stands in only when the
  // file cannot be opened.
  if (FILE* f = std::fopen(app->LoadText(3001).c_str(), "re")) {
    char line[260] = {};
    if (std::fgets(line, sizeof line, f)) {
      // Cuts at the first CR or LF, so both styles of line ending work, and a line without either
      // stays whole.
      line[strcspn(line, "\r\n")] = '\0';
      arg = line;
    }
    std::fclose(f);
  } else {
    arg = app->LoadText(3002);
  }
  return Clip(app->FormatById(3000, std::array<FmtArg, 1>{FmtArg(arg)}), 260);
}

const PropSheetPage* CWizPage::GetPageHandle() {
  // Title and flags are taken once, so later changes to texts or help do not reach the record. The
  // page owns it while the wizard's list holds bare pointers, so a page must live as long as that
  // list is used.
  if (!handle_) {
    auto h = std::make_unique<PropSheetPage>();
    h->flags = PSP_USETITLE | (HasOwnHelp() ? PSP_HASHELP : 0);
    h->template_id = TemplateId();
    h->title = PageTitle();
    h->param = this;
    handle_ = std::move(h);
  }
  return handle_.get();
}

// --- CsfwPage --------------------------------------------------------------------------------

bool CsfwPage::OnInitDialog() {
  if (Index() == 0 && Wizard()) Wizard()->CenterWindow();
  if (CWnd* pic = GetDlgItem(2111)) {
    // A block given through SetBitmap goes before the picture named by the control's text. It has
    // to be set before the page is initialised to be used here.
    if (!bitmap_.empty()) picture_.SetDib(bitmap_);
    else picture_.LoadDib(Clip(pic->GetWindowText(), 100));
  }
  return CWizPage::OnInitDialog();
}

void CsfwPage::OnCancel() {
  // After a no, or without an application object, the flag stays as Notify cleared it and the
  // cancel is refused.
  if (CsfwApp* app = SfwApp(); app && app->QueryCancel(nullptr)) cancel_confirmed_ = true;
}

bool CsfwPage::OnSetActive() {
  // -1 means no override. An override replaces the rule by position and leaves the Cancel state as
  // it was, whereas the base method switches Cancel on.
  if (override_ == -1) return CWizPage::OnSetActive();
  ApplyButtons(static_cast<uint32_t>(override_));
  return true;
}

void CsfwPage::ApplyButtons(uint32_t flags) {
  CWizard* w = Wizard();
  if (!w) return;
  if (w->IsSilentRun()) {
    // Nobody can press Finish in a silent run. The index moves one past the last page instead, so
    // GetActivePage gives null and RunSilently stops after this page.
    if (flags & PSWIZB_FINISH) w->SetCurrentIndex(w->GetPageCount());
    return;
  }
  SetWizButtons(flags);
}

bool ChooseDirectory(CWnd* dialog, std::string& buffer) {
  // The file dialog of template 3: the folder to start in and the file
  // name "ghg"; the chosen path is the folder and the name joined.
  struct FileDialog : CDialog {
    FileDialog(CWnd* owner, std::string dir) : CDialog(3, owner), dir(std::move(dir)) {}
    void UpdateData(bool save) override {
      if (save) {
        dir = GetDlgItemText(1153);
        file = GetDlgItemText(1152);
      } else {
        SetDlgItemText(1153, dir);
        SetDlgItemText(1152, file);
      }
    }
    std::string dir, file = "ghg";
  } fd(dialog, Clip(buffer, 260));
  if (fd.DoModal() != IDOK) return false;
  std::string folder = fd.dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The file name is joined on and the path cut again at its last separator, so a name that itself
  // holds a folder counts too: "/opt/db/" with "ghg" gives "/opt/db", with "sub/x" it gives
  // "/opt/db/sub". For the root, "/ghg" has its name at offset 1, and the one character "/" is
  // kept.
  const std::string path = folder + (folder == "/" ? "" : "/") + fd.file;
  const size_t file_offset = path.rfind('/') + 1;
  buffer = Clip(path.substr(0, file_offset > 1 ? file_offset - 1 : 1), 260);
  return true;
}

void CsfwDirPage::OnCommand(int id) {
  if (id != 1012) {
    CsfwPage::OnCommand(id);
    return;
  }
  // The dialog works on a copy, so a cancelled choice leaves the field as it was typed.
  std::string dir = Clip(GetDlgItemText(1001), 260);
  if (ChooseDirectory(this, dir)) SetDlgItemText(1001, dir);
}

void CsfwListPage::OnControlNotify(int control_id, int code) {
  if (control_id == 1001 && code == NM_DBLCLK_CODE) PressButton(PSBTN_NEXT);
}

// --- CWizard ---------------------------------------------------------------------------------

bool CWizard::AddPage(CWizPage* page) {
  if (!page) return false;
  // The wizard keeps the bare pointer and does not delete it; the page must outlive its use here.
  pages_.push_back(page);
  if (IsWindow() && !silent_) {
    // PSM_ADDPAGE to the showing sheet; the current page's buttons follow the new count.
    page->GetPageHandle();
    page->added_live_ = true;
    // The count already includes the new page, so a page that was last and showed Finish now gets
    // Next.
    if (CWizPage* p = GetActivePage(); p && p->IsWindow()) p->OnSetActive();
  }
  page->wizard_ = this;
  page->index_ = GetPageCount() - 1;
  return true;
}

// The flags are kept even while no page window exists, and DoModal judges answers by them. Finish
// hides Next when both are set.
void CWizard::SetButtons(uint32_t flags) {
  buttons_ = flags;
  if (CWizPage* p = GetActivePage(); p && p->IsWindow()) {
    auto show = [&](int id, bool on) {
      if (CWnd* b = p->GetDlgItem(id)) b->ShowWindow(on);
    };
    show(ID_WIZBACK, flags & PSWIZB_BACK);
    show(ID_WIZNEXT, (flags & PSWIZB_NEXT) && !(flags & PSWIZB_FINISH));
    show(ID_WIZFINISH, flags & PSWIZB_FINISH);
  }
}

void CWizard::AddSheetButtons(CWizPage& page) {
  CsfwApp* app = SfwApp();
  // Without an application object, or when the string is empty, the built-in label is used.
  auto label = [&](int id, const char* fallback) {
    return app && !app->LoadText(id).empty() ? app->LoadText(id) : std::string(fallback);
  };
  // Next and Finish take an empty answer; only one of them shows at a time.
  // The sheet's row of buttons under the page, from the right: Cancel,
  // Finish or Next (one place), Back.
  const Rect r = page.GetWindowRect();
  // Buttons are 64 wide and 6 apart, placed by slot from the right edge. On a page 300 wide and
  // 200 high, Back spans 90 to 154, Next and Finish 160 to 224 and Cancel 230 to 294, all from 208
  // down to 222.
  const int top = r.Height() + 8, right = r.Width();
  auto at = [&](int slot) { return Rect{right - 70 * slot, top, right - 70 * slot + 64, top + 14}; };
  page.AddControl({ID_WIZBACK, "button", label(3003, "< Back"), at(3)});
  page.AddControl({ID_WIZNEXT, "defbutton", label(3004, "Next >"), at(2)});
  page.AddControl({ID_WIZFINISH, "defbutton", label(3005, "Finish"), at(2)});
  page.AddControl({IDCANCEL, "button", label(65, "Cancel"), at(1)});
  // Apart from Cancel the buttons start hidden, until SetButtons shows those on offer.
  for (int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, static_cast<int>(IDCANCEL)})
    page.GetDlgItem(id)->ShowWindow(id == IDCANCEL);
}

int CWizard::DoModal() {
  silent_ = false;
  // The sheet is built from every page's record, in order.
  sheet_pages_.clear();
  for (CWizPage* p : pages_) sheet_pages_.push_back(p->GetPageHandle());
  const bool first_window = !IsWindow();
  // Once the frame exists, AddPage treats further pages as joining a running sheet.
  if (first_window) CreateWindow("", parent_, {});
  bool frame_set = false;
  int result = 0;
  bool running = true;
  while (running) {
    CWizPage* p = GetActivePage();
    if (!p) break;
    // Kept to tell later whether a handler moved the index itself.
    const int here = current_;
    if (!p->Create(this)) {
      result = 0;
      break;
    }
    // The first page to get a window gives the frame its help button, or takes it away.
    if (first_window && !frame_set) {
      ModifyStyle(WS_EX_CONTEXTHELP, p->HasHelp() ? WS_EX_CONTEXTHELP : 0);
      frame_set = true;
    }
    p->SetWindowText(p->GetPageHandle()->title);
    AddSheetButtons(*p);
    p->Notify(PSN_SETACTIVE);
    // An overridden OnSetActive need not set the buttons, and the new ones start hidden, so the
    // last flags are applied once more.
    SetButtons(buttons_);
    bool leave = false;
    std::string refused;  // the page's texts when it last kept the user
    while (!leave) {
      // A press a page asked for during the last turn comes first.
      int id;
      if (pressed_ == PSBTN_NEXT) {
        pressed_ = 0;
        id = ID_WIZNEXT;
      } else {
        id = backend().dialog_turn(*p);
      }
      if (id < 0) {  // no answer can be had: the sheet closes as cancelled
        running = false;
        break;
      }
      // The answer that takes an empty line is Next or Finish, whichever shows.
      if (id == ID_WIZNEXT && !(buttons_ & PSWIZB_NEXT) && (buttons_ & PSWIZB_FINISH)) id = ID_WIZFINISH;
      // The controls are read into the page first, so that its handlers see what was just entered.
      p->UpdateData(true);
      // The same refused answer to unchanged fields would come for ever
      // from a backend that answers itself: the sheet closes as cancelled.
      std::string texts;
      // The separator keeps "ab" and "c" apart from "a" and "bc", which would otherwise join to
      // the same text.
      for (const auto& c : p->Controls()) texts += c->GetWindowText() + '\x1f';
      if (!refused.empty() && texts == refused) {
        running = false;
        break;
      }
      refused.clear();
      auto keep = [&] { refused = texts; };
      if (id == ID_WIZNEXT || id == ID_WIZBACK) {
        // An answer for a button not on offer is dropped without being remembered as a refusal.
        if ((id == ID_WIZNEXT && !(buttons_ & PSWIZB_NEXT)) || (id == ID_WIZBACK && !(buttons_ & PSWIZB_BACK)))
          continue;
        // The page's own check comes first, and a refusal there means that PSN_KILLACTIVE is not
        // sent. Either refusal keeps the page open.
        if (p->Notify(id == ID_WIZNEXT ? PSN_WIZNEXT : PSN_WIZBACK) != 0 || p->Notify(PSN_KILLACTIVE) != 0) {
          keep();
          continue;
        }
        // A handler that moved the index has chosen the next page: from page 2 a jump to 5 stands,
        // while without one Next leads to 3.
        if (current_ == here) current_ = id == ID_WIZNEXT ? here + 1 : here - 1;
        if (current_ < 0) current_ = 0;
        leave = true;
      } else if (id == ID_WIZFINISH) {
        if (!(buttons_ & PSWIZB_FINISH)) continue;
        // Here leaving is asked before finishing, the reverse of Next and Back, so OnWizardFinish
        // runs only once the page has agreed to be left.
        if (p->Notify(PSN_KILLACTIVE) != 0 || p->Notify(PSN_WIZFINISH) != 0) {
          keep();
          continue;
        }
        result = 1;
        running = false;
        leave = true;
      } else if (id == IDCANCEL) {
        if (!cancel_enabled_) continue;
        // A refused cancel does not store the texts, so the user may go on with unchanged fields.
        if (p->Notify(PSN_QUERYCANCEL) != 0) continue;
        p->Notify(PSN_RESET);
        result = 0;
        running = false;
        leave = true;
      } else {
        p->OnCommand(id);
      }
    }
    if (p->IsWindow()) p->DestroyWindow();
    // Next beyond the last page ends the run with 0, as only Finish sets the result to 1.
    if (current_ >= GetPageCount()) break;
  }
  for (CWizPage* p : pages_)
    if (p->IsWindow()) p->DestroyWindow();
  DestroyWindow();
  return result;
}

// Starts at the current index and takes each page through creation, activation, Next and leaving,
// with no answers read. The first failure stops the run and makes the result false; the windows
// are destroyed either way.
bool CWizard::RunSilently() {
  silent_ = true;
  if (!IsWindow() && !CreateWindow("", nullptr, {}, 0x80000000u /* WS_POPUP */)) return false;
  bool ok = true;
  int i = current_;
  while (i < GetPageCount()) {
    current_ = i;
    CWizPage* p = GetActivePage();
    if (!p->Create(this) || !p->OnSetActive()) ok = false;
    // A page that ends the run at its activation (Finish alone) has moved
    // the index already: only a move during Next excuses a refusal.
    const int activated = current_;
    if (ok && !p->OnWizardNext() && current_ == activated) ok = false;
    if (ok && !p->OnKillActive()) ok = false;
    if (!ok) break;
    CWizPage* now = GetActivePage();
    // No active page means the index was moved out of range, which ends the run. An unmoved index
    // goes on to the following page, and a moved one to the page chosen: from page 1 that is 2, or
    // 4 if the page set 4.
    i = !now ? GetPageCount() : now == p ? i + 1 : now->Index();
  }
  for (CWizPage* p : pages_)
    if (p->IsWindow()) p->DestroyWindow();
  DestroyWindow();
  return ok;
}

bool CWizard::OnHelp(int control_id, bool help_mode) {
  if (help_mode) {
    if (CWinApp* app = AfxGetApp()) app->m_bHelpMode = false;
    return true;
  }
  // The frame has no help table of its own, so the active page decides whether there is help and
  // supplies it.
  CWizPage* p = GetActivePage();
  if (!p || !p->HasHelp()) {
    MessageBeep();
    return false;
  }
  if (control_id == 0) {
    if (!p->HasOwnHelp()) return false;
    p->ShowOwnHelp();
    return true;
  }
  return p->ShowControlHelp(control_id);
}

bool CWizard::OnContextMenu(uint32_t point) {
  CWizPage* p = GetActivePage();
  if (!p || !p->HasHelp() || !p->IsWindow()) return false;
  const int x = static_cast<int>(point & 0xFFFF), y = static_cast<int>(point >> 16);
  // The frame shows the page and the sheet's buttons: the child under the
  // point is one of them, or the frame itself.
  CWnd* child = ChildWindowFromPoint(*p, x, y);
  if (!child) return false;
  // A hit on the page's bare area is stored as the frame, the mark by which OnWhatsThis knows to
  // show the page's own help. It is refused here when the page has none.
  if (child == p) {
    if (!p->HasOwnHelp()) return false;
    child = this;
  }
  context_target_ = child;
  show_help_menu(x, y);
  return true;
}

void CWizard::OnWhatsThis() {
  // The page is looked up anew, so help comes from the page active when the command arrives.
  CWizPage* p = GetActivePage();
  if (!p) return;
  if (context_target_ == this) p->ShowOwnHelp();
  else p->ShowHelpFor(context_target_);
}

}  // namespace dbsetup
