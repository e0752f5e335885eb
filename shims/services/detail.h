// Record files shared by the client calls, the dispatcher and the launcher.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ntshim/names.h"
#include "ntshim/services.h"

namespace ntshim::services::detail {

// Names of services and machines compare without regard to ASCII case.
using ntshim::iequal;

// Environment marker set by the launcher for the service program.
inline constexpr const char* kEnvName = "NTSHIM_SERVICE_NAME";
inline constexpr const char* kEnvPid = "NTSHIM_SERVICE_PID";
inline constexpr const char* kEnvReadyFd = "NTSHIM_SERVICE_READY_FD";
inline constexpr const char* kEnvLauncher = "NTSHIM_SERVICE_LAUNCHER";
inline constexpr int kReadyFd = 3;

// The launcher's identity: pid and start time, so a reused pid is not
// taken for it.
struct ProcId {
  pid_t pid = 0;
  unsigned long long start = 0;
};
NTSHIM_EXPORT std::optional<ProcId> proc_id(pid_t pid);
NTSHIM_EXPORT bool alive(const ProcId& p);
NTSHIM_EXPORT std::string proc_id_text(const ProcId& p);
NTSHIM_EXPORT std::optional<ProcId> parse_proc_id(std::string_view s);

using Fields = std::multimap<std::string, std::string>;
NTSHIM_EXPORT bool read_fields(const std::string& path, Fields& out);
// Replaces the file through a temporary file and rename (0600).
NTSHIM_EXPORT bool write_fields(const std::string& path, const Fields& f);

struct Record {
  ServiceConfig config;
  bool delete_pending = false;
};
NTSHIM_EXPORT bool load_config(const std::string& dir, Record& r);
NTSHIM_EXPORT bool save_config(const std::string& dir, const Record& r);

struct StoredStatus {
  ServiceStatus status;
  std::optional<ProcId> launcher;
};
NTSHIM_EXPORT StoredStatus load_status(const std::string& dir);
NTSHIM_EXPORT bool save_status(const std::string& dir, const StoredStatus& s);

NTSHIM_EXPORT TestSwitches load_switches(const std::string& dir);

// Splits a command line: blanks separate words, double quotes group them.
NTSHIM_EXPORT std::vector<std::string> split_command_line(std::string_view cmd);

// Whole-file lock on dir/name (created 0600); released by the destructor.
class NTSHIM_EXPORT FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Control request and reply on the control socket.
struct ControlReply {
  uint32_t error = 0;
  ServiceStatus status;
};
inline constexpr size_t kReplySize = 9 * 4;
NTSHIM_EXPORT void encode_reply(const ControlReply& r, unsigned char out[kReplySize]);
NTSHIM_EXPORT ControlReply decode_reply(const unsigned char in[kReplySize]);

NTSHIM_EXPORT int env_int(const char* name, int def);

}  // namespace ntshim::services::detail
