// Decimal arithmetic, comparison, rounding, precision and the packed form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decimal_testutil.h"

namespace {

using dectest::make;
using dectest::num;
using dectest::text;

// A decimal is read as 0.PAIRS times 100^exponent, so {50} at exponent 0 is 0.5 and {1} at
// exponent 1 is 1. Adding 0.5 to itself carries out of the first pair, which raises the exponent
// to 1.
TEST(DecimalAdd, HalfPlusHalfAndCancellation) {
  dec_t a = make(1, 0, {50}), r;
  ASSERT_EQ(decadd(&a, &a, &r), 0);
  EXPECT_EQ(text(r), "1:1:01");
  dec_t one = make(1, 1, {1});
  ASSERT_EQ(decsub(&one, &one, &r), 0);
  EXPECT_EQ(text(r), "1:-64:");  // zero: sign 1, exponent -64
  dec_t m1 = make(0, 1, {1});
  ASSERT_EQ(decadd(&one, &m1, &r), 0);
  EXPECT_EQ(text(r), "1:-64:");
}

// The exponents 1 and -19 put the operands 20 pairs apart, past the 17 pairs that addition works
// on, so the larger one comes back unchanged in either order.
TEST(DecimalAdd, SmallOperandBeyondTheWindowIsDropped) {
  dec_t one = make(1, 1, {1}), tiny = make(1, -19, {1}), r;  // 1e-40
  ASSERT_EQ(decadd(&one, &tiny, &r), 0);
  EXPECT_EQ(text(r), "1:1:01");
  ASSERT_EQ(decadd(&tiny, &one, &r), 0);
  EXPECT_EQ(text(r), "1:1:01");
  // Pairs of the smaller operand past the 17-pair window take no part:
  // (10^30 + 1) - 0.500001 works with 0.50 and rounds back up to 10^30 + 1
  // (the exact difference would round down to 10^30).
  dec_t big = make(1, 16, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // With exponents 16 and 0, pair 50 lands on position 17, the rounding pair, and the pairs 0 and
  // 1 after it fall outside.
  dec_t s = make(1, 0, {50, 0, 1});
  ASSERT_EQ(decsub(&big, &s, &r), 0);
  EXPECT_EQ(text(r), text(big));
}

// Each call feeds the next, so the order of the steps matters: 123.45 - 0.05 = 123.4, then -0.05 -
// 123.4 = -123.45, then 123.4 squared, then that square divided by itself.
TEST(DecimalAdd, ResultsMayAliasOperands) {
  dec_t a = num("123.45"), b = num("-0.05");
  decadd(&a, &b, &a);
  EXPECT_EQ(text(a), text(num("123.4")));
  decsub(&b, &a, &b);
  EXPECT_EQ(text(b), text(num("-123.45")));
  decmul(&a, &a, &a);
  EXPECT_EQ(text(a), text(num("15227.56")));
  decdiv(&a, &a, &a);
  EXPECT_EQ(text(a), "1:1:01");
  // The larger magnitude second (its sign, or the flipped one, is the
  // result's), with the result in either operand.
  struct Case {
    // When set, the result overwrites x, otherwise y.
    bool subtract, into_first;
    const char *x, *y, *want;
  };
  // In 2 - 7.5 the second operand is larger and positive, so its flipped sign gives -5.5. Equal
  // operands must give the plain zero with sign 1.
  for (const Case& c : {Case{false, false, "0.5", "-1000.25", "-999.75"}, Case{false, true, "0.5", "-1000.25", "-999.75"},
                        Case{true, true, "2", "7.5", "-5.5"}, Case{true, false, "-2", "-7.5", "5.5"},
                        Case{true, true, "7.5", "7.5", "0"}}) {
    dec_t x = num(c.x), y = num(c.y);
    dec_t* r = c.into_first ? &x : &y;
    ASSERT_EQ(c.subtract ? decsub(&x, &y, r) : decadd(&x, &y, r), 0);
    // The message prints the case's text because x or y already holds the result.
    EXPECT_EQ(text(*r), text(num(c.want))) << c.x << (c.subtract ? " - " : " + ") << c.y;
  }
}

TEST(DecimalArithmetic, NullOperandsGiveNull) {
  dec_t n = make(-1, 0, {}), one = make(1, 1, {1}), r = one;
  using Op = int32_t (*)(const dec_t*, const dec_t*, dec_t*);
  for (Op op : {Op(decadd), Op(decsub), Op(decmul), Op(decdiv)}) {
    // Refilled with 1 before each call, so a null left by an earlier call cannot satisfy the
    // checks.
    r = one;
    EXPECT_EQ(op(&n, &one, &r), 0);
    EXPECT_EQ(r.dec_pos, -1);
    EXPECT_EQ(r.dec_ndgts, 0);
    EXPECT_EQ(r.dec_exp, 0);
    r = one;
    EXPECT_EQ(op(&one, &n, &r), 0);
    EXPECT_EQ(r.dec_pos, -1);
  }
}

TEST(DecimalMultiply, RoundsOnPair17OfTheExactProduct) {
  // 32 digits times 1.5.
  dec_t a = num("12345678901234567890123456789013"), b = num("1.5"), r;
  ASSERT_EQ(decmul(&a, &b, &r), 0);
  // Exact: 18518518351851851835185185183519.5 -> pair 17 is 50: rounds up.
  EXPECT_EQ(text(r), text(num("18518518351851851835185185183520")));
  EXPECT_EQ(r.dec_ndgts, 16);
}

// In the first packed byte of a non-negative value the top bit is set and the low seven bits hold
// the exponent plus 64.
TEST(DecimalNormalize, LeadingZeroPairsLowerTheExponent) {
  // Through the packed reader: pairs 0 0 7 0 0 at exponent 5 give 7 at 3.
  const char b[6] = {static_cast<char>(0x80 | (5 + 64)), 0, 0, 7, 0, 0};
  dec_t r;
  ASSERT_EQ(lddecimal(b, 6, &r), 0);
  EXPECT_EQ(text(r), "1:3:07");
  const char z[4] = {static_cast<char>(0x80 | 3), 0, 0, 0};  // all pairs zero: zero
  ASSERT_EQ(lddecimal(z, 4, &r), 0);
  EXPECT_EQ(text(r), "1:-64:");
}

TEST(DecimalArithmetic, OverflowAndUnderflowAtTheBounds) {
  dec_t big = make(1, 63, {99}), r;
  // 0.99 * 100^63 doubled is 0.0198 * 100^64. The error still leaves a record behind, with the
  // exponent held at 63.
  EXPECT_EQ(decadd(&big, &big, &r), -1200);  // 1.98e127: exponent 64
  EXPECT_EQ(r.dec_exp, 63);
  dec_t e40 = make(1, 40, {1});
  EXPECT_EQ(decmul(&e40, &e40, &r), -1200);
  dec_t tiny = make(1, -40, {1});
  // 10^-82 squared is 10^-164, or 0.01 * 100^-81. That is below the lowest exponent, so -64 is
  // stored with the error code.
  EXPECT_EQ(decmul(&tiny, &tiny, &r), -1201);
  EXPECT_EQ(r.dec_exp, -64);
  EXPECT_EQ(decdiv(&tiny, &e40, &r), -1201);
  EXPECT_EQ(decdiv(&e40, &tiny, &r), -1200);
}

TEST(DecimalDivide, ZeroDivisorAndRepeatingQuotient) {
  // r starts as 1 to show that a zero divisor not only returns -1202 but also sets the result to
  // zero.
  dec_t one = make(1, 1, {1}), three = make(1, 1, {3}), zero = make(1, -64, {}), r = one;
  EXPECT_EQ(decdiv(&one, &zero, &r), -1202);
  EXPECT_EQ(text(r), "1:-64:");
  ASSERT_EQ(decdiv(&one, &three, &r), 0);
  EXPECT_EQ(r.dec_exp, 0);
  ASSERT_EQ(r.dec_ndgts, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.dec_dgts[i], 33);
  dec_t two = make(1, 1, {2}), m = make(0, 1, {3});
  // The quotient pairs are all 66, so pair 17 is at least 50 and lifts pair 16 to 67.
  ASSERT_EQ(decdiv(&two, &m, &r), 0);  // -0.666... rounds on pair 17
  EXPECT_EQ(r.dec_pos, 0);
  EXPECT_EQ(r.dec_dgts[15], 67);
  ASSERT_EQ(decdiv(&zero, &three, &r), 0);
  EXPECT_EQ(text(r), "1:-64:");
}

TEST(DecimalCompare, Table) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1", "2", -1},       {"2", "1", 1},          {"-1", "1", -1},   {"0", "-5", 1},
      {"0", "0", 0},        {"-5", "0", -1},        {"1.5", "1.50", 0}, {"-2", "-3", 1},
      {"100", "99.99", 1},  {"0.001", "0.01", -1},  {"12.3", "12.31", -1},
  };
  for (const auto& c : cases) {
    dec_t a = num(c.a), b = num(c.b);
    EXPECT_EQ(deccmp(&a, &b), c.want) << c.a << " vs " << c.b;
  }
  // Null has no order, not even against itself; -2 keeps that apart from the results -1, 0 and 1.
  dec_t n = make(-1, 0, {}), one = num("1");
  EXPECT_EQ(deccmp(&n, &one), -2);
  EXPECT_EQ(deccmp(&one, &n), -2);
  EXPECT_EQ(deccmp(&n, &n), -2);
}

// When the pairs agree over the shorter count, the longer count ranks higher, so two records of
// the same numeric value can compare as different.
TEST(DecimalCompare, TrailingZeroPairsLeftByRoundingCountAsDigits) {
  dec_t plain = make(1, 1, {1});
  dec_t padded = make(1, 1, {1, 0, 0});  // as left by a carry in normalisation
  EXPECT_EQ(deccmp(&padded, &plain), 1);
  EXPECT_EQ(deccmp(&plain, &padded), -1);
}

TEST(DecimalRound, Table) {
  struct Case {
    const char* v;
    int places;
    const char* want;
  } cases[] = {
      {"2.5", 0, "3"},     {"-2.5", 0, "-3"},  {"1.23", 5, "1.23"},  {"15", -1, "20"},
      {"14", -1, "10"},    {"1.25", 1, "1.3"}, {"-1.25", 1, "-1.3"}, {"0.004", 2, "0"},
      {"0.005", 2, "0.01"}, {"99.95", 1, "100"}, {"150", -2, "200"},  {"0", 3, "0"},
      // The extremes of the places argument (no overflow computing halves).
      {"1.5", INT32_MAX, "1.5"}, {"1.5", INT32_MIN, "0"}, {"15", -200, "0"},
  };
  for (const auto& c : cases) {
    dec_t v = num(c.v);
    decround(&v, c.places);
    EXPECT_EQ(text(v), text(num(c.want))) << c.v << " to " << c.places;
  }
  dec_t n = make(-1, 0, {});
  decround(&n, 2);
  EXPECT_EQ(text(n), "N");
}

// Digits are cut toward zero, so -12.345 to 2 places is -12.34. The two largest places values
// cover both an odd and an even extreme.
TEST(DecimalTrunc, Table) {
  struct Case {
    const char* v;
    int places;
    const char* want;
  } cases[] = {
      {"0.001", 0, "0"},     {"12.345", 1, "12.3"}, {"-12.345", 2, "-12.34"}, {"19", -1, "10"},
      {"1234", -2, "1200"},  {"5", -4, "0"},        {"1.5", 3, "1.5"},        {"10.01", 1, "10"},
      {"1.5", INT32_MAX, "1.5"}, {"1.5", INT32_MIN, "0"}, {"1.5", INT32_MAX - 1, "1.5"},
  };
  for (const auto& c : cases) {
    dec_t v = num(c.v);
    dectrunc(&v, c.places);
    EXPECT_EQ(text(v), text(num(c.want))) << c.v << " to " << c.places;
  }
  dec_t n = make(-1, 0, {});
  dectrunc(&n, 0);  // a null stays null
  EXPECT_EQ(text(n), "N");
}

// The result is total digits * 256 plus digits after the point: 123.45 gives 5 * 256 + 2. Zeros
// right after the point count, so 0.001 gives 3 and 3. Zero and null both give 0.
TEST(DecimalPrecision, Table) {
  struct Case {
    const char* v;
    int prec;
  } cases[] = {
      {"0.001", 3 * 256 + 3}, {"1200", 4 * 256}, {"123.45", 5 * 256 + 2},
      {"5", 1 * 256},         {"0", 0},          {"-0.5", 1 * 256 + 1},
      {"0.0123", 4 * 256 + 4},
  };
  for (const auto& c : cases) {
    dec_t v = num(c.v);
    EXPECT_EQ(decprec(&v), c.prec) << c.v;
  }
  dec_t n = make(-1, 0, {});
  EXPECT_EQ(decprec(&n), 0);
}

TEST(DecimalCopy, CopiesHeaderAndSignificantPairsOnly) {
  dec_t src = num("123.45");
  dec_t dst;
  std::memset(&dst, 0x77, sizeof dst);
  deccopy(&src, &dst);
  EXPECT_EQ(text(dst), text(src));
  // 123.45 fills pairs 0 to 2, so index 3 is the first byte past the count.
  EXPECT_EQ(static_cast<unsigned char>(dst.dec_dgts[3]), 0x77);  // beyond the count: untouched
}

std::string hex(const char* b, int n) {
  std::string s;
  char t[4];
  for (int i = 0; i < n; ++i) {
    // Without the unsigned cast, a byte above 7f could be sign-extended and print as more than two
    // digits.
    std::snprintf(t, sizeof t, "%02x", static_cast<unsigned char>(b[i]));
    s += t;
  }
  return s;
}

// A negative value inverts the first byte, takes 99 minus each pair and 100 minus the last:
// -123.45 turns c2 01 17 2d into 3d 63 4c 37. Short lengths round the magnitude first, so 99.5 in
// two bytes becomes 100, c2 01. Spare bytes are zero.
TEST(DecimalPacked, BytesOfTheStorageForm) {
  struct Case {
    const char* v;
    int len;
    const char* bytes;
  } cases[] = {
      {"1", 3, "c10100"},        {"-1", 3, "3e6300"},      {"0", 3, "800000"},
      {"123.45", 4, "c201172d"}, {"-123.45", 4, "3d624c37"}, {"0.05", 2, "c005"},
      {"1.2345", 2, "c101"},     {"1.5", 2, "c102"},         {"99.5", 2, "c201"},
      {"-99.5", 2, "3d63"},
  };
  for (const auto& c : cases) {
    dec_t v = num(c.v);
    char buf[18];
    std::memset(buf, 0x55, sizeof buf);
    stdecimal(&v, buf, c.len);
    EXPECT_EQ(hex(buf, c.len), c.bytes) << c.v;
    EXPECT_EQ(static_cast<unsigned char>(buf[c.len]), 0x55) << "wrote past the length";
  }
  dec_t n = make(-1, 0, {});
  char buf[3] = {1, 1, 1};
  stdecimal(&n, buf, 3);
  EXPECT_EQ(hex(buf, 3), "000000");
}

// Seventeen bytes hold the first byte and all sixteen pairs, so nothing is rounded on the way.
// Zero starts with byte 80, which keeps it apart from null.
TEST(DecimalPacked, ReadsBackAndTreatsTwoZeroBytesAsNull) {
  for (const char* t : {"1", "-1", "0", "123.45", "-123.45", "0.05", "-0.000001", "1e100",
                        "-98765432109876543210987654321098"}) {
    dec_t v = num(t), back;
    char buf[17];
    stdecimal(&v, buf, 17);
    ASSERT_EQ(lddecimal(buf, 17, &back), 0) << t;
    EXPECT_EQ(text(back), text(v)) << t;
  }
  const char zeros[3] = {0, 0, 0};
  dec_t r;
  EXPECT_EQ(lddecimal(zeros, 3, &r), 0);
  EXPECT_EQ(r.dec_pos, -1);
  // Seventeen pairs: the last one rounds (sixteen 99s and a 50 carry).
  char b17[18];
  b17[0] = static_cast<char>(0x80 | (2 + 64));
  std::memset(b17 + 1, 99, 16);
  b17[17] = 50;
  ASSERT_EQ(lddecimal(b17, 18, &r), 0);
  EXPECT_EQ(r.dec_exp, 3);
  // The carry leaves 1 followed by fifteen zero pairs, and the count stays 16.
  EXPECT_EQ(r.dec_ndgts, 16);
  EXPECT_EQ(r.dec_dgts[0], 1);
}

// The storage form has no room for one corner: a negative value of the
// largest exponent whose first pair is 99 (and which has more pairs) packs
// to two zero bytes first, which every reader takes as null.
TEST(DecimalPacked, MostNegativeExponentWithLeading99ReadsAsNull) {
  // The first byte ff inverts to 00, and 99 - 99 gives the second 00. Only the last pair, 100 - 1
  // = 99, shows as 63.
  dec_t v = make(0, 63, {99, 1});
  char buf[4];
  stdecimal(&v, buf, 4);
  EXPECT_EQ(hex(buf, 4), "00006300");
  dec_t back;
  ASSERT_EQ(lddecimal(buf, 4, &back), 0);
  EXPECT_EQ(back.dec_pos, -1);
  // Here 99 is the last pair, so it packs as 100 - 99 = 1 and the second byte is not zero.
  dec_t one = make(0, 63, {99});  // a single pair still packs apart from null
  stdecimal(&one, buf, 4);
  ASSERT_EQ(lddecimal(buf, 4, &back), 0);
  EXPECT_EQ(deccmp(&one, &back), 0);
}

TEST(DecimalPacked, EqualLengthsOrderLikeUnsignedBytes) {
  // The list must stay in ascending order, since only neighbours are compared.
  const char* vals[] = {"-1e50", "-123.45", "-1", "-0.001", "0", "0.001", "1", "1.01", "123.45", "1e50"};
  char prev[8];
  for (size_t i = 0; i < sizeof vals / sizeof *vals; ++i) {
    dec_t v = num(vals[i]);
    char cur[8];
    stdecimal(&v, cur, 8);
    if (i > 0) {
      EXPECT_LT(std::memcmp(prev, cur, 8), 0) << vals[i - 1] << " < " << vals[i];
    }
    std::memcpy(prev, cur, 8);
  }
}

// Three two-byte fields and sixteen pair bytes make 22 with no padding.
TEST(DecimalLayout, FieldsInDocumentedOrder) {
  EXPECT_EQ(offsetof(dec_t, dec_exp), 0u);
  EXPECT_EQ(offsetof(dec_t, dec_pos), 2u);
  EXPECT_EQ(offsetof(dec_t, dec_ndgts), 4u);
  EXPECT_EQ(offsetof(dec_t, dec_dgts), 6u);
  EXPECT_EQ(sizeof(dec_t), 22u);
}

}  // namespace
