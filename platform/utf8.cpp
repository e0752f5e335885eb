// The UTF-8 codec of the library (16-bit units, forms of up to 6 bytes) and
// the conversions to and from the system's 8-bit character set.
#include <langinfo.h>
#include <wchar.h>

#include <climits>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "hb_internal.h"

namespace {

// One encoded length. A first byte belongs to the row when masking it with byte_mask gives lead;
// shift places its bits in the value, and lowest to value_mask is the range that needs this
// length.
struct Row {
  uint32_t byte_mask, lead, shift, value_mask, lowest;
};

// The order matters: row i describes forms of i + 1 bytes. The decoder counts bytes by the row
// index, and the encoder takes the first row that is large enough.
constexpr Row kRows[6] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
};

// Written by the lenient conversions for anything they cannot convert. utf8towide fails on bad
// input instead.
constexpr hb_wchar kReplacement = '|';

// The 8-bit character set is the locale's; plain ASCII ("C") is taken as
// Latin-1 so that every byte has a character.
bool latin1_locale() {
  const char* cs = nl_langinfo(CODESET);
  return !cs || std::strcmp(cs, "ANSI_X3.4-1968") == 0;
}

}  // namespace

extern "C" {

// Returns the number of bytes used, or -1 for a malformed or cut-off form. A zero byte counts as a
// character of length 1, unlike in the C library's mbtowc. A null out only measures.
HB_EXPORT int utf8_mbtowc(hb_wchar* out, const char* s, size_t n) {
  if (!s) return 0;
  if (n == 0) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  uint32_t first = p[0];
  uint64_t value = first;
  // Each pass tests whether the first byte announces i + 1 bytes, and if not, takes in one more.
  // For C3 A9 the second pass matches with value 0x30E9, and the mask 0x7FF strips the lead bits
  // to leave 0xE9.
  for (size_t i = 0; i < 6; ++i) {
    const Row& r = kRows[i];
    if ((first & r.byte_mask) == r.lead) {
      uint32_t v = static_cast<uint32_t>(value & r.value_mask);
      // Refuses a value written in more bytes than it needs: C0 80 decodes to 0, below the 0x80 at
      // which two-byte forms start.
      if (v < r.lowest) return -1;
      if (out) *out = static_cast<hb_wchar>(v & 0xFFFF);
      return static_cast<int>(i + 1);
    }
    if (i + 1 >= n) return -1;
    unsigned char c = p[i + 1];
    if (c < 0x80 || c > 0xBF) return -1;
    value = (value << 6) | (c & 0x3F);
  }
  return -1;
}

// Writes no terminator. A 16-bit unit needs at most three bytes: 0x20AC passes over the first two
// rows and becomes E2 82 AC.
HB_EXPORT int utf8_wctomb(char* out, hb_wchar unit) {
  if (!out) return 0;
  for (const Row& r : kRows) {
    if (r.value_mask >= unit) {
      uint32_t shift = r.shift;
      int n = 0;
      out[n++] = static_cast<char>(r.lead | (static_cast<uint32_t>(unit) >> shift));
      while (shift > 0) {
        shift -= 6;
        out[n++] = static_cast<char>(0x80 | ((static_cast<uint32_t>(unit) >> shift) & 0x3F));
      }
      return n;
    }
  }
  return 0;
}

// limit counts units including the terminator. Text that does not fit is dropped, and the result
// is always terminated.
HB_EXPORT size_t utf8_mbstowcs(hb_wchar* out, const char* s, size_t limit) {
  if (!out || limit == 0) return 0;
  size_t n = 0;
  if (s) {
    size_t len = std::strlen(s);
    size_t i = 0;
    while (i < len && n < limit - 1) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {  // the common case
        out[n++] = b;
        ++i;
        continue;
      }
      hb_wchar u;
      int k = utf8_mbtowc(&u, s + i, len - i);
      if (k <= 0) {
        out[n++] = kReplacement;
        // Only one byte is skipped, so decoding picks up again at the next valid character: E2 82
        // 41 gives two replacements and then A.
        ++i;
      } else {
        out[n++] = u;
        i += static_cast<size_t>(k);
      }
    }
  }
  out[n] = 0;
  return n;
}

// With a null out nothing is written and the return value is the byte count needed, without the
// terminator.
HB_EXPORT size_t utf8_wcstombs(char* out, const hb_wchar* w, size_t limit) {
  if (!w) {
    if (out && limit) out[0] = '\0';
    return 0;
  }
  size_t n = 0;
  char tmp[6];
  for (; *w; ++w) {
    if (*w < 0x80 && out) {  // the common case
      if (n + 2 > limit) break;
      out[n++] = static_cast<char>(*w);
      continue;
    }
    int k = utf8_wctomb(tmp, *w);
    if (out) {
      // Stops before a character that would not fit whole, so the output never ends inside a
      // sequence.
      if (n + static_cast<size_t>(k) + 1 > limit) break;
      std::memcpy(out + n, tmp, static_cast<size_t>(k));
    }
    n += static_cast<size_t>(k);
  }
  if (out && limit) out[n] = '\0';
  return n;
}

// The strict conversion: returns 1 only if the whole text is valid and fits. out must hold
// HB_WNAME_MAX + 1 units, and after a failure it keeps the part converted so far, terminated.
HB_EXPORT int32_t utf8towide(const char* s, hb_wchar* out) {
  if (!out) return 0;
  out[0] = 0;
  if (!s) return 0;
  size_t len = std::strlen(s);
  size_t n = 0, i = 0;
  while (i < len) {
    if (n >= HB_WNAME_MAX) {
      out[n] = 0;
      return 0;
    }
    hb_wchar u;
    int k = utf8_mbtowc(&u, s + i, len - i);
    if (k <= 0) {
      out[n] = 0;
      return 0;
    }
    out[n++] = u;
    i += static_cast<size_t>(k);
  }
  out[n] = 0;
  return 1;
}

HB_EXPORT int32_t utf8towidepath(const char* s, hb_wchar* out) {
  if (!out) return 0;
  out[0] = 0;
  if (!s) return 0;
  static const char kPrefix[] = "\\\\?\\";
  // A name that already has the prefix is converted unchanged, so the prefix is not added twice.
  if (std::strncmp(s, kPrefix, 4) == 0) return utf8towide(s, out);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<hb_wchar>(kPrefix[i]);
  // The prefix takes 4 of the buffer's units.
  std::string rest = s;
  hb_wchar tmp[HB_WNAME_MAX + 1];
  int32_t ok = utf8towide(rest.c_str(), tmp);
  size_t n = 0;
  while (tmp[n] && n + 4 < HB_WNAME_MAX) {
    out[4 + n] = tmp[n];
    ++n;
  }
  out[4 + n] = 0;
  // A unit left at tmp[n] means the loop ran out of room, so a shortened path counts as failure.
  return ok && tmp[n] == 0 ? 1 : 0;
}

HB_EXPORT int32_t widetoutf8(const hb_wchar* w, char* out, size_t limit) {
  if (!out || limit == 0) return 0;
  out[0] = '\0';
  if (!w) return 0;
  size_t n = 0;
  char tmp[6];
  for (; *w; ++w) {
    int k = utf8_wctomb(tmp, *w);
    if (k <= 0) return 0;
    // This cap holds however large the caller's buffer is. out is terminated first because the
    // message prints it.
    if (n + static_cast<size_t>(k) > HB_UTF8_NAME_MAX) {
      out[n < limit ? n : limit - 1] = '\0';
      printerr(hb::cat(172, "Exceeded maximum path for %s\n"), out);
      return 0;
    }
    if (n + static_cast<size_t>(k) + 1 > limit) {
      out[n] = '\0';
      return 0;
    }
    std::memcpy(out + n, tmp, static_cast<size_t>(k));
    n += static_cast<size_t>(k);
  }
  out[n] = '\0';
  return 1;
}

// Each byte is taken as the character of the same number, so E9 becomes C3 A9. No size is passed:
// out needs up to twice the input length plus one.
HB_EXPORT int32_t asciitoutf8(const char* in, char* out) {
  if (!out) return 0;
  size_t n = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(in ? in : ""); *p; ++p) {
    int k = utf8_wctomb(out + n, *p);
    if (k <= 0) {
      out[n] = '\0';
      return 0;
    }
    n += static_cast<size_t>(k);
  }
  out[n] = '\0';
  return 1;
}

HB_EXPORT int32_t utf8_mbs(char* out, const char* ansi, size_t limit) {
  if (!out || limit == 0) return 0;
  if (!ansi || !*ansi) {
    out[0] = '\0';
    return 0;
  }
  hb_wchar w[HB_WNAME_MAX + 1];
  size_t n = 0;
  size_t len = std::strlen(ansi);
  if (latin1_locale()) {
    for (size_t i = 0; i < len && n < HB_WNAME_MAX; ++i) w[n++] = static_cast<unsigned char>(ansi[i]);
  } else {
    mbstate_t st{};
    for (size_t i = 0; i < len && n < HB_WNAME_MAX;) {
      wchar_t wc;
      size_t k = mbrtowc(&wc, ansi + i, len - i, &st);
      if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2) || k == 0) {
        // The conversion state is unspecified after an error, so it is reset before going on one
        // byte further.
        st = mbstate_t{};
        wc = kReplacement;
        k = 1;
      }
      w[n++] = static_cast<hb_wchar>(wc);
      i += k;
    }
  }
  w[n] = 0;
  return widetoutf8(w, out, limit);
}

HB_EXPORT int32_t ansi_mbs(char* out, const char* utf8, size_t limit) {
  if (!out || limit == 0) return -1;
  if (!utf8 || !*utf8) {
    out[0] = '\0';
    return 0;
  }
  // Each decoded form yields one unit from at least one byte, so a unit per input byte plus the
  // terminator is always enough.
  std::basic_string<hb_wchar> w(std::strlen(utf8) + 1, 0);
  size_t units = utf8_mbstowcs(w.data(), utf8, w.size());
  bool latin1 = latin1_locale();
  size_t n = 0;
  mbstate_t st{};
  for (size_t i = 0; i < units; ++i) {
    char mb[MB_LEN_MAX];
    size_t k;
    if (latin1) {
      mb[0] = w[i] <= 0xFF ? static_cast<char>(w[i]) : static_cast<char>(kReplacement);
      k = 1;
    } else {
      k = wcrtomb(mb, static_cast<wchar_t>(w[i]), &st);
      if (k == static_cast<size_t>(-1)) {
        st = mbstate_t{};
        mb[0] = static_cast<char>(kReplacement);
        k = 1;
      }
    }
    // Only whole characters are copied, with room kept for the terminator.
    if (n + k + 1 > limit) break;
    std::memcpy(out + n, mb, k);
    n += k;
  }
  out[n] = '\0';
  return static_cast<int32_t>(n);
}

// strftime writes in the locale's character set and utf8_mbs converts the result. The return value
// counts the bytes before conversion, so it can differ from the length of out.
HB_EXPORT size_t vdstrftime(char* out, size_t limit, const char* fmt, const struct tm* tm) {
  if (!out || limit == 0) return 0;
  char buf[600];
  size_t n = std::strftime(buf, sizeof buf, fmt ? fmt : "", tm);
  // strftime leaves the buffer's contents undefined when it returns 0, so the terminator is set
  // here.
  buf[n] = '\0';
  if (n == 0) {
    out[0] = '\0';
    return 0;
  }
  utf8_mbs(out, buf, limit);
  return n;
}

}  // extern "C"
