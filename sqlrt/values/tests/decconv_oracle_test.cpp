// Decimal text conversions against Python's decimal, and the floating
// conversions against glibc's ecvt and strtod.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "decimal_testutil.h"

namespace {

using dectest::parse;
using dectest::text;

// The oracle sends input texts as hex, two digits per byte, because they are read with >> and a
// blank inside a text would split it.
std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(DecimalConversionOracle, TextAndDigitFormsAgreeWithPython) {
  auto lines = dectest::run_oracle("decconv_oracle.py", "4711 2000");
  // Without this check, an oracle that printed nothing would leave the loop empty and the test
  // would pass.
  ASSERT_GE(lines.size(), 7000u) << "the oracle script did not run";
  int failures = 0;
  // A line starts with the operation's name, which decides the fields that follow and the function
  // to call.
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "asc") {
      std::string th, r;
      int rc;
      in >> th >> rc >> r;
      std::string t = unhex(th);
      dec_t d{};
      int32_t got = deccvasc(t.data(), static_cast<int32_t>(t.size()), &d);
      bool ok = got == rc && text(d) == r;
      EXPECT_TRUE(ok) << "deccvasc(\"" << t << "\") = " << got << " " << text(d) << ", want " << rc << " " << r;
      failures += !ok;
    } else if (op == "ecvt" || op == "fcvt") {
      std::string v, digits;
      int n, decpt, neg;
      in >> v >> n >> digits >> decpt >> neg;
      // An empty field cannot be read with >>, so the oracle writes "-" for an empty digit string.
      if (digits == "-") digits.clear();
      dec_t d = parse(v);
      // Starting values that no correct result has, so an output left unset shows up as a
      // mismatch.
      int32_t dp = -999, sg = -1;
      char* t = op == "ecvt" ? dececvt(&d, n, &dp, &sg) : decfcvt(&d, n, &dp, &sg);
      ASSERT_NE(t, nullptr);
      bool ok = digits == t && dp == decpt && sg == neg;
      EXPECT_TRUE(ok) << line << "\n  got " << t << " " << dp << " " << sg;
      failures += !ok;
    } else if (op == "asc2") {
      std::string v, want;
      int places, width;
      in >> v >> places >> width >> want;
      // Underscores stand for the blanks of the padded field, again to keep it one word for >>.
      for (auto& c : want)
        if (c == '_') c = ' ';
      dec_t d = parse(v);
      std::string field(static_cast<size_t>(width), '?');
      int32_t rc = dectoasc(&d, field.data(), width, places);
      bool ok = rc == 0 && field == want;
      EXPECT_TRUE(ok) << line << "\n  got [" << field << "] rc " << rc;
      failures += !ok;
    }
    // A systematic error would fail thousands of lines, so the run ends after 21 mismatches.
    if (failures > 20) break;
  }
}

// ecvt's 16 (8) significant digits of the double, paired and normalised.
dec_t expected_from_ecvt(double x, int ndigit) {
  char buf[64];
  int decpt, sign;
  EXPECT_EQ(ecvt_r(x, ndigit, &decpt, &sign, buf, sizeof buf), 0);
  // The digits have an implied point in front and decpt is the power of ten: 12.5 gives digits 125
  // followed by zeros with decpt 2, so "0.125...e2".
  std::string t = std::string(sign ? "-" : "") + "0." + buf + "e" + std::to_string(decpt);
  return dectest::num(t.c_str());
}

TEST(DecimalFloatingOracle, DeccvdblFollowsGlibcEcvtAndDectodblFollowsStrtod) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  // Powers up to 120 keep the values inside the decimal range, which ends near 1e124.
  std::uniform_int_distribution<int> ex(-120, 120);
  for (int i = 0; i < 3000; ++i) {
    double x = mant(rng) * std::pow(10.0, ex(rng));
    // One value in seven is rounded to three places, giving short decimals and, for magnitudes
    // below 0.0005, zero.
    if (i % 7 == 0) x = std::round(x * 1000) / 1000;
    dec_t d{};
    ASSERT_EQ(deccvdbl(x, &d), 0) << x;
    EXPECT_EQ(text(d), text(expected_from_ecvt(x, 16))) << x;
    dec_t f{};
    ASSERT_EQ(deccvflt(x, &f), 0) << x;
    EXPECT_EQ(text(f), text(expected_from_ecvt(x, 8))) << x;
    // Back: the exact decimal digits through strtod.
    double back = 0;
    ASSERT_EQ(dectodbl(&d, &back), 0);
    char* digits;
    int32_t dp, sg;
    digits = dececvt(&d, 32, &dp, &sg);
    std::string t = std::string(sg ? "-" : "") + "0." + digits + "e" + std::to_string(dp);
    // Compared with strtod of the decimal's digits and not with x, since 16 digits do not always
    // identify a double. Equality is exact: dectodbl has to round as strtod does.
    EXPECT_EQ(back, std::strtod(t.c_str(), nullptr)) << t;
  }
}

}  // namespace
