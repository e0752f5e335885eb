// Client collection and row variables: the record, its type descriptor, the
// packed element area, nested descriptors, element hashes and the wire form
// of a whole collection value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/valrec.h"

typedef struct collvar_t collvar_t;

// A position on a collection (owned by the program or a statement cursor).
typedef struct changelog_t changelog_t;
typedef struct collcursor_t collcursor_t;
struct collcursor_t {
  int32_t cc_pos;          // element number, 0 before the first
  char* cc_data;           // last packed element passed (fixed: bytes; variable: offset word)
  char* cc_elembuf;        // statement cursor's element buffer; not used here
  collvar_t* cc_coll;
  changelog_t* cc_log;     // entry stood on (cc_run 0) or after which the run begins
  int16_t cc_flags;        // 0x4 just deleted; 0x2 delete allowed after a delete
  collcursor_t* cc_next;
  int32_t cc_run;          // number within the run of packed elements after cc_log
};
#define CC_DELETED 0x4
#define CC_DELETEOK 0x2

// One change-log entry; the element's bytes follow it, 8-byte aligned.
struct changelog_t {
  int32_t ch_rownum;
  char ch_modtype;         // 'I', 'U', 'D'
  char* ch_newrow;
  int32_t ch_newrowlen;
  int32_t ch_flag;         // 1: stands for an element of the packed area
  changelog_t* ch_next;
};
SQLRT_STATIC_ASSERT(sizeof(changelog_t) % 8 == 0);
#define CHANGELOG_WITH_DATA 1
#define CSEEK_SET 0
#define CSEEK_CUR 1
#define CSEEK_END 2

// One entry of a type descriptor (84 bytes, also the wire entry's layout).
typedef struct colltypeentry_t colltypeentry_t;
struct colltypeentry_t {
  int16_t seqno;
  int16_t level_no;
  int16_t parent_no;
  int16_t fieldnmlen;
  char fieldname[18];
  int16_t field_no;
  int16_t type;
  int16_t length;
  int32_t xid;
  uint16_t flags;        // 0x8000 element held in the aligned descriptor form
  int16_t xtype_nm_len;
  char xtype_name[18];
  int16_t xtype_owner_len;
  char xtype_owner_name[18];
  int16_t align;
  int32_t srctype;
};
SQLRT_STATIC_ASSERT(sizeof(colltypeentry_t) == 84);
SQLRT_STATIC_ASSERT(offsetof(colltypeentry_t, xid) == 32 && offsetof(colltypeentry_t, srctype) == 80);

typedef struct colltypeinfo_t colltypeinfo_t;
struct colltypeinfo_t {
  char header[132];      // not used here; zero in descriptors built here
  int32_t type_id;
  int16_t type_code;
  char type_name[18];
  int16_t nfields;
  int16_t pad;
  colltypeentry_t entries[1];  // nfields entries
};
SQLRT_STATIC_ASSERT(offsetof(colltypeinfo_t, entries) == 160);
#define COLLTI_SIZE(n) (offsetof(colltypeinfo_t, entries) + 84u * (size_t)(n))

// The collection variable. Native pointers: 96 bytes on x86-64 (the
// valrec_t union keeps room for it, its flag word at offset 32).
struct collvar_t {
  uint32_t cl_magic;           // 0xdbdbdbdb
  int32_t cl_handle;           // server copy, 0 none
  collcursor_t* cl_curs;       // first open position
  int32_t cl_len;              // logical byte length
  int32_t cl_cardinality;
  int16_t cl_isfixed;
  int16_t cl_pad1;
  int32_t cl_elsize;
  uint32_t cl_flags;
  changelog_t* cl_lastlog;
  changelog_t* cl_log;
  char* cl_data;               // packed area, 8-byte aligned
  uint32_t cl_hashvalue;
  int32_t cl_datalen;
  int16_t cl_typed;
  int16_t cl_pad2;
  int32_t cl_typelen;          // 84 * entries + 164
  colltypeinfo_t* cl_svr_typeinfo;
  colltypeinfo_t* cl_typeinfo;
};
SQLRT_STATIC_ASSERT(sizeof(collvar_t) == 96 && offsetof(collvar_t, cl_flags) == 32);
SQLRT_STATIC_ASSERT(sizeof(collvar_t) <= VALREC_COLLVAR_SIZE &&
              offsetof(collvar_t, cl_flags) == VALREC_COLL_FLAGS);

#define COLL_MAGIC 0xdbdbdbdbu
#define COLL_ISNULL 0x4u
#define COLL_NESTED2 0x10u
#define COLL_NESTED10 0x20u
#define COLL_NEXTONLY 0x40u
#define COLL_OWNTYPES 0x1000000u
#define COLL_OWNDATA 0x2000000u
#define COLL_SHIFTED 0x4000000u
#define COLL_SVRNULL 0x80000000u

// Nested descriptor: 2-byte length, null byte, padding to an 8-byte
// aligned header (flags, hash), then the data or a native pointer. The
// reference form in an aligned buffer takes 24 bytes (a native pointer).
#define COLL_REF_SIZE 24
#define COLL_NULL_ELEM_SIZE 3

// Error numbers.
#define CL_E_NOMEM (-837)
#define CL_E_CARD (-1814)
#define CL_E_TYPES (-9602)
#define CL_E_FOUND (-9874)
#define CL_E_FLAGS (-9875)
#define CL_E_NOENTRY (-9969)
#define CL_E_NOTROW (-9972)
#define CL_E_ISNULL (-9976)
#define CL_E_HASH (-9977)
#define CL_E_OPENPOS (-9984)
#define CL_E_NEXTONLY (-9944)
#define CL_E_ELSIZE (-9973)
#define CL_E_ROWDEL (-9974)
#define CL_E_NULLINS (-9978)
#define CL_E_NULLUPD (-9979)
#define CL_E_NOTLIST (-9980)
#define CL_E_POSDEL (-9981)
#define CL_E_POSUPD (-9982)
#define CL_E_DELETED (-9983)
#define CL_E_ISOPEN (-9987)
#define CL_E_NOEND (-9986)
#define CL_E_ROWCOUNT (-9989)

#ifdef __cplusplus
extern "C" {
#endif

SQLRT_API int dlx_coll_init(collvar_t* coll, colltypeinfo_t* ti, int typed, char* data,
                            int32_t datalen);
SQLRT_API int dlx_coll_free(collvar_t* coll);
SQLRT_API int dlx_cl_card(collvar_t* coll, int* isnull);
SQLRT_API int dlx_coll_put_coll(collvar_t* coll, char* desc);
SQLRT_API void dlx_coll_set_nested_coll(collvar_t* coll, char* buf);
SQLRT_API int dlx_coll_elem_type(collvar_t* coll);
SQLRT_API int dlx_coll_elem_len(collvar_t* coll);
SQLRT_API int dlx_coll_elem_typeinfo(collvar_t* coll, colltypeinfo_t** ti, int n);
SQLRT_API int dlx_cltypetostr(colltypeinfo_t* ti, int long_lvarchar, char** out);
SQLRT_API int dlx_coll_tuple(collvar_t* coll);

// Positions and element changes. Results: 0, 100 (no element there) or a
// negative error number.
SQLRT_API int dlx_coll_open(collvar_t* coll, collcursor_t* pos);
SQLRT_API int dlx_coll_close(collvar_t* coll, collcursor_t* pos);
SQLRT_API int dlx_coll_next(collvar_t* coll, collcursor_t* pos, char* elem, int32_t* len);
SQLRT_API int dlx_coll_pos(collvar_t* coll, collcursor_t* pos, int32_t n);
SQLRT_API int dlx_coll_insert(collvar_t* coll, char* elem, int32_t len, int32_t where);
SQLRT_API int dlx_coll_update(collvar_t* coll, collcursor_t* pos, char* elem, int32_t len);
SQLRT_API int dlx_coll_delete(collvar_t* coll, collcursor_t* pos, int all);

// Copy of a packed record into dst (dst keeps its handle and descriptors).
SQLRT_API int dlx_coll_copy(collvar_t* dst, collvar_t* src);

#ifdef __cplusplus
}  // extern "C"
#endif
