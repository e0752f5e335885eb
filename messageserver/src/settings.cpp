#include "settings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ntshim/root.h"
#include "ntshim/security.h"
#include "protocol.h"

namespace postora {

Config default_config() {
  Config c;
  c.pipe_name = std::string(kPipeName);
  c.list_hold_ms = kDefaultListHoldMs;
  c.sender.service_uid = geteuid();
  return c;
}

Config load_config(std::string* warning) {
  Config c = default_config();
  std::string group;
  if (const char* g = std::getenv("POSTORA_SENDER_GROUP"); g && *g) {
    group = g;
  } else {
    std::ifstream f(ntshim::root() + "/postora/sender_group");
    std::getline(f, group);
    while (!group.empty() && (group.back() == ' ' || group.back() == '\r' || group.back() == '\t')) group.pop_back();
  }
  if (!group.empty()) {
    if (auto gid = ntshim::security::group_id(group)) c.sender.group = *gid;
    else if (warning) *warning = "unknown sender group \"" + group + "\": only root and the service's user may send";
  }
  if (const char* h = std::getenv("POSTORA_LIST_HOLD_MS"); h && *h) {
    char* end = nullptr;
    unsigned long v = std::strtoul(h, &end, 10);
    if (*end == '\0' && v <= 3600000ul) c.list_hold_ms = static_cast<uint32_t>(v);
    else if (warning) *warning = "POSTORA_LIST_HOLD_MS is not a number of milliseconds; using 60000";
  }
  return c;
}

}  // namespace postora
