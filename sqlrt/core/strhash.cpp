// String-keyed chained hash table (descriptor names, older-descriptor map,
// routine cache).
#include "sqlrt/strhash.h"

#include <cstring>

#include "sqlrt/core.h"

namespace {

// An entry must begin with a pointer to its key. The key is read through the entry at each lookup,
// so it must stay valid and unchanged while the entry is in the table.
const char* key_of(const void* entry) { return *static_cast<const char* const*>(entry); }

}  // namespace

extern "C" {

uint16_t strhash_hash(const char* key) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
    // Folding clears the top four bits, so results stay below 0x1000. For "ABC", h runs 0x41,
    // 0x452, 0x4563; g is 0x4000, and the two XORs give 0x4523, then 0x523.
    h = (h * 16 + *p) & 0xFFFF;
    uint32_t g = h & 0xF000;
    if (g) {
      h ^= g >> 8;
      h ^= g;
    }
  }
  return static_cast<uint16_t>(h);
}

strhash_t* strhash_new(int32_t nbuckets) {
  // Also keeps the modulo in the other functions from dividing by zero.
  if (nbuckets <= 0) return nullptr;
  auto* t = static_cast<strhash_t*>(cexp_malloc(sizeof(strhash_t)));
  if (!t) return nullptr;
  t->buckets = static_cast<strhash_node_t**>(
      cexp_calloc(static_cast<size_t>(nbuckets), sizeof(strhash_node_t*)));
  if (!t->buckets) {
    cexp_free(t);
    return nullptr;
  }
  t->nbuckets = nbuckets;
  return t;
}

// Duplicates are not checked: the newest entry goes first and hides an older one with the same key
// until it is removed.
int32_t strhash_add(strhash_t* table, void* entry) {
  if (!table || !entry) return 0;
  auto* n = static_cast<strhash_node_t*>(cexp_malloc(sizeof(strhash_node_t)));
  if (!n) return 0;
  strhash_node_t** head = &table->buckets[strhash_hash(key_of(entry)) % table->nbuckets];
  n->entry = entry;
  n->next = *head;
  *head = n;
  return 1;
}

void* strhash_find(const strhash_t* table, const char* key) {
  if (!table || !key) return nullptr;
  for (strhash_node_t* n = table->buckets[strhash_hash(key) % table->nbuckets]; n; n = n->next)
    if (std::strcmp(key_of(n->entry), key) == 0) return n->entry;
  return nullptr;
}

void* strhash_remove(strhash_t* table, const char* key) {
  if (!table || !key) return nullptr;
  // Walking the links instead of the nodes lets the first node be unlinked like the others.
  for (strhash_node_t** link = &table->buckets[strhash_hash(key) % table->nbuckets]; *link;
       link = &(*link)->next) {
    strhash_node_t* n = *link;
    if (std::strcmp(key_of(n->entry), key) == 0) {
      *link = n->next;
      void* entry = n->entry;
      cexp_free(n);
      return entry;
    }
  }
  return nullptr;
}

// Frees nodes and buckets only; the entries remain the caller's.
void strhash_free(strhash_t* table) {
  if (!table) return;
  for (int32_t i = 0; i < table->nbuckets; ++i) {
    strhash_node_t* n = table->buckets[i];
    while (n) {
      strhash_node_t* next = n->next;
      cexp_free(n);
      n = next;
    }
  }
  cexp_free(table->buckets);
  cexp_free(table);
}

}  // extern "C"
