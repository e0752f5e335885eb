// Message catalogs. The first byte picks what the rest is: a catalog text
// for one of the built-in texts below (decoded, checked against it, and
// when taken used as the format with the built-in text's arguments), or a
// whole catalog file (checked, and when sound opened with the C library and
// every text found handled the same way).
#include <nl_types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalog_text.h"

namespace {

// Built-in texts of the kinds callers pass as formats.
const char* const kDefaults[] = {
    "Timed out",
    "%s error, %s%s\n",
    "getenv_ulong(%s, %lu) returning %lu\n",
    "%d waiting to be debugged\n",
    "failure: DeleteService (0x%02x)\n",
    "%s : %s",
    "%-*s|%5.2f%%%c",
    "%lld %zu %p",
};

void use(const std::string& fmt, size_t which) {
  char out[512];
  const char* f = fmt.c_str();
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  switch (which) {
    case 0: std::snprintf(out, sizeof out, f); break;
    case 1: std::snprintf(out, sizeof out, f, "RPC", "Timed out", ""); break;
    case 2: std::snprintf(out, sizeof out, f, "X=1", 1ul, 2ul); break;
    case 3: std::snprintf(out, sizeof out, f, 42); break;
    case 4: std::snprintf(out, sizeof out, f, 5u); break;
    case 5: std::snprintf(out, sizeof out, f, "srv1", "disk full"); break;
    case 6: std::snprintf(out, sizeof out, f, 7, "x", 3.25, 'c'); break;
    case 7: std::snprintf(out, sizeof out, f, 1ll, size_t{2}, static_cast<void*>(out)); break;
  }
#pragma clang diagnostic pop
}

void text(const char* raw, size_t which) {
  std::string t;
  if (hb::catalog_text(raw, kDefaults[which], t)) use(t, which);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t n = sizeof kDefaults / sizeof kDefaults[0];
  if ((data[0] & 0x80) == 0) {
    text(rest.c_str(), data[0] % n);
    return 0;
  }
  if (!hb::catalog_file_sound(rest)) return 0;
  static const std::string file = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/catalog-fuzz.XXXXXX";
    int fd = mkstemp(t.data());
    if (fd < 0) std::abort();
    close(fd);
    return t;
  }();
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
  }
  nl_catd cd = catopen(file.c_str(), 0);
  if (cd == reinterpret_cast<nl_catd>(-1)) return 0;
  for (int set = 0; set < 20; ++set)
    for (int num = 0; num < 40; ++num) {
      const char* t = catgets(cd, set, num, nullptr);
      if (t) text(t, static_cast<size_t>(set * 40 + num) % n);
    }
  catclose(cd);
  return 0;
}
