// The least of a window class library that the set-up program builds on:
// windows with texts, child controls and messages, dialogs built from
// templates and run through the backend, and the application object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/ui/backend.h"
#include "ntshim/ui/types.h"

namespace ntshim::ui {

// One control of a dialog template.
struct ControlTemplate {
  int id = 0;
  // "text", "button", "defbutton", "edit", "check", "radio", "listbox",
  // "combo", "frame", "animation", "picture"
  std::string kind;
  std::string text;
  Rect rect;
  uint32_t style = 0;  // WS_GROUP
};

struct DialogTemplate {
  int id = 0;
  std::string caption;
  Rect rect;
  std::vector<ControlTemplate> controls;
};

// Where dialog templates come from (the set-up program's resource file).
using TemplateSource = std::function<const DialogTemplate*(int id)>;
NTSHIM_UI_EXPORT void set_template_source(TemplateSource src);
NTSHIM_UI_EXPORT const DialogTemplate* find_template(int id);

// A logical palette: version 0x300 and its entries.
struct PaletteEntry {
  uint8_t red = 0, green = 0, blue = 0, flags = 0;
};
struct CPalette {
  uint16_t version = 0x300;
  std::vector<PaletteEntry> entries;
};

// A device context over a memory surface of 0x00RRGGBB pixels.
class NTSHIM_UI_EXPORT CDC {
 public:
  static constexpr int COLORONCOLOR = 3;
  CDC(int width, int height);
  int Width() const { return w_; }
  int Height() const { return h_; }
  uint32_t GetPixel(int x, int y) const;
  void SetPixel(int x, int y, uint32_t rgb);  // outside the surface: ignored
  void FillSolidRect(const Rect& r, uint32_t rgb);
  // Selects a palette (background or not); answers the one selected before.
  const CPalette* SelectPalette(const CPalette* p, bool background);
  const CPalette* GetPalette() const { return palette_; }
  int RealizePalette() { return palette_ ? static_cast<int>(palette_->entries.size()) : 0; }
  int SetStretchBltMode(int mode) {
    int old = stretch_mode_;
    stretch_mode_ = mode;
    return old;
  }
  int GetStretchBltMode() const { return stretch_mode_; }
  // A sunken edge one pixel wide around r (dark top and left, light bottom and right).
  void DrawSunkenEdge(const Rect& r);
  bool HasSunkenEdge() const { return sunken_; }

 private:
  int w_, h_;
  std::vector<uint32_t> px_;
  const CPalette* palette_ = nullptr;
  int stretch_mode_ = 1;
  bool sunken_ = false;
};

// Fonts: a LOGFONT's height, weight and face. A font handle stays valid
// until the program ends. A dialog built from a template gets the dialog
// font; its controls have none of their own until WM_SETFONT gives one
// (WM_GETFONT answers 0 then).
struct LOGFONT {
  int32_t lfHeight = 0;
  int32_t lfWeight = 400;
  std::string lfFaceName;
};
using HFONT = uintptr_t;  // 0: none
NTSHIM_UI_EXPORT HFONT CreateFontIndirect(const LOGFONT& lf);
// GetObject of a font: false for a handle that is none.
NTSHIM_UI_EXPORT bool GetFontObject(HFONT font, LOGFONT& out);
// The font of dialogs built from templates ("MS Sans Serif", 8, normal).
NTSHIM_UI_EXPORT HFONT DialogFont();

class NTSHIM_UI_EXPORT CWnd {
 public:
  CWnd();
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Makes the window exist (a top-level one without parent).
  bool CreateWindow(std::string_view title, CWnd* parent, const Rect& rect, uint32_t style = 0,
                    int id = 0, std::string_view kind = "");
  virtual bool DestroyWindow();
  bool IsWindow() const { return created_; }

  std::string GetWindowText() const { return text_; }
  void SetWindowText(std::string_view t) { text_ = std::string(t); }
  CWnd* GetParent() const { return parent_; }
  int GetDlgCtrlID() const { return id_; }
  const std::string& GetKind() const { return kind_; }
  uint32_t GetStyle() const { return style_; }
  void ModifyStyle(uint32_t remove, uint32_t add) { style_ = (style_ & ~remove) | add; }

  bool IsWindowEnabled() const { return enabled_; }
  bool EnableWindow(bool enable);  // answers whether it was disabled
  bool IsWindowVisible() const { return visible_; }
  void ShowWindow(bool show);
  void UpdateWindow();
  void Invalidate() { ++paints_pending_; }
  void CenterWindow() { centred_ = true; }
  bool IsCentred() const { return centred_; }
  int UpdateCount() const { return updates_; }

  Rect GetClientRect() const;
  Rect GetWindowRect() const { return rect_; }
  void MoveWindow(const Rect& r) { rect_ = r; }

  // Child controls.
  CWnd* GetDlgItem(int id) const;
  void SetDlgItemText(int id, std::string_view text);
  std::string GetDlgItemText(int id) const;
  const std::vector<std::unique_ptr<CWnd>>& Controls() const { return controls_; }
  CWnd* AddControl(const ControlTemplate& t);
  // The group of a child control: from the nearest control at or before it
  // with WS_GROUP (else the first control) up to the next one with it.
  std::vector<CWnd*> GroupOf(const CWnd* control) const;
  // Radio buttons and check states by id: CheckRadioButton checks `check`
  // and clears the other radio buttons with ids in [first, last];
  // GetCheckedRadioButton answers the first checked one there, else 0.
  void CheckRadioButton(int first, int last, int check);
  int GetCheckedRadioButton(int first, int last) const;
  void CheckDlgButton(int id, uintptr_t check);
  uintptr_t IsDlgButtonChecked(int id) const;

  intptr_t SendMessage(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
  virtual intptr_t WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam);

  // Process-wide window state.
  static CWnd* GetActiveWindow();
  static void SetActiveWindow(CWnd* w);
  // Existing top-level windows in creation order.
  static std::vector<CWnd*> TopLevelWindows();
  static CWnd* GetCapture();
  void SetCapture();
  static void ReleaseCapture();

 protected:
  virtual void OnPaint() {}
  virtual void OnDestroy() {}

 private:
  bool created_ = false;
  std::string text_, kind_;
  CWnd* parent_ = nullptr;
  int id_ = 0;
  uint32_t style_ = 0;
  bool enabled_ = true, visible_ = false, centred_ = false, destroying_ = false;
  int updates_ = 0, paints_pending_ = 0;
  Rect rect_;
  std::vector<std::unique_ptr<CWnd>> controls_;
  uintptr_t font_ = 0;
};

// A radio button (kind "radio"): BM_GETCHECK, BM_SETCHECK (this button
// only) and BM_CLICK, what a user's click does: when enabled, it checks this
// button, clears the other radio buttons of its group and sends the parent
// WM_COMMAND with BN_CLICKED.
class NTSHIM_UI_EXPORT CButton : public CWnd {
 public:
  uintptr_t GetCheck() const { return checked_ ? BST_CHECKED : BST_UNCHECKED; }
  void SetCheck(uintptr_t check) { checked_ = check == BST_CHECKED; }
  void Click();
  intptr_t WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

 private:
  bool checked_ = false;
};

// A list box of one selection (kind "listbox"), items in the order they
// were put in. Messages (lParam of the text ones a NUL-terminated text or a
// buffer of LB_GETTEXTLEN + 1 bytes):
//   LB_ADDSTRING (0, text) -> index     LB_INSERTSTRING (index or -1, text) -> index
//   LB_DELETESTRING (index) -> count    LB_RESETCONTENT
//   LB_SETCURSEL (index or -1) -> index LB_GETCURSEL -> index
//   LB_GETTEXT (index, buffer) -> length, LB_GETTEXTLEN (index) -> length
//   LB_GETCOUNT -> count
// A bad index answers LB_ERR and changes nothing; LB_SETCURSEL (-1) clears
// the selection and answers LB_ERR. The selection follows its item when
// items are put in or taken out before it, and goes when its item does.
class NTSHIM_UI_EXPORT CListBox : public CWnd {
 public:
  int AddString(std::string_view text);
  int InsertString(int index, std::string_view text);
  int DeleteString(int index);
  void ResetContent();
  int GetCount() const { return static_cast<int>(items_.size()); }
  int GetCurSel() const { return sel_; }
  int SetCurSel(int index);
  // The item's text; LB_ERR for a bad index.
  int GetText(int index, std::string& out) const;
  int GetTextLen(int index) const;
  // What a user's choice does: selects the item and, when the selection
  // changed, sends the parent WM_COMMAND with LBN_SELCHANGE.
  void Choose(int index);
  intptr_t WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

 private:
  std::vector<std::string> items_;
  int sel_ = -1;
};

class NTSHIM_UI_EXPORT CDialog : public CWnd {
 public:
  explicit CDialog(int template_id, CWnd* parent = nullptr);
  ~CDialog() override;

  // Modal run: builds the window from its template, OnInitDialog, then
  // turns of the backend until the dialog ends; the end code, or -1 when
  // the template is missing.
  virtual intptr_t DoModal();
  // Modeless, owned by parent (none: no owner): builds the window and runs
  // OnInitDialog; false when the template is missing or the dialog ended
  // during its initialisation.
  // A dialog goes when its owner's window is destroyed, and forgets an
  // owner that is deleted.
  bool Create(CWnd* parent);
  void EndDialog(int result);
  bool HasEnded() const { return ended_; }
  int Result() const { return result_; }
  int TemplateId() const { return template_id_; }
  CWnd* ParentWindow() const { return parent_wnd_; }
  // The control a turn takes when the user just confirms (the visible
  // "defbutton", else IDOK when present, else the first visible button);
  // -1 without buttons.
  int DefaultControl() const;

  virtual bool OnInitDialog();
  // A button was chosen; the base handles IDOK and IDCANCEL.
  virtual void OnCommand(int id);
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // Copies between members and controls (save: controls to members).
  virtual void UpdateData(bool save) { (void)save; }
  // A control's notification (WM_COMMAND from a control: BN_CLICKED of a
  // radio button, LBN_SELCHANGE of a list box); the base does nothing.
  virtual void OnControlCommand(int id, int code) {
    (void)id;
    (void)code;
  }
  intptr_t WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

 private:
  friend class CWnd;
  int template_id_;
  CWnd* parent_wnd_;
  bool ended_ = false;
  int result_ = 0;
};

class NTSHIM_UI_EXPORT CWinApp {
 public:
  explicit CWinApp(std::string_view name = "");
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual bool InitInstance() { return true; }
  virtual int Run() { return 0; }
  // Base filter: counts the messages it was given, handles none.
  virtual bool ProcessMessageFilter(int code, MSG* msg);
  int BaseFilterCalls() const { return base_filter_calls_; }

  // Program arguments after the program name, and the command-line text.
  void SetCommandLine(std::vector<std::string> args);
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& CommandLine() const { return cmdline_; }
  // Full path of the program file.
  std::string ProgramPath() const;
  void SetProgramPath(std::string p) { program_path_ = std::move(p); }

  CWnd* m_pMainWnd = nullptr;
  bool m_bHelpMode = false;
  std::string m_pszAppName;

 private:
  std::vector<std::string> args_;
  std::string cmdline_;
  std::string program_path_;
  int base_filter_calls_ = 0;
};

NTSHIM_UI_EXPORT CWinApp* AfxGetApp();

}  // namespace ntshim::ui
