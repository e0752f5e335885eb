// Pattern matching (MATCHES, LIKE, wildcard texts) and the expression
// operators on value records. Truth values are SMALLINT records holding 0
// or 1, with a negative indicator for unknown.
#pragma once

#include "sqlrt/export.h"
#include "sqlrt/valrec.h"

#ifdef __cplusplus
extern "C" {
#endif

// MATCHES (50), NOT MATCHES (51), LIKE (54), NOT LIKE (55) with an escape
// character. A malformed escape (one followed by anything but the escape,
// a wildcard or, for MATCHES, a bracket) is read as a literal in every
// matcher and sets the escape warning flag of the thread.
SQLRT_API int exescmatch(int op, valrec_t* text, valrec_t* pat, valrec_t* res, int esc);
SQLRT_API int exescmatches(valrec_t* text, valrec_t* pat, valrec_t* res, int esc);
SQLRT_API int exescnmatches(valrec_t* text, valrec_t* pat, valrec_t* res, int esc);
SQLRT_API int exesclike(valrec_t* text, valrec_t* pat, valrec_t* res, int esc);
SQLRT_API int exescnlike(valrec_t* text, valrec_t* pat, valrec_t* res, int esc);
// 1 match, 0 no match, -1 failure; escape \, classes when anyrun is '*'.
SQLRT_API int rwildmatch(const char* text, const char* pat, int anyrun, int anyone);

SQLRT_API int excmp(int op, valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int excmpeq(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int excmpne(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int excmple(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int excmplt(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int excmpge(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int excmpgt(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int exnull(valrec_t* v, valrec_t* r, int op);
SQLRT_API int exisnull(valrec_t* v, valrec_t* r);
SQLRT_API int exnotnull(valrec_t* v, valrec_t* r);
SQLRT_API void exand(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API void exor(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API void exnot(valrec_t* a, valrec_t* r);
SQLRT_API valrec_t* cvtosmint(valrec_t* v);
SQLRT_API int exneg(valrec_t* a, valrec_t* r);
SQLRT_API int exadd(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int exsub(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int exmul(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int exdiv(valrec_t* a, valrec_t* b, valrec_t* r);
SQLRT_API int exxmdy(int op, valrec_t* v, valrec_t* r);
SQLRT_API int exxmdy_d(valrec_t* v, valrec_t* r);
SQLRT_API int exxmdy_m(valrec_t* v, valrec_t* r);
SQLRT_API int exxmdy_y(valrec_t* v, valrec_t* r);
SQLRT_API int extodate(valrec_t* v, valrec_t* r);
SQLRT_API int exwkday(valrec_t* v, valrec_t* r);
SQLRT_API int exmdy(valrec_t* m, valrec_t* d, valrec_t* y, valrec_t* r);
SQLRT_API int exextend(valrec_t* v, valrec_t* q, valrec_t* r);
SQLRT_API int exunits(valrec_t* n, valrec_t* q, valrec_t* r);
SQLRT_API int excurrent(valrec_t* q, valrec_t* r);

#ifdef __cplusplus
}  // extern "C"
#endif
