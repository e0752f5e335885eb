// The NT service framework: install and remove a program as a service,
// run it under the service control manager with start, stop, pause and
// continue, and start or stop other services.
//
// Settings (environment of the service program, read when it starts as a
// service):
//   CBX_SVC_WAIT_MS           re-report interval while not running
//                             (default 10000)
//   CBX_SVC_START_TIMEOUT_MS  how long a service may stay starting before
//                             it is stopped with exit code 1053 (default
//                             1200000)
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// "-ADD" (installs the running executable, by its absolute path, as an
// automatically started service under the local system account) or "-REM"
// (removes the service) as argv[1], without case: handled, 1. Else 0.
HB_EXPORT int32_t SvcInstalling(char** argv, const char* name, const char* display);
// 1 when the service manager's launcher started this process.
HB_EXPORT int32_t RunByService(void);
// Connects to the service manager (run as a service) and returns once the
// service main function has started; from a console it installs a handler
// that ends the program with status 0 on Ctrl-C.
HB_EXPORT void RegisterThisService(const char* name);
// Own service (name null or this service's): reports running. Another
// service: starts it and waits until it runs (0) or 60 s have passed (-1).
HB_EXPORT int32_t StartThisService(const char* name);
// Own service: asks for the end with the exit code. Another: stops it and
// waits until it has stopped (0) or 40 s have passed (-1).
HB_EXPORT int32_t StopThisService(const char* name, int32_t exit_code);
// The program's stop handler, called with 9 when the service stops.
typedef void (*svc_stop_handler)(int32_t code);
HB_EXPORT svc_stop_handler sethandlerfunc(svc_stop_handler handler);

HB_END_DECLS
