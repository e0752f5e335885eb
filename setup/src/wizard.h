// The smallest wizard the framework's RunWizard needs: pages run in order,
// shown through the interface backend or run silently.
#pragma once

#include <memory>
#include <vector>

#include "ntshim/ui/afx.h"

namespace dbsetup {

class CWizardPage : public ntshim::ui::CDialog {
 public:
  explicit CWizardPage(int template_id) : CDialog(template_id) {}
  // A silent run of the page: FALSE stops the wizard.
  virtual bool OnSilentRun() { return true; }
};

class CWizard : public ntshim::ui::CWnd {
 public:
  explicit CWizard(CWnd* parent) : parent_(parent) {}
  bool AddPage(CWizardPage* page) {
    if (!page) return false;
    pages_.push_back(page);
    return true;
  }
  // Each page modally in turn: IDOK goes on, anything else ends the run.
  int DoModal() {
    CreateWindow("", parent_, {});
    int r = ntshim::ui::IDOK;
    for (CWizardPage* p : pages_)
      if ((r = static_cast<int>(p->DoModal())) != ntshim::ui::IDOK) break;
    DestroyWindow();
    return r;
  }
  bool RunSilent() {
    for (CWizardPage* p : pages_)
      if (!p->OnSilentRun()) return false;
    return true;
  }

 private:
  CWnd* parent_;
  std::vector<CWizardPage*> pages_;
};

}  // namespace dbsetup
