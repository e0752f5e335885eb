#include "ntshim/ui/afx.h"

#include <mutex>

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace ntshim::ui {

namespace {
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

const DialogTemplate* find_template(int id) {
  return template_source() ? template_source()(id) : nullptr;
}

// --- CDC ------------------------------------------------------------------

CDC::CDC(int width, int height)
    : w_(std::max(width, 0)), h_(std::max(height, 0)),
      px_(static_cast<size_t>(w_) * static_cast<size_t>(h_), 0) {}

uint32_t CDC::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0xFFFFFFFFu;
  return px_[static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)];
}

void CDC::SetPixel(int x, int y, uint32_t rgb) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  px_[static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)] = rgb & 0xFFFFFF;
}

void CDC::FillSolidRect(const Rect& r, uint32_t rgb) {
  for (int y = std::max(r.top, 0); y < std::min(r.bottom, h_); ++y)
    for (int x = std::max(r.left, 0); x < std::min(r.right, w_); ++x) SetPixel(x, y, rgb);
}

const CPalette* CDC::SelectPalette(const CPalette* p, bool) {
  const CPalette* old = palette_;
  palette_ = p;
  return old;
}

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
  if (!parent && kind_.empty()) top_levels().push_back(this);
  return true;
}

bool CWnd::DestroyWindow() {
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
  return was_disabled;
}

void CWnd::ShowWindow(bool show) {
  if (visible_ == show) return;
  visible_ = show;
  if (kind_.empty()) backend().window_shown(*this, show);
}

void CWnd::UpdateWindow() {
  ++updates_;
  if (paints_pending_) {
    paints_pending_ = 0;
    OnPaint();
  }
  if (kind_.empty() && visible_) backend().window_updated(*this);
}

Rect CWnd::GetClientRect() const { return Rect{0, 0, rect_.Width(), rect_.Height()}; }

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
  auto c = std::make_unique<CWnd>();
  c->CreateWindow(t.text, this, t.rect, 0, t.id, t.kind.empty() ? "text" : t.kind);
  c->visible_ = true;
  controls_.push_back(std::move(c));
  return controls_.back().get();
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

// --- CDialog -------------------------------------------------------------

CDialog::CDialog(int template_id, CWnd* parent) : template_id_(template_id), parent_wnd_(parent) {
  dialogs().push_back(this);
}

CDialog::~CDialog() {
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

void CDialog::EndDialog(int result) {
  ended_ = true;
  result_ = result;
}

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

intptr_t CDialog::DoModal() {
  const DialogTemplate* t = find_template(template_id_);
  if (!t || IsWindow()) return -1;
  CreateWindow(t->caption, nullptr, t->rect);
  SendMessage(WM_SETFONT, DialogFont(), 0);
  for (const auto& c : t->controls) AddControl(c);
  ended_ = false;
  result_ = 0;
  CWnd* before = GetActiveWindow();
  OnInitDialog();
  if (!ended_) SetActiveWindow(this);
  while (!ended_) {
    int id = backend().dialog_turn(*this);
    if (id < 0) {
      EndDialog(IDCANCEL);
      break;
    }
    UpdateData(true);
    OnCommand(id);
  }
  DestroyWindow();
  SetActiveWindow(before);
  return result_;
}

// --- CWinApp -------------------------------------------------------------

CWinApp::CWinApp(std::string_view name) : m_pszAppName(name) { g_app = this; }

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

bool CWinApp::ProcessMessageFilter(int, MSG*) {
  ++base_filter_calls_;
  return false;
}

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
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

CWinApp* AfxGetApp() { return g_app; }

}  // namespace ntshim::ui
