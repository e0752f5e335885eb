// String-keyed chained hash table. It stores pointers to the caller's
// entries, whose first field points at the NUL-terminated key text; the
// table never copies or frees entries or keys. Nodes come from cexp_table.
#pragma once

#include <stdint.h>

typedef struct strhash_node_t strhash_node_t;
struct strhash_node_t {
  strhash_node_t* next;
  void* entry;
};

typedef struct strhash_t strhash_t;
struct strhash_t {
  int32_t nbuckets;
  strhash_node_t** buckets;
};

#ifdef __cplusplus
extern "C" {
#endif

// The 16-bit hash of a key text (before taking it modulo the bucket count).
uint16_t strhash_hash(const char* key);
// A table of `nbuckets` empty buckets; null for a count of 0 or less or
// when memory runs out.
strhash_t* strhash_new(int32_t nbuckets);
// Puts `entry` at the head of its key's bucket: 1, or 0 without a table or
// a node. Duplicates are not checked: the newest entry hides older ones.
int32_t strhash_add(strhash_t* table, void* entry);
// The newest entry whose key equals `key`, or null.
void* strhash_find(const strhash_t* table, const char* key);
// Unlinks the newest entry of `key` and returns it, or null.
void* strhash_remove(strhash_t* table, const char* key);
// Frees the nodes, the buckets and the table; entries stay with the caller.
void strhash_free(strhash_t* table);

#ifdef __cplusplus
}  // extern "C"
#endif
