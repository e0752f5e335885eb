// Number pictures under DBMONEY, numeric and money text conversions, and
// money display against glibc's strfmon and Python's localeconv.
#include <gtest/gtest.h>

#include <locale.h>
#include <monetary.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "fmt_testenv.h"
#include "ntshim/lexicore.h"
#include "sqlrt/money.h"
#include "sqlrt/decimal.h"
#include "sqlrt/fmt.h"
#include "ntest/command.h"

namespace {

using sqlrt_test::in_child;

// The text is read under the separators of the current process, so a caller in a child with
// DBMONEY ",EUR" has to write "1234,5". A failed parse is reported without stopping, and d is
// returned all the same.
dec_t dec(const char* text) {
  dec_t d;
  EXPECT_EQ(deccvasc(text, static_cast<int32_t>(std::strlen(text)), &d), 0) << text;
  return d;
}

TEST(FmtNumber, PicturesUnderDbmoney) {
  in_child({{"DBMONEY", "$."}, {"CLIENT_LOCALE", nullptr}}, [] {
    // The width of the picture limits the digits after rounding. 99.995 under "##.##" rounds to
    // 100.00, whose three integer digits do not fit two positions, so all five characters become
    // stars. A trailing '-' can also take a digit: "$$$,$$&.&&-" gives "$-1,234.500", with the
    // third decimal in the last position.
    struct Case {
      const char* value;
      const char* picture;
      // The blanks in front are part of the expectation. '#' leaves unused positions blank, '&'
      // fills them with zeros, '*' with stars, and '<' drops them, so its result is shorter than
      // the picture.
      const char* out;
    } cases[] = {
        {"1234.567", "###,###.##", "  1,234.57"},
        {"1234.567", "&&&&&&.&", "001234.6"},
        {"1234.567", "<<<<<<<", "1235"},
        {"1234.567", "$$$,$$$.&&", " $1,234.57"},
        {"1234.5", "+++,++&.&&", " +1,234.50"},
        {"-1234.5", "+++,++&.&&", " -1,234.50"},
        {"-12", "(###)", "( 12)"},
        {"12", "(###)", "  12 "},
        {"12", "-###", "  12"},
        {"-12", "-###", "- 12"},
        {"12345", "###", "***"},
        {"-1234.5", "$$$,$$&.&&-", "$-1,234.500"},
        {"0", "###", "   "},
        {"0", "&&&", "000"},
        {"0.05", "#.##", " .05"},
        {"0.05", "&.&&", "0.05"},
        {"-0.004", "-&.&&", "-0.00"},
        {"1234.5", "***,***.**", "**1,234.50"},
        {"1234.5", "<<<,<<<.<<", "1,234.50"},
        {"99.995", "##.##", "*****"},
        {"7", "Total: ###", "Total:   7"},
        {"-7", "###-", "****"},  // a symbol position takes digits while any remain
        {"1234", "$$,$$$", "$1,234"},
        {"123", "$$,$$$", "  $123"},
    };
    for (const auto& c : cases) {
      const dec_t v = dec(c.value);
      char out[256];
      ASSERT_EQ(rfmtdec(&v, c.picture, out), 0) << c.picture;
      EXPECT_STREQ(out, c.out) << c.value << " with " << c.picture;
    }
    char out[256];
    EXPECT_EQ(rfmtlong(-1234, "-#,###", out), 0);
    EXPECT_STREQ(out, "-1,234");
    // INT32_MIN stands for null in a long, so it prints as five blanks instead of overflowing the
    // five positions.
    EXPECT_EQ(rfmtlong(INT32_MIN, "#####", out), 0);
    EXPECT_STREQ(out, "     ") << "the null long: blanks";
    EXPECT_EQ(rfmtdouble(1234.567, "###,###.##", out), 0);
    EXPECT_STREQ(out, "  1,234.57");
    double nd;
    // Null in a double is the bit pattern with all bits set. That pattern is a NaN, so it is built
    // bytewise and not through arithmetic.
    std::memset(&nd, 0xFF, sizeof nd);
    EXPECT_EQ(rfmtdouble(nd, "##.#", out), 0);
    EXPECT_STREQ(out, "    ");
    dec_t n{};
    // A decimal is null through dec_pos alone. The picture below then yields nine blanks, one for
    // each of its characters, and even the '&' positions print no zeros.
    n.dec_pos = DECPOSNULL;
    EXPECT_EQ(rfmtdec(&n, "$$,$$$.&&", out), 0);
    EXPECT_STREQ(out, "         ");
    // These two pictures straddle the length limit: 80 characters are accepted and 81 give -1217.
    const std::string p81(81, '#'), p80(80, '#');
    const dec_t one = dec("1");
    EXPECT_EQ(rfmtdec(&one, p81.c_str(), out), -1217);
    EXPECT_EQ(rfmtdec(&one, p80.c_str(), out), 0);
    EXPECT_EQ(std::string(out), std::string(79, ' ') + "1");
  });
}

TEST(FmtNumber, SymbolsAndSeparatorsOfDbmoney) {
  in_child({{"DBMONEY", ",EUR"}, {"CLIENT_LOCALE", nullptr}}, [] {
    // DBMONEY ",EUR" makes ',' the decimal separator and leaves '.' for grouping, in the text
    // parsed here as well as in the output. Pictures keep ',' for groups and '.' for decimals
    // whatever the setting.
    const dec_t v = dec("1234,5");
    char out[256];
    // '@' is the place of the back symbol. It is one picture character but prints all of "EUR", so
    // the output is longer than the picture.
    ASSERT_EQ(rfmtdec(&v, "###,###.##@", out), 0);
    EXPECT_STREQ(out, "  1.234,50EUR");
    ASSERT_EQ(rfmtdec(&v, "$###,###.##", out), 0);
    EXPECT_STREQ(out, "   1.234,50") << "an empty front symbol is a blank";
    char text[16] = "12.50";
    // The text is rewritten in place: the '.' among its first five characters becomes the ',' of
    // DBMONEY.
    rdecstr(text, 5);
    EXPECT_STREQ(text, "12,50");
  });
  in_child({{"DBMONEY", "DM,"}, {"CLIENT_LOCALE", nullptr}}, [] {
    char out[16];
    // Group separators are dropped and the decimal separator becomes '.'. The result "1234.5"
    // needs seven bytes with its terminator, which is why a size of 4 fails below with -1273.
    ASSERT_EQ(gDecstrtoANSI("1.234,5", out, sizeof out), 0);
    EXPECT_STREQ(out, "1234.5");
    EXPECT_EQ(gDecstrtoANSI("1.234,5", out, 4), -1273);
    const dec_t v = dec("-1234,5");
    char pic[256];
    // Of the eight '$' positions, four take digits, one takes the whole symbol and three stay
    // blank. Since "DM" has two characters, the result is 12 characters for a picture of 11. No
    // minus appears.
    ASSERT_EQ(rfmtdec(&v, "$$$$$$$$.&&", pic), 0);
    EXPECT_STREQ(pic, "   DM1234,50") << "the symbol of a negative value without a sign position";
  });
  in_child({{"DBMONEY", "US1$."}, {"CLIENT_LOCALE", nullptr}}, [] {
    const dec_t v = dec("5");
    char out[64];
    // A digit inside the money symbol prints as '*', so "US1$" comes out as "US*$". The six
    // positions are four blanks, the symbol and the digit 5.
    ASSERT_EQ(rfmtdec(&v, "$$$$$$", out), 0);
    EXPECT_STREQ(out, "    US*$5");
  });
}

// Pictures with characters of several bytes in a UTF-8 locale.
TEST(FmtNumber, MultibytePictures) {
  in_child({{"DBMONEY", "\xe2\x82\xac."}, {"CLIENT_LOCALE", "en_US.UTF-8"}}, [] {
    // Literals such as "\xac" "1,234" are split because a hex escape runs on over every following
    // hex digit; joined, the '1' would become part of the escape.
    struct Case {
      const char* value;
      const char* picture;
      const char* out;
    } cases[] = {
        {"0", "##,\xc3\xa9", "  \xc3\xa9\xc3\xa9"},  // ',' acts as the character to its right
        {"12", "##,#\xc3\xa9", " 1,2\xc3\xa9"},
        {"1234", "$#,###", "\xe2\x82\xac" "1,234"},
        {"5", "$$$", " \xe2\x82\xac" "5"},
    };
    for (const auto& c : cases) {
      const dec_t v = dec(c.value);
      char out[256];
      ASSERT_EQ(rfmtdec(&v, c.picture, out), 0) << c.picture;
      EXPECT_STREQ(out, c.out) << c.value << " with " << c.picture;
    }
    dec_t n{};
    n.dec_pos = DECPOSNULL;
    char out[64];
    // The picture has three characters but four bytes, so three blanks show that the width is
    // counted in characters.
    ASSERT_EQ(rfmtdec(&n, "\xc3\xa9##", out), 0);
    EXPECT_STREQ(out, "   ") << "one blank per character";
  });
}

TEST(FmtNumber, MoneyTextRoundTrip) {
  in_child({{"DBMONEY", "$."}, {"CLIENT_LOCALE", "en_US.UTF-8"}}, [] {
    const dec_t v = dec("12.5");
    char out[64];
    // Without a format the text follows DBMONEY: the front symbol, then the amount padded to two
    // decimals.
    ASSERT_EQ(dlx_nc_format_money(out, 20, &v, nullptr), 0);
    EXPECT_STREQ(out, "$12.50");
    dec_t back;
    ASSERT_EQ(dlx_nc_convert_money(&back, "  $1,234.50", nullptr), 0);
    // The cast binds the temporary to a const reference so that its address can be taken. It lives
    // until the end of the full expression, which covers the call to deccmp.
    EXPECT_EQ(deccmp(&back, &(const dec_t&)dec("1234.5")), 0);
    EXPECT_EQ(dlx_nc_convert_money(&back, "$12x", nullptr), -1);
    // The error number is read right after each failing call. Here 9 goes with text that does not
    // parse, 22 with a format holding two conversions, and 14 further down with a buffer that is
    // too small.
    EXPECT_EQ(*_nc_ext_errno(), 9);
    EXPECT_EQ(dlx_nc_format_money(out, 20, &v, "%n %n"), -1);
    EXPECT_EQ(*_nc_ext_errno(), 22);
    EXPECT_EQ(dlx_nc_convert_money(&back, "1", "%n%i"), -1);
    EXPECT_EQ(*_nc_ext_errno(), 22);
    std::memset(out, 'x', sizeof out);
    // Either outcome is accepted for this short buffer. Only a reported success has to leave a
    // terminated text within the five bytes.
    if (dlx_nc_format_money(out, 5, &v, nullptr) == 0) {
      EXPECT_LT(std::strlen(out), 5u) << "stays within the buffer";
    }
    // A size of 0 or below leaves no room at all: nothing is written.
    for (int32_t size : {0, -1, -80}) {
      // Refilling before each size keeps the bytes of an earlier call from hiding a write.
      std::memset(out, 'x', sizeof out);
      EXPECT_EQ(dlx_nc_format_money(out, size, &v, nullptr), -1) << size;
      EXPECT_EQ(*_nc_ext_errno(), 14) << size;
      EXPECT_EQ(out[0], 'x') << size;
    }
  });
}

// Decimal separators of different byte lengths in numeric and money text
// (U+066B takes two bytes in UTF-8): the money text stays within the
// caller's buffer, and money text with many separators reads safely.
TEST(FmtNumber, MoneySeparatorsOfDifferentLengths) {
  in_child({{"CLIENT_LOCALE", "xx_MONWIDE.UTF-8"}, {"DBMONEY", nullptr}}, [] {
    // Checked first so that a locale that did not load shows up here and not as a puzzling length
    // mismatch below.
    ASSERT_STREQ(Mondecm(), ".") << "test locale loaded";
    const dec_t v = dec("12.5");
    char out[16];
    std::memset(out, 'x', sizeof out);
    // "12.50" fits five positions, but "12\xd9\xab" "50" and its NUL take 7 bytes.
    EXPECT_EQ(dlx_nc_format_money(out, 6, &v, nullptr), -1);
    EXPECT_EQ(*_nc_ext_errno(), 14);
    EXPECT_EQ(out[6], 'x') << "nothing written past the buffer";
    ASSERT_EQ(dlx_nc_format_money(out, 7, &v, nullptr), 0);
    EXPECT_STREQ(out, "12\xd9\xab" "50");
  });
  in_child({{"CLIENT_LOCALE", "xx_NUMWIDE.UTF-8"}, {"DBMONEY", nullptr}}, [] {
    ASSERT_STREQ(Mondecm(), "\xd9\xab") << "test locale loaded";
    dec_t back;
    // Money text is read with '.' here, while dec() on the next line needs the two-byte separator
    // for the same locale.
    ASSERT_EQ(dlx_nc_convert_money(&back, "12.50", nullptr), 0);
    EXPECT_EQ(deccmp(&back, &(const dec_t&)dec("12\xd9\xab" "5")), 0);
    // Every '.' grows to two bytes in the work text.
    std::string many;
    // This makes 80 bytes of input, which become 120 once each of the 40 separators takes two
    // bytes. The text is no number, so the call has to fail with 9 after handling that growth.
    for (int i = 0; i < 40; ++i) many += "1.";
    EXPECT_EQ(dlx_nc_convert_money(&back, many.c_str(), nullptr), -1);
    EXPECT_EQ(*_nc_ext_errno(), 9);
  });
}

// The locale's money display is glibc's strfmon under the same locale, and
// reads back to the same amount.
TEST(FmtNumber, MoneyAgainstStrfmon) {
  for (const char* loc : {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.ISO-8859-1", "C"}) {
    in_child({{"CLIENT_LOCALE", loc}, {"DBMONEY", nullptr}}, [&] {
      locale_t l = newlocale(LC_ALL_MASK, loc, nullptr);
      ASSERT_NE(l, nullptr) << loc;
      // The generator is created with a fixed seed inside each child, so every locale sees the
      // same 300 amounts and a failure can be repeated.
      std::mt19937 rng(3);
      for (int i = 0; i < 300; ++i) {
        // The range is -100000000 to 99999999 cents, that is -1000000.00 to 999999.99, which fits
        // the int32_t that deccvlong takes.
        const long cents = static_cast<long>(rng() % 200000000) - 100000000;
        // Built from integers: the locale's own separators do not matter.
        dec_t c, hundred, v;
        deccvlong(static_cast<int32_t>(cents), &c);
        deccvlong(100, &hundred);
        ASSERT_EQ(decdiv(&c, &hundred, &v), 0);
        const double amount = static_cast<double>(cents) / 100.0;
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", amount);
        // In strfmon terms these are the national and international forms, one without the
        // currency symbol, one with negatives in parentheses, and one with '*' as fill for eight
        // digits before the decimal point.
        for (const char* fmt : {"%n", "%i", "%!n", "%(n", "%=*#8n"}) {
          char want[128], got[128];
          ASSERT_GE(strfmon_l(want, sizeof want, l, fmt, amount), 0);
          ASSERT_EQ(dlx_nc_format_money(got, sizeof got, &v, fmt), 0) << fmt;
          EXPECT_STREQ(got, want) << loc << " " << fmt << " " << text;
          dec_t back;
          // These two formats are compared as output only. The other three are read back with the
          // format that wrote them.
          if (std::strcmp(fmt, "%!n") != 0 && std::strcmp(fmt, "%=*#8n") != 0) {
            ASSERT_EQ(dlx_nc_convert_money(&back, got, fmt), 0) << loc << " '" << got << "'";
            double a, b;
            dectodbl(&back, &a);
            dectodbl(&v, &b);
            // The locale's own fraction digits may round the amount.
            EXPECT_NEAR(a, b, 0.5) << loc << " '" << got << "'";
          }
        }
      }
      freelocale(l);
    });
  }
}

// The locale's conventions, as the money settings see them, against Python.
TEST(FmtNumber, LocaleconvAgainstPython) {
  for (const char* loc : {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.ISO-8859-1"}) {
    // Python writes the fields in the locale's own character set, because the checks below compare
    // raw bytes and a currency symbol may lie outside ASCII. The condition "if 0" makes the
    // literal encoding at its end the one used.
    const std::string cmd =
        std::string("python3 -c \"import locale;locale.setlocale(locale.LC_ALL,'") + loc +
        "');c=locale.localeconv();import sys;"
        "sys.stdout.buffer.write('\\n'.join([c['decimal_point'],c['thousands_sep'],"
        "c['mon_decimal_point'],c['mon_thousands_sep'],c['currency_symbol'],"
        "c['int_curr_symbol'],str(c['frac_digits'])]).encode(locale.getpreferredencoding(False)"
        " if 0 else '" + (std::strstr(loc, "8859") ? "latin-1" : "utf-8") + "'))\"";
    ntest::Result r = ntest::run(cmd);
    ASSERT_EQ(r.status, 0) << cmd;
    std::vector<std::string> py = ntest::lines(r.out);
    // The join order fixes the indexes used below. A field may be empty but must still arrive as
    // its own line, or the count is off.
    ASSERT_EQ(py.size(), 7u) << r.out;
    // In a child: glibc keeps memory of locales opened under LOCPATH.
    in_child({}, [&] {
      locale_handle* h = nc_locale_open(loc);
      ASSERT_NE(h, nullptr) << loc;
      const nc_lconv* c = nc_localeconv(h);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(py[0], c->decimal_point) << loc;
      EXPECT_EQ(py[1], c->thousands_sep) << loc;
      EXPECT_EQ(py[2], c->mon_decimal_point) << loc;
      EXPECT_EQ(py[3], c->mon_thousands_sep) << loc;
      EXPECT_EQ(py[4], c->currency_symbol) << loc;
      EXPECT_EQ(py[5], c->int_curr_symbol) << loc;
      EXPECT_EQ(std::stoi(py[6]), c->frac_digits) << loc;
      nc_locale_close(h);
    });
  }
}

}  // namespace
