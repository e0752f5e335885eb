#include "instapp.h"

#include <sys/stat.h>

#include "regkey.h"

namespace dbsetup {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A locale or code-set value names one directory level.
bool usable_level(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

CInstApp::CInstApp() : CsfwApp("", "", "Daltrix", "Vantor", 0) {
  m_wording = 1;
  AllowSilent(true);
  m_logging = 1;
  std::string dir = m_programDir;
  m_installDir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
}

CInstApp::~CInstApp() = default;

bool CInstApp::GetPages(std::vector<std::unique_ptr<CWizardPage>>&) { return true; }

bool CInstApp::GetResourceLibraryPath(std::string& path) {
  if (m_programDir.empty()) return false;
  std::string dir = m_programDir.substr(0, m_programDir.rfind('/'));
  CsfwRegKey key;
  if (key.Open(kSetupKey, CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) == 0) {
    std::string locale, codeset;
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

int CInstApp::Run() {
  m_version = Clip(LoadText(1035), 15);
  BuildFromTable(kInstancePropertyTable);
  if (!GetScriptFile().empty() && !ReadScript(GetScriptFile(), "server instance")) return 1;
  return 0;
}

}  // namespace dbsetup
