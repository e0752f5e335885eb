// MATCHES and LIKE on value records, rwildmatch and the parameter counter:
// the rules from a table, then a generated corpus judged by SQLite's GLOB
// and LIKE (through Python's sqlite3) and by glibc's fnmatch, in the C
// locale (byte matcher) and in a UTF-8 locale (compiled matcher).
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <future>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../match_internal.h"
#include "child_process.h"
#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/exprop.h"
#include "sqlrt/typeinfo.h"

namespace {

// A record over text that outlives it.
valrec_t text(const char* s, size_t n, int type = SQLT_CHAR) {
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  v.v_type = static_cast<int16_t>(type);
  v.v.v_text.data = const_cast<char*>(s);
  v.v.v_text.len = static_cast<int32_t>(n);
  return v;
}
valrec_t text(const char* s, int type = SQLT_CHAR) { return text(s, std::strlen(s), type); }

// -1 null result, else the truth value; *rc the return code.
int run(int op, const std::string& t, const std::string& p, int* rc = nullptr,
        int esc = '\\') {
  valrec_t a = text(t.data(), t.size()), b = text(p.data(), p.size()), r;
  std::memset(&r, 0, sizeof r);
  const int c = exescmatch(op, &a, &b, &r, esc);
  if (rc) *rc = c;
  EXPECT_EQ(r.v_type, SQLT_SMALLINT);
  return r.v_ind < 0 ? -1 : r.v.v_int;
}

struct Case {
  int op;
  const char* text;
  const char* pat;
  int want;
  bool warn;
};

const Case kRules[] = {
    {50, "abc", "a*", 1, false},
    {50, "abc", "a?c", 1, false},
    {50, "abc", "[a-c]bc", 1, false},
    {50, "abc", "[^x]bc", 1, false},
    {50, "abc", "abc   ", 1, false},
    {50, "abc   ", "abc", 1, false},
    {50, "abc", "ab??", 0, false},
    {50, "abc", "a[", 0, false},
    {50, "a", "[^]", 1, false},
    {50, "abc", "[^]bc", 1, false},
    {50, "abc", "a[]c", 0, false},
    {50, "abc", "ab\\", 1, false},          // escape at the end: any rest
    {50, "abx", "ab\\", 1, false},
    {50, "a*c", "a\\*c", 1, false},
    {50, "abc", "a\\*c", 0, false},
    {50, "a[c", "a\\[c", 1, false},
    {50, "aqc", "a\\qc", 1, true},          // malformed: the letter itself
    {50, "abc", "a\\qc", 0, true},
    {50, "ab", "ab[ ]", 1, false},          // a class holding a blank at the end
    {50, "ab", "ab[^ ]", 0, false},
    {50, "ab", "ab?", 0, false},            // any-one past the end fails
    {50, "ab", "ab\\ ", 1, false},          // an escaped blank is accepted
    // An escaped blank is a literal blank, also at the end of the pattern
    // (trailing blanks are trimmed, not the escape's operand); a blank is
    // not among the well-formed escapes: the warning is set where the walk
    // meets it against a text character.
    {50, "abzz", "ab\\ ", 0, true},
    {50, "ab ", "ab\\ ", 1, false},
    {50, "ab x", "ab\\ x", 1, true},
    {50, "abzz", "ab\\   ", 0, true},
    {50, "ab\\", "ab\\\\ ", 1, false},       // an escaped escape, then a blank
    {50, "ab\\z", "ab\\\\ ", 0, false},
    {54, "abzz", "ab\\ ", 0, true},
    {54, "ab", "ab\\ ", 1, false},
    {54, "ab  ", "ab\\  ", 1, false},
    {54, "ab\\", "ab\\\\  ", 1, false},
    {54, "abzz", "ab\\\\\\ ", 0, false},       // three escapes: the blank is escaped
    {50, "", "", 1, false},
    {50, "", "*", 1, false},
    {50, "a", "", 0, false},
    {50, "Abc", "abc", 0, false},           // no case folding
    {50, "b", "[a-c]", 1, false},
    {50, "d", "[a-c]", 0, false},
    {50, "-", "[a-]", 1, false},
    {51, "abc", "a*", 0, false},
    {54, "100%", "100\\%", 1, false},
    {54, "100x", "100\\%", 0, false},
    {54, "abc", "a_c", 1, false},
    {54, "ac", "a_c", 0, false},
    {54, "[abc]", "[abc]", 1, false},
    {54, "a", "[abc]", 0, false},
    {54, "abc", "ab\\", 1, false},
    {54, "aqc", "a\\qc", 1, true},
    {54, "a[c", "a\\[c", 1, true},          // [ is ordinary in LIKE
    {54, "abc", "%b%", 1, false},
    {54, "abc", "%%%", 1, false},
    {54, "abc ", "abc", 1, false},
    {55, "abc", "a%", 0, false},
    {50, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*c", 0, false},
};

TEST(Matching, RulesInTheCLocale) {
  for (const Case& c : kRules) {
    CheckGenInit()->gt_escwarn = 0;
    int rc = 0;
    EXPECT_EQ(run(c.op, c.text, c.pat, &rc), c.want)
        << c.op << " '" << c.text << "' '" << c.pat << "'";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(CheckGenInit()->gt_escwarn != 0, c.warn) << c.text << " " << c.pat;
  }
}

// The escape may be the any-run character: at the end of the text an
// escaped any-run is a literal there too. Texts with trailing blanks, NULs
// and a leading ordinary run take the predicate's short road, which must
// agree with the general byte walk on every input.
TEST(Matching, ShortRoadAgreesWithTheGeneralWalk) {
  const struct {
    int op;
    std::string text, pat;
    int esc, want;
  } cases[] = {
      {54, "%%", "%%%%%%%%%%", '%', 0},  {54, "%%", "%%%%", '%', 1},
      {54, "%", "%%%", '%', 1},          {50, "**", "****", '*', 1},
      {50, "ab  ", "ab*", '\\', 1},     {50, std::string("ab\0cd", 5), "ab", '\\', 1},
      {50, std::string("ab\0cd", 5), "ab?", '\\', 0}, {54, "abc", "abd%", '\\', 0},
      {54, "abcd", "abc", '\\', 0},     {54, "abc", "abcd", '\\', 0},
  };
  for (const auto& c : cases) {
    int rc = 0;
    EXPECT_EQ(run(c.op, c.text, c.pat, &rc, c.esc), c.want) << c.text << " " << c.pat;
  }
  // A generated corpus over letters, wildcards, blanks, brackets, escapes
  // and NUL bytes, with the escape chosen among them.
  const char alphabet[] = {'a', 'b', 'c', ' ', '*', '?', '%', '_', '[', ']', '^', '-', '\\', 0};
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t, p;
    for (uint32_t n = next() % 7; n > 0; --n) t += alphabet[next() % sizeof alphabet];
    for (uint32_t n = next() % 7; n > 0; --n) p += alphabet[next() % (sizeof alphabet - 1)];
    const int op = next() % 2 ? 50 : 54;
    const int esc = "\\*%a "[next() % 5];
    size_t tn = t.size(), pn = p.size();
    while (tn > 0 && t[tn - 1] == ' ') --tn;
    pn = static_cast<size_t>(
        sqlrt::match::trimmed_pattern(p.data(), static_cast<int32_t>(pn), 0, esc));
    bool warn = false;
    const bool m = op == 50;
    const bool want = sqlrt::match::byte_match(t.data(), static_cast<int32_t>(tn), p.data(),
                                               static_cast<int32_t>(pn), m ? '*' : '%',
                                               m ? '?' : '_', esc, m, true, &warn);
    CheckGenInit()->gt_escwarn = 0;
    ASSERT_EQ(run(op, t, p, nullptr, esc), want ? 1 : 0)
        << op << " '" << t << "' '" << p << "' " << static_cast<char>(esc);
    ASSERT_EQ(CheckGenInit()->gt_escwarn != 0, warn) << "'" << t << "' '" << p << "'";
  }
}

TEST(Matching, NullsAndTypes) {
  valrec_t a = text("abc"), b = text("a*"), r;
  a.v_ind = -1;
  EXPECT_EQ(exescnmatches(&a, &b, &r, '\\'), 0);
  EXPECT_EQ(r.v_ind, -1);  // NOT MATCHES of a null is null, not true
  EXPECT_EQ(r.v_type, SQLT_SMALLINT);
  valrec_t n;
  std::memset(&n, 0, sizeof n);
  n.v_type = SQLT_INTEGER;
  n.v.v_int = 5;
  a.v_ind = 0;
  EXPECT_EQ(exescmatches(&n, &b, &r, '\\'), -1203);
  EXPECT_EQ(r.v_ind, 0);
  EXPECT_EQ(r.v.v_int, 0);
  // VARCHAR, an opaque character type (xid 1) and a character-like flag.
  valrec_t v = text("abc", SQLT_VARCHAR);
  EXPECT_EQ(exescmatches(&v, &b, &r, '\\'), 0);
  EXPECT_EQ(r.v.v_int, 1);
  valrec_t o = text("abc", SQLT_UDTVAR);
  o.v_xid = 1;
  EXPECT_EQ(exesclike(&o, &b, &r, '\\'), 0);
  EXPECT_EQ(r.v.v_int, 0);
  o.v_xid = 0;
  EXPECT_EQ(exesclike(&o, &b, &r, '\\'), -1203);
  o.v_type = SQLT_UDTVAR | SQLT_F_CHARLIKE;
  EXPECT_EQ(exesclike(&o, &b, &r, '\\'), 0);
  // excmp clears the warning flag and matches with escape \.
  CheckGenInit()->gt_escwarn = 1;
  valrec_t t2 = text("abc"), p2 = text("abc");
  EXPECT_EQ(excmp(54, &t2, &p2, &r), 0);
  EXPECT_EQ(r.v.v_int, 1);
  EXPECT_EQ(CheckGenInit()->gt_escwarn, 0);
}

TEST(Matching, Rwildmatch) {
  EXPECT_EQ(rwildmatch("abc", "a*", '*', '?'), 1);
  EXPECT_EQ(rwildmatch("abc", "[a-c]b?", '*', '?'), 1);
  EXPECT_EQ(rwildmatch("abc  ", "abc", '*', '?'), 0);  // text blanks count
  EXPECT_EQ(rwildmatch("abc", "abc  ", '*', '?'), 1);
  EXPECT_EQ(rwildmatch("abc", "a%", '%', '_'), 1);
  EXPECT_EQ(rwildmatch("[bc", "[b%", '%', '_'), 1);   // no classes for %
  EXPECT_EQ(rwildmatch("abc", "a[]c", '*', '?'), 0);
  EXPECT_EQ(rwildmatch("a", "a[^", '*', '?'), 0);
  EXPECT_EQ(rwildmatch("a*c", "a\\*c", '*', '?'), 1);
  EXPECT_EQ(rwildmatch(nullptr, "a", '*', '?'), -1);
}

TEST(Matching, ParameterMarkers) {
  const struct {
    const char* s;
    int n;
  } cases[] = {
      {"select * from t where a = ? and b = ?", 2},
      {"insert into t values ('?', \"?\", ?)", 1},
      {"select ? {comment ?} from t -- ? \n where ?", 2},
      {"select '{' , ?", 0},  // a comment opens inside quotes too
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stmt_param_count(c.s), c.n) << c.s;
}

std::string unhex(const std::string& h) {
  if (h == "-") return "";
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

struct OracleCase {
  char kind;
  std::string pat, text;
  int want;
};

std::vector<OracleCase> oracle(const char* mode, int seed, int count) {
  std::string cmd = std::string("python3 " SQLRT_TEST_TOOLS "/match_oracle.py ") +
                    std::to_string(seed) + " " + std::to_string(count) + " " + mode;
  std::vector<OracleCase> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char kind;
  char ph[512], th[512];
  int want;
  while (std::fscanf(p, " %c %511s %511s %d", &kind, ph, th, &want) == 4)
    out.push_back({kind, unhex(ph), unhex(th), want});
  if (pclose(p) != 0) out.clear();
  return out;
}

TEST(Matching, AgainstSqliteAndFnmatchInTheCLocale) {
  const auto cases = oracle("ascii", 20261226, 3000);
  ASSERT_EQ(cases.size(), 6000u);
  int fn_checked = 0;
  for (const auto& c : cases) {
    const int op = c.kind == 'M' ? 50 : 54;
    EXPECT_EQ(run(op, c.text, c.pat), c.want) << c.kind << " '" << c.pat << "' '" << c.text << "'";
    if (c.kind == 'M') {
      // fnmatch agrees where the syntaxes do: \ escapes anything.
      EXPECT_EQ(fnmatch(c.pat.c_str(), c.text.c_str(), 0) == 0, c.want == 1)
          << "fnmatch '" << c.pat << "' '" << c.text << "'";
      ++fn_checked;
    }
  }
  EXPECT_GT(fn_checked, 0);
}

TEST(Matching, AgainstSqliteInAUtf8Locale) {
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}}, [](childtest::Checker& ck) {
    const auto cases = oracle("utf8", 7, 2000);
    ck.eq(cases.size(), static_cast<size_t>(4000), "oracle output");
    for (const auto& c : cases) {
      const int op = c.kind == 'M' ? 50 : 54;
      ck.eq(run(op, c.text, c.pat), c.want,
            std::string(1, c.kind) + " '" + c.pat + "' '" + c.text + "'");
    }
    // Malformed escapes are literals here too, with the warning.
    CheckGenInit()->gt_escwarn = 0;
    ck.eq(run(50, "a\xc3\xa9q", "a\\\xc3\xa9q"), 1, "escaped multibyte letter");
    ck.eq(CheckGenInit()->gt_escwarn, 1, "warning in the compiled matcher");
    ck.eq(run(50, "\xe6\x97\xa5x", "?x"), 1, "any-one takes a whole character");
    ck.eq(run(54, "\xe6\x97\xa5", "__"), 0, "two any-ones need two characters");
    ck.eq(run(50, "abc  ", "abc"), 1, "trailing blanks of the text");
    ck.eq(run(50, "ab", "ab?"), 0, "any-one at the end fails");
    ck.eq(run(50, "ab", "ab[ ]"), 1, "class with a blank at the end");
    ck.eq(run(50, "abzz", "ab\\ "), 0, "an escaped blank at the end is a blank (MATCHES)");
    ck.eq(run(54, "abzz", "ab\\ "), 0, "an escaped blank at the end is a blank (LIKE)");
    ck.eq(run(54, "ab ", "ab\\  "), 1, "and matches a blank");
    int rc = 0;
    ck.eq(run(50, "a\xff", "a*", &rc), 0, "a byte that does not decode is false");
    ck.eq(rc, 0, "without error");
    // The pattern is compiled once for repeated use, again for LIKE.
    const int64_t before = sqlrt::match::compile_count();
    run(50, "abc", "a*c");
    run(50, "axc", "a*c");
    ck.eq(sqlrt::match::compile_count() - before, static_cast<int64_t>(1), "cache");
    run(54, "abc", "a*c");
    run(50, "abc", "a*c");
    ck.eq(sqlrt::match::compile_count() - before, static_cast<int64_t>(3), "recompiled");
  });
}

// The collation mode with a trie of our own tables: "ch" maps to "c" plus
// a marker, "-" maps to nothing.
TEST(Matching, CollationTrie) {
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}}, [](childtest::Checker& ck) {
    run(54, "a", "a");  // loads the client locale
    ASSERT_NE(ncx_env, nullptr);
    static const char* const nulls[] = {"-", nullptr};
    static const nc_collpair repl[] = {{"ch", "C"}, {"ss", "\xc3\x9f"}, {nullptr, nullptr}};
    ncx_env->coll_null = nulls;
    ncx_env->coll_repl = repl;
    ncx_env->codeset_collation = 0;
    auto nrun = [](const char* t, const char* p) {
      valrec_t a = text(t, SQLT_NCHAR), b = text(p, SQLT_NCHAR), r;
      exescmatch(54, &a, &b, &r, '\\');
      return r.v.v_int;
    };
    ck.eq(nrun("chat", "Cat"), 1, "ch maps to C");
    ck.eq(nrun("Cat", "chat"), 1, "and the pattern is mapped the same way");
    ck.eq(nrun("c-hat", "chat"), 0, "a text character mapping to nothing splits no sequence");
    ck.eq(nrun("chat-", "chat"), 1, "trailing characters mapping to nothing");
    ck.eq(nrun("strasse", "stra\xc3\x9f""e"), 1, "ss maps to sharp s");
    ck.eq(nrun("chat", "_hat"), 1, "any-one takes one character of the text");
    ck.eq(nrun("chat", "_at"), 0, "not a mapped sequence");
    ncx_env->coll_null = nullptr;
    ncx_env->coll_repl = nullptr;
  });
}

}  // namespace

namespace {

// Each thread keeps its own compiled pattern: threads alternating between
// their own patterns get their own answers.
TEST(Matching, CompiledPatternCacheIsPerThread) {
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}}, [](childtest::Checker& ck) {
    run(50, "a", "a");  // loads the client locale before the threads start
    std::atomic<int> wrong{0};
    auto worker = [&wrong](int k) {
      const std::string pat = k % 2 ? "x*\xc3\xa9" : "?y%";
      const std::string hit = k % 2 ? "xyz\xc3\xa9" : "zy%";
      const std::string miss = k % 2 ? "yz\xc3\xa9" : "zz";
      for (int i = 0; i < 2000; ++i) {
        if (run(50, hit, pat) != 1 || run(50, miss, pat) != 0) ++wrong;
      }
    };
    std::vector<std::future<void>> fs;
    for (int k = 0; k < 4; ++k) fs.push_back(std::async(std::launch::async, worker, k));
    for (auto& f : fs)
      ck.expect(f.wait_for(std::chrono::seconds(20)) == std::future_status::ready, "thread done");
    ck.eq(wrong.load(), 0, "answers");
  });
}

}  // namespace
