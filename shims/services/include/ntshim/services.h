// The NT service control manager.
//
// Every service has a record directory  $NTSHIM_ROOT/services/<key>/  (key:
// the name in lower case, bytes outside [a-z0-9._-] as %XX; names ignore
// case) holding "config" and "status" (key=value text), and while it runs
// "control.sock" (the service's control socket) and "output.log" (its
// standard output and error). start_service runs the launcher program
// ntsvc-launch, which detaches, starts the service program as its child with
// the "run by the service manager" marker in the environment, waits for it
// and records its end. The service program's dispatcher (start_dispatcher)
// serves the control socket and runs the service main function.
//
// Settings (environment of the calling process):
//   NTSHIM_SVC_LAUNCHER            absolute path of ntsvc-launch (default:
//                                  next to this library, ../../bin or
//                                  ../bin from it, or next to the running
//                                  program; never the current folder)
//   NTSHIM_SVC_START_TIMEOUT_MS    how long start_service waits for the
//                                  program's dispatcher (default 30000)
//   NTSHIM_SVC_CONTROL_TIMEOUT_MS  how long control_service waits for the
//                                  handler (default 30000)
// The service program gets the caller's environment plus the marker.
//
// Every call returns 0 or an NT error number (below).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/nterrors.h"
#include "ntshim/root.h"

namespace ntshim::services {

// NT error numbers used by this shim.
using ntshim::kOk;
using ntshim::kErrFileNotFound;
using ntshim::kErrAccessDenied;
using ntshim::kErrInvalidHandle;
using ntshim::kErrInvalidData;
using ntshim::kErrInvalidParameter;
using ntshim::kErrInvalidName;
using ntshim::kErrServiceRequestTimeout;
using ntshim::kErrServiceAlreadyRunning;
using ntshim::kErrServiceDisabled;
using ntshim::kErrServiceDoesNotExist;
using ntshim::kErrServiceCannotAcceptCtrl;
using ntshim::kErrServiceNotActive;
using ntshim::kErrProcessAborted;
using ntshim::kErrServiceLogonFailed;
using ntshim::kErrServiceMarkedForDelete;
using ntshim::kErrServiceExists;
using ntshim::kErrServiceNotInExe;
using ntshim::kErrServerUnavailable;
using ntshim::kErrInvalidServiceControl;
using ntshim::kErrFailedServiceControllerConnect;

// Service types, start types, error control.
inline constexpr uint32_t kOwnProcess = 0x10;
inline constexpr uint32_t kShareProcess = 0x20;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kDisabled = 4;
inline constexpr uint32_t kErrorNormal = 1;

// Current states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kContinuePending = 5;
inline constexpr uint32_t kPausePending = 6;
inline constexpr uint32_t kPaused = 7;

// Controls (128-255: the service's own), and the controls-accepted bits.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

// SERVICE_STATUS, with the process id of SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  uint32_t service_type = kOwnProcess;
  uint32_t current_state = kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  pid_t process_id = 0;  // 0 unless running or pending
};

// What create_service records and query_config gives back. The account's
// password is never stored: on this platform the launcher, when it runs as
// root, switches to the account's user itself.
struct ServiceConfig {
  std::string name;          // at most 256 bytes, no '/' or '\'
  std::string display_name;  // empty: the name
  uint32_t service_type = kOwnProcess;
  uint32_t start_type = kDemandStart;
  uint32_t error_control = kErrorNormal;
  // Command line: the program (quoted when it holds blanks) and the
  // arguments its main function gets.
  std::string binary_path;
  // "" or "LocalSystem" (also ".\LocalSystem"): uid 0 / the launcher's own
  // user; otherwise a user name, alone or behind ".\", this computer's
  // name or its domain and a backslash (the security shim's network file);
  // a user of another domain cannot log on (kErrServiceLogonFailed).
  std::string account;
  std::vector<std::string> dependencies;
};

// Test switches of one service (kept in its record directory).
struct TestSwitches {
  uint32_t start_pending_queries = 0;  // after each start, this many queries say start pending
  bool ignore_stop = false;            // the stop control reaches no handler
  uint32_t status_report_fails = 0;    // set_status fails with this error number
  uint32_t query_status_fails = 0;     // query_status fails with this error number
};

// Machine-wide test switches (kept under the shim root): the next `count`
// calls of create_service or start_service fail with `error` (0 or a count
// of 0: off). Each failure given counts one hit.
enum class FailingCall { create, start };
NTSHIM_EXPORT uint32_t set_failure_switch(FailingCall call, uint32_t error, uint32_t count);
// How many failures the switch of that call has given since it was set.
NTSHIM_EXPORT uint32_t failure_switch_hits(FailingCall call);

// ---- client side (service control manager calls) ---------------------------

// OpenSCManager: kOk for the local machine ("" or "." or this host's name).
NTSHIM_EXPORT uint32_t open_manager(std::string_view machine = {});

// CreateService. kErrServiceExists when the name is taken.
NTSHIM_EXPORT uint32_t create_service(const ServiceConfig& config);

// OpenService: kOk when the service exists (kErrServiceDoesNotExist otherwise).
NTSHIM_EXPORT uint32_t open_service(std::string_view name);

// QueryServiceStatus(Ex). A service whose program ended without reporting
// stopped is stopped with win32_exit_code kErrProcessAborted.
NTSHIM_EXPORT uint32_t query_status(std::string_view name, ServiceStatus& status);

// QueryServiceConfig.
NTSHIM_EXPORT uint32_t query_config(std::string_view name, ServiceConfig& config);

// StartService: launches the program and returns once its dispatcher has
// connected (state start pending) or failed. The service main function gets
// the arguments {service name, args...}.
NTSHIM_EXPORT uint32_t start_service(std::string_view name, std::span<const std::string> args = {});

// ControlService: sends the control to the running service's handler and
// gives the status afterwards.
NTSHIM_EXPORT uint32_t control_service(std::string_view name, uint32_t control, ServiceStatus& status);

// DeleteService: removes the record, or marks it for deletion until the
// running service has stopped.
NTSHIM_EXPORT uint32_t delete_service(std::string_view name);

// Sets the test switches of an existing service.
NTSHIM_EXPORT uint32_t set_test_switches(std::string_view name, const TestSwitches& switches);

// Record directory of a service ("" for an invalid name).
NTSHIM_EXPORT std::string record_dir(std::string_view name);

// ---- service side (the program run as a service) ---------------------------

// True when this process was started by the service manager's launcher (the
// marker names this very process, so its children are not taken for it).
NTSHIM_EXPORT bool run_by_service_manager();

// Name of the service this process was started as, "" when none.
NTSHIM_EXPORT std::string marked_service_name();

using ServiceMain = std::function<void(std::vector<std::string> args)>;
struct DispatchEntry {
  std::string name;
  ServiceMain main;
};

// StartServiceCtrlDispatcher: connects to the service manager, runs the
// matching entry's main function in a thread of its own, and handles
// controls in the calling thread until the service reports stopped.
// kErrFailedServiceControllerConnect when not run by the service manager;
// kErrServiceNotInExe when no entry has the service's name.
NTSHIM_EXPORT uint32_t start_dispatcher(std::span<const DispatchEntry> entries);

// A control handler runs in the dispatcher's thread, one control at a time.
using ControlHandler = std::function<void(uint32_t control)>;
using StatusHandle = uintptr_t;  // 0: none

// RegisterServiceCtrlHandler for the service being dispatched.
NTSHIM_EXPORT StatusHandle register_control_handler(std::string_view name, ControlHandler handler,
                                                    uint32_t* err = nullptr);

// SetServiceStatus. Reporting kStopped ends start_dispatcher.
NTSHIM_EXPORT uint32_t set_status(StatusHandle h, const ServiceStatus& status);

}  // namespace ntshim::services
