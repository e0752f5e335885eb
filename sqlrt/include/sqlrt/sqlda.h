// The descriptor area that programs index directly: the header `sqlda` and
// its items `sqlda_entry`, and the host-variable conversions over an item.
// C and C++. Field order and widths are binding; pointers are native, so
// the sizes are 48 and 104 bytes here (40 and 68 with 32-bit pointers).
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/valrec.h"

typedef struct sqlda_entry sqlda_entry;
struct sqlda_entry {
  int16_t type;           // low byte the type code, SQ_DT_* flag bits above it
  int32_t length;         // DECIMAL and MONEY: precision << 8 plus scale
  char* data;
  int16_t* ind;           // -1 null, 0 present, positive: truncation length
  char* name;
  void* reserved1;
  int16_t ind_type;       // typed indicator instead of ind (-1 none)
  int16_t ind_length;
  char* ind_data;
  int32_t ext_id;
  char* ext_name;
  int16_t ext_name_len;
  int16_t ext_owner_len;
  int16_t source_type;
  char* ext_owner;
  int32_t source_id;
  int32_t reserved2;
  int32_t owned;          // SQ_DO_* areas the item frees
  int32_t reserved3;
};
SQLRT_STATIC_ASSERT(sizeof(sqlda_entry) == 104);

typedef struct sqlda sqlda;
struct sqlda {
  int16_t count;          // items in use
  sqlda_entry* items;
  char name[19];          // descriptor name as given to ALLOCATE
  int16_t allocated;      // items allocated
  char reserved[10];      // zero
};
SQLRT_STATIC_ASSERT(sizeof(sqlda) == 48);

// Type-word bits.
#define SQ_DT_NOTNULL 0x100
#define SQ_DT_DISTINCT 0x800
#define SQ_DT_MARKED 0x1000
#define SQ_DT_LVARCHAR 0x2000
#define SQ_DT_BOOLEAN 0x4000

// Areas an item owns.
#define SQ_DO_DATA 0x1
#define SQ_DO_INDDATA 0x2
#define SQ_DO_NAME 0x4
#define SQ_DO_OWNER 0x8
#define SQ_DO_EXTNAME 0x10

#ifdef __cplusplus
extern "C" {
#endif

// Builds a value record from a host variable and its indicator.
SQLRT_API int32_t _sqhostval(sqlda_entry* hv, valrec_t* v);
// Stores a value record into a host variable; the result is also the
// general block's error code.
SQLRT_API int32_t _sqvalhost(valrec_t* v, sqlda_entry* hv, int16_t* ind);
// Stores an indicator into a typed indicator variable; -456 when it does
// not fit.
SQLRT_API int32_t _sqindhost(int16_t ind, int32_t type, char* addr, int32_t len);

#ifdef __cplusplus
}  // extern "C"
#endif
