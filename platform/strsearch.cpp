// Case-insensitive substring search.
#include <cctype>

#include "hostbase/regex.h"

extern "C" char* stristr(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr || *text == 0) return nullptr;
  for (const char* s = text; *s != 0; ++s) {
    const char* a = s;
    const char* b = pattern;
    while (*b != 0 && *a != 0 &&
           std::toupper(static_cast<unsigned char>(*a)) == std::toupper(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (*b == 0) return const_cast<char*>(s);
    if (*a == 0) return nullptr;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}
