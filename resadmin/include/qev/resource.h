// Resources, resource identifiers and their lists.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "qev/export.h"
#include "qev/values.h"

QEV_BEGIN_DECLS

// Resource identifier: 32 id bytes (compared as unsigned bytes) and the
// sequence number of the current version (0: unset). 36 bytes.
typedef struct resid {
  unsigned char id[32];
  uint32_t seq;
} resid;

typedef struct resource {
  attrlist attrs;
  resid rid;
} resource;

// A node of a resource list: the address of `attrs` is a resource.
typedef struct reslist {
  struct reslist* next;
  attrlist attrs;
  resid rid;
} reslist;

typedef struct residlist {
  struct residlist* next;
  resid rid;
} residlist;

// Compare function of reslist_qsort: two attributes of the sorted name.
typedef int (*qev_attrcmp_fn)(const attr* a, const attr* b);

QEV_EXPORT resource* res_new(const resid* rid, attrlist attrs);
QEV_EXPORT resource* res_dup(const resource* r);
QEV_EXPORT attrlist res_dup2(const resource* src, resource* dst);
QEV_EXPORT void res_free(resource* r);
QEV_EXPORT void res_print(FILE* fp, const resource* r);
QEV_EXPORT reslist* reslist_new(const resid* rid, attrlist attrs);
QEV_EXPORT reslist* reslist_dup(const reslist* list);
QEV_EXPORT void reslist_free(reslist* list);
QEV_EXPORT void reslist_print(FILE* fp, const reslist* list);
QEV_EXPORT reslist* reslist_find(const reslist* list, const resid* rid);
QEV_EXPORT reslist* reslist_qsort(reslist* list, qev_attrcmp_fn cmp, const char* name, int32_t ascending);

QEV_EXPORT residlist* resid_new(const resid* rid);
QEV_EXPORT residlist* resid_dup(const residlist* node);
QEV_EXPORT void resid_free(residlist* node);
QEV_EXPORT int resnum_cmp(const unsigned char* a, const unsigned char* b);
QEV_EXPORT int resid_cmpnum(const residlist* a, const residlist* b);
QEV_EXPORT int resid_cmp(const resid* a, const resid* b);
// Text form "1.0.12(7)" in the calling thread's text buffer.
QEV_EXPORT char* resid_string(const resid* rid);
QEV_EXPORT void string_resid(const char* text, resid* rid);
// A new id; the 16-bit counter takes a new base (time and counter) when it
// wraps, so one process never makes the same id twice.
QEV_EXPORT void resid_set(resid* rid);
QEV_EXPORT void residlist_add(residlist** link, const unsigned char* id, uint32_t seq);
QEV_EXPORT residlist* residlist_dup(const residlist* list);
QEV_EXPORT void residlist_free(residlist* list);
QEV_EXPORT void residlist_merge(residlist** from, residlist** into);
QEV_EXPORT void residlist_intersect(residlist** keys, residlist** link);

QEV_END_DECLS
