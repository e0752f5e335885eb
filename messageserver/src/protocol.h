// The message pipe's protocol: registrations, audit and log records, replies.
// Pure functions over one received message; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/eventlog.h"

namespace postora {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\VantorPostora)";
inline constexpr std::string_view kServiceName = "Postora";
inline constexpr std::string_view kEventSource = "Vantor";
inline constexpr std::string_view kListRequest = "DLTX_REQ_SERVERS";
inline constexpr std::string_view kNoServers = "NO_SERVERS_RUNNING";
inline constexpr std::string_view kNone = "<None>";

inline constexpr size_t kMessageSize = 4096;  // receive buffer and pipe buffers
inline constexpr size_t kReplySize = 32;
inline constexpr size_t kSlotCount = 256;
inline constexpr size_t kNameMax = 18;     // characters kept of a name
inline constexpr size_t kListEntry = 19;   // bytes per name in the list buffer
inline constexpr uint32_t kDefaultListHoldMs = 60000;

inline constexpr uint32_t kEventAuditSuccess = 0x40020001;
inline constexpr uint32_t kEventAuditFailure = 0x40020002;
inline constexpr uint32_t kEventLogRecord = 0x40020003;

// Error number of a refused sender (access denied).
inline constexpr uint32_t kRefusedSender = 5;

// The text of a message: up to its first NUL, or the whole message when it
// carries none.
std::string_view message_text(std::span<const char> msg);

// What a registration (the first non-empty message) makes of the client.
enum class Registration { named, list_requester, empty };
Registration classify_registration(std::string_view text);

// The name stored for a registration: the text cut to kNameMax characters.
std::string_view registration_name(std::string_view text);

enum class RecordKind { audit, log, unknown };
RecordKind record_kind(std::string_view text);

// A|field 1|field 2|code:text[:detail][|data]
struct AuditRecord {
  std::string_view field1, field2;
  long code = 0;
  std::string_view text;
  std::optional<std::string_view> detail;  // none: "<None>" is written
  std::string_view data;
};
// Nothing when field 3 or the audit text is missing.
std::optional<AuditRecord> parse_audit_record(std::string_view text);

// The event an audit record writes.
ntshim::eventlog::Type audit_event_type(const AuditRecord& r);
uint32_t audit_event_id(const AuditRecord& r);
// Insertion strings in order: text, field 2, field 1, detail or "<None>".
std::vector<std::string_view> audit_strings(const AuditRecord& r);

// S|severity|text
struct LogRecord {
  char severity = 0;  // 0 when the message is too short to hold one
  std::string_view text;
};
LogRecord parse_log_record(std::string_view text);
// 'E' error, 'W' warning, 'I' and anything else information.
ntshim::eventlog::Type log_event_type(char severity);
// Every CR and LF becomes a blank.
std::string blank_line_breaks(std::string_view text);
// The one insertion string: "<name> : <text>" with line breaks blanked.
std::string log_event_string(std::string_view client_name, std::string_view text);
// The same into out (replacing what it held; its storage is reused).
void log_event_string(std::string& out, std::string_view client_name, std::string_view text);

// Replies.
inline constexpr std::string_view kSuccess = "SUC";
inline constexpr std::string_view kUnknown = "UNK";
std::string failure_reply(uint32_t code);  // "FAL:<code>"

// The list reply: each name followed by one NUL, nothing else.
std::string client_list_reply(std::span<const std::string> names);

// Reads the code of field 3: leading blanks, optional sign, at least one
// digit, trailing blanks, clamped to the range of long; anything else is
// not a number (nullopt).
std::optional<long> parse_code(std::string_view s);

}  // namespace postora
