// The account that runs set-up and the machine it runs on: local or domain
// account, domain controllers, the machine's role, membership of the
// Administrators group, and the local names of the well-known groups.
#pragma once

#include <optional>
#include <string>

namespace dbsetup {

class CsfwCurrentUser {
 public:
  // Mode 1 makes the account local; 0 and 2 compare its domain with the
  // computer name.
  explicit CsfwCurrentUser(int mode = 0);

  // "\\" and the target domain's controller, none when the target is this
  // computer or no controller answers.
  std::optional<std::string> GetDomainController();
  int IsDomainAccount() const;
  const std::string& GetLocalComputerName() const { return computer_; }
  int SetTargetDomain(const char* name);
  int IsPrimaryDomainController();
  int IsBackupControllerDomainUser();
  int IsAdministrator(int local);
  // The local names of the two groups (none when they cannot be looked up);
  // *domain gets the group's domain.
  static const char* GetAdministratorsName(std::string* domain = nullptr);
  static const char* GetEveryoneName(std::string* domain = nullptr);
  static int LookupWellKnownAccount(uint64_t authority, int count, uint32_t sub0, uint32_t sub1,
                                    std::string& name, std::string& domain);
  void ReadPrimaryDomainController();

  const std::string& UserName() const { return user_; }
  const std::string& UserDomain() const { return domain_; }
  const std::string& TargetDomain() const { return target_; }
  const std::string& PrimaryDomainController() const { return pdc_; }
  int IsLocalAccount() const { return local_; }

  // Forgets the process-wide group names (tests change the system's names).
  static void ForgetGroupNames();

 private:
  std::string user_;      // 30 bytes
  std::string domain_;    // 20
  std::string computer_;  // 16
  std::string target_;    // 16
  std::string dc_;        // 38
  std::string pdc_;       // 18
  int mode_;
  int local_ = 0;
};

}  // namespace dbsetup
