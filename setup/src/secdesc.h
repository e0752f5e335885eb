// Security descriptors of an instance's folders, files and keys: access
// lists of named accounts, looked up on a chosen machine.
//
// The descriptor is kept in its self-relative stored form: a 20-byte
// header (revision 1, control SE_DACL_PRESENT | SE_SELF_RELATIVE, no owner,
// group or system list, the access list at offset 20), then the 1024-byte
// access list (revision 2, its size 1024, the entry count, then the
// entries: type, flags, size = identifier length + 8, access mask, the
// account's identifier; the rest of the list zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regkey.h"

namespace dbsetup {

inline constexpr uint32_t GENERIC_ALL = 0x10000000, GENERIC_EXECUTE = 0x20000000,
                          GENERIC_WRITE = 0x40000000, GENERIC_READ = 0x80000000,
                          KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr uint8_t OBJECT_INHERIT_ACE = 1, CONTAINER_INHERIT_ACE = 2;

class CsfwSecurityDescriptor {
 public:
  static constexpr size_t kAclSize = 1024, kHeaderSize = 20;

  CsfwSecurityDescriptor() = default;
  // Same rule as the install objects: none or empty clears, otherwise
  // "\\" and the name without its leading backslashes.
  void SetMachine(const char* machine);
  const std::string& GetMachine() const { return machine_; }
  // 0, or 8 when the blocks cannot be had.
  int32_t Init();
  // Looks the account up on the machine and puts its entry first.
  int32_t AddAccount(std::string_view account, uint32_t mask, uint8_t type, uint8_t flags);
  // The finished descriptor, none before Init.
  const SecurityBlob* GetDescriptor();

 private:
  std::string machine_;
  bool init_ = false;
  std::vector<std::string> entries_;  // in list order
  SecurityBlob blob_;
};

// One access entry of a stored descriptor.
struct AccessEntry {
  uint8_t type = 0, flags = 0;
  uint32_t mask = 0;
  std::string sid;  // its stored bytes
};
// Reads a stored descriptor's access list; none when the bytes are no
// descriptor of the form above (any list size up to the bytes given).
std::optional<std::vector<AccessEntry>> ReadDescriptor(std::string_view blob);

// Protects a folder or file with a descriptor: the descriptor is kept in
// the extended attribute "user.nt.sd" (the security shim's store, where the
// engine and the backup streams read it), and its entries become the
// owner's, group's and others' modes and, where the file system has them,
// a POSIX access list (on folders also the default list when an entry is
// inherited). 0 or a system error (5 a refused change, 87 a bad descriptor).
int32_t ApplyDescriptor(const std::string& path, const SecurityBlob& blob, bool directory);
inline constexpr const char* kDescriptorAttribute = "user.nt.sd";

}  // namespace dbsetup
