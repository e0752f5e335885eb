// Inner operations of dlsqlrt beside the installed sqlrt/fmt.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/fmt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal: the picture engine over a decimal; money: the value is of the
// MONEY type.
int fmt_number(const dec_t* value, bool money, const char* picture, char* out);
// Internal: front symbol + number text (money decimal separator) + back
// symbol; out needs room for 2 * 28 + 4 * strlen(number) + 1 bytes.
void monwrap(const char* number, char* out);
// Internal: money text to plain numeric text (symbols, blanks and money
// thousands separators removed; money decimal separator made numeric).
// out needs room for 4 * length + 1 bytes (separators differ in length).
void monunwrap(const char* text, int32_t length, char* out);
// Internal: 0 when the format holds at most one conversion, else -1.
int monfmtcheck(const char* format);

#ifdef __cplusplus
}  // extern "C"
#endif
