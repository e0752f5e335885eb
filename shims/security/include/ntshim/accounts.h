// Accounts of the NT platform (accounts part): security identifiers, name
// and identifier lookups, the machine's place in its domain, domain
// controllers and the direct members of the Administrators group.
//
// Identifiers: Everyone S-1-1-0, Administrators S-1-5-32-544, a Linux user
// S-1-22-1-<uid>, a Linux group S-1-22-2-<gid>.
//
// The network this machine sits in is the file root()/security/network,
// "key=value" lines (unknown keys and lines without '=' are ignored):
//   computer=NAME        this machine's name (default: the host name in upper case)
//   domain=NAME          the machine's domain (default: none, a work group)
//   role=0..3            0 stand-alone, 1 member, 2 backup and 3 primary
//                        domain controller (default 0)
//   dc=NAME              the domain controller of that domain (default: none)
//   user_domain=NAME     the domain of the account that runs the process
//                        (default: the computer name, a local account)
//   token=0              the process token cannot be read
//   administrators=NAME  the local names of the two well-known groups
//   everyone=NAME        (default "Administrators", "Everyone")
//   dc_admins=a,b        user names that are direct members of Administrators
//                        on the domain controller
//   browse=DOMAIN:a,b    a domain the network's browser lists, with its
//                        servers (repeatable; a domain named again gets more)
//   account=NAME:USER    the account NAME (any case) is the Linux user USER
//                        (repeatable), e.g. a service account of a test
// Every call reads the file afresh; lines are at most 1024 bytes, the file
// at most 64 KB (a larger file reads as absent).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/nterrors.h"
#include "ntshim/root.h"
#include "ntshim/sid.h"

namespace ntshim::security {

// NT error numbers of these calls.
using ntshim::kErrNoneMapped;  // no account of that name or identifier
using ntshim::kErrInvalidSid;
using ntshim::kErrNoToken;     // the process token cannot be read
inline constexpr uint32_t kErrRpcServerUnavailable = ntshim::kErrServerUnavailable;
using ntshim::kErrDcNotFound;

NTSHIM_EXPORT Sid everyone_sid();
NTSHIM_EXPORT Sid administrators_sid();
NTSHIM_EXPORT Sid user_sid(uid_t uid);
NTSHIM_EXPORT Sid group_sid(gid_t gid);

// The stored form of sid.h as a byte string.
NTSHIM_EXPORT std::string sid_bytes(const Sid& sid);
// Reads a stored identifier from the front of the bytes; its length, 0 when
// the bytes hold none.
NTSHIM_EXPORT size_t sid_from_bytes(std::string_view bytes, Sid& sid);

struct Network {
  std::string computer, domain, dc, user_domain, administrators, everyone;
  int role = 0;
  bool token = true;
  std::vector<std::string> dc_admins;
  std::vector<std::pair<std::string, std::vector<std::string>>> browse;
  std::vector<std::pair<std::string, std::string>> accounts;  // account=NAME:USER
};
NTSHIM_EXPORT Network network();

// The network's browse list (WNetOpenEnum and WNetEnumResource of
// containers): without a container the domains, with a domain's name (any
// case) its servers as "\\NAME", in the file's order. kErrBadNetPath for a
// domain the list does not hold.
NTSHIM_EXPORT uint32_t enum_network(std::string_view container, std::vector<std::string>& names);

// The machine as the calls name it: "" or "." or "\\" and this computer's
// name (any case) is this machine; "\\" and the domain controller's name is
// the controller. Anything else does not answer (kErrRpcServerUnavailable).
// LookupAccountName: "NAME" or "DOMAIN\NAME".
NTSHIM_EXPORT uint32_t lookup_account_name(std::string_view machine, std::string_view name, Sid& sid);
// LookupAccountSid: name and domain ("BUILTIN" for Administrators, "" for
// Everyone, the user's domain for the process user, else the computer).
NTSHIM_EXPORT uint32_t lookup_account_sid(std::string_view machine, const Sid& sid,
                                          std::string& name, std::string& domain);
// The Linux user an account name stands for, for a logon: "NAME",
// ".\NAME", or this computer's name, the machine's domain or the user
// domain followed by "\NAME"; NAME mapped through the account= lines,
// else taken as the Linux user's name. kErrNoneMapped for an account of
// another domain or one that names no Linux user.
NTSHIM_EXPORT uint32_t account_user(std::string_view account, std::string& user);
// The user of the process token.
NTSHIM_EXPORT uint32_t process_user_sid(Sid& sid);
// NetGetDCName: "\\" and the controller of the domain.
NTSHIM_EXPORT uint32_t get_dc_name(std::string_view domain, std::string& dc);
// NetUserModalsGet level 1: the role.
NTSHIM_EXPORT uint32_t user_modals_role(int& role);
// NetLocalGroupGetMembers level 0 for the Administrators group: its direct
// members (on this machine: the users of the administrators group of
// identity.h; on the controller: dc_admins). Other groups: kErrNoneMapped.
NTSHIM_EXPORT uint32_t local_group_members(std::string_view machine, std::string_view group,
                                           std::vector<Sid>& members);

}  // namespace ntshim::security
