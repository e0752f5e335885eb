// Index name spaces, the session context carried as authentication
// attributes, backup level names.
#pragma once

#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/values.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

CBX_EXPORT const char* itoitype(uint32_t value);
CBX_EXPORT uint32_t itypetoi(const char* name);
CBX_EXPORT int32_t idxns2attrs(uint32_t value, attrlist* attrs);
CBX_EXPORT int32_t attr2idxns(uint32_t* value, const attr* attrs);
CBX_EXPORT uint32_t defaultidxns(int32_t mode);
CBX_EXPORT errinfo* cbx_info2attrs(int32_t mode, uint32_t idxns, const char* index, const char* ssname,
                                   uint32_t savetime, int32_t level, uint32_t expiry, uint32_t esize,
                                   int32_t store, const char* server, attrlist* attrs);
CBX_EXPORT errinfo* cbx_attrs2info(int32_t* mode, uint32_t* idxns, char** index, char** ssname, uint32_t* savetime,
                                   int32_t* level, uint32_t* expiry, uint32_t* esize, int32_t* store,
                                   char** server, const attr* attrs);
CBX_EXPORT const char* daltrix_convert_resource_to_str(const char* kind);

CBX_EXPORT const char* leveltoname(int32_t level);
CBX_EXPORT int32_t nametolevel(const char* text);

struct vrdnauth_parms;
// Whether the caller of the credential parameters is on the owner's access
// attribute (values "user@host", "host/user", "user", "*"): none, or error
// type 3 code 13.
CBX_EXPORT errinfo* cbx_index_access(const struct vrdnauth_parms* parms, const char* owner, const attr* access);

CBX_END_DECLS
