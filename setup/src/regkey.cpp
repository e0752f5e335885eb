/*
 * Opens, creates, reads, lists and deletes registry keys on the local or a named machine, and
 * records created keys in the install log. Callers of Open write paths with '^' between levels,
 * and TranslatePath turns them into the registry's form just before the call. Open fills key_, and
 * the value and enumeration calls then work on that handle until Close. Creation with a log first
 * recurses upwards, so a missing parent is logged as a key of its own. RemoveObject and RemoveAt
 * take paths already in the '\' form.
 */
#include "regkey.h"

#include <cstdio>

#include "installlog.h"

namespace dbsetup {

namespace reg = ntshim::reg;

CsfwRegKey::CsfwRegKey(CsfwInstallLog* log) : CsfwOSObject(log) { kind_ = "Registry Keys"; }

CsfwRegKey::~CsfwRegKey() { Close(); }

// The order of the two passes matters: swapped, the new separators would turn into '|' as well.
// "Software^A\B" becomes "Software^A|B" and then "Software\A|B".
std::string CsfwRegKey::TranslatePath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '|';
  for (char& c : out)
    if (c == '^') c = '\\';
  return out;
}

std::string CsfwRegKey::UntranslateName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '|') c = '\\';
  return out;
}

// Open must connect to machine_ before it calls this, since a closed remote_root_ selects the
// local root.
reg::Key CsfwRegKey::Base() {
  return remote_root_.is_open() ? remote_root_ : reg::local_root(root_);
}

int32_t CsfwRegKey::Open(std::string_view path, int mode, Root root, const SecurityBlob* descriptor) {
  // An open object stays as it is and reports success, even for another path or mode; Close it
  // before opening something else.
  if (key_.is_open()) return 0;
  // Set before the parent check below, because Exists looks under root_.
  root_ = root;
  if (path.size() >= kMaxPath) return reg::kBadPathName;
  // A recorded key is created and counted under the counts' lock, so that
  // another set-up program's removal cannot delete it in between.
  std::optional<reg::ChangeLock> lock;
  if (mode == kCreate && log_)
    if (CsfwRegKey* refs = log_->ReferenceKey(); refs && refs != this && refs->IsOpen())
      lock.emplace(refs->Handle());
  if (mode == kCreate && log_) {
    size_t cut = path.rfind('^');
    if (cut != std::string_view::npos) {
      std::string parent(path.substr(0, cut));
      // Exists probes with an object that has no log and opens for reading, so the probe records
      // nothing. For "Software^A^B" with only Software present, p creates and logs "Software^A",
      // then this call goes on with the full path. The recursion ends at an existing parent or a
      // path without '^'.
      if (!Exists(parent)) {
        CsfwRegKey p(log_);
        p.SetMachine(machine_.c_str());
        if (int32_t e = p.Open(parent, kCreate, root, descriptor)) return e;
      }
    }
  }
  std::string sys = TranslatePath(path);
  if (!machine_.empty()) {
    if (int32_t e = reg::connect(machine_, root, remote_root_)) return e;
  }
  reg::Key base = Base();
  int32_t e;
  if (mode == kCreate) {
    e = reg::create_key(base, sys, reg::kAllAccess, descriptor ? *descriptor : SecurityBlob(), key_);
    // Remembered so that OpenSubKey hands it on to keys created below this one.
    if (e == 0 && descriptor) descriptor_ = *descriptor;
  } else {
    e = reg::open_key(base, sys, mode == kOpenRead ? reg::kRead : reg::kAllAccess, key_);
  }
  if (e) {
    key_.close();
    remote_root_.close();
    return e;
  }
  // Kept in the '^' form because OpenSubKey appends to it and Open translates the whole again.
  path_ = std::string(path);
  if (mode == kCreate && log_) {
    std::string_view rn = reg::root_name(root);
    LogCreate(std::string(rn) + "\\" + sys, true);
  }
  return 0;
}

// path_ and descriptor_ survive, but root_ falls back to HKEY_LOCAL_MACHINE, so a later OpenSubKey
// would look there.
void CsfwRegKey::Close() {
  key_.close();
  remote_root_.close();
  root_ = HKEY_LOCAL_MACHINE;
}

std::unique_ptr<CsfwRegKey> CsfwRegKey::OpenSubKey(std::string_view name, int mode) {
  auto k = std::make_unique<CsfwRegKey>(log_);
  k->SetMachine(machine_.c_str());
  std::string path = path_ + '^' + std::string(name);
  if (k->Open(path, mode, root_, descriptor_ ? &*descriptor_ : nullptr)) return nullptr;
  return k;
}

int32_t CsfwRegKey::SetString(std::string_view value, std::string_view text, uint32_t type) {
  if (value.size() > kMaxName) return reg::kInvalidParameter;
  return reg::set_string(key_, value, text, type);
}

int32_t CsfwRegKey::SetDword(std::string_view value, uint32_t number) {
  if (value.size() > kMaxName) return reg::kInvalidParameter;
  return reg::set_dword(key_, value, number);
}

int32_t CsfwRegKey::GetString(std::string_view value, std::string& text) {
  if (value.size() > kMaxName) return reg::kInvalidParameter;
  return reg::get_string(key_, value, text);
}

int32_t CsfwRegKey::GetDword(std::string_view value, uint32_t& number) {
  if (value.size() > kMaxName) return reg::kInvalidParameter;
  return reg::get_dword(key_, value, number);
}

int32_t CsfwRegKey::EnumSubKey(uint32_t index, std::string& name) {
  int32_t e = reg::enum_key(key_, index, name);
  // A stored "A|B" comes back as "A\B", the form that OpenSubKey and DeleteSubKey translate again.
  if (e == 0) name = UntranslateName(name);
  return e;
}

int32_t CsfwRegKey::EnumValue(uint32_t index, std::string& name) {
  return reg::enum_value(key_, index, name);
}

int32_t CsfwRegKey::GetSubKeyCount(int32_t* longest) {
  reg::KeyInfo info;
  if (reg::query_info(key_, info)) return -1;
  if (longest) *longest = static_cast<int32_t>(info.max_subkey_len) + 1;
  return static_cast<int32_t>(info.subkeys);
}

int32_t CsfwRegKey::GetValueCount(int32_t* longest) {
  reg::KeyInfo info;
  if (reg::query_info(key_, info)) return -1;
  if (longest) *longest = static_cast<int32_t>(info.max_value_name_len) + 1;
  return static_cast<int32_t>(info.values);
}

int32_t CsfwRegKey::DeleteValue(std::string_view value) {
  if (value.size() > kMaxName) return reg::kInvalidParameter;
  return reg::delete_value(key_, value);
}

int32_t CsfwRegKey::DeleteSubKey(std::string_view name) {
  if (name.size() > kMaxName) return reg::kInvalidParameter;
  // The name is translated, so '^' in it reaches deeper levels. A key that is already absent
  // counts as deleted.
  int32_t e = reg::delete_key(key_, TranslatePath(name));
  return e == reg::kFileNotFound ? 0 : e;
}

int32_t CsfwRegKey::DeleteTree(const reg::Key& key) {
  std::string name;
  int32_t e;
  // Index 0 each time, since a deletion moves the remaining sub-keys down and a rising index would
  // skip some. A sub-key is emptied before it is deleted, and the first failure ends the walk with
  // the rest left in place.
  while ((e = reg::enum_key(key, 0, name)) == 0) {
    reg::Key sub;
    if ((e = reg::open_key(key, name, reg::kAllAccess, sub))) return e;
    if ((e = DeleteTree(sub))) return e;
    sub.close();
    if ((e = reg::delete_key(key, name))) return e;
  }
  // Only the end of the sub-keys is success; a key that cannot be walked is not.
  return e == reg::kNoMoreItems ? 0 : e;
}

int32_t CsfwRegKey::DeleteSubKeys(const reg::Key* key) { return DeleteTree(key ? *key : key_); }

int32_t CsfwRegKey::SetSecurity(const SecurityBlob& descriptor, uint32_t info) {
  return reg::set_security(key_, info, descriptor);
}

int32_t CsfwRegKey::SetSecurityTreeAt(const reg::Key& key, const SecurityBlob& descriptor,
                                      uint32_t info) {
  std::string name;
  // Nothing is removed here, so the index rises. Failures below are passed over and the result
  // speaks for this key alone. Sub-keys get just the access list, whatever info asks for the top
  // key.
  for (uint32_t i = 0; reg::enum_key(key, i, name) == 0; ++i) {
    reg::Key sub;
    if (reg::open_key(key, name, reg::kAllAccess, sub) == 0)
      SetSecurityTreeAt(sub, descriptor, DACL_SECURITY_INFORMATION);
  }
  return reg::set_security(key, info, descriptor);
}

int32_t CsfwRegKey::SetSecurityTree(const reg::Key* key, const SecurityBlob& descriptor,
                                    uint32_t info) {
  // Kept even when applying it fails, for keys created later through OpenSubKey.
  descriptor_ = descriptor;
  return SetSecurityTreeAt(key ? *key : key_, descriptor, info);
}

// The path is relative to key_. When no key has that name, "A\B\V" is taken as value V of key A\B,
// and the outcome of that deletion is not reported.
int32_t CsfwRegKey::RemoveObject(std::string_view path) {
  reg::Key k;
  if (reg::open_key(key_, path, reg::kRead, k) == 0) {
    reg::KeyInfo info;
    if (reg::query_info(k, info) == 0 && info.subkeys > 0) return 0;  // still holds keys
  }
  k.close();
  int32_t e = reg::delete_key(key_, path);
  if (e != reg::kFileNotFound) return e;
  // Not a key: the last part names a value of its parent.
  size_t cut = path.rfind('\\');
  std::string_view value = cut == std::string_view::npos ? path : path.substr(cut + 1);
  reg::Key parent;
  if (cut == std::string_view::npos) parent = key_;
  else if (reg::open_key(key_, path.substr(0, cut), reg::kWrite, parent) != 0) return 0;
  reg::delete_value(parent, value);
  return 0;
}

int CsfwRegKey::Exists(std::string_view path) {
  CsfwRegKey k;
  k.SetMachine(machine_.c_str());
  return k.Open(path, kOpenRead, root_) == 0 ? 1 : 0;
}

int32_t CsfwRegKey::RemoveAt(std::string_view path, Root root) {
  // An open key is given up here, because key_ must stand for the root itself while RemoveObject
  // resolves the path. The object ends closed, with root_ left at the given root.
  key_.close();
  remote_root_.close();
  root_ = root;
  if (!machine_.empty()) {
    if (int32_t e = reg::connect(machine_, root, remote_root_)) return e;
    key_ = remote_root_;
  } else {
    key_ = reg::local_root(root);
  }
  int32_t e = RemoveObject(path);
  key_.close();
  remote_root_.close();
  return e;
}

}  // namespace dbsetup
