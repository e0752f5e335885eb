// The set-up program's application object: start-up (resource library,
// what is installed, the property set, command line, rights check), the
// dispatch by mode, the create road with its stages, the hand-over to the
// management console, the abort and the result file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "curuser.h"
#include "installlog.h"
#include "products.h"
#include "properties.h"
#include "regkey.h"
#include "secdesc.h"
#include "sfwapp.h"

namespace dbsetup {

// What leaves a road after an abort; only Run catches it.
struct SetupAbort {
  bool complete;
};

// One connection of the instance: the socket service (kind 1305) or the
// named pipe (kind 1306).
struct ConnectionRecord {
  int kind = 0;
  int present = 0;
  std::string service;
  int port = 0;             // -1: the given port is not a number
  std::string port_text;    // the port as the script gave it
  std::string spare;
};
inline ConnectionRecord MakeRecord(int kind) {
  ConnectionRecord r;
  r.kind = kind;
  return r;
}

// One drive as the data-location page sees it.
struct DriveInfo {
  bool exists = false;
  int type = 0;  // DRIVE_FIXED, DRIVE_REMOTE or DRIVE_REMOVABLE
  bool ntfs = false;
  uint32_t free_bytes = 0;
};
inline constexpr int DRIVE_REMOVABLE = 2, DRIVE_FIXED = 3, DRIVE_REMOTE = 4;

// The application's cluster object: the handle of the local cluster (or
// of a named one) and of an enumeration, which set-up never starts.
class CClusterHandle {
 public:
  ~CClusterHandle() { Close(); }
  // False when already open or when the cluster does not open.
  bool Open();
  bool Close();
  bool CloseEnum();
  bool IsOpen() const { return handle_ != 0; }
  std::string name;  // empty: the cluster of this machine

 private:
  uintptr_t handle_ = 0, enum_ = 0;
};

class CInstApp : public CsfwApp, public CsfwPropertyHost {
 public:
  CInstApp();
  ~CInstApp() override;

  enum Mode { kNone = 0, kCreate = 1, kUpdate = 2, kDelete = 3, kRevert = 4, kUpdateAll = 5,
              kDeleteAll = 6, kRevertAll = 7 };

  bool InitInstance() override;
  int Run() override;

  // --- replaced framework operations ---
  bool QueryCancel(CWnd* parent) override;
  [[noreturn]] void ExitSetup(bool complete) override;
  bool GetPages(std::vector<std::unique_ptr<CWizardPage>>& pages) override;
  bool ReadCommandLine() override;
  bool TakeServerName(const std::string& name);

  // --- own operations, in slot order ---
  virtual bool SetDefaults();
  virtual bool DoCreate();
  // <dir>/msg/<locale>/<code set>/instncrc.dat with the locale and code set
  // of the set-up key or their defaults, then the en_us fallbacks.
  virtual bool GetResourceLibraryPath(std::string& path);
  virtual bool LoadResourceLibrary();
  virtual bool DoInstall();
  virtual bool SelectInstalledProduct();
  virtual bool ReadInstanceSettings();
  virtual bool OpenSetupKeys();

  // --- the roads over existing instances ---
  virtual bool UpdateInstance(bool reset);
  virtual bool DeleteInstance();
  virtual bool RevertInstance();
  virtual bool ForAllInstances();
  virtual bool ConfigureInstance();
  virtual bool StartInstance();
  int ClearInstanceSettings();
  // The instance of the server name becomes the chosen one, its settings
  // cleared; none (with message 1508 when asked) when there is no such.
  CInstanceInfo* ChooseInstance(bool say);
  // The chunk files the server's record of its spaces names ("Chunk" and
  // "Mchunk" lines, the last word), as this machine's paths.
  static std::vector<std::string> ChunkFilesOf(const std::string& record);
  bool DeleteInstanceFiles();
  int RemoveProgramGroups();
  int RemoveServices();
  int RemoveLoggedKeys();
  int DeleteInstanceKey(const CInstanceInfo& instance);
  // Saves the key under HKEY_LOCAL_MACHINE to the hive file, or restores it
  // from one; a key this call created is deleted again when the restore fails.
  bool SaveRestoreHive(const std::string& key_path, const std::string& file, bool save);
  bool RevertToSingleInstance();
  std::string m_serverRecordPath;   // <dir>/etc/vtcfg_<server>.<n>
  std::string m_backupLogPattern;   // <dir>/etc/qxyvl.<n>.*
  // The start-up choice dialog; IDCANCEL ends start-up.
  virtual int RunModeDialog();
  // Creates the cluster object and opens the local cluster; false (and no
  // object) when it does not open.
  virtual bool OpenLocalCluster();
  std::unique_ptr<CClusterHandle> m_clusterObject;

  // --- defaults of the instance's properties ---
  virtual bool SetDefaultsFromInstance();
  virtual bool ResetProperties(int flag);
  int ParseConnections() { return Connections(true); }
  int FormatConnections() { return Connections(false); }
  int Connections(bool parse);
  static int ConnectionKind(const std::vector<std::string>& words);
  bool ReadConnection(const std::vector<std::string>& words, bool primary);
  bool DefaultServerName(std::string& name);
  void SetConfigFileName();
  // The local date and time of the fallback server name (tests fix it).
  virtual std::string NowStamp();

  // --- roles, groups and application services ---
  bool ReadRoleSettings(CProductInfo* product);
  bool ReadProductKind(CProductInfo* product, int& kind, int& cluster);
  void BuildRoleDescriptors();
  // The instance descriptor: Administrators full, Everyone read and
  // execute, the DBSA group full (where that group can be looked up).
  virtual void BuildInstanceDescriptor();
  bool WriteSecurityKey();
  bool StopServiceAndWait(const std::string& service, int seconds);
  void PumpMessages();

  // --- the instance's configuration ---
  int WriteVersionKey();
  int WriteEnvironment();
  int WriteEnvironmentKey();
  int AddServicesEntry();
  int WriteServerEntry(const char* head, const char* key_name, bool check_only);
  // The host name of the socket library (gethostname); tests replace it.
  virtual std::string TcpHostName();
  // The longest host name a server-connection entry may hold for the
  // resolution of the SQL runtime to read it.
  static constexpr size_t kEntryHostMax = 18;
  int WriteServerConfig();
  int RewriteServerConfig(FILE* source, FILE* target);
  int CreateProgramItems();
  virtual bool AddProgramItem(class CsfwProgramGroups& group);
  virtual int IsTcpAvailable();
  // The services file (a setting; /etc/services by default).
  std::string ServicesFilePath() const;
  std::string ConfigFilePath();
  // --- bring-up of the instance ---
  // "<domain>\daltrix" (the computer's name without a domain).
  std::string ServiceAccount() const;
  // Creates (or re-creates) the instance's service.
  virtual bool CreateServerService();
  // The chunk files of the root space and the data space, and their
  // protection; false when set-up cannot go on.
  virtual bool CreateChunkFiles();
  // A path of the server's (a drive letter maps through the drive table).
  static std::string LocalPath(const std::string& path);
  // Records the files the server itself will write, for the removal.
  void RecordServerFiles();
  // The space command line; false when it is longer than 1023 bytes or a
  // path holds a double quote.
  bool BuildSpaceCommand(std::string& line);
  // Sends the space request on the server's service pipe; the server's
  // 32-bit result or the system error. Runs on a worker thread.
  static uint32_t SendSpaceCommand(const std::string& server, const std::string& line, int timeout_ms);
  // The space request from a worker thread while the interface thread
  // pumps; bounded by the reply deadline (DBSETUP_SPACE_TIMEOUT_MS).
  uint32_t CreateDataSpace();
  // How long WaitForServerStart may wait (tests replace it).
  virtual int WaitServer(const char* server, int seconds);
  // The management console's instance library (by absolute path), or none.
  void* LoadInstanceLibrary();
  int ConsoleCreateInstance(const char* server, const char* password);
  int ConsoleRemoveInstance(const char* server);
  // How often a silent run takes 1057's Retry before it cancels.
  static constexpr int kSilentRetries = 3;

  // --- data locations ---
  virtual DriveInfo QueryDrive(char letter);
  bool ComputeDefaultDataLocations();
  void SetDataPaths(char data, char mirror);

  CProductInfo* Product() const { return product_; }
  CWizard* Wizard() const { return wizard_; }

  bool RegisterWithConsole();
  bool OpenSetupKeysFor(const std::string& server, bool create);
  void WriteResult(int code);
  std::string ResultFilePath() const;

  static constexpr const char* kResourceFile = "instncrc.dat";
  static constexpr const char* kSetupKey = "Software^Daltrix^DBMS^7.30.TC1^Setup";
  static constexpr const char* kResultFile = "result.-0-";

  // --- data of the run: product, machine, chosen instance, its settings ---
  int m_productKind = 1;
  int m_cluster = 0;
  uint8_t m_options = 1;
  std::string m_computerName;    // 18 bytes
  std::string m_virtualServer;   // 19 bytes
  std::string m_serverName;      // 18 characters
  std::unique_ptr<CInstanceList> m_instances;
  std::unique_ptr<CProductList> m_products;
  std::unique_ptr<CsfwCurrentUser> m_user;
  bool m_clusterOpen = false;
  std::string m_helpFile;
  std::string m_registryMachine;
  uint8_t m_installType = 1;
  int m_serverNumber = 0;
  CInstanceInfo* m_chosen = nullptr;
  int m_stage = 0;
  std::string m_cmdVersion;      // 19 characters
  int m_mode = 0;
  int m_scriptGiven = 0;
  std::unique_ptr<CsfwInstallLog> m_installLog;
  CsfwRegKey m_setupKey, m_frameworkKey;
  CsfwSecurityDescriptor m_instanceSd, m_aaoSd, m_dbssoSd;
  int m_productNumber = 0;
  std::string m_domainName;      // 15 characters
  std::string m_storageManagerDir;
  int m_consolePending = 0;
  std::string m_password;        // 49 characters; never logged or shown
  bool m_passwordGiven = false;
  std::string m_everyoneName = "Everyone", m_administratorsName = "Administrators";

  // The instance settings of the configuration.
  ConnectionRecord m_sockets = MakeRecord(1305), m_pipes = MakeRecord(1306);
  ConnectionRecord* m_primary = nullptr;
  std::string m_rootName = "rootdbs", m_rootPath, m_rootMirror;
  int m_rootSize = 30;
  std::string m_dbspaceName, m_dbspacePath, m_dbspaceMirror;
  int m_dbspaceSize = 0;
  std::string m_msgLog, m_consoleLog, m_barActLog, m_barDebugLog, m_backupLib;
  int m_serverEntryAnswer = 0;  // the once-per-run answer about local entries: 0 not asked
  int m_tcp = -1;               // IsTcpAvailable's remembered answer

 private:
  bool cmdline_read_ = false;
  bool in_run_ = false;
  CProductInfo* product_ = nullptr;
};


// The setting that gives the service account's password when -apw does
// not (never shown or logged).
inline constexpr const char* kPasswordVariable = "DBSETUP_SERVICE_PASSWORD";

}  // namespace dbsetup
