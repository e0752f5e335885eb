// Roles of the instance's administrators: the role settings of the
// installed product, the role descriptors, the instance's Security key and
// its group keys; the product's kind; stopping a service with a wait and
// keeping the interface alive during waits.
#include "instapp.h"
#include "ntshim/names.h"
#include "services.h"

namespace dbsetup {

namespace {

// New sub-keys take over entries carrying these flags, so each account granted on a parent key is
// granted below it as well.
constexpr uint8_t kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

struct GroupKey {
  const char* key;
  int property;
};
// Ties each group's registry sub-key to the property that holds the group's name. ReadRoleSettings
// walks it to load the names, and WriteSecurityKey walks it to grant access, so a row added here
// affects both.
constexpr GroupKey kGroups[] = {
    {"QXDBSA Group", 1172}, {"QXDBSSO Group", 1173}, {"QXAAO Group", 1174}, {"QXUSERS Group", 1175}};

}  // namespace

// A null argument falls back to product_. Every path returns true: a key or value that can't be
// read just leaves the property concerned as it was, apart from 1171, which is reset first.
bool CInstApp::ReadRoleSettings(CProductInfo* product) {
  if (!product) product = product_;
  if (product) {
    for (const GroupKey& g : kGroups) {
      CsfwRegKey key;
      if (key.Open(product->KeyPath('^', 2) + "^" + g.key, CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE)) continue;
      std::string name;
      if (key.GetString("Name", name) == 0) SetStringDefault(g.property, name.c_str());
      std::string domain;
      // Only the 1172 group carries a domain, which matches WriteSecurityKey, where that group
      // alone gets a "Domain" value.
      if (g.property == 1172 && key.GetString("Domain", domain) == 0) m_domainName = Clip(domain, 16);
    }
  }
  CsfwProperty* roles = GetProperty(1171);
  // Cleared before the Setup key is tried, so a missing key or a missing "Role Separation" value
  // means the roles are not separated.
  if (roles) roles->SetInt(0);
  CsfwRegKey setup;
  if (!product || setup.Open(product->KeyPath('^', 3), CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE)) return true;
  uint32_t on = 0;
  if (setup.GetDword("Role Separation", on) == 0 && roles) roles->SetInt(static_cast<int32_t>(on));
  if (roles && roles->AsInt() != 0) {
    std::string aao, dbsso;
    if (setup.GetString("AAO User", aao) == 0) {
      if (CsfwProperty* p = GetProperty(1176)) p->SetFromString(aao.c_str());
      // A recorded but empty AAO user switches separation off again. A value that can't be read
      // does not: then the flag from the registry stands.
      if (aao.empty()) roles->SetInt(0);
    }
    if (setup.GetString("DBSSO User", dbsso) == 0)
      if (CsfwProperty* p = GetProperty(1178)) p->SetFromString(dbsso.c_str());
  }
  return true;
}

// Both outputs get their defaults (kind 1, cluster 0) before anything can fail, so they are usable
// even when the answer is false.
bool CInstApp::ReadProductKind(CProductInfo* product, int& kind, int& cluster) {
  kind = 1;
  cluster = 0;
  if (!product) return false;
  CsfwRegKey key;
  const std::string path = product->KeyPath('^', 3);  // <product key>^Setup[n]
  // Cutting at the last separator turns "Software^DALTRIX^DBMS^7.30^Setup2" into
  // "Software^DALTRIX^DBMS^7.30", the key where the InstallType values lie.
  if (key.Open(path.substr(0, path.rfind('^')), CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE)) return false;
  std::string type;
  // Installation 2 reads "InstallType2" and installation 0 plain "InstallType", the same suffix
  // rule as in CProductList::ReadInstallation.
  const std::string value =
      "InstallType" + (product->install_number > 0 ? std::to_string(product->install_number) : std::string());
  if (key.GetString(value, type) == 0) {
    const std::string marker = LoadText(845);
    // The empty test matters: find with an empty text matches at position 0, so a missing marker
    // text would turn every type into kind 0.
    if (!marker.empty() && type.find(marker) != std::string::npos) kind = 0;
    if (type.find("cluster") != std::string::npos) cluster = 1;
  }
  return true;
}

// Has to run before WriteSecurityKey when 1171 is set, because that method then takes the
// descriptors of the DBSSO, AAO and QXUSERS groups from here. Without separation it uses the
// instance's descriptor for them and nothing is built.
void CInstApp::BuildRoleDescriptors() {
  if (!GetInt(1171)) return;
  const std::optional<std::string> dc = m_user ? m_user->GetDomainController() : std::nullopt;
  auto build = [&](CsfwSecurityDescriptor& sd, int group, bool everyone) {
    sd.SetMachine(dc ? dc->c_str() : nullptr);
    // Calls answer non-zero on failure, and the chain stops at the first one, so a descriptor
    // counts as built only with both the group and the administrators in it.
    if (sd.Init() || sd.AddAccount(GetString(group), GENERIC_ALL, ACCESS_ALLOWED_ACE_TYPE, kInherit) ||
        sd.AddAccount(m_administratorsName, GENERIC_ALL, ACCESS_ALLOWED_ACE_TYPE, kInherit))
      return false;
    if (everyone && sd.AddAccount(m_everyoneName, GENERIC_READ | GENERIC_EXECUTE, ACCESS_ALLOWED_ACE_TYPE, kInherit))
      return false;
    return sd.GetDescriptor() != nullptr;
  };
  if (!build(m_aaoSd, 1174, false)) AskContinue(387);
  if (!build(m_dbssoSd, 1173, true)) AskContinue(418);
}

bool CInstApp::WriteSecurityKey() {
  // The key itself: Administrators full, the instance's own groups may
  // make sub-keys (not every account). Users and Usernames: Administrators
  // and the instance's groups full (not every account).
  auto groups_descriptor = [&](CsfwSecurityDescriptor& sd, uint32_t group_mask) {
    // The administrators' entry is required, while the group entries below are added as far as
    // their accounts are known.
    if (sd.Init() || sd.AddAccount(m_administratorsName, GENERIC_ALL, ACCESS_ALLOWED_ACE_TYPE, kInherit)) return false;
    for (const GroupKey& g : kGroups)
      if (const std::string name = GetString(g.property); !name.empty())
        sd.AddAccount(name, group_mask, ACCESS_ALLOWED_ACE_TYPE, kInherit);  // an unknown group is left out
    return sd.GetDescriptor() != nullptr;
  };
  CsfwSecurityDescriptor key_sd, open_sd;
  if (!groups_descriptor(key_sd, KEY_CREATE_SUB_KEY)) return false;
  CsfwRegKey security(m_installLog.get());
  // Compares the names without leading backslashes and without case, so "\\HOST" on HOST itself is
  // handled as the local registry and no machine is set.
  if (!m_registryMachine.empty() && !ntshim::iequal(m_registryMachine.substr(m_registryMachine.starts_with("\\\\") ? 2 : 0),
                                                    m_user ? m_user->GetLocalComputerName() : m_computerName))
    security.SetMachine(m_registryMachine.c_str());
  const SecurityBlob* inst = m_instanceSd.GetDescriptor();
  const std::string path = "SOFTWARE^" + m_company + "^" + m_product + "^" + m_serverName + "^Security";
  if (security.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE, inst)) return false;
  if (!groups_descriptor(open_sd, GENERIC_ALL)) return false;
  auto users = security.OpenSubKey("Users", CsfwRegKey::kCreate);
  if (!users) return false;
  uint32_t seed = 0;
  // The seed is written only when none can be read, so a repeated run keeps the value already
  // there.
  if (users->GetDword("UIDSeed", seed) != 0 && users->SetDword("UIDSeed", 5)) return false;
  if (users->SetSecurity(*open_sd.GetDescriptor(), DACL_SECURITY_INFORMATION)) return false;
  const bool roles = GetInt(1171) != 0;
  auto group = [&](const char* name, int property, const SecurityBlob* sd, bool domain) {
    auto k = security.OpenSubKey(name, CsfwRegKey::kCreate);
    if (!k || k->SetString("Name", GetString(property))) return false;
    if (domain && k->SetString("Domain", m_domainName)) return false;
    // A null descriptor counts as failure here, though the sub-key and its name have been written
    // by then.
    return sd && k->SetSecurity(*sd, DACL_SECURITY_INFORMATION) == 0;
  };
  // Without role separation all four group keys share the instance's descriptor. With it, QXUSERS
  // follows the DBSSO descriptor and only QXDBSA keeps the instance's.
  const SecurityBlob* dbsso = roles ? m_dbssoSd.GetDescriptor() : inst;
  const SecurityBlob* aao = roles ? m_aaoSd.GetDescriptor() : inst;
  if (!group("QXDBSA Group", 1172, inst, true) || !group("QXDBSSO Group", 1173, dbsso, false) ||
      !group("QXAAO Group", 1174, aao, false) || !group("QXUSERS Group", 1175, dbsso, false))
    return false;
  auto names = users->OpenSubKey("Usernames", CsfwRegKey::kCreate);
  if (!names || names->SetSecurity(*open_sd.GetDescriptor(), DACL_SECURITY_INFORMATION)) return false;
  // The key's own access list is replaced last, once all sub-keys exist and have their own lists.
  return security.SetSecurity(*key_sd.GetDescriptor(), DACL_SECURITY_INFORMATION) == 0;
}

// True means the service is stopped or there was nothing to stop. False comes only after message
// 431 has been put to the user; the answer to it does not change the result.
bool CInstApp::StopServiceAndWait(const std::string& service, int seconds) {
  CsfwServices svc;
  std::string display;
  if (svc.GetNtServiceDisplayName(service, display) != 0 || display.empty()) display = service;
  int stopped = 0;
  const int32_t e = svc.StopNtService(service, &stopped);
  if (e != 0 && e != 1060 && e != 1062) {  // absent or not running: nothing to wait for
    AskContinue(431, display);
    return false;
  }
  if (e != 0 || !stopped) return true;
  while (true) {
    const uint32_t state = svc.QueryNtServiceState(service);
    if (state == 0 || state == SERVICE_STOPPED) return true;
    // The state is checked before the remaining time, so a limit of 3 gives up to four checks with
    // three one-second sleeps between them, and a limit of 0 still gives one check.
    if (seconds <= 0) break;
    --seconds;
    ntshim::ui::clock().sleep_ms(1000);
    PumpMessages();
  }
  AskContinue(431, display);
  return false;
}

void CInstApp::PumpMessages() { ntshim::ui::backend().pump(); }

}  // namespace dbsetup
