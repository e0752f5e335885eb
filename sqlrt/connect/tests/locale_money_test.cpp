// Client locale glue and the process-wide money settings: DBMONEY parsing,
// loading once per process (checked in child processes), reloading after
// a locale switch, concurrent first use, character tables and the date
// format state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../values/tests/child_process.h"
#include "ntshim/lexicore.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/decimal.h"
#include "sqlrt/money.h"

namespace {

// Builds the string from the stored length, so a separator of length 0 compares equal to "" and no
// terminator is relied on.
std::string sep(const monsep_t& s) { return std::string(s.text, static_cast<size_t>(s.len)); }

// A null dbmoney or locale leaves that variable unset in the child. The state column is 1 where
// DBMONEY supplies the format and 2 where the locale alone does; an empty DBMONEY counts as unset
// and gives 2.
struct MoneyCase {
  const char* dbmoney;
  const char* locale;
  int state;
  const char *front, *back, *dec, *mondec, *thou, *monthou;
};

TEST(MoneySettings, DbmoneyAndLocaleTable) {
  const std::string a28(28, 'A');
  // How a value splits: in "DM," the text before the comma is the front symbol, the comma becomes
  // the decimal separator and the thousands separator turns into a point. A digit in the front
  // part is stored as '*' ("US1$." gives "US*$"), while in the back part it is dropped (",E1U"
  // gives "EU"). "$" names no separator, so the locale decides: a point by default, a comma under
  // de_DE.
  const MoneyCase cases[] = {
      {"DM,", nullptr, 1, "DM", "", ",", ",", ".", "."},
      {",EUR", nullptr, 1, "", "EUR", ",", ",", ".", "."},
      {"$", nullptr, 1, "$", "", ".", ".", ",", ","},
      {"US1$.", nullptr, 1, "US*$", "", ".", ".", ",", ","},
      {",E1U", nullptr, 1, "", "EU", ",", ",", ".", "."},
      {nullptr, "C", 2, "", "", ".", ".", "", ""},
      {"", "C", 2, "", "", ".", ".", "", ""},
      // No CLIENT_LOCALE: the default locale en_US.1252.
      {nullptr, nullptr, 2, "", "", ".", ".", ",", ","},
      {nullptr, "de_DE.UTF-8", 2, "", "", ",", ",", ".", "."},
      {"$", "de_DE.UTF-8", 1, "$", "", ",", ",", ".", "."},
      {"\xe2\x82\xac,", "de_DE.UTF-8", 1, "\xe2\x82\xac", "", ",", ",", ".", "."},
      {nullptr, "en_US.UTF-8", 2, "", "", ".", ".", ",", ","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("DBMONEY=") + (c.dbmoney ? c.dbmoney : "(unset)") + " locale " +
                 (c.locale ? c.locale : "(unset)"));
    // Each row needs its own process, because a second load in the same one would keep the first
    // row's settings. The variables have to be in place before the first call that loads.
    childtest::run({{"DBMONEY", c.dbmoney}, {"CLIENT_LOCALE", c.locale}}, [&](childtest::Checker& k) {
      k.eq(loc_ensure_init(), 0, "locale");
      k.eq(rmoninit(), 0, "rmoninit");
      const moneyfmt_t& m = sq_moneyfmt;
      k.eq(m.init_state, c.state, "init_state");
      k.eq(std::string(m.front_symbol), std::string(c.front), "front symbol");
      k.eq(std::string(m.back_symbol), std::string(c.back), "back symbol");
      k.eq(sep(m.decimal_sep), std::string(c.dec), "decimal_sep");
      k.eq(sep(m.mon_decimal_sep), std::string(c.mondec), "mon_decimal_sep");
      k.eq(sep(m.thousands_sep), std::string(c.thou), "thousands_sep");
      k.eq(sep(m.mon_thousands_sep), std::string(c.monthou), "mon_thousands_sep");
      k.eq(std::string(fnmonfront()), std::string(c.front), "fnmonfront");
      k.eq(std::string(fnmonback()), std::string(c.back), "fnmonback");
      k.eq(std::string(Mondecm()), std::string(c.dec), "Mondecm");
      k.eq(std::string(Monsep()), std::string(c.thou), "Monsep");
      // The length is in bytes, not characters: the euro sign in the UTF-8 row counts 3.
      k.eq(monfrontlen(), static_cast<int32_t>(std::strlen(c.front)), "monfrontlen");
    });
  }
  // A front part of the full 28 bytes: the next character separates.
  std::string v = a28 + "#X";
  childtest::run({{"DBMONEY", v.c_str()}, {"CLIENT_LOCALE", nullptr}}, [&](childtest::Checker& k) {
    k.eq(rmoninit(), 0, "rmoninit");
    k.eq(std::string(sq_moneyfmt.front_symbol), a28, "28-byte front symbol");
    k.eq(sep(sq_moneyfmt.decimal_sep), std::string("#"), "separator after 28 bytes");
    k.eq(std::string(sq_moneyfmt.back_symbol), std::string("X"), "back symbol");
  });
  // Only a front part of exactly 28 bytes makes the next character the
  // separator: 27 bytes and a 3-byte character that does not fit count 30.
  const std::string a27(27, 'A');
  v = a27 + "\xe2\x82\xac#X";
  // The code set has to be UTF-8 here so that the three bytes are taken as one character, which is
  // then left out whole instead of being split to fill the last free byte.
  childtest::run({{"DBMONEY", v.c_str()}, {"CLIENT_LOCALE", "en_US.UTF-8"}}, [&](childtest::Checker& k) {
    k.eq(rmoninit(), 0, "rmoninit");
    k.eq(std::string(sq_moneyfmt.front_symbol), a27, "the euro sign does not fit");
    k.eq(sep(sq_moneyfmt.decimal_sep), std::string("."), "no separator after 30 bytes");
    k.eq(std::string(sq_moneyfmt.back_symbol), std::string(""), "no back part");
  });
}

// The conventions record of a handle is filled on first use; threads that
// ask first at the same time all get it whole (checked under ThreadSanitizer).
TEST(MoneySettings, LocaleConventionsFirstAskedByManyThreads) {
  // In a child: glibc keeps the LOCPATH list of newlocale() to the end.
  childtest::run({}, [](childtest::Checker& k) {
    locale_handle* de = nc_locale_open("de_DE.UTF-8");
    k.expect(de != nullptr, "German locale");
    // A failed expect does not leave the lambda, so the null handle has to be caught before the
    // threads use it.
    if (!de) return;
    // Start gate: the threads spin until it opens, so their first calls overlap. Without it an
    // early thread could fill the record before the last one has even started.
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        const nc_lconv* c = nc_localeconv(de);
        // Threads only count mismatches in an atomic; the checker itself is used from the main
        // thread after the joins.
        if (!c || !c->decimal_point || std::string(c->decimal_point) != "," || c->frac_digits != 2)
          ++bad;
      });
    go = true;
    // All threads must be done before the handle is closed below, since they read the record that
    // belongs to it.
    for (auto& t : ts) t.join();
    k.eq(bad.load(), 0, "every thread sees the whole record");
    nc_locale_close(de);
  });
}

TEST(MoneySettings, PlacesFromTheLocale) {
  // Nothing is initialised beforehand, so monplaces has to bring in the locale and the money
  // settings itself.
  childtest::run({{"DBMONEY", nullptr}, {"CLIENT_LOCALE", "ja_JP.EUC-JP"}}, [](childtest::Checker& k) {
    k.eq(monplaces(), 0, "yen has no fraction digits");
  });
  childtest::run({{"DBMONEY", nullptr}, {"CLIENT_LOCALE", "de_DE.UTF-8"}}, [](childtest::Checker& k) {
    k.eq(monplaces(), 2, "euro cents");
  });
}

TEST(MoneySettings, ReadOncePerProcessAndAgainAfterALocaleSwitch) {
  childtest::run({{"DBMONEY", nullptr}, {"CLIENT_LOCALE", nullptr}}, [](childtest::Checker& k) {
    // This first call loads the settings. DBMONEY is unset, so the point comes from the locale.
    k.eq(std::string(Mondecm()), std::string("."), "C locale");
    setenv("DBMONEY", "DM,", 1);
    // A fresh load would now yield the comma of "DM,"; the unchanged point shows that the value
    // held in memory is used.
    k.eq(std::string(Mondecm()), std::string("."), "DBMONEY is read once");
    locale_handle* de = nc_locale_open("de_DE.UTF-8");
    k.expect(de != nullptr, "German locale");
    // DBMONEY has to go before the switch. If it still held "DM,", the reload would give a comma
    // from there and the check below could not tell whether the German locale supplied it.
    unsetenv("DBMONEY");
    k.eq(loc_switch(de), 0, "switch");
    // Compares pointers: the handle passed to loc_switch itself becomes the current one.
    k.eq(ncx_env, de, "current locale");
    k.eq(std::string(Mondecm()), std::string(","), "reloaded for the new locale");
    dec_t d;
    // Under the German settings the point groups and the comma is the decimal sign, so the seven
    // characters read as 1234.5. After the restore the same text is refused with -1213.
    k.eq(deccvasc("1.234,5", 7, &d), 0, "German text");
    k.eq(loc_restore(), 0, "restore");
    k.eq(std::string(Mondecm()), std::string("."), "reloaded after the restore");
    k.eq(deccvasc("1.234,5", 7, &d), -1213, "plain text again");
  });
}

TEST(MoneySettings, ConcurrentFirstUseLoadsOnce) {
  // DBMONEY and the locale are both set, so a thread that got in before the load was complete
  // would show up either in the separator or in the front symbol.
  childtest::run({{"DBMONEY", "DM,"}, {"CLIENT_LOCALE", "de_DE.UTF-8"}}, [](childtest::Checker& k) {
    std::atomic<int> bad{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        dec_t d;
        // For many of the threads this conversion is the first use, with no init call before it.
        // 1234.5 has four integer digits, which make two base-100 digits, hence the exponent 2.
        if (deccvasc("1.234,5", 7, &d) != 0 || d.dec_exp != 2) ++bad;
        if (std::strcmp(Mondecm(), ",") != 0 || std::strcmp(fnmonfront(), "DM") != 0) ++bad;
      });
    go = true;
    for (auto& t : ts) t.join();
    k.eq(bad.load(), 0, "every thread saw the loaded settings");
  });
}

TEST(LocaleGlue, UnloadableClientLocaleIsReported) {
  childtest::run({{"CLIENT_LOCALE", "xx_yy.nowhere"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), LOC_E_LOAD, "loc_ensure_init");
    // Starts as a non-zero value with exponent 1, so the exponent check below proves that the
    // failing conversion still writes its result.
    dec_t d = {1, 1, 1, {5}};
    k.eq(deccvasc("12", 2, &d), LOC_E_LOAD, "deccvasc returns the locale error");
    k.eq(d.dec_exp, -64, "result set to zero");
    k.expect(CheckGlobInit() == nullptr, "no SQL block while the locale fails");
    // The code can be read through fnsqlcode even though CheckGlobInit has just returned no block,
    // and it is the same locale error.
    k.eq(*fnsqlcode(), LOC_E_LOAD, "SQLCODE");
  });
}

TEST(LocaleGlue, CharacterTablesFromTheLocaleOnlyWithDbnls) {
  childtest::run({{"CLIENT_LOCALE", "de_de.8859-1"}, {"DBNLS", nullptr}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "locale");
    // Without DBNLS the bytes 0xC9 and 0xE9 are not folded together, so the first byte decides:
    // 0xC9 is lower, which gives -1.
    k.eq(stcasecmp("\xc9t\xc9", "\xe9t\xe9"), -1, "ASCII tables");
    k.expect(!SQ_ISALPHA('\xe9'), "no Latin-1 letters");
  });
  childtest::run({{"CLIENT_LOCALE", "de_de.8859-1"}, {"DBNLS", "1"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "locale");
    // With DBNLS set, 0xC9 folds to 0xE9 and T to t, so the strings compare equal.
    k.eq(stcasecmp("\xc9T\xc9", "\xe9t\xe9"), 0, "Latin-1 lower-case table");
    k.expect(SQ_ISALPHA('\xe9'), "Latin-1 letter");
    // 0xB2 is the superscript two of Latin-1. It must not pass as a digit even when the locale's
    // tables are in use.
    k.expect(SQ_ISDIGIT('7') && !SQ_ISDIGIT('\xb2'), "digits are 0-9 only");
  });
}

TEST(LocaleGlue, ThreadsSeeOneLoadedLocale) {
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}}, [](childtest::Checker& k) {
    std::vector<std::thread> ts;
    // One element per thread, so the writes need no lock. A thread whose init fails leaves its
    // null, which the loop after the joins reports.
    std::vector<locale_handle*> seen(12, nullptr);
    for (int i = 0; i < 12; ++i)
      ts.emplace_back([&, i] {
        if (loc_ensure_init() == 0) seen[static_cast<size_t>(i)] = ncx_env;
      });
    for (auto& t : ts) t.join();
    for (auto* h : seen) k.expect(h != nullptr && h == seen[0], "same handle in every thread");
    // The pointer is tested first because the loop above only records a null handle and carries
    // on.
    k.expect(seen[0] && std::strcmp(seen[0]->codeset, "UTF-8") == 0, "UTF-8 client locale");
  });
}

// A null format means the format is not checked, and the order columns are compared only where
// known is 1.
struct DateCase {
  const char *dbdate, *ncdate, *locale;
  int32_t rc;
  const char* format;
  int order0, order1, order2, known;
};

TEST(LocaleGlue, DateFormatState) {
  // The order values stand for 1 day, 2 month and 3 year, listed as they appear in the text:
  // "Y4MD0" gives %iY%m%d and 3, 2, 1. A trailing 0 means no separator, and lower-case letters are
  // accepted. "MDY3/" fails with -1212 because of its year digit. The formats from NC_DATE and
  // from the German locale leave the order unknown.
  const DateCase cases[] = {
      {"DMY4/", nullptr, nullptr, 0, "%d/%m/%iY", 1, 2, 3, 1},
      {"mdy2-", nullptr, nullptr, 0, "%m-%d-%iy", 2, 1, 3, 1},
      {"Y4MD0", nullptr, nullptr, 0, "%iY%m%d", 3, 2, 1, 1},
      {"XYZ", nullptr, nullptr, -1212, nullptr, 0, 0, 0, 0},
      {"MDY3/", nullptr, nullptr, -1212, nullptr, 0, 0, 0, 0},
      {nullptr, "%Y.%m.%d", nullptr, 0, "%Y.%m.%d", 0, 0, 0, 0},
      {nullptr, nullptr, "en_us.8859-1", 0, "%m/%d/%iY", 2, 1, 3, 1},
      {nullptr, nullptr, "de_DE.UTF-8", 0, "%d.%m.%Y", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("DBDATE=") + (c.dbdate ? c.dbdate : "-") + " NC_DATE=" +
                 (c.ncdate ? c.ncdate : "-") + " locale " + (c.locale ? c.locale : "(unset)"));
    childtest::run({{"DBDATE", c.dbdate}, {"NC_DATE", c.ncdate}, {"CLIENT_LOCALE", c.locale}},
                   [&](childtest::Checker& k) {
                     k.eq(loc_ensure_init(), 0, "locale");
                     k.eq(getncxfmt(), c.rc, "getncxfmt");
                     // The set flag follows the return code, so a refused DBDATE must leave it at
                     // 0.
                     k.eq(datefmt_state.set, c.rc == 0 ? 1 : 0, "set flag");
                     if (c.format) {
                       k.expect(datefmt_state.format && std::string(datefmt_state.format) == c.format,
                                std::string("format ") + (datefmt_state.format ? datefmt_state.format : "null"));
                     }
                     k.eq(datefmt_state.order_known, c.known, "order known");
                     if (c.known) {
                       k.eq(datefmt_state.order[0], c.order0, "order 0");
                       k.eq(datefmt_state.order[1], c.order1, "order 1");
                       k.eq(datefmt_state.order[2], c.order2, "order 2");
                     }
                   });
  }
}

TEST(LocaleGlue, MonthNamesInLowerCaseThenEnglish) {
  childtest::run({{"CLIENT_LOCALE", "de_DE.UTF-8"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "locale");
    // Index 0 holds the full names and index 1 the abbreviated ones. Each is a chain in which the
    // locale's own block comes first and the English one is reached through next.
    loc_namelist* full = loc_month_names[0];
    k.expect(full && full->count == 12, "12 German names");
    if (!full) return;
    k.eq(std::string(full->names[0]), std::string("januar"), "januar");
    // The stored name is lower-cased as UTF-8 text, so ä keeps its two bytes.
    k.eq(std::string(full->names[2]), std::string("m\xc3\xa4rz"), "märz in lower case");
    k.expect(full->next && full->next->count == 12, "English block follows");
    if (full->next) k.eq(std::string(full->next->names[11]), std::string("december"), "december");
    loc_namelist* ab = loc_month_names[1];
    k.expect(ab && ab->next && std::string(ab->next->names[0]) == "jan", "abbreviated English");
    k.eq(loc_gregorian, 1, "Gregorian calendar");
  });
}

TEST(LocaleGlue, EnvironmentLookup) {
  setenv("SQLRT_TEST_VALUE", "abc", 1);
  // Runs in the test process itself, so the variable has a name of its own and is removed again.
  // The lookup after unsetenv must see the removal; an empty or null name gives null as well.
  EXPECT_STREQ(dlx_getenv("SQLRT_TEST_VALUE"), "abc");
  unsetenv("SQLRT_TEST_VALUE");
  EXPECT_EQ(dlx_getenv("SQLRT_TEST_VALUE"), nullptr);
  EXPECT_EQ(dlx_getenv(""), nullptr);
  EXPECT_EQ(dlx_getenv(nullptr), nullptr);
}

}  // namespace

namespace {

TEST(LocaleGlue, CollationByCodeSetOrderAndByLocale) {
  childtest::run({{"CLIENT_LOCALE", "C"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "C locale");
    // Preset to 9 so that the check for 0 proves a successful comparison writes the error code.
    int32_t err = 9;
    k.eq(loc_collate_cmp(ncx_env, "ab", 2, "ab  ", 4, &err), 0, "blank-padded equal");
    k.eq(err, 0, "no error");
    // The shorter text is padded with blanks, so the third position compares a blank (0x20) with a
    // tab (0x09) and the first text is greater.
    k.eq(loc_collate_cmp(ncx_env, "ab", 2, "ab\t", 3, &err), 1, "pad blank above tab");
    k.eq(loc_collate_cmp(ncx_env, "B", 1, "a", 1, &err), -1, "code-set order");
    k.eq(loc_wc_in_range('m', 'a', 'z'), 1, "m in a-z");
    k.eq(loc_wc_in_range('M', 'a', 'z'), 0, "M not in a-z");
  });
  childtest::run({{"CLIENT_LOCALE", "de_DE.UTF-8"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "German locale");
    int32_t err = 9;
    k.eq(loc_collate_cmp(ncx_env, "\xc3\xa4", 2, "b", 1, &err), -1, "ä before b");
    // The opposite of the C locale case above, where B (0x42) sorts below a (0x61) by byte value.
    k.eq(loc_collate_cmp(ncx_env, "B", 1, "a", 1, &err), 1, "a before B");
    k.eq(loc_collate_cmp(ncx_env, "x ", 2, "x", 1, &err), 0, "trailing blanks ignored");
    // Text that does not convert returns 0, the same as equal, so a caller can tell the two apart
    // only by the error code.
    k.eq(loc_collate_cmp(ncx_env, "\xff", 1, "a", 1, &err), 0, "bad text");
    k.eq(err, LOC_E_NOCONV, "-202 for a character that does not convert");
    // Ranges go by collation here: 0xE4 lies far above 'b' (0x62) as a number and is still inside
    // a-b.
    k.eq(loc_wc_in_range(0xe4, 'a', 'b'), 1, "ä collates between a and b");
    k.eq(loc_wc_in_range('c', 'a', 'b'), 0, "c after b");
  });
}

}  // namespace

namespace {

TEST(LocaleGlue, CaseConversionResultsAndCapitalisation) {
  childtest::run({{"CLIENT_LOCALE", "de_DE.UTF-8"}}, [](childtest::Checker& k) {
    // The literal is split because a hex escape would otherwise swallow the following A as another
    // digit. In the result a letter after a blank or a hyphen is upper case and the others are
    // lower case, with ç changed as one two-byte character.
    char s[] = "hELLO \xc3\xa7" "A va-bien";
    rcapitalize(s, static_cast<int32_t>(std::strlen(s)));
    k.eq(std::string(s), std::string("Hello \xc3\x87" "a Va-Bien"), "capitalised words");
    char bad[] = "ab\xff" "cd";
    k.eq(sq_caseconv(bad, true), -941, "a character that cannot be converted");
    char ok[] = "stra\xc3\x9f" "e";
    k.eq(sq_caseconv(ok, true), 0, "converted");
    // The conversion works in place, and ß has no single upper-case letter in common use, so it
    // stays as it is while the letters around it change.
    k.eq(std::string(ok), std::string("STRA\xc3\x9f" "E"), "sharp s keeps its form");
  });
}

}  // namespace
