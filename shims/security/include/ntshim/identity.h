// Identity of the running process on the NT platform: its groups, the
// administrators group and privileges, mapped onto Linux ids and
// capabilities.
//
// Settings (environment, read on every call):
//   NTSHIM_ADMIN_GROUP   name (or number) of the group whose members are
//                        administrators; default: the group of gid 0.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/root.h"

namespace ntshim::security {

// Name of a group id, "" when the group database has none.
NTSHIM_EXPORT std::string group_name(gid_t gid);

// The groups of the process token: the effective group and the
// supplementary groups, without repeats.
NTSHIM_EXPORT std::vector<gid_t> process_groups();

// Name of the administrators group (the setting, else the group of gid 0,
// else "root").
NTSHIM_EXPORT std::string administrators_group_name();

// Its id, nothing when the name names no group.
NTSHIM_EXPORT std::optional<gid_t> administrators_group_id();

// True when the process runs as euid 0 or belongs to the administrators
// group.
NTSHIM_EXPORT bool is_administrator();

// Privileges by their NT names. A privilege is held when the process runs
// as euid 0 or has every capability that stands for it in its permitted
// set: SeBackupPrivilege CAP_DAC_READ_SEARCH; SeRestorePrivilege
// CAP_DAC_OVERRIDE, CAP_CHOWN and CAP_FOWNER; SeSecurityPrivilege and
// SeTakeOwnershipPrivilege CAP_FOWNER. An unknown name is never held.
NTSHIM_EXPORT bool has_privilege(std::string_view name);

// Enables a held privilege: its capabilities are made effective. False
// when it is not held or the capabilities cannot be raised.
NTSHIM_EXPORT bool enable_privilege(std::string_view name);

}  // namespace ntshim::security
