/*
 * Fills the start-up dialog from the application's instance list and writes the user's choice back
 * into the application object. OnCommand routes the two buttons: creating stores the mode and
 * installation type and ends the dialog, while removing first checks the selected instance and
 * asks for confirmation. The application object is the only state shared with the caller, who
 * should read it after IDOK.
 */
#include "modedlg.h"

#include "instapp.h"

namespace dbsetup {

CListBox* CModeDlg::List() const {
  CWnd* w = GetDlgItem(1229);
  return w && w->GetKind() == "listbox" ? static_cast<CListBox*>(w) : nullptr;
}

bool CModeDlg::OnInitDialog() {
  const bool r = CDialog::OnInitDialog();
  const bool none = !app_.m_instances || app_.m_instances->Items().empty();
  if (none) {
    if (CWnd* b = GetDlgItem(1227)) b->EnableWindow(false);
    if (CWnd* b = GetDlgItem(1228)) b->EnableWindow(false);
  }
  if (CWnd* b = GetDlgItem(1228)) b->ShowWindow(false);
  if (CListBox* list = List()) {
    list->ResetContent();
    if (app_.m_instances)
      for (auto& i : app_.m_instances->Items()) list->AddString(i->name);
    list->SetCurSel(-1);  // no entry selected
  }
  // Type 0 is button 1031, type 2 is 1032 and anything else 1030. OnCreate maps back the same way,
  // with 1 for 1030.
  CheckRadioButton(1030, 1032, app_.m_installType == 0 ? 1031 : app_.m_installType == 2 ? 1032 : 1030);
  return r;
}

std::vector<std::string> CModeDlg::Entries() const {
  std::vector<std::string> out;
  if (CListBox* list = List()) {
    out.resize(static_cast<size_t>(list->GetCount()));
    for (int i = 0; i < list->GetCount(); ++i) list->GetText(i, out[static_cast<size_t>(i)]);
  }
  return out;
}

int CModeDlg::Selection() const {
  CListBox* list = List();
  return list ? list->GetCurSel() : -1;
}

void CModeDlg::OnCommand(int id) {
  if (id == 1226) OnCreate();
  else if (id == 1227) OnRemove();
  else CDialog::OnCommand(id);
  // A silent run answers once: what did not end the dialog cancels it.
  if (app_.IsSilent() && !HasEnded()) EndDialog(IDCANCEL);
}

void CModeDlg::OnCreate() {
  app_.m_mode = CInstApp::kCreate;
  app_.m_installType = IsDlgButtonChecked(1031) == BST_CHECKED ? 0 : IsDlgButtonChecked(1032) == BST_CHECKED ? 2 : 1;
  EndDialog(IDOK);
}

void CModeDlg::OnRemove() {
  CWnd* button = GetDlgItem(1227);
  // The command can arrive without a click, so the disabled state set in OnInitDialog is checked
  // again here.
  if (button && !button->IsWindowEnabled()) return;
  const int sel = Selection();
  if (sel < 0) return;
  // List() can't be null here, since Selection answers -1 without a list box.
  List()->GetText(sel, app_.m_serverName);
  CInstanceInfo* inst = app_.m_instances->FindByName(app_.m_serverName);
  // Compare looks at the major and minor numbers only, so 7.30.TC1 may remove an instance of
  // 7.30.TC2 but not one of 7.31.
  if (inst && CVersion(inst->version).Compare(CVersion(app_.m_version)) == 0) {
    app_.m_mode = CInstApp::kDelete;
    if (app_.MessageById(1506, MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDOK) EndDialog(IDOK);
  } else {
    app_.MessageById(1505, MB_ICONINFORMATION);
  }
}

}  // namespace dbsetup
