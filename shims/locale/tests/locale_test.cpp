// Locale handles over glibc locales: names, byte tables, characters of
// single- and multibyte code sets, conventions, names and numbers.
#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "locale_test_env.h"
#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"

namespace {

// Lets a unique_ptr close the handle, so a failed ASSERT that leaves the test early does not leak
// it. unique_ptr does not call it for a null handle.
struct Closer {
  void operator()(locale_handle* h) const { nc_locale_close(h); }
};
using Handle = std::unique_ptr<locale_handle, Closer>;

// LOCPATH is set before the open, because glibc looks for its compiled locales there when one is
// loaded. A name that cannot be opened gives an empty Handle, which the tests check with
// ASSERT_TRUE.
Handle open(const char* name) {
  loctest::use_test_locales();
  return Handle(nc_locale_open(name));
}

TEST(LexicoreOpen, ClientNamesMapToGlibcLocales) {
  struct Case {
    const char* name;
    const char* codeset;
    int single;
  } cases[] = {
      {"C", "ANSI_X3.4-1968", 1},      {"C.UTF-8", "UTF-8", 0},        {"en_us.8859-1", "ISO-8859-1", 1},
      {"en_us.1252", "CP1252", 1},     {"de_de.utf8", "UTF-8", 0},     {"ja_jp.sjis", "SHIFT_JIS", 0},
      {"ja_jp.ujis", "EUC-JP", 0},     {"de_DE.ISO-8859-1", "ISO-8859-1", 1},
  };
  for (const auto& c : cases) {
    Handle h = open(c.name);
    ASSERT_TRUE(h) << c.name;
    EXPECT_STREQ(h->codeset, c.codeset) << c.name;
    EXPECT_EQ(h->single_byte, c.single) << c.name;
    // The byte table exists just for single-byte code sets; in the multibyte ones a byte alone
    // does not tell its character's class.
    EXPECT_EQ(h->ctype != nullptr, c.single == 1) << c.name;
  }
  *_nc_ext_errno() = 0;
  // The language is unknown though the code set is a valid one, so the open fails for want of a
  // locale.
  EXPECT_EQ(nc_locale_open("xx_yy.8859-1"), nullptr);
  EXPECT_EQ(*_nc_ext_errno(), NC_E_NOLOCALE);
  EXPECT_STREQ(nc_codeset_name("sjis"), "SHIFT_JIS");
  EXPECT_EQ(nc_codeset_name("nonsense"), nullptr);
}

TEST(LexicoreTables, Latin1BytesAndClasses) {
  Handle h = open("de_de.8859-1");
  ASSERT_TRUE(h);
  // The tables are indexed by the byte's unsigned value, here in ISO 8859-1.
  EXPECT_EQ(h->upper[0xe4], 0xc4);   // ä -> Ä
  EXPECT_EQ(h->lower[0xc9], 0xe9);   // É -> é
  EXPECT_EQ(h->upper[0xdf], 0xdf);   // ß has no one-byte upper case
  EXPECT_TRUE(h->ctype[' '] & NC_BLANK);
  EXPECT_TRUE(h->ctype['\t'] & NC_BLANK);
  EXPECT_TRUE(h->ctype['\t'] & NC_CNTRL);
  EXPECT_TRUE(h->ctype['7'] & NC_DIGIT);
  EXPECT_TRUE(h->ctype[0xe9] & NC_ALPHA);
  EXPECT_FALSE(h->ctype[0xd7] & NC_ALPHA);  // multiplication sign
  EXPECT_EQ(nc_full_mblen(h.get(), "\xe9", 1), 1);
  // The terminating null has length 0, which tells the end of a string from a one-byte character.
  EXPECT_EQ(nc_full_mblen(h.get(), "", 1), 0);
}

TEST(LexicoreCharacters, ShiftJisAndUtf8) {
  Handle s = open("ja_jp.sjis");
  ASSERT_TRUE(s);
  // The second character ends in 0x7b, which is '{' when it stands alone, so a scan byte by byte
  // would misread it. The literal is split to keep the 'a' out of the hex escape.
  const char* t = "\x93\xfa\x96\x7b" "a";  // 日本a
  EXPECT_EQ(nc_full_mblen(s.get(), t, 4), 2);
  EXPECT_EQ(nc_full_mbsnext(s.get(), t), t + 2);
  // Stepping back from the 'a' must land on the start of the two-byte character, not on its second
  // byte at t + 3.
  EXPECT_EQ(nc_full_mbsprev(s.get(), t, t + 4), t + 2);
  int32_t len = 0;
  // t + 3 is the second byte of the second character: offset 1 in a character of length 2.
  EXPECT_EQ(nc_full_charoffset(s.get(), t, t + 3, &len), 1);
  EXPECT_EQ(len, 2);
  nc_wchar_t wc = 0;
  EXPECT_EQ(nc_full_mbtowc(s.get(), &wc, t, 4), 2);
  EXPECT_EQ(wc, 0x65e5u);
  EXPECT_LT(nc_full_mblen(s.get(), "\x93", 1), 1);  // a lead byte alone is invalid
  EXPECT_EQ(nc_mbwidth(s.get(), t), 2);
  // The width is counted in display columns: this one-byte katakana takes one, the two-byte
  // character above takes two.
  EXPECT_EQ(nc_mbwidth(s.get(), "\xb1"), 1);        // half-width katakana
  nc_wchar_t wide[8];
  EXPECT_EQ(s->mbstowcs(s.get(), wide, t, 8), 3);
  EXPECT_EQ(wide[1], 0x672cu);
  char buf[8] = {};
  // The count is in characters, not bytes: 2 characters copy 4 bytes.
  EXPECT_STREQ(nc_mbsncpy(s.get(), buf, t, 2), "\x93\xfa\x96\x7b");

  Handle u = open("en_us.utf8");
  ASSERT_TRUE(u);
  char out[8];
  int32_t r = _nc_im_tomupper(u.get(), out, "\xc3\xa9");  // é
  // The result packs two lengths, bytes read times 256 plus bytes written: 2 in and 2 out give
  // 514.
  EXPECT_EQ(r, 2 * 256 + 2);
  EXPECT_EQ(std::string(out, 2), "\xc3\x89");
  r = _nc_im_tomlower(u.get(), out, "\xe2\x84\xaa");  // KELVIN SIGN -> k
  // Changing case can change the length: the sign takes 3 bytes and 'k' one, so the result is 769.
  EXPECT_EQ(r, 3 * 256 + 1);
  *_nc_ext_errno() = 0;
  // A byte that starts no UTF-8 character gives 0. The error was cleared first, so the code
  // checked next comes from this call.
  EXPECT_EQ(_nc_im_tomupper(u.get(), out, "\xff"), 0);
  EXPECT_EQ(*_nc_ext_errno(), NC_E_NOCONV);
  EXPECT_TRUE(_nc_im_ismctype(u.get(), "\xe3\x80\x80", NC_BLANK));  // ideographic space
  EXPECT_TRUE(_nc_im_iswctype(u.get(), 0x0391, NC_UPPER));  // GREEK CAPITAL ALPHA
  EXPECT_FALSE(_nc_im_ismctype(u.get(), "x", NC_DIGIT));
  EXPECT_GE(nc_case_conv_outbuflen(u.get(), 4), 4);
  Handle l = open("en_us.8859-1");
  // In a single-byte code set a case change keeps the length, so one byte in needs one byte out.
  EXPECT_EQ(nc_case_conv_outbuflen(l.get(), 1), 1);
}

TEST(LexicoreConventions, NumericMonetaryAndTimeNames) {
  Handle d = open("de_DE.UTF-8");
  ASSERT_TRUE(d);
  const nc_lconv* c = nc_localeconv(d.get());
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->decimal_point, ",");
  EXPECT_STREQ(c->thousands_sep, ".");
  EXPECT_STREQ(c->mon_decimal_point, ",");
  EXPECT_EQ(c->frac_digits, 2);
  // Item 3 asks for full month names and item 4 for short ones, with the index counted from 0, so
  // index 2 is March.
  EXPECT_STREQ(nc_mbstimeinfo(d.get(), 3, 0), "Januar");
  EXPECT_STREQ(nc_mbstimeinfo(d.get(), 4, 2), "M\xc3\xa4r");
  // Index 12 is past December and gives null, not the item that glibc numbers next.
  EXPECT_EQ(nc_mbstimeinfo(d.get(), 3, 12), nullptr);
  EXPECT_STREQ(nc_nl_langinfo(d.get(), NC_D_FMT), "%d.%m.%Y");
  EXPECT_STREQ(nc_nl_langinfo(d.get(), NC_CALENDAR), "gregorian");
  Handle j = open("ja_jp.ujis");
  ASSERT_TRUE(j);
  // Every era of the locale is listed, not only the first entry.
  std::vector<std::string> eras;
  // The first null ends the list, so the loop needs no count of eras beforehand.
  for (int32_t i = 0; const char* e = nc_mbstimeinfo(j.get(), 5, i); ++i) eras.emplace_back(e);
  EXPECT_GE(eras.size(), 4u);
  EXPECT_NE(std::find(eras.begin(), eras.end(), "\xca\xbf\xc0\xae"), eras.end());  // Heisei, in EUC-JP
  Handle cl = open("C");
  const nc_lconv* cc = nc_localeconv(cl.get());
  EXPECT_STREQ(cc->decimal_point, ".");
  // The C locale sets no monetary conventions, so this is an empty string and not a null pointer.
  EXPECT_STREQ(cc->mon_decimal_point, "");
  EXPECT_EQ(nc_localeconv(nullptr), nullptr);
}

// Each category from its own locale: numbers from de_DE, times from fr_FR,
// characters and the code set from en_US; a failed load keeps its object
// with the reason.
TEST(LexicoreCategories, EachCategoryByItsOwnLocale) {
  loctest::use_test_locales();
  Handle h(nc_locale_create());
  ASSERT_TRUE(h);
  // A handle made but not yet loaded already carries an error status, and a successful load sets
  // it to 0.
  EXPECT_EQ(h->status, NC_E_NOLOCALE);
  // The position in the array is the category, so de_DE stands at NC_CAT_NUMERIC and fr_FR at
  // NC_CAT_TIME.
  const char* names[NC_CATEGORIES] = {"en_US.ISO-8859-1", "en_US.ISO-8859-1", "de_DE.ISO-8859-1",
                                      "en_US.ISO-8859-1", "fr_FR.ISO-8859-1", "en_US.ISO-8859-1"};
  ASSERT_EQ(nc_locale_load(h.get(), names), 0);
  EXPECT_EQ(h->status, 0);
  EXPECT_STREQ(h->codeset, "ISO-8859-1");
  EXPECT_STREQ(h->category[NC_CAT_NUMERIC], "de_DE.ISO-8859-1");
  EXPECT_STREQ(h->category[NC_CAT_TIME], "fr_FR.ISO-8859-1");
  const nc_lconv* c = nc_localeconv(h.get());
  ASSERT_NE(c, nullptr);
  // The two points differ because the numeric and the monetary conventions are separate
  // categories.
  EXPECT_STREQ(c->decimal_point, ",");      // de_DE
  EXPECT_STREQ(c->mon_decimal_point, ".");  // en_US
  EXPECT_STREQ(nc_mbstimeinfo(h.get(), 3, 0), "janvier");  // fr_FR
  EXPECT_STREQ(nc_nl_langinfo(h.get(), NC_D_FMT), "%d/%m/%Y");
  EXPECT_EQ(nc_locale_load(h.get(), names), -1);  // loaded once

  // An unknown name gives NC_E_NOLOCALE for the character category but NC_E_NOCATEGORY for the
  // time category. An empty name or one too long is a bad name, whichever locale it might mean.
  struct Case {
    int32_t bad;       // the category whose name fails
    const char* name;
    int32_t status;
  } cases[] = {
      {NC_CAT_CTYPE, "xx_YY.nowhere", NC_E_NOLOCALE},
      {NC_CAT_TIME, "xx_YY.nowhere", NC_E_NOCATEGORY},
      {NC_CAT_COLLATE, "", NC_E_BADNAME},
      {NC_CAT_MESSAGES, "a_very_long_locale_name_that_does_not_fit_in_the_category_field_x", NC_E_BADNAME},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bad);
    Handle f(nc_locale_create());
    ASSERT_TRUE(f);
    // The other categories get "C", so the one bad name must be what fails the load.
    const char* n[NC_CATEGORIES] = {"C", "C", "C", "C", "C", "C"};
    n[k.bad] = k.name;
    EXPECT_EQ(nc_locale_load(f.get(), n), -1);
    // The handle outlives the failed load and keeps the same reason that _nc_ext_errno() reports.
    EXPECT_EQ(f->status, k.status);
    EXPECT_EQ(*_nc_ext_errno(), k.status);
  }
}

// A format kept (nc_timefmt) reads and writes as the one-call forms do,
// their errors included, in the C locale and in one with its own names.
TEST(LexicoreTimes, KeptFormatsAgreeWithTheOneCallForms) {
  struct Case {
    const char* fmt;
    const char* text;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", "1998-12-25 13:45:07"},
      {"%04Y-%02m-%02d %02H:%02M:%02S.%iF3", "1998-12-25 13:45:07.123"},
      {"%D %T", "12/25/98 13:45:07"},
      {"at %R on %d %B %Y", "at 13:45 on 25 December 1998"},
      {"%d.%m.%y", "25.12.98"},
      {"%a %b %e", "Fri Dec 25"},
      {"%Y  %m", "1998 12"},
      {"%Y-%m", "1998/12"},             // a literal that does not match
      {"%Y-%m-%d %H:%M:%S", "1998-13-25 13:45:07"},
      {"%Y %Q", "1998 1"},              // a directive that reads nothing
      {"%Y %", "1998 "},                // a directive cut off
      {"%4.2Y|%-5H|%_3d|%%", "98|13|25|%"},
      // Each field read by a kept format's compiled steps, at and past its
      // range, without digits, padded, and a full year after a short one.
      {"%d/%m", "31/12"}, {"%d/%m", "32/12"}, {"%d/%m", "00/12"}, {"%m", "0"}, {"%m", "13"},
      {"%H:%M:%S", "23:59:59"}, {"%H:%M:%S", "24:00:00"}, {"%H:%M:%S", "23:60:00"},
      {"%H:%M:%S", "23:59:60"}, {"%H:%M:%S", "1:2:3"}, {"%H%M", "123"},
      {"%Y", "x"}, {"%Y", "123456789012"}, {"%.2Y%m", "9812"}, {"%.1d%m", "512"},
      {"%e.%m", " 5.12"}, {"%OY-%Om-%Od", "1998-12-25"},
      {"%iY-%m-%d", "98-12-25"}, {"%iY %Y", "98 1998"}, {"%y %Y", "98 1998"},
  };
  for (const char* name : {"C", "de_DE.UTF-8"}) {
    Handle h = open(name);
    ASSERT_TRUE(h) << name;
    for (const auto& c : cases) {
      // The second argument is the direction: 1 makes a format for reading, 0 one for writing.
      nc_timefmt* r = nc_timefmt_make(c.fmt, 1);
      nc_timefmt* w = nc_timefmt_make(c.fmt, 0);
      ASSERT_NE(r, nullptr);
      ASSERT_NE(w, nullptr);
      loctime_t a{}, b{};
      // Both structs start out equal, zero but for the day, so that a field the format does not
      // read cannot make them differ below.
      a.lt_mday = b.lt_mday = 1;
      *_nc_ext_errno() = 0;
      const char* ea = nc_mbsptime(h.get(), c.text, c.fmt, &a, 'R');
      // Saved at once, because the second call reports through the same error slot.
      const int erra = *_nc_ext_errno();
      *_nc_ext_errno() = 0;
      const char* eb = nc_timefmt_scan(h.get(), r, c.text, &b, 'R');
      // Compares how far each form read, as an offset into the text, with -1 for a null result.
      EXPECT_EQ(ea ? ea - c.text : -1, eb ? eb - c.text : -1) << name << " " << c.fmt;
      EXPECT_EQ(*_nc_ext_errno(), erra) << name << " " << c.fmt;
      // The whole struct is compared, also after a failure, so both forms must leave the same
      // fields set when they stop part way.
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << name << " " << c.fmt;
      loctime_t t{};
      // Friday 25 December 1998 with fields counted as in struct tm: the year from 1900, the month
      // and the day of the year from 0, so December is 11 and the day is 358.
      t.lt_year = 98, t.lt_mon = 11, t.lt_mday = 25, t.lt_hour = 13, t.lt_min = 45, t.lt_sec = 7;
      t.lt_wday = 5, t.lt_yday = 358, t.lt_usec = 123456;
      char x[128], y[128];
      *_nc_ext_errno() = 0;
      const int32_t nx = nc_mbsftime(h.get(), x, sizeof x, c.fmt, &t);
      const int errx = *_nc_ext_errno();
      *_nc_ext_errno() = 0;
      const int32_t ny = nc_timefmt_print(h.get(), y, sizeof y, w, &t);
      EXPECT_EQ(nx, ny) << name << " " << c.fmt;
      EXPECT_EQ(*_nc_ext_errno(), errx) << name << " " << c.fmt;
      // The text is compared when both forms wrote some; after a result of 0 the buffers may hold
      // nothing meaningful.
      if (nx > 0 && ny > 0) {
        EXPECT_STREQ(x, y) << name << " " << c.fmt;
      }
      // A format made for one direction refuses the other.
      EXPECT_EQ(nc_timefmt_print(h.get(), y, sizeof y, r, &t), 0);
      EXPECT_EQ(nc_timefmt_scan(h.get(), w, c.text, &b, 'R'), nullptr);
      nc_timefmt_free(r);
      nc_timefmt_free(w);
    }
  }
  EXPECT_EQ(nc_timefmt_make(nullptr, 1), nullptr);
}

TEST(LexicoreNumbers, ParseAndFormatUnderFormats) {
  Handle d = open("de_DE.UTF-8");
  ASSERT_TRUE(d);
  double x = 0;
  // The literal "Summe: " is matched first, then '.' is dropped as a separator and ',' becomes the
  // point, so "1234.5" is converted and " EUR" matched last.
  EXPECT_EQ(nc_mbspnum(d.get(), "Summe: 1.234,5 EUR", "Summe: %'f EUR", &x), 1);
  EXPECT_EQ(x, 1234.5);
  int32_t i = 0;
  EXPECT_EQ(nc_mbspnum(d.get(), "-42", "%d", &i), 1);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(nc_mbspnum(d.get(), "ff", "%x", &i), 1);
  EXPECT_EQ(i, 255);
  *_nc_ext_errno() = 0;
  // The value fits a long long but lies above 2147483647, so the int32_t bounds refuse it.
  EXPECT_EQ(nc_mbspnum(d.get(), "99999999999", "%d", &i), 0);
  EXPECT_EQ(*_nc_ext_errno(), NC_E_RANGE);
  EXPECT_EQ(nc_mbspnum(d.get(), "abc", "%f", &x), 0);
  EXPECT_EQ(*_nc_ext_errno(), NC_E_FAILED);
  // Two conversions are refused, since there is one place to store a number.
  EXPECT_EQ(nc_mbspnum(d.get(), "1", "%d %d", &i), 0);
  EXPECT_EQ(*_nc_ext_errno(), NC_E_BADFMT);
  char buf[32];
  // Rounded to two decimals and grouped by the locale: 7 digits, 2 separators, the point and 2
  // decimals make 12.
  EXPECT_EQ(nc_mbsfnum(d.get(), buf, sizeof buf, "%'.2f", 1234567.891), 12);
  EXPECT_STREQ(buf, "1.234.567,89");
  EXPECT_EQ(nc_mbsfnum(d.get(), buf, 4, "%d", 123456), -1);  // does not fit
  // "%n" would store through its argument, and in "%ld" the 'l' is taken as the conversion
  // character; both are refused before anything is formatted.
  EXPECT_EQ(nc_mbsfnum(d.get(), buf, sizeof buf, "%n", 1), -1);
  EXPECT_EQ(nc_mbsfnum(d.get(), buf, sizeof buf, "%ld", 1), -1);
}

TEST(LexicoreWide, CollationAndWideStrings) {
  Handle d = open("de_DE.UTF-8");
  ASSERT_TRUE(d);
  const nc_wchar_t a[] = {0xe4, 0}, b[] = {'b', 0}, z[] = {'z', 0};
  // a is 0xe4 and 'b' is 0x62, so the locale's order and the code-point order give opposite signs.
  EXPECT_EQ(nc_full_wcscoll(d.get(), a, b), -1);  // ä sorts before b in German
  EXPECT_EQ(nc_wcscmp(a, b), 1);                  // but after it in code points
  EXPECT_EQ(nc_wcscmp(b, b), 0);
  // With a count of 0 nothing is compared, so different strings are equal.
  EXPECT_EQ(nc_wcsncmp(a, z, 0), 0);
  EXPECT_EQ(nc_wcslen(a), 1);
  // Filled with 9 to show what is written: the copy pads with nulls up to its count of 3 and
  // leaves w[3] alone.
  nc_wchar_t w[4] = {9, 9, 9, 9};
  nc_wcsncpy(w, b, 3);
  EXPECT_EQ(w[0], static_cast<nc_wchar_t>('b'));
  EXPECT_EQ(w[1], 0u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 9u);
  Handle c = open("C");
  // The C locale sorts by code value, while de_DE has rules of its own, as the 'b' comparison
  // above shows.
  EXPECT_TRUE(c->codeset_collation);
  EXPECT_FALSE(d->codeset_collation);
}

}  // namespace
