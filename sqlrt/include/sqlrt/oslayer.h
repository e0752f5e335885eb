// Operating-system layer of the SQL runtime's communication code: the
// per-thread OS block, the replaceable thread functions, recursive process
// mutexes and real condition variables, memory wrappers, Win32 error
// numbers and small host helpers.
#pragma once

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#include "sqlrt/export.h"

// Per-thread OS block, handed to host programs by CheckOsInit: field order
// and widths are fixed.
typedef struct OSTCB OSTCB;
struct OSTCB {
  int32_t os_recverr;        // 1 after a failed receive of the stream codec
  int32_t os_res1;           // -1
  int32_t os_res2;           // -1
  char os_res3[1140];
  int32_t os_forkflag;       // fnforkflag / os_get_forkflag / os_set_forkflag
  int32_t os_res4;           // -1
  int32_t os_scratchsize;    // bytes of the collation scratch buffer
  char* os_scratch;          // collation scratch buffer (steps of 128 bytes)
  int32_t os_res5;           // 0
  int32_t os_res6;           // -1
  int32_t os_res7;           // 0
  unsigned char os_ctype[258];
  unsigned char os_lower[256];
  unsigned char os_upper[256];
  char os_align[2];
  int32_t os_res8;           // 0
  int32_t os_initstat;       // 0 when the block is sound
};
SQLRT_STATIC_ASSERT(offsetof(OSTCB, os_forkflag) == 1152);
SQLRT_STATIC_ASSERT(offsetof(OSTCB, os_scratch) == 1168);
SQLRT_STATIC_ASSERT(offsetof(OSTCB, os_ctype) == 1188);
SQLRT_STATIC_ASSERT(offsetof(OSTCB, os_initstat) == 1964);
SQLRT_STATIC_ASSERT(sizeof(OSTCB) == 1968);

#define OS_THRFUNC_SLOTS 17
// A thread function; callers cast it to the slot's own signature (slot 6
// and 7: int32_t(void* lock); 15: int32_t(void* key, void** value);
// 16: int32_t(void* key, void* value)).
typedef void (*os_thrfunc_t)(void);

#ifdef __cplusplus
extern "C" {
#endif

SQLRT_API OSTCB* CheckOsInit(void);
SQLRT_API int32_t fnforkflag(void);

// Replaces one thread function; 0, or -1 for a slot outside 0..16. A null
// function puts the slot's default back.
SQLRT_API int32_t dlxOS_set_thrfunc(int32_t slot, os_thrfunc_t fn);

// Process mutexes are recursive; a handle is an opaque pointer.
typedef void* os_mutex_t;
SQLRT_API int32_t service16(os_mutex_t handle);  // lock
SQLRT_API int32_t service15(os_mutex_t handle);  // unlock

// Condition variables, waited on with a locked os mutex (held once).
typedef void* os_cond_t;

typedef void (*os_pause_fn)(int32_t seconds);

// POSIX emulation.
typedef struct os_passwd os_passwd;
struct os_passwd {
  char* pw_name;
  char* pw_passwd;
  uint16_t pw_uid;  // 1234
  uint16_t pw_gid;  // 0
  int32_t pw_quota;
  char* pw_comment;
  char* pw_gecos;   // "Daltrix User"
  char* pw_dir;
  char* pw_shell;
};
SQLRT_API char* _sqgetuser(void);
// Makes a unique file name in place: the "N" run becomes a counter, the
// "X" run after it the process id. The template, or null.
SQLRT_API char* rmktemp(char* tmpl);

#ifdef __cplusplus
}  // extern "C"
#endif

// The two naming schemes of this layer: one alias table.
#define os_w32_errno nt_w32_errno
#define os_hostname nt_hostname
#define os_alarm os_pause
#define os_basename path_basename
