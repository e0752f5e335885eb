// Eight-byte integer arithmetic, comparison and packing, against __int128
// with C truncation and against Python's struct for the packed form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "../int8_internal.h"
#include "sqlrt/int8.h"

namespace {

using i128 = __int128;
// The first magnitude that does not fit. Sign and magnitude are stored apart, so the range is
// symmetric, from -(2^63 - 1) to 2^63 - 1, and -2^63 counts as overflow too.
constexpr i128 kLimit = static_cast<i128>(1) << 63;

// Splits a value into sign and a magnitude of two 32-bit words: -6 becomes low 6, high 0, sign -1,
// and 2^32 becomes low 0, high 1. Zero gets sign 1. Bits of the magnitude above 64 are cut off
// without a check, so callers stay within the range.
dlx_int8_t mk(i128 v) {
  dlx_int8_t r;
  const unsigned __int128 m = v < 0 ? -v : v;
  r.low = static_cast<uint32_t>(m);
  r.high = static_cast<uint32_t>(m >> 32);
  r.sign = v < 0 ? -1 : 1;
  return r;
}

// Sign 0 is what marks null; the words are zero as well, so code that looks only at them would
// take it for the number zero.
dlx_int8_t null8() { return {0, 0, 0}; }

// The inverse of mk() for numbers. A null and a negative zero both read as 0 here, so tests that
// care about either must check the sign field themselves.
i128 val(const dlx_int8_t& v) {
  const i128 m = (static_cast<i128>(v.high) << 32) | v.low;
  return v.sign == -1 ? -m : m;
}

// Streams have no output for __int128, so the digits are produced by repeated division and put in
// front one at a time.
std::string str(i128 v) {
  if (v == 0) return "0";
  std::string s;
  const bool neg = v < 0;
  unsigned __int128 m = neg ? -v : v;
  while (m) s.insert(s.begin(), static_cast<char>('0' + m % 10)), m /= 10;
  return neg ? "-" + s : s;
}

TEST(Int8Arith, EdgeCases) {
  const i128 p32 = i128{1} << 32, p62 = i128{1} << 62;
  // The rows sit close to the limits. 3037000499 squared is 9223372030926249001, just below 2^63,
  // and the square of the next integer would exceed it. Division truncates toward zero, so -7 / 2
  // is -3 and not -4.
  struct Case {
    char op;
    i128 a, b;
    int rc;
    i128 r;
  } cases[] = {
      {'*', -2, -3, 0, 6},
      {'/', -6, 3, 0, -2},
      {'/', -7, 2, 0, -3},
      {'*', p32, p32, -1284, 0},
      {'+', p62, p62, -1284, 0},
      {'*', 3037000499, 3037000499, 0, static_cast<i128>(9223372030926249001ULL)},
      {'+', kLimit - 1, 0, 0, kLimit - 1},
      {'+', kLimit - 1, 1, -1284, 0},
      {'-', -(kLimit - 1), 1, -1284, 0},
      {'-', 5, 5, 0, 0},
      {'+', -5, 5, 0, 0},
      {'-', 3, 10, 0, -7},
      {'-', -3, -10, 0, 7},
      {'-', -10, -3, 0, -7},
      {'+', -10, 3, 0, -7},
      {'*', -5, 0, 0, 0},
      {'/', 0, -5, 0, 0},
      {'/', 5, 0, -1202, 0},
      {'/', 3, 7, 0, 0},
      {'/', kLimit - 1, -1, 0, -(kLimit - 1)},
  };
  for (const auto& c : cases) {
    const dlx_int8_t a = mk(c.a), b = mk(c.b);
    // A value that no row expects, so that a result written by a failing call can be told from one
    // left alone.
    dlx_int8_t r = mk(424242);
    int rc = 0;
    switch (c.op) {
      case '+': rc = dlx_int8add(&a, &b, &r); break;
      case '-': rc = dlx_int8sub(&a, &b, &r); break;
      case '*': rc = dlx_int8mul(&a, &b, &r); break;
      case '/': rc = dlx_int8div(&a, &b, &r); break;
    }
    SCOPED_TRACE(str(c.a) + " " + c.op + " " + str(c.b));
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(str(val(r)), str(c.r));
      // val() cannot tell -0 from 0, so this check is what catches a wrong sign in cases such as
      // -5 * 0 or 0 / -5.
      EXPECT_EQ(r.sign, c.r < 0 ? -1 : 1) << "zero is never negative";
    } else {
      EXPECT_EQ(val(r), 424242) << "result written on failure";
    }
  }
  // Remainder takes the dividend's sign.
  const dlx_int8_t a = mk(-7), b = mk(2);
  dlx_int8_t q, rem;
  // -7 = -3 * 2 - 1, so the quotient is -3 and the remainder -1.
  ASSERT_EQ(sqlrt::int8::divrem(&a, &b, &q, &rem), 0);
  EXPECT_EQ(val(q), -3);
  EXPECT_EQ(val(rem), -1);
  // Results may overwrite an operand.
  dlx_int8_t x = mk(-7);
  ASSERT_EQ(sqlrt::int8::divrem(&x, &b, &x, &rem), 0);
  EXPECT_EQ(val(x), -3);
  EXPECT_EQ(val(rem), -1);
  dlx_int8_t y = mk(6);
  // Both operands and the result share one object, so the product must be complete before any
  // field that is still needed gets overwritten.
  ASSERT_EQ(dlx_int8mul(&y, &y, &y), 0);
  EXPECT_EQ(val(y), 36);
}

TEST(Int8Arith, NullOperands) {
  const dlx_int8_t n = null8(), five = mk(5);
  // The target starts as a number so that the checks prove a null was written, with return code 0.
  // A null operand is not an error in arithmetic.
  dlx_int8_t r = mk(9);
  EXPECT_EQ(dlx_int8add(&n, &five, &r), 0);
  EXPECT_EQ(r.sign, 0);
  EXPECT_EQ(r.low | r.high, 0u);
  r = mk(9);
  EXPECT_EQ(dlx_int8mul(&five, &n, &r), 0);
  EXPECT_EQ(r.sign, 0);
  r = mk(9);
  EXPECT_EQ(dlx_int8div(&n, &five, &r), 0);
  EXPECT_EQ(r.sign, 0);
  // The plain comparison answers -2 as soon as one side is null, which is distinct from -1, 0 and
  // 1. cmpnull instead gives a full order, with null equal to null and below the number 5.
  EXPECT_EQ(dlx_int8cmp(&n, &five), -2);
  EXPECT_EQ(dlx_int8cmp(&five, &n), -2);
  EXPECT_EQ(sqlrt::int8::cmpnull(&n, &n), 0);
  EXPECT_EQ(sqlrt::int8::cmpnull(&n, &five), -1);
  EXPECT_EQ(sqlrt::int8::cmpnull(&five, &n), 1);
  // A null has the same zero words as the number zero, so iszero has to look at the sign.
  EXPECT_FALSE(sqlrt::int8::iszero(&n));
  const dlx_int8_t z = mk(0);
  EXPECT_TRUE(sqlrt::int8::iszero(&z));
}

TEST(Int8Arith, Compare) {
  // The pair 2^32 and 1 shows that the high words decide first: the low words are 0 and 1 and
  // would give the opposite answer. For two negative values the order of the magnitudes is
  // reversed.
  struct Case {
    i128 a, b;
    int r;
  } cases[] = {{-5, -3, -1}, {-3, -5, 1}, {i128{1} << 32, 1, 1}, {1, i128{1} << 32, -1},
               {7, 7, 0},    {-7, 7, -1}, {7, -7, 1},             {0, 0, 0},
               {-(kLimit - 1), kLimit - 1, -1}};
  for (const auto& c : cases) {
    const dlx_int8_t a = mk(c.a), b = mk(c.b);
    EXPECT_EQ(dlx_int8cmp(&a, &b), c.r) << str(c.a) << " " << str(c.b);
  }
  // A negative zero read from outside equals zero.
  const dlx_int8_t nz{0, 0, -1}, z = mk(0);
  EXPECT_EQ(dlx_int8cmp(&nz, &z), 0);
}

TEST(Int8Arith, Increment) {
  dlx_int8_t v = mk(41);
  EXPECT_EQ(sqlrt::int8::inc(&v), 0);
  EXPECT_EQ(val(v), 42);
  v = mk(kLimit - 1);
  EXPECT_EQ(sqlrt::int8::inc(&v), 0);
  EXPECT_EQ(val(v), 1) << "an overflowing increment wraps to 1";
  // Going up from -1 has to change the sign field as well, since zero carries sign 1.
  v = mk(-1);
  EXPECT_EQ(sqlrt::int8::inc(&v), 0);
  EXPECT_EQ(val(v), 0);
  EXPECT_EQ(v.sign, 1);
  v = null8();
  EXPECT_EQ(sqlrt::int8::inc(&v), -2);
  EXPECT_EQ(v.sign, 0);
}

// Random operands of every size against __int128 with C truncation;
// |result| >= 2^63 must be -1284.
TEST(Int8Arith, RandomAgainstInt128) {
  std::mt19937_64 rng(20261221);
  auto operand = [&]() -> i128 {
    // Picking the bit length first spreads the operands over all sizes; plain 64-bit draws would
    // nearly all be huge. Length 0 is handled apart because shifting a 64-bit value by 64 is
    // undefined.
    const int bits = static_cast<int>(rng() % 64);
    i128 m = bits == 0 ? 0 : static_cast<i128>(rng() >> (64 - bits));
    if (m >= kLimit) m = kLimit - 1;
    return rng() & 1 ? -m : m;
  };
  int bad = 0;
  // Stops after about ten mismatches so that one broken operation does not flood the log.
  for (int i = 0; i < 200000 && bad < 10; ++i) {
    const i128 a = operand(), b = operand();
    const dlx_int8_t x = mk(a), y = mk(b);
    for (char op : {'+', '-', '*', '/'}) {
      dlx_int8_t r = mk(77);
      int rc;
      // Operands stay below 2^63 in magnitude, so even a product stays below 2^126 and the
      // reference value cannot overflow.
      i128 want;
      switch (op) {
        case '+': rc = dlx_int8add(&x, &y, &r); want = a + b; break;
        case '-': rc = dlx_int8sub(&x, &y, &r); want = a - b; break;
        case '*': rc = dlx_int8mul(&x, &y, &r); want = a * b; break;
        default:
          if (b == 0) {
            EXPECT_EQ(dlx_int8div(&x, &y, &r), -1202);
            // Goes on to the next operator, since there is no reference quotient for a zero
            // divisor.
            continue;
          }
          rc = dlx_int8div(&x, &y, &r);
          want = a / b;  // C truncation toward zero
          break;
      }
      const bool overflow = want >= kLimit || want <= -kLimit;
      if (overflow ? rc != -1284 : (rc != 0 || val(r) != want || (want == 0 && r.sign != 1))) {
        ADD_FAILURE() << str(a) << " " << op << " " << str(b) << " rc " << rc << " got "
                      << str(val(r)) << " want " << (overflow ? "-1284" : str(want));
        ++bad;
      }
    }
    // Remainder with the sign of the dividend.
    if (b != 0) {
      dlx_int8_t q, rem;
      ASSERT_EQ(sqlrt::int8::divrem(&x, &y, &q, &rem), 0);
      if (val(rem) != a % b) {
        ADD_FAILURE() << str(a) << " % " << str(b);
        ++bad;
      }
    }
  }
}

TEST(Int8Arith, PackedBytes) {
  // The ten bytes are big-endian: two for the sign, four for the low word, then four for the high
  // word. 0x0102030405060708 therefore packs as 00 01, 05 06 07 08, 01 02 03 04, and sign -1 as FF
  // FF.
  struct Case {
    dlx_int8_t v;
    unsigned char bytes[10];
  } cases[] = {
      {mk(-1), {0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {null8(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {mk(1), {0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {mk(0x0102030405060708LL), {0, 1, 5, 6, 7, 8, 1, 2, 3, 4}},
      {mk(-(kLimit - 1)), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    char area[10];
    stint8(&c.v, area);
    EXPECT_EQ(std::memcmp(area, c.bytes, 10), 0) << str(val(c.v));
    dlx_int8_t back;
    ldint8(reinterpret_cast<const char*>(c.bytes), &back);
    // The fields are compared one by one because val() would let a null pass as zero.
    EXPECT_EQ(back.sign, c.v.sign);
    EXPECT_EQ(back.low, c.v.low);
    EXPECT_EQ(back.high, c.v.high);
  }
  // A null made by the arithmetic packs as ten zero bytes.
  const dlx_int8_t n = null8(), one = mk(1);
  dlx_int8_t r = mk(5);
  dlx_int8add(&n, &one, &r);
  char area[10];
  stint8(&r, area);
  EXPECT_EQ(std::memcmp(area, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
}

// The packed form against Python's struct.pack('>hII', sign, low, high).
TEST(Int8Arith, PackedAgainstPythonStruct) {
  std::mt19937_64 rng(7);
  char py[] = "/tmp/int8packXXXXXX.py";
  // The template is overwritten with the real name, so it has to be a writable array. The 3 is the
  // length of the ".py" suffix to keep.
  const int pfd = mkstemps(py, 3);
  ASSERT_GE(pfd, 0);
  const std::string prog =
      "import struct, sys\n"
      "for l in sys.stdin:\n"
      "    s, lo, hi = map(int, l.split())\n"
      "    sys.stdout.write(struct.pack('>hII', s, lo, hi).hex() + '\\n')\n";
  ASSERT_EQ(write(pfd, prog.data(), prog.size()), static_cast<ssize_t>(prog.size()));
  close(pfd);
  char tmpl[] = "/tmp/int8packXXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::vector<dlx_int8_t> values;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    // The shift is 1 to 63, so the magnitude stays below 2^63. Every hundredth value is replaced
    // by a null to cover sign 0.
    dlx_int8_t v = mk(static_cast<i128>(rng() >> (rng() % 63 + 1)) * (rng() & 1 ? -1 : 1));
    if (i % 100 == 0) v = null8();
    values.push_back(v);
    input += std::to_string(v.sign) + " " + std::to_string(v.low) + " " + std::to_string(v.high) + "\n";
  }
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // popen gives a pipe in one direction only. The values therefore go in through a file, and the
  // pipe carries the hex lines back.
  FILE* f = popen(("python3 " + std::string(py) + " < " + tmpl).c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  size_t i = 0;
  while (std::fgets(line, sizeof line, f) && i < values.size()) {
    char area[10];
    stint8(&values[i], area);
    // Room for 20 digits and a terminator. Each snprintf writes two digits and a NUL, which the
    // next round overwrites.
    char hex[21];
    for (int k = 0; k < 10; ++k)
      std::snprintf(hex + 2 * k, 3, "%02x", static_cast<unsigned char>(area[k]));
    // Taking 20 characters leaves out the newline that fgets keeps.
    EXPECT_EQ(std::string(hex), std::string(line, 20)) << i;
    ++i;
  }
  EXPECT_EQ(pclose(f), 0);
  unlink(tmpl);
  unlink(py);
  // Catches output that ends early, which the loop alone would accept.
  EXPECT_EQ(i, values.size());
}

TEST(Int8Arith, SmallConversions) {
  dlx_int8_t v;
  // The smallest value of the source type stands for null, so INT32_MIN turns into a null and not
  // into a number. The 16-bit form does the same with -32768, even though it is passed as an int.
  EXPECT_EQ(dlx_int8cvlong(INT32_MIN, &v), 0);
  EXPECT_EQ(v.sign, 0);
  EXPECT_EQ(dlx_int8cvlong(-5, &v), 0);
  EXPECT_EQ(val(v), -5);
  EXPECT_EQ(dlx_int8cvint(-32768, &v), 0);
  EXPECT_EQ(v.sign, 0);
  EXPECT_EQ(dlx_int8cvint(-32767, &v), 0);
  EXPECT_EQ(val(v), -32767);
  int32_t l = 0;
  // This is 2^31, one more than an int32_t can hold.
  v = mk(2147483648LL);
  EXPECT_EQ(dlx_int8tolong(&v, &l), -1284);
  v = mk(-2147483647);
  EXPECT_EQ(dlx_int8toint4(&v, &l), 0);
  EXPECT_EQ(l, -2147483647);
  v = null8();
  EXPECT_EQ(dlx_int8tolong(&v, &l), 0);
  EXPECT_EQ(l, INT32_MIN);
  int i = 0;
  // The limit is that of 16 bits although the target is an int: 40000 exceeds 32767 and gives
  // -1214.
  v = mk(40000);
  EXPECT_EQ(dlx_int8toint(&v, &i), -1214);
  v = mk(-32767);
  EXPECT_EQ(dlx_int8toint(&v, &i), 0);
  EXPECT_EQ(i, -32767);
  // 2^40 has a low word of 0, so a range check that ignored the high word would let it through as
  // 0.
  v = mk(i128{1} << 40);
  EXPECT_EQ(dlx_int8toint(&v, &i), -1214);
  int16_t s = 0;
  v = null8();
  EXPECT_EQ(dlx_int8toint2(&v, &s), 0);
  EXPECT_EQ(s, -32768);
  dlx_int8_t c;
  v = mk(-123);
  dlx_int8copy(&v, &c);
  EXPECT_EQ(std::memcmp(&v, &c, sizeof v), 0);
}

}  // namespace
