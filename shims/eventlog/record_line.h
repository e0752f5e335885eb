// The stored line of an event, appended to a buffer straight from the
// caller's strings and data (report formats each event once, without
// copying its strings and data first). format_record gives the same line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ntshim/eventlog.h"

namespace ntshim::eventlog {

// The line of e's record number, time, source, type, category, id, uid and
// pid with these strings and data (e's own strings and data are not used).
void append_record_line(std::string& out, const Event& e, std::span<const std::string_view> strings,
                        std::span<const std::byte> data);

}  // namespace ntshim::eventlog
