// SQL and host type codes: names, display widths, memory sizes, alignment,
// keywords and null forms.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Base SQL types (low byte of a SQL type code).
enum sqlrt_sqltype {
  SQLT_CHAR = 0, SQLT_SMALLINT = 1, SQLT_INTEGER = 2, SQLT_FLOAT = 3, SQLT_SMALLFLOAT = 4,
  SQLT_DECIMAL = 5, SQLT_SERIAL = 6, SQLT_DATE = 7, SQLT_MONEY = 8, SQLT_NULL = 9,
  SQLT_DATETIME = 10, SQLT_BYTE = 11, SQLT_TEXT = 12, SQLT_VARCHAR = 13, SQLT_INTERVAL = 14,
  SQLT_NCHAR = 15, SQLT_NVARCHAR = 16, SQLT_INT8 = 17, SQLT_SERIAL8 = 18, SQLT_SET = 19,
  SQLT_MULTISET = 20, SQLT_LIST = 21, SQLT_ROW = 22, SQLT_COLLECTION = 23,
  SQLT_UDTVAR = 40, SQLT_UDTFIXED = 41, SQLT_LVARCHAR = 43, SQLT_SENDRECV = 44,
  SQLT_BOOLEAN = 45, SQLT_IMPEXP = 46, SQLT_IMPEXPBIN = 47
};
typedef enum sqlrt_sqltype sqlrt_sqltype;

// Flags in the high byte of a SQL type code.
#define SQLT_F_NONULL 0x100   /* the packing target does not accept null */
#define SQLT_F_CHARLIKE 0x2000 /* opaque value holding character data */
#define SQLT_F_BOOLLIKE 0x4000 /* opaque value holding a truth value */

// Host type codes of embedded-SQL host variables.
enum sqlrt_hosttype {
  host_char = 100, host_short = 101, host_int = 102, host_long = 103, host_float = 104,
  host_double = 105, host_decimal = 107, host_fixchar = 108, host_string = 109,
  host_date = 110, host_money = 111, host_datetime = 112, host_locator = 113,
  host_varchar = 114, host_interval = 115, host_file = 116, host_int8 = 117,
  host_collection = 118, host_lvarchar = 119, host_fixbinary = 120, host_varbinary = 121,
  host_boolean = 122, host_row = 123, host_lvarcharptr = 124
};
typedef enum sqlrt_hosttype sqlrt_hosttype;

// Property flags of base types (sqltype_props).
#define SQLT_P_CHAR 0x1
#define SQLT_P_SMINT 0x2
#define SQLT_P_INT 0x4
#define SQLT_P_FLOAT 0x8
#define SQLT_P_MONEY 0x10
#define SQLT_P_DATE 0x20
#define SQLT_P_DECIMAL 0x40
#define SQLT_P_DATETIME 0x80
#define SQLT_P_INTERVAL 0x100
#define SQLT_P_SMFLOAT 0x200
#define SQLT_P_NCHAR 0x400
#define SQLT_P_INT8 0x800

SQLRT_API int rtosqltype(int code);
SQLRT_API int rtoctype(int code);
SQLRT_API const char* rtypname(int type);
SQLRT_API int rtypwidth(int type, int length);
SQLRT_API int rtypmsize(int type, int length);
SQLRT_API int rtypalign(int offset, int type);
SQLRT_API int rsetnull(int code, char* variable);
SQLRT_API int risnull(int code, const char* variable);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
namespace sqlrt::typeinfo {
// Property flags of the base type of a SQL type code; 0 outside 0..49.
SQLRT_API uint32_t props(int type);
}  // namespace sqlrt::typeinfo
#endif
