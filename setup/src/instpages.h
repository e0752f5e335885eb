// The questions asked before an instance is created: one wizard page each,
// reading its initial value from the property set, validating on Next and
// writing the answer back (the same pages run unchanged in a silent run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browse.h"
#include "instapp.h"
#include "winhelpers.h"
#include "wizard.h"

namespace dbsetup {

// 1 to max characters (a multibyte character counts as one), the first a
// letter, each other a letter, a digit or '_'.
bool IsValidServerName(std::string_view text, size_t max);

// The control's font (else its parent's) made semi-bold and of the given
// height (0: kept), set into the control; false when it has none.
bool SetControlFont(CWnd* control, bool semi_bold, int height);

class CInstPage : public CsfwPage {
 public:
  explicit CInstPage(int template_id) : CsfwPage(template_id) {}
  bool OnInitDialog() override;
  // Title font and the shared background of the picture control.
  void ApplyPageLook();

 protected:
  CInstApp& App() const;
  std::string Text(int id, size_t limit = 259) const;
  void Focus(int id) { focus_ = id; }

 public:
  int FocusedControl() const { return focus_; }

 private:
  int focus_ = 0;
};

// The name of the background bitmap the pages share ("WIZBK_256" or
// "WIZBK_16"), and whether the display has at least 8 bits per pixel.
const std::string& SharedBackgroundName();
void SetDisplayBitsPerPixel(int bits);
// The wizard background the pages' pictures share: made by the first page
// with a picture (none before), its bitmap loaded by that page only; it
// lives until the program ends (or the display depth is set again).
CsfwDibWnd* SharedBackground();

class CClusterPage : public CInstPage {
 public:
  CClusterPage();
  bool OnInitDialog() override;
  bool OnWizardNext() override;
};

class CServerNumberPage : public CInstPage {
 public:
  CServerNumberPage() : CInstPage(1211) {}
  bool OnInitDialog() override;
  bool OnWizardNext() override;
};

class CServerNamePage : public CInstPage {
 public:
  CServerNamePage();
  bool OnInitDialog() override;
  bool OnWizardNext() override;
};

class CServicePage : public CInstPage {
 public:
  CServicePage(int kind, bool load, bool store);
  bool OnInitDialog() override;
  bool OnWizardNext() override;
  int Kind() const { return kind_; }

 private:
  ConnectionRecord& Record() const;
  int kind_;
  bool load_, store_;
};

class CDbspacePage : public CInstPage {
 public:
  CDbspacePage();
  bool OnInitDialog() override;
  bool OnWizardNext() override;
};

class CDataLocationPage : public CInstPage {
 public:
  struct Entry {
    std::string text;
    int data = 0;  // 0 fixed drive, 1 other drive, -1 the no-mirror entry
    char letter = 0;
  };
  CDataLocationPage();
  bool OnInitDialog() override;
  bool OnWizardNext() override;
  void UpdateSizeLimits();
  // A selection change of list 1016 or 1017.
  void Select(int list, int index);
  // Edit 1014 keeps digits only.
  void OnSizeChange();
  const std::vector<Entry>& Entries(int list) const { return list == 1016 ? data_ : mirror_; }
  int Selected(int list) const { return list == 1016 ? data_sel_ : mirror_sel_; }

 private:
  uint32_t FreeOf(const Entry& e) const;
  int SelectLetter(int list, char letter);
  std::vector<Entry> data_, mirror_;
  int data_sel_ = 0, mirror_sel_ = 0;
};

class CPasswordPage : public CInstPage {
 public:
  CPasswordPage();
  bool OnInitDialog() override;
  bool OnWizardNext() override;
};

class CSqlhostsPage : public CInstPage {
 public:
  CSqlhostsPage();
  bool OnInitDialog() override;
  bool OnWizardNext() override;
  // Button 1002 opens every branch of the browse tree.
  void OnCommand(int id) override;
  CNetBrowseTree& Tree() { return tree_; }

 private:
  CNetBrowseTree tree_;
};

// Asks again for the service account's password when the server's
// service cannot log on (template 11007). The field starts as the logon
// placeholder, a setting (DBSETUP_LOGON_PLACEHOLDER, default "90762915").
class CLogonPasswordDlg : public CsfwStatusDlg {
 public:
  CLogonPasswordDlg(int template_id, CWnd* parent);
  bool OnInitDialog() override;
  void UpdateData(bool save) override;
  std::string m_password;
  // The icon shown in control 1059 (IDI_ERROR).
  int icon = 0;
};
inline constexpr int IDI_ERROR = 32513;

}  // namespace dbsetup
