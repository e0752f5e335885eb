// The start-up choice dialog (template 1225): create a new instance with
// its installation type, or remove an installed instance.
#pragma once

#include <string>
#include <vector>

#include "ntshim/ui/afx.h"

namespace dbsetup {

using namespace ntshim::ui;

class CInstApp;

class CModeDlg : public CDialog {
 public:
  explicit CModeDlg(CInstApp& app) : CDialog(1225, nullptr), app_(app) {}
  bool OnInitDialog() override;
  void OnCommand(int id) override;
  // The list box's entries and its selection (-1: none).
  std::vector<std::string> Entries() const;
  int Selection() const;

 private:
  void OnCreate();
  void OnRemove();
  CListBox* List() const;
  CInstApp& app_;
};

}  // namespace dbsetup
