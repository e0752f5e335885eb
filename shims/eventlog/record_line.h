// The stored line of an event, appended to a buffer straight from the
// caller's strings and data (the writer formats each event once, without
// copying it into an Event first). format_record gives the same line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ntshim/eventlog.h"

namespace ntshim::eventlog {

struct LineFields {
  uint64_t record = 0;
  int64_t time = 0;
  std::string_view source;
  Type type = Type::information;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::optional<uid_t> uid;
  pid_t pid = 0;
};

void append_record_line(std::string& out, const LineFields& f, std::span<const std::string_view> strings,
                        std::span<const std::byte> data);

}  // namespace ntshim::eventlog
