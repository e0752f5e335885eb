// Pool selection for a save.
#pragma once

#include <stdint.h>

#include <qev/resource.h>
#include <qev/values.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// The pool for a save of client (group, save-set name and level name may
// be NULL; no level means "manual") among the local server's enabled
// backup pools, into out (64 bytes). 0, or 1 after a query error (printed).
CBX_EXPORT int32_t whichpool(const char* group, const char* client, const char* ssname, const char* level,
                             char* out);
// Chooses among pools (freed) for the wishes; the name into out (64 bytes).
CBX_EXPORT void find_matching_pools(reslist* pools, attrlist wishes, char* out);
// Unlinks and frees the first pool named name (exact); stops at a pool
// without a name.
CBX_EXPORT void remove_pool(reslist** pools, const char* name);

CBX_END_DECLS
