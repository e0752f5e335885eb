/*
 * Checks the hostbase option parser, which reads options with hb_getopt and then operands with
 * getarg, from the command line and from response files named by "@path" words. Each parse starts
 * with getopt_init, and hb_getopt is called until it returns -1; getarg then continues from the
 * same position. Results come back through hb_optind, hb_optarg and hb_optopt, which belong to the
 * calling thread. Generated command lines are run through glibc's getopt as well, and the recorded
 * steps are compared as text. hb_opterr turns messages on and is set after getopt_init.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/testroot.h"

namespace {

// An argument vector in the form main receives: writable strings and a closing null pointer. The
// pointers lead into words, so words must not change after construction. A copied Argv still
// points at the strings of the object it came from, which must outlive it.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> v;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) v.push_back(s.data());
    v.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return v.data(); }
};

struct Step {
  int ret, optind, optopt;
  std::string optarg;
  // Tells a null argument pointer from an empty argument, since both are stored as "".
  bool has_arg;
  bool operator==(const Step& o) const {
    return ret == o.ret && optind == o.optind && optarg == o.optarg && has_arg == o.has_arg &&
           (ret != '?' || optopt == o.optopt);
  }
};

std::string show(const std::vector<Step>& s) {
  std::string r;
  // The unknown letter is printed only for '?', because after other results it is just a leftover.
  // Option a with the index at 2 shows as "(97 i2)", an unknown q as "(63 i2 o113)".
  for (auto& x : s)
    r += "(" + std::to_string(x.ret) + " i" + std::to_string(x.optind) +
         (x.ret == '?' ? " o" + std::to_string(x.optopt) : "") +
         (x.has_arg ? " a=" + x.optarg : "") + ")";
  return r;
}

std::vector<Step> ours(Argv a, const char* letters) {
  getopt_init();
  std::vector<Step> out;
  // The generated vectors have at most 6 words of 3 letters, so 18 options. The limit of 64 only
  // stops a parser that never returns -1.
  for (int i = 0; i < 64; ++i) {
    int r = hb_getopt(a.argc(), a.argv(), letters);
    out.push_back({r, hb_optind, hb_optopt, hb_optarg ? hb_optarg : "", hb_optarg != nullptr});
    if (r == -1) break;
  }
  return out;
}

std::vector<Step> glibc(Argv a, const char* letters) {
  // Without the plus sign glibc would move operands behind the options and carry on, while
  // hb_getopt stops at the first operand.
  std::string plus = std::string("+") + letters;
  // Zero makes glibc start afresh, including its place inside a cluster such as "-abc". Setting 1
  // would not reset that.
  optind = 0;
  opterr = 0;
  optarg = nullptr;
  std::vector<Step> out;
  for (int i = 0; i < 64; ++i) {
    int r = getopt(a.argc(), a.argv(), plus.c_str());
    out.push_back({r, optind, optopt, optarg ? optarg : "", optarg != nullptr});
    if (r == -1) break;
    if (r != '?' && !std::strchr(letters, r)) break;
  }
  return out;
}

TEST(Getopt, AgainstGlibcOnGeneratedVectors) {
  std::mt19937 rng(20261221);
  const char* letter_sets[] = {"abc", "ab:c", "a:b:", "xyz:v", "o:vq"};
  // Holds letters that some sets lack, and the colon, so unknown options come up often.
  const std::string pool = "abcoqvxyz:";
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int n = 0; n < 3000; ++n) {
    const char* L = letter_sets[pick(5)];
    std::vector<std::string> w{"prog"};
    size_t words = 1 + pick(6);
    for (size_t i = 0; i < words; ++i) {
      // Half of the words are option clusters; the other half is split evenly among the four
      // special words.
      switch (pick(8)) {
        case 0: w.push_back("--"); break;
        case 1: w.push_back("-"); break;
        case 2: w.push_back("operand"); break;
        case 3: w.push_back(""); break;
        default: {
          std::string s = "-";
          size_t k = 1 + pick(3);
          for (size_t j = 0; j < k; ++j) s += pool[pick(pool.size())];
          w.push_back(s);
        }
      }
    }
    // Each parser gets its own copy of the words, so neither can affect what the other reads.
    Argv a(w), b(w);
    auto x = ours(a, L), y = glibc(b, L);
    std::string vec;
    for (auto& s : w) vec += "'" + s + "' ";
    ASSERT_EQ(show(x), show(y)) << "letters " << L << " vector " << vec;
  }
}

TEST(Getopt, ClassicExample) {
  // "-ab" gives two options from one word, and c takes the next word as its argument. That leaves
  // the index at 4, on "file".
  Argv a({"prog", "-ab", "-c", "x", "file"});
  getopt_init();
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "abc:"), 'a');
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "abc:"), 'b');
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "abc:"), 'c');
  EXPECT_STREQ(hb_optarg, "x");
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "abc:"), -1);
  EXPECT_EQ(hb_optind, 4);
  EXPECT_STREQ(getarg(a.argc(), a.argv()), "file");
  EXPECT_EQ(getarg(a.argc(), a.argv()), nullptr);
}

TEST(Getopt, DashAndDoubleDash) {
  Argv a({"prog", "-", "x"});
  getopt_init();
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "a"), -1);
  // A lone "-" is an operand: it ends the options but is not consumed, so getarg returns it. "--"
  // below is consumed, which moves the index to 2 and makes "-a" an operand.
  EXPECT_EQ(hb_optind, 1);
  EXPECT_STREQ(getarg(a.argc(), a.argv()), "-");
  Argv b({"prog", "--", "-a"});
  getopt_init();
  EXPECT_EQ(hb_getopt(b.argc(), b.argv(), "a"), -1);
  EXPECT_EQ(hb_optind, 2);
  EXPECT_STREQ(getarg(b.argc(), b.argv()), "-a");
}

TEST(Getopt, ErrorsSilentUnlessOpterr) {
  setMyname("prog");
  Argv a({"prog", "-q", "-c"});
  hbtest::Capture cap;
  getopt_init();
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "c:"), '?');
  EXPECT_EQ(hb_optopt, 'q');
  EXPECT_EQ(hbtest::Capture::err(), "");
  getopt_init();
  // The second pass starts over with messages on. Its first '?' is the unknown q, its second is c,
  // which has no word left for its argument.
  hb_opterr = 1;
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "c:"), '?');
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "c:"), '?');
  EXPECT_EQ(hbtest::Capture::err(), "prog: illegal option -- q\nprog: option requires an argument -- c\n");
}

class Response : public testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& text) {
    std::string p = root_.dir() + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  ntshim::TempRoot root_;
};

TEST_F(Response, OptionsThenOperands) {
  // The file is split at blanks and line ends, as if its words stood on the command line. "in"
  // ends the options and stays unread until getarg asks for it.
  std::string r = file("resp", "-v -o out\nin\n");
  Argv a({"prog", "@" + r});
  getopt_init();
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "vo:"), 'v');
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "vo:"), 'o');
  EXPECT_STREQ(hb_optarg, "out");
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "vo:"), -1);
  EXPECT_STREQ(getarg(a.argc(), a.argv()), "in");
  EXPECT_EQ(getarg(a.argc(), a.argv()), nullptr);
}

TEST_F(Response, TokensLinesAndArguments) {
  // Blank and padded lines, an argument on the next line, a one-character
  // last token, then the command line again.
  std::string r = file("resp", "  \r\n\t-a\t\n-o\nvalue after\n  x \n");
  // This "-a" comes after the options have ended inside the file, so it is returned as an operand
  // and not as an option.
  Argv a({"prog", "@" + r, "-a", "tail"});
  getopt_init();
  std::vector<std::string> got;
  int c;
  while ((c = hb_getopt(a.argc(), a.argv(), "ao:")) != -1)
    got.push_back(std::string(1, static_cast<char>(c)) + (hb_optarg ? "=" + std::string(hb_optarg) : ""));
  // "value" ends the options inside the file: it and the rest are operands.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "o=value"}));
  std::vector<std::string> args;
  while (char* s = getarg(a.argc(), a.argv())) args.push_back(s);
  EXPECT_EQ(args, (std::vector<std::string>{"after", "x", "-a", "tail"}));
}

TEST_F(Response, OptionArgumentStaysValid) {
  // The argument's line is overwritten by later reads; the text handed out
  // is not.
  std::string r = file("resp", "-o\nfirst\n-v\n-o second\n");
  Argv a({"prog", "@" + r});
  getopt_init();
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), 'o');
  // Keeps the pointer itself and not a copy, so the check after two more calls tests the lifetime
  // of the text.
  char* first = hb_optarg;
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), 'v');
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), 'o');
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(hb_optarg, "second");
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), -1);
}

TEST_F(Response, ErrorsInFiles) {
  setMyname("prog");
  std::string r = file("resp", "-z\n-o\n");
  Argv a({"prog", "@" + r, "@" + root_.dir() + "/missing", "-v"});
  hbtest::Capture cap;
  getopt_init();
  hb_opterr = 1;
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), '?');
  EXPECT_EQ(hb_optopt, 'z');
  // The option missing its argument is dropped; the missing file gives
  // nothing; then the command line goes on.
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), 'v');
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "o:v"), -1);
  // Messages about options read from a file begin with an empty name, although setMyname gave
  // "prog". The message for the missing file shows its path without the "@".
  EXPECT_EQ(hbtest::Capture::err(), ": illegal option -- z\n: option requires an argument -- o\n" + root_.dir() +
                                        "/missing : open failed\n");
}

TEST_F(Response, GetargIntoFiles) {
  std::string r1 = file("r1", "one two\n");
  std::string r2 = file("r2", "\n");
  Argv a({"prog", "@" + r2, "@" + r1, "three"});
  getopt_init();
  EXPECT_EQ(hb_getopt(a.argc(), a.argv(), "a"), -1);  // the empty file yields nothing
  std::vector<std::string> args;
  while (char* s = getarg(a.argc(), a.argv())) args.push_back(s);
  // getarg takes both words from the second file, then returns to the command line for "three".
  EXPECT_EQ(args, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(Response, StatePerThread) {
  std::string r = file("resp", "-a\n-b\n");
  Argv mine({"prog", "-x", "-y"});
  getopt_init();
  // This thread stops in the middle of its vector, so a parse state shared with the other thread
  // would show up in the checks after the join.
  EXPECT_EQ(hb_getopt(mine.argc(), mine.argv(), "xy"), 'x');
  std::string seen;
  std::thread t([&] {
    Argv theirs({"prog", "@" + r});
    int c;
    while ((c = hb_getopt(theirs.argc(), theirs.argv(), "ab")) != -1) seen += static_cast<char>(c);
    T_threadexit();
  });
  // seen may be read only after the join, since the other thread writes to it without a lock.
  t.join();
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(hb_getopt(mine.argc(), mine.argv(), "xy"), 'y');
  // Index 3 is the end of the vector: both options were read here, untouched by the other thread's
  // complete parse.
  EXPECT_EQ(hb_optind, 3);
}

TEST_F(Response, InstalledProgram) {
  std::string prog = hbtest::install_prog(root_.dir(), "cbx/bin/prog");
  std::string r = file("resp", "-v -o out\nin\n");
  auto res = hbtest::run(hbtest::libpath() + hbtest::quote(prog) + " getopt vo: @" + hbtest::quote(r) + " more");
  // The program prints "-" for an option without an argument. The operand from the file comes
  // before the one that follows it on the command line.
  EXPECT_EQ(res.out, "opt v -\nopt o out\narg in\narg more\n");
}

}  // namespace
