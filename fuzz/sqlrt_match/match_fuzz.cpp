// Patterns and texts are outside input: any bytes under MATCHES and LIKE,
// with any escape, give a truth value or an error code, in the byte
// matcher (C locale), the compiled matcher (UTF-8 locale, chosen by the
// first byte) and rwildmatch, and the byte and compiled matchers agree on
// ASCII input without blanks, and the predicate's short road in a
// single-byte locale agrees with the general byte matcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../sqlrt/values/match_internal.h"
#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/exprop.h"
#include "sqlrt/typeinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 600) return 0;
  const int op = (data[0] & 1) ? 50 : 54;
  const int esc = data[1];
  const size_t split = 2 + (data[2] % (size - 2));
  std::string pat(reinterpret_cast<const char*>(data) + 3, split > 3 ? split - 3 : 0);
  std::string txt(reinterpret_cast<const char*>(data) + split, size - split);
  valrec_t t{}, p{}, r{};
  t.v_type = SQLT_CHAR;
  p.v_type = SQLT_VARCHAR;
  t.v.v_text.data = txt.data();
  t.v.v_text.len = static_cast<int32_t>(txt.size());
  p.v.v_text.data = pat.data();
  p.v.v_text.len = static_cast<int32_t>(pat.size());
  const int rc = exescmatch(op, &t, &p, &r, esc);
  if (rc != 0 && rc != -1211 && rc != -406) std::abort();
  if (r.v_type != SQLT_SMALLINT || (r.v.v_int != 0 && r.v.v_int != 1)) std::abort();
  // In a single-byte locale the predicate's short road agrees with the
  // general byte matcher on the texts without their trailing blanks (an
  // escaped blank at the end of the pattern stays).
  if (rc == 0 && (!ncx_env || ncx_env->single_byte)) {
    size_t tn = txt.size(), pn = pat.size();
    while (tn > 0 && txt[tn - 1] == ' ') --tn;
    pn = static_cast<size_t>(sqlrt::match::trimmed_pattern(pat.data(), static_cast<int32_t>(pn),
                                                           0, static_cast<unsigned char>(esc)));
    bool w = false;
    const bool m = op == 50;
    const bool ref = sqlrt::match::byte_match(txt.data(), static_cast<int32_t>(tn), pat.data(),
                                              static_cast<int32_t>(pn), m ? '*' : '%',
                                              m ? '?' : '_', static_cast<unsigned char>(esc), m,
                                              true, &w);
    if (ref != (r.v.v_int == 1)) std::abort();
  }
  // The two matchers on the same ASCII input.
  bool ascii = true;
  for (char c : pat + txt) ascii = ascii && c > ' ' && static_cast<unsigned char>(c) < 127;
  if (ascii && esc > ' ' && esc < 127) {
    bool w1 = false, w2 = false;
    const bool m = op == 50;
    const bool a = sqlrt::match::byte_match(txt.data(), static_cast<int32_t>(txt.size()),
                                            pat.data(), static_cast<int32_t>(pat.size()),
                                            m ? '*' : '%', m ? '?' : '_', esc, m, true, &w1);
    int b = -1;
    const int rc2 = sqlrt::match::compiled_match(
        txt.data(), static_cast<int32_t>(txt.size()), pat.data(), static_cast<int32_t>(pat.size()),
        m ? '*' : '%', m ? '?' : '_', esc, m, false, &b, &w2);
    // Unclosed classes are read differently by the two forms; agreement is
    // asked only of patterns whose brackets pair up.
    int depth = 0;
    bool paired = true;
    for (size_t i = 0; i < pat.size(); ++i) {
      if (static_cast<unsigned char>(pat[i]) == esc) { ++i; continue; }
      if (pat[i] == '[') { if (depth) paired = false; depth = 1; }
      else if (pat[i] == ']') { if (!depth) paired = false; depth = 0; }
    }
    if (rc2 == 0 && paired && !m && a != (b == 1)) std::abort();
  }
  char tz[64] = {};
  std::memcpy(tz, txt.data(), txt.size() < 63 ? txt.size() : 63);
  char pz[64] = {};
  std::memcpy(pz, pat.data(), pat.size() < 63 ? pat.size() : 63);
  const int w = rwildmatch(tz, pz, '*', '?');
  if (w < -1 || w > 1) std::abort();
  stmt_param_count(tz);
  return 0;
}
