// File-name patterns: a quick scan for the common forms, a full matcher for
// the rest; path prefixes and canonical paths.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hb_internal.h"
#include "hostbase/files.h"

namespace {

constexpr size_t kPatternMax = 1560;

// A class "[...]" at p (p[0] == '['): the position after its ']', or null
// when it is not closed.
const char* class_end(const char* p) {
  ++p;
  if (*p == '!') ++p;
  if (*p == ']') return p + 1;  // empty class
  while (*p && *p != ']') ++p;
  return *p ? p + 1 : nullptr;
}

bool class_matches(const char* p, unsigned char c) {
  ++p;
  bool neg = false;
  if (*p == '!') {
    neg = true;
    ++p;
  }
  bool in = false;
  if (*p != ']') {
    while (*p != ']') {
      unsigned char lo = static_cast<unsigned char>(*p);
      if (p[1] == '-' && p[2] && p[2] != ']') {
        unsigned char hi = static_cast<unsigned char>(p[2]);
        if (c >= lo && c <= hi) in = true;
        p += 3;
      } else {
        if (c == lo) in = true;
        ++p;
      }
    }
  }
  return neg ? !in : in;
}

// Malformed: a class without its ']' or a pattern that ends inside quotes.
bool well_formed(const char* p) {
  char q = 0;
  while (*p) {
    if (q) {
      if (*p == q) q = 0;
      ++p;
    } else if (*p == '\'' || *p == '"') {
      q = *p++;
    } else if (*p == '[') {
      p = class_end(p);
      if (!p) return false;
    } else {
      ++p;
    }
  }
  return q == 0;
}

// Positions (pattern, name) already known not to match after a '*', so
// that patterns with many stars stay polynomial.
struct Memo {
  const char* p0;
  const char* n0;
  size_t nlen;
  std::vector<bool> failed;
  bool known(const char* p, const char* n) const {
    return !failed.empty() && failed[static_cast<size_t>(p - p0) * (nlen + 1) + static_cast<size_t>(n - n0)];
  }
  void fail(const char* p, const char* n) {
    if (!failed.empty()) failed[static_cast<size_t>(p - p0) * (nlen + 1) + static_cast<size_t>(n - n0)] = true;
  }
};

// The full matcher over a well-formed pattern. `start` tells whether n is at
// the start of a component.
bool full(const char* p, const char* n, bool start, Memo& memo) {
  char q = 0;
  for (;;) {
    char c = *p;
    if (q) {
      if (c == q) {
        q = 0;
        ++p;
        continue;
      }
      if (*n != c) return false;
      start = c == '\\';
      ++p;
      ++n;
      continue;
    }
    switch (c) {
      case '\0': return *n == '\0';
      case '\'':
      case '"':
        q = c;
        ++p;
        continue;
      case '*': {
        while (*p == '*') ++p;
        if (start && *n == '.') return false;
        // Any run inside the component, shortest first.
        for (const char* m = n;; ++m) {
          if (!memo.known(p, m)) {
            if (full(p, m, start && m == n, memo)) return true;
            memo.fail(p, m);
          }
          if (*m == '\0' || *m == '\\') return false;
        }
      }
      case '?':
        if (*n == '\0' || *n == '\\' || (start && *n == '.')) return false;
        ++p;
        ++n;
        start = false;
        continue;
      case '[': {
        if (*n == '\0' || *n == '\\' || (start && *n == '.')) return false;
        if (!class_matches(p, static_cast<unsigned char>(*n))) return false;
        p = class_end(p);
        ++n;
        start = false;
        continue;
      }
      default:
        if (*n != c) return false;
        start = c == '\\';
        ++p;
        ++n;
        continue;
    }
  }
}

bool special(char c) { return c == '?' || c == '[' || c == ']' || c == '*'; }

// The quick scan: -1 hands over to the full matcher.
int quick(const char* pat, const char* name) {
  const char* p = pat;
  const char* n = name;
  for (;;) {
    if (*p == '*') {
      if (n == name && *n == '.') return 0;
      while (*p == '*') ++p;
      if (std::strchr(n, '\\')) return -1;
      if (*p == '\0') return 1;
      if (*n == '\0') return 0;
      for (const char* r = p; *r; ++r)
        if (special(*r)) return -1;
      size_t pl = std::strlen(p), nl = std::strlen(n);
      if (nl < pl) return 0;
      return std::memcmp(p, n + nl - pl, pl) == 0 ? 1 : 0;
    }
    if (special(*p) || *n == '\\') return -1;
    if (*p == '\0' || *n == '\0') return *p == *n ? 1 : 0;
    if (*p != *n) return 0;
    ++p;
    ++n;
  }
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

extern "C" {

HB_EXPORT int32_t fmatch(const char* pattern, const char* name) {
  if (!pattern || !name) return -1;
  std::string pat(pattern, strnlen(pattern, kPatternMax - 1));
  if (pat.size() >= 3 && pat.compare(pat.size() - 3, 3, "*.*") == 0) pat.resize(pat.size() - 2);
  if (!well_formed(pat.c_str())) return -1;
  int r = quick(pat.c_str(), name);
  if (r >= 0) return r;
  Memo memo{pat.c_str(), name, std::strlen(name), {}};
  size_t cells = (pat.size() + 1) * (memo.nlen + 1);
  if (cells <= (size_t{1} << 24)) memo.failed.assign(cells, false);
  return full(pat.c_str(), name, true, memo) ? 1 : 0;
}

HB_EXPORT int32_t preflen(const char* path, const char* prefix) {
  if (!path || !prefix) return 0;
  std::string a = path, b = prefix;
  strip_msg_ids(a.data());
  strip_msg_ids(b.data());
  a.resize(std::strlen(a.c_str()));
  b.resize(std::strlen(b.c_str()));
  if (b == "\\") return !a.empty() && a[0] == '\\' ? 1 : 0;
  if (b.empty() || a.size() < b.size() || strncasecmp(a.c_str(), b.c_str(), b.size()) != 0) return 0;
  if (a.size() == b.size() || is_sep(a[b.size()])) return static_cast<int32_t>(b.size());
  return 0;
}

HB_EXPORT char* canon(const char* path, char* out) {
  if (!path || !out) return out;
  std::string p = path;
  // The path's own separator: '/' for a path written with '/' only.
  char sep = p.find('\\') == std::string::npos && p.find('/') != std::string::npos ? '/' : '\\';
  bool lead = !p.empty() && is_sep(p[0]);
  std::vector<std::string> parts = hb::path_components(p, true);
  std::string r = lead ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) r += sep;
    r += parts[k];
  }
  if (r.empty()) r = std::string(1, sep);
  std::memcpy(out, r.c_str(), r.size() + 1);
  return out;
}

}  // extern "C"
