#include "modedlg.h"

#include "instapp.h"
#include "ntshim/names.h"

namespace dbsetup {

bool CModeDlg::OnInitDialog() {
  const bool r = CDialog::OnInitDialog();
  const bool none = !app_.m_instances || app_.m_instances->Items().empty();
  if (none) {
    if (CWnd* b = GetDlgItem(1227)) b->EnableWindow(false);
    if (CWnd* b = GetDlgItem(1228)) b->EnableWindow(false);
  }
  if (CWnd* b = GetDlgItem(1228)) b->ShowWindow(false);
  entries_.clear();
  std::string shown;
  if (app_.m_instances)
    for (auto& i : app_.m_instances->Items()) {
      entries_.push_back(i->name);
      shown += (shown.empty() ? " " : ", ") + i->name;
    }
  if (CWnd* list = GetDlgItem(1234)) list->SetWindowText(list->GetWindowText() + (shown.empty() ? " none" : shown));
  const int radio = app_.m_installType == 0 ? 1031 : app_.m_installType == 2 ? 1032 : 1030;
  for (int id : {1030, 1031, 1032}) SetDlgItemText(id, id == radio ? "1" : "0");
  SetDlgItemText(1229, "");  // no entry selected
  // Without instances there is nothing to choose from.
  if (CWnd* list = GetDlgItem(1229)) list->EnableWindow(!none);
  return r;
}

int CModeDlg::Selection() const {
  const std::string text = GetDlgItemText(1229);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (!text.empty() && ntshim::iequal(entries_[i], text)) return static_cast<int>(i);
  return -1;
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
  app_.m_installType = GetDlgItemText(1031) == "1" ? 0 : GetDlgItemText(1032) == "1" ? 2 : 1;
  EndDialog(IDOK);
}

void CModeDlg::OnRemove() {
  CWnd* button = GetDlgItem(1227);
  if (button && !button->IsWindowEnabled()) return;
  const int sel = Selection();
  if (sel < 0) return;
  app_.m_serverName = entries_[static_cast<size_t>(sel)];
  CInstanceInfo* inst = app_.m_instances->FindByName(app_.m_serverName);
  if (inst && CVersion(inst->version).Compare(CVersion(app_.m_version)) == 0) {
    app_.m_mode = CInstApp::kDelete;
    if (app_.MessageById(1506, MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDOK) EndDialog(IDOK);
  } else {
    app_.MessageById(1505, MB_ICONINFORMATION);
  }
}

}  // namespace dbsetup
