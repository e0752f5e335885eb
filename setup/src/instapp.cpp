/*
 * Runs the set-up of database server instances: it finds the text library, reads the command line,
 * carries out one mode and leaves a result code in a profile file. InitInstance has to succeed
 * before Run, because it fills in the version, names, lists and user that the modes work with, and
 * asks for a mode when none is set. Creating an instance goes through defaults, wizard pages and
 * installation, with m_stage marking how far it got. An abort leaves through ExitSetup, whose
 * SetupAbort exception Run catches.
 */
#include "instapp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "ntshim/accounts.h"
#include "ntshim/cluster.h"
#include "ntshim/names.h"
#include "instpages.h"
#include "modedlg.h"
#include "regkey.h"
#include "winhelpers.h"

namespace dbsetup {

namespace {

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A locale or code-set value names one directory level.
bool usable_level(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

// Gives "" both for a name without '/' and for an entry directly below the root.
std::string parent_dir(const std::string& p) {
  size_t cut = p.rfind('/');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

bool contains_nocase(std::string_view hay, std::string_view needle) {
  // An empty text would otherwise be found in everything.
  if (needle.empty()) return false;
  // The bound is written as a sum because hay.size() - needle.size() would wrap when the needle is
  // the longer one.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (ntshim::iequal(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// Section "instmgr", key "result" of a profile file: the file's other
// lines stay, the key is replaced or added, and the file is replaced
// through a temporary file.
bool write_profile_string(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view value) {
  std::string text;
  // A file that cannot be opened reads as empty, so the result is a new file with just the section
  // and its key.
  if (FILE* f = std::fopen(file.c_str(), "rbe")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0 && text.size() < (1u << 20)) text.append(b, n);
    std::fclose(f);
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    std::string line = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    // Line ends are stripped here and written back as "\r\n", which makes them uniform whatever
    // the file had.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    i = nl == std::string::npos ? text.size() : nl + 1;
  }
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  const std::string entry = std::string(key) + "=" + std::string(value);
  // in is the line of the section's header, last the section's last line that is not blank. For
  // "[instmgr]", "a=1", "", "[x]" they end as 0 and 1, and a new key goes in at 2, ahead of the
  // blank line.
  int in = -1, last = -1;
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view t = trimmed(lines[i]);
    if (!t.empty() && t.front() == '[') {
      // The next header ends the section, so a second section of the same name is not looked at.
      if (in >= 0) break;
      size_t close = t.find(']');
      if (close != std::string_view::npos && ntshim::iequal(trimmed(t.substr(1, close - 1)), section))
        in = static_cast<int>(i), last = in;
      continue;
    }
    if (in < 0) continue;
    if (!t.empty()) last = static_cast<int>(i);
    size_t eq = t.find('=');
    if (eq != std::string_view::npos && ntshim::iequal(trimmed(t.substr(0, eq)), key)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (in < 0) {
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + last + 1, entry);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the old file in one step; a reader sees the old text or the new one, never half of
  // it.
  std::string tmp = file + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // mkstemp makes the file readable by its owner only; other accounts must be able to read the
  // result.
  fchmod(fd, 0644);
  // A short write counts as a failure, and fsync comes before the rename so the new name does not
  // stand for data still unwritten.
  bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && fsync(fd) == 0;
  // close stands on the left so that it runs even when the write failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The service account's password from standard input: one line.
std::string password_from_stdin() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

CInstApp::CInstApp()
    : CsfwApp("", "", "Daltrix", "Vantor", 0) {
  m_wording = 1;
  AllowSilent(true);
  m_logging = 1;
  m_installDir = parent_dir(m_programDir);
  m_helpFile = Clip(m_programDir + "/install.hlp", 260);
}

// The body runs before any member is destroyed, so the log goes while the two keys it points to
// still exist.
CInstApp::~CInstApp() {
  m_clusterObject.reset();
  m_user.reset();
  m_installLog.reset();
  m_instances.reset();
  m_products.reset();
}

// --- resource library ------------------------------------------------------------------------

bool CInstApp::GetResourceLibraryPath(std::string& path) {
  // Tries the configured locale and code set, then en_us with 04e4, then names en_us with 0333
  // without looking. True therefore does not prove that the file exists; Load in
  // LoadResourceLibrary finds that out.
  if (m_programDir.empty()) return false;
  std::string dir = parent_dir(m_programDir);
  CsfwRegKey key;
  if (key.Open(kSetupKey, CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) == 0) {
    std::string locale, codeset;
    // Each value falls back by itself: locale "de_de" with an unusable code set gives
    // "/msg/de_de/04e4/".
    if (key.GetString("LocaleName", locale) != 0 || !usable_level(locale)) locale = "en_us";
    if (key.GetString("CodesetName", codeset) != 0 || !usable_level(codeset)) codeset = "04e4";
    std::string p = dir + "/msg/" + locale + "/" + codeset + "/" + kResourceFile;
    if (exists(p)) {
      path = p;
      return true;
    }
  }
  std::string p = dir + "/msg/en_us/04e4/" + kResourceFile;
  if (exists(p)) {
    path = p;
    return true;
  }
  path = dir + "/msg/en_us/0333/" + kResourceFile;
  return true;
}

bool CInstApp::LoadResourceLibrary() {
  std::string path;
  if (!GetResourceLibraryPath(path)) {
    // Without the library no text can be loaded by number, so both failures here use fixed English
    // texts.
    std::string text = FormatChecked("Failed to format pathname of locale-dependent resource DLL: [%s]",
                                     "", std::array<FmtArg, 1>{FmtArg(kResourceFile)});
    backend().message_box(nullptr, text, "Database Server Setup", MB_OK | MB_ICONSTOP);
    return false;
  }
  auto lib = std::make_unique<ResourceFile>();
  if (!lib->Load(path)) {
    std::string text = FormatChecked("Failed to locate locale-dependent resource DLL: [%s]", "",
                                     std::array<FmtArg, 1>{FmtArg(kResourceFile)});
    backend().message_box(nullptr, text, "Database Server Setup", MB_OK | MB_ICONSTOP);
    return false;
  }
  SetResourceLibrary(std::move(lib));
  return true;
}

// --- start-up --------------------------------------------------------------------------------

bool CInstApp::InitInstance() {
  // The library comes first because the version on the next line is one of its texts. One that is
  // already set is kept.
  if (!ResourceLibrary() && !LoadResourceLibrary()) return false;
  // Clip counts the closing zero of a fixed buffer, so 20 leaves at most 19 characters.
  m_version = Clip(LoadText(1035), 20);
  SetProgramVersion(m_version);
  m_computerName = Clip(ntshim::security::network().computer, 18);
  m_installDir = parent_dir(m_programDir);
  m_helpFile = Clip(m_programDir + "/install.hlp", 260);
  // Lists that are already there are kept and not read again.
  if (!m_instances) {
    m_instances = std::make_unique<CInstanceList>();
    m_instances->ReadInstances();
  }
  if (!m_products) {
    m_products = std::make_unique<CProductList>();
    m_products->ReadProducts();
  }
  // The property set from the definition table, then the installed product.
  ResetProperties(1);
  if (m_cluster) {
    m_clusterOpen = OpenLocalCluster();
    // A cluster that cannot be opened turns the run into an ordinary one instead of ending it.
    if (!m_clusterOpen) m_cluster = 0;
    else m_installType = 2;
  }
  if (!CsfwApp::InitInstance()) return false;
  m_user = std::make_unique<CsfwCurrentUser>(0);
  m_user->SetTargetDomain(m_domainName.empty() ? nullptr : m_domainName.c_str());
  const char* everyone = CsfwCurrentUser::GetEveryoneName();
  const char* admins = CsfwCurrentUser::GetAdministratorsName();
  // When the lookup of a group's name gives null, the English name stands in.
  m_everyoneName = everyone ? everyone : "Everyone";
  m_administratorsName = admins ? admins : "Administrators";
  m_registryMachine = "\\\\" + m_user->GetLocalComputerName();
  // The rights are checked before the mode dialog, so a user without them is not asked for a
  // choice first.
  if (!m_user->IsAdministrator(1)) return false;
  if (m_mode == kNone && RunModeDialog() == IDCANCEL) return false;
  return true;
}

int CInstApp::RunModeDialog() {
  CModeDlg dlg(*this);
  return static_cast<int>(dlg.DoModal());
}
bool CInstApp::OpenLocalCluster() {
  m_clusterObject = std::make_unique<CClusterHandle>();
  if (m_clusterObject->Open()) return true;
  // Drops the object after a failed open, so a set m_clusterObject means an open cluster.
  m_clusterObject.reset();
  return false;
}

bool CClusterHandle::Open() {
  // An open handle is kept and the call answers false; Close must come before another Open.
  if (handle_) return false;
  std::u16string wide;
  // Each byte becomes one UTF-16 unit without any decoding.
  for (unsigned char c : name) wide += static_cast<char16_t>(c);
  handle_ = ntshim::cluster::open_cluster(name.empty() ? nullptr : &wide);
  return handle_ != 0;
}

bool CClusterHandle::Close() {
  if (!handle_) return true;
  // The enumeration must go first, as CloseEnum does nothing once handle_ is 0.
  CloseEnum();
  ntshim::cluster::close_cluster(handle_);
  handle_ = 0;
  return true;
}

bool CClusterHandle::CloseEnum() {
  if (handle_ && enum_) {
    ntshim::cluster::cluster_close_enum(enum_);
    enum_ = 0;
  }
  return true;
}

// A server name from the command line: one over 18 characters is refused
// with the server-name message, never cut to another name.
bool CInstApp::TakeServerName(const std::string& name) {
  if (name.size() > 18) {
    MessageWithCaption(nullptr, 410, 411, MB_ICONSTOP);
    return false;
  }
  m_serverName = name;
  return true;
}

bool CInstApp::ReadCommandLine() {
  if (cmdline_read_) return true;
  // Set before the parsing, so a repeated call does not read standard input for the password
  // again; it answers true whatever the first call answered.
  cmdline_read_ = true;
  const std::vector<std::string>& a = Args();
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    const bool last = i + 1 == a.size();
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
      // A bare word is the server name only in last place, as in "-d name"; elsewhere it is
      // skipped.
      if (last && !TakeServerName(arg)) return false;
      continue;
    }
    const std::string sw = arg.substr(1);
    if (sw == "c") m_mode = kCreate;
    else if (sw == "d") m_mode = kDelete;
    else if (sw == "r") m_mode = kRevert;
    else if (sw == "uall") m_mode = kUpdateAll;
    else if (sw == "dall") m_mode = kDeleteAll;
    else if (sw == "rall") m_mode = kRevertAll;
    else if (sw == "n" || sw == "v" || sw == "apw" || sw == "f") {
      if (last) continue;  // a value switch at the end is ignored
      // Takes the next argument as the value even when it begins with '-', and moves the loop past
      // it.
      const std::string& value = a[++i];
      if (sw == "n") {
        if (!TakeServerName(value)) return false;
      } else if (sw == "v") {
        m_cmdVersion = Clip(value, 20);
      } else if (sw == "apw") {
        // "-" reads the password from standard input (kept off the command line).
        m_password = Clip(value == "-" ? password_from_stdin() : value, 50);
        // Set even for an empty password, so neither the environment variable nor the password
        // page is used afterwards.
        m_passwordGiven = true;
      } else if (!SetScriptFile(value, false)) {
        MessageById(81, MB_ICONSTOP);
        return false;
      }
    } else if (sw == "s") {
      if (last) {
        // Silent mode is switched on before the message, so the error is already raised under it.
        silent_ = 1;
        MessageById(81, MB_ICONSTOP);
        return false;
      }
      if (!SetScriptFile(a[++i], true)) return false;
      m_scriptGiven = 1;
    }
    // "l" and any other switch: ignored.
  }
  if (!m_passwordGiven) {
    // The environment counts only without a password switch, and an empty variable counts as not
    // set.
    if (const char* pw = std::getenv(kPasswordVariable); pw && *pw) {
      m_password = Clip(pw, 50);
      m_passwordGiven = true;
    }
  }
  // Updating or deleting one instance needs its name; the other modes pass here without one.
  if ((m_mode == kUpdate || m_mode == kDelete) && m_serverName.empty()) return false;
  return true;
}

bool CInstApp::SelectInstalledProduct() {
  product_ = nullptr;
  if (!m_products) return false;
  for (auto& p : m_products->Items()) {
    // Among products in this folder the one with this program's version ends the search; when none
    // has it, the last match stays chosen.
    if (!ntshim::iequal(p->install_dir, m_installDir)) continue;
    product_ = p.get();
    if (ntshim::iequal(p->version.Text(), m_version)) break;
  }
  if (!product_) return false;
  m_productNumber = product_->install_number;
  // The product kind and the cluster mark come from the installation type.
  m_productKind = contains_nocase(product_->install_type, LoadText(845)) ? 0 : 1;
  // Only ever switches the mark on; a cluster run chosen earlier is not undone by a type without
  // the word.
  if (product_->install_type.find("cluster") != std::string::npos) m_cluster = 1;
  m_appName = Clip(LoadText(m_productKind == 1 ? 844 : 843), 50);
  CsfwRegKey setup;
  if (setup.Open(product_->KeyPath('^', 3), CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) == 0) {
    uint32_t type = 0;
    // The range is tested before the value is narrowed to a byte, as 258 would otherwise become 2.
    if (setup.GetDword("Installation Type", type) == 0 && type <= 2) m_installType = static_cast<uint8_t>(type);
  }
  // A domain that is already set wins; otherwise the computer's name stands in, cut to 15
  // characters.
  if (m_domainName.empty()) m_domainName = Clip(m_computerName, 16);
  CStorageManagerInfo sm;
  std::string v, d;
  m_storageManagerDir = sm.Find(v, d) ? Clip(d, 260) : std::string();
  return true;
}

// --- run -------------------------------------------------------------------------------------

int CInstApp::Run() {
  bool ok = false;
  // Tells ExitSetup that Run is on the stack to catch its exception; it must be cleared on both
  // ways out.
  in_run_ = true;
  try {
    switch (m_mode) {
      case kCreate: ok = DoCreate(); break;
      case kUpdate: ok = UpdateInstance(true); break;
      case kDelete: ok = DeleteInstance(); break;
      case kRevert: ok = RevertInstance(); break;
      case kUpdateAll:
      case kDeleteAll:
      case kRevertAll: ok = ForAllInstances(); break;
      default:
        MessageById(81, MB_ICONSTOP);
        ok = false;
        break;
    }
  } catch (const SetupAbort&) {
    // The abort wrote the result file already.
    in_run_ = false;
    m_exitStatus = 1;
    return 1;
  }
  in_run_ = false;
  // The result file gets 0 for success, 2 for a failure with exit status 255 and 1 for any other,
  // while the return value knows only 0 and 1.
  WriteResult(ok ? 0 : m_exitStatus == 255 ? 2 : 1);
  if (!ok && !m_logPath.empty()) std::fprintf(stderr, "dbsetup: the log of this run is %s\n", m_logPath.c_str());
  return ok ? 0 : 1;
}

std::string CInstApp::ResultFilePath() const { return m_programDir + "/" + kResultFile; }

void CInstApp::WriteResult(int code) {
  const std::string file = ResultFilePath();
  // A result file that cannot be written is only logged; the outcome of the run stays as it was.
  if (!write_profile_string(file, "instmgr", "result", std::to_string(code)))
    LogLine(FormatById(89, std::array<FmtArg, 1>{FmtArg(file)}).c_str(), true);
}

bool CInstApp::DoCreate() {
  // Each step runs only when the one before it succeeded. On success DoInstall has done the
  // console registration; after a failure one still pending is made up for here.
  if (SetDefaults() && RunWizard() && DoInstall()) return true;
  if (m_consolePending) RegisterWithConsole();
  return false;
}

bool CInstApp::DoInstall() {
  m_stage = 3;
  if (!OpenSetupKeys()) return false;
  if (!ConfigureInstance()) return false;
  // From here until stage 5 the instance is configured, and an ExitSetup writes result 0 even when
  // the run is not complete.
  m_stage = 4;
  if (!StartInstance()) return false;
  RegisterWithConsole();
  m_stage = 5;
  return true;
}

bool CInstApp::GetPages(std::vector<std::unique_ptr<CWizardPage>>& pages) {
  m_stage = 2;
  if (m_mode == kCreate) {
    if (m_cluster) pages.push_back(std::make_unique<CClusterPage>());
    pages.push_back(std::make_unique<CServerNumberPage>());
    pages.push_back(std::make_unique<CServerNamePage>());
    pages.push_back(std::make_unique<CServicePage>(IsTcpAvailable() ? 1305 : 1306, true, true));
    // The two storage pages also go into each silent run, whatever the installation type.
    if (m_installType == 2 || IsSilent()) {
      pages.push_back(std::make_unique<CDbspacePage>());
      pages.push_back(std::make_unique<CDataLocationPage>());
    }
    if (!m_passwordGiven) pages.push_back(std::make_unique<CPasswordPage>());
    pages.push_back(std::make_unique<CSqlhostsPage>());
  } else if ((m_mode == kUpdate || m_mode == kUpdateAll) && !m_passwordGiven) {
    pages.push_back(std::make_unique<CPasswordPage>());
  }
  return true;
}

bool CInstApp::OpenSetupKeys() { return OpenSetupKeysFor(m_serverName, m_mode == kCreate); }

bool CInstApp::OpenSetupKeysFor(const std::string& server, bool create) {
  // An update of a chosen instance whose named flag is not set may have no keys yet, so they are
  // created as for a new one.
  const bool make = create || (m_mode == kUpdate && m_chosen && !m_chosen->named);
  const int open_mode = make ? CsfwRegKey::kCreate : CsfwRegKey::kOpenAll;
  // A create that already has a log keeps its open keys. Otherwise the log goes first, because it
  // points to the keys closed below.
  if (m_installLog && create) return true;
  m_installLog.reset();
  if (!create) {
    m_setupKey.Close();
    m_frameworkKey.Close();
  }
  // An empty name would make the product's own key the instance's.
  const std::string path = "Software^" + m_company + "^" + m_product + "^" + server + "^Setup";
  // A separator in the name would add a level: "a^b" would open the Setup key of b below a.
  const int32_t e = server.empty() || server.find_first_of("^\\") != std::string::npos
                        ? 161  // ERROR_BAD_PATHNAME
                        : m_setupKey.Open(path, open_mode, HKEY_LOCAL_MACHINE);
  if (e) {
    MessageById(26, MB_ICONSTOP);
    // Only a create stops here. The other modes go on with a closed set-up key, for which the
    // log's entry calls answer 0.
    if (m_mode == kCreate) return false;
  }
  m_frameworkKey.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", open_mode, HKEY_LOCAL_MACHINE);
  m_installLog = std::make_unique<CsfwInstallLog>(&m_setupKey, &m_frameworkKey);
  return true;
}

bool CInstApp::RegisterWithConsole() {
  if (!m_consolePending) return true;
  // Cleared before the calls, so the registration is tried once however many of the ways out come
  // through here.
  m_consolePending = 0;
  if (m_mode == kUpdate) {
    // An update takes the old registration away first and then adds the instance again with its
    // current text.
    ConsoleRemoveInstance(m_serverName.c_str());
    ConsoleCreateInstance(m_serverName.c_str(), GetString(1181).c_str());
  } else {
    ConsoleCreateInstance(GetString(1103).c_str(), GetString(1181).c_str());
  }
  return true;
}

// --- cancel and abort ------------------------------------------------------------------------

bool CInstApp::QueryCancel(CWnd* parent) {
  // The second button is the default, so pressing Enter does not cancel the set-up.
  const bool yes = MessageWithCaption(parent, 1303, 1304, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
  // Once the user agrees to leave, a registration still pending would otherwise be lost.
  if (yes && m_consolePending) RegisterWithConsole();
  return yes;
}

void CInstApp::ExitSetup(bool complete) {
  // Written here because Run's handler for the exception writes no result.
  WriteResult(complete || m_stage == 4 ? 0 : 1);
  // Within Run the exception alone ends the work; outside it the base class is asked to end the
  // program first.
  if (!in_run_) CsfwApp::ExitSetup(complete);
  if (m_logging) LogLine(LoadText(complete ? 56 : 57).c_str(), true);
  // Leaves all callers up to Run, which answers 1 whatever the exception carries.
  throw SetupAbort{complete};
}

}  // namespace dbsetup
