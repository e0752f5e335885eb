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
int32_t os_init_status(void);
int32_t os_get_forkflag(void);
int32_t os_set_forkflag(int32_t value);
SQLRT_API int32_t fnforkflag(void);

// Replaces one thread function; 0, or -1 for a slot outside 0..16. A null
// function puts the slot's default back.
SQLRT_API int32_t dlxOS_set_thrfunc(int32_t slot, os_thrfunc_t fn);
int32_t os_init_thrfuncs(void);
os_thrfunc_t os_thrfunc(int32_t slot);  // current function of a slot, or null
bool os_thrfuncs_installed(void);

// Process mutexes are recursive; a handle is an opaque pointer.
typedef void* os_mutex_t;
int32_t os_mutex_create(os_mutex_t* slot, const char* name, int32_t flags);
int32_t os_mutex_destroy(os_mutex_t handle);
int32_t os_mutex_lock(os_mutex_t handle);
int32_t os_mutex_unlock(os_mutex_t handle);
SQLRT_API int32_t service16(os_mutex_t handle);  // lock
SQLRT_API int32_t service15(os_mutex_t handle);  // unlock

// Condition variables, waited on with a locked os mutex (held once).
typedef void* os_cond_t;
int32_t os_cond_create(os_cond_t* cond, const char* name);
int32_t os_cond_wait(os_cond_t* cond, os_mutex_t mutex);
int32_t os_cond_signal(os_cond_t* cond);
int32_t os_cond_destroy(os_cond_t* cond);

void* os_mem_alloc(void* ctx, size_t size);
int32_t os_mem_free(void* ctx, void* p);
// Pause hook before a retry or a timed step; replaceable for tests.
void os_pause(int32_t seconds);
typedef void (*os_pause_fn)(int32_t seconds);
os_pause_fn os_set_pause(os_pause_fn fn);  // returns the previous hook
const char* path_basename(const char* path);

// C error number for a Win32 error code; 0 for codes without one.
int32_t nt_w32_errno(uint32_t code);
// The local host name into buf (size bytes); 0, or -1 with errno 14.
int32_t nt_hostname(char* buf, size_t size);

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
uint32_t nt_getuid(void);
uint32_t nt_getgid(void);
int32_t nt_chown(const char* path, uint32_t uid, uint32_t gid);
int32_t nt_ruserok(const char* host, int32_t superuser, const char* ruser, const char* luser);
int32_t nt_pwent_fill(void);
os_passwd* nt_getpwnam(const char* name);
os_passwd* nt_getpwuid(uint32_t uid);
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
