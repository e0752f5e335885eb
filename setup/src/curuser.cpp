/*
 * Finds out which account runs the process, then answers questions about its domain, controllers
 * and group membership from the security library. The target domain and its cached controller are
 * shared state: SetTargetDomain changes the one and drops the other, GetDomainController fills the
 * cache, and IsAdministrator may set the target back to this computer. Names of the well-known
 * groups are cached for the whole process, not per object.
 */
#include "curuser.h"

#include <vector>

#include "fmt.h"
#include "ntshim/accounts.h"
#include "ntshim/identity.h"
#include "ntshim/security.h"
#include "ntshim/names.h"

namespace dbsetup {

namespace sec = ntshim::security;

namespace {

// Keeping tried apart from found makes a failed lookup stick as well, until ForgetGroupNames.
struct GroupName {
  bool tried = false, found = false;
  std::string name, domain;
};
GroupName g_admins, g_everyone;

const char* group_name(GroupName& g, uint64_t authority, int count, uint32_t s0, uint32_t s1,
                       std::string* domain) {
  if (!g.tried) {
    g.tried = true;
    g.found = CsfwCurrentUser::LookupWellKnownAccount(authority, count, s0, s1, g.name, g.domain) != 0;
  }
  if (domain) *domain = g.domain;
  // The pointer leads into the cached string, so callers must not keep it across ForgetGroupNames.
  return g.found ? g.name.c_str() : nullptr;
}

}  // namespace

CsfwCurrentUser::CsfwCurrentUser(int mode) : mode_(mode) {
  const sec::Network net = sec::network();
  computer_ = Clip(net.computer, 16);
  sec::Sid sid;
  std::string name, domain;
  if (sec::process_user_sid(sid) == 0 && sec::lookup_account_sid("", sid, name, domain) == 0) {
    user_ = Clip(name, 30);
    domain_ = Clip(domain, 20);
  } else {
    user_ = Clip(sec::current_user_name(), 30);
    // An account that cannot be resolved counts as local in every mode, since its domain becomes
    // the computer name.
    domain_ = computer_;
  }
  local_ = mode == 1 ? 1 : domain_ == computer_;
  target_ = local_ ? computer_ : Clip(domain_, 16);
}

int CsfwCurrentUser::IsDomainAccount() const { return domain_ != computer_; }

std::optional<std::string> CsfwCurrentUser::GetDomainController() {
  if (ntshim::iequal(target_, computer_)) return std::nullopt;
  if (!dc_.empty()) return dc_;
  std::string dc;
  // A failure is not cached, so the next call asks again.
  if (sec::get_dc_name(target_, dc) != 0) return std::nullopt;
  dc_ = Clip(dc, 38);
  return dc_;
}

int CsfwCurrentUser::SetTargetDomain(const char* name) {
  std::string t = name ? Clip(name, 16) : computer_;
  // The same name in other letter case keeps the cached controller.
  if (ntshim::iequal(t, target_)) return 1;
  target_ = t;
  dc_.clear();
  return 1;
}

void CsfwCurrentUser::ReadPrimaryDomainController() {
  const sec::Network net = sec::network();
  std::string dc;
  if (!net.domain.empty() && sec::get_dc_name(net.domain, dc) == 0) pdc_ = Clip(dc, 18);
  else pdc_.clear();
}

int CsfwCurrentUser::IsPrimaryDomainController() {
  ReadPrimaryDomainController();
  // The name starts with two backslashes, which substr skips; this check keeps substr from
  // throwing on a shorter text.
  if (pdc_.size() < 2) return 0;
  return ntshim::iequal(std::string_view(pdc_).substr(2), computer_) ? 1 : 0;
}

int CsfwCurrentUser::IsBackupControllerDomainUser() {
  if (ntshim::iequal(domain_, computer_)) return 0;
  if (IsPrimaryDomainController()) return 0;
  int role = 0;
  if (sec::user_modals_role(role) != 0) return 0;
  return role == 2 ? 1 : 0;
}

// With local set, the group is read on this machine; otherwise it is read on the target domain's
// controller, and a local account is turned down at once.
int CsfwCurrentUser::IsAdministrator(int local) {
  auto fall_back = [&] {
    if (!local) SetTargetDomain(nullptr);
    return 0;
  };
  if (!local && local_) return fall_back();
  const char* admins = GetAdministratorsName();
  if (!admins) return fall_back();
  std::string machine;
  if (!local) {
    if (auto dc = GetDomainController()) machine = Clip(*dc, 18);
    else if (!ntshim::iequal(target_, computer_)) return fall_back();
  }
  std::vector<sec::Sid> members;
  if (sec::local_group_members(machine, admins, members) == 0) {
    for (const auto& m : members) {
      std::string name, domain;
      if (sec::lookup_account_sid("", m, name, domain) != 0) continue;
      // Both names are clipped to the constructor's lengths, as user_ and domain_ hold clipped
      // text. Only accounts listed directly in the group match.
      if (Clip(name, 30) == user_ && Clip(domain, 20) == domain_) return 1;
    }
  }
  // Here only mode 0 resets the target, while the early exits through fall_back do so in any mode.
  if (mode_ == 0 && !local) SetTargetDomain(nullptr);
  return 0;
}

const char* CsfwCurrentUser::GetAdministratorsName(std::string* domain) {
  // This is S-1-5-32-544, the built-in Administrators group, whose name depends on the system's
  // language.
  return group_name(g_admins, 5, 2, 32, 544, domain);
}

const char* CsfwCurrentUser::GetEveryoneName(std::string* domain) {
  // This is S-1-1-0, Everyone; with a count of 1 the last number is ignored.
  return group_name(g_everyone, 1, 1, 0, 0, domain);
}

// The two output texts are written only on success.
int CsfwCurrentUser::LookupWellKnownAccount(uint64_t authority, int count, uint32_t s0, uint32_t s1,
                                            std::string& name, std::string& domain) {
  if (count < 1 || count > 2) return 0;
  sec::Sid sid{.authority = authority, .sub = count == 1 ? std::vector<uint32_t>{s0} : std::vector<uint32_t>{s0, s1}};
  std::string n, d;
  if (sec::lookup_account_sid("", sid, n, d) != 0) return 0;
  name = Clip(n, 30);
  domain = Clip(d, 20);
  return 1;
}

void CsfwCurrentUser::ForgetGroupNames() { g_admins = {}; g_everyone = {}; }

}  // namespace dbsetup
