// Inner operations of dlsqlrt beside the installed sqlrt/envtab.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/envtab.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern env_entry_t env_table[ENV_TABLE_ROWS];
// The explicit block (also the network login record of the core).
env_values_t* env_explicit_block(void);

// The table half of the lookup: explicit value, then the registry block.
char* env_table_lookup(const char* name, int32_t* known);
// name=value in a new allocation, set and kept until env_table_free: 0 or -2.
int32_t env_set_pair(const char* name, const char* value);
void env_table_free(void);

// Table variables without an explicit value are taken from the process
// environment before the registry block; 1 turns that off (registry-only
// tests). Returns the previous setting.
int32_t env_set_registry_only(int32_t on);
// Forgets the start-up so that the next lookup reads the registry again
// (tests).
void env_table_reset(void);

// A kept look-up of one text variable of the table, for a caller that keeps
// what it made of the value (and the value's text): env_watch_current tells
// without the name search whether dlx_getenv would now give the same text.
// The program's values are compared byte for byte (programs also write the
// login record directly), the process environment by its array, the
// variable's entry and its bytes; putting values, the registry block and
// the registry-only switch change a generation.
enum { ENV_FROM_NONE = 0, ENV_FROM_PROGRAM = 1, ENV_FROM_PROCESS = 2, ENV_FROM_REGISTRY = 3 };
typedef struct env_watch_t env_watch_t;
struct env_watch_t {
  uint64_t generation;  // 0: nothing to compare with
  int32_t row;
  int32_t source;        // ENV_FROM_*
  int32_t process_read;  // the process environment was asked
  int32_t present;       // the variable had an entry there
  int32_t name_len;
  char** envp;           // the array seen
  const char* entry;     // the variable's entry, else the array's last one
  size_t index;          // the entry's place, else the array's length
};
// dlx_getenv(name), filling *w (a generation of 0 when the look-up cannot
// be watched: not a text variable of the table, a getenv of the host's own).
char* env_watch_lookup(const char* name, env_watch_t* w);
// 1 when dlx_getenv of the watched name would now give a text equal to
// kept (null: none), 0 when it may differ.
int32_t env_watch_current(const env_watch_t* w, const char* kept);

#ifdef __cplusplus
}  // extern "C"
#endif
