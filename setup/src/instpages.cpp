/*
 * Runs the setup wizard's questions about a new instance. Each page's OnInitDialog fills numbered
 * controls from the properties and application fields, then calls CInstPage::OnInitDialog, which
 * applies the common look. OnWizardNext reads the controls back, returns false to stay on the page
 * after a refused answer, and otherwise stores the answer for the pages that follow. The server
 * name therefore comes early: it is the default for the dbspace name, and both names go into the
 * data paths built by SetDataPaths. The background bitmap and display depth are kept in file-level
 * variables shared by the pages.
 */
#include "instpages.h"

#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "ntshim/names.h"
#include "winhelpers.h"

namespace dbsetup {

namespace {

using Row = CsfwDialog::HelpRow;
// Each row pairs a control id with its help id, and the row {0, 0} ends the table. A new row has
// to go before that end mark.
constexpr Row kHelp1005[] = {{2, 0x90005}, {ID_WIZBACK, 0x90002}, {ID_WIZNEXT, 0x90003}, {ID_WIZFINISH, 0x90004},
                             {1007, 0x9001F}, {0, 0}};
constexpr Row kHelp1013[] = {{2, 0x90005}, {ID_WIZBACK, 0x90002}, {ID_WIZNEXT, 0x90003}, {ID_WIZFINISH, 0x90004},
                             {1015, 0x90020}, {0, 0}};
constexpr Row kHelp1014[] = {{2, 0x90005},    {ID_WIZBACK, 0x90002}, {ID_WIZNEXT, 0x90003}, {ID_WIZFINISH, 0x90004},
                             {1016, 0x90021}, {1017, 0x90022},       {1014, 0x90023},       {0, 0}};
constexpr Row kHelp1006[] = {{2, 0x90005},    {ID_WIZBACK, 0x90002}, {ID_WIZNEXT, 0x90003}, {ID_WIZFINISH, 0x90004},
                             {1008, 0x90024}, {1009, 0x90025},       {0, 0}};
// Next carries the same help id as Finish here, since this page overrides its button with
// PSWIZB_FINISH.
constexpr Row kHelp1041[] = {{2, 0x90005},    {ID_WIZBACK, 0x90002}, {ID_WIZNEXT, 0x90004}, {ID_WIZFINISH, 0x90004},
                             {1001, 0x90042}, {1000, 0x90026},       {0, 0}};
constexpr Row kHelp1240[] = {{2, 0x90005}, {ID_WIZBACK, 0x90002}, {ID_WIZNEXT, 0x90003}, {ID_WIZFINISH, 0x90004},
                             {0, 0}};

// Sizes in bytes. The 35 MB a drive must have free are the 30 MB of the root dbspace plus the 5 MB
// minimum of the instance's own dbspace.
constexpr uint32_t k35MB = 36700160, k30MB = 31457280, k5MB = 5242880;

int g_bits = 8;
std::string g_background;
std::unique_ptr<CsfwDibWnd> g_shared;
// Kept apart from g_shared, because the object can exist before its bitmap has been loaded.
bool g_shared_loaded = false;

std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// An unsigned decimal number at the start of the text (after blanks);
// none when the text does not begin with one.
bool leading_number(const std::string& t, long& v, bool whole) {
  // With whole false, text after the number is ignored: " 12 MB" gives 12. With whole true just
  // blanks may follow, so the same text is refused. On false v keeps its old value, and callers
  // rely on the value they put there.
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  // One sign is stepped over, so "-5" gives -5 and "+5" gives 5. Callers that want no negative
  // number test the range themselves.
  const bool neg = i < t.size() && (t[i] == '-' || t[i] == '+') ? t[i++] == '-' : false;
  // At most nine digits are taken, which fits a 32-bit long. A tenth digit is left over, so a
  // whole match of "1234567890" fails instead of overflowing.
  size_t j = i;
  while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])) && j - i < 9) ++j;
  if (j == i) return false;
  if (whole) {
    size_t k = j;
    while (k < t.size() && t[k] == ' ') ++k;
    if (k != t.size()) return false;
  }
  v = std::strtol(t.substr(i, j - i).c_str(), nullptr, 10) * (neg ? -1 : 1);
  return true;
}

}  // namespace

bool IsValidServerName(std::string_view text, size_t max) {
  // Characters by the code page's multibyte classes (Windows-1252: one byte
  // each; letters of the upper half count as letters).
  if (text.empty() || text.size() > max) return false;
  // Takes unsigned char because isalpha is undefined for negative values, which a plain char of
  // the upper half can have. 0xD7 and 0xF7 are left out of the upper range: they are the
  // multiplication and division signs.
  auto letter = [](unsigned char c) {
    return std::isalpha(c) || (c >= 0xC0 && c != 0xD7 && c != 0xF7) || c == 0x8A || c == 0x8C || c == 0x8E ||
           c == 0x9A || c == 0x9C || c == 0x9E || c == 0x9F || c == 0xAA || c == 0xB5 || c == 0xBA;
  };
  // The first character is tested apart from the loop, since digits and '_' are good later but not
  // here: "a_1" passes, "1a" and "_a" do not.
  if (!letter(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text)
    if (!letter(c) && !std::isdigit(c) && c != '_') return false;
  return true;
}

const std::string& SharedBackgroundName() { return g_background; }
// Drops the shared background along with its name and loaded flag, so the next page with a picture
// loads the bitmap for the new depth. A pointer got earlier from SharedBackground() is no longer
// valid after this call.
void SetDisplayBitsPerPixel(int bits) {
  g_bits = bits;
  g_background.clear();
  g_shared.reset();
  g_shared_loaded = false;
}
CsfwDibWnd* SharedBackground() { return g_shared.get(); }

// --- CInstPage ------------------------------------------------------------------------------

CInstApp& CInstPage::App() const { return *static_cast<CInstApp*>(SfwApp()); }

// Clip gets one more than the limit, matching the direct calls in the pages: a field filled with
// Clip(..., 19) is read back with a limit of 18.
std::string CInstPage::Text(int id, size_t limit) const { return Clip(GetDlgItemText(id), limit + 1); }

// Works on a copy of the current font's description, so face and other attributes stay as they
// were and just weight and height change when asked for.
bool SetControlFont(CWnd* control, bool semi_bold, int height) {
  if (!control) return false;
  HFONT font = static_cast<HFONT>(control->SendMessage(WM_GETFONT));
  // A control that was never given a font answers WM_GETFONT with null, and the parent's font
  // serves as the model.
  if (!font && control->GetParent()) font = static_cast<HFONT>(control->GetParent()->SendMessage(WM_GETFONT));
  LOGFONT lf;
  if (!GetFontObject(font, lf)) return false;
  if (semi_bold) lf.lfWeight = FW_SEMIBOLD;
  if (height) lf.lfHeight = height;
  const HFONT made = CreateFontIndirect(lf);
  if (!made) return false;
  // The last argument 0 asks for no immediate redraw, which is enough while the page is still
  // being set up.
  control->SendMessage(WM_SETFONT, made, 0);
  return true;
}

// Both controls are optional: a template without title 1056 or picture 2111 just skips that part.
void CInstPage::ApplyPageLook() {
  if (CWnd* title = GetDlgItem(1056)) SetControlFont(title, true, 24);
  if (CWnd* pic = GetDlgItem(2111)) {
    if (!g_shared) g_shared = std::make_unique<CsfwDibWnd>();
    std::string name = Clip(pic->GetWindowText(), 101);
    const char* background = "WIZBK_16";
    if (g_bits >= 8) {
      // A picture name ending in "16" is turned into its 256-colour sibling, "X16" to "X256". The
      // cut is made at the first "16" and whatever follows it is dropped.
      if (size_t at = name.find("16"); at != std::string::npos) {
        name = name.substr(0, at) + "256";
        pic->SetWindowText(name);
      }
      background = "WIZBK_256";
    }
    // Loaded once, by the first page shown.
    if (!g_shared_loaded) {
      // Set before the load, so a bitmap that failed to load is not tried again by each later
      // page.
      g_shared_loaded = true;
      g_background = background;
      g_shared->LoadDib(background);
    }
    Picture().SetMode(1, 0);
    Picture().SetBackdrop(g_shared.get());
    pic->ModifyStyle(0, 0x1000);
  }
}

bool CInstPage::OnInitDialog() {
  // The look comes before the base class call, and derived pages fill their controls before they
  // call this method.
  ApplyPageLook();
  return CsfwPage::OnInitDialog();
}

// --- CClusterPage ---------------------------------------------------------------------------

CClusterPage::CClusterPage() : CInstPage(1240) {}

bool CClusterPage::OnInitDialog() {
  // Help is set first, then the control is filled, and the base class runs last. The other pages
  // keep the same order.
  SetHelp(kHelp1240, App().m_helpFile.c_str());
  // A script gives the virtual server's name as "VirtualServer" (else a
  // silent cluster create could never pass this page).
  if (CsfwPropertySet* extra = App().Extra())
    if (CsfwProperty* p = extra->Lookup("VirtualServer"); p && p->AsString()) SetDlgItemText(1007, p->AsString());
  return CInstPage::OnInitDialog();
}

bool CClusterPage::OnWizardNext() {
  // The answer goes to a field of the application and not to a property, so it has no source rank
  // to keep.
  const std::string t = Text(1007, 18);
  if (t.empty()) {
    App().MessageWithCaption(nullptr, 1521, 1522, MB_ICONSTOP);
    return false;
  }
  App().m_virtualServer = t;
  return true;
}

// --- CServerNumberPage ----------------------------------------------------------------------

bool CServerNumberPage::OnInitDialog() {
  // An unset number is shown as "0", so the user can accept it with Next at once.
  SetDlgItemText(1219, App().GetProperty(1104) && !App().GetProperty(1104)->IsNull()
                           ? std::to_string(App().GetInt(1104))
                           : std::string("0"));
  return CInstPage::OnInitDialog();
}

bool CServerNumberPage::OnWizardNext() {
  const std::string t = Text(1219);
  long v = 0;
  // Blank input is tested first to give it its own message, 1518. Everything else that is refused,
  // such as "abc" or "300", gets 1519.
  if (rtrim(t).empty()) {
    App().MessageWithCaption(nullptr, 1518, 1520, MB_ICONSTOP);
    Focus(1219);
    return false;
  }
  // Text after the digits is tolerated here (whole is false), so "12 a" counts as 12. The accepted
  // range is 0 to 255.
  if (!leading_number(t, v, false) || v < 0 || v > 255) {
    App().MessageWithCaption(nullptr, 1519, 1520, MB_ICONSTOP);
    Focus(1219);
    return false;
  }
  // The property is written when the number differs, so a value the user merely accepted keeps the
  // source it came with.
  if (CsfwProperty* p = App().GetProperty(1104); p && p->AsInt() != v) {
    p->SetInt(static_cast<int32_t>(v));
    p->SetSource(CsfwProperty::kRankUser);
  }
  return true;
}

// --- CServerNamePage ------------------------------------------------------------------------

CServerNamePage::CServerNamePage() : CInstPage(1005) {}

bool CServerNamePage::OnInitDialog() {
  SetHelp(kHelp1005, App().m_helpFile.c_str());
  CInstApp& app = App();
  // A name that is already set, by a script or an earlier visit, is left alone. A generated one is
  // ranked as a default, which tells it from a user's answer.
  if (CsfwProperty* p = app.GetProperty(1103); p && p->IsNull()) {
    std::string name;
    app.DefaultServerName(name);
    p->SetFromString(name.c_str());
    p->SetSource(CsfwProperty::kRankDefault);
  }
  // Called after the name is settled, and again in OnWizardNext when the name changes, so the
  // configuration file name follows the server name.
  app.SetConfigFileName();
  // The whole name: one that is too long is refused on Next, not cut.
  SetDlgItemText(1007, app.GetString(1103));
  return CInstPage::OnInitDialog();
}

bool CServerNamePage::OnWizardNext() {
  CInstApp& app = App();
  // Trailing blanks are removed before the check, because a blank is not a valid character and
  // would refuse an otherwise good name.
  const std::string name = rtrim(Text(1007));
  if (!IsValidServerName(name, 18)) {
    app.MessageWithCaption(nullptr, 410, 411, MB_ICONSTOP);
    return false;
  }
  // Tested before anything is stored, so a name already in use leaves the property and the
  // configuration file name as they were.
  if (app.m_instances && app.m_instances->FindByName(name)) {
    app.MessageWithCaption(nullptr, 410, 1315, MB_ICONSTOP);
    return false;
  }
  // The comparison ignores case, so typing "ABC" over "abc" counts as no change and keeps the
  // stored spelling.
  if (!ntshim::iequal(name, app.GetString(1103))) {
    if (CsfwProperty* p = app.GetProperty(1103)) {
      p->SetFromString(name.c_str());
      p->SetSource(CsfwProperty::kRankUser);
    }
    app.SetConfigFileName();
  }
  if (app.m_installType == 2 || app.IsSilent()) return true;
  // The server name is offered as the dbspace name. This comes before the data locations are
  // computed, as their paths contain a dbspace name.
  app.SetStringDefault(1107, name.c_str());
  if (!app.ComputeDefaultDataLocations()) {
    app.MessageById(343, MB_ICONEXCLAMATION, 35);
    app.ExitSetup(false);
  }
  return true;
}

// --- CServicePage ---------------------------------------------------------------------------

CServicePage::CServicePage(int kind, bool load, bool store)
    : CInstPage(1220), kind_(kind), load_(load), store_(store) {}

// Returns the application's own record, not a copy: kind 1305 is the sockets connection, any other
// kind the pipes one. Writes through the reference are seen by the other pages at once.
ConnectionRecord& CServicePage::Record() const { return kind_ == 1305 ? App().m_sockets : App().m_pipes; }

bool CServicePage::OnInitDialog() {
  CInstApp& app = App();
  SetDlgItemText(1056, app.LoadText(kind_));
  // Parsing has to come before the record is read below, as it fills in what the properties say
  // about the connections.
  if (load_) app.ParseConnections();
  ConnectionRecord& r = Record();
  // Pipes have no port, so its two controls are hidden and OnWizardNext leaves the port at 0.
  if (kind_ == 1306) {
    for (int id : {1233, 1234})
      if (CWnd* w = GetDlgItem(id)) w->ShowWindow(false);
  }
  // The defaults stand in for a connection given by its protocol alone; one
  // that names its service keeps what it said (a port that is missing or
  // not a number is refused on Next, not replaced).
  const bool given = !r.service.empty() || !r.port_text.empty();
  // Defaults are offered for server number 0 alone; with any other number the fields stay empty
  // and the user has to choose. A sockets connection then starts as service zento on port 1526.
  if (!given && r.port <= 0 && app.GetInt(1104) == 0) {
    if (r.service.empty()) r.service = "zento";
    if (kind_ == 1305 && r.port <= 0) r.port = 1526;
  }
  SetDlgItemText(1232, r.service);
  // A port that was not a usable number is shown as it was written, so the user can see what Next
  // refuses.
  SetDlgItemText(1234, r.port > 0 ? std::to_string(r.port) : r.port_text);
  // With no primary connection yet, the page shown first claims the role. Control 1239 holds "1"
  // or "0" for it.
  if (!app.m_primary) app.m_primary = &r;
  SetDlgItemText(1239, app.m_primary == &r ? "1" : "0");
  // A page that both loads and stores is the single connection question, so the choice of primary
  // and its related controls are hidden.
  if (load_ && store_) {
    for (int id : {1239, 1007, 1237})
      if (CWnd* w = GetDlgItem(id)) w->ShowWindow(false);
    SetDlgItemText(1001, app.LoadText(kind_ == 1305 ? 1526 : 1527));
  }
  return CInstPage::OnInitDialog();
}

bool CServicePage::OnWizardNext() {
  CInstApp& app = App();
  const bool wanted = Text(1239) == "1";
  const std::string service = Text(1232);
  // A service name is one word of the services file and of the entries, of
  // at most 18 characters.
  bool plain = !service.empty() && service.size() <= 18;
  for (unsigned char c : service)
    if (std::isspace(c) || std::iscntrl(c) || c == '#') plain = false;
  if (!plain) {
    app.MessageWithCaption(nullptr, 1514, 1515, MB_ICONSTOP);
    Focus(1232);
    return false;
  }
  long port = 0;
  if (kind_ == 1305) {
    const std::string p = Text(1234);
    if (rtrim(p).empty()) {
      app.MessageWithCaption(nullptr, 1513, 1517, MB_ICONSTOP);
      Focus(1234);
      return false;
    }
    // The whole text must be a number from 1025 to 65535: "1526" passes, "1526x" and "1024" are
    // refused.
    if (!leading_number(p, port, true) || port < 1025 || port > 65535) {
      app.MessageWithCaption(nullptr, 1516, 1517, MB_ICONSTOP);
      Focus(1234);
      return false;
    }
  }
  if (!wanted && Text(1237).empty()) {
    Focus(1237);
    return false;
  }
  // The record is changed after all checks, so a refused answer leaves it as it was.
  ConnectionRecord& r = Record();
  r.port = static_cast<int>(port);
  r.port_text.clear();
  r.service = service;
  r.present = 1;
  // Giving up the role leaves no primary, and the next page shown takes it in OnInitDialog.
  // Claiming it moves the pointer from the other record to this one.
  if (app.m_primary == &r && !wanted) app.m_primary = nullptr;
  else if (app.m_primary != &r && wanted) app.m_primary = &r;
  // A page without store_ leaves its answers in the record. One with store_ also has them written
  // out, and a non-zero result keeps the user on the page.
  if (store_ && app.FormatConnections() != 0) return false;
  return true;
}

// --- CDbspacePage ---------------------------------------------------------------------------

CDbspacePage::CDbspacePage() : CInstPage(1013) {}

bool CDbspacePage::OnInitDialog() {
  CInstApp& app = App();
  SetHelp(kHelp1013, app.m_helpFile.c_str());
  // The default is taken from the server name property. A dbspace name set earlier, even by
  // default, stays.
  if (CsfwProperty* p = app.GetProperty(1107); p && p->IsNull()) {
    p->SetFromString(app.GetString(1103).c_str());
    p->SetSource(CsfwProperty::kRankDefault);
  }
  SetDlgItemText(1015, Clip(app.GetString(1107), 19));
  return CInstPage::OnInitDialog();
}

bool CDbspacePage::OnWizardNext() {
  CInstApp& app = App();
  // Also stored in the application field, because SetDataPaths builds file names from
  // m_dbspaceName and not from the property.
  app.m_dbspaceName = Text(1015, 18);
  if (!IsValidServerName(app.m_dbspaceName, 18)) {
    app.MessageWithCaption(this, 425, 426, MB_ICONSTOP);
    Focus(1015);
    return false;
  }
  if (!ntshim::iequal(app.m_dbspaceName, app.GetString(1107)))
    if (CsfwProperty* p = app.GetProperty(1107)) {
      p->SetFromString(app.m_dbspaceName.c_str());
      p->SetSource(CsfwProperty::kRankUser);
    }
  return true;
}

// --- data locations -------------------------------------------------------------------------

DriveInfo CInstApp::QueryDrive(char letter) {
  // One drive on this platform: the file system of the installation.
  DriveInfo d;
  // Letters other than C return the structure as constructed. The loops over A to Z look at the
  // exists flag before they use a drive.
  if (letter != 'C') return d;
  d.exists = true;
  d.type = DRIVE_FIXED;
  // An empty installation directory falls back to the root, so the queries have a path to work on
  // before the directory is chosen.
  d.ntfs = IsNtfsDrive(m_installDir.empty() ? "/" : m_installDir) != 0;
  d.free_bytes = GetFreeBytes(m_installDir.empty() ? "/" : m_installDir);
  return d;
}

// Builds the four file paths from server name, dbspace name and drive letters. With drive C,
// server abc and dbspace dbs the second is C:\DTRXDATA\abc\dbs_dat.000. A mirror letter of 0 means
// no mirror and clears both mirror paths, so an earlier choice does not linger.
void CInstApp::SetDataPaths(char d, char m) {
  auto path = [&](char drive, const std::string& file) {
    return FormatChecked("%c:\\DTRXDATA\\%s\\%s", "",
                         std::array<FmtArg, 3>{FmtArg(drive), FmtArg(m_serverName), FmtArg(file)});
  };
  m_rootPath = path(d, "rootdbs_dat.000");
  m_dbspacePath = path(d, m_dbspaceName + "_dat.000");
  if (m) {
    m_rootMirror = path(m, "rootdbs_mirr.000");
    m_dbspaceMirror = path(m, m_dbspaceName + "_mirr.000");
  } else {
    m_rootMirror.clear();
    m_dbspaceMirror.clear();
  }
}

// Looks for a data drive in four steps, each tried when the ones before found none: the
// installation drive if not remote, another fixed NTFS drive, the installation drive even if
// remote, another remote NTFS drive. Each needs 35 MB free.
bool CInstApp::ComputeDefaultDataLocations() {
  const char install = 'C';
  auto info = [&](char c) { return QueryDrive(c); };
  char d = 0;
  const DriveInfo in = info(install);
  if (in.exists && in.free_bytes >= k35MB && in.type != DRIVE_REMOTE) d = install;
  for (char c = 'A'; !d && c <= 'Z'; ++c)
    if (DriveInfo i = info(c); c != install && i.exists && i.type == DRIVE_FIXED && i.ntfs && i.free_bytes >= k35MB) d = c;
  if (!d && in.exists && in.free_bytes >= k35MB) d = install;
  for (char c = 'A'; !d && c <= 'Z'; ++c)
    if (DriveInfo i = info(c); c != install && i.exists && i.type == DRIVE_REMOTE && i.ntfs && i.free_bytes >= k35MB) d = c;
  if (!d) {
    // The empty path is the sign of failure CDataLocationPage looks for, since it does not use the
    // return value.
    m_dbspacePath.clear();
    return false;
  }
  const uint32_t free_d = info(d).free_bytes;
  // Cannot go below zero: the chosen drive has at least 35 MB free, so at least 5 MB remain after
  // the root dbspace.
  uint64_t a = free_d - k30MB;
  // With 100 MB free, 70 MB remain. Install type 0 takes a quarter, 17.5 MB, up to 30 MB; other
  // types take half, 35 MB, up to 50 MB. A result under 5 MB is raised to 5 MB on the next line.
  uint64_t size = m_installType == 0 ? std::min<uint64_t>(a / 4, k30MB) : std::min<uint64_t>(a / 2, 52428800);
  size = std::max<uint64_t>(size, k5MB);
  // The mirror goes to the first other fixed NTFS drive with room for root and dbspace. Without
  // one, m stays 0 and no mirror is set up.
  char m = 0;
  for (char c = 'A'; !m && c <= 'Z'; ++c) {
    if (c == d) continue;
    DriveInfo i = info(c);
    const uint64_t need = m_installType == 2 ? k35MB : size + k30MB;
    if (i.exists && i.type == DRIVE_FIXED && i.ntfs && i.free_bytes >= need) m = c;
  }
  // For install type 2 the size is also held to half of the mirror drive's free space: 40 MB
  // against 60 MB free becomes min(80, 60) / 2 = 30 MB.
  if (m && m_installType == 2) size = std::max<uint64_t>(std::min<uint64_t>(2 * size, info(m).free_bytes) / 2, k5MB);
  SetDataPaths(d, m);
  // Bytes become whole megabytes, rounded down: 17.5 MB is stored as 17.
  m_dbspaceSize = static_cast<int>(size >> 20);
  m_rootSize = 30;
  return true;
}

CDataLocationPage::CDataLocationPage() : CInstPage(1014) {}

uint32_t CDataLocationPage::FreeOf(const Entry& e) const { return App().QueryDrive(e.letter).free_bytes; }

// Compares letters without regard to case and passes over the no-mirror entry. Returns -1 and
// changes nothing when the drive is not listed, so callers can fall back to entry 0.
int CDataLocationPage::SelectLetter(int list, char letter) {
  const auto& v = Entries(list);
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].data != -1 && std::toupper(static_cast<unsigned char>(v[i].letter)) ==
                               std::toupper(static_cast<unsigned char>(letter))) {
      Select(list, static_cast<int>(i));
      return static_cast<int>(i);
    }
  return -1;
}

void CDataLocationPage::Select(int list, int index) {
  auto& v = list == 1016 ? data_ : mirror_;
  if (v.empty()) return;
  // An index out of range becomes 0, which in the mirror list is the no-mirror entry.
  if (index < 0 || index >= static_cast<int>(v.size())) index = 0;
  (list == 1016 ? data_sel_ : mirror_sel_) = index;
  SetDlgItemText(list, v[static_cast<size_t>(index)].text);
  if (IsWindow() && GetDlgItem(1018)) UpdateSizeLimits();
}

bool CDataLocationPage::OnInitDialog() {
  CInstApp& app = App();
  SetHelp(kHelp1014, app.m_helpFile.c_str());
  data_.clear();
  mirror_.clear();
  // Must stay the first entry: UpdateSizeLimits drops a mirror by selecting index 0.
  mirror_.push_back({app.LoadText(337), -1, 0});
  app.ShowStatus(405);
  // The drive of a path already set is listed below even if it lacks the space or file system
  // asked of others, so an earlier choice can be shown again.
  const char current = app.m_dbspacePath.size() > 1 && app.m_dbspacePath[1] == ':' ? app.m_dbspacePath[0] : 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    DriveInfo d = app.QueryDrive(c);
    if (!d.exists) continue;
    const bool kind_ok = d.type == DRIVE_FIXED || d.type == DRIVE_REMOTE || d.type == DRIVE_REMOVABLE;
    if (c != current && !(kind_ok && d.ntfs && d.free_bytes >= k35MB)) continue;
    Entry e{app.FormatById(1031, std::array<FmtArg, 2>{FmtArg(c), FmtArg(static_cast<int>(d.free_bytes >> 20))}),
            d.type == DRIVE_FIXED ? 0 : 1, c};
    data_.push_back(e);
    mirror_.push_back(e);
  }
  if (app.m_dbspacePath.empty()) app.ComputeDefaultDataLocations();
  if (app.m_dbspacePath.empty()) {
    app.MessageById(343, MB_ICONEXCLAMATION, app.m_productKind != 0 ? 30 : 35);
    app.ExitSetup(false);
  }
  app.CloseStatus();
  // Filled before the drives are selected, because a selection may run UpdateSizeLimits, which
  // reads this field and corrects it.
  SetDlgItemText(1014, std::to_string(app.m_dbspaceSize));
  if (SelectLetter(1016, app.m_dbspacePath[0]) < 0) Select(1016, 0);
  if (app.m_dbspaceMirror.empty() || SelectLetter(1017, app.m_dbspaceMirror[0]) < 0) Select(1017, 0);
  // A script's drive is judged by its first character, so "d:\data" selects drive D. One that is
  // not listed is logged as "D:" and the selection made above stands.
  auto script_drive = [&](int id, int list, const char* message) {
    const std::string v = app.GetString(id);
    CsfwProperty* p = app.GetProperty(id);
    if (!p || p->IsNull() || v.empty()) return;
    if (SelectLetter(list, v[0]) < 0) {
      const std::string arg = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])))) + ":";
      app.LogLine(FormatChecked(message, "", std::array<FmtArg, 1>{FmtArg(arg)}).c_str(), true);
    }
  };
  script_drive(1109, 1016, "The primary data location parameter '%s' specified in the silent install script file is invalid.");
  script_drive(1110, 1017, "The mirror location parameter '%s' specified in the silent install script file is invalid.");
  if (CsfwProperty* p = app.GetProperty(1111); p && !p->IsNull() && *p->AsString())
    SetDlgItemText(1014, p->AsString());
  // A size from the script goes through the same filter as typed text, then is held to the limits
  // of the drives chosen above.
  OnSizeChange();
  UpdateSizeLimits();
  return CInstPage::OnInitDialog();
}

void CDataLocationPage::UpdateSizeLimits() {
  CInstApp& app = App();
  if (data_.empty()) return;
  // Runs at most twice: when the space is too small with a mirror, the first round drops the
  // mirror and the second computes the limits again without it.
  for (int round = 0;; ++round) {
    uint64_t f = FreeOf(data_[static_cast<size_t>(data_sel_)]);
    const Entry& m = mirror_[static_cast<size_t>(mirror_sel_)];
    // Equal entry texts mean data and mirror share a drive, so each gets half of its free space.
    // On different drives the smaller free space decides.
    if (m.data != -1) f = m.text == data_[static_cast<size_t>(data_sel_)].text ? f / 2 : std::min<uint64_t>(f, FreeOf(m));
    int64_t max = std::min<int64_t>(static_cast<int64_t>(f >> 20), 2048);
    // The 30 MB of the root dbspace are taken off the whole megabytes free: 100 MB give a maximum
    // of 70. Above 2078 MB free the maximum is fixed at 2047.
    if ((f & ~uint64_t{0xFFFFF}) > (uint64_t{2078} << 20)) max = 2047;
    else max = std::max<int64_t>(max - 30, 0);
    if (max < 5 && round == 0) {
      app.MessageById(552, MB_ICONSTOP);
      Focus(1017);
      if (mirror_sel_ != 0) {
        mirror_sel_ = 0;
        SetDlgItemText(1017, mirror_[0].text);
        continue;
      }
    }
    // Without a mirror to drop the maximum stands, below 5 or not: Next
    // refuses it (421) instead of asking again for ever.
    SetDlgItemText(1018, app.FormatById(1032, std::array<FmtArg, 1>{FmtArg(static_cast<int>(max))}));
    // The recommendation is half the maximum, held between 5 and 50: 70 gives 35, 6 gives 5, 300
    // gives 50.
    const int64_t rec = std::clamp<int64_t>(max / 2, 5, 50);
    SetDlgItemText(1012, app.FormatById(1032, std::array<FmtArg, 1>{FmtArg(static_cast<int>(rec))}));
    long v = 0;
    const std::string t = Text(1014);
    // A size that is empty, signed, not a number or over the maximum is replaced by the maximum.
    if (!leading_number(t, v, true) || t.find_first_of("+-") != std::string::npos || v > max)
      SetDlgItemText(1014, std::to_string(max));
    return;
  }
}

// Keeps the digits and beeps once for each other character: "4x0" becomes "40". The field is
// written back when something was dropped, and left untouched otherwise.
void CDataLocationPage::OnSizeChange() {
  const std::string t = GetDlgItemText(1014);
  std::string digits;
  for (char c : t)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    else MessageBeep();
  if (digits != t) SetDlgItemText(1014, digits);
}

bool CDataLocationPage::OnWizardNext() {
  CInstApp& app = App();
  OnSizeChange();
  long max = 0, size = 0;
  // The limit is read back from the text shown in 1018. If that does not start with a number, max
  // stays 0 and any size is refused.
  leading_number(Text(1018), max, false);
  if (!leading_number(Text(1014), size, true) || size < 5 || size > 2048 || size > max) {
    app.MessageById(421, MB_ICONSTOP, 5);
    return false;
  }
  app.m_dbspaceSize = static_cast<int>(size);
  const char d = data_[static_cast<size_t>(data_sel_)].letter;
  const Entry& m = mirror_[static_cast<size_t>(mirror_sel_)];
  // Paths are set before the question about a shared drive. Answering No keeps the page open, and
  // the next pass through here sets them again.
  app.SetDataPaths(d, m.data == -1 ? 0 : m.letter);
  if (m.data != -1 && std::toupper(static_cast<unsigned char>(m.letter)) == std::toupper(static_cast<unsigned char>(d)) &&
      app.MessageById(383, MB_YESNO | MB_ICONQUESTION) == IDNO)
    return false;
  return true;
}

// --- CPasswordPage --------------------------------------------------------------------------

CPasswordPage::CPasswordPage() : CInstPage(1006) {}

bool CPasswordPage::OnInitDialog() {
  SetHelp(kHelp1006, App().m_helpFile.c_str());
  for (int id : {1008, 1009})
    if (CWnd* w = GetDlgItem(id)) w->ModifyStyle(0, ES_PASSWORD);
  // Leaves a single password field in view, and OnWizardNext reads just that one.
  for (int id : {1009, 1049})
    if (CWnd* w = GetDlgItem(id)) w->ShowWindow(false);
  SetDlgItemText(1008, Clip(App().GetString(1181), 15));
  return CInstPage::OnInitDialog();
}

bool CPasswordPage::OnWizardNext() {
  CInstApp& app = App();
  const std::string pw = Text(1008, 14);
  // An empty password is accepted from a user at the screen but not in a silent run, where nobody
  // could notice it.
  if (pw.empty() && app.IsSilent()) {
    // No password is built in: a silent run must be given one.
    app.MessageById(1530, MB_ICONSTOP);
    return false;
  }
  if (CsfwProperty* p = app.GetProperty(1181)) {
    p->SetFromString(pw.c_str());
    p->SetSource(CsfwProperty::kRankUser);
  }
  return true;
}

// --- CSqlhostsPage --------------------------------------------------------------------------

CSqlhostsPage::CSqlhostsPage() : CInstPage(1041) {}

bool CSqlhostsPage::OnInitDialog() {
  SetHelp(kHelp1041, App().m_helpFile.c_str());
  SetDlgItemText(1001, Clip(App().GetString(1106), 18));
  SetButtonOverride(PSWIZB_FINISH);
  // The tree is attached to its control first, then told which edit field it serves, and filled
  // last.
  tree_.SubclassDlgItem(GetDlgItem(1000));
  tree_.SetTarget(GetDlgItem(1001));
  tree_.Fill();
  return CInstPage::OnInitDialog();
}

void CSqlhostsPage::OnCommand(int id) {
  if (id == 1002) tree_.ExpandAll();
  else CInstPage::OnCommand(id);
}

bool CSqlhostsPage::OnWizardNext() {
  CInstApp& app = App();
  const std::string t = Text(1001, 17);
  // Brings the name to the form with two leading backslashes: HOST, \HOST and \\HOST all become
  // \\HOST.
  const std::string machine = t.starts_with("\\\\") ? t : t.starts_with("\\") ? "\\" + t : "\\\\" + t;
  // Two characters or fewer means there was no name behind the backslashes.
  if (machine.size() <= 2) {
    app.MessageById(429, MB_ICONSTOP);
    Focus(1001);
    return false;
  }
  // This computer answers for itself (its name is the accounts' one).
  if (!ntshim::iequal(machine.substr(2), app.m_computerName) && ProbeWorkstation(machine) != 0) {
    Focus(1001);
    return false;
  }
  if (machine != app.GetString(1106))
    if (CsfwProperty* p = app.GetProperty(1106)) {
      p->SetFromString(machine.c_str());
      p->SetSource(CsfwProperty::kRankUser);
    }
  if (!app.WriteServerEntry("SQLHOSTS", "SQLHOSTS", true)) {
    Focus(1001);
    return false;
  }
  return true;
}

// --- CLogonPasswordDlg ---------------------------------------------------------------------

CLogonPasswordDlg::CLogonPasswordDlg(int template_id, CWnd* parent) : CsfwStatusDlg(template_id, parent) {
  const char* p = std::getenv("DBSETUP_LOGON_PLACEHOLDER");
  // A variable that is set but empty counts as not set. The value is in place before the dialog
  // opens, so UpdateData(false) can show it.
  m_password = p && *p ? p : "90762915";
}

bool CLogonPasswordDlg::OnInitDialog() {
  if (CsfwApp* app = SfwApp()) {
    m_text1 = app->LoadText(547);
    m_text2 = app->LoadText(548);
  }
  if (CWnd* edit = GetDlgItem(1008)) edit->ModifyStyle(0, ES_PASSWORD);
  const bool r = CsfwStatusDlg::OnInitDialog();
  icon = IDI_ERROR;
  return r;
}

// The base class moves its own fields first, then the password follows in the same direction: from
// the control when saving, into it otherwise.
void CLogonPasswordDlg::UpdateData(bool save) {
  CsfwStatusDlg::UpdateData(save);
  if (save) m_password = GetDlgItemText(1008);
  else SetDlgItemText(1008, m_password);
}

}  // namespace dbsetup
