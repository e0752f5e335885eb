// Inner operations of dlsqlrt beside the installed sqlrt/oslayer.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/oslayer.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t os_init_status(void);
int32_t os_get_forkflag(void);
int32_t os_set_forkflag(int32_t value);

int32_t os_init_thrfuncs(void);
os_thrfunc_t os_thrfunc(int32_t slot);  // current function of a slot, or null
bool os_thrfuncs_installed(void);

int32_t os_mutex_create(os_mutex_t* slot, const char* name, int32_t flags);
int32_t os_mutex_destroy(os_mutex_t handle);
int32_t os_mutex_lock(os_mutex_t handle);
int32_t os_mutex_unlock(os_mutex_t handle);

int32_t os_cond_create(os_cond_t* cond, const char* name);
int32_t os_cond_wait(os_cond_t* cond, os_mutex_t mutex);
int32_t os_cond_signal(os_cond_t* cond);
int32_t os_cond_destroy(os_cond_t* cond);

void* os_mem_alloc(void* ctx, size_t size);
int32_t os_mem_free(void* ctx, void* p);
// Pause hook before a retry or a timed step; replaceable for tests.
void os_pause(int32_t seconds);

os_pause_fn os_set_pause(os_pause_fn fn);  // returns the previous hook
const char* path_basename(const char* path);

// C error number for a Win32 error code; 0 for codes without one.
int32_t nt_w32_errno(uint32_t code);
// The local host name into buf (size bytes); 0, or -1 with errno 14.
int32_t nt_hostname(char* buf, size_t size);

uint32_t nt_getuid(void);
uint32_t nt_getgid(void);
int32_t nt_chown(const char* path, uint32_t uid, uint32_t gid);
int32_t nt_ruserok(const char* host, int32_t superuser, const char* ruser, const char* luser);
int32_t nt_pwent_fill(void);
os_passwd* nt_getpwnam(const char* name);
os_passwd* nt_getpwuid(uint32_t uid);

#ifdef __cplusplus
}  // extern "C"
#endif
