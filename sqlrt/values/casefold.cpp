// Locale-aware case conversion of strings (rdownshift, rupshift) and
// capitalisation.
#include <cstring>

#include "ntshim/lexicore.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

// Converts `in` (n bytes) into `out` (room for n bytes): stops at a
// character the library cannot convert (-941) or whose converted form
// would pass n bytes (the rest is filled with NULs).
int32_t convert(locale_handle* h, char* out, const char* in, int32_t n, bool upper) {
  int32_t i = 0, o = 0;
  int32_t* err = _nc_ext_errno();
  while (i < n) {
    *err = 0;
    if (h->single_byte && (upper ? h->upper : h->lower)) {
      const unsigned char* t = upper ? h->upper : h->lower;
      out[o++] = static_cast<char>(t[static_cast<unsigned char>(in[i++])]);
      continue;
    }
    char buf[8];
    int32_t r = upper ? _nc_im_tomupper(h, buf, in + i) : _nc_im_tomlower(h, buf, in + i);
    if (*err == NC_E_NOCONV || r <= 0) return -941;
    int32_t used = r >> 8, wrote = r & 0xFF;
    if (used <= 0 || i + used > n || o + wrote > n) {
      std::memset(out + o, 0, static_cast<size_t>(n - o));
      return 0;
    }
    std::memcpy(out + o, buf, static_cast<size_t>(wrote));
    o += wrote;
    i += used;
  }
  if (o < n) std::memset(out + o, 0, static_cast<size_t>(n - o));
  return 0;
}

}  // namespace

extern "C" {

int32_t sq_caseconv(char* s, bool upper) {
  if (!s) return 0;
  int32_t rc = loc_ensure_init();
  if (rc != 0) return rc;
  locale_handle* h = ncx_env;
  int32_t n = static_cast<int32_t>(std::strlen(s));
  if (n == 0) return 0;
  if (nc_case_conv_outbuflen(h, 1) == 1) return convert(h, s, s, n, upper);
  int32_t size = nc_case_conv_outbuflen(h, n);
  auto* work = static_cast<char*>(cexp_malloc(static_cast<size_t>(size) + 1));
  if (!work) return -406;
  rc = convert(h, work, s, n, upper);
  if (rc == 0) {
    // As many bytes as the string had, terminated at that length.
    cexp_memcpy(s, work, static_cast<size_t>(n));
    s[n] = '\0';
  }
  cexp_free(work);
  return rc;
}

void rdownshift(char* s) { (void)sq_caseconv(s, false); }
void rupshift(char* s) { (void)sq_caseconv(s, true); }

void rcapitalize(char* s, int32_t len) {
  if (!s || len <= 0 || loc_ensure_init() != 0) return;
  locale_handle* h = ncx_env;
  int32_t i = 0;
  bool in_word = false;
  while (i < len && s[i]) {
    int32_t left = len - i;
    int32_t l = nc_full_mblen(h, s + i, left < 4 ? left : 4);
    if (l < 1) return;
    if (!_nc_im_ismctype(h, s + i, NC_ALPHA)) {
      in_word = false;
      i += l;
      continue;
    }
    char buf[8];
    int32_t r = in_word ? _nc_im_tomlower(h, buf, s + i) : _nc_im_tomupper(h, buf, s + i);
    in_word = true;
    if (r > 0 && (r >> 8) == l && (r & 0xFF) == l) std::memcpy(s + i, buf, static_cast<size_t>(l));
    i += l;
  }
}

}  // extern "C"
