// The event writer shared by the event log and the service framework.
#pragma once

#include <stdint.h>

#include <string>

namespace hb {

// Writes one event with one text (id 0: the default id) under the source;
// category 0: the program's. The result of eventprintf.
int32_t eventlog_report(uint32_t id, int32_t type, int32_t category, const std::string& text);

}  // namespace hb
