// Collation of texts and wide characters under the client locale.
#include <cstring>
#include <vector>

#include "ntshim/lexicore.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

// Text without its trailing blanks, as wide characters; false when a
// character does not convert.
bool widen(locale_handle* h, const char* s, int32_t n, sqlrt::rt_vector<nc_wchar_t>* out) {
  while (n > 0 && s[n - 1] == ' ') --n;
  sqlrt::rt_vector<char> copy(s, s + n);
  copy.push_back('\0');
  out->assign(static_cast<size_t>(n) + 1, 0);
  int32_t w = h->mbstowcs(h, out->data(), copy.data(), n + 1);
  if (w < 0) return false;
  out->resize(static_cast<size_t>(w) + 1);
  (*out)[static_cast<size_t>(w)] = 0;
  return true;
}

}  // namespace

extern "C" {

int32_t loc_collate_cmp(locale_handle* h, const char* a, int32_t la, const char* b, int32_t lb,
                        int32_t* err) {
  if (err) *err = 0;
  if (!a) la = 0;
  if (!b) lb = 0;
  if (!h || h->codeset_collation || !h->mbstowcs) {
    // Code-set order: bytes compared as if the shorter text were blank-padded.
    int32_t n = la > lb ? la : lb;
    for (int32_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(i < la ? a[i] : ' ');
      auto y = static_cast<unsigned char>(i < lb ? b[i] : ' ');
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  sqlrt::rt_vector<nc_wchar_t> wa, wb;
  try {
    if (!widen(h, a ? a : "", la, &wa) || !widen(h, b ? b : "", lb, &wb)) {
      if (err) *err = LOC_E_NOCONV;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    if (err) *err = LOC_E_NOMEM;
    return 0;
  }
  return nc_full_wcscoll(h, wa.data(), wb.data());
}

int32_t loc_wc_in_range(nc_wchar_t wc, nc_wchar_t lo, nc_wchar_t hi) {
  locale_handle* h = ncx_env;
  if (!h || h->codeset_collation) return wc >= lo && wc <= hi;
  const nc_wchar_t c[2] = {wc, 0}, l[2] = {lo, 0}, u[2] = {hi, 0};
  return nc_full_wcscoll(h, l, c) <= 0 && nc_full_wcscoll(h, c, u) <= 0;
}

}  // extern "C"
