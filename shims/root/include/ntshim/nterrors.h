/* The NT system error numbers that the shims answer with: one table for
 * every shim. C code uses the NT_ERROR_ macros; C++ code the ntshim::kErr
 * constants made from them. */
#ifndef NTSHIM_NTERRORS_H
#define NTSHIM_NTERRORS_H

// Lists the error numbers as macros that C and C++ can both use, then repeats them for C++ as
// typed constants in the ntshim namespace. Each constant takes its value from its macro, so a
// number is written in one place and the two forms can't drift apart. The values are those of
// Windows, and callers compare against them, so they must not be renumbered. A new code needs a
// macro here and a constant below.
#define NT_ERROR_SUCCESS 0u
#define NT_ERROR_FILE_NOT_FOUND 2u
#define NT_ERROR_ACCESS_DENIED 5u
#define NT_ERROR_INVALID_HANDLE 6u
#define NT_ERROR_NOT_ENOUGH_MEMORY 8u
#define NT_ERROR_INVALID_DATA 13u
#define NT_ERROR_WRITE_FAULT 29u
#define NT_ERROR_GEN_FAILURE 31u
#define NT_ERROR_SHARING_VIOLATION 32u
#define NT_ERROR_BAD_NETPATH 53u
// Windows has a separate number, 183, for an object that already exists; this table holds only the
// file form.
#define NT_ERROR_FILE_EXISTS 80u
#define NT_ERROR_INVALID_PARAMETER 87u
#define NT_ERROR_BROKEN_PIPE 109u
#define NT_ERROR_DISK_FULL 112u
// Windows also gives this number when a wait for a named pipe times out, not just for semaphores.
#define NT_ERROR_SEM_TIMEOUT 121u
#define NT_ERROR_INVALID_NAME 123u
#define NT_ERROR_BAD_PATHNAME 161u
#define NT_ERROR_PIPE_BUSY 231u
#define NT_ERROR_NO_DATA 232u
#define NT_ERROR_PIPE_NOT_CONNECTED 233u
// Tells the caller that its buffer was too small and more data is available, so it isn't a plain
// failure.
#define NT_ERROR_MORE_DATA 234u
// The normal end of an enumeration, which loops use to stop. Windows uses 259 as the exit code of
// a running process too, so the number alone doesn't tell which is meant.
#define NT_ERROR_NO_MORE_ITEMS 259u
#define NT_ERROR_NO_TOKEN 1008u
#define NT_ERROR_BADDB 1009u
#define NT_ERROR_CANTWRITE 1013u
#define NT_ERROR_KEY_DELETED 1018u
#define NT_ERROR_INVALID_SERVICE_CONTROL 1052u
#define NT_ERROR_SERVICE_REQUEST_TIMEOUT 1053u
#define NT_ERROR_SERVICE_ALREADY_RUNNING 1056u
#define NT_ERROR_SERVICE_DISABLED 1058u
#define NT_ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define NT_ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061u
#define NT_ERROR_SERVICE_NOT_ACTIVE 1062u
// On Windows, a service program gets this when it is started by hand and not by the service
// controller.
#define NT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u
#define NT_ERROR_PROCESS_ABORTED 1067u
#define NT_ERROR_SERVICE_LOGON_FAILED 1069u
#define NT_ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#define NT_ERROR_SERVICE_EXISTS 1073u
#define NT_ERROR_SERVICE_NOT_IN_EXE 1083u
#define NT_ERROR_NONE_MAPPED 1332u
#define NT_ERROR_INVALID_SID 1337u
// Windows names this one among its RPC status codes, but it shares the number range of the system
// errors and can be returned in the same way.
#define NT_RPC_S_SERVER_UNAVAILABLE 1722u
// Network management errors count from a base of 2100, so this is 2100 + 353.
#define NT_NERR_DC_NOT_FOUND 2453u

#ifdef __cplusplus
#include <cstdint>

namespace ntshim {

// Zero is the success value, so code can test a result directly as a condition. As inline
// constants, these can be included in many source files and still be one object each.
inline constexpr uint32_t kOk = NT_ERROR_SUCCESS;
inline constexpr uint32_t kErrFileNotFound = NT_ERROR_FILE_NOT_FOUND;
inline constexpr uint32_t kErrAccessDenied = NT_ERROR_ACCESS_DENIED;
inline constexpr uint32_t kErrInvalidHandle = NT_ERROR_INVALID_HANDLE;
inline constexpr uint32_t kErrNotEnoughMemory = NT_ERROR_NOT_ENOUGH_MEMORY;
inline constexpr uint32_t kErrInvalidData = NT_ERROR_INVALID_DATA;
inline constexpr uint32_t kErrWriteFault = NT_ERROR_WRITE_FAULT;
inline constexpr uint32_t kErrGenFailure = NT_ERROR_GEN_FAILURE;
inline constexpr uint32_t kErrSharingViolation = NT_ERROR_SHARING_VIOLATION;
inline constexpr uint32_t kErrBadNetPath = NT_ERROR_BAD_NETPATH;
inline constexpr uint32_t kErrFileExists = NT_ERROR_FILE_EXISTS;
inline constexpr uint32_t kErrInvalidParameter = NT_ERROR_INVALID_PARAMETER;
inline constexpr uint32_t kErrBrokenPipe = NT_ERROR_BROKEN_PIPE;
inline constexpr uint32_t kErrDiskFull = NT_ERROR_DISK_FULL;
inline constexpr uint32_t kErrSemTimeout = NT_ERROR_SEM_TIMEOUT;
inline constexpr uint32_t kErrInvalidName = NT_ERROR_INVALID_NAME;
inline constexpr uint32_t kErrBadPathName = NT_ERROR_BAD_PATHNAME;
inline constexpr uint32_t kErrPipeBusy = NT_ERROR_PIPE_BUSY;
inline constexpr uint32_t kErrNoData = NT_ERROR_NO_DATA;
inline constexpr uint32_t kErrPipeNotConnected = NT_ERROR_PIPE_NOT_CONNECTED;
inline constexpr uint32_t kErrMoreData = NT_ERROR_MORE_DATA;
inline constexpr uint32_t kErrNoMoreItems = NT_ERROR_NO_MORE_ITEMS;
inline constexpr uint32_t kErrNoToken = NT_ERROR_NO_TOKEN;
inline constexpr uint32_t kErrBadDb = NT_ERROR_BADDB;
inline constexpr uint32_t kErrCantWrite = NT_ERROR_CANTWRITE;
inline constexpr uint32_t kErrKeyDeleted = NT_ERROR_KEY_DELETED;
inline constexpr uint32_t kErrInvalidServiceControl = NT_ERROR_INVALID_SERVICE_CONTROL;
inline constexpr uint32_t kErrServiceRequestTimeout = NT_ERROR_SERVICE_REQUEST_TIMEOUT;
inline constexpr uint32_t kErrServiceAlreadyRunning = NT_ERROR_SERVICE_ALREADY_RUNNING;
inline constexpr uint32_t kErrServiceDisabled = NT_ERROR_SERVICE_DISABLED;
inline constexpr uint32_t kErrServiceDoesNotExist = NT_ERROR_SERVICE_DOES_NOT_EXIST;
inline constexpr uint32_t kErrServiceCannotAcceptCtrl = NT_ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
inline constexpr uint32_t kErrServiceNotActive = NT_ERROR_SERVICE_NOT_ACTIVE;
inline constexpr uint32_t kErrFailedServiceControllerConnect = NT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
inline constexpr uint32_t kErrProcessAborted = NT_ERROR_PROCESS_ABORTED;
inline constexpr uint32_t kErrServiceLogonFailed = NT_ERROR_SERVICE_LOGON_FAILED;
inline constexpr uint32_t kErrServiceMarkedForDelete = NT_ERROR_SERVICE_MARKED_FOR_DELETE;
inline constexpr uint32_t kErrServiceExists = NT_ERROR_SERVICE_EXISTS;
inline constexpr uint32_t kErrServiceNotInExe = NT_ERROR_SERVICE_NOT_IN_EXE;
inline constexpr uint32_t kErrNoneMapped = NT_ERROR_NONE_MAPPED;
inline constexpr uint32_t kErrInvalidSid = NT_ERROR_INVALID_SID;
// The RPC and network prefixes are dropped from here on, so that C++ code sees one kErr naming
// scheme for failures whatever their origin.
inline constexpr uint32_t kErrServerUnavailable = NT_RPC_S_SERVER_UNAVAILABLE;
inline constexpr uint32_t kErrDcNotFound = NT_NERR_DC_NOT_FOUND;

}  // namespace ntshim
#endif

#endif /* NTSHIM_NTERRORS_H */
