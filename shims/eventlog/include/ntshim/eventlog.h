// The NT event log.
//
// Events are kept in a readable store under the shim root, one line per
// event, in the file  $NTSHIM_ROOT/eventlog/<log>.log  (owner-only, 0600),
// and mirrored to syslog with the source name as ident. A line reads
//
//   #12 2026-12-21T16:37:29Z source="Vantor" type=audit_failure category=0
//       id=0x40020002 uid=1000 pid=4711 str="refused" str="d" data=726177
//
// (one line; strings are quoted with \\ \" \n \r \t and \xHH escapes for
// other control bytes; data is hex; uid is "-" when the event carries no
// user). Record numbers count from 1 per log and never repeat: every writer,
// in any process, takes the log's file lock, takes the next number from the
// counter in <log>.log.seq (recovered from the log's lines when that file is
// missing, emptied or damaged, or disagrees with the log), ends a last line
// left without its newline, and appends its whole line with one write. An
// event answered 0 is a whole line that read_events returns. Threads that
// share a handle have their events written in batches (one lock, one writev
// per batch); a batch cut short by a full disk answers 0 only the events
// whose lines it wrote whole and cuts the rest off.
//
// Settings (environment):
//   NTSHIM_SYSLOG          "0" or "off": events are not mirrored to the
//                          system log (syslog(3), the source as the ident).
//                          A system log that cannot be reached is not an
//                          error: the event is stored all the same, the
//                          log gets one warning that says the mirror is
//                          off, and the socket is looked for again only
//                          after the back-off (not on every event).
//   NTSHIM_SYSLOG_RETRY_MS that back-off in ms (default 30000), read when a
//                          source is registered.
// Test switches (environment, read on every call):
//   NTSHIM_EVENTLOG_FAIL_REGISTER=1   register_source fails (kErrAccessDenied)
//   NTSHIM_EVENTLOG_FAIL_REPORT=<n>   report fails with error number n
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/nterrors.h"
#include "ntshim/root.h"

namespace ntshim::eventlog {

// NT event types.
enum class Type : uint16_t {
  success = 0,
  error = 1,
  warning = 2,
  information = 4,
  audit_success = 8,
  audit_failure = 16,
};

// Name of a type as written in the store ("audit_failure"), and back.
NTSHIM_EXPORT std::string_view type_name(Type t);
NTSHIM_EXPORT std::optional<Type> type_from_name(std::string_view name);

// NT error numbers returned by this shim.
using ntshim::kOk;
using ntshim::kErrAccessDenied;
using ntshim::kErrInvalidHandle;
using ntshim::kErrInvalidParameter;
using ntshim::kErrDiskFull;
using ntshim::kErrWriteFault;

// The log every source writes to unless told otherwise.
inline constexpr std::string_view kApplicationLog = "Application";

struct Source;  // opaque: a registered event source
using Handle = Source*;

// RegisterEventSource: opens the source (at most 255 bytes, no control
// characters) on the local machine; server must be empty or "." (another
// machine: kErrInvalidParameter). Null on failure, with the error in *err.
NTSHIM_EXPORT Handle register_source(std::string_view source, uint32_t* err = nullptr,
                                     std::string_view server = {},
                                     std::string_view log = kApplicationLog);

// ReportEvent: writes one event. uid: the user the event is about, or none.
// Returns 0 or an error number.
NTSHIM_EXPORT uint32_t report(Handle h, Type type, uint16_t category, uint32_t event_id,
                              std::optional<uid_t> uid, std::span<const std::string_view> strings,
                              std::span<const std::byte> data = {});

// What made the last register_source of this thread fail, naming the path
// and the cause ("cannot open /x/eventlog/Application.log: Permission
// denied"); empty after a success.
NTSHIM_EXPORT std::string last_failure();

// DeregisterEventSource. A null handle gives kErrInvalidHandle.
NTSHIM_EXPORT uint32_t deregister_source(Handle h);

// One stored event, as read back.
struct Event {
  uint64_t record = 0;
  int64_t time = 0;  // seconds since 1970, UTC
  std::string source;
  Type type = Type::information;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::optional<uid_t> uid;
  pid_t pid = 0;
  std::vector<std::string> strings;
  std::vector<std::byte> data;
};

// The line that stores an event (without the newline), and back; parse
// gives nothing for a line that is not such a record.
NTSHIM_EXPORT std::string format_record(const Event& e);
NTSHIM_EXPORT std::optional<Event> parse_record(std::string_view line);

// Reads the events of a log with a record number above `after`, in record
// order, optionally of one source only (exact name).
NTSHIM_EXPORT std::vector<Event> read_events(std::string_view log = kApplicationLog,
                                             uint64_t after = 0,
                                             std::string_view source = {});

// Path of a log's store file.
NTSHIM_EXPORT std::string log_path(std::string_view log = kApplicationLog);

}  // namespace ntshim::eventlog
