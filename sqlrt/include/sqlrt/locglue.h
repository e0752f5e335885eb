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

/* Converters made by the client load; null when the code sets agree. The
 * operating system's code set is that of the process's own locale
 * (LC_ALL, LC_CTYPE, LANG); the C locale takes file names as bytes. */
extern loc_cv_t* cv_client_to_db;
extern loc_cv_t* cv_db_to_client;
extern loc_cv_t* loc_conv_c2os;
extern loc_cv_t* loc_conv_os2c;

/* Category names (CTYPE, COLLATE, NUMERIC, MONETARY, TIME, MESSAGES) of
 * the loaded client locale, and whether each came from a locale file. */
#define LOC_CAT_COUNT 6
#define LOC_CAT_NAME 37
extern char loc_category_names[LOC_CAT_COUNT][LOC_CAT_NAME];
extern int32_t loc_category_file[LOC_CAT_COUNT];
/* 1 when NCX8BITFSYS is "1", 0 when it is "0", unchanged otherwise. */
extern int32_t loc_8bitfsys;

/* Class bits of the runtime's class table beyond upper (1), lower (2),
 * digit (4) and white space (8). */
#define SQ_CT_PUNCT 0x10
#define SQ_CT_CNTRL 0x20
#define SQ_CT_HEXLETTER 0x40
#define SQ_CT_PRINT 0x80

/* Names for the statement code and the server lookup: lower-cased in
 * place (-1 for a null name, os_lasterr -7); a sort comparison of two
 * database names (pointers to name pointers) by the client locale; and
 * adjacent equal names removed from a sorted array (the new count). */
int32_t loc_downshift(char* name);
int32_t loc_dbname_cmp(const void* a, const void* b);
int32_t loc_dbname_uniq(char** names, int32_t count);

/* Weekday names of the client locale, Sunday first, lower-cased: [0] full,
 * [1] abbreviated (the month and era lists are in sqlrt/connect.h). */
typedef struct loc_namelist loc_namelist;
extern loc_namelist* loc_day_names[2];

/* DBNLS: 1 or 2 when exactly "1" or "2", else 0. */
int32_t dbnls_mode(void);

/* Loads the locale of a kind (1, the client, is the only kind); 0 or an
 * error. loc_unload frees everything the load made. */
int32_t loc_load(int32_t kind);
void loc_unload(void);
/* The locale library's status mapped to the glue's error. */
int32_t loc_map_status(int32_t status);

/* String conversion through a converter. A length of null means a
 * terminated string (the terminator is converted and counted). Failures
 * set the general block's conversion error and return -1. */
int32_t loc_cv_tobuf(loc_cv_t* cv, const char* in, const int32_t* inlen, char* out,
                     int32_t outsize, int32_t* truncated);
int32_t loc_cv_inplace(loc_cv_t* cv, char* text, const int32_t* len, int32_t maxsize,
                       int32_t* truncated);
int32_t loc_cv_alloc(loc_cv_t* cv, const char* in, const int32_t* inlen, char** out);
int32_t loc_cv_outlen(loc_cv_t* cv, int32_t len);
int32_t loc_cv_length(loc_cv_t* cv, const char* in, const int32_t* inlen);
typedef struct loc_bufrec_t {
  int32_t capacity;
  char* text;
} loc_bufrec_t;
int32_t loc_cv_tobufrec(loc_cv_t* cv, const char* in, const int32_t* inlen, loc_bufrec_t* rec);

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
