// A catalog's text for a message: escapes decoded, and kept only when its
// printf conversions are those of the built-in text. Callers pass catalog
// texts as formats with the arguments the built-in text takes, so a text
// of a damaged or foreign catalog that asks for other arguments ("%s" where
// "%d" was, one more "%s", "%n") must never reach printf.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace hb {

// Backslash escapes of catalog texts: a backslash and three decimal digits
// is the byte of that octal value (mod 256); a backslash and any other
// character is that character; a backslash at the end is dropped.
inline void append_decoded(std::string& out, const char* s) {
  for (; *s; ++s) {
    if (*s != '\\') {
      out += *s;
      continue;
    }
    if (!s[1]) break;
    if (std::isdigit(static_cast<unsigned char>(s[1])) && std::isdigit(static_cast<unsigned char>(s[2])) &&
        std::isdigit(static_cast<unsigned char>(s[3]))) {
      int v = (s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0');
      out += static_cast<char>(v & 0xFF);
      s += 3;
    } else {
      out += s[1];
      ++s;
    }
  }
}

// The argument kinds a printf format consumes, in order ("*" for a width or
// precision taken from the arguments, then each conversion with its length
// modifier: "d", "ld", "s", ...). False when the format is not one this
// check can vouch for: a conversion it does not know, "%n", positional
// arguments ("%1$s"), or a conversion cut off at the end.
inline bool format_arguments(std::string_view f, std::vector<std::string>& kinds) {
  kinds.clear();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (++i >= f.size()) return false;
    if (f[i] == '%') continue;
    while (i < f.size() && std::strchr("-+ #0'", f[i])) ++i;
    auto number = [&] {
      if (i < f.size() && f[i] == '*') {
        kinds.emplace_back("*");
        ++i;
        return;
      }
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i;
    };
    number();
    if (i < f.size() && f[i] == '$') return false;
    if (i < f.size() && f[i] == '.') {
      ++i;
      number();
    }
    std::string len;
    while (i < f.size() && std::strchr("hljztL", f[i])) len += f[i++];
    if (i >= f.size() || len.size() > 2) return false;
    char c = f[i];
    if (!std::strchr("diouxXcsfFeEgGaAp", c)) return false;
    kinds.push_back(len + c);
  }
  return true;
}

// True when text may stand in for def as a format: both consume the same
// arguments in the same order.
inline bool formats_agree(std::string_view text, std::string_view def) {
  std::vector<std::string> a, b;
  if (!format_arguments(def, b)) return text == def;
  return format_arguments(text, a) && a == b;
}

// The text to use for a message found in a catalog as raw: decoded, or
// nothing (use the built-in text) when its conversions differ from def's.
inline bool catalog_text(const char* raw, const char* def, std::string& out) {
  std::string t;
  append_decoded(t, raw);
  std::string_view shown(t.c_str());  // what a C caller sees: up to a NUL
  if (!formats_agree(shown, def ? def : "")) return false;
  out += t;
  return true;
}

// Whether a message catalog file (the C library's catopen form: magic,
// plane size, plane depth, the table of set, number and string offset in
// both byte orders, then the strings) is sound enough for catgets, which
// trusts it: a plane size of 0 divides by zero, an offset past the strings
// or a string without its NUL reads past the file. The check is that of
// the C library's own loader made complete.
inline bool catalog_file_sound(std::string_view file) {
  auto word = [&](size_t at, bool swap) -> uint64_t {
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  if (file.size() < 12) return false;
  constexpr uint32_t kMagic = 0x960408de;
  bool swap;
  if (word(0, false) == kMagic) swap = false;
  else if (word(0, true) == kMagic) swap = true;
  else return false;
  uint64_t plane_size = word(4, swap), plane_depth = word(8, swap);
  if (plane_size == 0 || plane_depth == 0) return false;
  uint64_t tab = 3 * plane_size * plane_depth;  // both below 2^32: no overflow
  if (tab > (file.size() - 12) / 8) return false;
  uint64_t strings_at = 12 + 2 * tab * 4;
  uint64_t strings = file.size() - strings_at;
  // The loader reads the table of the machine's byte order: the first one
  // on little-endian machines.
  size_t table = 12;
  for (uint64_t i = 2; i < tab; i += 3)
    if (word(table + i * 4, false) >= strings) return false;
  return strings == 0 || file[file.size() - 1] == '\0';
}

}  // namespace hb
