// Eight-byte integers to and from text, decimals and floating values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "fmt_testenv.h"
#include "sqlrt/decimal.h"
#include "sqlrt/int8.h"

namespace {

using sqlrt_test::in_child;
using i128 = __int128;

// Sign 0, the null, reads as 0 here, so tests for null look at the sign field directly.
i128 val(const dlx_int8_t& v) {
  const i128 m = (static_cast<i128>(v.high) << 32) | v.low;
  return v.sign == -1 ? -m : m;
}

// The braces fill low word, high word and sign in that order. Zero gets sign 1.
dlx_int8_t mk(i128 v) {
  const unsigned __int128 m = v < 0 ? -v : v;
  return {static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32),
          static_cast<int16_t>(v < 0 ? -1 : 1)};
}

std::string str(i128 v) {
  if (v == 0) return "0";
  std::string s;
  unsigned __int128 m = v < 0 ? -v : v;
  while (m) s.insert(s.begin(), static_cast<char>('0' + m % 10)), m /= 10;
  return v < 0 ? "-" + s : s;
}

// The largest magnitude for either sign. -2^63 has no representation because the sign is stored
// apart from the magnitude.
constexpr i128 kMax = (static_cast<i128>(1) << 63) - 1;

TEST(Int8Text, FromTextUnderDbmoney) {
  in_child({{"DBMONEY", "$."}, {"CLIENT_LOCALE", nullptr}}, [] {
    // Some rows fix results that are easy to break. "1.5e2" gives 100, as the fraction does not
    // survive the exponent. Leading zeros count toward the digit limit, so one more zero turns a
    // valid 1 into -1284. Hex text is read as a 64-bit pattern: sixteen F digits give -1, a minus
    // in front of "0x10" has no effect, and the pattern of -2^63 is an overflow.
    struct Case {
      const char* text;
      int rc;
      i128 v;
      // Set only for the empty text, which converts to null with code 0, whereas text of blanks
      // alone is an error.
      bool null = false;
    } cases[] = {
        {"9223372036854775807", 0, kMax},
        {"-9223372036854775807", 0, -kMax},
        {"9223372036854775808", -1284, 0},
        {"00000000000000000001", -1284, 0},
        {"0000000000000000001", 0, 1},
        {"1,234", 0, 1234},
        {"12.9", 0, 12},
        {"-12.9", 0, -12},
        {"1.5e2", 0, 100},
        {"15e-1", 0, 1},
        {"15E+3", 0, 15000},
        {"0xFFFFFFFFFFFFFFFF", 0, -1},
        {"0x7FFFFFFFFFFFFFFF", 0, kMax},
        {"0x8000000000000000", -1284, 0},
        {"0x10000000000000000", -1284, 0},
        {"-0x10", 0, 16},
        {"0x1f", 0, 31},
        {"   ", -1213, 0},
        {"", 0, 0, true},
        {"  42  ", 0, 42},
        {"4 2", -1213, 0},
        {"abc", -1213, 0},
        {"12a", -1213, 0},
        {"0xG", -1213, 0},
        {"1e", -1213, 0},
        {"1e99999999999", -1213, 0},
        {"0e999999999", 0, 0},
        {"5e-999999999", 0, 0},
        {"9e18", 0, static_cast<i128>(9000000000000000000LL)},
        {"1e19", -1284, 0},
        {".5", 0, 0},
        {"-0", 0, 0},
        {"+7", 0, 7},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("'") + c.text + "'");
      // A marker that shows whether a failing conversion touched its target.
      dlx_int8_t r = mk(4242);
      EXPECT_EQ(dlx_int8cvasc(c.text, static_cast<int>(std::strlen(c.text)), &r), c.rc);
      if (c.rc != 0) {
        EXPECT_EQ(val(r), 4242) << "result written on failure";
      } else if (c.null) {
        EXPECT_EQ(r.sign, 0);
      } else {
        EXPECT_EQ(str(val(r)), str(c.v));
        EXPECT_EQ(r.sign, c.v < 0 ? -1 : 1);
      }
    }
    // The length bounds the text; the caller's text is not changed.
    const char text[] = "123456";
    dlx_int8_t r;
    EXPECT_EQ(dlx_int8cvasc(text, 3, &r), 0);
    EXPECT_EQ(val(r), 123);
    EXPECT_STREQ(text, "123456");
  });
  in_child({{"DBMONEY", "DM,"}}, [] {
    dlx_int8_t r;
    // With ',' as the decimal separator each '.' only groups digits, so the text is 1234567.89 and
    // its fraction is cut.
    EXPECT_EQ(dlx_int8cvasc("1.234.567,89", 12, &r), 0);
    EXPECT_EQ(val(r), 1234567);
  });
}

TEST(Int8Text, ToText) {
  char buf[32];
  const dlx_int8_t big = mk(-kMax);
  // The text has 20 characters, so 21 bytes are the smallest size that works.
  ASSERT_EQ(dlx_int8toasc(&big, buf, 21), 0);
  EXPECT_STREQ(buf, "-9223372036854775807");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(dlx_int8toasc(&big, buf, 20), -1207);
  // On a short buffer the whole given size is filled with stars and no terminator is added. The
  // comparison therefore names its length, and the 'x' after it shows where writing stopped.
  EXPECT_EQ(std::string(buf, 21), std::string(20, '*') + "x");
  const dlx_int8_t n{0, 0, 0}, z = mk(0), small = mk(-5);
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(dlx_int8toasc(&n, buf, 4), 0);
  EXPECT_EQ(std::string(buf, 5), "    x") << "null: blanks, no terminator";
  ASSERT_EQ(dlx_int8toasc(&z, buf, 2), 0);
  EXPECT_STREQ(buf, "0");
  ASSERT_EQ(dlx_int8toasc(&small, buf, 3), 0);
  EXPECT_STREQ(buf, "-5");
  std::memset(buf, 'x', sizeof buf);
  // With a size of 0 even the stars have no room, so the error comes back with the buffer
  // untouched.
  EXPECT_EQ(dlx_int8toasc(&small, buf, 0), -1207);
  EXPECT_EQ(buf[0], 'x');
}

TEST(Int8Text, RandomTextRoundTrip) {
  in_child({{"DBMONEY", nullptr}}, [] {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; ++i) {
      // The shift of at least 1 clears the top bit, so the value is not negative before the random
      // sign is applied and stays in range.
      const i128 v = static_cast<i128>(static_cast<int64_t>(rng() >> (rng() % 63 + 1))) *
                     (rng() & 1 ? -1 : 1);
      const dlx_int8_t x = mk(v);
      char buf[32];
      ASSERT_EQ(dlx_int8toasc(&x, buf, sizeof buf), 0);
      // Checked against str() as well as read back, since a matching error in both conversions
      // would pass a round trip alone.
      ASSERT_EQ(std::string(buf), str(v));
      dlx_int8_t back;
      ASSERT_EQ(dlx_int8cvasc(buf, static_cast<int>(std::strlen(buf)), &back), 0) << buf;
      ASSERT_EQ(val(back), v);
    }
  });
}

TEST(Int8Text, DecimalsDoneWhen) {
  in_child({{"DBMONEY", nullptr}}, [] {
    const dlx_int8_t max = mk(kMax);
    dec_t d;
    ASSERT_EQ(dlx_int8todec(&max, &d), 0);
    char text[40] = {};
    // The array is zeroed and one byte is kept back, so the text is terminated whatever dectoasc
    // writes. The blanks it may leave at the end are trimmed before comparing.
    ASSERT_EQ(dectoasc(&d, text, 39, 0), 0);
    std::string t(text);
    t.erase(t.find_last_not_of(' ') + 1);
    EXPECT_EQ(t, "9223372036854775807");
    dlx_int8_t back;
    ASSERT_EQ(dlx_int8cvdec(&d, &back), 0);
    EXPECT_EQ(val(back), kMax);
    char buf[32];
    ASSERT_EQ(dlx_int8toasc(&back, buf, sizeof buf), 0);
    ASSERT_EQ(dlx_int8cvasc(buf, static_cast<int>(std::strlen(buf)), &back), 0);
    EXPECT_EQ(val(back), kMax);
    // The fraction of a decimal is dropped; the decimal itself is unchanged.
    dec_t f;
    ASSERT_EQ(deccvasc("-12.99", 6, &f), 0);
    // A bytewise copy to show that cutting -12.99 to -12 happens on a working value and not in the
    // caller's decimal.
    const dec_t copy = f;
    ASSERT_EQ(dlx_int8cvdec(&f, &back), 0);
    EXPECT_EQ(val(back), -12);
    EXPECT_EQ(std::memcmp(&copy, &f, sizeof f), 0);
    ASSERT_EQ(deccvasc("1e30", 4, &f), 0);
    EXPECT_EQ(dlx_int8cvdec(&f, &back), -1284);
    // This is 2^63, one above kMax, so it overflows by the smallest possible step.
    ASSERT_EQ(deccvasc("9223372036854775808", 19, &f), 0);
    EXPECT_EQ(dlx_int8cvdec(&f, &back), -1284);
    dec_t nd{};
    // Null passes through in both directions: dec_pos becomes sign 0 here, and sign 0 becomes
    // DECPOSNULL below.
    nd.dec_pos = DECPOSNULL;
    ASSERT_EQ(dlx_int8cvdec(&nd, &back), 0);
    EXPECT_EQ(back.sign, 0);
    const dlx_int8_t n{0, 0, 0};
    ASSERT_EQ(dlx_int8todec(&n, &d), 0);
    EXPECT_EQ(d.dec_pos, DECPOSNULL);
  });
}

TEST(Int8Text, Floating) {
  in_child({{"DBMONEY", nullptr}}, [] {
    // Doubles just below 2^63 lie 1024 apart, so 9223372036854774784 is the largest one that fits
    // and the next is 2^63 itself, which gives -1284. The rows around 2^31 show that -2147483648
    // is an ordinary number here and not a null.
    struct Case {
      double d;
      int rc;
      i128 v;
    } cases[] = {{-1.9, 0, -1},  {1e30, -1284, 0},   {3e18, 0, 3000000000000000000LL},
                 {-0.5, 0, 0},   {2147483647.9, 0, 2147483647}, {-2147483648.5, 0, -2147483648LL},
                 {9.2233720368547748e18, 0, static_cast<i128>(9223372036854774784ULL)},
                 {9.2233720368547758e18, -1284, 0}, {NAN, -1213, 0}};
    for (const auto& c : cases) {
      dlx_int8_t r = mk(77);
      EXPECT_EQ(dlx_int8cvdbl(c.d, &r), c.rc) << c.d;
      if (c.rc == 0) {
        EXPECT_EQ(str(val(r)), str(c.v)) << c.d;
        EXPECT_EQ(r.sign, c.v < 0 ? -1 : 1) << c.d;
      }
    }
    double nd;
    // All bits set is a NaN too, but it means null and converts with code 0. The NAN row above
    // gives -1213, so the two are told apart by their bits.
    std::memset(&nd, 0xFF, sizeof nd);
    dlx_int8_t r;
    EXPECT_EQ(dlx_int8cvdbl(nd, &r), 0);
    EXPECT_EQ(r.sign, 0);
    float nf;
    std::memset(&nf, 0xFF, sizeof nf);
    EXPECT_EQ(dlx_int8cvflt(nf, &r), 0);
    EXPECT_EQ(r.sign, 0);
    EXPECT_EQ(dlx_int8cvflt(-3.75, &r), 0);
    EXPECT_EQ(val(r), -3);
    const dlx_int8_t big = mk(kMax), neg = mk(-12345), n{0, 0, 0};
    double d;
    ASSERT_EQ(dlx_int8todbl(&big, &d), 0);
    // 2^63 - 1 has no exact double; the expected literal and the result both round to 2^63. The
    // float check below relies on the same rounding.
    EXPECT_EQ(d, 9223372036854775807.0);
    ASSERT_EQ(dlx_int8todbl(&neg, &d), 0);
    EXPECT_EQ(d, -12345.0);
    ASSERT_EQ(dlx_int8todbl(&n, &d), 0);
    unsigned char ff[8];
    std::memset(ff, 0xFF, 8);
    // A null comes back as a NaN pattern, which is unequal even to itself under ==, so the bytes
    // are compared.
    EXPECT_EQ(std::memcmp(&d, ff, 8), 0);
    float f;
    ASSERT_EQ(dlx_int8toflt(&neg, &f), 0);
    EXPECT_EQ(f, -12345.0f);
    ASSERT_EQ(dlx_int8toflt(&big, &f), 0);
    EXPECT_EQ(f, 9223372036854775807.0f);
    ASSERT_EQ(dlx_int8toflt(&n, &f), 0);
    EXPECT_EQ(std::memcmp(&f, ff, 4), 0);
  });
}

}  // namespace
