// Inner operations of dlsqlrt beside the installed sqlrt/envtab.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/envtab.h"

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

#ifdef __cplusplus
}  // extern "C"
#endif
