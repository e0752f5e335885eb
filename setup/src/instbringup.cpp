// Bring-up of a new or updated instance: the server's service, the
// instance descriptor, the chunk files and the files the server writes,
// the first start with its wait for the start-up event, the first data
// space through the server's service pipe, and the management console's
// instance library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fsobjects.h"
#include "instapp.h"
#include "instpages.h"
#include "ntshim/files.h"
#include "ntshim/names.h"
#include "ntshim/pipes.h"
#include "ntshim/sync.h"
#include "services.h"
#include "syserr.h"
#include "winhelpers.h"

namespace dbsetup {

namespace {

constexpr uint8_t kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr int kStartBudgetSeconds = 12600;

int env_ms(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return *end || n <= 0 || n > INT32_MAX ? fallback : static_cast<int>(n);
}

// A path as one word of the server's command line: quoted when it holds
// blanks (a double quote cannot be given at all).
bool command_word(const std::string& path, std::string& out) {
  if (path.find('"') != std::string::npos) return false;
  out = path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
  return true;
}

}  // namespace

// --- the service -------------------------------------------------------------------------------

std::string CInstApp::ServiceAccount() const {
  return (m_domainName.empty() ? Clip(m_computerName, 16) : m_domainName) + "\\daltrix";
}

bool CInstApp::CreateServerService() {
  ShowStatus(318);
  CsfwServices svc(m_installLog.get());
  svc.policy = 0;
  const std::string display = Clip(LoadText(844) + " - " + m_serverName, 56);
  std::string program;
  command_word(m_installDir + "/bin/vtscpah", program);
  program += " " + m_serverName;
  const std::string account = ServiceAccount();
  const uint32_t start = GetBool(1119) ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  static const char kDependencies[] = "LanmanServer\0";
  for (int retries = 0;; ++retries) {
    const int32_t e = svc.CreateNtService(m_serverName, program, start, display.c_str(), account.c_str(),
                                          GetString(1181).c_str(), kDependencies);
    if (e == 0) return true;
    if (e == 1057 && m_user && m_user->IsBackupControllerDomainUser()) {
      // A silent run answers Retry by itself: after a few it cancels.
      int answer = IDCANCEL;
      if (!IsSilent() || retries < kSilentRetries)
        answer = MessageText(LoadText(550) + LoadText(551), MB_RETRYCANCEL | MB_ICONSTOP, display, account);
      if (answer == IDRETRY) continue;
      MessageWithCaption(nullptr, 52, 51, MB_ICONSTOP);
      return false;
    }
    MessageById(319, MB_ICONSTOP);
    return false;
  }
}

void CInstApp::BuildInstanceDescriptor() {
  m_instanceSd = CsfwSecurityDescriptor();
  if (m_user) {
    if (std::optional<std::string> dc = m_user->GetDomainController()) m_instanceSd.SetMachine(dc->c_str());
  }
  if (m_instanceSd.Init() ||
      m_instanceSd.AddAccount(m_administratorsName, GENERIC_ALL, ACCESS_ALLOWED_ACE_TYPE, kInherit) ||
      m_instanceSd.AddAccount(m_everyoneName, GENERIC_READ | GENERIC_EXECUTE, ACCESS_ALLOWED_ACE_TYPE, kInherit))
    AskContinue(370);
  // Without a DBSA group (no role separation set up) there is no third entry.
  if (const std::string dbsa = GetString(1172);
      !dbsa.empty() && m_instanceSd.AddAccount(dbsa, GENERIC_ALL, ACCESS_ALLOWED_ACE_TYPE, kInherit))
    AskContinue(370);
  if (!m_instanceSd.GetDescriptor()) AskContinue(370);
}

std::string CInstApp::LocalPath(const std::string& path) {
  return ntshim::files::has_drive(path) ? ntshim::files::map_path(path) : path;
}

// --- chunk files ---------------------------------------------------------------------------------

bool CInstApp::CreateChunkFiles() {
  CsfwFiles files(m_installLog.get());
  files.policy = 0;
  const SecurityBlob* sd = m_instanceSd.GetDescriptor();
  auto one = [&](const std::string& space, const std::string& shown, int create_msg) {
    if (shown.empty()) return;
    // The server's paths carry drive letters: the file is made where the
    // drive table puts it, and recorded there.
    const std::string path = LocalPath(shown);
    if (path.empty()) {
      AskContinue(create_msg, space, shown);
      return;
    }
    // Only a regular file this instance's log recorded is made anew: no
    // link is followed and nothing set-up did not create is truncated.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      std::string text;
      const bool ours = S_ISREG(st.st_mode) && m_installLog && m_installLog->ReadEntry(path, text, "Files");
      if (!ours || unlink(path.c_str()) != 0) {
        AskContinue(create_msg, space, shown);
        return;
      }
    }
    if (files.Create(path, GENERIC_WRITE, CREATE_NEW, sd)) {
      AskContinue(create_msg, space, shown);
      return;
    }
    if (sd && files.SetSecurity(path, DACL_SECURITY_INFORMATION, *sd)) AskContinue(377, shown, GetString(1172));
  };
  one(m_rootName, m_rootPath, 359);
  one(m_rootName, m_rootMirror, 382);
  one(m_dbspaceName, m_dbspacePath, 359);
  one(m_dbspaceName, m_dbspaceMirror, 382);
  return true;
}

void CInstApp::RecordServerFiles() {
  CsfwFiles files(m_installLog.get());
  auto exists = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  };
  const int n = GetInt(1104);
  auto f = [&](const char* format, auto... a) {
    return FormatChecked(format, "", std::array<FmtArg, sizeof...(a)>{FmtArg(a)...});
  };
  files.LogCreate(m_msgLog, !exists(m_msgLog));
  files.LogCreate(m_consoleLog, !exists(m_consoleLog));
  for (const std::string& p :
       {f("%s/etc/.infos.%s", m_installDir, m_serverName), f("%s/etc/vtcfg_%s.%d", m_installDir, m_serverName, n),
        f("%s/etc/.conf.%s", m_installDir, m_serverName), f("%s/etc/buildsmi.out", m_installDir),
        f("%s/etc/qxyvl.%d", m_installDir, n), f("%s/etc/bldutil.out", m_installDir),
        f("%s/aaodir/adtcfg.%d", m_installDir, n), f("%s/bin/w32os.log", m_installDir),
        f("%s/%s", m_installDir, "yvl_act_log"), m_barActLog, m_barDebugLog})
    if (!p.empty()) files.LogCreate(p, true);
}

// --- start ---------------------------------------------------------------------------------------

int CInstApp::WaitServer(const char* server, int seconds) { return WaitForServerStart(server, seconds); }

bool CInstApp::StartInstance() {
  CsfwServices svc;
  bool init = false;
  if (m_mode == kCreate) {
    if (IsSilent()) init = GetBool(1118) != 0;
    else init = MessageById(417, MB_YESNO) == IDYES;
    if (!init) {
      if (MessageById(1523, MB_YESNO) == IDYES) return true;
      init = true;
    }
  }
  int result = 0;
  while (true) {
    int32_t e;
    if (init) {
      ShowStatus(422, m_appName);
      // A signalled event left by an earlier server would pass the wait.
      ntshim::sync::Event::remove(ServerStartEventName(m_serverName.c_str()));
      const char* args[] = {"-iy", "-E"};
      e = svc.StartNtService(m_serverName, GetBool(1170) ? 2 : 1, args);
    } else {
      ShowStatus(430, m_appName);
      e = svc.StartNtService(m_serverName);
    }
    if (e == 1069) {
      CloseStatus();
      if (IsSilent()) {
        LogLine("");
        LogLine(LoadText(547).c_str());
        LogLine(LoadText(548).c_str());
        result = e;
        break;
      }
      CLogonPasswordDlg dlg(11007, m_pMainWnd);
      if (dlg.DoModal() != IDOK) return false;
      if (CsfwProperty* p = GetProperty(1181)) {
        p->SetFromString(dlg.m_password.c_str());
        p->SetSource(CsfwProperty::kRankUser);
      }
      if (!CreateServerService()) return false;
      continue;
    }
    if (e == 0 && init) {
      ShowStatusCancel(true);
      result = WaitServer(m_serverName.c_str(), kStartBudgetSeconds);
    } else {
      result = e;
    }
    break;
  }
  if (result == 0) {
    if (m_mode == kCreate && init && CreateDataSpace() != 0) {
      MessageById(803, MB_ICONEXCLAMATION, m_dbspaceName);
      return false;
    }
    return true;
  }
  MessageById(init ? 804 : 812, MB_ICONEXCLAMATION, m_msgLog);
  return false;
}

// --- the space request ---------------------------------------------------------------------------

bool CInstApp::BuildSpaceCommand(std::string& line) {
  std::string program, path, mirror;
  if (!command_word(m_installDir + "/bin/vtspaces", program) || !command_word(m_dbspacePath, path) ||
      !command_word(m_dbspaceMirror, mirror) || m_dbspaceName.find_first_of(" \t\"") != std::string::npos)
    return false;
  // Put together whole (a formatter would cut a long line short).
  line = program + " -c -d " + m_dbspaceName + " -p " + path + " -o 0 -s " + std::to_string(m_dbspaceSize * 1024);
  if (!m_dbspaceMirror.empty()) line += " -m " + mirror + " 0";
  // One leading byte and the line must fit the 1024-byte request.
  return line.size() <= 1023;
}

uint32_t CInstApp::SendSpaceCommand(const std::string& server, const std::string& line, int timeout_ms) {
  namespace pipes = ntshim::pipes;
  std::string request(1, '\x01');
  request += line;
  uint32_t e = 0;
  pipes::ConnectOptions co;
  co.timeout_ms = 0;  // a busy pipe is not waited for
  pipes::Pipe p = pipes::connect("\\\\.\\pipe\\VantorService_" + server, co, &e);
  if (e) return e;
  if ((e = p.write(request))) return e;
  if (!p.wait_readable(timeout_ms)) return 121;  // ERROR_SEM_TIMEOUT
  char reply[4] = {};
  pipes::ReadResult r = p.read(std::span(reply));
  if (r.error) return r.error;
  if (r.bytes != 4) return 13;  // ERROR_INVALID_DATA: not a whole result
  return static_cast<uint32_t>(static_cast<unsigned char>(reply[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(reply[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(reply[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(reply[3])) << 24;
}

uint32_t CInstApp::CreateDataSpace() {
  std::string line;
  if (!BuildSpaceCommand(line)) return 87;  // ERROR_INVALID_PARAMETER
  const int timeout = env_ms("DBSETUP_SPACE_TIMEOUT_MS", 3600 * 1000);
  struct Shared {
    std::atomic<bool> done{false};
    uint32_t result = 0;
  };
  auto shared = std::make_shared<Shared>();
  const std::string server = m_serverName;
  std::thread worker;
  try {
    worker = std::thread([shared, server, line, timeout] {
      shared->result = SendSpaceCommand(server, line, timeout);
      shared->done = true;
    });
  } catch (const std::system_error&) {
    return SendSpaceCommand(server, line, timeout);
  }
  // The interface thread pumps while the worker waits; its own wait ends
  // a little after the worker's deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout) + std::chrono::seconds(5);
  while (!shared->done) {
    if (std::chrono::steady_clock::now() > until) {
      worker.detach();  // it ends at its own deadline and touches only its copies
      return 121;
    }
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  return shared->result;
}

// --- the console's instance library --------------------------------------------------------------

void* CInstApp::LoadInstanceLibrary() {
  CsfwRegKey key;
  std::string lib;
  if (key.Open("Software^Daltrix^VRPA^AdmAgent", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) ||
      key.GetString("InstanceDLL", lib) || lib.empty() || lib.size() > 260)
    return nullptr;
  // Only by absolute path: a bare name would go through the search path.
  if (lib[0] != '/') return nullptr;
  return dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
}

int CInstApp::ConsoleCreateInstance(const char* server, const char* password) {
  void* h = LoadInstanceLibrary();
  if (!h) return 1;
  using CreateFn = int (*)(const char*, const char*);
  if (void* sym = dlsym(h, "CreateInstance")) reinterpret_cast<CreateFn>(sym)(server, password);
  dlclose(h);
  return 1;
}

int CInstApp::ConsoleRemoveInstance(const char* server) {
  void* h = LoadInstanceLibrary();
  if (!h) return 1;
  using RemoveFn = int (*)(const char*);
  if (void* sym = dlsym(h, "RemoveInstance")) reinterpret_cast<RemoveFn>(sym)(server);
  dlclose(h);
  return 1;
}

}  // namespace dbsetup
