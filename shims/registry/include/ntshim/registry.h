// File-backed registry: keys (case-insensitive, case-preserving) with typed
// values under four roots, on the local machine or on simulated remote
// machines, with a cross-process change lock. State lives under
// ntshim::root()/registry; the on-disk form is described in README.md.
//
// Every operation returns a Windows system error code (0 for success).
// Paths below a key use '\' between levels; names are bytes (no NUL, no '\').
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/nterrors.h"
#include "ntshim/root.h"

namespace ntshim::reg {

using Error = int32_t;
inline constexpr Error kOk = ntshim::kOk;
inline constexpr Error kFileNotFound = ntshim::kErrFileNotFound;       // key or value missing
inline constexpr Error kAccessDenied = ntshim::kErrAccessDenied;       // access refused, key has sub-keys on delete
inline constexpr Error kInvalidHandle = ntshim::kErrInvalidHandle;      // key not open
inline constexpr Error kInvalidData = ntshim::kErrInvalidData;       // value of another type
inline constexpr Error kBadNetPath = ntshim::kErrBadNetPath;        // unknown machine
inline constexpr Error kInvalidParameter = ntshim::kErrInvalidParameter;  // bad argument
inline constexpr Error kBadPathName = ntshim::kErrBadPathName;      // empty or over-long path component
inline constexpr Error kMoreData = ntshim::kErrMoreData;         // caller's buffer too small
inline constexpr Error kNoMoreItems = ntshim::kErrNoMoreItems;      // enumeration index past the end
inline constexpr Error kBadDb = ntshim::kErrBadDb;           // store file unreadable or damaged
inline constexpr Error kCantWrite = ntshim::kErrCantWrite;       // store file could not be written
inline constexpr Error kKeyDeleted = ntshim::kErrKeyDeleted;      // the open key was deleted
inline constexpr Error kServerUnavailable = ntshim::kErrServerUnavailable;  // machine does not answer

enum class Root : uint32_t {
  ClassesRoot = 0x80000000u,
  CurrentUser = 0x80000001u,
  LocalMachine = 0x80000002u,
  Users = 0x80000003u,
};

// "HKEY_LOCAL_MACHINE" and its siblings; "" for an unknown root.
NTSHIM_EXPORT std::string_view root_name(Root r);

// Value types.
inline constexpr uint32_t kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4,
                          kMultiSz = 7;

// Access rights.
inline constexpr uint32_t kQueryValue = 0x0001, kSetValue = 0x0002, kCreateSubKey = 0x0004,
                          kEnumerateSubKeys = 0x0008, kDelete = 0x10000,
                          kWriteDac = 0x40000, kRead = 0x20019, kWrite = 0x20006,
                          kAllAccess = 0xF003F;

// Limits of names (characters, without terminator).
inline constexpr size_t kMaxKeyName = 255;
inline constexpr size_t kMaxValueName = 16383;

// An open key: which machine and root, the path of stored names below the
// root, and the access it was opened with. Closing is just forgetting; an
// operation on a key deleted meanwhile gives kKeyDeleted.
class NTSHIM_EXPORT Key {
 public:
  Key() = default;
  bool is_open() const { return open_; }
  void close() { *this = Key(); }
  const std::string& machine() const { return machine_; }  // "" for the local machine
  Root root() const { return root_; }
  const std::string& path() const { return path_; }         // "" for the root key
  uint32_t access() const { return access_; }

 private:
  friend struct KeyAccess;
  std::string machine_;
  Root root_ = Root::LocalMachine;
  std::string path_;
  uint32_t access_ = 0;
  bool open_ = false;
};

// The local root key, open with all access.
NTSHIM_EXPORT Key local_root(Root r);

// Connects to a root of a machine ("NAME" or "\\NAME"). The local machine's
// own name (any case), "." and "localhost" give the local root. Another
// machine answers as configured with add_machine/set_machine_state:
// unknown kBadNetPath, unreachable kServerUnavailable, refused kAccessDenied.
NTSHIM_EXPORT Error connect(std::string_view machine, Root r, Key& out);

// Opens an existing key below parent ("" opens parent itself again).
NTSHIM_EXPORT Error open_key(const Key& parent, std::string_view sub, uint32_t access, Key& out);

// Creates the key and any missing key on the way (each new one gets the
// security blob), or opens it when it exists. *created tells which.
NTSHIM_EXPORT Error create_key(const Key& parent, std::string_view sub, uint32_t access,
                               std::string_view security, Key& out, bool* created = nullptr);

// Deletes a key that has no sub-keys (kAccessDenied when it has some).
NTSHIM_EXPORT Error delete_key(const Key& parent, std::string_view sub);

NTSHIM_EXPORT Error set_value(const Key& k, std::string_view name, uint32_t type,
                              std::string_view data);
NTSHIM_EXPORT Error query_value(const Key& k, std::string_view name, uint32_t* type,
                                std::string* data);
NTSHIM_EXPORT Error delete_value(const Key& k, std::string_view name);

// Sub-keys enumerate in upper-case name order, values in the order they
// were first written.
NTSHIM_EXPORT Error enum_key(const Key& k, uint32_t index, std::string& name);
NTSHIM_EXPORT Error enum_value(const Key& k, uint32_t index, std::string& name,
                               uint32_t* type = nullptr, std::string* data = nullptr);

struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_len = 0;     // longest sub-key name, characters
  uint32_t values = 0;
  uint32_t max_value_name_len = 0; // longest value name, characters
  uint32_t max_value_len = 0;      // longest value data, bytes
  uint32_t security_len = 0;
};
NTSHIM_EXPORT Error query_info(const Key& k, KeyInfo& info);

// Key security, kept as an opaque descriptor blob. `info` is the set of
// security-information bits given by the caller; it is stored beside the blob.
NTSHIM_EXPORT Error set_security(const Key& k, uint32_t info, std::string_view descriptor);
NTSHIM_EXPORT Error get_security(const Key& k, std::string& descriptor, uint32_t* info = nullptr);

// Typed helpers. Strings are written with their terminating NUL; reading
// drops one trailing NUL. A value of another type gives kInvalidData.
NTSHIM_EXPORT Error set_string(const Key& k, std::string_view name, std::string_view text,
                               uint32_t type = kSz);
NTSHIM_EXPORT Error get_string(const Key& k, std::string_view name, std::string& text);
NTSHIM_EXPORT Error set_dword(const Key& k, std::string_view name, uint32_t v);
NTSHIM_EXPORT Error get_dword(const Key& k, std::string_view name, uint32_t& v);

// Holds the change lock of one root of one machine for its lifetime: other
// processes (and other threads) wait at their next operation on that root.
// The holding thread's own operations go through. Nests. Changes made
// meanwhile are written to the store once, when the outermost holder ends.
class NTSHIM_EXPORT ChangeLock {
 public:
  explicit ChangeLock(const Key& any_key_of_root);
  ChangeLock(std::string_view machine, Root r);
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  Error status() const { return status_; }

 private:
  void* lock_ = nullptr;
  Error status_ = kOk;
};

// RegSaveKey: writes the key and everything below it to a new file (0600,
// never through a link) in the store file's text form, the key being the
// file's root "K \". Needs the backup privilege ("SeBackupPrivilege" of
// ntshim/identity.h): kPrivilegeNotHeld without it; kAlreadyExists when the
// file exists.
NTSHIM_EXPORT Error save_key(const Key& k, const std::string& file);
// RegRestoreKey: replaces the key's values and sub-keys by those of a file
// save_key wrote (its root's values and sub-keys; the key keeps its own
// security unless the file's root has one). Needs the restore privilege
// ("SeRestorePrivilege"). kBadDb for a file not in the store's form, which
// changes nothing.
NTSHIM_EXPORT Error restore_key(const Key& k, const std::string& file);
// A key whose refused access (set_denied_access) holds kSetValue or
// kCreateSubKey is not restored (kAccessDenied), as a live hive in use.
inline constexpr Error kPrivilegeNotHeld = 1314;
inline constexpr Error kAlreadyExists = 183;

// RegLoadKey: the hive file (save_key's form) becomes the key `sub` (one
// level) of HKEY_USERS or HKEY_LOCAL_MACHINE; while it is loaded this
// process holds the file without sharing, so CreateFileW on it gives
// ERROR_SHARING_VIOLATION (32) in every process. kAccessDenied when the key
// exists; the restore privilege is needed.
NTSHIM_EXPORT Error load_key(Root r, std::string_view sub, const std::string& file);
// RegUnLoadKey: the key's content goes back to its file, the key goes away
// and the file is free again.
NTSHIM_EXPORT Error unload_key(Root r, std::string_view sub);
// RegReplaceKey: schedules new_file to replace the hive file of the loaded
// key k at the next start, the present file being kept as old_file
// (root()/registry/pending_replace, one line each). kInvalidParameter when
// k is not a loaded hive's key.
NTSHIM_EXPORT Error replace_key(const Key& k, const std::string& new_file, const std::string& old_file);
// The scheduled replacements ("root<TAB>key<TAB>hive<TAB>new<TAB>old").
NTSHIM_EXPORT std::vector<std::string> pending_replacements();
// A simulated restart, as `ntmoves -a` does for delayed moves: carries out
// the replacements and loads each new hive into its key.
NTSHIM_EXPORT Error apply_pending_replacements();

// This machine's name as other calls compare it (gethostname, upper case).
NTSHIM_EXPORT std::string local_machine_name();

// --- Switches for tests and operators -------------------------------------
enum class MachineState { Reachable, Unreachable, Refused };
// Makes a simulated remote machine known (reachable).
NTSHIM_EXPORT Error add_machine(std::string_view machine);
NTSHIM_EXPORT Error set_machine_state(std::string_view machine, MachineState s);
// Access rights that opening this key refuses (kDelete also refuses deleting
// it); 0 lifts the refusal.
NTSHIM_EXPORT Error set_denied_access(const Key& k, uint32_t mask);

}  // namespace ntshim::reg
