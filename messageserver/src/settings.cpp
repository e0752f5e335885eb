/*
 * Builds the server's Config in layers: default_config() fills in the defaults, then load_config()
 * applies the sender group and three numeric environment variables. A value that is rejected
 * leaves its default standing, so the caller gets a usable Config in any case and learns of the
 * problem through the optional warning text. The group comes from the environment or, if that is
 * unset or empty, from a file under the shim root.
 */
#include "settings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ntshim/root.h"
#include "ntshim/security.h"
#include "protocol.h"

namespace postora {

std::string sender_group_from_file(std::string_view content) {
  // Without a newline find() gives npos and the whole content is the line. " staff \r\nx" gives
  // "staff".
  std::string_view line = content.substr(0, content.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // A group name or number has no control characters (a NUL would cut the
  // name that the lookup sees).
  for (char ch : line)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return {};
  return std::string(line);
}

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
    // A missing or empty file needs no check: gcount() is then 0, head shrinks to "" and no group
    // is set.
    std::ifstream f(ntshim::root() + "/postora/sender_group", std::ios::binary);
    std::string head(4096, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(f.gcount()));
    group = sender_group_from_file(head);
  }
  if (!group.empty()) {
    if (auto gid = ntshim::security::group_id(group)) c.sender.group = *gid;
    else if (warning) *warning = "unknown sender group \"" + group + "\": only root and the service's user may send";
  }
  auto number = [&](const char* name, uint32_t& out, unsigned long lo, unsigned long hi) {
    const char* h = std::getenv(name);
    if (!h || !*h) return;
    char* end = nullptr;
    unsigned long v = std::strtoul(h, &end, 10);
    // Digits too many for unsigned long come back as ULONG_MAX, which is above hi and so rejected.
    if (*end == '\0' && h[0] != '-' && v >= lo && v <= hi) {
      out = static_cast<uint32_t>(v);
    } else if (warning) {
      // An unknown group may already have left its text here, so further problems are joined with
      // "; ".
      if (!warning->empty()) *warning += "; ";
      *warning += std::string(name) + " is not a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                  "; using " + std::to_string(out);
    }
  };
  // A hold of 0 is accepted, while the other two settings start at 1.
  number("POSTORA_LIST_HOLD_MS", c.list_hold_ms, 0, 3600000ul);
  number("POSTORA_FIRST_MESSAGE_MS", c.first_message_ms, 1, 3600000ul);
  number("POSTORA_PENDING_PER_UID", c.pending_per_uid, 1, kSlotCount);
  return c;
}

}  // namespace postora
