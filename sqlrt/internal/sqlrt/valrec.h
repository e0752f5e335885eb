// Inner operations of dlsqlrt beside the installed sqlrt/valrec.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/valrec.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal to the library.
int tomoney(valrec_t* v, dec_t* out);
int toint8(valrec_t* v, dlx_int8_t* out);
double todbl(valrec_t* v);
int toboolean(valrec_t* v, unsigned char* out);
int nullcollval(valrec_t* v, int type);
int value_to_host(valrec_t* v, char* data, int type, int len, int decl, int decl_type,
                  int decllen);
int sqltype_length(int declflag, int decl_type, int type, int decllen, int len, int qual,
                   int* stored);
// Indicator-length and aligned forms of a record's data.
void ldvardata(const char* in, int ignored, valrec_t* v);
void stalignedval(const valrec_t* v, char* area);
int valpadding(const valrec_t* v, const char* area);
// The remainder of two values as an INT8 record (a zero divisor -647).
int int8modval(valrec_t* a, valrec_t* b, valrec_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif
