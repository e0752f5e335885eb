// Decimal arithmetic against Python's decimal: random operands over the
// whole exponent range, exact results brought into the 16-pair window with
// the arithmetic's own rounding and window rules.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "decimal_testutil.h"

namespace {

using dectest::parse;
using dectest::text;

// Strips zero pairs at the end (rounding may leave them with count 16).
std::string stripped(dec_t d) {
  while (d.dec_ndgts > 0 && d.dec_dgts[d.dec_ndgts - 1] == 0) --d.dec_ndgts;
  return text(d);
}

TEST(DecimalOracle, EveryOperationAgreesWithPythonDecimal) {
  auto lines = dectest::run_oracle("decimal_oracle.py", "20261221 2000");
  ASSERT_GE(lines.size(), 14000u) << "the oracle script did not run";
  std::map<std::string, int> seen, failed;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string op, a, b, rc, r;
    in >> op >> a >> b >> rc >> r;
    dec_t x = parse(a);
    dec_t out{};
    int32_t got = 0;
    std::string want = r, have;
    ++seen[op];
    if (op == "add" || op == "sub" || op == "mul" || op == "div") {
      dec_t y = parse(b);
      got = op == "add" ? decadd(&x, &y, &out)
          : op == "sub" ? decsub(&x, &y, &out)
          : op == "mul" ? decmul(&x, &y, &out)
                        : decdiv(&x, &y, &out);
      have = text(out);
    } else if (op == "cmp") {
      dec_t y = parse(b);
      got = deccmp(&x, &y);
      EXPECT_EQ(got, std::stoi(rc)) << line;
      if (got != std::stoi(rc)) ++failed[op];
      continue;
    } else {
      int places = std::stoi(b);
      if (op == "round") decround(&x, places);
      else dectrunc(&x, places);
      have = stripped(x);
    }
    bool ok = got == std::stoi(rc) && have == want;
    EXPECT_TRUE(ok) << line << "\n  got rc " << got << " result " << have;
    if (!ok) ++failed[op];
  }
  for (const char* op : {"add", "sub", "mul", "div", "cmp", "round", "trunc"}) {
    EXPECT_EQ(seen[op], 2000) << op;
    EXPECT_EQ(failed[op], 0) << op;
  }
}

}  // namespace
