// Values and attributes: the two node types, the generic singly linked list
// operations every list of libqev rests on, quoting, the display form and
// the XDR codecs of value and attribute lists.
//
// Every list node of libqev starts with its next pointer, so the address of
// a head pointer can stand wherever a link (the position to insert at or
// unlink from) is expected.
#pragma once

#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"

QEV_BEGIN_DECLS

// Longest legal texts: a value is shorter than 1024 bytes, a name shorter
// than 64; the wire codecs take at most 1024 and 64 bytes.
#define QEV_VALUE_MAX 1024
#define QEV_NAME_MAX 64
// Most nodes one decoded chain may have (values of one attribute,
// attributes of one list, resources, ids, credential parameters).
#define QEV_CHAIN_MAX 1048576

// One value. Blocks made by val_new are sized to their text; a whole record
// (sizeof(val)) holds any value the wire may carry, which is what a caller
// gives as the first node of a decode.
typedef struct val {
  struct val* next;
  char text[QEV_VALUE_MAX + 1];
} val;
typedef val* vallist;

// One attribute; the name is inline, sized like the text of a val.
typedef struct attr {
  struct attr* next;
  vallist values;
  char name[QEV_NAME_MAX + 1];
} attr;
typedef attr* attrlist;

// The head of any libqev node: what the generic operations see.
typedef struct qev_node {
  struct qev_node* next;
} qev_node;

// Compares two nodes (existing node first): negative, zero, positive.
typedef int (*qev_cmp_fn)(const void* a, const void* b);
typedef void* (*qev_dup_fn)(const void* node);
typedef void (*qev_free_fn)(void* node);
typedef void (*qev_print_fn)(FILE* fp, const void* node);

// Generic lists. Links and lists are passed as void* (the address of a head
// pointer or of a node); out-pointers receive node chains.
QEV_EXPORT void list_addelem(void* node, void* link, void** found, qev_cmp_fn cmp);
QEV_EXPORT void list_addlist(void* srclink, void* dstlink, void** replaced, qev_cmp_fn cmp);
QEV_EXPORT void list_remove(void* keylink, void* link, void** removed, qev_cmp_fn cmp);
QEV_EXPORT void list_intersect(void* keylink, void* link, void** removed, qev_cmp_fn cmp);
QEV_EXPORT int list_cmp(const void* a, const void* b, qev_cmp_fn cmp);
QEV_EXPORT int list_subset(const void* a, const void* b, qev_cmp_fn cmp);
QEV_EXPORT void* list_dup(const void* list, qev_dup_fn dup);
QEV_EXPORT void list_free(void* list, qev_free_fn fn);
QEV_EXPORT void list_print(FILE* fp, const void* list, qev_print_fn fn);
QEV_EXPORT void list_append(void* link, void* chain);
// cmp of list_sort receives the addresses of two array entries (node**).
QEV_EXPORT void* list_sort(void* list, int32_t count, qev_cmp_fn cmp);

// Values.
QEV_EXPORT val* val_new(const char* text);
QEV_EXPORT val* val_new_nosp(char* text);
QEV_EXPORT val* val_dup(const val* v);
QEV_EXPORT void val_free(val* v);
QEV_EXPORT void val_print(FILE* fp, const val* v);
// The quoted form in the calling thread's text buffer (valid until the
// thread's next val_str or resid_string); the buffer is sized from the text.
QEV_EXPORT char* val_str(const char* text, int32_t force);
QEV_EXPORT val* vallist_add(vallist* link, const char* text);
QEV_EXPORT int32_t vallist_addsort(vallist* link, const char* text);
QEV_EXPORT int32_t vallist_addsort_exact(vallist* link, const char* text);
QEV_EXPORT int32_t i18n_vallist_addsort(vallist* link, const char* text);
QEV_EXPORT vallist vallist_build(const char* first, ...);
QEV_EXPORT vallist vallist_dup(const val* list);
QEV_EXPORT vallist vallist_free(vallist list);
QEV_EXPORT val* vallist_find(const val* list, const char* text);
QEV_EXPORT val* vallist_find_exact(const val* list, const char* text);
QEV_EXPORT void vallist_remove(vallist* link, const char* text);
QEV_EXPORT int vallist_cmp(const val* a, const val* b);
QEV_EXPORT int vallist_cmp_exact(const val* a, const val* b);
QEV_EXPORT int32_t vallist_match(const val* a, const val* b);
QEV_EXPORT int32_t vallist_patmatch(const val* patterns, const val* values);
QEV_EXPORT void vallist_print(FILE* fp, const val* list);

// Attributes.
QEV_EXPORT attr* attr_new(const char* name, const char* text);
QEV_EXPORT attr* attr_dup(const attr* a);
QEV_EXPORT int attr_cmp(const attr* a, const attr* b);
QEV_EXPORT int32_t attr_hasval(const attr* a, const char* text);
QEV_EXPORT void attr_print(FILE* fp, const attr* a);
QEV_EXPORT int32_t attr_sprintf(char* buf, int32_t size, int32_t width, const attr* a, int32_t force,
                                int32_t measure);
QEV_EXPORT attr* attrlist_set(attrlist* link, const char* name, const char* text);
QEV_EXPORT attr* attrlist_setlist(attrlist* link, const char* name, const val* values);
QEV_EXPORT attr* attrlist_add(attrlist* link, const char* name, const char* text);
QEV_EXPORT attr* attrlist_addlist(attrlist* link, const char* name, const val* values);
QEV_EXPORT attr* attrlist_default(attrlist* link, const char* name, const char* text);
// Groups of (name, texts..., NULL), then a final NULL.
QEV_EXPORT attrlist attrlist_build(const char* name, ...);
QEV_EXPORT attr* attrlist_find(const attr* list, const char* name);
QEV_EXPORT int32_t attrlist_hasattr(const attr* list, const char* name, const char* text);
QEV_EXPORT char* attrlist_type(const attr* list);
QEV_EXPORT int32_t attrlist_match(const attr* query, const attr* list);
QEV_EXPORT int32_t query_match(const attr* query, const attr* list);
QEV_EXPORT int32_t attrlist_equal(const attr* a, const attr* b);
QEV_EXPORT int32_t attrlist_subset(const attr* a, const attr* b);
QEV_EXPORT void attrlist_merge(attrlist* from, attrlist* into);
QEV_EXPORT void attrlist_remove(attrlist* keys, attrlist* link);
QEV_EXPORT void attrlist_intersect(attrlist* keys, attrlist* link);
QEV_EXPORT void attrlist_order(const attr* order, attrlist* link);
QEV_EXPORT errinfo* attrlist_legal(const attr* list);
QEV_EXPORT attrlist attrlist_dup(const attr* list);
QEV_EXPORT void attrlist_free(attrlist list);
QEV_EXPORT void attrlist_print(FILE* fp, const attr* list);

// Wire codecs. Decoding fills a chain whose first node (a whole record) is
// the caller's; lengths above 1024 (values) and 64 (names) and chains
// longer than QEV_CHAIN_MAX fail the decode. XDR_FREE frees every node
// but the first and clears the first node's links.
QEV_EXPORT bool_t xdr_vallist(XDR* xdrs, val* first);
QEV_EXPORT bool_t xdr_attrlist(XDR* xdrs, attr* first);

QEV_END_DECLS
