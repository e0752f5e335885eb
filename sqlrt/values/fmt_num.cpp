// The numeric picture engine and its entry points.
#include <cstring>
#include <string>
#include <vector>

#include "ntshim/lexicore.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/fmt.h"
#include "sqlrt/money.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"

namespace {

// The characters of a picture in the client code set.
sqlrt::rt_vector<sqlrt::rt_string> split_chars(const char* pic) {
  sqlrt::rt_vector<sqlrt::rt_string> out;
  for (const char* p = pic; *p;) {
    // Without a client code set each byte counts as one character.
    int n = ncx_env ? nc_full_mblen(ncx_env, p, 4) : 1;
    // At least one byte is taken, or the loop would stand still on an invalid sequence.
    if (n < 1) n = 1;
    const size_t avail = std::strlen(p);
    // A multibyte character cut off by the end of the picture takes only the bytes that are there,
    // so p never passes the terminator.
    if (static_cast<size_t>(n) > avail) n = static_cast<int>(avail);
    out.emplace_back(p, static_cast<size_t>(n));
    p += n;
  }
  return out;
}

bool is_float_sym(char c) { return c == '$' || c == '(' || c == '+' || c == '-' || c == '@'; }
// strchr also finds the terminating zero of its string, so a zero character has to be excluded
// separately.
bool is_frac_pos(char c) { return std::strchr("#$&(*+-<", c) != nullptr && c != 0; }

// A separator that is not set becomes one blank, which keeps the width of the result.
sqlrt::rt_string sep_text(const monsep_t& s) { return s.len > 0 ? sqlrt::rt_string(s.text, s.len) : " "; }

}  // namespace

extern "C" {

// Formats in two passes: the first counts the fraction positions and collects the floating
// symbols, the second walks the picture from right to left and uses up the digits. Returns 0 or an
// error code. No size is passed for out, so the caller provides room for the picture's width, for
// separators and symbols longer than one byte, and for the terminator.
int fmt_number(const dec_t* value, bool money, const char* picture, char* out) {
  const size_t plen = std::strlen(picture);
  if (plen > FMT_PICTURE_MAX) return -1217;
  const sqlrt::rt_vector<sqlrt::rt_string> chars = split_chars(picture);
  if (value->dec_pos == DECPOSNULL) {
    // A null gives one blank per picture character, not per byte.
    std::memset(out, ' ', chars.size());
    out[chars.size()] = 0;
    return 0;
  }
  const int mi = rmoninit();
  if (mi != 0) return mi;
  bool has_point = false;
  int nfrac = 0;
  sqlrt::rt_vector<char> syms;  // floating symbols in picture order, repeats dropped
  for (const sqlrt::rt_string& c : chars) {
    if (c.size() != 1) continue;
    const char ch = c[0];
    // A currency symbol in the picture turns on the monetary separators even if the value itself
    // is not money.
    if (ch == '$' || ch == '@') money = true;
    if (has_point && is_frac_pos(ch)) ++nfrac;
    if (ch == '.') has_point = true;
    // Only neighbours are compared, so a run such as "----" is a single floating symbol.
    if (is_float_sym(ch) && (syms.empty() || syms.back() != ch)) syms.push_back(ch);
  }
  const moneyfmt_t& m = sq_moneyfmt;
  sqlrt::rt_string tsep = sep_text(m.thousands_sep), dsep = sep_text(m.decimal_sep);
  if (money) {
    if (m.mon_thousands_sep.len > 0) tsep = sep_text(m.mon_thousands_sep);
    if (m.mon_decimal_sep.len > 0) dsep = sep_text(m.mon_decimal_sep);
  }
  char buf[82];
  int32_t decpt = 0, neg = 0;
  const int rc = dlx_decfcvt(value, nfrac, &decpt, &neg, buf, sizeof buf);
  if (rc != 0) return rc;
  // Digit string: integer digits, then exactly nfrac fraction digits.
  const sqlrt::rt_string text = buf;
  sqlrt::rt_string idigits, fdigits;
  // decpt tells where the point falls in the digits. The text 123450 with decpt 4 splits into 1234
  // and 50; the text 5 with decpt -1 has no integer digits and the fraction 05.
  if (decpt > 0) {
    idigits = text.substr(0, static_cast<size_t>(decpt));
    fdigits = text.substr(static_cast<size_t>(decpt));
  } else {
    fdigits = sqlrt::rt_string(static_cast<size_t>(-decpt), '0') + text;
  }
  // Cuts or fills the fraction to the positions of the picture, which keeps digits and picture
  // aligned in the walk from the right.
  fdigits.resize(static_cast<size_t>(nfrac), '0');
  const sqlrt::rt_string digits = idigits + fdigits;
  // Index of the next digit to write, moving left; -1 means all digits are used.
  int cursor = static_cast<int>(has_point ? digits.size() : idigits.size()) - 1;
  const bool negative = neg != 0;

  bool placed[128] = {};
  // Symbols missing from the picture count as placed from the start. Those present must be placed
  // during the walk, or the value does not fit.
  for (char s : {'$', '(', '+', '-', '@'}) placed[static_cast<int>(s)] = true;
  for (char s : syms) placed[static_cast<int>(s)] = false;

  sqlrt::rt_vector<sqlrt::rt_string> produced;  // right to left
  // What each picture character acts as (a ',' with no digit left acts as
  // the character to its right).
  sqlrt::rt_vector<sqlrt::rt_string> effective(chars.size());
  // A minus shows only for negative values, a plus shows the sign either way. Symbols with nothing
  // to show become a blank, so positive and negative values are equally wide.
  auto symbol_text = [&](char s) -> sqlrt::rt_string {
    switch (s) {
      case '$': return m.front_symbol[0] ? sqlrt::rt_string(m.front_symbol) : " ";
      case '@': return m.back_symbol[0] ? sqlrt::rt_string(m.back_symbol) : " ";
      case '-': return negative ? "-" : " ";
      case '+': return negative ? "-" : "+";
      case '(': return negative ? "(" : " ";
      default: return " ";
    }
  };
  for (int i = static_cast<int>(chars.size()) - 1; i >= 0; --i) {
    const bool left = cursor >= 0;
    effective[i] = chars[i];
    // With 12 in "##,###" the digits run out before the comma, which then acts as the '#' to its
    // right and gives a blank: four blanks and 12. The walk goes leftwards, so effective[i + 1] is
    // already settled.
    if (chars[i] == "," && !left)
      effective[i] = i + 1 < static_cast<int>(chars.size()) ? effective[i + 1] : sqlrt::rt_string(" ");
    if (effective[i].size() != 1) {
      produced.push_back(effective[i]);
      continue;
    }
    const char ch = effective[i][0];
    switch (ch) {
      // Once the digits are used up, each position gives its own filler. '<' gives nothing, which
      // shortens the result.
      case '#': case '&': case '*': case '<':
        if (left) produced.emplace_back(1, digits[cursor--]);
        else if (ch == '#') produced.emplace_back(" ");
        else if (ch == '&') produced.emplace_back("0");
        else if (ch == '*') produced.emplace_back("*");
        break;
      case '$': case '(': case '+': case '-': case '@':
        if (left) {
          if (placed[static_cast<int>(ch)]) break;  // nothing
          // A trailing '@' symbol stands to the right of the digits still to come, so it is
          // written before the next digit is taken.
          if (!syms.empty() && syms.back() == '@') {
            syms.pop_back();
            placed[static_cast<int>('@')] = true;
            produced.push_back(symbol_text('@'));
          } else {
            produced.emplace_back(1, digits[cursor--]);
          }
        } else if (placed[static_cast<int>(ch)] || syms.empty()) {
          produced.emplace_back(" ");
        } else {
          // The digits are used up, so the last waiting symbol goes directly before them,
          // whichever symbol stands at this position. With 12.50 in "$$$$.##", two '$' positions
          // hold the digits 1 and 2, the next holds the currency symbol and the leftmost a blank.
          const char s = syms.back();
          syms.pop_back();
          if (placed[static_cast<int>(s)]) {
            produced.emplace_back(" ");
          } else {
            produced.push_back(symbol_text(s));
            placed[static_cast<int>(s)] = true;
          }
        }
        break;
      case ',': produced.push_back(tsep); break;
      case '.': produced.push_back(dsep); break;
      case ')': produced.emplace_back(negative ? ")" : " "); break;
      case ' ': produced.emplace_back(" "); break;
      default: produced.emplace_back(1, ch); break;
    }
  }
  // A digit left over or a symbol without a place means the value does not fit, and the result is
  // stars. 123 in "-##" uses the minus position for the digit 1, so the sign has no place and the
  // result is "***".
  bool all_placed = true;
  for (char s : {'$', '(', '+', '-', '@'}) all_placed = all_placed && placed[static_cast<int>(s)];
  sqlrt::rt_string result;
  if (all_placed && cursor < 0) {
    for (auto it = produced.rbegin(); it != produced.rend(); ++it) result += *it;
  } else {
    size_t n = 0;
    // Counts one star for each piece written, not for each byte.
    for (const auto& s : produced) n += s.empty() ? 0 : 1;
    result.assign(n, '*');
  }
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

// Each through a value record (the host forms of a decimal, a long and a
// double) and the picture engine of rfmtnum.
SQLRT_API int rfmtdec(const dec_t* value, const char* picture, char* out) {
  // The engine builds strings and vectors, which can throw; the wrapper stands between them and
  // the C callers of these entry points.
  return sqlrt::no_throw(DEC_E_NOMEM, [&]() -> int {
    const int rc = loc_ensure_init();
    if (rc != 0) return rc;
    valrec_t v;
    // The cast is needed because rcvarval takes a plain pointer for its variable; the decimal is
    // copied into v, and the length argument becomes its qualifier.
    rcvarval(const_cast<dec_t*>(value), host_decimal, &v, 0x20FF, nullptr);
    return rfmtnum(&v, picture, out);
  });
}

SQLRT_API int rfmtlong(int32_t value, const char* picture, char* out) {
  return sqlrt::no_throw(DEC_E_NOMEM, [&]() -> int {
    const int rc = loc_ensure_init();
    if (rc != 0) return rc;
    valrec_t v;
    // The length is that of the four-byte integer, and a failed conversion returns before the
    // engine sees the record.
    const int cr = rcvarval(&value, host_long, &v, 4, nullptr);
    if (cr != 0) return cr;
    return rfmtnum(&v, picture, out);
  });
}

SQLRT_API int rfmtdouble(double value, const char* picture, char* out) {
  return sqlrt::no_throw(DEC_E_NOMEM, [&]() -> int {
    const int rc = loc_ensure_init();
    if (rc != 0) return rc;
    valrec_t v;
    rcvarval(&value, host_double, &v, 8, nullptr);
    return rfmtnum(&v, picture, out);
  });
}

}  // extern "C"

// The same entry points with a leading underscore.
SQLRT_ALIAS(int, _rfmtlong, rfmtlong, (int32_t, const char*, char*));
SQLRT_ALIAS(int, _rfmtdouble, rfmtdouble, (double, const char*, char*));
SQLRT_ALIAS(int, _rfmtdec, rfmtdec, (const dec_t*, const char*, char*));
