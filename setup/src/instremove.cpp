// The roads over existing instances: update, delete and revert of one
// instance or of every instance of this installation directory.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fsobjects.h"
#include "instapp.h"
#include "ntshim/identity.h"
#include "ntshim/names.h"
#include "ntshim/registry.h"
#include "progman.h"
#include "services.h"

namespace dbsetup {

namespace {

// Uses lstat, so a symbolic link is judged as a link and gives false even when it points to a
// regular file. A missing path also gives false.
bool is_regular(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// RemoveAll of each install object kind, in order, on the log: 1 when
// every one removed all it was due to.
template <class... Kinds>
int remove_all_of(CsfwInstallLog* log) {
  // RemoveAll stands left of &&, so each kind is still processed after an earlier one failed. The
  // comma fold keeps the order in which the kinds are listed.
  int ok = 1;
  ((ok = Kinds(log).RemoveAll() && ok), ...);
  return ok;
}

}  // namespace

// Wipes what belongs to one instance before another is handled, so no path or number of the last
// one is used by mistake. The server name stays, since ChooseInstance has just searched by it.
int CInstApp::ClearInstanceSettings() {
  m_consolePending = 0;
  m_serverRecordPath.clear();
  m_backupLogPattern.clear();
  for (int id : {1101, 1106})
    if (CsfwProperty* p = GetProperty(id)) p->SetFromString("");
  m_registryMachine.clear();
  m_serverNumber = -1;
  m_rootPath.clear();
  m_rootMirror.clear();
  m_msgLog.clear();
  m_consoleLog.clear();
  m_rootSize = 0;
  m_backupLib.clear();
  m_barActLog.clear();
  m_barDebugLog.clear();
  m_dbspacePath.clear();
  m_dbspaceMirror.clear();
  m_dbspaceSize = 0;
  return 1;
}

// Looks up m_serverName and makes the result the current instance. If nothing is found, m_chosen
// and the settings keep their values. The pointer refers to an item of m_instances and is not
// owned here.
CInstanceInfo* CInstApp::ChooseInstance(bool say) {
  CInstanceInfo* inst = m_serverName.empty() || !m_instances ? nullptr : m_instances->FindByName(m_serverName);
  if (!inst) {
    if (say) MessageById(1508, MB_ICONEXCLAMATION, m_serverName);
    return nullptr;
  }
  m_chosen = inst;
  ClearInstanceSettings();
  return inst;
}

// --- update ------------------------------------------------------------------------------------

bool CInstApp::UpdateInstance(bool reset) {
  CInstanceInfo* inst = ChooseInstance(true);
  if (!inst) return false;
  // Done before the settings are read, so values left from the previous instance cannot mix with
  // this one's.
  if (reset) ResetProperties(0);
  if (!ReadInstanceSettings()) {
    MessageById(1509, 0);
    return false;
  }
  if (!SetDefaults()) return false;
  // The wizard is skipped when a password was already given; otherwise leaving it without
  // finishing ends the update before anything is installed.
  if (!m_passwordGiven && !RunWizard()) return false;
  return DoInstall();
}

// --- delete ------------------------------------------------------------------------------------

bool CInstApp::DeleteInstance() {
  // A name that is not found ends the delete without a message, unlike update and revert.
  CInstanceInfo* inst = ChooseInstance(false);
  if (!inst) return false;
  ReadInstanceSettings();
  auto f = [&](const char* format, auto... a) {
    return FormatChecked(format, "", std::array<FmtArg, sizeof...(a)>{FmtArg(a)...});
  };
  // With directory /opt/v, name abc and number 3 this is /opt/v/etc/vtcfg_abc.3, the record that
  // lists the chunk files. It needs the server number, so the settings are read first.
  m_serverRecordPath = f("%s/etc/vtcfg_%s.%d", m_installDir, m_serverName, m_serverNumber);
  m_backupLogPattern = f("%s/etc/qxyvl.%d.*", m_installDir, m_serverNumber);
  ShowStatus(437);
  const std::string service = inst->ServiceName();
  // A server that does not stop keeps its files: they may be in use.
  const bool stopped = StopServiceAndWait(service, 30);
  OpenSetupKeysFor(service, false);
  bool ok = stopped && DeleteInstanceFiles();
  if (!stopped) Notice(FormatChecked("The service %s did not stop: the instance's files are kept.", "",
                                     std::array<FmtArg, 1>{FmtArg(service)}));
  // Each step stands left of && ok, so it runs even after an earlier one failed and the failure is
  // still reported at the end.
  ok = RemoveProgramGroups() && ok;
  ok = RemoveServices() && ok;
  ConsoleRemoveInstance(m_serverName.c_str());
  ok = RemoveLoggedKeys() && ok;
  // Comes last, because the install log the steps above work from lies below this key.
  DeleteInstanceKey(*inst);
  return ok;
}

// Collects the last word of each line that begins with the word Chunk or Mchunk: "Chunk 1
// /data/root" yields /data/root, put through LocalPath. A record that cannot be opened gives an
// empty list.
std::vector<std::string> CInstApp::ChunkFilesOf(const std::string& record) {
  std::vector<std::string> out;
  FILE* f = fopen(record.c_str(), "re");
  if (!f) return out;
  char* line = nullptr;
  // getline enlarges and reuses one buffer for all lines, so it is freed once, after the loop.
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    std::string l(line, static_cast<size_t>(n));
    // Only a trailing line end goes; a line of any length is read whole.
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::vector<std::string> words;
    for (size_t i = 0; i < l.size();) {
      i = l.find_first_not_of(" \t", i);
      if (i == std::string::npos) break;
      size_t e = l.find_first_of(" \t", i);
      if (e == std::string::npos) e = l.size();
      words.push_back(l.substr(i, e - i));
      i = e;
    }
    if (words.size() >= 2 && (words[0] == "Chunk" || words[0] == "Mchunk")) {
      const std::string p = LocalPath(words.back());
      if (!p.empty()) out.push_back(p);
    }
  }
  free(line);
  fclose(f);
  return out;
}

bool CInstApp::DeleteInstanceFiles() {
  ShowStatus(11);
  CsfwFiles files(m_installLog.get());
  // Chunk files another instance's record names are not this one's to take.
  std::set<std::string> others;
  if (m_instances)
    for (auto& i : m_instances->Items()) {
      // Without a server number the other instance's record name cannot be built, so it is passed
      // over.
      if (i.get() == m_chosen || i->server_number < 0) continue;
      const std::string rec = FormatChecked("%s/etc/vtcfg_%s.%d", "",
                                            std::array<FmtArg, 3>{FmtArg(m_installDir), FmtArg(i->name),
                                                                  FmtArg(i->server_number)});
      for (auto& p : ChunkFilesOf(rec)) others.insert(p);
    }
  for (const std::string& p : ChunkFilesOf(m_serverRecordPath)) {
    if (others.count(p)) {
      LogLine(FormatChecked("The chunk file %s is kept: another instance uses it.", "",
                            std::array<FmtArg, 1>{FmtArg(p)}).c_str());
      continue;
    }
    if (!is_regular(p)) continue;  // no link is followed, no folder taken
    // Entered in the log so that the RemoveAll below takes the chunk file together with the
    // installed ones. This has to happen before that call.
    files.LogCreate(p, true);
    LogLine(FormatChecked("The chunk file %s is removed with the instance.", "", std::array<FmtArg, 1>{FmtArg(p)}).c_str());
  }
  // Zeroed so that globfree below gets a defined structure even when the pattern is empty and glob
  // is never called.
  glob_t g{};
  if (!m_backupLogPattern.empty() && glob(m_backupLogPattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string p = g.gl_pathv[i];
      if (!is_regular(p)) continue;
      // These files are unlinked directly and not through the log, so they have no part in the
      // return value.
      if (unlink(p.c_str()) == 0)
        LogLine(FormatChecked("The backup-tool file %s is removed.", "", std::array<FmtArg, 1>{FmtArg(p)}).c_str());
    }
  }
  globfree(&g);
  // Files go before directories, as a directory can be removed once it is empty. The directories
  // are tried even if some files remained.
  const int a = files.RemoveAll();
  return remove_all_of<CsfwDirectories>(m_installLog.get()) && a;
}

int CInstApp::RemoveProgramGroups() {
  ShowStatus(5);
  CsfwProgramGroups groups(m_installLog.get());
  // A non-zero result means no connection. The 0 returned then reads as "not everything removed",
  // like a failed RemoveAll.
  if (groups.Connect()) return 0;
  const int r = groups.RemoveAll();
  groups.Disconnect();
  return r;
}

int CInstApp::RemoveServices() {
  ShowStatus(29);
  // The services-file line goes with the service it names.
  return remove_all_of<CsfwServices, CsfwServicesFileLines>(m_installLog.get());
}

int CInstApp::RemoveLoggedKeys() {
  ShowStatus(39);
  return remove_all_of<CsfwRegKey>(m_installLog.get());
}

int CInstApp::DeleteInstanceKey(const CInstanceInfo& instance) {
  const std::string path = instance.KeyPath('^', 0);
  // The uninstall log lives below the key.
  if (m_installLog) {
    // Log and setup key are closed first, so no handle is left open below the key that is about to
    // go.
    m_installLog.reset();
    m_setupKey.Close();
  }
  {
    // The inner block ends the life of this handle before the parent deletes the key itself. The
    // subkeys go first, because a registry key that still has subkeys cannot be deleted.
    CsfwRegKey key;
    if (key.Open(path, CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE) == 0) key.DeleteSubKeys();
  }
  // Splits the path at its last separator: A^B^C gives the parent A^B and the subkey C.
  const size_t cut = path.rfind('^');
  CsfwRegKey parent;
  if (parent.Open(path.substr(0, cut), CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE) == 0)
    parent.DeleteSubKey(path.substr(cut + 1));
  return 1;
}

// --- revert ------------------------------------------------------------------------------------

bool CInstApp::RevertInstance() {
  // The target version comes from the command line and is checked before an instance is chosen, so
  // a missing one changes nothing.
  if (m_cmdVersion.empty()) {
    MessageById(1511, MB_ICONSTOP);
    return false;
  }
  CInstanceInfo* inst = ChooseInstance(true);
  if (!inst) return false;
  // This version takes a road of its own. For any other, the revert just rewrites the Version
  // value in the instance's key and its setup key.
  if (m_cmdVersion == "7.2x") return RevertToSingleInstance();
  {
    CsfwRegKey key;
    if (key.Open(inst->KeyPath('^', 0), CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE) == 0)
      key.SetString("Version", m_cmdVersion);
  }
  CsfwRegKey setup;
  if (setup.Open(inst->KeyPath('^', 3), CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE)) return false;
  setup.SetString("Version", m_cmdVersion);
  return true;
}

// Saves a registry key to a file or restores it from one. An existing file is first renamed to
// .sav, replacing an older .sav, because saving a key does not overwrite a file.
bool CInstApp::SaveRestoreHive(const std::string& key_path, const std::string& file, bool save) {
  namespace reg = ntshim::reg;
  if (save && is_regular(file)) {
    const std::string sav = file + ".sav";
    unlink(sav.c_str());
    rename(file.c_str(), sav.c_str());
  }
  // Windows requires these privileges for saving and restoring keys, so without them no key is
  // touched.
  if (!ntshim::security::enable_privilege(save ? "SeBackupPrivilege" : "SeRestorePrivilege")) return false;
  const reg::Key root = reg::local_root(reg::Root::LocalMachine);
  const std::string path = CsfwRegKey::TranslatePath(key_path);
  reg::Key key;
  bool created = false;
  // Restoring needs a key to restore into. The created flag remembers whether it was made here,
  // for the clean-up below.
  if (!save && reg::create_key(root, path, reg::kAllAccess, "", key, &created)) return false;
  key.close();
  bool ok = reg::open_key(root, path, reg::kAllAccess, key) == 0;
  if (ok) ok = (save ? reg::save_key(key, file) : reg::restore_key(key, file)) == 0;
  key.close();
  // Only a key this restore made goes again: one that was there stays.
  if (!save && !ok && created) {
    const size_t cut = path.rfind('\\');
    reg::Key parent;
    if (cut != std::string::npos && reg::open_key(root, path.substr(0, cut), reg::kAllAccess, parent) == 0)
      reg::delete_key(parent, path.substr(cut + 1));
  }
  return ok;
}

// Expects m_chosen to be set by ChooseInstance. Everything that can stop the revert is done first:
// the password, the saved copy of the instance's key and the restored old key. The removals start
// after that.
bool CInstApp::RevertToSingleInstance() {
  CInstanceInfo& inst = *m_chosen;
  // The old service's password is a setting; without it nothing is changed.
  const char* initial = std::getenv("DBSETUP_INITIAL_PASSWORD");
  if (!initial || !*initial) {
    MessageText("The revert to 7.2x needs the old service's password (DBSETUP_INITIAL_PASSWORD); nothing was changed.",
                MB_ICONSTOP);
    return false;
  }
  const std::string idir = inst.directory.empty() ? m_installDir : inst.directory;
  const std::string own_hive = idir + "/etc/" + inst.name + "_reg";
  const std::string old_hive = idir + "/etc/Vantor.rg";
  const std::string old_key = "Software^Daltrix^Vantor^CurrentVersion";
  // The instance's key must be kept before anything changes.
  if (!SaveRestoreHive(inst.KeyPath('^', 0), own_hive, true)) {
    MessageText("Setup cannot save the key %s to the file %s; nothing was changed.", MB_ICONSTOP,
                CsfwRegKey::TranslatePath(inst.KeyPath('^', 0)), own_hive);
    return false;
  }
  if (!SaveRestoreHive(old_key, old_hive, false)) {
    MessageById(1512, MB_ICONSTOP, CsfwRegKey::TranslatePath(old_key), old_hive);
    return false;
  }
  OpenSetupKeysFor(inst.name, false);
  RemoveServices();
  RemoveProgramGroups();
  // Closed here because DeleteInstanceKey closes the setup key just when a log is still open, and
  // the log is gone by then.
  m_installLog.reset();
  m_setupKey.Close();
  DeleteInstanceKey(inst);
  CsfwServices svc;
  svc.DeleteNtService(inst.ServiceName());
  ConsoleRemoveInstance(m_serverName.c_str());
  std::string program = idir + "/bin/vantor";
  // A path with a blank, such as /opt/my dir/bin/vantor, is quoted so that the service's command
  // line is not split at the blank.
  if (program.find_first_of(" \t") != std::string::npos) program = "\"" + program + "\"";
  const std::string account = ServiceAccount();
  // The list of dependencies ends with two null characters: the one written here and the one the
  // literal adds.
  static const char kDependencies[] = "LanmanServer\0";
  svc.CreateNtService("Vantor", program, SERVICE_DEMAND_START, LoadText(m_productKind == 1 ? 1524 : 1525).c_str(),
                      account.c_str(), initial, kDependencies);
  const std::string cmd = idir + "/" + inst.name + ".cmd";
  if (is_regular(cmd)) unlink(cmd.c_str());
  return true;
}

// --- all instances -----------------------------------------------------------------------------

bool CInstApp::ForAllInstances() {
  if (!m_instances) return true;
  // Counts the instances of this directory by asking for the one at position 0, 1 and so on until
  // none is returned. Having none is a success.
  int count = 0;
  while (m_instances->FindInDirectory(m_installDir, count)) ++count;
  if (count == 0) return true;
  // Switches to the matching single-instance mode for the work below. Any mode other than the two
  // named becomes a revert.
  m_mode = m_mode == kUpdateAll ? kUpdate : m_mode == kDeleteAll ? kDelete : kRevert;
  // The revert to 7.2x restores one common key and creates one service with a fixed name, so it
  // cannot serve two instances.
  if (m_mode == kRevert && count >= 2 && m_cmdVersion == "7.2x") {
    MessageById(1510, MB_ICONSTOP);
    return false;
  }
  // The names first: a delete changes the list.
  std::vector<std::string> names;
  for (int i = 0; CInstanceInfo* inst = m_instances->FindInDirectory(m_installDir, i); ++i) names.push_back(inst->name);
  bool all = true;
  for (size_t i = 0; i < names.size(); ++i) {
    m_serverName = names[i];
    bool ok = false;
    // The first instance keeps the properties setup was started with. Later ones have theirs
    // reset, so answers do not carry over.
    if (m_mode == kUpdate) ok = UpdateInstance(i > 0);
    else if (m_mode == kDelete) ok = DeleteInstance();
    else ok = RevertInstance();
    // A failed instance does not stop the loop; the remaining ones are still handled.
    all = all && ok;  // also for revert: one that failed fails the whole
  }
  return all;
}

}  // namespace dbsetup
