// Defaults of the instance's properties: the script's section, the fixed
// account, the first free server number, the connections taken apart into
// their records and put together again, the default server name and the
// configuration file's name.
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "instapp.h"
#include "instpages.h"
#include "ntshim/names.h"

namespace dbsetup {

namespace {

// Splits at blanks only, not at tabs. Runs of blanks and blanks at either end give no empty words,
// so "vnsoctcp  zento 1526 " yields three.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) w.push_back(text.substr(i, j - i));
    i = j;
  }
  return w;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The initial password of the service account: a setting without a
// built-in value.
inline constexpr const char* kInitialPasswordVariable = "DBSETUP_INITIAL_PASSWORD";

// Runs from the strongest source to the weakest: the script, the existing instance, then defaults
// for what is still open. An unreadable script ends the step only in a silent run.
bool CInstApp::SetDefaults() {
  if (!GetScriptFile().empty() && !ReadScript(GetScriptFile(), "server instance") && IsSilent())
    return false;
  if (m_mode == kUpdate) SetDefaultsFromInstance();
  // Set without asking IsNull, unlike the properties further down.
  if (CsfwProperty* acc = GetProperty(1180)) {
    acc->SetFromString("daltrix");
    acc->SetSource(CsfwProperty::kRankFixed);
  }
  if (const char* pw = std::getenv(kInitialPasswordVariable); pw && *pw)
    SetStringDefault(1181, Clip(pw, 50).c_str());
  // A number from the script or the updated instance stays; only an unset one gets the next free
  // number.
  if (CsfwProperty* n = GetProperty(1104); n && n->IsNull() && m_instances)
    SetIntDefault(1104, m_instances->NextServerNumber());
  // Both connection properties need their defaults before ParseConnections takes them apart.
  SetStringDefault(1120, IsTcpAvailable() ? "vnsoctcp" : "vnipcnmp");
  SetStringDefault(1121, "");
  ParseConnections();
  if (CsfwProperty* host = GetProperty(1106)) {
    if (host->IsNull()) {
      // WriteServerEntry expects the two leading backslashes, so they are added here, and below to
      // a name given without them.
      host->SetFromString(("\\\\" + m_computerName).c_str());
      host->SetSource(CsfwProperty::kRankDefault);
    } else {
      std::string v = host->AsString();
      if (!v.starts_with("\\\\")) host->SetFromString(("\\\\" + v).c_str());
    }
  }
  for (auto [id, value] : {std::pair{1118, 1}, std::pair{1119, 0}})
    if (CsfwProperty* b = GetProperty(id); b && b->IsNull()) {
      b->SetInt(value);
      b->SetSource(CsfwProperty::kRankDefault);
    }
  // Comes after the environment variable's value, so a password given to set-up takes its place.
  if (m_passwordGiven)
    if (CsfwProperty* pw = GetProperty(1181)) {
      pw->SetFromString(m_password.c_str());
      pw->SetSource(CsfwProperty::kRankDefault);
    }
  if (m_serverName.empty()) m_serverName = Clip(GetString(1103), 19);
  return true;
}

// Relies on the members that ReadInstanceSettings filled from the configuration file.
bool CInstApp::SetDefaultsFromInstance() {
  if (CsfwProperty* n = GetProperty(1104)) n->SetInt(m_serverNumber);
  if (CsfwProperty* s = GetProperty(1103)) s->SetFromString(m_serverName.c_str());
  auto drive = [&](int id, const std::string& path) {
    if (path.empty()) return;
    // Keeps just the drive: d:\data\root gives D:. The cast is needed because toupper is undefined
    // for negative char values.
    char d[3] = {static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), ':', 0};
    if (CsfwProperty* p = GetProperty(id)) p->SetFromString(d);
  };
  drive(1109, m_rootPath);
  drive(1110, m_rootMirror);
  return true;
}

// Flag 1 starts afresh and selects the installed product again. Any other value rebuilds the table
// too, but carries the listed texts and the roles across.
bool CInstApp::ResetProperties(int flag) {
  if (flag == 1) {
    ResetSets(true);
    BuildFromTable(kInstancePropertyTable);
    SelectInstalledProduct();
    return true;
  }
  const int texts[] = {1172, 1173, 1174, 1175, 1176, 1178};
  // Read before ResetSets, then restored by position: kept[i] belongs to texts[i].
  std::vector<std::string> kept;
  for (int id : texts) kept.push_back(GetString(id));
  const int32_t roles = GetInt(1171);
  ResetSets(true);
  BuildFromTable(kInstancePropertyTable);
  for (size_t i = 0; i < std::size(texts); ++i) SetStringDefault(texts[i], kept[i].c_str());
  SetIntDefault(1171, roles);
  return true;
}

// Gives 1306 for pipes, 1305 for sockets and 0 for an unknown protocol or no words. The comparison
// ignores case.
int CInstApp::ConnectionKind(const std::vector<std::string>& words) {
  if (words.empty()) return 0;
  if (ntshim::iequal(words[0], "vnipcnmp")) return 1306;
  if (ntshim::iequal(words[0], "vnsoctcp") || ntshim::iequal(words[0], "vtsoctcp")) return 1305;
  return 0;
}

// The words are protocol, service and port. An unknown protocol returns false before any record is
// touched.
bool CInstApp::ReadConnection(const std::vector<std::string>& words, bool primary) {
  const int kind = ConnectionKind(words);
  if (kind == 0) return false;
  ConnectionRecord& r = kind == 1305 ? m_sockets : m_pipes;
  r.present = 1;
  r.service = words.size() > 1 ? words[1] : std::string();
  // The port as given: a text that is not a decimal number is kept to be
  // refused by the page, not read as 0 (which would give the default).
  r.port = 0;
  r.port_text = kind == 1305 && words.size() >= 3 ? words[2] : std::string();
  if (!r.port_text.empty()) {
    // Nine digits at most keep atoi within an int. "1526" gives 1526, "15x6" gives -1, and a
    // missing port stays 0.
    bool digits = r.port_text.size() <= 9;
    for (unsigned char c : r.port_text) digits = digits && std::isdigit(c);
    r.port = digits ? std::atoi(r.port_text.c_str()) : -1;
  }
  if (primary) {
    // Points at one of the object's own two records, so nothing has to be freed.
    m_primary = &r;
    r.spare.clear();
  }
  return true;
}

// Works in both directions: with parse the property texts fill the records, without it the records
// are written back as texts such as "vnsoctcp zento 1526".
int CInstApp::Connections(bool parse) {
  if (parse) {
    // Cleared first, so that a connection no longer named does not stay marked as present.
    m_primary = nullptr;
    m_sockets.present = m_pipes.present = 0;
    ReadConnection(words_of(GetString(1120)), true);
    ReadConnection(words_of(GetString(1121)), false);
    return 0;
  }
  // No primary was recognised, so there is nothing to write; 1308 tells the caller.
  if (!m_primary) return 1308;
  auto text = [](const ConnectionRecord& r) {
    return std::string(r.kind == 1305 ? "vnsoctcp" : "vnipcnmp") + " " + r.service + " " + std::to_string(r.port);
  };
  if (CsfwProperty* p = GetProperty(1120)) p->SetFromString(text(*m_primary).c_str());
  const ConnectionRecord& other = m_primary == &m_sockets ? m_pipes : m_sockets;
  if (other.present)
    if (CsfwProperty* p = GetProperty(1121)) p->SetFromString(text(other).c_str());
  return 0;
}

std::string CInstApp::NowStamp() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char b[40];
  // Months count from 0 and years from 1900, hence the + 1 and the % 100 (124 gives 24). The
  // result has 13 characters, which DefaultServerName relies on.
  snprintf(b, sizeof b, "%02d%02d%02d_%02d%02d%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100, lt.tm_hour,
           lt.tm_min, lt.tm_sec);
  return b;
}

bool CInstApp::DefaultServerName(std::string& name) {
  // A valid name already chosen is kept.
  if (!m_serverName.empty() && IsValidServerName(m_serverName, 18)) {
    name = m_serverName;
    return true;
  }
  // Computer SALES with server number 2 gives vn_sales2; with number 0 it stays vn_sales.
  std::string n = lower("vn_" + (m_cluster ? m_virtualServer : m_computerName));
  if (const int32_t num = GetInt(1104); num != 0) n += std::to_string(num);
  // For a name that is taken or not valid, the 5 characters of the prefix and the 13 of the stamp
  // make exactly the 18 allowed.
  if ((m_instances && m_instances->FindByName(n)) || !IsValidServerName(n, 18)) n = "vn_s_" + NowStamp();
  name = n;
  return true;
}

void CInstApp::SetConfigFileName() {
  // Taken from the property first, because the file name and the dbspace name below are both built
  // from it.
  m_serverName = Clip(GetString(1103), 19);
  SetStringDefault(1101, (LoadText(975) + "." + m_serverName).c_str());
  m_dbspaceName = Clip(m_serverName, 19);
}

}  // namespace dbsetup
