// Byte, string and fixed-text helpers, null patterns, the indicator-length
// form and locale case conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "child_process.h"
#include "sqlrt/bytes.h"

namespace {

// Pins the results of the byte, string and fixed-text helpers with literal inputs, including null
// pointers, overlapping buffers and text that is too long. Tests that need no particular locale
// call the helpers directly in this process. Those that depend on CLIENT_LOCALE go through
// childtest::run, since the locale is read once per process and each code set needs a fresh one.
// Expected bytes are written as hex escapes or compared through the hex helper, so the results do
// not depend on the source file's encoding.
TEST(ByteCopyCompare, CompareIsUnsignedAndCopyHandlesOverlap) {
  const char a[] = {'\x80'}, b[] = {'\x7f'};
  EXPECT_EQ(bycmpr(a, b, 1), 1);
  EXPECT_EQ(bycmpr(b, a, 1), -1);
  EXPECT_EQ(bycmpr("abc", "abc", 3), 0);
  std::vector<unsigned char> buf(10200);
  std::iota(buf.begin(), buf.end(), 0);
  std::vector<unsigned char> before(buf.begin(), buf.begin() + 10000);
  // The source comes first and the destination lies 100 bytes above it. A plain ascending copy
  // would overwrite byte 100 with byte 0 before reading it, and the first 100 bytes would repeat.
  bycopy(buf.data(), buf.data() + 100, 10000);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), buf.begin() + 100));
  std::iota(buf.begin(), buf.end(), 0);
  std::vector<unsigned char> tail(buf.begin() + 100, buf.begin() + 10100);
  // Now the destination lies below the source, where a descending copy would be the one to destroy
  // unread bytes.
  bycopy(buf.data() + 100, buf.data(), 10000);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), buf.begin()));
  bycopy(nullptr, buf.data(), 5);  // nothing happens
  bycopy(buf.data(), nullptr, 5);
}

TEST(ByteFixedText, LengthsAndCopies) {
  EXPECT_EQ(dlx_byleng("ab  ", 4), 2);
  EXPECT_EQ(dlx_byleng("    ", 4), 0);
  EXPECT_EQ(dlx_byleng(nullptr, 4), 0);
  EXPECT_EQ(byleng("ab  ", 4), 2);
  char out[8];
  EXPECT_EQ(ldchar("ab  ", 4, out), 2);
  EXPECT_STREQ(out, "ab");
  // The 'Z' lies just past the four-byte field and shows that stchar writes neither a terminator
  // nor surplus text there.
  char f[5] = {'x', 'x', 'x', 'x', 'Z'};
  stchar("ab", f, 4);
  EXPECT_EQ(std::string(f, 5), "ab  Z");  // padded, no terminator
  stchar(nullptr, f, 4);
  EXPECT_EQ(std::string(f, 4), "    ");
  stchar("abcdef", f, 4);
  EXPECT_EQ(std::string(f, 5), "abcdZ");
}

TEST(ByteStrings, NullTolerantHelpers) {
  char d[16] = "x";
  stcat("yz", d);
  EXPECT_STREQ(d, "xyz");
  stcat(nullptr, d);
  EXPECT_STREQ(d, "xyz");
  stcopy("abc", d);
  EXPECT_STREQ(d, "abc");
  stcopy(nullptr, d);
  EXPECT_STREQ(d, "");
  EXPECT_EQ(stleng("abcd"), 4);
  EXPECT_EQ(stleng(nullptr), 0);
  const char* s = "abc";
  EXPECT_EQ(stchr(s, 'c'), s + 2);
  // Unlike strchr, a search for the zero byte does not find the terminator.
  EXPECT_EQ(stchr(s, 0), nullptr);
  EXPECT_EQ(stchr(nullptr, 'a'), nullptr);
  EXPECT_EQ(stchr(s, 'q'), nullptr);
}

TEST(ByteStrings, ComparisonsTable) {
  // A null pointer differs from an empty string and gives -1 on either side, so swapping the
  // arguments does not flip the sign. "\xe9" sorts above "e" because bytes compare unsigned, 233
  // against 101.
  struct Case {
    const char *a, *b;
    int cmpr, casecmp;
  } cases[] = {
      {nullptr, nullptr, 0, 0}, {nullptr, "", -1, -1}, {"", nullptr, -1, -1}, {"abc", "abc", 0, 0},
      {"abc", "abd", -1, -1},   {"b", "a", 1, 1},      {"ABC", "abc", -1, 0},  {"\xe9", "e", 1, 1},
      {"ab", "abc", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stcmpr(c.a, c.b), c.cmpr) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    EXPECT_EQ(stcasecmp(c.a, c.b), c.casecmp) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
}

TEST(ByteStrings, CmprstrAndCharcmp) {
  EXPECT_EQ(cmprstr("abc", "abc  ", 5), 0);
  EXPECT_EQ(cmprstr("abc  ", "abc", 5), 0);
  EXPECT_EQ(cmprstr("abc", "abd", 5), -1);
  // Any difference gives -1 whichever text is greater, so the result tells equal from unequal and
  // gives no order.
  EXPECT_EQ(cmprstr("abd", "abc", 5), -1);
  EXPECT_EQ(cmprstr("ab c", "ab", 4), -1);
  EXPECT_EQ(cmprstr("abcx", "abcy", 3), 0);
  EXPECT_EQ(cmprstr(nullptr, nullptr, 3), 0);
  EXPECT_EQ(cmprstr(nullptr, "a", 3), -1);
  EXPECT_EQ(charcmp("ab", 2, "ab  ", 4), 0);
  EXPECT_EQ(charcmp("ab", 2, "ab\t", 3), 1);  // the padding blank sorts above the tab
  EXPECT_EQ(charcmp("ab\t", 3, "ab", 2), -1);
  EXPECT_EQ(charcmp("ab", 2, "abc", 3), -1);
  EXPECT_EQ(charcmp("abc", 3, "ab", 2), 1);
  EXPECT_EQ(charcmp("abc", 3, "abd", 3), -1);
  EXPECT_EQ(charcmp(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(charcmp(nullptr, 0, "a", 1), -1);
}

TEST(ByteNullPatterns, FloatsAndDoubles) {
  unsigned char f[4];
  // All bits set is the null pattern, for the four-byte float as for the eight-byte double.
  std::memset(f, 0xFF, 4);
  int16_t ind = 0;
  ldfltnull(f, &ind);
  EXPECT_EQ(ind, 1);
  stfltnull(2.5, f, 0);
  // 2.5 and -3.25 have exact binary forms, so comparing for equality is sound here.
  EXPECT_EQ(ldfltnull(f, &ind), 2.5f);
  EXPECT_EQ(ind, 0);
  unsigned char d[8] = {};
  stdblnull(1.0, d, 1);
  for (unsigned char b : d) EXPECT_EQ(b, 0xFF);
  lddblnull(d, &ind);
  EXPECT_EQ(ind, 1);
  stdblnull(-3.25, d, 0);
  EXPECT_EQ(lddblnull(d, &ind), -3.25);
  EXPECT_EQ(ind, 0);
  stfltnull(0, f, 1);
  for (unsigned char b : f) EXPECT_EQ(b, 0xFF);
}

std::string hex(const unsigned char* p, int n) {
  std::string s;
  // Two hex digits and the terminator fit in the four bytes.
  char t[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02x", p[i]);
    s += t;
  }
  return s;
}

TEST(ByteVarData, IndicatorLengthFormBytes) {
  unsigned char out[16];
  std::memset(out, 0xAA, sizeof out);
  stvardata(out, "abc", 3, 0);
  // One indicator byte, a four-byte length with the high byte first, then the data; the trailing
  // aa shows that nothing more was written.
  EXPECT_EQ(hex(out, 9), "0000000003616263aa");
  std::memset(out, 0xAA, sizeof out);
  stvardata(out, "abc", 3, 1);
  // For a null the indicator is 1, the length is 0 and no data bytes follow.
  EXPECT_EQ(hex(out, 6), "0100000000aa");
  std::vector<unsigned char> big(5 + 300);
  std::vector<char> data(300, 'q');
  stvardata(big.data(), data.data(), 300, 0);
  // 300 is 0x012c, so it needs two length bytes and shows their order.
  EXPECT_EQ(hex(big.data(), 5), "000000012c");
}

TEST(ByteCaseConversion, AsciiInTheDefaultLocale) {
  char s[] = "Hello, World 123";
  rupshift(s);
  EXPECT_STREQ(s, "HELLO, WORLD 123");
  rdownshift(s);
  EXPECT_STREQ(s, "hello, world 123");
  rdownshift(nullptr);
  char empty[] = "";
  rupshift(empty);
  EXPECT_STREQ(empty, "");
}

TEST(ByteCaseConversion, ClientLocalesOfSeveralCodeSets) {
  childtest::run({{"CLIENT_LOCALE", "de_de.8859-1"}}, [](childtest::Checker& c) {
    // The literal is split after \xdf because a hex escape would otherwise swallow the following
    // "e". That letter, sharp s, has no capital in Latin-1 and stays as it is.
    char s[] = "stra\xdf" "e \xe4\xf6\xfc";
    rupshift(s);
    c.eq(std::string(s), std::string("STRA\xdf" "E \xc4\xd6\xdc"), "Latin-1 upper");
    rdownshift(s);
    c.eq(std::string(s), std::string("stra\xdf" "e \xe4\xf6\xfc"), "Latin-1 lower");
    c.eq(byleng("ab \xa0", 4), 4, "single-byte: only blank bytes count");
    c.eq(byleng("ab \xa0  ", 6), 4, "single-byte: trailing blank bytes");
  });
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}}, [](childtest::Checker& c) {
    char s[] = "\xc3\xa4\xc3\xb6 abc";  // "äö abc"
    rupshift(s);
    c.eq(std::string(s), std::string("\xc3\x84\xc3\x96 ABC"), "UTF-8 upper");
    // U+0130 (2 bytes) lowers to "i" with a dot (3 bytes in glibc? or 1): the
    // result never passes the string's byte length.
    char t[] = "\xe2\x84\xaa";  // KELVIN SIGN, lowers to 'k'
    rdownshift(t);
    // Three bytes shrink to one, so the string has to end earlier than before.
    c.eq(std::string(t), std::string("k"), "kelvin sign lowers to k");
    char bad[] = "ab\xff" "cd";
    rupshift(bad);
    // Even the valid "ab" before the bad byte stays in lower case.
    c.eq(std::string(bad), std::string("ab\xff" "cd"), "invalid byte stops the conversion");
    // Trailing blanks by characters: U+3000 IDEOGRAPHIC SPACE counts as blank.
    c.eq(byleng("ab\xe3\x80\x80 ", 6), 2, "ideographic space is blank");
    c.eq(byleng("ab\t", 3), 3, "a tab is a control character, not a trailing blank");
  });
  childtest::run({{"CLIENT_LOCALE", "ja_jp.sjis"}}, [](childtest::Checker& c) {
    char s[] = "\x82\x81 a";  // FULLWIDTH SMALL A in Shift_JIS
    rupshift(s);
    c.eq(std::string(s), std::string("\x82\x60 A"), "Shift_JIS fullwidth upper");
    // The second byte of the fullwidth space is 0x40, an ASCII "@", so only a search by whole
    // characters finds the blank.
    c.eq(byleng("\x82\xa0\x81\x40", 4), 2, "fullwidth space is a trailing blank");
  });
}

}  // namespace
