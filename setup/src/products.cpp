/*
 * Reads from the registry which instances, products and storage manager versions are installed,
 * and turns them into records that the rest of set-up can search. CVersion supplies the parsing
 * and ordering of version texts. The lists must be filled by their Read methods before the Find
 * methods can answer. The KeyPath methods work the other way, from a record back to its registry
 * key, and for products they depend on the program version set through SetProgramVersion.
 */
#include "products.h"

#include <cstdio>

#include "ntshim/names.h"
#include "regkey.h"

namespace dbsetup {

namespace {

// Created at first use and never destroyed, so the text can be used from static constructors and
// destructors in other files.
std::string& program_version() {
  static auto* v = new std::string("7.30.TC1");
  return *v;
}

// A decimal integer that fills the whole text.
bool parse_int(std::string_view s, int& out) {
  // At most nine digits are accepted, so the largest value is 999999999 and the sum can't overflow
  // a 32-bit int. Signs and blanks are refused.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string join(char sep, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // The separator depends on what has been gathered so far, so empty leading parts don't produce
    // one.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

bool text_value(CsfwRegKey& key, std::string_view name, std::string& out) {
  return key.GetString(name, out) == 0;
}

}  // namespace

void SetProgramVersion(std::string_view text) { program_version() = std::string(text); }
const std::string& ProgramVersion() { return program_version(); }

// --- versions --------------------------------------------------------------------------------

bool CVersion::Parse(std::string_view text) {
  // The text is kept even when parsing fails, while the numbers stay at 0. "7.30.TC1" gives 7, 30
  // and "TC1"; "7" fails for lack of a dot.
  text_ = std::string(text);
  major_ = minor_ = 0;
  rest_.clear();
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  int major = 0, minor = 0;
  if (!parse_int(text.substr(0, dot), major)) return false;
  std::string_view after = text.substr(dot + 1);
  std::string_view middle = after;
  std::string_view rest;
  if (size_t d2 = after.find('.'); d2 != std::string_view::npos) {
    middle = after.substr(0, d2);
    rest = after.substr(d2 + 1);
  }
  if (!parse_int(middle, minor)) return false;
  major_ = major;
  minor_ = minor;
  rest_ = std::string(rest);
  return true;
}

// The rest after the second dot is ignored, so 7.30.TC1 equals 7.30.UC2. The parts are compared as
// numbers, which puts 7.4 below 7.30.
int CVersion::Compare(const CVersion& o) const {
  if (major_ != o.major_) return major_ > o.major_ ? 1 : -1;
  if (minor_ != o.minor_) return minor_ > o.minor_ ? 1 : -1;
  return 0;
}

// --- instances -------------------------------------------------------------------------------

std::string CInstanceInfo::KeyPath(char sep, int kind) const {
  // An unnamed instance lives under "CurrentVersion" whatever its name field says. With '^' and
  // kind 2 that gives "Software^DALTRIX^Vantor^CurrentVersion^Security".
  std::string p = join(sep, {"Software", "DALTRIX", "Vantor", named ? std::string_view(name) : "CurrentVersion"});
  switch (kind) {
    case 1: p += sep + std::string("Environment"); break;
    case 2: p += sep + std::string("Security"); break;
    case 3: p += sep + std::string("Setup"); break;
    default: break;
  }
  return p;
}

std::string CInstanceInfo::ServiceName() const { return named ? name : "Vantor"; }

// Fails only when the product key can't be opened; unsuitable sub-keys are passed over. Records
// are appended to items_, so call it once for each list.
bool CInstanceList::ReadInstances() {
  CsfwRegKey product;
  if (product.Open("Software^DALTRIX^Vantor", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE)) return false;
  const int32_t count = product.GetSubKeyCount(nullptr);
  for (int32_t i = 0; i < count; ++i) {
    std::string key_name;
    if (product.EnumSubKey(static_cast<uint32_t>(i), key_name) || key_name.empty() ||
        key_name.size() > 260)
      continue;
    // Sub-keys beginning with a digit, and "users", lie beside the instances without being any.
    if ((key_name[0] >= '0' && key_name[0] <= '9') || ntshim::iequal(key_name, "users")) continue;
    auto inst_key = product.OpenSubKey(key_name, CsfwRegKey::kOpenRead);
    if (!inst_key) continue;
    auto env = inst_key->OpenSubKey("Environment", CsfwRegKey::kOpenRead);
    // A sub-key without "Environment" is not listed as an instance.
    if (!env) continue;
    auto rec = std::make_unique<CInstanceInfo>();
    rec->name = key_name;
    if (ntshim::iequal(key_name, "CurrentVersion")) {
      std::string server;
      if (text_value(*env, "DALTRIXSERVER", server)) rec->name = server;
      // The name may now be the server's, so this flag is what keeps KeyPath on "CurrentVersion"
      // and ServiceName on "Vantor".
      rec->named = 0;
      if (auto setup = inst_key->OpenSubKey("Setup", CsfwRegKey::kOpenRead)) {
        std::string v;
        if (text_value(*setup, "Version", v)) rec->version = v;
      }
    }
    std::string v;
    if (text_value(*env, "DALTRIXDIR", v)) rec->directory = v;
    // Read after the Setup key's "Version", so a VERSION value on the instance key itself wins.
    if (text_value(*inst_key, "VERSION", v)) rec->version = v;
    uint32_t d = 0;
    if (inst_key->GetDword("ISDELETED", d) == 0 && d != 0) rec->deleted = 1;
    items_.push_back(std::move(rec));
  }
  return true;
}

CInstanceInfo* CInstanceList::FindByName(std::string_view name) {
  for (auto& r : items_)
    if (ntshim::iequal(r->name, name)) return r.get();
  return nullptr;
}

// n counts from 0 among the matches. It is lowered only on a match, because && skips the decrement
// otherwise; n = 1 answers the second instance in the directory.
CInstanceInfo* CInstanceList::FindInDirectory(std::string_view directory, int n) {
  for (auto& r : items_)
    if (ntshim::iequal(r->directory, directory) && n-- == 0) return r.get();
  return nullptr;
}

CInstanceInfo* CInstanceList::FindByNumber(int number) {
  for (auto& r : items_)
    if (r->server_number == number) return r.get();
  return nullptr;
}

int CInstanceList::NextServerNumber() const {
  int highest = -1;
  for (const auto& r : items_)
    if (r->server_number > highest) highest = r->server_number;
  const int count = static_cast<int>(items_.size());
  // Takes the larger of highest + 1 and the number of records: highest 4 among two records gives
  // 5, highest 1 among three gives 3, and an empty list gives 0.
  return highest + 1 > count ? highest + 1 : count;
}

// --- products --------------------------------------------------------------------------------

std::string CProductInfo::KeyPath(char sep, int kind) const {
  // The path follows the running program's version, not the version stored in the record. The
  // minor number gets at least two digits, so 7.3 becomes "7.03".
  const CVersion own(ProgramVersion());
  char ver[32];
  std::snprintf(ver, sizeof ver, "%d.%02d", own.Major(), own.Minor());
  std::string p = join(sep, {"Software", "DALTRIX", "DBMS", ver});
  const char* tail = kind == 2 ? "Security" : kind == 3 ? "Setup" : nullptr;
  if (tail) {
    p += sep;
    p += tail;
    // Installation 0 has no suffix, and installation 2 has keys such as "Setup2". Without a tail
    // the number is left out, since all installations share the version key.
    if (install_number != 0) p += std::to_string(install_number);
  }
  return p;
}

// Install_Dir and Version are required, and without either there is no record. InstallType is
// optional, and a version text that doesn't parse still gives a record.
std::unique_ptr<CProductInfo> CProductList::ReadInstallation(CsfwRegKey& key, int n) {
  const std::string suffix = n == 0 ? std::string() : std::to_string(n);
  std::string dir, version, type;
  if (key.GetString("Install_Dir" + suffix, dir)) return nullptr;
  auto rec = std::make_unique<CProductInfo>();
  rec->install_dir = dir;
  if (key.GetString("Version" + suffix, version)) return nullptr;
  rec->version.Parse(version);
  if (key.GetString("InstallType" + suffix, type) == 0) rec->install_type = type;
  rec->install_number = n;
  return rec;
}

bool CProductList::ReadProducts() {
  CsfwRegKey dbms;
  if (dbms.Open("Software^DALTRIX^DBMS", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE)) return false;
  const int32_t count = dbms.GetSubKeyCount(nullptr);
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    if (dbms.EnumSubKey(static_cast<uint32_t>(i), name) || name.empty()) continue;
    auto version_key = dbms.OpenSubKey(name, CsfwRegKey::kOpenRead);
    if (!version_key) continue;
    // An empty slot doesn't end the search, so gaps left by removed installations do no harm.
    for (int n = 0; n <= 10; ++n)
      if (auto rec = ReadInstallation(*version_key, n)) items_.push_back(std::move(rec));
  }
  return true;
}

// --- storage manager -------------------------------------------------------------------------

bool CStorageManagerInfo::HighestVersion(std::string& out) {
  CsfwRegKey key;
  if (key.Open("SOFTWARE^XBSA^Daltrix Storage Manager", CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE)) {
    return false;
  }
  // Only versions strictly above 0.00 count, so a key named "0.0" is never chosen. Among equal
  // versions the first one listed stays.
  CVersion best("0.00");
  bool found = false;
  std::string name;
  for (uint32_t i = 0; key.EnumSubKey(i, name) == 0; ++i) {
    if (name.size() > 260) continue;
    CVersion v;
    if (!v.Parse(name)) continue;
    if (v.Compare(best) > 0) {
      best = v;
      found = true;
    }
  }
  if (!found) {
    out.clear();
    return false;
  }
  // This is the sub-key's name exactly as read, so Find can append it to the path.
  out = best.Text();
  return true;
}

// Both arguments work in two directions: an empty one is filled in, a given one is kept. An empty
// ver is filled before the key is opened, so it may have changed even when the answer is false.
bool CStorageManagerInfo::Find(std::string& ver, std::string& dir) {
  std::string v = ver;
  if (v.empty() && !HighestVersion(v)) return false;
  if (ver.empty()) ver = v;
  CsfwRegKey key;
  if (key.Open("SOFTWARE^XBSA^Daltrix Storage Manager^" + v, CsfwRegKey::kOpenRead,
               HKEY_LOCAL_MACHINE))
    return false;
  std::string lib;
  if (key.GetString("BSALIB_PATH", lib)) return false;
  // Cut twice at the last separator: the file, then the folder holding it.
  for (int i = 0; i < 2; ++i) {
    // "C:\SM\4.10\bin\x.dll" becomes "C:\SM\4.10\bin" and then "C:\SM\4.10". The version below is
    // then the last folder name, "4.10". A path with too few separators ends up empty.
    size_t cut = lib.find_last_of("\\/");
    lib = cut == std::string::npos ? std::string() : lib.substr(0, cut);
  }
  directory = lib;
  size_t last = lib.find_last_of("\\/");
  version = (last == std::string::npos ? lib : lib.substr(last + 1)).substr(0, 4);
  if (dir.empty()) dir = directory;
  if (ver.empty()) ver = version;
  return true;
}

}  // namespace dbsetup
