// Resource helpers: attribute values, client and host names, devices,
// predicates on devices and pools, lines of text files, the class and
// reference tables of the server's resource types.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <hostbase/errinfo.h>
#include <qev/resdb.h>
#include <qev/values.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// The first value of the attribute in *out (not copied), or QEV code 17.
CBX_EXPORT errinfo* get_attr_v(attrlist attrs, const char* name, char** out);

// The database clientname reads (NULL: the server resource file).
CBX_EXPORT void set_clientname_db(resdb* db);
// The client's canonical name in lower case (malloc'ed), or NULL.
CBX_EXPORT char* clientname(const char* host);
CBX_EXPORT vallist vallistbyaddr(const char* addr, int32_t len, int32_t family);
CBX_EXPORT vallist vallistbyname(const char* name);
CBX_EXPORT int32_t matchnames(const val* a, const val* b);
CBX_EXPORT int32_t similarname(const val* list, const char* name);
CBX_EXPORT int32_t similarnames(const char* a, const char* b);

CBX_EXPORT char* device_path(char* name);
CBX_EXPORT char* device_host(char* name);
// host ":" path, or a copy of path (malloc'ed).
CBX_EXPORT char* device_full(const char* path, const char* host);
CBX_EXPORT int32_t check_addhost(const char* device, char** full, const char* server_host, resdb* db);
CBX_EXPORT int32_t is_on_host(const char* device, const char* host);

CBX_EXPORT int32_t islike(const char* a, const char* b);
CBX_EXPORT int32_t is_mounted(const char* volume);
CBX_EXPORT int32_t is_not_allowed(resdb* db, const char* device, const char* pool);
CBX_EXPORT errinfo* is_valid_pool(resdb* db, const char* pool, int32_t check);
CBX_EXPORT int32_t is_enabled(resdb* db, const char* device);
CBX_EXPORT int32_t is_jb_device(resdb* db, const char* device);
CBX_EXPORT int32_t is_pool_auto_verify(resdb* db, const char* pool);
CBX_EXPORT int32_t is_recycle_to_other_pools(resdb* db, const char* pool);
CBX_EXPORT int32_t is_recycle_from_other_pools(resdb* db, const char* pool);
// resdb_query, then resources lacking a value of some queried attribute
// are dropped.
CBX_EXPORT errinfo* resdb_retrieve(resdb* db, attrlist query, reslist** out);

// The next non-empty line (at most size - 1 bytes; longer lines reported
// and skipped), or NULL at the end.
CBX_EXPORT char* nextline(FILE* fp, const char* file, char* buf, int32_t size, int32_t strip);
CBX_EXPORT vallist local_saveset_list(const char* arg);
CBX_EXPORT int32_t locatecore(void);

// The type-description callouts: class (malloc'ed) and weight of an
// attribute, the classes of a type, its references (attribute, query text,
// offered attribute per row).
CBX_EXPORT int32_t look_up_class_and_weight(const char* type, const char* name, char** class_, int32_t* weight);
CBX_EXPORT vallist look_up_classes(const char* type);
CBX_EXPORT vallist look_up_references(const char* type);
CBX_EXPORT void init_choice(const char* type, const char* name, attrlist* query, char** offered);

CBX_END_DECLS
