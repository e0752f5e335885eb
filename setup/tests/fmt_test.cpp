/*
 * Checks that printf-style texts are matched against their arguments before they are formatted.
 * FormatMatches judges the fit, FormatWith formats and clips, and FormatChecked chooses between a
 * given text and a fallback. BuiltinText looks up a text by its number.
 */
#include <gtest/gtest.h>

#include <array>

#include "fmt.h"

using namespace dbsetup;

// A text fits when its conversions use up the arguments exactly, each with the right kind; %% uses
// none. Pointer conversions, a width taken from an argument and a very large width are refused
// even when the count is right.
TEST(FormatMatches, ConversionsAgainstArguments) {
  const std::string s = "file";
  struct Case {
    const char* fmt;
    std::vector<FmtArg> args;
    bool ok;
  } cases[] = {
      {"plain", {}, true},
      {"100%% done", {}, true},
      {"%s", {FmtArg(s)}, true},
      {"%s and %d", {FmtArg(s), FmtArg(3)}, true},
      {"%ld %lu %x %5.2f %-10s %c", {FmtArg(1L), FmtArg(2UL), FmtArg(3), FmtArg(1.5), FmtArg(s), FmtArg('c')}, true},
      {"%s", {}, false},                       // reads a missing argument
      {"%s", {FmtArg(3)}, false},              // a number read as text
      {"%d", {FmtArg(s)}, false},              // text read as a number
      {"%s", {FmtArg(s), FmtArg(s)}, false},   // an argument left over
      {"%n", {FmtArg(1)}, false},
      {"%p", {FmtArg(1)}, false},
      {"%*d", {FmtArg(1), FmtArg(2)}, false},
      {"%1000d", {FmtArg(1)}, false},
      {"%ls", {FmtArg(s)}, false},
      {"trailing %", {}, false},
      {"%5%", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMatches(c.fmt, c.args), c.ok) << c.fmt;
}

TEST(FormatWith, FormatsLikePrintfAndClips) {
  std::array<FmtArg, 4> a{FmtArg("x"), FmtArg(-5), FmtArg(255u), FmtArg(int64_t{1} << 40)};
  EXPECT_EQ(FormatWith("[%s] %d %X %ld%%", a), "[x] -5 FF 1099511627776%");
  // %d takes an int as printf does.
  std::array<FmtArg, 1> big{FmtArg(int64_t{1} << 40)};
  // The low 32 bits of 1 << 40 are all zero.
  EXPECT_EQ(FormatWith("%d", big), "0");
  std::string longs(2000, 'y');
  std::array<FmtArg, 1> l{FmtArg(longs)};
  // One place in the buffer is kept for the terminating zero.
  EXPECT_EQ(FormatWith("%s", l).size(), kFormatBuffer - 1);
}

TEST(FormatChecked, FallsBackToTheBuiltInText) {
  std::array<FmtArg, 1> a{FmtArg("C:\\x.ini")};
  EXPECT_EQ(FormatChecked("Missing %s", "Builtin %s", a), "Missing C:\\x.ini");
  EXPECT_EQ(FormatChecked("Missing %d %s", "Builtin %s", a), "Builtin C:\\x.ini");
  EXPECT_EQ(FormatChecked("", "Builtin %s", a), "Builtin C:\\x.ini");
  // When neither text fits, the first comes back unformatted.
  EXPECT_EQ(FormatChecked("Bad %d", "Also %d", a), "Bad %d");
  // No fallback text: a text that does not fit stays as it stands, never empty.
  EXPECT_EQ(FormatChecked("100% full", "", std::span<const FmtArg>()), "100% full");
  EXPECT_EQ(FormatChecked("Missing %s %s", "", a), "Missing %s %s");
  EXPECT_EQ(BuiltinText(80), "The script file %s does not exist.");
  EXPECT_EQ(BuiltinText(9999), "");
}
