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

// --- CsfwDialog ------------------------------------------------------------------------------

CsfwDialog::CsfwDialog(int template_id, CWnd* parent) : CDialog(template_id, parent) {}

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
  if (HasHelp()) ModifyStyle(0, WS_EX_CONTEXTHELP);
  return true;
}

bool CsfwDialog::OnHelp(int control_id, bool help_mode) {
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

// --- CWizPage --------------------------------------------------------------------------------

CWizPage::CWizPage(int template_id) : CsfwDialog(template_id) {}

bool CWizPage::OnSetActive() {
  if (!wizard_) return true;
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
      if (wizard_) wizard_->SetCurrentIndex(index_);
      return OnSetActive() ? 0 : 1;
    case PSN_KILLACTIVE: return OnKillActive() ? 0 : 1;
    case PSN_WIZNEXT: return OnWizardNext() ? 0 : -1;
    case PSN_WIZBACK: return OnWizardBack() ? 0 : -1;
    case PSN_WIZFINISH: return OnWizardFinish() ? 0 : 1;
    case PSN_QUERYCANCEL:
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
  if (wizard_) wizard_->QueuePress(button);
}

std::string CWizPage::PageTitle() const {
  CsfwApp* app = SfwApp();
  if (!app) return {};
  std::string arg;
  if (FILE* f = std::fopen(app->LoadText(3001).c_str(), "re")) {
    char line[260] = {};
    if (std::fgets(line, sizeof line, f)) {
      line[strcspn(line, "\r\n")] = '\0';
      arg = line;
    }
    std::fclose(f);
  } else {
    arg = app->LoadText(3002);
  }
  return Clip(app->FormatById(3000, std::array<FmtArg, 1>{FmtArg(arg)}), 260);
}

// --- CsfwPage --------------------------------------------------------------------------------

bool CsfwPage::OnInitDialog() {
  if (Index() == 0 && Wizard()) Wizard()->CenterWindow();
  if (CWnd* pic = GetDlgItem(2111)) {
    if (!bitmap_.empty()) picture_.SetDib(bitmap_);
    else picture_.LoadDib(Clip(pic->GetWindowText(), 100));
  }
  return CWizPage::OnInitDialog();
}

void CsfwPage::OnCancel() {
  if (CsfwApp* app = SfwApp(); app && app->QueryCancel(nullptr)) cancel_confirmed_ = true;
}

bool CsfwPage::OnSetActive() {
  if (override_ == -1) return CWizPage::OnSetActive();
  ApplyButtons(static_cast<uint32_t>(override_));
  return true;
}

void CsfwPage::ApplyButtons(uint32_t flags) {
  CWizard* w = Wizard();
  if (!w) return;
  if (w->IsSilentRun()) {
    if (flags & PSWIZB_FINISH) w->SetCurrentIndex(w->GetPageCount());
    return;
  }
  SetWizButtons(flags);
}

// --- CWizard ---------------------------------------------------------------------------------

bool CWizard::AddPage(CWizPage* page) {
  if (!page) return false;
  pages_.push_back(page);
  page->wizard_ = this;
  page->index_ = GetPageCount() - 1;
  if (IsWindow())
    if (CWizPage* p = GetActivePage(); p && p->IsWindow()) p->OnSetActive();
  return true;
}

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
  auto label = [&](int id, const char* fallback) {
    return app && !app->LoadText(id).empty() ? app->LoadText(id) : std::string(fallback);
  };
  // Next and Finish take an empty answer; only one of them shows at a time.
  page.AddControl({ID_WIZBACK, "button", label(3003, "< Back"), {}});
  page.AddControl({ID_WIZNEXT, "defbutton", label(3004, "Next >"), {}});
  page.AddControl({ID_WIZFINISH, "defbutton", label(3005, "Finish"), {}});
  page.AddControl({IDCANCEL, "button", label(65, "Cancel"), {}});
  for (int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, static_cast<int>(IDCANCEL)})
    page.GetDlgItem(id)->ShowWindow(id == IDCANCEL);
}

int CWizard::DoModal() {
  silent_ = false;
  if (!IsWindow()) CreateWindow("", parent_, {});
  int result = 0;
  bool running = true;
  while (running) {
    CWizPage* p = GetActivePage();
    if (!p) break;
    const int here = current_;
    if (!p->Create(this)) {
      result = 0;
      break;
    }
    p->SetWindowText(p->PageTitle());
    AddSheetButtons(*p);
    p->Notify(PSN_SETACTIVE);
    SetButtons(buttons_);
    bool leave = false;
    std::string refused;  // the page's texts when it last kept the user
    while (!leave) {
      int id = pressed_ == PSBTN_NEXT ? ID_WIZNEXT : backend().dialog_turn(*p);
      pressed_ = 0;
      if (id < 0) {  // no answer can be had: the sheet closes as cancelled
        running = false;
        break;
      }
      // The answer that takes an empty line is Next or Finish, whichever shows.
      if (id == ID_WIZNEXT && !(buttons_ & PSWIZB_NEXT) && (buttons_ & PSWIZB_FINISH)) id = ID_WIZFINISH;
      p->UpdateData(true);
      // The same refused answer to unchanged fields would come for ever
      // from a backend that answers itself: the sheet closes as cancelled.
      std::string texts;
      for (const auto& c : p->Controls()) texts += c->GetWindowText() + '\x1f';
      if (!refused.empty() && texts == refused) {
        running = false;
        break;
      }
      refused.clear();
      auto keep = [&] { refused = texts; };
      if (id == ID_WIZNEXT || id == ID_WIZBACK) {
        if ((id == ID_WIZNEXT && !(buttons_ & PSWIZB_NEXT)) || (id == ID_WIZBACK && !(buttons_ & PSWIZB_BACK)))
          continue;
        if (p->Notify(id == ID_WIZNEXT ? PSN_WIZNEXT : PSN_WIZBACK) != 0 || p->Notify(PSN_KILLACTIVE) != 0) {
          keep();
          continue;
        }
        if (current_ == here) current_ = id == ID_WIZNEXT ? here + 1 : here - 1;
        if (current_ < 0) current_ = 0;
        leave = true;
      } else if (id == ID_WIZFINISH) {
        if (!(buttons_ & PSWIZB_FINISH)) continue;
        if (p->Notify(PSN_KILLACTIVE) != 0 || p->Notify(PSN_WIZFINISH) != 0) {
          keep();
          continue;
        }
        result = 1;
        running = false;
        leave = true;
      } else if (id == IDCANCEL) {
        if (!cancel_enabled_) continue;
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
    if (current_ >= GetPageCount()) break;
  }
  for (CWizPage* p : pages_)
    if (p->IsWindow()) p->DestroyWindow();
  DestroyWindow();
  return result;
}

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
    i = !now ? GetPageCount() : now == p ? i + 1 : now->Index();
  }
  for (CWizPage* p : pages_)
    if (p->IsWindow()) p->DestroyWindow();
  DestroyWindow();
  return ok;
}

bool CWizard::OnHelp(int control_id) {
  CWizPage* p = GetActivePage();
  if (!p) return false;
  if (!p->HasHelp()) {
    MessageBeep();
    return false;
  }
  return p->ShowControlHelp(control_id);
}

}  // namespace dbsetup
