// The "Services" install object: services of the service control manager
// on this machine or the object's machine, created, recorded, started,
// stopped, queried and deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "osobject.h"

namespace dbsetup {

inline constexpr uint32_t SERVICE_AUTO_START = 2, SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3,
                          SERVICE_RUNNING = 4;

class CsfwServices : public CsfwOSObject {
 public:
  explicit CsfwServices(CsfwInstallLog* log = nullptr);

  // dependencies: names, each ended by NUL, the list ended by one more NUL
  // (none: no dependencies).
  int32_t CreateNtService(std::string_view name, std::string_view program, uint32_t start_type,
                          const char* display = nullptr, const char* account = nullptr,
                          const char* password = nullptr, const char* dependencies = nullptr);
  int32_t DeleteNtService(std::string_view name);
  int NtServiceExists(std::string_view name);
  int32_t StartNtService(std::string_view name, int argc = 0, const char* const* argv = nullptr);
  int32_t StopNtService(std::string_view name, int* stopped = nullptr);
  uint32_t QueryNtServiceState(std::string_view name);
  int32_t GetNtServiceDisplayName(std::string_view name, std::string& display, size_t size = 260);
  int RemoveAll() override;

  // How long a replacement waits for the deleted service to go.
  static constexpr uint32_t kReplaceWaitMs = 30000;
};

// The "Services File Lines" install object: the line an instance's socket
// service has in the services file, which lies outside the shim root. Its
// recorded name is "<services file>|<service>|<server>"; removing it takes
// out the line set-up wrote ("<service>\t<port>/tcp\t\t#<server>") and says
// so on standard error and in the log. A services file that is a symbolic
// link is written through.
class CsfwServicesFileLines : public CsfwOSObject {
 public:
  explicit CsfwServicesFileLines(CsfwInstallLog* log = nullptr);
  static std::string Name(const std::string& file, const std::string& service, const std::string& server);
  int32_t RemoveObject(std::string_view name) override;
  int Exists(std::string_view name) override;
  int RemoveAll() override;
};

// The file a services-file path names: a symbolic link's file.
std::string ServicesFileTarget(const std::string& path);

}  // namespace dbsetup
