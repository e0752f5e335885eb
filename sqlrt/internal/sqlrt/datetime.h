// Inner operations of dlsqlrt beside the installed sqlrt/datetime.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/datetime.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal to the library.
int dtgetcurrent(dec_t* value);  // YEAR TO FRACTION(5), with the DBTODAY offset
int rdtaddinv(const dec_t* d, int dq, const dec_t* i, int iq, int negate, dec_t* out);
int invmuldec(intrvl_t* i, const dec_t* x, intrvl_t* out);
int invdivdec(intrvl_t* i, const dec_t* x, intrvl_t* out);
int invtocount(const dec_t* value, int qual, dec_t* count);
int invfromcount(const dec_t* count, dec_t* value, int qual);
int rdatetodt(int32_t date, dec_t* value, int qual);
int dtvalidate(const dec_t* value, int qual, int datetime);
int exresultlen(int left, int right, int op, int ltype, int rtype);
// Loads the thread's DBTODAY state when it is not known yet.
void dbtoday_load(void);

// Exported before, now inner (tests link dlsqlrt_inner).
// The qualifier check: 0, or -1268 (also recorded) for an invalid one.
SQLRT_API int chkqual(int interval, int qual);

#ifdef __cplusplus
}  // extern "C"
#endif
