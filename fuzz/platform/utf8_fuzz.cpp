// UTF-8 decoding of arbitrary bytes, and the round trip of what decodes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/hostbase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  s.resize(std::strlen(s.c_str()));
  std::vector<hb_wchar> w(s.size() + 1);
  size_t n = utf8_mbstowcs(w.data(), s.c_str(), w.size());
  if (n > s.size()) std::abort();
  // Every sequence length reported stays inside the input.
  for (size_t i = 0; i < s.size();) {
    hb_wchar u;
    int k = utf8_mbtowc(&u, s.c_str() + i, s.size() - i);
    if (k > 6 || (k > 0 && static_cast<size_t>(k) > s.size() - i)) std::abort();
    i += k > 0 ? static_cast<size_t>(k) : 1;
  }
  // Encoding the units and decoding again gives the same units, except
  // that a decoded 0 (from an over-long or wide form) ends the text.
  size_t bytes = utf8_wcstombs(nullptr, w.data(), 0);
  std::string back(bytes + 1, '\0');
  if (utf8_wcstombs(back.data(), w.data(), back.size()) != bytes) std::abort();
  std::vector<hb_wchar> again(bytes + 2);
  size_t m = utf8_mbstowcs(again.data(), back.c_str(), again.size());
  size_t upto = 0;
  while (upto < n && w[upto] != 0) ++upto;
  if (m != upto || std::memcmp(again.data(), w.data(), upto * sizeof(hb_wchar)) != 0) std::abort();
  hb_wchar wide[HB_WNAME_MAX + 8];
  utf8towide(s.c_str(), wide);
  utf8towidepath(s.c_str(), wide);
  char out[HB_UTF8_NAME_MAX + 8];
  widetoutf8(wide, out, sizeof out);
  return 0;
}
