/*
 * Gives a set-up program its common behaviour: command line, texts, message boxes, status window,
 * text log and wizard run. A text goes from LoadText through FormatById to a box or the status
 * window, and to the log through LogLine. In a silent run the same paths are taken without
 * windows, and boxes are answered by default_answer. LoadText answers into one shared buffer, so
 * callers copy its result before the next call. Until SetResourceLibrary supplies a resource file,
 * LoadText gives empty texts.
 */
#include "sfwapp.h"

#include <limits.h>
#include <cstdio>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <new>
#include <optional>

#include "winhelpers.h"

namespace dbsetup {

namespace {

CsfwApp* g_app = nullptr;
// Kept for the process, not for each object: a second CsfwApp does not parse the command line
// again.
bool g_cmdline_read = false;
std::string g_text;  // the buffer LoadText answers into

// The handler the constructor installs for failed allocations. It must not return, because
// operator new would then just try again, hence the abort at the end.
void out_of_memory() {
  // An allocation that fails while the message about the first is being
  // shown cannot be answered with another message: the run ends at once.
  static bool reporting = false;
  // _Exit skips destructors and exit handlers, which might allocate again.
  if (reporting) std::_Exit(1);
  reporting = true;
  if (g_app) g_app->OutOfMemory();
  std::abort();
}

// Anything stat can reach counts, a directory as well as a file.
bool file_exists(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

}  // namespace

CsfwApp* SfwApp() { return g_app; }

CsfwApp::CsfwApp(const char* app_name, const char* version, const char* company,
                 const char* product, int number)
    : CWinApp(app_name ? app_name : "") {
  m_appName = Clip(app_name ? app_name : "", 50);
  m_version = Clip(version ? version : "", 15);
  m_company = Clip(company ? company : "", 50);
  // The fallback reads m_appName, which must therefore be set first.
  m_product = Clip(product ? product : m_appName, 15);
  m_number = number;
  std::string prog = ProgramPath();
  // "/opt/db/setup" gives "/opt/db", without a trailing slash; a path with no slash gives an empty
  // folder.
  m_programDir = Clip(prog.substr(0, prog.rfind('/') == std::string::npos ? 0 : prog.rfind('/')), 260);
  g_app = this;
  std::set_new_handler(out_of_memory);
}

CsfwApp::~CsfwApp() {
  // The pages go first, while the log, the resources and g_app are still there for their
  // destructors.
  pages_.clear();
  m_textLog.Close();
  // If a later object has taken over, its pointer and handler stay in place.
  if (g_app == this) {
    g_app = nullptr;
    std::set_new_handler(nullptr);
  }
}

void CsfwApp::SetResourceLibrary(std::unique_ptr<ResourceFile> lib) {
  resources_ = std::move(lib);
  resource_path_ = resources_ ? resources_->Path() : std::string();
  // Taken after the move, as lib is empty by then. The template source holds this bare pointer, so
  // it has to be set anew whenever resources_ changes, or it would point to a freed library.
  const ResourceFile* r = resources_.get();
  set_template_source([r](int id) { return r ? r->Dialog(id) : nullptr; });
}

const std::string& CsfwApp::LoadText(int id) {
  // Only the low 16 bits of the id count: 0x10011 finds text 17. An unknown id gives an empty
  // string, not an error.
  const std::string* t = resources_ ? resources_->Text(id & 0xFFFF) : nullptr;
  g_text = t ? Clip(*t, kFormatBuffer) : std::string();
  return g_text;
}

std::string CsfwApp::FormatById(int id, std::span<const FmtArg> args) {
  std::string fmt = LoadText(id);
  return FormatChecked(fmt, BuiltinText(id & 0xFFFF), args);
}

bool CsfwApp::InitInstance() {
  if (!ReadCommandLine()) return false;
  // A null text writes no line of its own, but opens the log and writes its heading when logging
  // is on.
  LogLine(nullptr);
  if (!IsSilent()) Enable3dLook();
  return true;
}

bool CsfwApp::ReadCommandLine() {
  if (g_cmdline_read) return true;
  g_cmdline_read = true;
  std::string_view line = CommandLine();
  line = line.substr(0, 999);
  std::vector<std::string> tokens;
  // Splits at spaces and drops empty pieces: "-s  a.txt" gives "-s" and "a.txt". Quotes have no
  // meaning, so a script path with a space is cut in two.
  for (size_t i = 0; i < line.size();) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) tokens.emplace_back(line.substr(i, j - i));
    i = j + 1;
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (lower(tokens[i]) != "-s") continue;
    if (!silent_allowed_) {
      ++i;  // the pair is skipped
      continue;
    }
    if (i + 1 >= tokens.size()) {
      // Set before the message, so that even this error is shown without a box and goes to
      // standard error.
      silent_ = 1;
      MessageById(81, MB_ICONSTOP);
      return false;
    }
    const std::string& file = tokens[++i];
    if (!file_exists(file)) {
      silent_ = 1;
      MessageById(80, MB_ICONSTOP, file);
      return false;
    }
    // With several -s pairs the last one decides.
    SetScriptFile(file, true);
  }
  return true;
}

// A path that does not exist leaves the earlier script and mode untouched. The stored path is
// absolute where realpath succeeds, so a later change of working directory does not matter.
bool CsfwApp::SetScriptFile(std::string_view path, bool silent) {
  std::string p(path);
  if (!file_exists(p)) return false;
  char full[PATH_MAX];
  script_file_ = Clip(realpath(p.c_str(), full) ? std::string(full) : p, 260);
  silent_ = silent;
  return true;
}

// Bit 30 of lParam marks a key that was already down, so holding F1 asks for help only once. A
// negative GetKeyState means the key is pressed; here Shift, Ctrl and Alt must all be up.
bool CsfwApp::IsHelpKey(const MSG* m) {
  return m && m->message == WM_KEYDOWN && m->wParam == static_cast<uintptr_t>(VK_F1) &&
         !(m->lParam & (1 << 30)) && GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_CONTROL) >= 0 &&
         GetKeyState(VK_MENU) >= 0;
}

bool CsfwApp::IsContextHelpKey(const MSG* m) {
  return m && m->message == WM_KEYDOWN && m->wParam == static_cast<uintptr_t>(VK_F1) &&
         !(m->lParam & (1 << 30)) && GetKeyState(VK_SHIFT) < 0 && GetKeyState(VK_CONTROL) >= 0 &&
         GetKeyState(VK_MENU) >= 0;
}

bool CsfwApp::ProcessMessageFilter(int code, MSG* msg) {
  if (IsContextHelpKey(msg)) {
    m_bHelpMode = true;
    if (CWnd* a = CWnd::GetActiveWindow()) {
      // The mouse position is packed with y in the high word and x in the low: x 3, y 2 gives
      // 0x00020003.
      const auto lp = static_cast<intptr_t>((static_cast<uint32_t>(msg->pt.y & 0xFFFF) << 16) |
                                            static_cast<uint32_t>(msg->pt.x & 0xFFFF));
      a->SendMessage(WM_SYSCOMMAND, SC_CONTEXTHELP, lp);
    }
    return true;
  }
  if (IsHelpKey(msg)) return false;  // the dialog turns it into WM_HELP
  return CWinApp::ProcessMessageFilter(code, msg);
}

// --- message boxes ------------------------------------------------------------

int CsfwApp::SetupMessageBox(CWnd* owner, std::string_view text, std::string_view caption,
                             uint32_t type) {
  // Closing the status window also enables the window it had disabled, which may be the owner of
  // this box. If the status window itself is the owner, it has to stay.
  if (owner != &StatusWindow()) CloseStatus();
  // Label and text form one log line. The text must not be a view of LoadText's buffer, which this
  // call overwrites.
  LogLine(LoadText(58).c_str(), false);
  LogLine(std::string(text).c_str(), true);
  int answer;
  if (!IsSilent()) {
    answer = backend().message_box(owner, text, caption, type);
    if (owner) owner->UpdateWindow();
  } else {
    answer = default_answer(type);
    // No one sees the box of a silent run: its text goes to standard error
    // as well as the log.
    std::fprintf(stderr, "dbsetup: %s\n", std::string(text).c_str());
    std::fflush(stderr);
  }
  // The answer is logged as a label and a word, as in text 61 followed by text 62 for IDYES; an
  // answer without a word is not logged.
  if (m_logging) {
    int id = 0;
    switch (answer) {
      case IDYES: id = 62; break;
      case IDNO: id = 63; break;
      case IDOK: id = 64; break;
      case IDCANCEL: id = 65; break;
      case IDRETRY: id = 66; break;
      case IDABORT: id = 67; break;
      case IDIGNORE: id = 68; break;
    }
    if (id) {
      LogLine(LoadText(61).c_str(), false);
      LogLine(LoadText(id).c_str(), true);
    }
  }
  return answer;
}

int CsfwApp::MessageByIdV(int id, uint32_t type, std::span<const FmtArg> args) {
  // A copy is needed here, since loading the caption reuses the shared buffer.
  std::string text = FormatById(id, args);
  std::string caption = Clip(LoadText(m_wording ? 47 : 48), 200);
  return SetupMessageBox(GetOwnerWindow(nullptr), text, caption, type);
}

int CsfwApp::MessageTextV(std::string_view text, uint32_t type, std::span<const FmtArg> args) {
  std::string t = FormatChecked(text, "", args);
  std::string caption = Clip(LoadText(m_wording ? 47 : 48), 200);
  return SetupMessageBox(GetOwnerWindow(nullptr), t, caption, type);
}

int CsfwApp::MessageWithCaptionV(CWnd* parent, int caption_id, int text_id, uint32_t type,
                                 std::span<const FmtArg> args) {
  // 0xFFFF asks for the standard caption, chosen by m_wording.
  if (caption_id == 0xFFFF) caption_id = m_wording ? 47 : 48;
  std::string caption = Clip(LoadText(caption_id), 200);
  std::string text = FormatById(text_id, args);
  return SetupMessageBox(parent ? parent : GetOwnerWindow(nullptr), text, caption, type);
}

CWnd* CsfwApp::GetOwnerWindow(CWnd* window) {
  if (window) return window;
  if (wizard_ && wizard_->IsWindow()) return wizard_;
  if (m_pMainWnd) return m_pMainWnd;
  CWnd* a = CWnd::GetActiveWindow();
  // The status window is passed over for its parent, because SetupMessageBox may close it before
  // the box appears.
  if (a && a == &StatusWindow()) return a->GetParent() ? a->GetParent() : StatusWindow().ParentWindow();
  return a;
}

bool CsfwApp::QueryCancel(CWnd* parent) {
  return MessageWithCaption(parent, 0xFFFF, m_wording ? 32 : 49,
                            MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
}

// Returns only when set-up is to go on; IDNO leads to ExitSetup, which does not come back.
void CsfwApp::AskContinueTextV(std::string_view format, std::span<const FmtArg> args) {
  std::string text = FormatChecked(format, "", args);
  text += "\n\n";
  text += LoadText(m_wording ? 18 : 20);
  text = Clip(text, kFormatBuffer);
  std::string caption = Clip(LoadText(m_wording ? 47 : 48), 200);
  // The text is formatted already: shown as it stands.
  if (SetupMessageBox(GetOwnerWindow(nullptr), text, caption, MB_YESNO | MB_ICONEXCLAMATION) ==
      IDNO)
    ExitSetup(false);
}

void CsfwApp::AskContinueV(int id, std::span<const FmtArg> args) {
  // Formatted here already: its percent signs are doubled so that the
  // second formatting shows the text as it stands.
  std::string text;
  // "50% done" becomes "50%% done" here and is shown as "50% done" again.
  for (char c : FormatById(id, args)) {
    text += c;
    if (c == '%') text += '%';
  }
  const std::array<FmtArg, 0> none{};
  // Passing through the virtual call lets one override of AskContinueTextV serve both forms.
  AskContinueTextV(text, none);
}

// --- status window ---------------------------------------------------------------

void CsfwApp::ShowStatusV(int id, std::span<const FmtArg> args) {
  CsfwStatusDlg& st = StatusWindow();
  if (!IsSilent()) {
    if (st.IsWindow()) {
      // The window is already up: its present text gets its full time before it is replaced.
      HoldStatus();
    } else {
      CWnd* owner = GetOwnerWindow(nullptr);
      if (!st.Create(owner)) return;
      if (m_statusAnimation != -1) PlayStatusAnimation(m_statusAnimation, 202);
      st.CenterWindow();
      // Set afresh: a window that went with its owner never reached CloseStatus.
      owner_disabled_ = false;
      // Only a window that was enabled is disabled and remembered, so CloseStatus never enables
      // one that was disabled for another reason.
      if (owner && owner->IsWindowEnabled()) {
        owner->EnableWindow(false);
        owner_disabled_ = true;
      }
      BeginWaitCursor();
    }
  }
  // Taken after the hold, as the time of the new text starts now.
  status_shown_ = ntshim::ui::clock().tick_ms();
  std::string text = FormatById(id, args);
  st.m_text1 = Clip(text, CsfwStatusDlg::kMaxText + 1);
  LogLine(LoadText(59).c_str(), false);
  LogLine(text.c_str(), true);
  if (!IsSilent()) {
    st.m_text2.clear();
    st.UpdateData(false);
    st.UpdateWindow();
  }
}

// Keeps each status text up for at least 1500 ms: one shown 400 ms ago waits 1100 more, one shown
// 1500 ms ago or earlier none.
void CsfwApp::HoldStatus() {
  constexpr uint32_t kHold = 1500;
  const uint32_t elapsed = ntshim::ui::clock().tick_ms() - status_shown_;  // modular: survives the wrap
  if (elapsed >= kHold) return;
  CsfwStatusDlg& st = StatusWindow();
  st.m_text2.clear();
  st.SetDlgItemText(CsfwStatusDlg::kSecondText, "");
  st.UpdateWindow();
  ntshim::ui::clock().sleep_ms(kHold - elapsed);
}

// Does nothing without a window, so a silent run has no delay here.
void CsfwApp::CloseStatus() {
  CsfwStatusDlg& st = StatusWindow();
  if (!st.IsWindow()) return;
  HoldStatus();
  if (CWnd* anim = st.GetDlgItem(1008); anim && anim->IsWindowVisible() && status_video_ != -1) {
    anim->ShowWindow(false);
    status_video_ = -1;
  }
  CWnd* owner = st.ParentWindow();
  // Enabled before the status window is destroyed, so that activation can go back to the owner.
  if (owner && owner_disabled_) owner->EnableWindow(true);
  owner_disabled_ = false;
  st.DestroyWindow();
  EndWaitCursor();
}

bool CsfwApp::ShowStatusCancel(bool show) {
  CsfwStatusDlg& st = StatusWindow();
  if (!st.IsWindow()) return false;
  if (CWnd* c = st.GetDlgItem(IDCANCEL)) c->ShowWindow(show);
  // The wait cursor gives way while the user can press Cancel, and returns when the button is
  // hidden.
  if (show) EndWaitCursor();
  else BeginWaitCursor();
  st.UpdateWindow();
  return true;
}

void CsfwApp::PlayStatusAnimation(int video, int control) {
  CsfwStatusDlg& st = StatusWindow();
  CWnd* place = st.GetDlgItem(control);
  CWnd* anim = st.GetDlgItem(1008);
  if (!place || !anim) return;
  place->ShowWindow(false);
  // The place control only lends its rectangle; the animation control is moved over it.
  Rect r = place->GetWindowRect();
  if (anim->IsWindowVisible() && status_video_ != -1) status_video_ = -1;  // stop and close
  else anim->ShowWindow(true);
  anim->MoveWindow(r);
  status_video_ = video;  // opened and playing from frame 0 to the last, repeated
}

// --- text log -----------------------------------------------------------------------

void CsfwApp::Notice(const std::string& text) {
  LogLine(text.c_str(), true);
  std::fprintf(stderr, "dbsetup: %s\n", text.c_str());
  std::fflush(stderr);
}

bool CsfwApp::LogLine(const char* text, bool newline) {
  if (!m_logging) return false;
  // Copied first: the text may live in LoadText's buffer, which the header reuses.
  const std::optional<std::string> line =
      text ? std::optional<std::string>(Clip(text, kFormatBuffer)) : std::nullopt;
  if (!m_textLog.IsOpen()) {
    if (!m_textLog.Open(m_logPath.empty() ? nullptr : m_logPath.c_str())) {
      // One failed open turns logging off, so the run goes on without a log instead of trying
      // again at each line.
      m_logging = 0;
      return false;
    }
    // Read back because Open may have chosen the default path; a reopening then uses the same
    // file.
    m_logPath = m_textLog.GetPath();
    m_textLog.Write(LoadText(60), 1);
  }
  if (!line) return true;
  return m_textLog.Write(*line, newline) != 0;
}

// --- wizard and exit ------------------------------------------------------------------

bool CsfwApp::RunWizard() {
  if (!GetPages(pages_)) return false;
  // Having no pages counts as success.
  if (pages_.empty()) return true;
  auto wiz = std::make_unique<CWizard>(m_pMainWnd);
  // From here message boxes find the wizard as their owner, and ExitSetup can destroy its window.
  wizard_ = wiz.get();
  bool ok = true;
  // The wizard gets bare pointers; pages_ keeps ownership.
  for (auto& p : pages_)
    if (!wiz->AddPage(p.get())) ok = false;
  if (ok) ok = IsSilent() ? wiz->RunSilently() : wiz->DoModal() == 1;
  pages_.clear();
  // Cleared before the wizard is destroyed, so GetOwnerWindow never meets a dangling pointer.
  wizard_ = nullptr;
  wiz.reset();
  if (!IsSilent() && m_pMainWnd) m_pMainWnd->UpdateWindow();
  return ok;
}

// The flag only chooses the closing log line. std::exit does not unwind the stack, so the wizard
// window and the log are closed by hand first.
void CsfwApp::ExitSetup(bool complete) {
  if (wizard_ && wizard_->IsWindow()) wizard_->DestroyWindow();
  if (m_logging) {
    LogLine(LoadText(complete ? 56 : 57).c_str(), true);
    m_textLog.Close();
  }
  std::exit(1);
}

void CsfwApp::OutOfMemory() {
  MessageById(17, MB_ICONSTOP);
  ExitSetup(false);
  std::abort();  // an ExitSetup that returned
}

}  // namespace dbsetup
