// Operating-system facts and privileges: the kind of system, backup and
// restore privileges, administrators, the quit flag, and the Unix-flavoured
// rename, nice, pipe and uname.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Kinds of system (Win32OSVersion).
#define HB_OS_OTHER 1
#define HB_OS_NT_SERVER 2
#define HB_OS_NT_WORKSTATION 3
#define HB_OS_WIN95 4

// From the registry's product type (HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\ProductOptions" "ProductType"), read
// once per process.
HB_EXPORT int32_t Win32OSVersion(void);
// The running kernel's major version number (kept once read), 0 when it
// cannot be had.
HB_EXPORT int32_t Win32OSMajorVersionNumber(void);
// 1 when the backup and restore privileges are enabled (see
// ntshim/identity.h for how privileges map onto capabilities).
HB_EXPORT int32_t SetPrivileges(void);
HB_EXPORT int32_t RunningAsAdministrator(void);
// 1 when the process runs as euid 0 or one of its groups has the name of
// the administrators group (getadminname).
HB_EXPORT int32_t IsAdmin(void);
HB_EXPORT int32_t quit_now(void);
// Replaces the new name; up to 21 tries 50 ms apart (delay). 0, or -1 with
// errno 13.
HB_EXPORT int32_t vrdn_rename(const char* from, const char* to);
// Stands for nice: the calling thread's priority moves by the increment in
// steps of the five thread priorities. 0 or -1.
HB_EXPORT int32_t hb_nice(int32_t increment);
// Stands for pipe: read end first; descriptors not inherited. 0, or -1 with
// errno 24.
HB_EXPORT int32_t hb_pipe(int fds[2]);

typedef struct hb_utsname {
  char sysname[16];
  char nodename[64];
  char release[16];
  char version[16];
  char machine[16];
} hb_utsname;
// Stands for uname: "Windows NT", the host name, the kernel's major and
// minor version numbers and the processor ("INTEL_PENTIUM" for x86). 0.
HB_EXPORT int32_t hb_uname(hb_utsname* u);

HB_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(hb_utsname) == 128, "uname record");
#endif
