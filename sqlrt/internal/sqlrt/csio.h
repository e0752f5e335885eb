// Inner operations of dlsqlrt beside the installed sqlrt/csio.h, for the
// library's own sources and its tests: not exported, not installed.
#pragma once

#include_next "sqlrt/csio.h"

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
// The next byte of a system file in the client's code set: whole
// characters are read and converted, their bytes handed out over
// successive calls. -1 at the end or on failure, -406 without the
// thread's general block.
SQLRT_API int32_t cs_getc(FILE* stream);
// Replaces each text of the list (up to count or the first null) by its
// conversion in a new allocation (freed through the run-time table); the
// old texts stay the caller's. 0, or -1 (conversion error -23102).
SQLRT_API int32_t cs_convert_list(struct nc_cv* cv, int32_t count, char** list);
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
