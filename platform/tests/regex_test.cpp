// Regular expressions: compile rules, the program layout, matching cases,
// and leftmost match starts against glibc's POSIX basic expressions.
#include <gtest/gtest.h>
#include <regex.h>

#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "hostbase/regex.h"

namespace {

// Offset of the first match, -1 for none, -2 when the pattern does not compile.
long find(const char* pattern, const char* text) {
  char* prog = regex_cmp(pattern);
  if (prog == nullptr) return -2;
  char* at = regex_exec(prog, text);
  regex_done(prog);
  return at == nullptr ? -1 : at - text;
}

TEST(Regex, MatchCases) {
  struct Case {
    const char* pattern;
    const char* text;
    long at;
  };
  const Case cases[] = {
      {"^abc", "abcdef", 0},
      {"^abc", "xabc", -1},
      {"a*b", "aaab", 0},
      {"x*", "anything", 0},
      {"x*", "", 0},
      {"[]a]", "]", 0},
      {"[]a]", "xa", 1},
      {"[a-c]", "b", 0},
      {"[^a-c]", "b", -1},
      {"[^a-c]", "", -1},
      {"[^a-c]", "bcd", 2},
      {"\\(ab\\)\\1", "abab", 0},
      {"\\(ab\\)\\1", "abxab", -1},
      {"\\(a\\)\\(b\\)\\2\\1", "xabba", 1},
      {"\\(ab\\)\\1*c", "ababababc", 0},
      {"\\(ab\\)\\1*c", "abc", 0},
      {"a$", "ba", 1},
      {"a$", "ab", -1},
      {"a$b", "a$b", 0},
      {"b.d", "abcd", 1},
      {"a.*z", "xxaqqqzqq", 2},
      {"*a", "x*a", 1},         // a leading star is an ordinary character
      {"\\(*a\\)", "*a", 0},   // so is one right after a group start
      {"^*", "*x", 0},
      // A star taken as an ordinary character is no element a later star
      // could repeat: "**" at the start or after a group start is two stars.
      {"**", "x", -1},
      {"**", "a**", 1},
      {"^**", "*x", -1},
      {"\\(**\\)", "a**", 1},
      {"a**", "aaa", 0},
      {"\\.", "a.b", 1},
      {"[-a]", "x-", 1},        // "-" first is a member
      {"[a-]", "x-", 1},        // "-" last is a member
      {"a\\", "a\\", 0},        // a final backslash stands for itself
      {"[a-c]*d", "abcabcd", 0},
      {"[^a]*", "bbb", 0},
      {"ab*c", "ac", 0},
      {"ab*c", "abbbbbc", 0},
      {"abc", "ababc", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.pattern, c.text), c.at) << c.pattern << " on " << c.text;
}

TEST(Regex, DoesNotCompile) {
  EXPECT_EQ(regex_cmp(nullptr), nullptr);
  EXPECT_EQ(regex_cmp(""), nullptr);
  for (const char* p : {"\\(a", "a\\)", "[abc", "[", "[^", "\\(\\(a\\)"}) EXPECT_EQ(regex_cmp(p), nullptr) << p;
  std::string nine, ten;
  for (int i = 0; i < 9; ++i) nine += "\\(a\\)";
  ten = nine + "\\(a\\)";
  char* p9 = regex_cmp(nine.c_str());
  EXPECT_NE(p9, nullptr);
  regex_done(p9);
  EXPECT_EQ(regex_cmp(ten.c_str()), nullptr);
  // Longer than the 512-byte program.
  EXPECT_EQ(regex_cmp(std::string(300, 'a').c_str()), nullptr);
  char* ok = regex_cmp(std::string(200, 'a').c_str());
  EXPECT_NE(ok, nullptr);
  regex_done(ok);
  regex_done(nullptr);
}

TEST(Regex, ProgramLayout) {
  struct Case {
    const char* pattern;
    std::vector<unsigned char> code;  // anchored flag, opcodes, end, 0
  };
  const Case cases[] = {
      {"^ab*", {1, 2, 'a', 3, 'b', 11, 0}},
      {"a.*$", {0, 2, 'a', 5, 10, 11, 0}},
      {"[^a-c]*x", {0, 9, 4, 'a', 'b', 'c', 2, 'x', 11, 0}},
      {"[]x]", {0, 6, 3, ']', 'x', 11, 0}},
      {"\\(a\\)\\1*", {0, 1, 0, 2, 'a', 12, 0, 19, 0, 11, 0}},
      {"a$b", {0, 2, 'a', 2, '$', 2, 'b', 11, 0}},
      {"**", {0, 2, '*', 2, '*', 11, 0}},
      {"\\(**\\)", {0, 1, 0, 2, '*', 2, '*', 12, 0, 11, 0}},
  };
  for (const auto& c : cases) {
    char* prog = regex_cmp(c.pattern);
    ASSERT_NE(prog, nullptr) << c.pattern;
    std::vector<unsigned char> got(prog, prog + c.code.size());
    EXPECT_EQ(got, c.code) << c.pattern;
    regex_done(prog);
  }
}

TEST(Regex, ProgramsServeSeveralThreadsAtOnce) {
  char* prog = regex_cmp("\\(ab*\\)c\\1");
  ASSERT_NE(prog, nullptr);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        const char* t = "xxabbbcabbbyy";
        if (regex_exec(prog, t) != t + 2) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  regex_done(prog);
}

// Random patterns from the syntax both sides read alike: literals, ".",
// classes, negated classes, "*", a leading "^", a final "$", groups and
// back-references to closed groups.
std::string random_pattern(std::mt19937& rng) {
  const char alpha[] = "abc";
  std::string p;
  if (rng() % 4 == 0) p += '^';
  int elems = 1 + static_cast<int>(rng() % 6);
  int closed = 0, open = 0;
  for (int i = 0; i < elems; ++i) {
    switch (rng() % 10) {
      case 0:
        p += '.';
        break;
      case 1: {
        p += '[';
        if (rng() % 3 == 0) p += '^';
        if (rng() % 5 == 0) p += ']';
        int m = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < m; ++k) p += alpha[rng() % 3];
        if (rng() % 4 == 0) p += "a-c";
        p += ']';
        break;
      }
      case 2:
        if (open < 2 && closed + open < 9) {
          p += "\\(";
          ++open;
          continue;  // no star right after a group start
        }
        p += alpha[rng() % 3];
        break;
      case 3:
        if (open > 0) {
          p += "\\)";
          --open;
          ++closed;
          continue;  // no star right after a group end
        }
        p += alpha[rng() % 3];
        break;
      case 4:
        if (closed > 0 && open == 0) {
          p += '\\';
          p += static_cast<char>('1' + rng() % static_cast<unsigned>(closed));
          break;
        }
        [[fallthrough]];
      default:
        p += alpha[rng() % 3];
        break;
    }
    if (rng() % 3 == 0) p += '*';
  }
  while (open-- > 0) p += "\\)";
  if (rng() % 4 == 0) p += '$';
  return p;
}

TEST(Regex, LeftmostStartAgreesWithPosixBasic) {
  std::mt19937 rng(2026);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pat = random_pattern(rng);
    regex_t re;
    if (regcomp(&re, pat.c_str(), 0) != 0) continue;  // basic syntax
    char* prog = regex_cmp(pat.c_str());
    ASSERT_NE(prog, nullptr) << pat;
    for (int k = 0; k < 8; ++k) {
      std::string text;
      int len = static_cast<int>(rng() % 12);
      for (int j = 0; j < len; ++j) text += "abc"[rng() % 3];
      regmatch_t m[1];
      long want = regexec(&re, text.c_str(), 1, m, 0) == 0 ? static_cast<long>(m[0].rm_so) : -1;
      char* at = regex_exec(prog, text.c_str());
      long got = at == nullptr ? -1 : at - text.c_str();
      ASSERT_EQ(got, want) << "pattern " << pat << " text '" << text << "'";
      ++compared;
    }
    regex_done(prog);
    regfree(&re);
  }
  EXPECT_GT(compared, 10000);
}

TEST(Stristr, Cases) {
  const char* t = "Program.EXE";
  EXPECT_EQ(stristr(t, ".exe"), t + 7);
  EXPECT_EQ(stristr(t, "PROGRAM"), t);
  EXPECT_EQ(stristr(t, "exe!"), nullptr);
  EXPECT_EQ(stristr(t, ""), t);
  EXPECT_EQ(stristr("", ""), nullptr);
  EXPECT_EQ(stristr("", "a"), nullptr);
  EXPECT_EQ(stristr("aaab", "AAB"), static_cast<const char*>("aaab") + 1);
}

}  // namespace
