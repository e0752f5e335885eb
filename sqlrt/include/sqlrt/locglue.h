/* Locale and code-set glue of the SQL runtime: the process's client and
 * database locales, the converters between the client, database and
 * operating-system code sets, and string conversion through a converter.
 * A null converter means the two code sets agree: conversions then copy. */
#ifndef SQLRT_LOCGLUE_H
#define SQLRT_LOCGLUE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Errors of the locale glue (texts in the runtime's message file). */
#define LOC_E_NOLOAD (-23101)  /* the locale cannot be loaded */
#define LOC_E_LIBMEM (-23102)  /* locale library memory failure */
#define LOC_E_ILSEQ (-23103)   /* illegal or incomplete input sequence */
#define LOC_E_CVOPEN (-23104)  /* a conversion object cannot be opened */
#define LOC_E_CTYPE0 (-23109)  /* LC_CTYPE names no locale */
#define LOC_E_LIBARG (-23110)  /* locale library argument error */
#define LOC_E_KIND (-23111)    /* unknown load kind */
#define LOC_E_CVARG (-23112)   /* bad argument to a conversion */
#define LOC_E_CVFAIL (-23113)  /* other conversion failure */
#define LOC_E_LIBBUSY (-23115) /* locale library resource failure */

struct nc_cv; /* a converter of the locale library */
typedef struct nc_cv loc_cv_t;

/* Locale categories (CTYPE, COLLATE, NUMERIC, MONETARY, TIME, MESSAGES)
 * and the longest name kept for one. */
#define LOC_CAT_COUNT 6
#define LOC_CAT_NAME 37

/* Class bits of the runtime's class table beyond upper (1), lower (2),
 * digit (4) and white space (8). */
#define SQ_CT_PUNCT 0x10
#define SQ_CT_CNTRL 0x20
#define SQ_CT_HEXLETTER 0x40
#define SQ_CT_PRINT 0x80

/* A list of names of the client locale (days, months, eras). */
typedef struct loc_namelist loc_namelist;

typedef struct loc_bufrec_t {
  int32_t capacity;
  char* text;
} loc_bufrec_t;

/* Exports for programs. Code sets are client names ("1252", "8859-1",
 * "sjis", "ujis", "utf8") or iconv names. */
SQLRT_API int32_t dlx_nc_init(void);
/* Converts *incount bytes at *in into *outspace bytes at *out, advancing
 * both; 0, the locale library's positive status on failure, or -1 with
 * status 8 when no converter can be had. `state` is unused (may be null):
 * each call starts and ends in the initial shift state. */
SQLRT_API int32_t dlx_nc_cv_mconv(void* state, char** out, int32_t* outspace,
                                  const char* outcs, const char** in, int32_t* incount,
                                  const char* incs);
SQLRT_API int32_t dlx_nc_cv_outbuflen(const char* outcs, const char* incs, int32_t inbytes);
SQLRT_API int32_t dlx_nc_conv_needed(const char* incs, const char* outcs);
SQLRT_API int32_t dlx_nc_cv_sb2sb_table(const char* outcs, const char* incs,
                                        const unsigned char** table);

/* The runtime's functions as the locale library is given them. */
typedef struct cl_ext_date {
  int16_t month, day, year;
} cl_ext_date;
SQLRT_API int32_t cl_ext_errno(int32_t value);
SQLRT_API char* cl_ext_getenv(const char* name);
SQLRT_API void* cl_ext_malloc(size_t size);
SQLRT_API void cl_ext_free(void* p);
SQLRT_API FILE* cl_ext_fopen(const char* path, const char* mode);
SQLRT_API int32_t cl_ext_fclose(FILE* f);
SQLRT_API int32_t cl_ext_fgetc(FILE* f);
SQLRT_API int32_t cl_ext_getc(FILE* f);
SQLRT_API int32_t cl_ext_ungetc(int32_t c, FILE* f);
SQLRT_API char* cl_ext_fgets(char* buf, int32_t size, FILE* f);
SQLRT_API size_t cl_ext_fwrite(const void* p, size_t size, size_t n, FILE* f);
/* The stream's end-of-file (16) and error (32) bits. */
SQLRT_API int32_t cl_ext_feof(FILE* f);
SQLRT_API int32_t cl_ext_ferror(FILE* f);
SQLRT_API int32_t cl_ext_currdate(struct cl_ext_date* d);
/* Twelve words: 0, seconds, minutes, hours, day of month, month, years
 * since 1900, day of week, day of year, summer-time flag, 0, 0. */
SQLRT_API int32_t cl_ext_currtime(int32_t* words);

#ifdef __cplusplus
}
#endif

#endif
