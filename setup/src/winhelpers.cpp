/*
 * Gives the setup framework its shared window and system helpers: a small dialog class that can
 * answer itself, conversion between Windows-1252 and wide text, path splitting, probes of machines
 * and file systems, and the wait for a named start-up event. Dialogs and the wait cursor ask the
 * application object whether the run is silent and then skip what a user would see. The status
 * window, the cursor flag and the conversion buffers are shared by the whole process. The event
 * wait is written against a small interface, which the system version at the end fills with named
 * events, the clock and pending input.
 */
#include "winhelpers.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cwchar>

#include "fmt.h"
#include "ntshim/registry.h"
#include "ntshim/sync.h"
#include "sfwapp.h"

namespace dbsetup {

// --- CsfwStatusDlg -----------------------------------------------------------

CsfwStatusDlg::CsfwStatusDlg(int template_id, CWnd* parent) : CDialog(template_id, parent) {}
CsfwStatusDlg::CsfwStatusDlg(int template_id)
    : CDialog(template_id, CWnd::GetActiveWindow()) {}

// In a silent run the dialog picks its own answer here. One with a skip button is skipped; others
// are asked through WM_USER, and the reply counts when its high half carries the mark. 0x534B0004
// has 21323 above and 4 below, so the dialog ends with 4, which is kRetry; a reply without the
// mark ends it as cancelled.
bool CsfwStatusDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CsfwApp* app = SfwApp();
  if (!app || !app->IsSilent()) {
    CenterWindow();
    return true;
  }
  if (GetDlgItem(kSkip)) {
    EndDialog(kSkip);
    return true;
  }
  const auto r = static_cast<uint32_t>(SendMessage(WM_USER));
  if ((r >> 16) == kSilentAnswerMark) EndDialog(static_cast<int>(r & 0xFFFF));
  else EndDialog(IDCANCEL);
  return true;
}

void CsfwStatusDlg::OnCommand(int id) {
  if (id == kRetry || id == kSkip || id == kSkipAll) EndDialog(id);
  else CDialog::OnCommand(id);
}

void CsfwStatusDlg::OnCancel() {
  CsfwApp* app = SfwApp();
  // A refused question, or no application object, leaves the dialog open.
  if (app && app->QueryCancel(this)) {
    EndDialog(IDCANCEL);
    app->ExitSetup(false);
  }
}

void CsfwStatusDlg::UpdateData(bool save) {
  if (save) {
    // A template may lack either control; the member then keeps its old text instead of being
    // emptied.
    if (GetDlgItem(kFirstText)) m_text1 = Clip(GetDlgItemText(kFirstText), kMaxText + 1);
    if (GetDlgItem(kSecondText)) m_text2 = Clip(GetDlgItemText(kSecondText), kMaxText + 1);
  } else {
    SetDlgItemText(kFirstText, Clip(m_text1, kMaxText + 1));
    SetDlgItemText(kSecondText, Clip(m_text2, kMaxText + 1));
  }
}

void CsfwStatusDlg::OnDestroy() {
  // Repaints what the dialog covered: the parent, or the active window when there is none. The
  // active window may be this dialog itself, hence the check.
  CWnd* w = ParentWindow() ? ParentWindow() : CWnd::GetActiveWindow();
  if (w && w != this) w->UpdateWindow();
}

CsfwStatusDlg& StatusWindow() {
  // Made on first use and never deleted, so the reference stays good until the process ends. The
  // object can exist without a window, which is why SetStatusText tests IsWindow.
  static auto* dlg = new CsfwStatusDlg(8, nullptr);
  return *dlg;
}

// --- status line and cursor ------------------------------------------------

void SetStatusText(std::string_view text) {
  CsfwStatusDlg& s = StatusWindow();
  if (!s.IsWindow()) return;
  s.SetDlgItemText(CsfwStatusDlg::kSecondText, Clip(text, CsfwStatusDlg::kMaxText + 1));
  s.UpdateWindow();
}

namespace {
// A flag and not a count: after two Begin calls a single End already takes the cursor away.
bool g_wait_cursor = false;
}

void BeginWaitCursor() {
  CsfwApp* app = SfwApp();
  if (app && app->IsSilent()) return;
  g_wait_cursor = true;
  backend().set_wait_cursor(true);
  if (CWnd* a = CWnd::GetActiveWindow()) a->SetCapture();
}

void EndWaitCursor() {
  CsfwApp* app = SfwApp();
  if (app && app->IsSilent()) return;
  if (g_wait_cursor) backend().set_wait_cursor(false);
  g_wait_cursor = false;
  CWnd::ReleaseCapture();
}

// --- texts ---------------------------------------------------------------------

void ReplaceChar(std::string& text, char c, char replacement) {
  std::replace(text.begin(), text.end(), c, replacement);
}

namespace {

// Windows-1252 bytes 0x80-0x9F; 0 marks the five unassigned ones.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr size_t kConvChars = 1000;
// The results live here and not with the caller: the next call with the same slot and direction
// overwrites the text behind an earlier pointer. Texts needed at the same time must use different
// slots. The extra element holds the terminating zero of a full 1000-character text.
std::array<std::array<char, kConvChars + 1>, 5> g_narrow;
std::array<std::array<wchar_t, kConvChars + 1>, 5> g_wide;

}  // namespace

const char* ToNarrow(const wchar_t* wide, int slot) {
  if (!wide || slot < 0 || slot > 4) return nullptr;
  auto& out = g_narrow[static_cast<size_t>(slot)];
  size_t i = 0;
  for (; i < kConvChars && wide[i]; ++i) {
    wchar_t w = wide[i];
    char c = '?';
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) {
      c = static_cast<char>(w);
    } else {
      // The place in the table gives the byte: 0x20AC stands at 0 and becomes 0x80, 0x0178 stands
      // at 31 and becomes 0x9F. wchar_t can be wider than 16 bits, so the bound keeps 0x120AC from
      // matching after the cast cuts it to 0x20AC.
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] && kCp1252High[k] == static_cast<char16_t>(w) && w <= 0xFFFF)
          c = static_cast<char>(0x80 + k);
    }
    out[i] = c;
  }
  out[i] = 0;
  return out.data();
}

const wchar_t* ToWide(const char* ansi, int slot) {
  if (!ansi || slot < 0 || slot > 4) return nullptr;
  auto& out = g_wide[static_cast<size_t>(slot)];
  size_t i = 0;
  for (; i < kConvChars && ansi[i]; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative without this step and miss the
    // range test below.
    auto b = static_cast<unsigned char>(ansi[i]);
    wchar_t w = b;
    if (b >= 0x80 && b <= 0x9F) w = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : L'?';
    out[i] = w;
  }
  out[i] = 0;
  return out.data();
}

std::optional<std::string> SplitParenthesis(std::string& text) {
  // Both searches run from the end, so nested pairs are not matched up: "a(b(c))" gives "c)" and
  // leaves "a(b".
  size_t open = text.rfind('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string inner = text.substr(open + 1, close - open - 1);
  text.resize(open);
  return inner;
}

int SplitMachinePath(std::string& path, std::string& machine) {
  if (!path.starts_with("\\\\")) return 0;
  // The search starts behind the two leading backslashes. In "\\srv\share\x" it finds the one at
  // position 5, so machine becomes "\\srv" and path "share\x"; "\\srv" alone has none, and both
  // strings stay as they were.
  size_t bs = path.find('\\', 2);
  if (bs == std::string::npos) return 0;
  machine = path.substr(0, bs);
  path = path.substr(bs + 1);
  return 1;
}

// --- probes ------------------------------------------------------------------------

int32_t ProbeWorkstation(std::string_view machine) {
  BeginWaitCursor();
  ntshim::reg::Key k;
  int32_t e = ntshim::reg::connect(machine, ntshim::reg::Root::LocalMachine, k);
  // The wait cursor and the mouse capture are given up before a message can open.
  EndWaitCursor();
  if (e == 0) return 0;
  if (CsfwApp* app = SfwApp()) {
    const int id = e == ntshim::reg::kBadNetPath ? 83 : e == ntshim::reg::kServerUnavailable ? 82 : 84;
    app->MessageById(id, MB_ICONSTOP, std::string(machine));
  }
  return e;
}

namespace {

// Cuts the path back to the nearest part that can be read, so a folder not yet created can be
// asked about: with only /opt present, "/opt/new/dir" becomes "/opt/new" and then "/opt". A
// relative name that runs out of slashes gives an empty string, which both callers treat as a
// failure.
std::string probe_path(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return "/";
  std::string p(path.empty() ? "/" : path);
  struct statvfs sv;
  while (statvfs(p.c_str(), &sv) != 0) {
    size_t cut = p.rfind('/');
    if (cut == std::string::npos || p == "/") return "";
    p = cut == 0 ? "/" : p.substr(0, cut);
  }
  return p;
}

}  // namespace

std::string FileSystemName(std::string_view path) {
  std::string p = probe_path(path);
  struct statfs sf;
  if (p.empty() || statfs(p.c_str(), &sf) != 0) return "";
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlayfs
      return "NTFS";
    case 0x4D44:      // msdos, vfat
    case 0x2011BAB0:  // exfat
      return "FAT";
    default:
      return std::to_string(static_cast<unsigned long>(sf.f_type));
  }
}

int IsNtfsDrive(std::string_view path) { return FileSystemName(path) == "NTFS" ? 1 : 0; }

uint32_t ClampFreeBytes(uint64_t clusters, uint64_t spc, uint64_t bps) {
  // The wide product lets a value past 32 bits be seen instead of wrapping: 1048576 * 8 * 512 is
  // 4294967296 and is returned as 4294967295.
  unsigned __int128 v = static_cast<unsigned __int128>(clusters) * spc * bps;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint32_t GetFreeBytes(std::string_view path) {
  std::string p = probe_path(path);
  struct statvfs sv;
  if (p.empty() || statvfs(p.c_str(), &sv) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes, so two factors are enough and the middle one is 1.
  return ClampFreeBytes(sv.f_bavail, 1, sv.f_frsize);
}

CWnd* FindWindowByTitle(std::string_view text, bool exact) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
  };
  const std::string want = lower(text);
  for (CWnd* w : CWnd::TopLevelWindows()) {
    std::string title = lower(Clip(w->GetWindowText(), 200));
    // Without exact the text need only begin the title, so an empty text matches the first
    // top-level window. Case is ignored for A to Z alone.
    if (exact ? title == want : title.starts_with(want)) return w;
  }
  return nullptr;
}

// --- the server's start-up event ----------------------------------------------

std::string ServerStartEventName(const char* server) {
  if (!server) return "VTINIT_COMPLETE";
  return std::string("DLTX_VTINIT_COMPLETE") + "_" + server;
}

int WaitForServerStart(const char* server, int seconds, ServerStartWaiter& w) {
  constexpr uint32_t kPeriod = 10000;
  const std::string name = ServerStartEventName(server);
  bool opened = false;
  // Up to ten tries to open the event, each miss costing ten seconds of the limit. With 60 seconds
  // and success on the third try 40 remain, which allows four waits below. The tries go on even
  // when the limit is used up.
  for (int i = 0; i < 10 && !opened; ++i) {
    if (w.Open(name)) {
      opened = true;
      break;
    }
    w.Sleep(kPeriod);
    // A limit used up stays 0: it must never reach -1, which means no limit.
    if (seconds != -1) seconds = seconds > 10 ? seconds - 10 : 0;
    w.Pump();
  }
  if (!opened) return -1;
  int periods = 0;
  bool timed_out = true;
  // The limit counts in whole periods: with 9 seconds left the loop is skipped and the result is
  // 1. The event is opened afresh before each wait, so one that has gone away is noticed within a
  // period.
  while ((seconds == -1 || periods < seconds / 10) && timed_out) {
    w.Close();
    if (!w.Open(name)) {
      // Result -1 whatever follows; without a limit the loop would never end.
      w.Close();
      return -1;
    }
    // Input is not an outcome: it is pumped and the wait starts again with a full period. Other
    // results count as one period.
    ServerStartWaiter::Result r;
    while ((r = w.Wait(kPeriod)) == ServerStartWaiter::Result::Input) w.Pump();
    ++periods;
    if (r == ServerStartWaiter::Result::Abandoned || r == ServerStartWaiter::Result::Failed) {
      w.Close();
      return -1;
    }
    timed_out = r == ServerStartWaiter::Result::Timeout;
  }
  w.Close();
  return timed_out ? 1 : 0;
}

// Defined here so that the header needs no include of the sync shim.
struct SystemServerStartWaiter::Impl {
  ntshim::sync::Event ev;
};

SystemServerStartWaiter::SystemServerStartWaiter() : impl_(new Impl) {}
SystemServerStartWaiter::~SystemServerStartWaiter() { delete impl_; }

bool SystemServerStartWaiter::Open(const std::string& name) {
  impl_->ev = ntshim::sync::Event::open(name);
  return impl_->ev.valid();
}

void SystemServerStartWaiter::Close() { impl_->ev.close(); }

ServerStartWaiter::Result SystemServerStartWaiter::Wait(uint32_t ms) {
  // Slices, so that an input message is noticed while waiting.
  constexpr uint32_t kSlice = 50;
  // Unsigned subtraction from this start keeps the elapsed time right when the 32-bit millisecond
  // count wraps past zero.
  const uint32_t start = ntshim::ui::clock().tick_ms();
  while (true) {
    // Input is looked at before the event, so pending input wins over a signal. The caller has to
    // pump it before waiting again, or the next call finds it still there.
    if (backend().input_pending()) return Result::Input;
    const uint32_t spent = ntshim::ui::clock().tick_ms() - start;
    if (spent >= ms) return Result::Timeout;
    // The last slice is cut to what is left: at 9980 of 10000 ms it waits 20. A slice that times
    // out leaves the switch and goes round the loop again.
    switch (impl_->ev.wait(std::min(kSlice, ms - spent))) {
      case ntshim::sync::Wait::signaled: return Result::Signaled;
      case ntshim::sync::Wait::failed: return Result::Failed;
      case ntshim::sync::Wait::timeout: break;
    }
  }
}

void SystemServerStartWaiter::Sleep(uint32_t ms) { ntshim::ui::clock().sleep_ms(ms); }
void SystemServerStartWaiter::Pump() { backend().pump(); }

int WaitForServerStart(const char* server, int seconds) {
  SystemServerStartWaiter w;
  return WaitForServerStart(server, seconds, w);
}

}  // namespace dbsetup
