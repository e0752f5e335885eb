// Message-identifier suffixes, word splitting and quoting of arbitrary text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/hostbase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  s.resize(std::strlen(s.c_str()));
  std::string g = s, st = s;
  gather_msg_ids(g.data());
  if (std::strlen(g.c_str()) > s.size()) std::abort();
  strip_msg_ids(st.data());
  if (std::strlen(st.c_str()) > s.size()) std::abort();
  // Stripping again changes nothing once the suffixes are gone, unless
  // removing one joined the text around it into a new one.
  std::string again = st;
  strip_msg_ids(again.data());
  if (std::strlen(again.c_str()) > std::strlen(st.c_str())) std::abort();
  std::string low = s;
  lcase(low.data());
  ucase(low.data());
  std::vector<char> q(s.size() * 4 + 8);
  quotegets(q.data(), s.c_str(), q.size());
  std::string words = s;
  char* v[16];
  int32_t n = 0;
  parse(v, &n, 16, words.data());
  if (n < 0 || n > 15 || v[n] != nullptr) std::abort();
  return 0;
}
