// printf-style texts whose conversions are checked against the arguments
// before use, so a text from the resource file can never read an argument
// that was not given or read one as another type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace dbsetup {

// One argument of a formatted text.
class FmtArg {
 public:
  enum class Kind { Int, UInt, Double, Str };

  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::Int), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind_(Kind::UInt), u_(v) {}
  FmtArg(bool v) : kind_(Kind::Int), i_(v) {}
  FmtArg(double v) : kind_(Kind::Double), d_(v) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "(null)") {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// Size of the buffers texts are formatted into; results hold at most
// kFormatBuffer - 1 bytes.
inline constexpr size_t kFormatBuffer = 1000;

// True when every conversion of fmt (flags "-+ #0", a width and precision
// of digits, lengths h hh l ll, conversions d i u x X o c s f e g E G %)
// takes exactly the next argument, of a fitting kind, and the numbers of
// conversions and arguments agree. "*", %n, %p and anything else fail.
bool FormatMatches(std::string_view fmt, std::span<const FmtArg> args);

// Formats a text that FormatMatches accepted; truncated to kFormatBuffer - 1.
std::string FormatWith(std::string_view fmt, std::span<const FmtArg> args);

// fmt when it matches the arguments, else fallback when it is not empty
// and matches, else fmt as it stands, unformatted.
std::string FormatChecked(std::string_view fmt, std::string_view fallback,
                          std::span<const FmtArg> args);

// The program's own English text of a string id ("" when it has none): the
// fallback when the resource file's text does not fit its arguments.
std::string_view BuiltinText(int id);

// Copies at most n - 1 bytes, like a fixed buffer of n bytes holds.
inline std::string Clip(std::string_view s, size_t n) {
  return std::string(s.substr(0, n ? n - 1 : 0));
}

}  // namespace dbsetup
