// Inner operations of dlsqlrt beside the installed sqlrt/collitems.h, for the
// library's own sources and its tests: not exported, not installed.
#pragma once

#include_next "sqlrt/collitems.h"

#ifdef __cplusplus
extern "C" {
#endif

// Binds input host variables to the placeholders of `items` (the template,
// made on the first call, keeps the placeholders); 0, or -1 with -236 (an
// INSERT, type 6) or -505 recorded when the counts differ.
SQLRT_API int coll_bind_inputs(int32_t count, sqlda_entry* inputs, collitem_t* items, int32_t type,
                               collitem_t** templ);
// Items of the inputs after the first whose indicator is -1 become null.
SQLRT_API int coll_mark_nulls(sqlda_entry* inputs, int32_t count, collitem_t* items);
SQLRT_API int coll_check_names(collvar_t* coll, const char* names, collitem_t* items);
SQLRT_API int coll_check_values(collvar_t* coll, collitem_t* items);
// 1 when the field is wanted (index: its slot with names; advanced by one
// without), else 0.
SQLRT_API int coll_name_index(const colltypeentry_t* field, const char* names, int32_t* index);
SQLRT_API int coll_item_pack(collpack_t** list, collitem_t* item, const colltypeentry_t* entry,
                             char** out, int32_t* outlen, int typed);
SQLRT_API void coll_pack_release(collpack_t** list);
SQLRT_API int coll_load_values(collvar_t* coll, int top, collitem_t* items, collitem_t** next,
                               collitem_t* end, int32_t position, int rowflag);
SQLRT_API int coll_insert_values(collvar_t* coll, const char* names, collitem_t* items,
                                 int32_t position);
SQLRT_API int coll_update_all(collvar_t* coll, const char* names, collitem_t* items);
SQLRT_API int coll_update_current(collvar_t* coll, const char* names, collitem_t* items,
                                  collcursor_t* cursor);
SQLRT_API int row_update_fields(collvar_t* row, const char* names, collitem_t* items);
SQLRT_API int coll_update_row_fields(collvar_t* coll, char* element, collcursor_t* pos,
                                     const char* names, collitem_t* items);
SQLRT_API int coll_fetch_into(collvar_t* coll, collcursor_t* pos, char* element,
                              const char* names, int32_t count, sqlda_entry* outputs, int named);
// 0 when a declared descriptor agrees with a received one (flag 0x800 and
// zero-length extended fields take the received form; named types compared
// without case), else -1818.
SQLRT_API int32_t sq_rowdesc_match(colltypeinfo_t* declared, const colltypeinfo_t* received);
// A newly allocated text naming a collection variable's type (the caller
// frees it), or null without a descriptor.
SQLRT_API char* cl_type_text(collvar_t* coll);

#ifdef __cplusplus
}  // extern "C"
#endif
