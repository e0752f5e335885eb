// Inner operations of dlsqlrt beside the installed sqlrt/coll.h, for the
// library's own sources and its tests: not exported, not installed.
#pragma once

#include_next "sqlrt/coll.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces element number n through a temporary position (100: none there).
SQLRT_API int coll_update_nth(collvar_t* coll, int32_t n, char* elem, int32_t len);
SQLRT_API int cursor_seek(collcursor_t* pos, int32_t n, int whence);
// The element at a position: its address inside the record (or, with a
// buffer, a copy; nested elements in the reference form) and length.
SQLRT_API int coll_elem_at_pos(collcursor_t* pos, char* buf, char** elem, int32_t* len);
// Value-list helpers: 0 or -1818 when an item of type `item` (a marker,
// 123 for a row host variable) cannot go into a target of type `target`.
SQLRT_API int coll_type_compatible(int target, int item);
// A newly allocated reference descriptor of c (release with free).
SQLRT_API int coll_make_nested(collvar_t* c, char** out);
// A temporary record for a nested entry and its members (at most count
// entries), record and descriptor in one block; coll_nested_temp_free
// releases it.
SQLRT_API collvar_t* coll_nested_temp(const colltypeentry_t* entry, int count);
SQLRT_API void coll_nested_temp_free(collvar_t* c);
// Internal to the library (exported for the tests and the codec).
SQLRT_API uint32_t coll_strhash(const char* s, int32_t len);
SQLRT_API uint32_t coll_foldhash(const unsigned char* s, int32_t len);
SQLRT_API int coll_packed_size(int type, int length);
SQLRT_API int coll_count_elems(collvar_t* coll);
SQLRT_API int coll_hash_all(collvar_t* coll, uint32_t* hash);
SQLRT_API int coll_elem_at(collvar_t* coll, int32_t i, char** elem, int32_t* len);
SQLRT_API int coll_elem_info(collvar_t* coll, int n, int* type, int* notnull, int* size,
                             int* length);
SQLRT_API int collcopy(const char* src, char* dst, int mode);
SQLRT_API int coll_null_elem(char* buf);
SQLRT_API int coll_nested_pad(const void* addr);
// The wire form. `buflen` bounds what is read: a declared length that does
// not match 38 + 84n + D, or a packed area whose offsets or nested headers
// are not sound, is refused (-9986 / -9875) and the record is left as it was.
SQLRT_API int coll_typeinfo_unpack(const char* buf, int32_t buflen, collvar_t* coll,
                                   int counted);
// The counted wire form into buf; the number of bytes written, or -1.
SQLRT_API int coll_typeinfo_pack(collvar_t* coll, char* buf);
SQLRT_API int32_t coll_wire_size(collvar_t* coll);
// 0 when equal, nonzero otherwise (-9602 when the descriptors differ).
SQLRT_API int coll_equal(collvar_t* a, collvar_t* b);
// -9874 when an element other than number `skip` equals value, else 0;
// -1 for a null record. compare is the operators' excmp (null: excmp).
SQLRT_API int coll_find_equal(collvar_t* coll, char* value, int32_t len, int32_t skip,
                              int (*compare)(int, valrec_t*, valrec_t*, valrec_t*));

#ifdef __cplusplus
}  // extern "C"
#endif
