// Code-set conversion of the locale glue against glibc's iconv on every
// character of cp1252, latin-1, shift_jis and euc_jp texts; the conversion
// calls' sizes, truncation and errors; the converters of the client load
// (in child processes: the locale loads once per process).
#include <gtest/gtest.h>

#include <iconv.h>
#include <unistd.h>
#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../values/tests/child_process.h"
#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/dbdir.h"
#include "sqlrt/locglue.h"

namespace {

// iconv's answer for a whole text: the output, or nothing with ok false.
struct Oracle {
  bool ok;
  std::string out;
};

Oracle glibc(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size(), ol = out.size();
  char* op = out.data();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {false, {}};
  out.resize(out.size() - ol);
  return {true, out};
}

// The characters of a code set that iconv takes (each converts alone to
// UTF-8): every byte of a single-byte set, every lead/trail pair (and the
// euc_jp three-byte row 0x8F) of the Japanese sets.
std::vector<std::string> characters(const char* cs) {
  std::vector<std::string> chars;
  auto take = [&](const std::string& c) {
    if (glibc("UTF-8", cs, c).ok) chars.push_back(c);
  };
  std::string one(1, '\0');
  for (int b = 1; b < 256; ++b) {
    one[0] = static_cast<char>(b);
    take(one);
  }
  if (std::strcmp(cs, "SHIFT_JIS") == 0) {
    for (int l = 0x81; l <= 0xFC; ++l)
      for (int t = 0x40; t <= 0xFC; ++t)
        if ((l <= 0x9F || l >= 0xE0) && t != 0x7F)
          take(std::string{static_cast<char>(l), static_cast<char>(t)});
  } else if (std::strcmp(cs, "EUC-JP") == 0) {
    for (int l = 0xA1; l <= 0xFE; ++l)
      for (int t = 0xA1; t <= 0xFE; ++t) take(std::string{static_cast<char>(l), static_cast<char>(t)});
    for (int t = 0xA1; t <= 0xDF; ++t) take(std::string{'\x8E', static_cast<char>(t)});
    for (int l = 0xA1; l <= 0xFE; ++l)
      for (int t = 0xA1; t <= 0xFE; t += 7)
        take(std::string{'\x8F', static_cast<char>(l), static_cast<char>(t)});
  }
  return chars;
}

// The glue's conversion of a counted text: whole into a new allocation.
Oracle glue_alloc(loc_cv_t* cv, const std::string& in) {
  char* out = nullptr;
  int32_t n = static_cast<int32_t>(in.size());
  gen_set_cverror(0);
  int32_t r = loc_cv_alloc(cv, in.data(), &n, &out);
  if (r < 0) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gen_get_cverror(), LOC_E_ILSEQ);
    return {false, {}};
  }
  std::string s(out, static_cast<size_t>(r));
  cexp_free(out);
  return {true, s};
}

// The same through caller buffers of `chunk` bytes: each call converts
// what fits (the truncation flag set) and the rest goes on from where the
// output stopped.
Oracle glue_chunks(loc_cv_t* cv, const std::string& in, int32_t chunk) {
  std::string got;
  const char* p = in.data();
  const char* end = p + in.size();
  std::vector<char> buf(static_cast<size_t>(chunk));
  while (p < end) {
    // The input consumed is not reported: convert one character at a time
    // when the buffer is too small, else the whole rest.
    int32_t n = static_cast<int32_t>(end - p);
    int32_t cut = 0;
    int32_t w = loc_cv_tobuf(cv, p, &n, buf.data(), chunk, &cut);
    if (w < 0) return {false, {}};
    if (!cut) {
      got.append(buf.data(), static_cast<size_t>(w));
      break;
    }
    // Truncated: redo character by character (each fits in `chunk`).
    for (int32_t len = 1; len <= 4 && p + len <= end; ++len) {
      cut = 0;
      w = loc_cv_tobuf(cv, p, &len, buf.data(), chunk, &cut);
      if (w > 0 && !cut) {
        got.append(buf.data(), static_cast<size_t>(w));
        p += len;
        break;
      }
      if (len == 4 || p + len == end) return {false, {}};
    }
  }
  return {true, got};
}

struct Pair {
  const char* from;
  const char* to;
};

TEST(CodeSetConversion, EqualsIconvOnEveryCharacter) {
  const char* sets[] = {"CP1252", "ISO-8859-1", "SHIFT_JIS", "EUC-JP"};
  const Pair pairs[] = {
      {"CP1252", "UTF-8"},      {"CP1252", "ISO-8859-1"}, {"ISO-8859-1", "UTF-8"},
      {"ISO-8859-1", "CP1252"}, {"SHIFT_JIS", "UTF-8"},   {"SHIFT_JIS", "EUC-JP"},
      {"EUC-JP", "UTF-8"},      {"EUC-JP", "SHIFT_JIS"},
  };
  for (const char* cs : sets) {
    std::vector<std::string> chars = characters(cs);
    ASSERT_GT(chars.size(), 150u) << cs;
    std::string text;
    for (const auto& c : chars) text += c;
    // Each text also goes back from UTF-8 into its own code set.
    std::string utf8 = glibc("UTF-8", cs, text).out;
    Oracle back = glibc(cs, "UTF-8", utf8);
    loc_cv_t* rev = nc_cv_open(cs, "UTF-8");
    ASSERT_NE(rev, nullptr);
    Oracle mine = glue_alloc(rev, utf8);
    EXPECT_EQ(mine.ok, back.ok) << "UTF-8 -> " << cs;
    EXPECT_TRUE(mine.out == back.out) << "UTF-8 -> " << cs;
    nc_cv_close(rev);
    for (const Pair& p : pairs) {
      if (std::strcmp(p.from, cs) != 0) continue;
      SCOPED_TRACE(std::string(p.from) + " -> " + p.to);
      loc_cv_t* cv = nc_cv_open(p.to, p.from);
      ASSERT_NE(cv, nullptr);
      // Character by character: every output byte, and which characters
      // have no counterpart, as iconv says.
      size_t differ = 0, refused = 0;
      std::string convertible;
      for (const auto& c : chars) {
        Oracle want = glibc(p.to, p.from, c);
        Oracle got = glue_alloc(cv, c);
        if (want.ok != got.ok || want.out != got.out) ++differ;
        if (want.ok) convertible += c;
        else ++refused;
      }
      EXPECT_EQ(differ, 0u);
      // The whole convertible text at once and through small buffers.
      Oracle want = glibc(p.to, p.from, convertible);
      ASSERT_TRUE(want.ok);
      Oracle whole = glue_alloc(cv, convertible);
      EXPECT_TRUE(whole.ok && whole.out == want.out);
      Oracle chunked = glue_chunks(cv, convertible, 8);
      EXPECT_TRUE(chunked.ok && chunked.out == want.out);
      // A text with a refused character fails as a whole, as iconv does.
      if (refused > 0) {
        std::string bad = convertible.substr(0, 64);
        for (const auto& c : chars)
          if (!glibc(p.to, p.from, c).ok) {
            bad += c;
            break;
          }
        EXPECT_FALSE(glibc(p.to, p.from, bad).ok);
        EXPECT_FALSE(glue_alloc(cv, bad).ok);
      }
      nc_cv_close(cv);
    }
  }
}

TEST(CodeSetConversion, IncompleteCharacterIsAnError) {
  loc_cv_t* cv = nc_cv_open("UTF-8", "SHIFT_JIS");
  ASSERT_NE(cv, nullptr);
  const char lead[] = "ab\x82";
  int32_t n = 3;
  char out[16];
  int32_t cut = 0;
  gen_set_cverror(0);
  EXPECT_EQ(loc_cv_tobuf(cv, lead, &n, out, sizeof out, &cut), -1);
  EXPECT_EQ(gen_get_cverror(), LOC_E_ILSEQ);
  nc_cv_close(cv);
}

TEST(ConversionCalls, SizesTruncationAndArguments) {
  loc_cv_t* cv = nc_cv_open("UTF-8", "ISO-8859-1");
  ASSERT_NE(cv, nullptr);
  // Terminated text: the terminator is converted and counted.
  char out[32];
  int32_t cut = 7;
  EXPECT_EQ(loc_cv_tobuf(cv, "caf\xe9", nullptr, out, sizeof out, &cut), 6);
  EXPECT_STREQ(out, "caf\xc3\xa9");
  EXPECT_EQ(cut, 0);
  // Too small a buffer: the bytes written, the flag set; a character is
  // never cut.
  EXPECT_EQ(loc_cv_tobuf(cv, "caf\xe9", nullptr, out, 4, &cut), 3);
  EXPECT_EQ(cut, 1);
  // Room: the expansion factor of latin-1 to UTF-8 is 2.
  EXPECT_EQ(loc_cv_outlen(cv, 10), 20);
  EXPECT_EQ(loc_cv_outlen(nullptr, 10), 10);
  EXPECT_EQ(loc_cv_length(cv, "\xe9\xe9", nullptr), 5);
  int32_t two = 2;
  EXPECT_EQ(loc_cv_length(cv, "\xe9\xe9", &two), 4);
  EXPECT_EQ(loc_cv_length(nullptr, "abc", nullptr), 4);
  int32_t neg = -3;
  EXPECT_EQ(loc_cv_length(nullptr, "abc", &neg), -1);
  // Bad arguments: -23112.
  gen_set_cverror(0);
  EXPECT_EQ(loc_cv_tobuf(cv, nullptr, nullptr, out, 4, &cut), -1);
  EXPECT_EQ(gen_get_cverror(), LOC_E_CVARG);
  EXPECT_EQ(loc_cv_tobuf(cv, "a", nullptr, out, 0, &cut), -1);
  EXPECT_EQ(loc_cv_tobuf(cv, "a", &neg, out, 4, &cut), -1);
  // No converter: a copy, reported as 0 bytes converted.
  EXPECT_EQ(loc_cv_tobuf(nullptr, "abc", nullptr, out, sizeof out, &cut), 0);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(loc_cv_tobuf(nullptr, "abcdef", nullptr, out, 3, &cut), 0);
  EXPECT_EQ(cut, 1);
  // In place, limited to the maximum size.
  char text[16] = "\xe9t\xe9";
  EXPECT_EQ(loc_cv_inplace(cv, text, nullptr, sizeof text, &cut), 6);
  EXPECT_STREQ(text, "\xc3\xa9t\xc3\xa9");
  char small[8] = "\xe9\xe9\xe9\xe9";
  int32_t four = 4;
  EXPECT_EQ(loc_cv_inplace(cv, small, &four, 5, &cut), 4);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(loc_cv_inplace(nullptr, small, &four, 5, &cut), 0);
  // A growable buffer: grown, terminated, length plus 1.
  loc_bufrec_t rec = {0, nullptr};
  EXPECT_EQ(loc_cv_tobufrec(cv, "\xe9\xe9", &two, &rec), 5);
  EXPECT_STREQ(rec.text, "\xc3\xa9\xc3\xa9");
  EXPECT_GE(rec.capacity, 5);
  std::string long_text(1000, '\xe9');
  int32_t lt = 1000;
  EXPECT_EQ(loc_cv_tobufrec(cv, long_text.data(), &lt, &rec), 2001);
  EXPECT_EQ(loc_cv_tobufrec(cv, nullptr, &lt, &rec), -1);
  EXPECT_EQ(gen_get_cverror(), LOC_E_CVARG);
  cexp_free(rec.text);
  nc_cv_close(cv);
}

TEST(ConversionExports, ProgramsCalls) {
  EXPECT_EQ(dlx_nc_conv_needed("1252", "CP1252"), 0);
  EXPECT_EQ(dlx_nc_conv_needed("8859-1", "utf8"), 1);
  EXPECT_EQ(dlx_nc_conv_needed("8859-1", "no-such-set"), -1);
  // mconv advances both sides.
  const char* in = "\xe9t\xe9";
  int32_t inleft = 3;
  char buf[16];
  char* out = buf;
  int32_t room = sizeof buf;
  EXPECT_EQ(dlx_nc_cv_mconv(nullptr, &out, &room, "utf8", &in, &inleft, "8859-1"), 0);
  EXPECT_EQ(inleft, 0);
  EXPECT_EQ(out - buf, 5);
  EXPECT_EQ(std::string(buf, 5), "\xc3\xa9t\xc3\xa9");
  out = buf;
  room = 1;
  in = "\xe9";
  inleft = 1;
  EXPECT_GT(dlx_nc_cv_mconv(nullptr, &out, &room, "utf8", &in, &inleft, "8859-1"), 0);
  EXPECT_EQ(dlx_nc_cv_mconv(nullptr, &out, &room, "utf8", &in, &inleft, "nowhere"), -1);
  EXPECT_EQ(*_nc_ext_errno(), 8);
  EXPECT_EQ(dlx_nc_cv_outbuflen("utf8", "8859-1", 7), 14);
  EXPECT_EQ(dlx_nc_cv_outbuflen("utf8", "utf8", 7), 7);
  EXPECT_EQ(dlx_nc_cv_outbuflen("utf8", "nowhere", 7), -1);
  // A single-byte table only where every byte has a counterpart.
  const unsigned char* t = reinterpret_cast<const unsigned char*>(1);
  EXPECT_EQ(dlx_nc_cv_sb2sb_table("8859-1", "1252", &t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(dlx_nc_cv_sb2sb_table("IBM850", "CP850", &t), 0);
  ASSERT_NE(t, nullptr);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(t[b], b);
  EXPECT_EQ(dlx_nc_cv_sb2sb_table("IBM850", "nowhere", &t), -1);
}

// One converter shared by threads, as the process-wide ones are: the
// iconv road (UTF-8 source) and the byte-table road (latin-1 source).
TEST(ConversionCalls, SharedConverterUnderThreads) {
  for (const char* from : {"UTF-8", "ISO-8859-1"}) {
    loc_cv_t* cv = nc_cv_open(std::strcmp(from, "UTF-8") == 0 ? "ISO-8859-1" : "UTF-8", from);
    ASSERT_NE(cv, nullptr);
    const std::string in = std::strcmp(from, "UTF-8") == 0 ? "caf\xc3\xa9 na\xc3\xafve" : "caf\xe9 na\xefve";
    std::string want;
    {
      char* out = nullptr;
      int32_t n = static_cast<int32_t>(in.size());
      ASSERT_GT(loc_cv_alloc(cv, in.data(), &n, &out), 0);
      want = out;
      cexp_free(out);
    }
    std::vector<int> bad(4, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          char buf[64];
          int32_t n = static_cast<int32_t>(in.size()), cut = 0;
          int32_t w = loc_cv_tobuf(cv, in.data(), &n, buf, sizeof buf, &cut);
          if (w <= 0 || std::string(buf, static_cast<size_t>(w)) != want) ++bad[static_cast<size_t>(t)];
        }
      });
    for (auto& t : ts) t.join();
    for (int b : bad) EXPECT_EQ(b, 0) << from;
    nc_cv_close(cv);
  }
}

TEST(ExtFunctions, ClockAndStreams) {
  int32_t w[12];
  std::memset(w, 0x55, sizeof w);
  ASSERT_EQ(cl_ext_currtime(w), 0);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[10], 0);
  EXPECT_EQ(w[11], 0);
  EXPECT_GE(w[6], 100);  // years since 1900
  cl_ext_date d{};
  ASSERT_EQ(cl_ext_currdate(&d), 0);
  EXPECT_GE(d.month, 1);
  EXPECT_LE(d.month, 12);
  EXPECT_GE(d.year, 2000);
  EXPECT_EQ(cl_ext_errno(42), 42);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(cl_ext_feof(f), 0);
  EXPECT_EQ(cl_ext_fgetc(f), EOF);
  EXPECT_EQ(cl_ext_feof(f), 16);
  EXPECT_EQ(cl_ext_ferror(f), 0);
  cl_ext_fclose(f);
}

TEST(ClientLoad, DefaultsLoadNoConverter) {
  childtest::run({{"CLIENT_LOCALE", nullptr}, {"DB_LOCALE", nullptr}, {"DBNLS", nullptr}},
                 [](childtest::Checker& k) {
                   k.eq(loc_ensure_init(), 0, "load");
                   k.eq(cv_client_to_db == nullptr, true, "no client-to-db converter");
                   k.eq(cv_db_to_client == nullptr, true, "no db-to-client converter");
                   const char* cl = dlx_getenv("CLIENT_LOCALE");
                   k.eq(std::string(cl ? cl : ""), std::string("en_US.CP1252"), "CLIENT_LOCALE");
                   k.eq(std::string(loc_category_names[0]), std::string("en_US.1252"), "CTYPE");
                   k.eq(std::string(loc_category_names[5]), std::string("en_US.1252"), "MESSAGES");
                   k.eq(dlx_nc_init(), 0, "dlx_nc_init");
                   // The runtime's functions reached the locale library.
                   k.expect(nc_getextfunc(0) == reinterpret_cast<nc_extfunc_t>(&dlx_getenv),
                            "callback 0");
                   k.expect(nc_getextfunc(13) == cexp_table.slot[CEXP_MALLOC], "callback 13");
                   k.eq(loc_load(1), 0, "a loaded kind loads nothing");
                   k.eq(loc_load(5), LOC_E_KIND, "unknown kind");
                 });
  childtest::run({{"CLIENT_LOCALE", "C"}, {"NCX8BITFSYS", "1"}}, [](childtest::Checker& k) {
    k.eq(loc_8bitfsys, 0, "before the load");
    k.eq(loc_ensure_init(), 0, "load");
    k.eq(loc_8bitfsys, 1, "NCX8BITFSYS");
  });
}

TEST(ClientLoad, DatabaseLocaleLoadsBothConverters) {
  childtest::run({{"CLIENT_LOCALE", "en_US.CP1252"}, {"DB_LOCALE", "en_US.8859-1"}},
                 [](childtest::Checker& k) {
                   k.eq(loc_ensure_init(), 0, "load");
                   k.expect(cv_client_to_db != nullptr, "client-to-db converter");
                   k.expect(cv_db_to_client != nullptr, "db-to-client converter");
                   char out[8];
                   int32_t cut = 0;
                   // The euro sign has no latin-1 counterpart.
                   k.eq(loc_cv_tobuf(cv_client_to_db, "\x80", nullptr, out, 8, &cut), -1, "euro");
                   k.eq(gen_get_cverror(), LOC_E_ILSEQ, "error");
                   k.eq(loc_cv_tobuf(cv_client_to_db, "\xe9", nullptr, out, 8, &cut), 2, "e-acute");
                   loc_unload();
                   k.expect(cv_client_to_db == nullptr && ncx_env == nullptr, "unloaded");
                 });
  // The database locale defaults to the client's, and is then set.
  childtest::run({{"CLIENT_LOCALE", "de_DE.ISO-8859-1"}, {"DB_LOCALE", nullptr}, {"DBNLS", nullptr}},
                 [](childtest::Checker& k) {
                   k.eq(loc_ensure_init(), 0, "load");
                   k.expect(cv_client_to_db == nullptr, "none needed");
                   const char* db = dlx_getenv("DB_LOCALE");
                   k.eq(std::string(db ? db : ""), std::string("de_DE.ISO-8859-1"), "DB_LOCALE");
                 });
}

TEST(ClientLoad, FileNamesConvertToTheSystemCodeSet) {
  childtest::run({{"CLIENT_LOCALE", "en_US.CP1252"}, {"LC_ALL", "C.UTF-8"}},
                 [](childtest::Checker& k) {
                   k.eq(loc_ensure_init(), 0, "load");
                   k.expect(loc_conv_c2os != nullptr, "client to system");
                   k.expect(loc_conv_os2c != nullptr, "system to client");
                 });
  childtest::run({{"CLIENT_LOCALE", "en_US.CP1252"}, {"LC_ALL", "C"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "load");
    k.expect(loc_conv_c2os == nullptr, "bytes under the C locale");
  });
}

// The current directory in the client code set, against iconv; a name the
// client code set cannot hold is refused, never cut.
TEST(ClientLoad, CurrentDirectoryInTheClientCodeSet) {
  childtest::run({{"CLIENT_LOCALE", "en_US.CP1252"}, {"LC_ALL", "C.UTF-8"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), 0, "load");
    std::string base = std::filesystem::temp_directory_path().string() + "/cwd." + std::to_string(getpid());
    std::string good = base + "/caf\xc3\xa9 \xe2\x82\xac";  // e-acute, euro
    std::string bad = base + "/\xe4\xb8\xad";                 // no CP1252 character
    std::filesystem::create_directories(good);
    std::filesystem::create_directories(bad);
    char cwd[DBDIR_CWD_SIZE];
    k.eq(chdir(good.c_str()), 0, "chdir");
    k.eq(cwd_get(cwd), 0, "converted");
    iconv_t cd = iconv_open("CP1252", "UTF-8");
    char want[DBDIR_CWD_SIZE] = {};
    char* ip = good.data();
    size_t il = good.size();
    char* op = want;
    size_t ol = sizeof want - 1;
    k.expect(iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1), "iconv");
    iconv_close(cd);
    k.eq(std::string(cwd), std::string(want), "as iconv gives it");
    k.eq(chdir(bad.c_str()), 0, "chdir");
    k.eq(cwd_get(cwd), -1, "not convertible");
    k.eq(chdir("/"), 0, "back");
    std::filesystem::remove_all(base);
  });
}

TEST(ClientLoad, DbnlsTakesTheLcNames) {
  childtest::run({{"CLIENT_LOCALE", nullptr}, {"DBNLS", "1"}, {"LC_CTYPE", "de_DE.ISO-8859-1"},
                  {"LC_COLLATE", "de_DE.ISO-8859-1"}, {"LC_TIME", "fr_FR.ISO-8859-1"}},
                 [](childtest::Checker& k) {
                   k.eq(dbnls_mode(), 1, "mode");
                   k.eq(loc_ensure_init(), 0, "load");
                   k.eq(std::string(loc_category_names[4]), std::string("fr_FR.ISO-8859-1"), "TIME");
                   k.eq(std::string(loc_category_names[5]), std::string("de_DE.ISO-8859-1"), "MESSAGES");
                 });
  childtest::run({{"CLIENT_LOCALE", nullptr}, {"DBNLS", "2"}, {"LC_CTYPE", "0bad"}},
                 [](childtest::Checker& k) { k.eq(loc_ensure_init(), LOC_E_CTYPE0, "CTYPE 0"); });
  childtest::run({{"CLIENT_LOCALE", "xx_YY.nowhere"}}, [](childtest::Checker& k) {
    k.eq(loc_ensure_init(), LOC_E_NOLOAD, "no such locale");
    k.eq(dlx_nc_init(), -1, "dlx_nc_init");
  });
}

// DBNLS=1 with two locales: numbers and times from their own, characters,
// collation and the code set from LC_CTYPE's. A category that cannot be
// loaded fails the load; dlx_nc_init then reports the kept object's status
// 11 as 9.
TEST(ClientLoad, DbnlsEachCategoryByItsOwn) {
  childtest::run({{"CLIENT_LOCALE", nullptr}, {"DB_LOCALE", nullptr}, {"DBNLS", "1"},
                  {"LC_CTYPE", "en_US.ISO-8859-1"}, {"LC_COLLATE", nullptr}, {"LC_NUMERIC", "de_DE.ISO-8859-1"},
                  {"LC_MONETARY", nullptr}, {"LC_TIME", "de_DE.ISO-8859-1"}},
                 [](childtest::Checker& k) {
                   k.eq(loc_ensure_init(), 0, "load");
                   k.eq(std::string(ncx_env->category[NC_CAT_NUMERIC]), std::string("de_DE.ISO-8859-1"), "NUMERIC");
                   k.eq(std::string(ncx_env->category[NC_CAT_MONETARY]), std::string("en_US.ISO-8859-1"),
                        "MONETARY from CTYPE");
                   const nc_lconv* c = nc_localeconv(ncx_env);
                   k.eq(std::string(c->decimal_point), std::string(","), "de_DE decimal point");
                   k.eq(std::string(c->mon_decimal_point), std::string("."), "en_US money point");
                   k.eq(std::string(nc_mbstimeinfo(ncx_env, 3, 0)), std::string("Januar"), "de_DE month");
                   k.eq(std::string(ncx_env->codeset), std::string("ISO-8859-1"), "code set of CTYPE");
                 });
  childtest::run({{"CLIENT_LOCALE", nullptr}, {"DBNLS", "1"}, {"LC_CTYPE", "en_US.ISO-8859-1"},
                  {"LC_TIME", "xx_YY.nowhere"}},
                 [](childtest::Checker& k) {
                   k.eq(loc_ensure_init(), LOC_E_NOLOAD, "a category that cannot load");
                   k.eq(loc_failed_locale() != nullptr, true, "object kept");
                   k.eq(loc_failed_locale()->status, NC_E_NOCATEGORY, "its status");
                   k.eq(dlx_nc_init(), -1, "dlx_nc_init");
                   k.eq(loc_failed_locale()->status, 9, "11 becomes 9");
                 });
  childtest::run({{"CLIENT_LOCALE", "xx_YY.nowhere"}, {"DBNLS", nullptr}}, [](childtest::Checker& k) {
    k.eq(dlx_nc_init(), -1, "dlx_nc_init");
    k.eq(loc_failed_locale()->status, NC_E_NOLOCALE, "status 2 stays");
  });
}

TEST(ClientLoad, StatusMapping) {
  const std::pair<int32_t, int32_t> rows[] = {{3, -23102},  {-2, -23102}, {8, -23101},
                                              {9, -23101},  {11, -23101}, {21, -23101},
                                              {12, -23115}, {58, -23115}, {-8, -23110},
                                              {-3, -23110}, {-1, -23110}, {5, 5}};
  for (const auto& [st, err] : rows) EXPECT_EQ(loc_map_status(st), err) << st;
}

}  // namespace
