// The older statement record, descriptor, value record and host-variable
// list of programs built for the runtime's older interface, and the
// conversions between them and the current layouts (service18 to
// service29). A program converts before it calls a current entry and
// converts back after it. C and C++.
//
// The older layouts hold their pointers as native pointers, in their
// fields' order: sizes here are 152 (sqlcurs_old_t), 48 (sqlda_old), 56
// (sqlda_entry_old), 64 (valrec_old_t) and 16 (hostvar_old_t) bytes; with
// 32-bit pointers they were 88, 40, 28, 64 and 12.
#pragma once

#include <stdint.h>

#include "sqlrt/core.h"
#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/valrec.h"

// The older statement record; each field mirrors the sqlcurs_t field of
// the same meaning.
typedef struct sqlcurs_old_t sqlcurs_old_t;
struct sqlcurs_old_t {
  void* oc_link;
  int16_t oc_type;
  int16_t oc_id;
  uint16_t oc_flags;        // the low 16 bits of the record's flags
  int16_t oc_ncols;
  int16_t oc_nin;
  int16_t oc_nout;
  int16_t oc_nrows;
  int16_t oc_rowsize;
  int16_t oc_bufsize;       // low 16 bits of the buffer size
  sqlda_entry* oc_invals;
  sqlda_entry* oc_outvars;
  char** oc_text;
  void* oc_cols;
  char* oc_names;
  char* oc_buf;
  char* oc_bufpos;
  char* oc_name;
  int32_t oc_carried;
  int32_t oc_firstrow;
  int32_t oc_lastrow;
  void* oc_convdesc;
  int16_t oc_defopen;
  char* oc_saveddesc;
  void* oc_savedin;
  uint16_t oc_hiflags;      // OC_HI_* below
};
SQLRT_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(sqlcurs_old_t) == 152);

// The record's flags above the low 16 bits, as the older record keeps them.
#define OC_HI_REOPT 0x1       // 0x100000
#define OC_HI_SRVCLOSED 0x2   // 0x200000
#define OC_HI_CLOSED 0x4      // 0x10000
#define OC_HI_BYPREPARE 0x8   // 0x20000
#define OC_HI_SRVFREE 0x10    // 0x40000
#define OC_HI_DEFERRED 0x100  // 0x80000

// One older descriptor item.
typedef struct sqlda_entry_old sqlda_entry_old;
struct sqlda_entry_old {
  int16_t type;
  int16_t length;
  char* data;
  int16_t* ind;
  char* name;
  void* reserved;           // not converted
  int16_t ind_type;
  int16_t ind_length;
  char* ind_data;
};
SQLRT_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(sqlda_entry_old) == 56);

// The older descriptor: the header of sqlda over older items.
typedef struct sqlda_old sqlda_old;
struct sqlda_old {
  int16_t count;
  sqlda_entry_old* items;
  char name[19];
  int16_t allocated;        // the header's word
  char reserved[10];        // the last words
};
SQLRT_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(sqlda_old) == 48);

// The older value record: type, null indicator, length or qualifier and
// 56 bytes of value (a text's first word is its native pointer).
typedef struct valrec_old_t valrec_old_t;
struct valrec_old_t {
  int16_t vo_type;
  int16_t vo_ind;
  int16_t vo_len;
  union {
    int32_t vo_int;
    char* vo_ptr;
    double vo_double;
    unsigned char vo_bytes[56];
  } vo;
};
SQLRT_STATIC_ASSERT(sizeof(valrec_old_t) == 64);

// An older host-variable list entry; a list ends with an entry whose
// first two 16-bit words are both 0.
typedef struct hostvar_old_t hostvar_old_t;
struct hostvar_old_t {
  void* ho_addr;
  int16_t ho_w1;
  int16_t ho_w2;
  int16_t ho_w3;
  int16_t ho_w4;
};
SQLRT_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(hostvar_old_t) == 16);

// The current host-variable list entry (the third word widened).
typedef struct hostvar_t hostvar_t;
struct hostvar_t {
  void* hv_addr;
  int16_t hv_w1;
  int16_t hv_w2;
  int32_t hv_w3;
  int16_t hv_w4;
  int16_t hv_spare1;        // zero
  int32_t hv_spare2;        // zero
};
SQLRT_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(hostvar_t) == 24);

#ifdef __cplusplus
extern "C" {
#endif

// The record's older copy: made zeroed and paired with the record on the
// first call, filled from the record on every call; null without thread
// state, for a null record, or with -406.
SQLRT_API sqlcurs_old_t* service18(sqlcurs_t* rec);
// Fills an older copy from a record.
SQLRT_API void service26(sqlcurs_t* rec, sqlcurs_old_t* old);
// The record paired with an older copy, or a new zeroed one (*isnew 1),
// filled from the older copy; null with -406.
SQLRT_API sqlcurs_t* service23(sqlcurs_old_t* old, int32_t* isnew);
// The record paired with an older copy, or null.
SQLRT_API sqlcurs_t* service29(sqlcurs_old_t* old);
// After a call: copies the record back into the older copy unless the
// call freed the record, frees a record service23 made when asked, and
// returns the thread's statement flag word as the call left it (0x10: the
// record was freed), then clears that flag.
SQLRT_API int32_t service20(sqlcurs_old_t* old, sqlcurs_t* rec, int32_t freerec, sqlthread_t* st);
// A new sqlda converted from an older descriptor (its items marked as a
// converted copy and kept in the thread's input or output slot); null
// with -406.
SQLRT_API sqlda* service22(sqlda_old* old, int32_t input, sqlthread_t* st);
// A new item array converted from `count` older items, marked and kept as
// by service22; null with -406.
SQLRT_API sqlda_entry* service24(sqlda_entry_old* old, int32_t count, int32_t input, sqlthread_t* st);
// Fills an older descriptor from a current one, into a new array of count
// older items when `alloc` is set (-406 and -1 when it cannot be had); 0.
SQLRT_API int32_t service27(sqlda* da, sqlda_old* old, int32_t alloc);
// One item into the older layout.
SQLRT_API void service25(sqlda_entry* e, sqlda_entry_old* old);
// Ends a converted descriptor: copies its values back into the older one
// when asked, frees its items unless a record keeps them, frees the header
// and clears the thread's slot.
SQLRT_API void service19(sqlda* da, sqlda_old* old, int32_t input, int32_t copyback, sqlthread_t* st);
// A new array of `count` value records from older ones; null with -406.
SQLRT_API valrec_t* service21(valrec_old_t* old, int32_t count);
// A new host-variable list (one zeroed entry more ends it) from an older
// one, in *out; 0, or -1 with -406.
SQLRT_API int32_t service28(hostvar_old_t* old, hostvar_t** out);

#ifdef __cplusplus
}  // extern "C"
#endif
