// The "Program Manager Groups" install object: program groups and their
// items, made through the Program Manager's DDE commands, recorded in the
// uninstall log (one sub-key per group) and removed again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ntshim/ui/afx.h"
#include "ntshim/ui/dde.h"
#include "osobject.h"

namespace dbsetup {

class CsfwProgramGroups : public CsfwOSObject {
 public:
  explicit CsfwProgramGroups(CsfwInstallLog* log = nullptr);
  ~CsfwProgramGroups() override;

  virtual int IsGroupEmpty(std::string_view group);

  uint32_t Connect();
  void Disconnect();
  uint32_t Execute(std::string_view command);
  std::optional<std::string> Request(std::string_view item);
  uint32_t ShowGroup(std::string_view group, int common);
  uint32_t DeleteGroup(std::string_view group, int common);
  uint32_t AddItem(std::string_view item, std::string_view command, const char* icon, int icon_index,
                   const char* folder, int minimise, int replace);
  uint32_t DeleteItem(std::string_view item);
  int RemoveAll() override;

  const std::string& CurrentGroup() const { return current_; }
  uint32_t timeout = 10000;

 private:
  std::string current_;  // "<group>(Common)" or "<group>(Personal)", at most 63 characters
  bool restored_ = false;
  ntshim::ui::CWnd* progman_ = nullptr;
  ntshim::ui::CWnd* previous_ = nullptr;
  ntshim::ui::dde::Conversation conv_ = 0;
  ntshim::ui::dde::Instance instance_ = 0;
  bool service_name_ = false;  // the "PROGMAN" string exists
};

// The window style bit of a minimised window.
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;

}  // namespace dbsetup
