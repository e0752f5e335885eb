// ed-style regular expressions compiled into a small byte program, and a
// case-insensitive substring search.
#pragma once

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Compiles `pattern` (^ anchor, $ at the end, ., *, [set], [^set], \( \),
// \1 to \9, \ before any other byte). Returns a program from xmalloc, or
// NULL for a null or empty pattern or one that does not compile.
HB_EXPORT char* regex_cmp(const char* pattern);

// The position in `text` where the first match begins, or NULL.
HB_EXPORT char* regex_exec(const char* program, const char* text);

// Releases a program (NULL is ignored).
HB_EXPORT void regex_done(char* program);

// First position of `pattern` in `text` compared without case (toupper),
// or NULL; an empty pattern matches at the start of a non-empty text; an
// empty text gives NULL.
HB_EXPORT char* stristr(const char* text, const char* pattern);

HB_END_DECLS
