// Value lists of the statements on collection and row variables: the items
// a program's preprocessor builds from a VALUES list or a SET clause, their
// binding to input host variables, their checks against a type descriptor,
// their packing into elements, and the fetch of an element or a row into
// output host variables.
#pragma once

#include <stdint.h>

#include "sqlrt/coll.h"
#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"

// One value item. A list ends with an item whose ci_type, ci_len and
// ci_value are all zero.
typedef struct collitem_t collitem_t;
struct collitem_t {
  char* ci_value;      // the value's bytes; for 23 and 123 (and nested items
                       // without ci_literal) a collvar_t
  int16_t ci_type;     // SQL type, 123 a row host variable, or a marker below
  int16_t ci_len;
  int16_t ci_qual;     // qualifier of a DATETIME or INTERVAL given as text
  int16_t ci_literal;  // 1: text to convert; on 19-22: opens a constructor
};

// The collection arguments that a program hands to sqli_prep, sqli_stmt
// and sqli_slct with their collection flag set (the statement is on a
// collection or row host variable): the statement's value items, its
// field-name list, the cursor of an UPDATE or DELETE at the current
// element, and the insert position. The statement type is sqli_prep's
// collection value and sqli_stmt's type word; the variable is the first
// input host variable.
typedef struct collargs_t collargs_t;
struct collargs_t {
  collitem_t* ca_items;          // ended by an all-zero item; may be null
  const char* ca_names;          // 150-byte slots; may be null
  struct sqlcurs_t* ca_cursor;   // may be null
  int32_t ca_position;           // 0: at the end
};

#define CI_CLOSE (-1)        // closes the innermost constructor
#define CI_NULL (-2)         // a null value
#define CI_PLACEHOLDER (-3)  // the next input host variable
#define CI_SEPARATOR (-4)    // the next value goes to the next field or element
#define CI_GROUP (-5)        // in front of a ROW constructor in a collection

// Field-name lists: slots of 150 bytes, ended by a slot whose first byte is 0.
#define COLL_NAME_SLOT 150
// Constructors nest at most this deep (as the type text does).
#define COLL_MAX_NESTING 64

#define CL_E_NOCOLLREC (-1814)
#define CL_E_NODESC (-1815)
#define CL_E_NONAME (-1816)
#define CL_E_MISMATCH (-1818)
#define CL_E_TOOMANY (-1819)

// The values packed by one operation, released as a whole.
typedef struct collpack_t collpack_t;

#ifdef __cplusplus
extern "C" {
#endif

// Collection variables of a program: a new record (with a descriptor built
// from 84-byte entries ending with one whose seqno is 0, or none) into *var,
// and its release (a server copy is released on the server, request 105).
// Both return SQLCODE.
SQLRT_API int32_t dlx_cl_alloc(collvar_t** var, colltypeentry_t* fields);
SQLRT_API int32_t dlx_cl_dealloc(collvar_t** var);

#ifdef __cplusplus
}  // extern "C"
#endif
