/*
 * Checks message suffixes, answer words, text helpers and catalog lookup, first by direct calls
 * and then through an installed copy of the test program. The direct tests never call vdinit, so
 * they expect built-in texts and no open catalog. The Installed fixture gives each test its own
 * directory tree, into which the test writes language, marker and catalog files. Each run of the
 * program is a new process, so files must be in place before the run that should see them. Results
 * come back as the child's output and exit status.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/testroot.h"

namespace {

namespace fs = std::filesystem;
using hbtest::run;

struct SuffixCase {
  int32_t set, number;
  const char* expect;
};

// The expected texts fit one scheme: base-32 digits written one higher, as 1 to 9 and A to W, with
// a 0 between set and number. A zero writes no digit and a negative value writes Z. For 17/252, 17
// gives I, and 252 = 7 * 32 + 28 gives 8 and T, hence I08T.
TEST(MsgSuffix, Digits) {
  const SuffixCase cases[] = {
      {17, 252, " [I08T]"}, {2, 0, " [30]"},     {0, 5, " [06]"}, {-1, 3, " [Z04]"},
      {0, 0, " [0]"},       {31, 32, " [W021]"}, {32, 9, " [210A]"}, {17, -4, " [I0Z]"},
  };
  for (const auto& c : cases) {
    char buf[64] = "";
    append_msg_suffix(buf, c.set, c.number);
    EXPECT_STREQ(buf, c.expect) << c.set << "/" << c.number;
  }
  char buf[64] = "text";
  EXPECT_STREQ(append_msg_suffix(buf, 17, 252), "text [I08T]");
}

// Set 17 is 0x11, so its facility is 0x800 plus the set. The message id carries the facility above
// the low 16 bits and the number within them.
TEST(MsgSuffix, Identifiers) {
  EXPECT_EQ(mc_facility_id(17), 0x811u);
  EXPECT_EQ(mc_message_id(17, 252), 0x811u * 65536u + 252u);
}

TEST(MsgSuffix, Recognition) {
  const char* t = "open [ab] file [I08T] x";
  // Offset 14 is the space before "[I08T]": the match includes that space, and the lower-case
  // "[ab]" is passed over.
  EXPECT_EQ(strmsg(t), t + 14);
  EXPECT_EQ(strmsg("no suffix [i08t]"), nullptr);
  EXPECT_EQ(strmsg("empty []"), std::strstr("empty []", " []") ? strmsg("empty []") : nullptr);
  // An empty pair of brackets counts as a suffix.
  EXPECT_NE(strmsg("empty []"), nullptr);
  EXPECT_NE(strmsg("x [I08T-I0A1]"), nullptr);
  EXPECT_EQ(strmsg(nullptr), nullptr);
}

TEST(MsgSuffix, GatherAndStrip) {
  struct Case {
    const char* in;
    const char* gathered;
    const char* stripped;
  };
  // Identifiers move to the end, joined by hyphens, but stay in front of trailing white space. A
  // suffix with no text before it is left where it is by both functions.
  const Case cases[] = {
      {"open file [I08T] now [I0A1]\n", "open file now [I08T-I0A1]\n", "open file now\n"},
      {"open failed [I08T] for a\n", "open failed for a [I08T]\n", "open failed for a\n"},
      {"plain text\n", "plain text\n", "plain text\n"},
      {" [I08T] leading stays [I0A1]", " [I08T] leading stays [I0A1]", " [I08T] leading stays"},
      {"a [1] b [2] c [3]\t \n", "a b c [1-2-3]\t \n", "a b c\t \n"},
      {" [I08T]", " [I08T]", " [I08T]"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both functions edit their argument in place, so each gets its own copy.
    std::string g = c.in, s = c.in;
    EXPECT_STREQ(gather_msg_ids(g.data()), c.gathered) << c.in;
    EXPECT_STREQ(strip_msg_ids(s.data()), c.stripped) << c.in;
  }
  // The joined identifiers stay within 100 bytes.
  std::string many;
  // Forty identifiers of 4 characters with 39 hyphens would take 199 characters, so the limit must
  // cut in.
  for (int i = 0; i < 40; ++i) many += "w [I08T]";
  many += "\n";
  gather_msg_ids(many.data());
  const char* j = strmsg(many.c_str());
  ASSERT_NE(j, nullptr);
  EXPECT_LE(std::strlen(j), 101u);
  // Cutting the identifiers must not cost the line its newline.
  EXPECT_EQ(many.c_str()[std::strlen(many.c_str()) - 1], '\n');
}

TEST(MsgSuffix, ComparisonsIgnoreSuffixes) {
  EXPECT_EQ(vdstrcmp("No such host [I07S]", "No such host"), 0);
  EXPECT_LT(vdstrcmp("abc [1]", "abd"), 0);
  EXPECT_EQ(vdstricmp("no SUCH host [I07S]", "No such HOST [I0A]"), 0);
  // The length limit applies as in strncmp: only the "y" is compared.
  EXPECT_EQ(vdstrncmp("yes [I0H]", "y", 1), 0);
  EXPECT_EQ(vdstrnicmp("YES", "y [I0H]", 1), 0);
  EXPECT_NE(vdstrncmp("no", "y", 1), 0);
  // equal_locales returns 1 for a match, unlike the comparison functions above, which return 0.
  EXPECT_EQ(equal_locales("en_US [1]", "en_US"), 1);
  EXPECT_EQ(equal_locales("en_US", "de_DE"), 0);
}

TEST(Answers, WordsBeforeVdinit) {
  EXPECT_EQ(is_yes("yes"), 1);
  // A word that merely begins like "yes" is accepted, so the match is not on whole words.
  EXPECT_EQ(is_yes("Yup"), 1);
  EXPECT_EQ(is_yes("no"), 0);
  EXPECT_EQ(is_yes(""), 0);
  EXPECT_EQ(is_no("No"), 1);
  EXPECT_EQ(is_quit("quit"), 1);
  EXPECT_EQ(is_quit("Q"), 1);
  EXPECT_EQ(is_rename("rename"), 1);
  EXPECT_EQ(is_rename("yes"), 0);
  EXPECT_STREQ(i18n_char_yes(), "Y");
  EXPECT_STREQ(i18n_char_no(), "N");
  EXPECT_STREQ(i18n_char_rename(), "R");
}

TEST(Catgets, DefaultPointerBeforeVdinit) {
  const char* def = "Unknown host";
  // Compares pointers, not text: without a catalog the caller's own default comes back, not a
  // copy.
  EXPECT_EQ(vdcatgets(Catd, 17, 237, def), def);
  EXPECT_EQ(Catd, -1);
  EXPECT_EQ(vdcatopen("corbelin.dll"), -1);  // no language
  // Closing the "no catalog" value succeeds, while closing a descriptor that was never opened
  // fails.
  EXPECT_EQ(vdcatclose(-1), 0);
  EXPECT_EQ(vdcatclose(5), -1);
  EXPECT_EQ(get_ansi_codeset(), 0);
  EXPECT_EQ(get_utf8_codeset(), 0);
}

TEST(TextHelpers, I18n3AndRotatingBuffers) {
  char* first = i18n_3("a", "b", "c");
  EXPECT_STREQ(first, "abc");
  std::string copy = first;
  // The first call and these 9 use ten buffers in turn, so the text from the first is still there.
  // One more call comes round to the same buffer, which is why first then reads "123".
  for (int i = 0; i < 9; ++i) i18n_3("x", "y", "z");
  EXPECT_EQ(copy, first);  // still intact after 9 further calls
  i18n_3("1", "2", "3");
  EXPECT_STREQ(first, "123");  // the tenth reuses it
}

// The padding is the text length divided by the last argument: 12 / 3 gives four x and 12 / 4
// gives three. A divisor of 0 acts as 3, and the 2-character text still gets one x. A text
// starting with a slash gets no prefix.
TEST(TextHelpers, MockPrefix) {
  char out[64];
  EXPECT_STREQ(prepend_prefix(out, "Unknown host", 3), "\xC3\xA8xxxx");
  EXPECT_STREQ(prepend_prefix(out, "Unknown host", 0), "\xC3\xA8xxxx");
  EXPECT_STREQ(prepend_prefix(out, "ab", 3), "\xC3\xA8x");
  EXPECT_STREQ(prepend_prefix(out, "Unknown host", 4), "\xC3\xA8xxx");
  EXPECT_STREQ(prepend_prefix(out, "/path", 3), "");
  EXPECT_EQ(set_pad_japanese(1), 1);
  EXPECT_STREQ(prepend_prefix(out, "Unknown host", 3), "\xEF\xBD\xAB");
  // The setting is shared by the whole process; left on, it would change the prefix in later
  // tests.
  set_pad_japanese(0);
}

TEST(TextHelpers, CaseAndQuote) {
  char a[] = "Hello WORLD [I08T] X";
  // A recognised suffix keeps its capitals, since lower case would make it unrecognisable. The
  // "[i08t]" below is ordinary text to ucase and is converted.
  EXPECT_STREQ(lcase(a), "hello world [I08T] X");
  char b[] = "abc [i08t] Xyz";
  EXPECT_STREQ(ucase(b), "ABC [I08T] XYZ");
  char out[64];
  // A backslash is doubled and a byte outside ASCII becomes three octal digits: 0xE9 is 233 = 3 *
  // 64 + 5 * 8 + 1, so 351.
  EXPECT_STREQ(quotegets(out, "a\\b\xE9z", sizeof out), "a\\\\b\\351z");
  // Stops while fewer than 5 bytes of room are left.
  EXPECT_STREQ(quotegets(out, "abcdefgh", 8), "abcd");
  // Five bytes hold one escape and the terminator. The first escape uses 4 of the 8, leaving 4, so
  // the second is not begun.
  EXPECT_STREQ(quotegets(out, "\xE9\xE9", 8), "\\351");
}

TEST(TextHelpers, Parse) {
  char text[] = "a 'b c' \"d\\\"e\"";
  char* words[8];
  // Starts at a value parse should not leave, so the check shows that the count was written.
  int32_t n = -1;
  EXPECT_EQ(parse(words, &n, 8, text), 3);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(words[0], "a");
  EXPECT_STREQ(words[1], "b c");
  EXPECT_STREQ(words[2], "d\"e");
  // The word list ends with a null pointer, which is why a size of 3 below yields only two words.
  EXPECT_EQ(words[3], nullptr);
  char t2[] = " \t one two three four \r\n";
  EXPECT_EQ(parse(words, &n, 3, t2), 2);  // at most size - 1
  EXPECT_STREQ(words[1], "two");
  EXPECT_EQ(words[2], nullptr);
  // A quote that is never closed takes the rest of the text as one word.
  char t3[] = "'unterminated word";
  EXPECT_EQ(parse(words, &n, 8, t3), 1);
  EXPECT_STREQ(words[0], "unterminated word");
}

// The key comes first and the element second. Comparing instead of subtracting avoids integer
// overflow.
int cmp_int(const void* k, const void* e) {
  int a = *static_cast<const int*>(k), b = *static_cast<const int*>(e);
  return a < b ? -1 : a > b ? 1 : 0;
}

TEST(TextHelpers, LocalBsearch) {
  const int v[] = {1, 3, 5, 7, 9, 11};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(local_bsearch(&v[i], v, 6, sizeof(int), cmp_int), &v[i]);
  // Keys below, between and above the elements, so the search must end without a match at either
  // end and in the middle.
  for (int k : {0, 2, 12}) EXPECT_EQ(local_bsearch(&k, v, 6, sizeof(int), cmp_int), nullptr);
  int k = 1;
  EXPECT_EQ(local_bsearch(&k, v, 0, sizeof(int), cmp_int), nullptr);
}

// The installation tree of the test program: <tmp>/cbx/bin/prog.
class Installed : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.dir() + "/inst";
    prog_ = hbtest::install_prog(dir_, "cbx/bin/prog");
  }
  // The child reads its language from this file. A codeset after the dot is dropped: "en_US.UTF-8"
  // leads to the en_US directory.
  void lang(const std::string& line) {
    fs::create_directories(dir_ + "/cbx/ncx");
    std::ofstream(dir_ + "/cbx/ncx/NC_LANG") << line << "\n";
  }
  // Behaviour is switched by the presence of the file; where a number is read from it, that number
  // is 3.
  void marker(const std::string& name) {
    fs::create_directories(dir_ + "/cbx/debug");
    std::ofstream(dir_ + "/cbx/debug/" + name) << "3\n";
  }
  // A catalog for the language, made with gencat.
  void catalog(const std::string& language, const std::string& msg) {
    fs::create_directories(dir_ + "/cbx/" + language);
    std::string src = dir_ + "/corbelin.msg";
    std::ofstream(src) << msg;
    auto r = run("gencat " + hbtest::quote(dir_ + "/cbx/" + language + "/corbelin.cat") + " " + hbtest::quote(src));
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on and fails
    // on its own checks as well.
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // args is pasted into a shell command as it stands, so callers must quote words containing
  // spaces or special characters themselves.
  hbtest::Result prog(const std::string& args) { return run(hbtest::libpath() + hbtest::quote(prog_) + " " + args); }

  ntshim::TempRoot root_;
  std::string dir_, prog_;
};

// Covers a program in bin, one deeper below a cbx directory, and a BIN in capitals, which counts
// as bin. With neither in the path the result is "/cbx".
TEST_F(Installed, AppdirIsParentOfBin) {
  auto r = prog("appdir");
  EXPECT_EQ(r.out, dir_ + "/cbx\n");
  std::string deep = hbtest::install_prog(dir_, "x/cbx/tools/deep/prog");
  r = run(hbtest::libpath() + hbtest::quote(deep) + " appdir");
  EXPECT_EQ(r.out, dir_ + "/x/cbx\n");
  std::string bin = hbtest::install_prog(dir_, "y/BIN/prog");
  r = run(hbtest::libpath() + hbtest::quote(bin) + " appdir");
  EXPECT_EQ(r.out, dir_ + "/y\n");
  std::string none = hbtest::install_prog(dir_, "tools/prog");
  r = run(hbtest::libpath() + hbtest::quote(none) + " appdir");
  EXPECT_EQ(r.out, "/cbx\n");
}

TEST_F(Installed, ErrPrintWithCatalog) {
  lang("en_US.UTF-8");
  // Suppresses the identifiers, so the expected lines carry no bracketed suffix although a
  // language is set.
  marker("nomsg");
  catalog("en_US", "$set 17\n229 Timed out\n253 %s error, %s%s\\n\n");
  auto r = prog("errprint");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "prog: RPC error, Timed out\n");
  r = prog("errprint 1");
  EXPECT_EQ(r.out, "prog: RPC error, Timed out (severity 3, number 5)\n");
}

TEST_F(Installed, CatalogTextsWithSuffixesAndEscapes) {
  lang("en_US.UTF-8");
  // Two layers of escapes: gencat turns each double backslash into one, so the catalog holds \351,
  // \q and a final lone backslash. The library then makes the byte 0xE9 and a plain q, and drops
  // the last backslash.
  catalog("en_US", "$set 17\n229 Zeit abgelaufen\n300 caf\\\\351 \\\\q\\\\\n$set 3\n7 drei\n");
  auto r = prog("cat 17 229 'Timed out'");
  EXPECT_EQ(r.out, "Zeit abgelaufen [I086]\nlang=en_US mast=0\n");
  r = prog("cat 17 300 x");
  EXPECT_EQ(r.out, "caf\xE9 q [I0AD]\nlang=en_US mast=0\n");
  // Number 999 is not in the catalog, so the default text is used, but it still gets its own
  // identifier: 999 = 31 * 32 + 7 gives W and 8.
  r = prog("cat 17 999 'the default'");
  EXPECT_EQ(r.out, "the default [I0W8]\nlang=en_US mast=0\n");
  r = prog("cat 3 7 x");
  EXPECT_EQ(r.out, "drei [408]\nlang=en_US mast=0\n");
  // The suffixes of the table texts are gathered at the end of the line.
  r = prog("errprint");
  // Number 229 supplies the inner text and 253 the line around it, so I086 comes before I08U.
  EXPECT_EQ(r.out, "prog: RPC error, Zeit abgelaufen [I086-I08U]\n");
}

// Catalog texts are used as formats with the built-in text's arguments: a
// text that asks for other arguments is not used.
TEST_F(Installed, CatalogTextsWithOtherConversionsAreNotUsed) {
  lang("en_US.UTF-8");
  catalog("en_US",
          "$set 17\n229 %s%s%s%n\n230 %d Dinge\n231 %s statt %d\n232 100\\045 %s\n233 %1$s\n"
          "234 %ld %% %s\n");
  // The default text in args decides which conversions the catalog text must have. The program
  // prints the chosen text without formatting it, so "%%" stays two characters.
  struct {
    const char* args;
    const char* out;
  } cases[] = {
      {"cat 17 229 'Timed out'", "Timed out [I086]"},                // %n and other arguments
      {"cat 17 230 '%d things'", "%d Dinge [I087]"},                 // the same: used
      {"cat 17 231 '%d for %s'", "%d for %s [I088]"},                // another order
      {"cat 17 232 'all'", "all [I089]"},                            // an escape that makes a %
      {"cat 17 233 '%s'", "%s [I08A]"},                              // positional
      {"cat 17 234 '%ld and %% %s'", "%ld %% %s [I08B]"},            // literal percents agree
  };
  for (const auto& c : cases) {
    auto r = prog(c.args);
    EXPECT_EQ(r.out, std::string(c.out) + "\nlang=en_US mast=0\n") << c.args;
  }
}

// A damaged catalog file (the C library's catgets trusts its tables) is not
// used: the built-in texts are shown, and nothing crashes.
TEST_F(Installed, DamagedCatalogIsNotUsed) {
  lang("en_US.UTF-8");
  catalog("en_US", "$set 17\n229 Zeit abgelaufen\n");
  std::string file = dir_ + "/cbx/en_US/corbelin.cat";
  std::string good;
  {
    std::ifstream in(file, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The furthest write below is at offset 20 and covers bytes 20 to 23.
  ASSERT_GE(good.size(), 24u);
  auto put32 = [](std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
  struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"plane size 0", [&](std::string& s) { put32(s, 4, 0); }},
      {"string offset past the end", [&](std::string& s) { put32(s, 12 + 8, 0x7fffffff); }},
      {"tables larger than the file", [&](std::string& s) { put32(s, 8, 0x10000000); }},
      {"strings without their end", [&](std::string& s) { s.back() = 'x'; }},
      {"cut short", [&](std::string& s) { s.resize(s.size() / 2); }},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so one run meets one kind of damage.
    std::string bad = good;
    c.damage(bad);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
    auto r = prog("cat 17 229 'Timed out'");
    // A crash could happen after the text was printed, so the status is checked as well.
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, "Timed out [I086]\nlang=en_US mast=0\n") << c.what;
  }
}

TEST_F(Installed, NoLanguageSuffixOnlyUnderMsgMarker) {
  // Without a language the program reports mast=1 even though CBX_MAST is not given. Setting the
  // variable further down adds one in vdinit, hence mast=2.
  auto r = prog("cat 17 252 'Unknown error'");
  EXPECT_EQ(r.out, "Unknown error\nlang=(none) mast=1\n");
  marker("msg");
  r = prog("cat 17 252 'Unknown error'");
  EXPECT_EQ(r.out, "Unknown error [I08T]\nlang=(none) mast=1\n");
  r = prog("errprint");
  EXPECT_EQ(r.out, "prog: RPC error, Timed out [I086-I08U]\n");
  r = run("CBX_MAST=1 " + hbtest::libpath() + hbtest::quote(prog_) + " cat 17 252 x");
  EXPECT_EQ(r.out, "x [I08T]\nlang=(none) mast=2\n");
}

TEST_F(Installed, ThreadexitNewestFirstAndKillStatus) {
  auto r = prog("order");
  EXPECT_EQ(r.out, "CBA\n");
  // The installed program started in the background ends with status 9
  // when another process sets its kill event.
  r = run("(" + hbtest::libpath() + hbtest::quote(prog_) + " kill > " + hbtest::quote(dir_ + "/ready") +
          " & pid=$!; while ! grep -q ready " + hbtest::quote(dir_ + "/ready") +
          " 2>/dev/null; do sleep 0.01; done; " + hbtest::libpath() + hbtest::quote(prog_) +
          " setkill $pid; wait $pid; echo status $?)");
  EXPECT_EQ(r.out, "set\nstatus 9\n");
}

TEST_F(Installed, MockModes) {
  lang("de_DE");
  marker("nomsg");
  marker("de_test");
  // "Unknown host" has 12 characters, so a denominator of 3 gives four x; the 6 written below
  // gives two.
  auto r = prog("cat 17 237 'Unknown host'");
  // The marker files hold "3": the denominator is also 3 when absent.
  EXPECT_EQ(r.out, "\xC3\xA8xxxxUnknown host\nlang=de_DE mast=0\n");
  std::ofstream(dir_ + "/cbx/debug/de_denom") << "6\n";
  r = prog("cat 17 237 'Unknown host'");
  EXPECT_EQ(r.out, "\xC3\xA8xxUnknown host\nlang=de_DE mast=0\n");
  r = prog("cat 17 237 /abs");
  EXPECT_EQ(r.out, "/abs\nlang=de_DE mast=0\n");
  // de_test is still present, so this also shows that ja_test takes precedence.
  marker("ja_test");
  r = prog("cat 17 237 'Unknown host'");
  EXPECT_EQ(r.out, "\xEF\xBD\xABUnknown host\nlang=de_DE mast=0\n");
}

}  // namespace
