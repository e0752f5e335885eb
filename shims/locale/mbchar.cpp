// Characters of a locale's code set: lengths, walking, wide conversion,
// classes, case and display width.
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "locale_impl.h"
#include "ntshim/lexicore.h"

using ntlocale::Guard;

namespace {

// Decodes one character: bytes used, 0 for NUL, -1 invalid or incomplete.
int32_t decode(const char* s, int32_t n, wchar_t* wc) {
  if (n <= 0) return -1;
  if (*s == '\0') {
    *wc = 0;
    return 0;
  }
  // A fresh state per call means nothing carries over from an earlier, incomplete character.
  std::mbstate_t st{};
  // mbrtowc follows the thread's current locale, which is why callers set up a Guard from the
  // handle first.
  size_t r = std::mbrtowc(wc, s, static_cast<size_t>(n), &st);
  // Both error codes are huge size_t values, so they are tested before the result is narrowed.
  if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return -1;
  return static_cast<int32_t>(r);
}

int32_t encode(wchar_t wc, char* out) {
  std::mbstate_t st{};
  size_t r = std::wcrtomb(out, wc, &st);
  return r == static_cast<size_t>(-1) ? -1 : static_cast<int32_t>(r);
}

// One matching bit of the mask is enough. The tests use the thread's current locale, except
// NC_DIGIT, which accepts only ASCII 0 to 9.
bool in_class(wint_t wc, int32_t mask) {
  if ((mask & NC_UPPER) && std::iswupper(wc)) return true;
  if ((mask & NC_LOWER) && std::iswlower(wc)) return true;
  if ((mask & NC_ALPHA) && std::iswalpha(wc)) return true;
  if ((mask & NC_DIGIT) && wc >= L'0' && wc <= L'9') return true;
  if ((mask & NC_XDIGIT) && std::iswxdigit(wc)) return true;
  if ((mask & NC_CNTRL) && std::iswcntrl(wc)) return true;
  if ((mask & NC_PUNCT) && std::iswpunct(wc)) return true;
  if ((mask & NC_PRINT) && std::iswprint(wc)) return true;
  if ((mask & NC_GRAPH) && std::iswgraph(wc)) return true;
  if ((mask & NC_SPACE) && std::iswspace(wc)) return true;
  if ((mask & NC_BLANK) && std::iswblank(wc)) return true;
  return false;
}

// Returns bytes read times 256 plus bytes written, or 0 with the error set. A two-byte character
// whose other case takes one byte gives 2 * 256 + 1 = 513. No terminator is added after the
// converted character.
int32_t caseconv(locale_handle* h, char* out, const char* in, bool upper) {
  Guard g(h);
  wchar_t wc;
  int32_t used = decode(in, h ? h->mb_cur_max : 1, &wc);
  if (used < 0) {
    *_nc_ext_errno() = NC_E_NOCONV;
    return 0;
  }
  if (used == 0) {
    out[0] = '\0';
    // NUL is copied and counts as one byte read and one written, which keeps it distinct from the
    // 0 of a failure.
    return 1 * 256 + 1;
  }
  wchar_t cv = static_cast<wchar_t>(upper ? std::towupper(static_cast<wint_t>(wc))
                                          : std::towlower(static_cast<wint_t>(wc)));
  char buf[MB_LEN_MAX];
  int32_t w = encode(cv, buf);
  if (w < 0) {  // the converted form has no encoding here: keep the character
    std::memcpy(out, in, static_cast<size_t>(used));
    return used * 256 + used;
  }
  std::memcpy(out, buf, static_cast<size_t>(w));
  return used * 256 + w;
}

}  // namespace

extern "C" {

int32_t nc_full_mblen(locale_handle* h, const char* s, int32_t n) {
  if (!s) return -1;
  // Here each byte is a character, so neither the locale switch nor n is needed.
  if (h && h->single_byte) return *s ? 1 : 0;
  Guard g(h);
  wchar_t wc;
  return decode(s, n, &wc);
}

// Null both at the terminator and at bytes that do not decode.
const char* nc_full_mbsnext(locale_handle* h, const char* s) {
  int32_t l = nc_full_mblen(h, s, 4);
  return l > 0 ? s + l : nullptr;
}

// Walks forward from start, because a byte seen from behind does not tell in every code set
// whether it begins a character. If s lies inside a character, the start of that character is
// returned.
const char* nc_full_mbsprev(locale_handle* h, const char* start, const char* s) {
  if (!start || !s || s <= start) return nullptr;
  const char* p = start;
  const char* prev = nullptr;
  while (p < s) {
    int32_t l = nc_full_mblen(h, p, 4);
    // Counting an undecodable byte or a NUL as one byte keeps the walk moving.
    if (l <= 0) l = 1;
    prev = p;
    p += l;
  }
  return prev;
}

// Tells how far pos lies inside its character and, through len, how long that character is. With a
// two-byte character at start and pos = start + 1, the step of 2 passes pos, so the result is 1
// and len is 2.
int32_t nc_full_charoffset(locale_handle* h, const char* start, const char* pos, int32_t* len) {
  const char* p = start;
  while (p <= pos) {
    int32_t l = nc_full_mblen(h, p, 4);
    if (l <= 0) l = 1;
    if (p + l > pos) {
      if (len) *len = l;
      return static_cast<int32_t>(pos - p);
    }
    p += l;
  }
  // Reached when pos lies before start.
  if (len) *len = 1;
  return 0;
}

int32_t nc_full_mbtowc(locale_handle* h, nc_wchar_t* wc, const char* s, int32_t n) {
  if (!s) return -1;
  Guard g(h);
  wchar_t w;
  int32_t r = decode(s, n, &w);
  // The output is left untouched when decoding fails; a NUL stores 0 and returns 0.
  if (r >= 0 && wc) *wc = static_cast<nc_wchar_t>(w);
  return r;
}

char* nc_mbsncpy(locale_handle* h, char* dst, const char* src, int32_t count) {
  // Copies at most `count` whole characters and terminates.
  char* d = dst;
  for (int32_t i = 0; i < count; ++i) {
    // The limit counts characters, so dst needs room for the bytes of count characters plus the
    // terminator. Copying also ends at the first byte that does not decode.
    int32_t l = nc_full_mblen(h, src, 4);
    if (l <= 0) break;
    std::memcpy(d, src, static_cast<size_t>(l));
    d += l;
    src += l;
  }
  *d = '\0';
  return dst;
}

char* nc_full_mbscat(locale_handle*, char* dst, const char* src) {
  return std::strcat(dst, src);
}

int32_t _nc_im_ismctype(locale_handle* h, const char* s, int32_t mask) {
  if (!s) return 0;
  // The class table is indexed by byte, hence the unsigned cast; comparing with 0 turns the mask
  // bits into 0 or 1.
  if (h && h->ctype && h->single_byte) return (h->ctype[static_cast<unsigned char>(*s)] & mask) != 0;
  Guard g(h);
  wchar_t wc;
  if (decode(s, h ? h->mb_cur_max : 1, &wc) <= 0) return 0;
  return in_class(static_cast<wint_t>(wc), mask);
}

int32_t _nc_im_iswctype(locale_handle* h, nc_wchar_t wc, int32_t mask) {
  Guard g(h);
  return in_class(static_cast<wint_t>(wc), mask);
}

int32_t _nc_im_tomupper(locale_handle* h, char* out, const char* in) {
  return caseconv(h, out, in, true);
}
int32_t _nc_im_tomlower(locale_handle* h, char* out, const char* in) {
  return caseconv(h, out, in, false);
}

int32_t nc_case_conv_outbuflen(locale_handle* h, int32_t n) {
  // Only UTF-8 has case pairs of different byte lengths.
  if (h && std::strcmp(h->codeset, "UTF-8") == 0) return n * h->mb_cur_max;
  // Elsewhere a converted string is taken to need no more than its n input bytes.
  return n;
}

int32_t nc_mbwidth(locale_handle* h, const char* s) {
  Guard g(h);
  wchar_t wc;
  if (decode(s, h ? h->mb_cur_max : 1, &wc) <= 0) return 0;
  int w = wcwidth(wc);
  // wcwidth gives -1 for characters that are not printable; they count as one column, while
  // combining characters keep their width of 0.
  return w < 0 ? 1 : w;
}

int32_t nc_full_wcscoll(locale_handle* h, const nc_wchar_t* a, const nc_wchar_t* b) {
  static_assert(sizeof(wchar_t) == sizeof(nc_wchar_t));
  locale_t l = ntlocale::Guard::use(h);
  auto* wa = reinterpret_cast<const wchar_t*>(a);
  auto* wb = reinterpret_cast<const wchar_t*>(b);
  // With no locale to use, the order is that of the plain character values. Either result is then
  // reduced to -1, 0 or 1.
  int r = l ? wcscoll_l(wa, wb, l) : std::wcscmp(wa, wb);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int32_t nc_wcscmp(const nc_wchar_t* a, const nc_wchar_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int32_t nc_wcsncmp(const nc_wchar_t* a, const nc_wchar_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // Both strings end here, so nothing past the terminator is compared even if n is larger.
    if (!a[i]) return 0;
  }
  return 0;
}

int32_t nc_wcslen(const nc_wchar_t* a) {
  int32_t n = 0;
  while (a[n]) ++n;
  return n;
}

nc_wchar_t* nc_wcsncpy(nc_wchar_t* d, const nc_wchar_t* s, int32_t n) {
  int32_t i = 0;
  for (; i < n && s[i]; ++i) d[i] = s[i];
  // Pads the rest of the n units with zeros; when s has n or more characters, no terminator is
  // written.
  for (; i < n; ++i) d[i] = 0;
  return d;
}

}  // extern "C"
