// Shared pieces of the matchers and the expression operators.
#pragma once

#include <cstdint>

#include "sqlrt/export.h"
#include "sqlrt/valrec.h"

// Operator codes of the expression operators.
#define OP_NEG 24
#define OP_ISNULL 25
#define OP_NOTNULL 26
#define OP_EQ 44
#define OP_NE 45
#define OP_LE 46
#define OP_LT 47
#define OP_GE 48
#define OP_GT 49
#define OP_MATCHES 50
#define OP_NMATCHES 51
#define OP_LIKE 54
#define OP_NLIKE 55
#define OP_ADD 56
#define OP_SUB 57
#define OP_MUL 58
#define OP_DIV 59
#define OP_DAY 67
#define OP_MONTH 68
#define OP_YEAR 69

#define EX_E_DIVZERO (-1202)
#define EX_E_NOTCHAR (-1203)
#define EX_E_NOMEM (-1211)
#define EX_E_DTMUL (-1260)
#define EX_E_INVQUAL (-1266)
#define EX_E_DATEOVF (-1210)

extern "C" {
// The common type of two operands under an operator (low bytes only).
SQLRT_API int sqltype_common(int op, int a, int b);
}

namespace sqlrt::match {

// The byte matcher on counted texts (the text also ends at a NUL byte).
// `matches` selects MATCHES classes; `codeset` compares ranges by byte
// value instead of the locale's collation. A malformed escape is read as a
// literal and sets *escwarn.
SQLRT_API bool byte_match(const char* text, int32_t tl, const char* pat, int32_t pl, int anyrun,
                          int anyone, int esc, bool matches, bool codeset, bool* escwarn);

// The compiled matcher: the pattern compiled (and cached per thread) for
// the given operator, escape and collation mode, then matched. 0 and
// *result, or -202 (a character does not convert) or -1211.
SQLRT_API int compiled_match(const char* text, int32_t tl, const char* pat, int32_t pl,
                             int anyrun, int anyone, int esc, bool matches, bool collate,
                             int* result, bool* escwarn);

// The pattern's length without its trailing blanks, never below floor: a
// blank that the escape makes literal stays, with all before it (esc 0: no
// escape). The single-byte matchers take the pattern so trimmed.
SQLRT_API int32_t trimmed_pattern(const char* pat, int32_t pl, int32_t floor, int esc);

// Number of compilations done by this thread (tests of the cache).
SQLRT_API int64_t compile_count();

}  // namespace sqlrt::match
