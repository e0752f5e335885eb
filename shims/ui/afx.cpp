/*
 * Keeps MFC-style windows, controls, dialogs and an application object as plain C++ objects in
 * memory, and reports showing, hiding and updates of main windows to backend(). A dialog is built
 * from a template found by id: its controls are added, OnInitDialog runs, and DoModal then loops,
 * taking a chosen control id from the backend and passing it to OnCommand until EndDialog is
 * called. Controls notify their parent through SendMessage, a direct call rather than a queue.
 * File-level lists and pointers track top-level windows, dialogs, the active window, the capture
 * and the application; they own none of these objects, so destructors must unregister them. Only
 * the font table has a lock, so windows belong on one thread.
 */
#include "ntshim/ui/afx.h"

#include <mutex>

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace ntshim::ui {

namespace {
// Allocated once and never freed, so the object can still be used by destructors that run at
// program exit. The lists below are held the same way.
TemplateSource& template_source() {
  static auto* s = new TemplateSource();
  return *s;
}
std::vector<CWnd*>& top_levels() {
  static auto* v = new std::vector<CWnd*>();
  return *v;
}
// Every dialog object, so that a window being destroyed or deleted can
// take the dialogs it owns with it.
std::vector<CDialog*>& dialogs() {
  static auto* v = new std::vector<CDialog*>();
  return *v;
}
CWnd* g_active = nullptr;
CWnd* g_capture = nullptr;
CWinApp* g_app = nullptr;
}  // namespace

void set_template_source(TemplateSource src) { template_source() = std::move(src); }

// Null means no source was set or the source has no such id; Create and DoModal then fail before
// making a window.
const DialogTemplate* find_template(int id) {
  return template_source() ? template_source()(id) : nullptr;
}

// --- CDC ------------------------------------------------------------------

CDC::CDC(int width, int height)
    : w_(std::max(width, 0)), h_(std::max(height, 0)),
      px_(static_cast<size_t>(w_) * static_cast<size_t>(h_), 0) {}

// The out-of-range value cannot be mistaken for a stored pixel, because SetPixel keeps only the
// low 24 bits.
uint32_t CDC::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0xFFFFFFFFu;
  return px_[static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)];
}

void CDC::SetPixel(int x, int y, uint32_t rgb) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  px_[static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)] = rgb & 0xFFFFFF;
}

// The right and bottom edges are exclusive, and the loops are clipped to the bitmap: on a width of
// 10, left -2 and right 3 fill x = 0 to 2.
void CDC::FillSolidRect(const Rect& r, uint32_t rgb) {
  for (int y = std::max(r.top, 0); y < std::min(r.bottom, h_); ++y)
    for (int x = std::max(r.left, 0); x < std::min(r.right, w_); ++x) SetPixel(x, y, rgb);
}

// Keeps only the pointer, so the palette must outlive its selection. The old one is returned so
// the caller can put it back.
const CPalette* CDC::SelectPalette(const CPalette* p, bool) {
  const CPalette* old = palette_;
  palette_ = p;
  return old;
}

// The vertical edges are drawn last and decide the corners. For a rect 0,0,4,3, pixel (3,0) ends
// white and (0,2) ends grey.
void CDC::DrawSunkenEdge(const Rect& r) {
  sunken_ = true;
  for (int x = r.left; x < r.right; ++x) {
    SetPixel(x, r.top, 0x808080);
    SetPixel(x, r.bottom - 1, 0xFFFFFF);
  }
  for (int y = r.top; y < r.bottom; ++y) {
    SetPixel(r.left, y, 0x808080);
    SetPixel(r.right - 1, y, 0xFFFFFF);
  }
}

// --- CWnd ----------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (g_active == this) g_active = nullptr;
  if (g_capture == this) g_capture = nullptr;
  // Windows this one owns go with it and must not keep pointing at it (nor
  // reach it while they are destroyed).
  const std::vector<CDialog*> owned = dialogs();
  for (CDialog* d : owned)
    if (d->parent_wnd_ == this) {
      d->parent_wnd_ = nullptr;
      if (d->IsWindow()) d->DestroyWindow();
    }
  // A window still created at this point is only taken off the list: OnDestroy does not run and
  // the backend is not told. CDialog avoids this by destroying its window in its own destructor.
  if (created_) {
    auto& v = top_levels();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

bool CWnd::CreateWindow(std::string_view title, CWnd* parent, const Rect& rect, uint32_t style,
                        int id, std::string_view kind) {
  if (created_) return false;
  created_ = true;
  text_ = std::string(title);
  parent_ = parent;
  rect_ = rect;
  style_ = style;
  id_ = id;
  kind_ = std::string(kind);
  // Only a window with neither parent nor kind counts as top-level. Controls have both, and
  // dialogs are created with a null parent, so dialogs are listed here.
  if (!parent && kind_.empty()) top_levels().push_back(this);
  return true;
}

bool CWnd::DestroyWindow() {
  // destroying_ stops re-entry: a DestroyWindow call on this window from OnDestroy or from an
  // owned dialog returns false instead of starting over.
  if (!created_ || destroying_) return false;
  destroying_ = true;
  // Owned windows are destroyed first, as the system does.
  const std::vector<CDialog*> owned = dialogs();
  for (CDialog* d : owned)
    if (d != this && d->parent_wnd_ == this && d->IsWindow()) d->DestroyWindow();
  OnDestroy();
  if (visible_) {
    visible_ = false;
    backend().window_shown(*this, false);
  }
  // Controls are deleted only after OnDestroy, which may still read them. Pointers obtained from
  // GetDlgItem dangle from here on.
  controls_.clear();
  auto& v = top_levels();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  if (g_active == this) g_active = parent_;
  if (g_capture == this) g_capture = nullptr;
  created_ = false;
  destroying_ = false;
  return true;
}

bool CWnd::EnableWindow(bool enable) {
  bool was_disabled = !enabled_;
  enabled_ = enable;
  // As in Win32, the result tells whether the window was disabled before the call, not whether the
  // call worked.
  return was_disabled;
}

void CWnd::ShowWindow(bool show) {
  if (visible_ == show) return;
  visible_ = show;
  // Controls have a kind, so for them only the flag changes.
  if (kind_.empty()) backend().window_shown(*this, show);
}

void CWnd::UpdateWindow() {
  ++updates_;
  if (paints_pending_) {
    // Cleared before OnPaint, so a count raised while painting is kept for the next update.
    // However many paints are pending, OnPaint runs once.
    paints_pending_ = 0;
    OnPaint();
  }
  if (kind_.empty() && visible_) backend().window_updated(*this);
}

Rect CWnd::GetClientRect() const { return Rect{0, 0, rect_.Width(), rect_.Height()}; }

// Looks at direct controls only and returns the first match when ids repeat. The window keeps
// ownership.
CWnd* CWnd::GetDlgItem(int id) const {
  for (const auto& c : controls_)
    if (c->id_ == id) return c.get();
  return nullptr;
}

void CWnd::SetDlgItemText(int id, std::string_view text) {
  if (CWnd* c = GetDlgItem(id)) c->SetWindowText(text);
}

std::string CWnd::GetDlgItemText(int id) const {
  CWnd* c = GetDlgItem(id);
  return c ? c->GetWindowText() : std::string();
}

CWnd* CWnd::AddControl(const ControlTemplate& t) {
  std::unique_ptr<CWnd> c;
  if (t.kind == "radio") c = std::make_unique<CButton>();
  else if (t.kind == "listbox") c = std::make_unique<CListBox>();
  else c = std::make_unique<CWnd>();
  // The fallback kind "text" keeps a control's kind from being empty, which would make it look
  // like a main window to ShowWindow and UpdateWindow.
  c->CreateWindow(t.text, this, t.rect, t.style, t.id, t.kind.empty() ? "text" : t.kind);
  c->visible_ = true;
  controls_.push_back(std::move(c));
  return controls_.back().get();
}

// A group runs from a control with WS_GROUP up to the next one that has it. With the style on
// controls 0 and 3 of five, asking for control 2 walks back to 0 and returns 0, 1 and 2. If no
// earlier control has the style, the group starts at control 0; a control not in this window gives
// an empty list.
std::vector<CWnd*> CWnd::GroupOf(const CWnd* control) const {
  size_t at = 0;
  while (at < controls_.size() && controls_[at].get() != control) ++at;
  if (at == controls_.size()) return {};
  size_t first = at;
  while (first > 0 && !(controls_[first]->style_ & WS_GROUP)) --first;
  std::vector<CWnd*> group{controls_[first].get()};
  for (size_t i = first + 1; i < controls_.size() && !(controls_[i]->style_ & WS_GROUP); ++i)
    group.push_back(controls_[i].get());
  return group;
}

// A check id outside first..last clears every radio button in the range.
void CWnd::CheckRadioButton(int first, int last, int check) {
  for (const auto& c : controls_)
    if (c->kind_ == "radio" && c->id_ >= first && c->id_ <= last)
      c->SendMessage(BM_SETCHECK, c->id_ == check ? BST_CHECKED : BST_UNCHECKED);
}

int CWnd::GetCheckedRadioButton(int first, int last) const {
  for (const auto& c : controls_)
    if (c->kind_ == "radio" && c->id_ >= first && c->id_ <= last &&
        c->SendMessage(BM_GETCHECK) == static_cast<intptr_t>(BST_CHECKED))
      return c->id_;
  return 0;
}

void CWnd::CheckDlgButton(int id, uintptr_t check) {
  if (CWnd* c = GetDlgItem(id)) c->SendMessage(BM_SETCHECK, check);
}

uintptr_t CWnd::IsDlgButtonChecked(int id) const {
  CWnd* c = GetDlgItem(id);
  return c ? static_cast<uintptr_t>(c->SendMessage(BM_GETCHECK)) : BST_UNCHECKED;
}

intptr_t CWnd::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  return WindowProc(msg, wParam, lParam);
}

intptr_t CWnd::WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (msg == WM_PAINT) OnPaint();
  if (msg == WM_SETFONT) {
    font_ = wParam;
    if (lParam) Invalidate();
  }
  if (msg == WM_GETFONT) return static_cast<intptr_t>(font_);
  return 0;
}

namespace {
std::mutex g_font_mu;
std::vector<LOGFONT>& fonts() {
  static auto* v = new std::vector<LOGFONT>();  // lives until the program ends
  return *v;
}
}  // namespace

// Handles are the position plus one, leaving 0 for no font: the first font gets handle 1 and is
// read back from index 0. Entries are never removed or reordered, so a handle stays valid.
HFONT CreateFontIndirect(const LOGFONT& lf) {
  std::lock_guard<std::mutex> l(g_font_mu);
  fonts().push_back(lf);
  return fonts().size();
}

bool GetFontObject(HFONT font, LOGFONT& out) {
  std::lock_guard<std::mutex> l(g_font_mu);
  if (font == 0 || font > fonts().size()) return false;
  out = fonts()[font - 1];
  return true;
}

// The static makes all dialogs share one font entry instead of adding one per dialog.
HFONT DialogFont() {
  static const HFONT f = [] {
    LOGFONT lf;
    lf.lfHeight = 8;
    lf.lfWeight = FW_NORMAL;
    lf.lfFaceName = "MS Sans Serif";
    return CreateFontIndirect(lf);
  }();
  return f;
}

CWnd* CWnd::GetActiveWindow() { return g_active; }
void CWnd::SetActiveWindow(CWnd* w) { g_active = w; }
std::vector<CWnd*> CWnd::TopLevelWindows() { return top_levels(); }
CWnd* CWnd::GetCapture() { return g_capture; }
void CWnd::SetCapture() { g_capture = this; }
void CWnd::ReleaseCapture() { g_capture = nullptr; }

// --- CButton, CListBox ----------------------------------------------------

void CButton::Click() {
  if (!IsWindowEnabled()) return;
  CWnd* parent = GetParent();
  if (parent)
    for (CWnd* c : parent->GroupOf(this))
      if (c != this && c->GetKind() == "radio") c->SendMessage(BM_SETCHECK, BST_UNCHECKED);
  // The rest of the radio group is already cleared, so the parent's handler, which runs inside
  // this call, sees the final state. Clicking a button that is already checked notifies again.
  checked_ = true;
  if (parent)
    parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), reinterpret_cast<intptr_t>(this));
}

intptr_t CButton::WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case BM_GETCHECK: return static_cast<intptr_t>(GetCheck());
    case BM_SETCHECK: SetCheck(wParam); return 0;
    case BM_CLICK: Click(); return 0;
    default: return CWnd::WindowProc(msg, wParam, lParam);
  }
}

int CListBox::AddString(std::string_view text) { return InsertString(-1, text); }

int CListBox::InsertString(int index, std::string_view text) {
  if (index < -1 || index > GetCount()) return static_cast<int>(LB_ERR);
  if (index == -1) index = GetCount();
  items_.insert(items_.begin() + index, std::string(text));
  // Keeps the same item selected: with item 1 selected, inserting at 1 moves the selection to 2.
  // No selection (-1) is never shifted, as index is at least 0 here.
  if (sel_ >= index) ++sel_;
  return index;
}

// Returns the number of items left. Deleting the selected item clears the selection; deleting an
// earlier one moves it down by one.
int CListBox::DeleteString(int index) {
  if (index < 0 || index >= GetCount()) return static_cast<int>(LB_ERR);
  items_.erase(items_.begin() + index);
  if (sel_ == index) sel_ = -1;
  else if (sel_ > index) --sel_;
  return GetCount();
}

void CListBox::ResetContent() {
  items_.clear();
  sel_ = -1;
}

int CListBox::SetCurSel(int index) {
  // Clearing the selection returns LB_ERR even though it succeeds. Any other bad index also
  // returns LB_ERR but leaves the selection alone.
  if (index == -1) {
    sel_ = -1;
    return static_cast<int>(LB_ERR);
  }
  if (index < 0 || index >= GetCount()) return static_cast<int>(LB_ERR);
  sel_ = index;
  return index;
}

int CListBox::GetText(int index, std::string& out) const {
  if (index < 0 || index >= GetCount()) return static_cast<int>(LB_ERR);
  out = items_[static_cast<size_t>(index)];
  return static_cast<int>(out.size());
}

int CListBox::GetTextLen(int index) const {
  if (index < 0 || index >= GetCount()) return static_cast<int>(LB_ERR);
  return static_cast<int>(items_[static_cast<size_t>(index)].size());
}

// Unlike SetCurSel, this notifies the parent, and only when the selection really changes.
void CListBox::Choose(int index) {
  if (!IsWindowEnabled() || index < 0 || index >= GetCount() || index == sel_) return;
  sel_ = index;
  if (CWnd* parent = GetParent())
    parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), LBN_SELCHANGE), reinterpret_cast<intptr_t>(this));
}

intptr_t CListBox::WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Going through the signed type brings back a -1 passed in wParam, which means append or clear
  // the selection.
  const int index = static_cast<int>(static_cast<intptr_t>(wParam));
  const char* text = reinterpret_cast<const char*>(lParam);
  switch (msg) {
    case LB_ADDSTRING: return text ? AddString(text) : LB_ERR;
    case LB_INSERTSTRING: return text ? InsertString(index, text) : LB_ERR;
    case LB_DELETESTRING: return DeleteString(index);
    case LB_RESETCONTENT: ResetContent(); return 0;
    case LB_SETCURSEL: return SetCurSel(index);
    case LB_GETCURSEL: return GetCurSel() < 0 ? LB_ERR : GetCurSel();
    case LB_GETCOUNT: return GetCount();
    case LB_GETTEXTLEN: return GetTextLen(index);
    // The message carries no buffer size, so the caller must supply at least LB_GETTEXTLEN plus
    // one bytes for the terminator.
    case LB_GETTEXT: {
      if (!lParam || index < 0 || index >= GetCount()) return LB_ERR;
      const std::string& t = items_[static_cast<size_t>(index)];
      char* buf = reinterpret_cast<char*>(lParam);
      std::copy(t.begin(), t.end(), buf);
      buf[t.size()] = '\0';
      return static_cast<intptr_t>(t.size());
    }
    default: return CWnd::WindowProc(msg, wParam, lParam);
  }
}

// --- CDialog -------------------------------------------------------------

intptr_t CDialog::WindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Notifications come from a control (lParam); a chosen button reaches
  // OnCommand through the dialog's turn.
  if (msg == WM_COMMAND && lParam) {
    OnControlCommand(LOWORD(wParam), HIWORD(wParam));
    return 0;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

// Registered from construction, before any window exists, so an owner that dies first can clear
// parent_wnd_. That owner is separate from the CWnd parent, which stays null for dialogs.
CDialog::CDialog(int template_id, CWnd* parent) : template_id_(template_id), parent_wnd_(parent) {
  dialogs().push_back(this);
}

CDialog::~CDialog() {
  // Must happen here: once ~CWnd runs, the CDialog part is gone and its overrides are no longer
  // reached.
  if (IsWindow()) DestroyWindow();
  auto& v = dialogs();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnCommand(int id) {
  if (id == IDOK) OnOK();
  else if (id == IDCANCEL) OnCancel();
}

// Only records the result; DoModal's loop notices and destroys the window. For a dialog opened by
// Create, the flag is checked just once, right after OnInitDialog.
void CDialog::EndDialog(int result) {
  ended_ = true;
  result_ = result;
}

// The first visible "defbutton" wins, then a visible IDOK button, then the first visible button;
// -1 if there is none.
int CDialog::DefaultControl() const {
  int first = -1;
  bool has_ok = false;
  for (const auto& c : Controls()) {
    if (!c->IsWindowVisible()) continue;  // a hidden button cannot be chosen
    if (c->GetKind() == "defbutton") return c->GetDlgCtrlID();
    if (c->GetKind() == "button") {
      if (first < 0) first = c->GetDlgCtrlID();
      if (c->GetDlgCtrlID() == IDOK) has_ok = true;
    }
  }
  return has_ok ? IDOK : first;
}

// Opens the dialog without a loop and returns at once. It fails if there is no template, if the
// window already exists, or if OnInitDialog ended the dialog.
bool CDialog::Create(CWnd* parent) {
  parent_wnd_ = parent;
  const DialogTemplate* t = find_template(template_id_);
  if (!t || IsWindow()) return false;
  CreateWindow(t->caption, nullptr, t->rect);
  SendMessage(WM_SETFONT, DialogFont(), 0);
  for (const auto& c : t->controls) AddControl(c);
  ended_ = false;
  OnInitDialog();
  if (ended_) {
    DestroyWindow();
    return false;
  }
  ShowWindow(true);
  return true;
}

// Returns -1 if the dialog could not be opened, otherwise the value given to EndDialog.
intptr_t CDialog::DoModal() {
  const DialogTemplate* t = find_template(template_id_);
  if (!t || IsWindow()) return -1;
  CreateWindow(t->caption, nullptr, t->rect);
  SendMessage(WM_SETFONT, DialogFont(), 0);
  for (const auto& c : t->controls) AddControl(c);
  ended_ = false;
  result_ = 0;
  // Saved before OnInitDialog, which may itself change the active window.
  CWnd* before = GetActiveWindow();
  OnInitDialog();
  if (!ended_) SetActiveWindow(this);
  while (!ended_) {
    int id = backend().dialog_turn(*this);
    // A negative id ends the dialog as cancelled without calling UpdateData or OnCancel.
    if (id < 0) {
      EndDialog(IDCANCEL);
      break;
    }
    UpdateData(true);
    OnCommand(id);
  }
  DestroyWindow();
  // DestroyWindow leaves the null parent as active window if this dialog was active, so the
  // earlier one is restored afterwards.
  SetActiveWindow(before);
  return result_;
}

// --- CWinApp -------------------------------------------------------------

CWinApp::CWinApp(std::string_view name) : m_pszAppName(name) { g_app = this; }

CWinApp::~CWinApp() {
  // A CWinApp constructed later replaces g_app, and destroying the older one must not clear it.
  if (g_app == this) g_app = nullptr;
}

bool CWinApp::ProcessMessageFilter(int, MSG*) {
  ++base_filter_calls_;
  return false;
}

// Arguments are joined by single spaces without quoting, so "a b" and "c" become "a b c"; only
// args_ keeps the boundaries.
void CWinApp::SetCommandLine(std::vector<std::string> args) {
  args_ = std::move(args);
  cmdline_.clear();
  for (const auto& a : args_) {
    if (!cmdline_.empty()) cmdline_ += ' ';
    cmdline_ += a;
  }
}

std::string CWinApp::ProgramPath() const {
  if (!program_path_.empty()) return program_path_;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so the string is built from the returned length. Failure gives an
  // empty path.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

CWinApp* AfxGetApp() { return g_app; }

}  // namespace ntshim::ui
