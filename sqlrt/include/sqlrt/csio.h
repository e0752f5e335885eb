// Code-set aware file and print wrappers: file names go to the system in
// its code set, printed string arguments in the client's. Where the code
// sets agree (no converter loaded) every wrapper passes its arguments
// through unchanged.
#pragma once

#include <sys/stat.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nc_cv;

#ifdef __cplusplus
}  // extern "C"
#endif
