// Registry keys on this or another machine, in the program's path notation
// ('^' between levels, '\' an ordinary character of a name); also the
// "Registry Keys" install object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ntshim/registry.h"
#include "osobject.h"

namespace dbsetup {

using ntshim::reg::Root;
inline constexpr Root HKEY_CLASSES_ROOT = Root::ClassesRoot;
inline constexpr Root HKEY_CURRENT_USER = Root::CurrentUser;
inline constexpr Root HKEY_LOCAL_MACHINE = Root::LocalMachine;
inline constexpr Root HKEY_USERS = Root::Users;

inline constexpr uint32_t REG_SZ = ntshim::reg::kSz, REG_EXPAND_SZ = ntshim::reg::kExpandSz,
                          REG_DWORD = ntshim::reg::kDword;
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 1, GROUP_SECURITY_INFORMATION = 2,
                          DACL_SECURITY_INFORMATION = 4, SACL_SECURITY_INFORMATION = 8;

// A security descriptor as the registry keeps it (opaque bytes).
using SecurityBlob = std::string;

class CsfwRegKey : public CsfwOSObject {
 public:
  enum Mode { kCreate = 0, kOpenAll = 1, kOpenRead = 2 };
  static constexpr size_t kMaxName = 259;
  static constexpr size_t kMaxPath = 260;

  explicit CsfwRegKey(CsfwInstallLog* log = nullptr);
  ~CsfwRegKey() override;

  int32_t Open(std::string_view path, int mode, Root root,
               const SecurityBlob* descriptor = nullptr);
  void Close();
  bool IsOpen() const { return key_.is_open(); }
  const std::string& GetPath() const { return path_; }
  Root GetRoot() const { return root_; }
  const ntshim::reg::Key& Handle() const { return key_; }

  // This key's path, '^' and the name, with this key's root, machine,
  // log and descriptor; none when that open fails.
  std::unique_ptr<CsfwRegKey> OpenSubKey(std::string_view name, int mode);

  int32_t SetString(std::string_view value, std::string_view text, uint32_t type = REG_SZ);
  int32_t SetDword(std::string_view value, uint32_t number);
  int32_t GetString(std::string_view value, std::string& text);
  int32_t GetDword(std::string_view value, uint32_t& number);
  int32_t EnumSubKey(uint32_t index, std::string& name);
  int32_t EnumValue(uint32_t index, std::string& name);
  // Number of sub-keys (values) and the longest name plus 1; -1 when the
  // key cannot be queried.
  int32_t GetSubKeyCount(int32_t* longest);
  int32_t GetValueCount(int32_t* longest);
  int32_t DeleteValue(std::string_view value);
  int32_t DeleteSubKey(std::string_view name);
  int32_t DeleteSubKeys(const ntshim::reg::Key* key = nullptr);
  int32_t SetSecurity(const SecurityBlob& descriptor, uint32_t info);
  int32_t SetSecurityTree(const ntshim::reg::Key* key, const SecurityBlob& descriptor,
                          uint32_t info);

  int32_t RemoveObject(std::string_view path) override;
  int Exists(std::string_view path) override;
  int32_t RemoveAt(std::string_view path, Root root);

  // '\' becomes '|', then '^' becomes '\'.
  static std::string TranslatePath(std::string_view path);
  // '|' back into '\'.
  static std::string UntranslateName(std::string_view name);

 private:
  int32_t SetSecurityTreeAt(const ntshim::reg::Key& key, const SecurityBlob& descriptor,
                            uint32_t info);
  int32_t DeleteTree(const ntshim::reg::Key& key);
  ntshim::reg::Key Base();

  ntshim::reg::Key key_;
  ntshim::reg::Key remote_root_;
  Root root_ = HKEY_LOCAL_MACHINE;
  std::string path_;
  std::optional<SecurityBlob> descriptor_;
};

}  // namespace dbsetup
