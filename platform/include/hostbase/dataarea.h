// Per-process and per-thread data areas, library start-up, bounded number
// settings and allocation wrappers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// A constructor allocates and initialises an area, may store a destructor
// in *slot (left NULL: the area is released with free()) and returns it.
typedef void (*dataarea_dtor)(void* area);
typedef void* (*dataarea_ctor)(dataarea_dtor* slot);

// One node of the data-area table.
typedef struct dataarea_node {
  int32_t pid;
  uint32_t key;  // thread id for a thread area, 0 for a process area
  void* area;
  int32_t sequence;
  int32_t process;  // 1 process area, 0 thread area
  dataarea_ctor ctor;
  dataarea_dtor dtor;
  struct dataarea_node* next;
} dataarea_node;

#define THANDSET_BUCKETS 64
HB_EXPORT extern dataarea_node* thandset[THANDSET_BUCKETS];

// The calling process's / thread's area of ctor, created on first use.
HB_EXPORT void* P_GetDataAreaPtr(dataarea_ctor ctor);
HB_EXPORT void* T_GetDataAreaPtr(dataarea_ctor ctor);

// Releases every area of the calling thread, newest first. A thread that
// ends without calling it has its areas released at thread exit.
HB_EXPORT void T_threadexit(void);

// 1: process teardown also runs from exit(); returns v.
HB_EXPORT int32_t set_use_atexit(int32_t v);

HB_EXPORT dataarea_ctor get_libhostbase_p_init(void);
HB_EXPORT dataarea_ctor get_libhostbase_t_init(void);

// "NAME=default,min:max" (see the forms: %N, <N, >N, =N, D, N; '*' or empty
// bound = unbounded). Aborts on a spec without name or default.
HB_EXPORT uint32_t getenv_ulong(const char* spec, uint32_t ref);

// The ids cached by vdinit: 0 for an administrator, 1 otherwise.
HB_EXPORT void get_saved_uids(int32_t* uid, int32_t* euid);

// Start-up of a storage-manager program.
HB_EXPORT void vdinit(void);

// Exported counter: non-zero in the master's environment (CBX_MAST) or when
// no language is set up.
HB_EXPORT extern int32_t Mast_flag;

// Never NULL: the out-of-memory handler is called and the allocation retried
// while memory is short; any other failure exits with status 255.
HB_EXPORT void* xmalloc(size_t size);
HB_EXPORT void* xcalloc(size_t count, size_t size);
HB_EXPORT char* xstrdup(const char* s);

typedef void (*xmalloc_failed_fn)(size_t size);
// Installs the handler (NULL restores the default); returns the one in force.
HB_EXPORT xmalloc_failed_fn set_xmalloc_failed(xmalloc_failed_fn fn);

HB_END_DECLS
