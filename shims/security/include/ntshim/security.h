// Accounts and groups of the NT platform mapped onto Linux users and groups
// (identity part). LocalSystem is the account of uid 0.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/root.h"

namespace ntshim::security {

// Name of a user id, "" when the user database has none.
NTSHIM_EXPORT std::string user_name(uid_t uid);

// Name of the user the process runs as (effective uid; GetUserName).
NTSHIM_EXPORT std::string current_user_name();

// Name of the LocalSystem account: the user of uid 0.
NTSHIM_EXPORT std::string local_system_name();

// A user id by name, or a decimal number; nothing when unknown.
NTSHIM_EXPORT std::optional<uid_t> user_id(std::string_view name);

// A group id by name, or a decimal number; nothing when unknown.
NTSHIM_EXPORT std::optional<gid_t> group_id(std::string_view name);

// The user's primary group and every group that lists the user as member.
NTSHIM_EXPORT std::vector<gid_t> groups_of_user(uid_t uid);

// Whether the user belongs to the group (primary or listed member).
NTSHIM_EXPORT bool is_member_of_group(uid_t uid, gid_t gid);

}  // namespace ntshim::security
