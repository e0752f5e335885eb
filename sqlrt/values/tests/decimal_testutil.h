// Test helpers for decimals: the S:E:PAIRS text form of the oracle scripts,
// construction from text, and running an oracle script.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqlrt/decimal.h"
#include "ntest/command.h"

namespace dectest {

// "S:E:hexpairs" or "N".
inline dec_t parse(const std::string& s) {
  dec_t d{};
  if (s == "N") {
    d.dec_pos = -1;
    return d;
  }
  int sign = 0, exp = 0;
  char hex[64] = {};
  std::sscanf(s.c_str(), "%d:%d:%63s", &sign, &exp, hex);
  d.dec_pos = static_cast<int16_t>(sign);
  d.dec_exp = static_cast<int16_t>(exp);
  size_t n = std::strlen(hex) / 2;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    d.dec_dgts[i] = static_cast<char>(v);
  }
  d.dec_ndgts = static_cast<int16_t>(n);
  return d;
}

inline std::string text(const dec_t& d) {
  if (d.dec_pos == -1) return "N";
  std::string s = std::to_string(d.dec_pos) + ":" + std::to_string(d.dec_exp) + ":";
  char b[3];
  for (int i = 0; i < d.dec_ndgts && i < DECSIZE; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d.dec_dgts[i]));
    s += b;
  }
  return s;
}

// Value from plain decimal text through deccvasc.
inline dec_t num(const char* t) {
  dec_t d{};
  deccvasc(t, static_cast<int32_t>(std::strlen(t)), &d);
  return d;
}

inline dec_t make(int sign, int exp, std::vector<int> pairs) {
  dec_t d{};
  d.dec_pos = static_cast<int16_t>(sign);
  d.dec_exp = static_cast<int16_t>(exp);
  d.dec_ndgts = static_cast<int16_t>(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) d.dec_dgts[i] = static_cast<char>(pairs[i]);
  return d;
}

// Output lines of a script in the oracle folder; empty when python3 fails.
inline std::vector<std::string> run_oracle(const std::string& script, const std::string& args) {
  return ntest::output_lines("python3 " SQLRT_TEST_TOOLS "/" + script + " " + args);
}

}  // namespace dectest
