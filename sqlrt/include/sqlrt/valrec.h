// The typed value record through which every fetched column and every host
// variable passes, its conversions to scalar targets, the packed column
// forms and display text, and the host-variable conversions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/datetime.h"
#include "sqlrt/decimal.h"
#include "sqlrt/export.h"
#include "sqlrt/int8.h"

// The 56-byte descriptor of a BYTE or TEXT value: two shorts, seven longs,
// four shorts, four longs. Only its null flag is read here (bit 0x1).
typedef struct tblob_t tblob_t;
struct tblob_t {
  int16_t tb_fd;
  int16_t tb_flags;       // 0x1 null
  int32_t tb_long[7];
  int16_t tb_short[4];
  int32_t tb_tail[4];
};
SQLRT_STATIC_ASSERT(sizeof(tblob_t) == 56);
#define TB_NULL 0x1

// The host locator of a BYTE or TEXT value (native pointers).
typedef struct loc_t loc_t;
struct loc_t {
  int16_t loc_loctype;            // 1 memory, 2 named file, 3 open file, 4 functions
  union {
    int32_t lc_bufsize;           // memory: buffer size, -1 runtime-allocated
    char* lc_fname;               // named file
  } loc_u;
  char* loc_buffer;
  int32_t loc_position;
  int32_t loc_mflags;
  int32_t loc_indicator;          // -1 null
  int32_t loc_type;               // 11 BYTE, 12 TEXT
  int32_t loc_size;
  int32_t loc_status;
  int32_t loc_user;
  int32_t loc_xfercount;
  void* loc_open;
  void* loc_close;
  void* loc_read;
  void* loc_write;
  int32_t loc_oflags;
};

// A variable-length host value.
typedef struct dlx_var_t dlx_var_t;
struct dlx_var_t {
  int16_t dv_flags;   // 0x1 buffer allocated by the runtime, 0x2 null
  int32_t dv_len;     // data length
  int32_t dv_size;    // allocated size
  char* dv_data;
};
#define DV_RTALLOC 0x1
#define DV_NULL 0x2

// The client collection variable of collection and row values. Its layout
// comes with the collection descriptors; the record keeps room for it.
#define VALREC_COLLVAR_SIZE 96
#define VALREC_COLL_FLAGS 32  // offset of its 32-bit flag word (0x4 null)

typedef struct valrec_text valrec_text;
struct valrec_text {
  char* data;       // not owned
  int32_t len;      // byte length
  int16_t flags;    // VT_* below
  int16_t align;    // alignment (row packing)
};
#define VT_LITERAL 0x10  // a DATETIME or INTERVAL literal of the record's qualifier
#define VT_NULFILL 0x20  // fixed-length packed output is NUL filled

typedef struct valrec_t valrec_t;
struct valrec_t {
  int16_t v_type;       // SQL type code with its flags; 116 for a host file name
  int16_t v_ind;        // negative: null
  int32_t v_xid;        // extended type id (1 character-like, 5 truth-like)
  int16_t v_qual;       // precision * 256 + scale, a qualifier or a precision code
  char v_reserved[6];
  union {
    int32_t v_int;
    double v_double;
    float v_float;
    dec_t v_dec;
    dlx_int8_t v_int8;
    valrec_text v_text;
    tblob_t v_blob;
    loc_t* v_loc;
    unsigned char v_coll[VALREC_COLLVAR_SIZE];  // bit 0x4 of its 32-bit flags: null
  } v;
};
SQLRT_STATIC_ASSERT(offsetof(valrec_t, v_ind) == 2 && offsetof(valrec_t, v_xid) == 4);
SQLRT_STATIC_ASSERT(offsetof(valrec_t, v_qual) == 8 && offsetof(valrec_t, v) == 16);

// Precision codes of numbers built from host or packed data.
#define VQ_SMALLINT 0x0500
#define VQ_INTEGER 0x0A00
#define VQ_FLOAT 0x10FF
#define VQ_SMALLFLOAT 0x08FF
#define VQ_INT8 0x1300

// Error numbers of the conversions.
#define VC_E_NOMEM (-406)
#define VC_E_BLOB (-608)
#define VC_E_DATERANGE (-1210)
#define VC_E_NOTNUM (-1213)
#define VC_E_SMALLINT (-1214)
#define VC_E_INTEGER (-1215)
#define VC_E_EXPONENT (-1216)
#define VC_E_FLOAT (-1223)
#define VC_E_PREC (-1226)
#define VC_E_NOCONV (-1260)
#define VC_E_WIDTH (-1207)
#define VC_E_SMFLOAT (-1222)
#define VC_E_NONULL (-1225)
#define VC_E_NOPACK (-1284)
#define VC_E_COLL (-9602)
#define VC_E_HOSTSHORT (-1235)
#define VC_E_NOTBLOB (-1269)
#define VC_E_OPAQUESMALL (-1821)
#define VC_E_VARMEM (-837)

#ifdef __cplusplus
extern "C" {
#endif

// Scalar conversions; the error is in the per-thread general block.
SQLRT_API int toint(valrec_t* v);
SQLRT_API int32_t tolong(valrec_t* v);
SQLRT_API int32_t todate(valrec_t* v);
SQLRT_API double todblnull(valrec_t* v, int16_t* isnull);
SQLRT_API int todecimal(valrec_t* v, dec_t* out);
SQLRT_API int chkprec(dec_t* v, int len);
SQLRT_API int todatetime(valrec_t* v, dtime_t* out, int qual);
SQLRT_API int tointerval(valrec_t* v, intrvl_t* out, int qual);
SQLRT_API int nullblobval(valrec_t* v, int type);
SQLRT_API int rstod(const char* text, double* out);
SQLRT_API int rstoi(const char* text, int* out);
SQLRT_API int rstol(const char* text, int32_t* out);

// Packed column forms and display text.
SQLRT_API int rdataval(const char* data, int type, int len, valrec_t* v);
SQLRT_API int rvaldata(valrec_t* v, char* data, int type, int len);
SQLRT_API int rdatastr(const char* data, int type, int len, char* text, int width, int left);
// Display text of a record in a field of `width` (0: unbounded and
// terminated; the caller gives room for the whole text).
SQLRT_API int rvalstr(valrec_t* v, char* text, int width, int left);

// Host variables.
SQLRT_API int rcvarval(void* var, int code, valrec_t* v, int len, int16_t* ind);
// Stores a record into a host variable. For the character hosts (100, 109,
// 114, 119) a length of 0 means that the caller guarantees room for the
// whole text and its terminator; every other length bounds what is written.
SQLRT_API int rvalcvar(valrec_t* v, void* var, int code, int len, int16_t* ind);

// Number pictures on a value record.
SQLRT_API int rfmtnum(valrec_t* v, const char* picture, char* out);

// The descriptor of a BYTE or TEXT value in its 56-byte wire form.
SQLRT_API void tblobstore(const tblob_t* b, char* area);
SQLRT_API void tblobload(tblob_t* b, const char* area);

#ifdef __cplusplus
}  // extern "C"
#endif
