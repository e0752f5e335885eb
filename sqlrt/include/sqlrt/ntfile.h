/* Operating-system file and path helpers of the SQL runtime: path names
 * built and split, temporary names from a template, file calls with the
 * C run time's flag values and error numbers, and an access test. Paths
 * are joined with '/'; they are split at the last '/' or '\'. */
#ifndef SQLRT_NTFILE_H
#define SQLRT_NTFILE_H

#include <stdint.h>
#include <sys/stat.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OS_E_NOMEM (-2)
#define OS_E_EMPTYPART (-3)
#define OS_E_NOTHING (-4)
#define OS_E_EMPTYARG (-6)
#define OS_E_NOARG (-7)

SQLRT_API char* gcatfpath(const char* dir, const char* file);
SQLRT_API char* gpathname(const char* path);

/* Flags of nt_open: the C run time's values. A path beginning with "*" is
 * opened without the system's cache where the file system allows it;
 * "**" also for overlapped use, and always as an existing file. */
#define NT_O_WRONLY 0x1
#define NT_O_RDWR 0x2
#define NT_O_APPEND 0x8
#define NT_O_CREAT 0x100
#define NT_O_TRUNC 0x200
#define NT_O_EXCL 0x400
SQLRT_API int32_t NT_access(const char* path, int32_t mode);

/* The overlapped record: the position of the transfer. */
typedef struct nt_overlapped {
  uint32_t internal, internal_high;
  uint32_t offset, offset_high;
  void* event;
} nt_overlapped;

#ifdef __cplusplus
}
#endif

#endif
