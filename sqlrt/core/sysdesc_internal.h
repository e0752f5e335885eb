// System descriptors and the small statement checks: the inner operations
// that DESCRIBE, OPEN, EXECUTE, FETCH and PUT share with GET and SET
// DESCRIPTOR (not installed).
#pragma once

#include <stdint.h>

#include "conn_internal.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/sysdesc.h"

#ifdef __cplusplus
namespace sqlrt::desc {
// Field codes of a desc_field_t request.
enum field_code : int16_t {
  TYPE = 1, LENGTH = 2, PRECISION = 3, NULLABLE = 4, INDICATOR = 5, DATA = 6, NAME = 7,
  SCALE = 8, IND_LENGTH = 9, IND_TYPE = 10, IND_DATA = 11, EXT_ID = 12, EXT_NAME = 13,
  EXT_NAME_LENGTH = 14, EXT_OWNER_LENGTH = 15, EXT_OWNER = 16, SOURCE_TYPE = 17, SOURCE_ID = 18
};
}  // namespace sqlrt::desc
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The most items ALLOCATE takes (`allocated` is 16-bit).
#define SQ_DESC_MAXITEMS 32767

// The type an item's value is stored as: 0x4000 with 40 or 41 gives 45,
// else 0x2000 gives 43, else 0x800 with a source type gives that, else the
// low byte; always a low byte.
int32_t sq_item_storage_type(int32_t typeword, int32_t source_type);
// A zeroed data area for the storage type of the word and length: 0, -486
// (no size for it) or -406. Types 40 and 121 get a var record marked as
// the runtime's. Nothing is reported.
int32_t sq_item_allocdata(char** data, int32_t typeword, int32_t length, int32_t source_type);
// Frees an item's data area when the item owns it; clears owned 0x1.
void sq_item_freedata(sqlda_entry* item);
// Delivers a text field (null: the empty text) into a request's host
// variable; -477 when the host is shorter, and then at most the host's
// length is converted. Returns SQLCODE.
int32_t sq_desc_get_text(const desc_field_t* req, const char* text);
// Replaces a text field by a copy of the request's host value (the owned
// old text is freed); 0 or the error reported.
int32_t sq_desc_set_text(const desc_field_t* req, char** field, int32_t* owned, int32_t bit);
// X/Open codes of the SQL types 0, 1, 2, 3 and 5, and back; -1 for others.
int32_t sq_xopen_of_sqltype(int32_t type);
int32_t sq_sqltype_of_xopen(int32_t code);
// DESCRIBE into the named system descriptor from the statement record's
// column descriptions; returns SQLCODE.
int32_t sq_describe_sysdesc(sqlcurs_t* c, const char* name, sqlthread_t* st);
// Frees a descriptor block with every area its items own (the thread's
// descriptors go with its SQL block).
void sq_desc_block_free(void* sqlda_block);

// The input of a statement on a collection variable must be a collection
// or row: 1, else -1825 reported and -1.
int32_t sq_curs_colltype_check(sqlcurs_t* c, const sqlda* in);
// The SQL type of a fixed-length-text host type code: none (-1).
int32_t sq_ecotype_sqltype(int32_t hosttype);
// Frees an output type list (with each item's ext_name and ext_owner) and
// returns a new zeroed one of n items, or null (n <= 0, or no memory).
sqlda_entry* sq_outtypes_alloc(sqlda_entry* list, int32_t count, int32_t n);

#ifdef __cplusplus
}  // extern "C"
#endif
