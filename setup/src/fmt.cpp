/*
 * Formats printf-style texts from typed arguments, after checking that a text asks for exactly the
 * arguments it gets. One parser takes each conversion apart for both the check and the formatting,
 * so the two walk a text alike. The formatting then rebuilds a specifier for snprintf whose length
 * suits the widened argument. FormatWith does not compare kinds itself and relies on FormatMatches
 * having accepted the text; FormatChecked makes the two calls in that order.
 */
#include "fmt.h"

#include <cstdio>

namespace dbsetup {

namespace {

// The length is kept apart from the specifier because append_conv narrows the value itself and
// then passes "ll". "%-08.3ld" parses to spec "%-08.3", len 1 and c 'd'.
struct Conv {
  std::string spec;  // "%-08.3" without length and conversion
  int len = 0;       // 0 none, -1 h, -2 hh, 1 l, 2 ll
  char c = 0;
};

// Parses the conversion that starts after the '%' at fmt[i]; advances i
// past it. False for anything outside the accepted set.
bool parse_conv(std::string_view fmt, size_t& i, Conv& cv) {
  cv.spec.clear();
  cv.spec.push_back('%');
  cv.len = 0;
  cv.c = 0;
  while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
    cv.spec += fmt[i++];
  size_t digits = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    cv.spec += fmt[i++];
    if (++digits > 3) return false;  // widths above 999 cannot fit the buffer
  }
  if (i < fmt.size() && fmt[i] == '.') {
    cv.spec += fmt[i++];
    digits = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      cv.spec += fmt[i++];
      if (++digits > 3) return false;
    }
  }
  if (i < fmt.size() && fmt[i] == 'h') {
    ++i;
    cv.len = -1;
    if (i < fmt.size() && fmt[i] == 'h') ++i, cv.len = -2;
  } else if (i < fmt.size() && fmt[i] == 'l') {
    ++i;
    cv.len = 1;
    if (i < fmt.size() && fmt[i] == 'l') ++i, cv.len = 2;
  }
  if (i >= fmt.size()) return false;
  cv.c = fmt[i++];
  switch (cv.c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      return true;
    case 's': case 'f': case 'e': case 'g': case 'E': case 'G':
      // An 'l' changes nothing before a floating conversion in C, so it passes; "%ls" would ask
      // for a wide string and is refused.
      return cv.len == 0 || (cv.len == 1 && cv.c != 's');
    case '%':
      // Only the bare "%%" stands for a percent sign; "%5%" fails.
      return cv.spec == "%" && cv.len == 0;
    default:
      return false;
  }
}

// Signed and unsigned arguments are interchangeable here because append_conv converts either one;
// strings and doubles need their own kind.
bool fits(const Conv& cv, const FmtArg& a) {
  switch (cv.c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      return a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::UInt;
    case 's':
      return a.kind() == FmtArg::Kind::Str;
    default:
      return a.kind() == FmtArg::Kind::Double;
  }
}

void append_conv(std::string& out, const Conv& cv, const FmtArg& a) {
  char buf[kFormatBuffer + 64];
  std::string spec = cv.spec;
  int n = 0;
  switch (cv.c) {
    case 'd': case 'i': {
      long long v = a.kind() == FmtArg::Kind::Int ? a.i() : static_cast<long long>(a.u());
      // Narrows the value as the length in the text asks, since "ll" prints all 64 bits: 255 under
      // "%hhd" prints -1. Lengths l and ll keep the full value.
      if (cv.len == 0) v = static_cast<int>(v);
      else if (cv.len == -1) v = static_cast<short>(v);
      else if (cv.len == -2) v = static_cast<signed char>(v);
      spec += "ll";
      spec += cv.c;
      n = snprintf(buf, sizeof buf, spec.c_str(), v);
      break;
    }
    case 'u': case 'x': case 'X': case 'o': {
      unsigned long long v = a.kind() == FmtArg::Kind::Int ? static_cast<unsigned long long>(a.i()) : a.u();
      // Without the cut, -1 under "%x" would print sixteen digits; it prints ffffffff, and ffff
      // under "%hx".
      if (cv.len == 0) v = static_cast<unsigned>(v);
      else if (cv.len == -1) v = static_cast<unsigned short>(v);
      else if (cv.len == -2) v = static_cast<unsigned char>(v);
      spec += "ll";
      spec += cv.c;
      n = snprintf(buf, sizeof buf, spec.c_str(), v);
      break;
    }
    case 'c': {
      int v = static_cast<unsigned char>(a.kind() == FmtArg::Kind::Int ? a.i() : static_cast<int64_t>(a.u()));
      spec += 'c';
      n = snprintf(buf, sizeof buf, spec.c_str(), v);
      break;
    }
    case 's': {
      // The view need not end in a zero byte, which %s requires, hence the copy; more than
      // kFormatBuffer bytes could not appear in the result anyway.
      std::string s(a.s().substr(0, kFormatBuffer));
      spec += 's';
      n = snprintf(buf, sizeof buf, spec.c_str(), s.c_str());
      break;
    }
    default:
      spec += cv.c;
      n = snprintf(buf, sizeof buf, spec.c_str(), a.d());
      break;
  }
  // snprintf answers the length it wanted, not what it stored: 1e300 under "%.999f" wants 1301
  // bytes while buf holds 1063. A negative answer adds nothing.
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

bool FormatMatches(std::string_view fmt, std::span<const FmtArg> args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i++] != '%') continue;
    Conv cv;
    if (!parse_conv(fmt, i, cv)) return false;
    if (cv.c == '%') continue;
    if (next >= args.size() || !fits(cv, args[next])) return false;
    ++next;
  }
  // Arguments left over fail the text just as missing ones do.
  return next == args.size();
}

std::string FormatWith(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size() && out.size() < kFormatBuffer;) {
    if (fmt[i] != '%') {
      out += fmt[i++];
      continue;
    }
    ++i;
    Conv cv;
    // A malformed conversion ends the text here; what was formatted before it is still returned.
    if (!parse_conv(fmt, i, cv)) break;
    if (cv.c == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) break;
    append_conv(out, cv, args[next++]);
  }
  // The loop tests the size only between steps, so the last conversion can run past the limit.
  if (out.size() > kFormatBuffer - 1) out.resize(kFormatBuffer - 1);
  return out;
}

std::string FormatChecked(std::string_view fmt, std::string_view fallback,
                          std::span<const FmtArg> args) {
  if (FormatMatches(fmt, args)) return FormatWith(fmt, args);
  // An empty fallback is no fallback: it would turn the text into nothing.
  if (!fallback.empty() && FormatMatches(fallback, args)) return FormatWith(fallback, args);
  return Clip(fmt, kFormatBuffer);
}

}  // namespace dbsetup
