// Code-set aware file and print wrappers: file names go to the system in
// its code set, printed string arguments in the client's. No converter
// between the client and the system is loaded by this layer yet: every
// wrapper then passes its arguments through unchanged.
#pragma once

#include <sys/stat.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// File-name wrappers; a name longer than 128 bytes (1025 for cs_chdir)
// gives the failure value without a call.
SQLRT_API FILE* cs_fopen(const char* path, const char* mode);
SQLRT_API int32_t cs_creat(const char* path, int32_t mode);
SQLRT_API int32_t cs_open(const char* path, int32_t flags);
SQLRT_API int32_t cs_access(const char* path, int32_t mode);
SQLRT_API int32_t cs_stat(const char* path, struct stat* st);
SQLRT_API int32_t cs_chdir(const char* path);

// Prints `format` piece by piece, each argument taken with its own type;
// flag 0 converts %S arguments, 1 also %s (printed as %s). 0 or -1.
SQLRT_API int32_t cs_format(int32_t flag, FILE* stream, const char* format, va_list ap);
SQLRT_API int32_t cs_fprintf_S(FILE* stream, const char* format, ...);
SQLRT_API int32_t cs_printf_S(const char* format, ...);
SQLRT_API int32_t cs_fprintf_sS(FILE* stream, const char* format, ...);
SQLRT_API int32_t cs_printf_sS(const char* format, ...);
// The print's result, or -1.
SQLRT_API int32_t cs_fprintf(FILE* stream, const char* format, ...);

#ifdef __cplusplus
}  // extern "C"
#endif
