// Inner operations of dlsqlrt beside the installed sqlrt/locglue.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/locglue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converters made by the client load; null when the code sets agree. The
 * operating system's code set is that of the process's own locale
 * (LC_ALL, LC_CTYPE, LANG); the C locale takes file names as bytes. */
extern loc_cv_t* cv_client_to_db;
extern loc_cv_t* cv_db_to_client;
extern loc_cv_t* loc_conv_c2os;
extern loc_cv_t* loc_conv_os2c;

/* Category names of the loaded client locale, and whether each came from a
 * locale file. */
extern char loc_category_names[LOC_CAT_COUNT][LOC_CAT_NAME];
extern int32_t loc_category_file[LOC_CAT_COUNT];
/* 1 when NCX8BITFSYS is "1", 0 when it is "0", unchanged otherwise. */
extern int32_t loc_8bitfsys;

/* Names for the statement code and the server lookup: lower-cased in
 * place (-1 for a null name, os_lasterr -7); a sort comparison of two
 * database names (pointers to name pointers) by the client locale; and
 * adjacent equal names removed from a sorted array (the new count). */
int32_t loc_downshift(char* name);
int32_t loc_dbname_cmp(const void* a, const void* b);
int32_t loc_dbname_uniq(char** names, int32_t count);

/* Weekday names of the client locale, Sunday first, lower-cased: [0] full,
 * [1] abbreviated (the month and era lists are in sqlrt/connect.h). */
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

int32_t loc_cv_tobufrec(loc_cv_t* cv, const char* in, const int32_t* inlen, loc_bufrec_t* rec);

#ifdef __cplusplus
}  // extern "C"
#endif
